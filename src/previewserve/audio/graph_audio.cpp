#include "src/previewserve/audio/graph_audio.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/audio/wav_reader.h"
#include "platform/media/audio_decode.h"
#include "platform/base/text.h"
#include "platform/base/time.h"

namespace fendra::previewserve::audio {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

using platform::ms_to_frames;

// A non-negative double as u64, saturating.
std::uint64_t to_u64(double v) {
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551615.0) return kU64Max;
    return static_cast<std::uint64_t>(v);
}

std::string trim(std::string const& s) { return std::string(platform::trim(s)); }

// The file's revision for cache keys: modification time in ns and size; empty when the file
// cannot be read (its decode then fails with the reader's message).
std::string file_revision(std::string const& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    auto mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return fmt::format("|rev={}:{}", mtime_ns, static_cast<long long>(st.st_size));
}

std::atomic<std::uint64_t> g_next_graph_identity{1};

struct PlacedSegment {
    std::string path;
    std::uint64_t fs = 0, fe = 0, src = 0;
    float speed = 1.0f, volume = 1.0f;
};

// The active-segment cursor and the mixing sums of one rendering thread.
struct RendererState {
    bool valid = false;
    std::uint64_t graph_identity = 0;
    std::uint64_t last_start = 0;
    std::size_t next = 0;
    std::vector<std::size_t> active;
    std::vector<float> scratch;
};
thread_local RendererState t_renderer;

}  // namespace

SharedClip AudioClipCache::find(std::string const& key) {
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(key);
    if (it == m_entries.end()) return nullptr;
    m_order.splice(m_order.begin(), m_order, it->second.order);
    return it->second.clip;
}

void AudioClipCache::insert(std::string const& key, SharedClip clip) {
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(key);
    if (it != m_entries.end()) {
        m_bytes -= it->second.clip->samples.size() * sizeof(float);
        m_order.erase(it->second.order);
        m_entries.erase(it);
    }
    m_bytes += clip->samples.size() * sizeof(float);
    m_order.push_front(key);
    m_entries.emplace(key, Entry{std::move(clip), m_order.begin()});
    evict_locked();
}

void AudioClipCache::evict_locked() {
    // The newest entry stays even when it alone passes the budget: the build that inserted it
    // holds it anyway.
    while (m_bytes > m_max_bytes && m_order.size() > 1) {
        auto const& victim = m_order.back();
        auto it = m_entries.find(victim);
        m_bytes -= it->second.clip->samples.size() * sizeof(float);
        m_entries.erase(it);
        m_order.pop_back();
    }
}

std::size_t AudioClipCache::size() const {
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

std::size_t AudioClipCache::bytes() const {
    std::lock_guard lock(m_mutex);
    return m_bytes;
}

std::uint64_t graph_duration_ms(PreviewServeGraphV1 const& graph) {
    std::uint64_t d = 0;
    for (auto const& t : graph.audio_tracks)
        for (auto const& s : t.segments) d = std::max(d, s.comp_end_ms);
    for (auto const& s : graph.video_main) d = std::max(d, s.comp_end_ms);
    for (auto const& s : graph.video_camera) d = std::max(d, s.comp_end_ms);
    for (auto const& z : graph.video_main_zoom_effects) d = std::max(d, z.end_ms);
    for (auto const& c : graph.video_main_click_indicators) d = std::max(d, c.end_ms);
    return d;
}

platform::Result<AudioGraph> build_audio_graph_with_loader(PreviewServeGraphV1 const& graph, std::uint32_t sample_rate,
                                                           std::uint16_t channels, AudioClipCache& cache,
                                                           std::optional<AudioWindow> window) {
    if (graph.version != 1) return platform::fail("unsupported previewserve graph version: {}", graph.version);
    std::vector<PlacedSegment> placed;
    std::map<std::string, AudioClipRangeRequest> ranges;
    for (auto const& track : graph.audio_tracks) {
        if (track.muted) continue;
        for (auto const& seg : track.segments) {
            std::string path = trim(seg.abs_path);
            if (path.empty()) continue;
            if (!(seg.comp_start_ms < seg.comp_end_ms)) continue;
            float speed = std::isfinite(seg.playback_speed) && seg.playback_speed > 0 ? seg.playback_speed : 1.0f;
            float volume = std::isfinite(seg.volume) ? seg.volume : 1.0f;
            std::uint64_t w, e, src, need;
            if (window) {
                w = std::max(window->start_ms, seg.comp_start_ms);
                e = std::min(window->end_ms, seg.comp_end_ms);
                if (e <= w) continue;
                src = sat_add(seg.source_start_ms, to_u64(std::round(static_cast<double>(w - seg.comp_start_ms) * speed)));
            } else {
                w = seg.comp_start_ms;
                e = seg.comp_end_ms;
                src = seg.source_start_ms;
            }
            need = to_u64(std::ceil(static_cast<double>(e - w) * speed));
            std::uint64_t range_end = std::max(sat_add(sat_add(src, need), 10), sat_add(src, 1));
            auto [it, fresh] = ranges.try_emplace(path, AudioClipRangeRequest{src, range_end});
            if (!fresh) {
                it->second.start_ms = std::min(it->second.start_ms, src);
                it->second.end_ms = std::max(it->second.end_ms, range_end);
            }
            std::uint64_t fs = ms_to_frames(w, sample_rate), fe = ms_to_frames(e, sample_rate);
            if (fs < fe) placed.push_back({path, fs, fe, src, speed, volume});
        }
    }

    AudioGraph out;
    out.identity = g_next_graph_identity.fetch_add(1);
    out.window = window;
    out.covers_whole_timeline = !window;
    struct Load {
        std::string path, key;
        AudioClipRangeRequest range;
    };
    std::vector<Load> loads;
    std::map<std::string, std::string> key_of_path;
    for (auto const& p : placed) {
        if (key_of_path.contains(p.path)) continue;
        auto const& r = ranges.at(p.path);
        std::string key = fmt::format("{}|sr={}|ch={}|start_ms={}|end_ms={}{}", p.path, sample_rate, channels,
                                      r.start_ms, r.end_ms, file_revision(p.path));
        key_of_path.emplace(p.path, key);
        if (out.clips.contains(key)) continue;
        if (auto clip = cache.find(key)) out.clips.emplace(key, std::move(clip));
        else loads.push_back({p.path, key, r});
    }
    std::uint32_t const rate = std::max<std::uint32_t>(sample_rate, 1);
    std::uint16_t const ch = std::max<std::uint16_t>(channels, 1);
    for (auto const& load : loads) {
        if (out.clips.contains(load.key)) continue;
        auto decoded = TRY(platform::media::decode_audio(
            load.path, {static_cast<double>(load.range.start_ms), static_cast<double>(load.range.end_ms)}, rate, ch));
        if (decoded.frames == 0)
            return platform::fail("AVFoundation audio reader returned no decoded frames for '{}'", load.path);
        std::fprintf(stderr, "[previewserve] avfoundation_decode_direct path=%s dst_sr=%u dst_ch=%u dst_frames=%llu\n",
                     load.path.c_str(), rate, ch, static_cast<unsigned long long>(decoded.frames));
        auto clip = std::make_shared<AudioClip const>(
            AudioClip{std::move(decoded.samples), decoded.frames, decoded.channels});
        cache.insert(load.key, clip);
        out.clips.emplace(load.key, std::move(clip));
    }
    out.segments.reserve(placed.size());
    for (auto const& p : placed) {
        auto const& r = ranges.at(p.path);
        std::uint64_t off = ms_to_frames(p.src > r.start_ms ? p.src - r.start_ms : 0, sample_rate);
        out.segments.push_back({key_of_path.at(p.path), p.fs, p.fe, off, p.speed, p.volume});
    }
    std::stable_sort(out.segments.begin(), out.segments.end(),
                     [](AudioSegment const& a, AudioSegment const& b) { return a.dst_start_frame < b.dst_start_frame; });
    return out;
}

void render_graph_to_buffer(AudioGraph const& graph, std::uint64_t start, std::uint64_t end, std::span<float> out,
                            std::uint16_t channels) {
    RendererState& w = t_renderer;
    std::size_t const ch = channels;
    std::size_t const n = end > start ? static_cast<std::size_t>(end - start) * ch : 0;
    if (!w.valid || w.graph_identity != graph.identity || start < w.last_start) {
        w.valid = true;
        w.graph_identity = graph.identity;
        w.last_start = start;
        w.next = 0;
        w.active.clear();
    } else {
        w.last_start = start;
        std::erase_if(w.active, [&](std::size_t i) {
            return i >= graph.segments.size() || graph.segments[i].dst_end_frame <= start;
        });
    }
    while (w.next < graph.segments.size() && graph.segments[w.next].dst_start_frame < end) {
        if (graph.segments[w.next].dst_end_frame > start) w.active.push_back(w.next);
        ++w.next;
    }
    if (w.scratch.size() < n) w.scratch.resize(n, 0.0f);
    std::fill_n(w.scratch.begin(), n, 0.0f);
    for (std::size_t idx : w.active) {
        auto const& seg = graph.segments[idx];
        if (!(seg.dst_start_frame < end && seg.dst_end_frame > start)) continue;
        auto found = graph.clips.find(seg.key);
        if (found == graph.clips.end() || !found->second) continue;
        AudioClip const& clip = *found->second;
        std::size_t const clip_ch = std::max<std::uint16_t>(clip.channels, 1);
        std::size_t const stored = clip.samples.size();
        std::uint64_t t0 = std::max(start, seg.dst_start_frame), t1 = std::min(end, seg.dst_end_frame);
        for (std::uint64_t t = t0; t < t1; ++t) {
            double pos = static_cast<double>(seg.playback_speed) * static_cast<double>(t - seg.dst_start_frame) +
                         static_cast<double>(seg.src_offset_frames);
            double fl = std::floor(pos);
            if (fl < 0 || fl >= static_cast<double>(clip.frames)) continue;
            auto i0 = static_cast<std::uint64_t>(fl);
            float frac = static_cast<float>(pos - fl);
            float* dst = w.scratch.data() + static_cast<std::size_t>(t - start) * ch;
            for (std::size_t c = 0; c < ch; ++c) {
                std::size_t sc = std::min(c, clip_ch - 1);
                std::size_t ia = static_cast<std::size_t>(i0) * clip_ch + sc;
                float a = ia < stored ? clip.samples[ia] : 0.0f;
                float value = a;
                if (frac > 0 && i0 + 1 < clip.frames) {
                    std::size_t ib = ia + clip_ch;
                    float b = ib < stored ? clip.samples[ib] : a;
                    value = (1.0f - frac) * a + frac * b;
                }
                dst[c] += value * seg.volume;
            }
        }
    }
    std::size_t const m = std::min(n, out.size());
    for (std::size_t k = 0; k < m; ++k) {
        float v = w.scratch[k];
        out[k] = std::isnan(v) ? -1.0f : std::clamp(v, -1.0f, 1.0f);
    }
}

std::pair<std::vector<float>, std::uint64_t> resample_linear(std::span<float const> samples, std::uint16_t channels,
                                                             std::uint64_t src_frames, std::uint32_t src_rate,
                                                             std::uint32_t dst_rate) {
    std::size_t const ch = std::max<std::uint16_t>(channels, 1);
    if (src_rate == 0 || dst_rate == 0) return {{}, 0};
    auto dst_frames = static_cast<std::uint64_t>(static_cast<unsigned __int128>(src_frames) * dst_rate / src_rate);
    double const ratio = static_cast<double>(src_rate) / dst_rate;
    std::vector<float> out(static_cast<std::size_t>(dst_frames) * ch);
    auto sample = [&](std::uint64_t f, std::size_t c) {
        std::size_t i = static_cast<std::size_t>(f) * ch + c;
        return i < samples.size() ? samples[i] : 0.0f;
    };
    for (std::uint64_t i = 0; i < dst_frames; ++i) {
        double pos = ratio * static_cast<double>(i);
        auto i0 = static_cast<std::uint64_t>(std::floor(pos));
        std::uint64_t i1 = src_frames == 0 ? 0 : std::min(i0 + 1, src_frames - 1);
        float frac = static_cast<float>(pos - std::floor(pos));
        for (std::size_t c = 0; c < ch; ++c)
            out[static_cast<std::size_t>(i) * ch + c] = (1.0f - frac) * sample(i0, c) + frac * sample(i1, c);
    }
    return {std::move(out), dst_frames};
}

platform::Result<AudioClip> load_wav_as_f32_interleaved(std::string const& path, std::uint32_t dst_rate,
                                                        std::uint16_t dst_channels,
                                                        std::optional<AudioWindow> range) {
    auto wav = platform::audio::read_wav_file(path);
    if (!wav) return platform::fail("open wav failed path='{}': {}", path, wav.error());
    std::uint32_t const src_rate = wav->format.sample_rate_hz;
    std::size_t const src_ch = wav->format.channels;
    if (src_ch == 0) return platform::fail("wav has zero channels");
    if (src_rate == 0) return platform::fail("wav has zero sample rate");
    std::uint64_t const frames = wav->samples.size() / src_ch;
    std::uint64_t start = 0, end = frames;
    if (range) {
        start = std::min(frames, ms_to_frames(range->start_ms, src_rate));
        end = std::min(frames, ms_to_frames(range->end_ms, src_rate));
    }
    if (end <= start)
        return platform::fail("wav requested range is empty path='{}' start_frame={} end_frame={}", path, start, end);
    std::size_t const dch = std::max<std::uint16_t>(dst_channels, 1);
    std::uint64_t const src_frames = end - start;
    std::vector<float> mixed(static_cast<std::size_t>(src_frames) * dch);
    for (std::uint64_t f = 0; f < src_frames; ++f) {
        float const* s = wav->samples.data() + static_cast<std::size_t>(start + f) * src_ch;
        float* d = mixed.data() + static_cast<std::size_t>(f) * dch;
        if (src_ch == 1 && dch > 1) {
            for (std::size_t c = 0; c < dch; ++c) d[c] = s[0];
        } else if (src_ch >= 2 && dch == 1) {
            d[0] = (s[0] + s[1]) * 0.5f;
        } else {
            for (std::size_t c = 0; c < dch; ++c) d[c] = c < src_ch ? s[c] : 0.0f;
        }
    }
    AudioClip clip;
    clip.channels = dst_channels;
    if (src_rate != dst_rate && dst_rate != 0) {
        auto [samples, n] = resample_linear(mixed, static_cast<std::uint16_t>(dch), src_frames, src_rate, dst_rate);
        clip.samples = std::move(samples);
        clip.frames = n;
    } else {
        clip.samples = std::move(mixed);
        clip.frames = src_frames;
    }
    std::fprintf(stderr, "[previewserve] load_wav path=%s src_sr=%u dst_sr=%u src_ch=%zu dst_ch=%u src_frames=%llu dst_frames=%llu\n",
                 path.c_str(), src_rate, dst_rate, src_ch, static_cast<unsigned>(dst_channels),
                 static_cast<unsigned long long>(src_frames), static_cast<unsigned long long>(clip.frames));
    return clip;
}

PreparedGraphAudioSource::PreparedGraphAudioSource(AudioGraph graph, std::uint64_t total_frames,
                                                   std::uint32_t sample_rate, std::uint16_t channels)
    : m_graph(std::move(graph)),
      m_block(block_frames * channels, 0.0f),
      m_total_frames(total_frames),
      m_sample_rate(sample_rate),
      m_channels(channels) {}

std::optional<std::pair<std::uint64_t, std::span<float const>>> PreparedGraphAudioSource::next_block() {
    if (m_cursor >= m_total_frames) return std::nullopt;
    std::uint64_t frames = std::min(block_frames, m_total_frames - m_cursor);
    std::size_t m = static_cast<std::size_t>(frames) * m_channels;
    std::span<float> block(m_block.data(), m);
    if (!m_graph.segments.empty()) render_graph_to_buffer(m_graph, m_cursor, m_cursor + frames, block, m_channels);
    else std::fill(block.begin(), block.end(), 0.0f);
    m_cursor += frames;
    return std::pair<std::uint64_t, std::span<float const>>{frames, block};
}

platform::Result<PreparedGraphAudioSource> prepare_graph_audio_source_with_cache(PreviewServeGraphV1 const& graph,
                                                                                 std::uint64_t duration_ms,
                                                                                 std::uint32_t sample_rate,
                                                                                 std::uint16_t channels,
                                                                                 AudioClipCache& cache) {
    std::uint32_t rate = std::max<std::uint32_t>(sample_rate, 1);
    std::uint16_t ch = std::max<std::uint16_t>(channels, 1);
    auto built = TRY(build_audio_graph_with_loader(graph, rate, ch, cache, std::nullopt));
    return PreparedGraphAudioSource(std::move(built), ms_to_frames(duration_ms, rate), rate, ch);
}

platform::Result<PreparedGraphAudioSource> prepare_graph_audio_source(PreviewServeGraphV1 const& graph,
                                                                      std::uint64_t duration_ms,
                                                                      std::uint32_t sample_rate,
                                                                      std::uint16_t channels,
                                                                      std::shared_ptr<AudioClipCache> cache) {
    if (!cache) cache = std::make_shared<AudioClipCache>();
    return prepare_graph_audio_source_with_cache(graph, duration_ms, sample_rate, channels, *cache);
}

}  // namespace fendra::previewserve::audio
