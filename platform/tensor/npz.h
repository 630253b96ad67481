#pragma once

#include <filesystem>
#include <map>
#include <span>
#include <string>

#include "platform/base/result.h"
#include "platform/tensor/array.h"

namespace platform::tensor {

// Reads every array of a NumPy .npz file (a zip of .npy members, stored or deflated), keyed by
// member name without ".npy". Supported element types: <f4 <f2 <f8 (read as f32) <i4 <i8 <u4 |u1
// |b1 <c8; Fortran-ordered arrays are returned in C order. Every zip and npy field is checked
// against the file: a bad one is an error naming the file and the member.
Result<std::map<std::string, Tensor>> read_npz(std::filesystem::path const& path);

// One .npy document in memory.
Result<Tensor> parse_npy(std::span<uint8_t const> bytes, std::string const& label);

}  // namespace platform::tensor
