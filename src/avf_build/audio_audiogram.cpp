#include "src/avf_build/audio_audiogram.h"

#include <fftw3.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>

namespace fendra::avf_build {

namespace {

constexpr int kBands = 48;

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// FFTW's planner is not thread-safe; plans are made and destroyed under this lock.
std::mutex& fftw_planner_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

GlobalAudioSimulator GlobalAudioSimulator::empty() {
    GlobalAudioSimulator s;
    s.frames.assign(1, std::vector<float>(kBands, 0.0f));
    return s;
}

bool normalized_contains_mic_marker(std::string const& text) {
    std::size_t b = 0, e = text.size();
    while (b < e && is_space(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && is_space(static_cast<unsigned char>(text[e - 1]))) --e;
    std::string s = text.substr(b, e - b);
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (s.empty()) return false;
    std::string name = std::filesystem::path(s).filename().string();
    if (name.empty()) name = s;
    if (name.size() <= 3) return false;
    for (char const* marker : {"audio-input-track", "user-inputs", "microphone", "mic-input", "mic-track", "-mic-"})
        if (name.find(marker) != std::string::npos) return true;
    return name.starts_with("mic-");
}

platform::Result<GlobalAudioSimulator> analyse_audiogram(std::vector<float> const& mono, std::uint32_t r,
                                                         std::uint64_t duration_ms) {
    if (r == 0) return platform::fail("audiogram sample rate is zero");
    std::uint64_t const hop = std::max<std::uint64_t>(static_cast<std::uint64_t>(r) * 30 / 1000, 1);
    std::uint64_t n = 1;
    while (n < std::max<std::uint64_t>(hop, 1024)) n <<= 1;
    std::uint64_t const half = n / 2;
    std::uint64_t const frames = std::max<std::uint64_t>((std::max<std::uint64_t>(duration_ms, 30) + 29) / 30, 1);

    float const fmax = std::clamp(static_cast<float>(r) / 2.0f, 41.0f, 16000.0f);
    std::uint64_t lo[kBands], hi[kBands];
    float const l40 = std::log(40.0f), lmax = std::log(fmax);
    for (int b = 0; b < kBands; ++b) {
        float const low = std::exp(l40 + (lmax - l40) * static_cast<float>(b) / 48.0f);
        float const high = std::exp(l40 + (lmax - l40) * static_cast<float>(b + 1) / 48.0f);
        lo[b] = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::floor(low / static_cast<float>(r) * static_cast<float>(n))), half - 1);
        hi[b] = std::min<std::uint64_t>(
            std::max<std::uint64_t>(static_cast<std::uint64_t>(std::floor(high / static_cast<float>(r) * static_cast<float>(n))), lo[b] + 1), half);
    }
    std::vector<float> window(n);
    for (std::uint64_t k = 0; k < n; ++k)
        window[k] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(k) / static_cast<double>(n - 1)));

    float* in = fftwf_alloc_real(n);
    fftwf_complex* out = fftwf_alloc_complex(half + 1);
    fftwf_plan plan;
    {
        std::lock_guard lock(fftw_planner_mutex());
        plan = fftwf_plan_dft_r2c_1d(static_cast<int>(n), in, out, FFTW_ESTIMATE);
    }
    GlobalAudioSimulator sim;
    sim.frames.reserve(frames);
    float largest = 0.0f;
    for (std::uint64_t j = 0; j < frames; ++j) {
        std::uint64_t const start = j * hop;
        for (std::uint64_t k = 0; k < n; ++k) {
            std::uint64_t const at = start + k;
            in[k] = (at < mono.size() ? mono[at] : 0.0f) * window[k];
        }
        fftwf_execute(plan);
        std::vector<float> levels(kBands);
        for (int b = 0; b < kBands; ++b) {
            double sum = 0;
            for (std::uint64_t q = lo[b]; q < hi[b]; ++q) sum += double(out[q][0]) * out[q][0] + double(out[q][1]) * out[q][1];
            levels[b] = static_cast<float>(std::sqrt(sum / static_cast<double>(hi[b] - lo[b])));
            largest = std::max(largest, levels[b]);
        }
        sim.frames.push_back(std::move(levels));
    }
    {
        std::lock_guard lock(fftw_planner_mutex());
        fftwf_destroy_plan(plan);
    }
    fftwf_free(in);
    fftwf_free(out);
    if (largest > 0)
        for (auto& f : sim.frames)
            for (float& v : f) v = std::min(std::sqrt(v / largest), 1.0f);
    return sim;
}

platform::Result<std::shared_ptr<GlobalAudioSimulator const>> prepare_export_audio_simulator_avfoundation(
    previewserve::graph::PreviewServeGraphV1 const& graph, std::uint64_t duration_ms, std::uint32_t sample_rate,
    std::uint16_t channels, std::shared_ptr<previewserve::audio::AudioClipCache> clip_cache) {
    previewserve::graph::PreviewServeGraphV1 mic;
    mic.version = graph.version;
    for (auto const& t : graph.audio_tracks) {
        bool named = normalized_contains_mic_marker(t.track_key);
        for (auto const& s : t.segments) named = named || normalized_contains_mic_marker(s.abs_path);
        if (named) mic.audio_tracks.push_back(t);
    }
    if (mic.audio_tracks.empty()) {
        fmt::print(stderr, "[export audiogram] no microphone audio track found; using empty simulator\n");
        return std::make_shared<GlobalAudioSimulator const>(GlobalAudioSimulator::empty());
    }
    auto source = previewserve::audio::prepare_graph_audio_source(mic, duration_ms, sample_rate, channels, clip_cache);
    if (!source) return platform::fail("failed to prepare mic audiogram source: {}", source.error());
    std::vector<float> mono;
    std::uint16_t const c = source->channels();
    while (auto block = source->next_block()) {
        auto const samples = block->second;
        if (c <= 1) {
            mono.insert(mono.end(), samples.begin(), samples.end());
            continue;
        }
        for (std::size_t i = 0; i + c <= samples.size(); i += c) {
            float sum = 0;
            for (std::uint16_t k = 0; k < c; ++k) sum += samples[i + k];
            mono.push_back(sum / static_cast<float>(c));
        }
    }
    auto sim = TRY(analyse_audiogram(mono, source->sample_rate(), duration_ms));
    fmt::print(stderr, "[export audiogram] prepared mic simulator frames={} frame_duration_ms={} bins={}\n",
               sim.frames.size(), 30, sim.frames.empty() ? 0 : sim.frames.front().size());
    return std::make_shared<GlobalAudioSimulator const>(std::move(sim));
}

}  // namespace fendra::avf_build
