#include "morvel/audio/fused_stft.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "morvel/audio/fatal.h"
#include "morvel/audio/log.h"
#include "morvel/audio/stft.h"
#include "morvel/audio/tensor_fft.h"

namespace morvel::tensor_audio {

namespace pt = platform::tensor;
namespace pc = platform::compute;

namespace fused_ops {

namespace {

bool backend_ok(Device device) { return backend_name(device).find(kWgpuBackendId) != std::string::npos; }

// The raw compute client of the WebGPU device; one launch at a time uses it.
struct ClientHolder {
    std::mutex mutex;
    pc::ComputeClient client;
};
ClientHolder& wgpu_client() {
    static ClientHolder h;
    return h;
}

// The tensor's values as f32, or nothing when it does not hold 32-bit floats.
std::optional<std::vector<float>> read_f32(Tensor const& t) {
    if (t.dtype() != pt::Dtype::f32) return std::nullopt;
    return t.to_vector<float>();
}

// Runs one kernel over fresh buffers and returns the output buffer's floats.
std::vector<float> run_kernel(pc::Kernel const& kernel, pc::Dim3 workgroup, pc::Dim3 grid,
                              std::vector<std::vector<std::byte>> const& inputs, size_t output_index,
                              size_t output_bytes) {
    auto& h = wgpu_client();
    std::lock_guard lock(h.mutex);
    std::vector<pc::BufferHandle> handles;
    for (size_t i = 0, in = 0; i < inputs.size() + 1; ++i) {
        if (i == output_index)
            handles.push_back(h.client.empty(output_bytes));
        else
            handles.push_back(h.client.create(inputs[in++]));
    }
    auto ran = h.client.execute(kernel, workgroup, grid, handles);
    if (!ran) MORVEL_FATAL("compute kernel failed: {}", ran.error());
    auto bytes = h.client.read(handles[output_index]);
    if (!bytes) MORVEL_FATAL("compute read-back failed: {}", bytes.error());
    for (auto handle : handles) h.client.release(handle);
    if (bytes->size() % sizeof(float) != 0)
        MORVEL_FATAL("compute read-back of {} bytes is no f32 array", bytes->size());
    std::vector<float> out(bytes->size() / sizeof(float));
    std::memcpy(out.data(), bytes->data(), bytes->size());
    return out;
}

template <class T>
std::vector<std::byte> to_bytes(std::vector<T> const& v) {
    auto b = std::as_bytes(std::span<T const>(v));
    return {b.begin(), b.end()};
}

uint32_t groups(size_t n, uint32_t per) { return std::max<uint32_t>(uint32_t((n + per - 1) / per), 1); }

std::optional<Tensor> launch_rfft(pc::Kernel const& kernel, pc::Dim3 workgroup, pc::Dim3 grid,
                                  Tensor const& frames, size_t n, size_t F) {
    auto values = read_f32(frames);
    if (!values) return std::nullopt;
    size_t const K = n / 2 + 1;
    std::vector<uint32_t> const params{uint32_t(F), uint32_t(n)};
    auto out = run_kernel(kernel, workgroup, grid, {to_bytes(*values), to_bytes(params)}, 1,
                          F * K * 2 * sizeof(float));
    return pt::from_vector<float>(out, {int64_t(F), int64_t(K), 2});
}

}  // namespace

uint32_t pad_mode_code(std::string const& mode) {
    if (mode == "reflect") return 0;
    if (mode == "constant") return 1;
    if (mode == "replicate") return 2;
    if (mode == "circular") return 3;
    return 1;
}

std::optional<Tensor> launch_stft_frame_window_instream(Tensor const& signal, Tensor const& window, size_t n,
                                                        size_t hop, uint32_t mode, bool center,
                                                        Device device) {
    if (!backend_ok(device)) return std::nullopt;
    size_t const L = size_t(signal.shape(0));
    // The kernel's reflection only ends on two or more samples, it reads n window samples, and a
    // hop of 0 has no frame count: such calls go to the tensor framing.
    if (L < 2 || hop == 0 || size_t(window.shape(0)) != n) return std::nullopt;
    size_t const pad = n / 2;
    // The frame count of the tensor framing, so both paths agree for odd n too.
    size_t const framed = center ? L + 2 * pad : L;
    size_t const F = framed < n ? 1 : (framed - n) / hop + 1;
    auto sig = read_f32(signal);
    auto win = read_f32(window);
    if (!sig || !win) return std::nullopt;
    std::vector<uint32_t> const params{uint32_t(L),   uint32_t(n), uint32_t(F),     uint32_t(hop),
                                       uint32_t(pad), mode,        center ? 1u : 0u};
    auto out = run_kernel(StftFrameWinKernel{}, {16, 16, 1}, {groups(n, 16), groups(F, 16), 1},
                          {to_bytes(*sig), to_bytes(*win), to_bytes(params)}, 2, n * F * sizeof(float));
    return pt::from_vector<float>(out, {int64_t(F), int64_t(n)});
}

std::optional<Tensor> launch_rfft_direct_even_instream(Tensor const& frames, size_t n, Device device) {
    if (!backend_ok(device) || n % 2 != 0 || frames.ndim() != 2 || size_t(frames.shape(1)) != n)
        return std::nullopt;
    size_t const F = size_t(frames.shape(0));
    return launch_rfft(RfftDirectEvenKernel{}, {32, 8, 1}, {groups(n / 2 + 1, 32), groups(F, 8), 1}, frames,
                       n, F);
}

std::optional<Tensor> launch_rfft_stockham_even_instream(Tensor const& frames, size_t n, Device device) {
    if (!backend_ok(device) || n > RfftStockhamEvenKernel::MAX_N || frames.ndim() != 2 ||
        size_t(frames.shape(1)) != n)
        return std::nullopt;
    size_t const F = size_t(frames.shape(0));
    return launch_rfft(RfftStockhamEvenKernel{}, {128, 1, 1}, {groups(F, 64), 1, 1}, frames, n, F);
}

}  // namespace fused_ops

namespace fused_stft {

namespace {

constexpr std::string_view kTarget = "morvel::tensor_audio::fused_stft";

void info(std::string_view message) { log_record(platform::shell::LogLevel::Info, kTarget, message); }

bool env_is(char const* name, bool allow_true) {
    char const* v = std::getenv(name);
    if (v == nullptr) return false;
    std::string s(v);
    if (s == "1") return true;
    if (!allow_true || s.size() != 4) return false;
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s == "true";
}

bool is_pow2(size_t n) { return n != 0 && (n & (n - 1)) == 0; }

}  // namespace

std::optional<Tensor> stft_fused(Tensor const& signal, size_t n_fft, size_t hop, size_t win_length,
                                 std::optional<Tensor> const& window_arg, bool center,
                                 std::string const& pad_mode, bool normalized, bool onesided, Device device) {
    if (!env_is("MORVEL_FUSED", false)) return std::nullopt;
    if (!onesided) return std::nullopt;
    if (backend_name(device).find(kWgpuBackendId) == std::string::npos) return std::nullopt;
    // A window of the wrong length is the tensor path's WindowLengthMismatch, not a fused result.
    if (window_arg && size_t(window_arg->shape(0)) != win_length) return std::nullopt;
    size_t const N = n_fft;
    size_t const L = size_t(signal.shape(0));

    Tensor const window = window_arg ? *window_arg : pt::ones({int64_t(win_length)}, signal.dtype());

    // The frame kernel extends by its own rules where the tensor framing pads with zeros (reflect
    // on a signal no longer than the pad, an uncentred signal shorter than a frame, the ramp);
    // there the tensor framing runs so that both paths give the same frames.
    bool const kernel_matches =
        !(center && pad_mode == "reflect" && L <= N / 2) && !(!center && L < N) && pad_mode != "linear_ramp";
    std::optional<Tensor> frames;
    if (kernel_matches)
        frames = fused_ops::launch_stft_frame_window_instream(
            signal, window, N, hop, fused_ops::pad_mode_code(pad_mode), center, device);
    if (!frames) {
        Tensor const centred = center ? center_signal_tensor(signal, N, pad_mode, device) : signal;
        frames = apply_window_tensor(extract_frames_tensor(centred, N, hop), window, win_length);
    }

    Tensor spectrum;
    if (env_is("MORVEL_FORCE_TENSOR_RFFT", true)) {
        info("Forcing tensor RFFT path");
        spectrum = tensor_fft::rfft_batched(*frames);
    } else if (is_pow2(N) && N % 2 == 0) {
        if (auto s = fused_ops::launch_rfft_stockham_even_instream(*frames, N, device)) {
            info("Using Stockham instream RFFT kernel");
            spectrum = std::move(*s);
        } else {
            info("Stockham instream kernel unavailable, falling back to tensor RFFT");
            spectrum = tensor_fft::rfft_batched(*frames);
        }
    } else {
        if (auto s = fused_ops::launch_rfft_direct_even_instream(*frames, N, device)) {
            info("Using direct instream RFFT kernel");
            spectrum = std::move(*s);
        } else {
            info("No instream kernel available, using tensor RFFT fallback");
            spectrum = tensor_fft::rfft_batched(*frames);
        }
    }
    if (normalized) spectrum = spectrum * double(1.0f / std::sqrt(float(N)));
    int64_t const F = spectrum.shape(0), K = spectrum.shape(1);
    return pt::expand_dims(pt::reshape(spectrum, {F, 2 * K}), 0);
}

}  // namespace fused_stft

}  // namespace morvel::tensor_audio
