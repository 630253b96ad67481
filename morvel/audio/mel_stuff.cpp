#include "morvel/audio/mel_stuff.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>

#include "morvel/audio/fatal.h"
#include "morvel/audio/log.h"
#include "morvel/audio/stft.h"

namespace morvel::audio::mel_stuff {

namespace pt = platform::tensor;
using pt::Tensor;

namespace {

constexpr std::string_view kMelStuffTarget = "morvel::audio::mel_stuff";

std::string rfc3339_now() {
    auto const now = std::chrono::system_clock::now();
    auto const us =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z", fmt::gmtime(std::chrono::system_clock::to_time_t(now)),
                       us);
}

}  // namespace

Tensor log_mel_spectrogram_t(Tensor const& samples, SpectrogramParams const& params,
                             std::vector<float> mel_filters, Device device) {
    size_t const n_fft = params.n_fft;
    size_t const K = n_fft / 2 + 1;
    int64_t const n_mels = int64_t(params.n_mels);
    pt::Dtype const dtype = samples.dtype();
    if (mel_filters.size() != size_t(n_mels) * K)
        MORVEL_FATAL("mel filter matrix holds {} values, not {} x {}", mel_filters.size(), n_mels, K);

    Tensor const window = tensor_audio::create_hanning_window(n_fft, device, dtype);
    tensor_audio::StftArgs args;
    args.n_fft = n_fft;
    args.hop_length = params.hop_length;
    args.win_length = n_fft;
    args.window = window;
    args.center = true;
    args.pad_mode = "reflect";
    args.normalized = false;
    args.onesided = true;
    args.device = device;
    auto result = tensor_audio::stft(samples, args);
    if (!result.spectrum) MORVEL_FATAL("log-mel STFT failed: {}", result.error->to_string());
    Tensor const& spectrum = *result.spectrum;

    Tensor const mel = pt::astype(pt::from_vector<float>(mel_filters, {n_mels, int64_t(K)}), dtype);
    mel_filters.clear();
    mel_filters.shrink_to_fit();

    int64_t const F = spectrum.shape(1);
    Tensor const bins = pt::reshape(spectrum, {1, F, int64_t(K), 2});
    Tensor const re = pt::squeeze(pt::slice(bins, 3, 0, 1), 3);
    Tensor const im = pt::squeeze(pt::slice(bins, 3, 1, 2), 3);
    Tensor power = pt::reshape(pt::power(re, 2.0) + pt::power(im, 2.0), {F, int64_t(K)});
    if (F > 0) power = pt::slice(power, 0, 0, F - 1);
    int64_t const T = power.shape(0);

    Tensor melspec = pt::matmul(mel, pt::transpose(power));
    // 1e-10 is below the smallest 16-bit float: the 16-bit instance floors at its smallest
    // subnormal instead, so that silence stays finite there too.
    double const floor = dtype == pt::Dtype::f16 ? 5.9604645e-8 : 1e-10;
    melspec = pt::log(pt::clip(melspec, floor, std::nullopt)) / double(2.3025851f);
    if (T > 0) {
        float const x = pt::max(melspec).item<float>();
        melspec = pt::clip(melspec, double(x - 8.0f), std::nullopt);
    }
    melspec = (melspec + 4.0) / 4.0;
    Tensor out = pt::expand_dims(melspec, 0);

    if (T == kFrames) {
        log_record(platform::shell::LogLevel::Debug, kMelStuffTarget, "No padding/trimming needed");
    } else if (T > kFrames) {
        out = pt::contiguous(pt::slice(out, {0, 0, 0}, {1, n_mels, kFrames}));
    } else {
        out = pt::concatenate({out, pt::zeros({1, n_mels, kFrames - T}, dtype)}, 2);
    }

    Tensor const head = pt::slice(out, {0, 0, 0}, {1, std::min<int64_t>(n_mels, 5), 5});
    std::vector<float> const first = head.to_vector<float>();
    std::vector<std::string> values;
    for (size_t i = 0; i < std::min<size_t>(5, first.size()); ++i)
        values.push_back(fmt::format("{:.18f}", first[i]));
    log_record(
        platform::shell::LogLevel::Debug, kMelStuffTarget,
        fmt::format("step=compat operation=\"Final reshaped tensor [1, n_mels, 3000]\" input_output=output "
                    "shape=[1, {}, {}] values={} timestamp={}",
                    out.shape(1), out.shape(2), values, rfc3339_now()));
    return out;
}

}  // namespace morvel::audio::mel_stuff
