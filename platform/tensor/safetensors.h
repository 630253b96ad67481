#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "platform/base/result.h"
#include "platform/tensor/array.h"

namespace platform::tensor {

// One tensor as the file stores it, whatever its dtype: callers with their own rules (a dtype
// decided by byte length, their own size messages) read these instead of `tensors`.
struct SafetensorsEntry {
    std::string dtype;               // the header's string: "F32", "F64", "I16", "F8_E4M3", ...
    Shape shape;
    std::span<uint8_t const> bytes;  // the data, inside the file (alive as long as the contents)
};

// The tensors and the string metadata of one safetensors file.
struct SafetensorsContents {
    // Every tensor of a dtype the library holds (F64 read as f32).
    std::map<std::string, Tensor> tensors;
    std::map<std::string, std::string> metadata;  // "__metadata__"
    // Every tensor of the file, including those of dtypes the library does not hold.
    std::map<std::string, SafetensorsEntry> entries;
    // The tensor under `name`; an error naming it when it is absent or of an unsupported dtype.
    Result<Tensor> tensor(std::string const& name) const;
    // Keeps the bytes of `entries` alive (the mapping or a copy).
    std::shared_ptr<void const> keep_alive;
    std::string label;
};

// Maps the file and returns its tensors as views into the mapping (copy-on-write, so writing
// into one never touches the file). The file is downloaded input: the header length, JSON, every
// dtype, shape and data offset are checked against the file's size, and a bad one is an error
// naming the file and the tensor. F64 tensors are converted to f32 (there is no f64 dtype). A
// tensor of a dtype the library does not hold fails only when asked for through `tensor()`; its
// raw entry is still there.
Result<SafetensorsContents> read_safetensors(std::filesystem::path const& path);

// The same checks over bytes in memory; the tensors are copies.
Result<SafetensorsContents> parse_safetensors(std::span<uint8_t const> bytes, std::string const& label = "buffer");

// Writes the tensors (any layout; stored row-major) through a temporary file renamed over `path`.
Result<void> write_safetensors(std::filesystem::path const& path, std::map<std::string, Tensor> const& tensors,
                               std::map<std::string, std::string> const& metadata = {});

// The safetensors dtype string ("F32", "BF16", ...).
std::string_view safetensors_dtype_name(Dtype d);

}  // namespace platform::tensor
