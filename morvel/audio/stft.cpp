#include "morvel/audio/stft.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>

#include "morvel/audio/fatal.h"
#include "morvel/audio/fused_stft.h"
#include "morvel/audio/tensor_fft.h"

namespace morvel::tensor_audio {

namespace pt = platform::tensor;

Tensor create_hanning_window(size_t n, Device, pt::Dtype dtype) {
    if (n == 0) return pt::zeros({0}, dtype);
    if (n == 1) return pt::ones({1}, dtype);
    Tensor const idx = pt::arange(0.0, double(n), 1.0, dtype);
    float const step = 6.2831855f / float(n);
    return pt::cos(idx * double(step)) * -0.5 + 0.5;
}

std::string GpuStftError::to_string() const {
    return std::visit(
        [](auto const& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, InvalidInputShape>)
                return fmt::format("InvalidInputShape({})", v.value);
            else if constexpr (std::is_same_v<V, InvalidWindowShape>)
                return fmt::format("InvalidWindowShape({})", v.value);
            else if constexpr (std::is_same_v<V, WindowLengthMismatch>)
                return fmt::format("WindowLengthMismatch {{ expected: {}, actual: {} }}", v.expected,
                                   v.actual);
            else if constexpr (std::is_same_v<V, UnsupportedPaddingMode>)
                return fmt::format("UnsupportedPaddingMode({})", v.mode);
            else
                return fmt::format("FftError({})", v.text);
        },
        value);
}

Tensor center_signal_tensor(Tensor const& x, size_t n_fft, std::string const& mode, Device) {
    int64_t const L = x.shape(0);
    int64_t const p = int64_t(n_fft / 2);
    pt::Dtype const dtype = x.dtype();
    Tensor left, right;
    if (mode == "reflect" && L > p) {
        left = pt::flip(pt::slice(x, 0, 1, p + 1), 0);
        right = pt::flip(pt::slice(x, 0, L - p - 1, L - 1), 0);
    } else if (mode == "replicate") {
        left = pt::repeat(pt::slice(x, 0, 0, 1), p, 0);
        right = pt::repeat(pt::slice(x, 0, L - 1, L), p, 0);
    } else if (mode == "circular") {
        std::vector<int64_t> li(static_cast<size_t>(p)), ri(static_cast<size_t>(p));
        for (int64_t k = 0; k < p; ++k) {
            li[size_t(k)] = (((k - p) % L) + L) % L;
            ri[size_t(k)] = k % L;
        }
        left = pt::take(x, pt::from_vector<int64_t>(li), 0);
        right = pt::take(x, pt::from_vector<int64_t>(ri), 0);
    } else if (mode == "linear_ramp") {
        std::vector<float> up(static_cast<size_t>(p)), down(static_cast<size_t>(p));
        for (int64_t k = 0; k < p; ++k) {
            up[size_t(k)] = float(k) / float(p);
            down[size_t(k)] = 1.0f - float(k) / float(p);
        }
        left = pt::slice(x, 0, 0, 1) * pt::astype(pt::from_vector<float>(up), dtype);
        right = pt::slice(x, 0, L - 1, L) * pt::astype(pt::from_vector<float>(down), dtype);
    } else {
        // "constant", "reflect" on a signal no longer than p, and every other text (including
        // "symmetric", which stft announces as extended like "constant") extend with zeros.
        left = pt::zeros({p}, dtype);
        right = pt::zeros({p}, dtype);
    }
    return pt::concatenate({left, x, right}, 0);
}

Tensor extract_frames_tensor(Tensor const& signal, size_t N, size_t hop) {
    int64_t const M = signal.shape(0);
    if (M < int64_t(N))
        return pt::reshape(pt::concatenate({signal, pt::zeros({int64_t(N) - M}, signal.dtype())}, 0),
                           {1, int64_t(N)});
    if (hop == 0) MORVEL_FATAL("stft: hop length 0");
    int64_t const F = (M - int64_t(N)) / int64_t(hop) + 1;
    // One strided view over the signal gathered once: the same frames as a slice per frame and a
    // concatenation, without thousands of intermediate handles.
    Tensor const s = pt::contiguous(signal);
    return pt::contiguous(pt::as_strided(s, {F, int64_t(N)}, {int64_t(hop), 1}, 0));
}

Tensor apply_window_tensor(Tensor const& frames, Tensor const& window, size_t W) {
    int64_t const N = frames.shape(1);
    Tensor w = window;
    if (int64_t(W) < N) {
        int64_t const before = (N - int64_t(W)) / 2;
        w = pt::pad_axis(w, 0, before, N - int64_t(W) - before);
    } else {
        w = pt::slice(w, 0, 0, N);
    }
    return frames * pt::expand_dims(w, 0);
}

StftResult stft(Tensor const& signal, StftArgs const& a) {
    size_t const n_fft = a.n_fft;
    size_t const hop = a.hop_length.value_or(n_fft / 4);
    size_t const win_length = a.win_length.value_or(n_fft);
    bool const center = a.center.value_or(true);
    std::string const pad_mode = a.pad_mode.value_or("reflect");
    bool const onesided = a.onesided.value_or(true);

    if (auto fused = fused_stft::stft_fused(signal, n_fft, hop, win_length, a.window, center, pad_mode,
                                            a.normalized, onesided, a.device))
        return {std::move(*fused), {}};

    if (pad_mode != "reflect" && pad_mode != "constant" && pad_mode != "replicate" &&
        pad_mode != "circular") {
        std::fputs(
            fmt::format("Warning: padding mode '{}' not supported, using 'constant'\n", pad_mode).c_str(),
            stdout);
        std::fflush(stdout);
    }
    if (a.window && size_t(a.window->shape(0)) != win_length)
        return {{}, GpuStftError{GpuStftError::WindowLengthMismatch{win_length, size_t(a.window->shape(0))}}};

    Tensor x = center ? center_signal_tensor(signal, n_fft, pad_mode, a.device) : signal;
    Tensor const frames = extract_frames_tensor(x, n_fft, hop);
    Tensor const window = a.window ? *a.window : pt::ones({int64_t(win_length)}, signal.dtype());
    Tensor const windowed = apply_window_tensor(frames, window, win_length);
    int64_t const F = windowed.shape(0);
    Tensor spec;
    if (onesided) {
        spec = tensor_fft::rfft_batched(windowed);
    } else {
        Tensor const c = tensor_fft::complex_from_real_imag(
            pt::expand_dims(windowed, 2), pt::zeros({F, int64_t(n_fft), 1}, windowed.dtype()));
        spec = tensor_fft::fft_c2c_1d(c, n_fft, -2, false);
    }
    if (a.normalized) spec = spec * double(1.0f / std::sqrt(float(n_fft)));
    int64_t const K = spec.shape(1);
    return {pt::expand_dims(pt::reshape(spec, {F, 2 * K}), 0), {}};
}

}  // namespace morvel::tensor_audio
