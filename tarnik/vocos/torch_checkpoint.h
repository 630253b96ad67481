#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "platform/base/result.h"
#include "platform/tensor/array.h"

// A PyTorch state dict saved by torch.save in its zip form (pytorch_model.bin): the pickle in
// "<name>/data.pkl" read by a small interpreter that knows only what a state dict of tensors needs
// (an ordered dict of names to _rebuild_tensor_v2 calls over persistent storages), and each
// storage from "<name>/data/<key>". Nothing in the file is ever run: any other callable, or a
// storage outside its bytes, is an error naming the file.
namespace tarnik::vocos {

// Name -> tensor (f32, f16 or bf16; f64 storages are read as f32), each a contiguous copy.
platform::Result<std::map<std::string, platform::tensor::Tensor>> read_torch_state_dict(
    std::filesystem::path const& path);

}  // namespace tarnik::vocos
