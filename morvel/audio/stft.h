#pragma once

// Short-time Fourier transform of a one-dimensional signal tensor, and the Hann window.
//
// Thread: any thread; the FFTs it runs serialise on the plan-cache registry lock.

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "morvel/audio/device.h"
#include "platform/tensor/tensor.h"

namespace morvel::tensor_audio {

using platform::tensor::Tensor;

// The periodic Hann window w[i] = 0.5 - 0.5·cos(2πi/n) [n] in the element type (f32 default).
Tensor create_hanning_window(size_t n, Device device,
                             platform::tensor::Dtype dtype = platform::tensor::Dtype::f32);

// The error of stft. Only WindowLengthMismatch is produced.
struct GpuStftError {
    struct InvalidInputShape {
        size_t value;
    };
    struct InvalidWindowShape {
        size_t value;
    };
    struct WindowLengthMismatch {
        size_t expected, actual;
    };
    struct UnsupportedPaddingMode {
        std::string mode;
    };
    struct FftError {
        std::string text;
    };
    std::variant<InvalidInputShape, InvalidWindowShape, WindowLengthMismatch, UnsupportedPaddingMode,
                 FftError>
        value;

    // "WindowLengthMismatch { expected: 400, actual: 512 }" and the like.
    std::string to_string() const;
};

struct StftArgs {
    size_t n_fft = 0;
    std::optional<size_t> hop_length;     // n_fft / 4
    std::optional<size_t> win_length;     // n_fft
    std::optional<Tensor> window;         // ones of win_length
    std::optional<bool> center;           // on
    std::optional<std::string> pad_mode;  // "reflect"
    bool normalized = false;
    std::optional<bool> onesided;  // on
    Device device;
};

// Result of stft: [1, F, 2K] (bin k's real part at 2k, imaginary at 2k + 1), or the error.
struct StftResult {
    std::optional<Tensor> spectrum;
    std::optional<GpuStftError> error;
};

// The STFT of signal [L] (n_fft >= 2; a hop >= 1 when the framed signal holds a frame). The fused
// kernels take the call when they are switched on and accept it; otherwise the tensor path runs.
StftResult stft(Tensor const& signal, StftArgs const& args);

// signal [L] extended by p = n_fft/2 samples at both ends by pad mode: [L + 2p].
Tensor center_signal_tensor(Tensor const& signal, size_t n_fft, std::string const& pad_mode, Device device);
// Frames [F, N] every hop samples (one zero-completed frame when the signal is shorter than N).
Tensor extract_frames_tensor(Tensor const& signal, size_t frame_length, size_t hop);
// Frames [F, N] times the window centred between zeros (or cut) to N samples.
Tensor apply_window_tensor(Tensor const& frames, Tensor const& window, size_t win_length);

}  // namespace morvel::tensor_audio
