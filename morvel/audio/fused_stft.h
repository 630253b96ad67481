#pragma once

// The fused STFT: framing, windowing and the one-sided spectrum as compute kernels on the WebGPU
// backend (emulated by platform/compute), switched on by MORVEL_FUSED=1. It declines (returns
// nothing) whenever it is off or cannot stand in exactly for the tensor path; stft then runs
// the tensor path.

#include <cstdint>
#include <optional>
#include <string>

#include "morvel/audio/device.h"
#include "platform/compute/compute.h"
#include "platform/tensor/tensor.h"

namespace morvel::tensor_audio::fused_stft {

using platform::tensor::Tensor;

// stft's arguments after its defaults; the spectrum [1, F, 2K], or nothing when declined.
std::optional<Tensor> stft_fused(Tensor const& signal, size_t n_fft, size_t hop_length, size_t win_length,
                                 std::optional<Tensor> const& window, bool center,
                                 std::string const& pad_mode, bool normalized, bool onesided, Device device);

}  // namespace morvel::tensor_audio::fused_stft

namespace morvel::tensor_audio::fused_ops {

using platform::tensor::Tensor;

// Pad-mode codes of the frame kernel: reflect 0, constant 1, replicate 2, circular 3, other 1.
uint32_t pad_mode_code(std::string const& mode);

// Cuts, extends and windows the signal: frames [F, N], or nothing when declined.
std::optional<Tensor> launch_stft_frame_window_instream(Tensor const& signal, Tensor const& window, size_t n,
                                                        size_t hop, uint32_t mode, bool center,
                                                        Device device);
// One-sided spectrum [F, N/2 + 1, 2] of frames [F, N] by direct summation (even N).
std::optional<Tensor> launch_rfft_direct_even_instream(Tensor const& frames, size_t n, Device device);
// The same by a radix-2 FFT in workgroup memory (N a power of two up to 2048).
std::optional<Tensor> launch_rfft_stockham_even_instream(Tensor const& frames, size_t n, Device device);

// The kernel types: WGSL source and C++ twin.
struct StftFrameWinKernel final : platform::compute::Kernel {
    std::string_view wgsl() const override;
    void run(platform::compute::Workgroup& group) const override;
};
struct RfftDirectEvenKernel final : platform::compute::Kernel {
    std::string_view wgsl() const override;
    void run(platform::compute::Workgroup& group) const override;
};
struct RfftStockhamEvenKernel final : platform::compute::Kernel {
    static constexpr uint32_t MAX_N = 2048;
    std::string_view wgsl() const override;
    void run(platform::compute::Workgroup& group) const override;
};

}  // namespace morvel::tensor_audio::fused_ops
