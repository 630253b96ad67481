#pragma once

#include <filesystem>
#include <map>
#include <span>
#include <string>

#include "platform/base/result.h"
#include "platform/tensor/array.h"

namespace platform::tensor {

// The tensors and the string metadata of one safetensors file.
struct SafetensorsContents {
    std::map<std::string, Tensor> tensors;
    std::map<std::string, std::string> metadata;  // "__metadata__"
};

// Maps the file and returns its tensors as views into the mapping (copy-on-write, so writing
// into one never touches the file). The file is downloaded input: the header length, JSON, every
// dtype, shape and data offset are checked against the file's size, and a bad one is an error
// naming the file and the tensor. F64 tensors are converted to f32 (there is no f64 dtype).
Result<SafetensorsContents> read_safetensors(std::filesystem::path const& path);

// The same checks over bytes in memory; the tensors are copies.
Result<SafetensorsContents> parse_safetensors(std::span<uint8_t const> bytes, std::string const& label = "buffer");

// Writes the tensors (any layout; stored row-major) through a temporary file renamed over `path`.
Result<void> write_safetensors(std::filesystem::path const& path, std::map<std::string, Tensor> const& tensors,
                               std::map<std::string, std::string> const& metadata = {});

// The safetensors dtype string ("F32", "BF16", ...).
std::string_view safetensors_dtype_name(Dtype d);

}  // namespace platform::tensor
