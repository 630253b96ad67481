#include "morvel/whisper/tensor_loaders.h"

#include <fmt/ranges.h>

#include "platform/tensor/ops.h"

namespace morvel::whisper::tensor_loaders {

namespace pt = platform::tensor;

namespace {

std::string shape_text(Shape const& shape) {
    return fmt::format("[{}]", fmt::join(shape, ", "));
}

platform::Result<Tensor> load(SafetensorsContents const& file, std::string const& key, Dtype dtype,
                              Shape const& expected, int rank) {
    auto const entry = file.entries.find(key);
    if (entry == file.entries.end()) return platform::fail("No tensor \"{}\" in {}", key, file.label);
    pt::SafetensorsEntry const& e = entry->second;
    uint64_t n = 1;
    bool overflow = false;
    for (int64_t d : e.shape) overflow |= d < 0 || __builtin_mul_overflow(n, uint64_t(d), &n);
    overflow |= n > (uint64_t(1) << 61);
    uint64_t const bytes = e.bytes.size();
    std::string wanted;
    if (!overflow && bytes == 4 * n) wanted = "F32";
    else if (!overflow && bytes == 2 * n) wanted = "F16";
    else if (rank == 1)
        return platform::fail("Unexpected data size for 1D tensor {}: {} for shape: {}", key, bytes, shape_text(e.shape));
    else if (rank == 2)
        return platform::fail("Unexpected data size for 2D tensor {}: {} for shape: {}", key, bytes, shape_text(e.shape));
    else
        return platform::fail("Unexpected data size: {} for shape: {}", bytes, shape_text(e.shape));
    // The width alone would read 4-byte integers as floats and bfloat16 as half floats; the
    // header's type must agree. An empty tensor has no data to misread.
    if (n > 0 && e.dtype != wanted)
        return platform::fail("Tensor {} is stored as {}; only F32 and F16 weights are read", key, e.dtype);
    if (int(e.shape.size()) != rank)
        return platform::fail("Tensor {} has {} dimensions, expected {}", key, e.shape.size(), rank);
    if (e.shape != expected)
        return platform::fail("Tensor {} has shape {}, expected {}", key, shape_text(e.shape), shape_text(expected));
    if (n == 0) return pt::zeros(expected, dtype);
    auto const t = file.tensors.find(key);
    if (t == file.tensors.end()) return platform::fail("No tensor \"{}\" in {}", key, file.label);
    // F16 into the 16-bit engine and F32 into the 32-bit engine stay views of the mapping; the
    // other pairings are converted once (half to f32 exactly).
    return pt::astype(t->second, dtype);
}

}  // namespace

platform::Result<Tensor> load_tensor_1d(SafetensorsContents const& file, std::string const& key, Dtype dtype,
                                        Shape const& expected) {
    return load(file, key, dtype, expected, 1);
}

platform::Result<Tensor> load_tensor_2d(SafetensorsContents const& file, std::string const& key, Dtype dtype,
                                        Shape const& expected) {
    return load(file, key, dtype, expected, 2);
}

platform::Result<Tensor> load_tensor_3d(SafetensorsContents const& file, std::string const& key, Dtype dtype,
                                        Shape const& expected) {
    return load(file, key, dtype, expected, 3);
}

}  // namespace morvel::whisper::tensor_loaders
