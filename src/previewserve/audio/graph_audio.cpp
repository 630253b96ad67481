#include "src/previewserve/audio/graph_audio.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>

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

// A segment's source: the file and which of its audio streams (none: the default one).
using SourceId = std::pair<std::string, std::optional<std::int32_t>>;

struct PlacedSegment {
    SourceId source;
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

// Moves a cursor to [start, end): segments that ended before start leave the active list, those
// that begin before end join it. Answers false when the cursor started afresh.
bool advance_cursor(std::vector<AudioSegment> const& segments, bool& valid, std::uint64_t& last_start,
                    std::size_t& next, std::vector<std::size_t>& active, std::uint64_t start, std::uint64_t end) {
    bool kept = valid && start >= last_start;
    if (!kept) {
        valid = true;
        next = 0;
        active.clear();
    } else {
        std::erase_if(active,
                      [&](std::size_t i) { return i >= segments.size() || segments[i].dst_end_frame <= start; });
    }
    last_start = start;
    while (next < segments.size() && segments[next].dst_start_frame < end) {
        if (segments[next].dst_end_frame > start) active.push_back(next);
        ++next;
    }
    return kept;
}

// The clip frames a mix may read: `stored` values holding frames from `base` on, of a clip of
// `frames` frames (the maximum while a streamed clip's end is not known yet).
struct ClipSpan {
    float const* data = nullptr;
    std::size_t stored = 0;
    std::uint64_t base = 0;
    std::uint64_t frames = 0;
    std::size_t channels = 1;
};

// The clip position a segment plays at output frame t.
double clip_position(AudioSegment const& seg, std::uint64_t t) {
    return static_cast<double>(seg.playback_speed) * static_cast<double>(t - seg.dst_start_frame) +
           static_cast<double>(seg.src_offset_frames);
}

// Adds one segment's part of [start, end) to the sums (linear interpolation between clip frames).
void mix_segment(AudioSegment const& seg, ClipSpan const& clip, std::uint64_t start, std::uint64_t end, float* sums,
                 std::size_t ch) {
    std::size_t const clip_ch = std::max<std::size_t>(clip.channels, 1);
    std::uint64_t t0 = std::max(start, seg.dst_start_frame), t1 = std::min(end, seg.dst_end_frame);
    for (std::uint64_t t = t0; t < t1; ++t) {
        double pos = clip_position(seg, t);
        double fl = std::floor(pos);
        if (fl < 0 || fl >= static_cast<double>(clip.frames)) continue;
        auto i0 = static_cast<std::uint64_t>(fl);
        if (i0 < clip.base) continue;
        float frac = static_cast<float>(pos - fl);
        float* dst = sums + static_cast<std::size_t>(t - start) * ch;
        for (std::size_t c = 0; c < ch; ++c) {
            std::size_t sc = std::min(c, clip_ch - 1);
            std::size_t ia = static_cast<std::size_t>(i0 - clip.base) * clip_ch + sc;
            float a = ia < clip.stored ? clip.data[ia] : 0.0f;
            float value = a;
            if (frac > 0 && i0 + 1 < clip.frames) {
                std::size_t ib = ia + clip_ch;
                float b = ib < clip.stored ? clip.data[ib] : a;
                value = (1.0f - frac) * a + frac * b;
            }
            dst[c] += value * seg.volume;
        }
    }
}

ClipSpan whole_clip(AudioClip const& clip) {
    return {clip.samples.data(), clip.samples.size(), 0, clip.frames, std::max<std::size_t>(clip.channels, 1)};
}

void clamp_mix(std::vector<float> const& sums, std::size_t n, std::span<float> out) {
    std::size_t const m = std::min(n, out.size());
    for (std::size_t k = 0; k < m; ++k) {
        float v = sums[k];
        out[k] = std::isnan(v) ? -1.0f : std::clamp(v, -1.0f, 1.0f);
    }
}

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

namespace {

platform::Result<AudioGraph> build_graph(PreviewServeGraphV1 const& graph, std::uint32_t sample_rate,
                                         std::uint16_t channels, AudioClipCache& cache,
                                         std::optional<AudioWindow> window, bool stream_long) {
    if (graph.version != 1) return platform::fail("unsupported previewserve graph version: {}", graph.version);
    std::vector<PlacedSegment> placed;
    std::map<SourceId, AudioClipRangeRequest> ranges;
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
            SourceId id{path, seg.stream_index};
            auto [it, fresh] = ranges.try_emplace(id, AudioClipRangeRequest{src, range_end});
            if (!fresh) {
                it->second.start_ms = std::min(it->second.start_ms, src);
                it->second.end_ms = std::max(it->second.end_ms, range_end);
            }
            std::uint64_t fs = ms_to_frames(w, sample_rate), fe = ms_to_frames(e, sample_rate);
            if (fs < fe) placed.push_back({std::move(id), fs, fe, src, speed, volume});
        }
    }

    AudioGraph out;
    out.identity = g_next_graph_identity.fetch_add(1);
    out.window = window;
    out.covers_whole_timeline = !window;
    struct Load {
        SourceId source;
        std::string key;
        AudioClipRangeRequest range;
    };
    std::vector<Load> loads;
    std::map<SourceId, std::string> key_of_source;
    for (auto const& p : placed) {
        if (key_of_source.contains(p.source)) continue;
        auto const& [path, stream] = p.source;
        auto const& r = ranges.at(p.source);
        std::string key = fmt::format("{}{}|sr={}|ch={}|start_ms={}|end_ms={}{}", path,
                                      stream ? fmt::format("|stream={}", *stream) : "", sample_rate, channels,
                                      r.start_ms, r.end_ms, file_revision(path));
        key_of_source.emplace(p.source, key);
        if (out.clips.contains(key)) continue;
        if (auto clip = cache.find(key)) out.clips.emplace(key, std::move(clip));
        else if (stream_long && r.end_ms - r.start_ms > kWholeClipMaxMs)
            out.streamed.emplace(key, StreamedClip{path, r, std::max<std::uint32_t>(sample_rate, 1),
                                                   std::max<std::uint16_t>(channels, 1), stream});
        else loads.push_back({p.source, key, r});
    }
    std::uint32_t const rate = std::max<std::uint32_t>(sample_rate, 1);
    std::uint16_t const ch = std::max<std::uint16_t>(channels, 1);
    for (auto const& load : loads) {
        if (out.clips.contains(load.key)) continue;
        std::string const& path = load.source.first;
        auto decoded = TRY(platform::media::decode_audio(
            path, {static_cast<double>(load.range.start_ms), static_cast<double>(load.range.end_ms)}, rate, ch,
            load.source.second));
        if (decoded.frames == 0)
            return platform::fail("AVFoundation audio reader returned no decoded frames for '{}'", path);
        std::fprintf(stderr, "[previewserve] avfoundation_decode_direct path=%s dst_sr=%u dst_ch=%u dst_frames=%llu\n",
                     path.c_str(), rate, ch, static_cast<unsigned long long>(decoded.frames));
        auto clip = std::make_shared<AudioClip const>(
            AudioClip{std::move(decoded.samples), decoded.frames, decoded.channels});
        cache.insert(load.key, clip);
        out.clips.emplace(load.key, std::move(clip));
    }
    out.segments.reserve(placed.size());
    for (auto const& p : placed) {
        auto const& r = ranges.at(p.source);
        std::uint64_t off = ms_to_frames(p.src > r.start_ms ? p.src - r.start_ms : 0, sample_rate);
        out.segments.push_back({key_of_source.at(p.source), p.fs, p.fe, off, p.speed, p.volume});
    }
    std::stable_sort(out.segments.begin(), out.segments.end(),
                     [](AudioSegment const& a, AudioSegment const& b) { return a.dst_start_frame < b.dst_start_frame; });
    return out;
}

}  // namespace

platform::Result<AudioGraph> build_audio_graph_with_loader(PreviewServeGraphV1 const& graph, std::uint32_t sample_rate,
                                                           std::uint16_t channels, AudioClipCache& cache,
                                                           std::optional<AudioWindow> window) {
    return build_graph(graph, sample_rate, channels, cache, window, false);
}

platform::Result<AudioGraph> build_audio_graph_streamed(PreviewServeGraphV1 const& graph, std::uint32_t sample_rate,
                                                        std::uint16_t channels, AudioClipCache& cache) {
    return build_graph(graph, sample_rate, channels, cache, std::nullopt, true);
}

void render_graph_to_buffer(AudioGraph const& graph, std::uint64_t start, std::uint64_t end, std::span<float> out,
                            std::uint16_t channels) {
    RendererState& w = t_renderer;
    std::size_t const ch = channels;
    std::size_t const n = end > start ? static_cast<std::size_t>(end - start) * ch : 0;
    if (w.graph_identity != graph.identity) w.valid = false;
    w.graph_identity = graph.identity;
    advance_cursor(graph.segments, w.valid, w.last_start, w.next, w.active, start, end);
    if (w.scratch.size() < n) w.scratch.resize(n, 0.0f);
    std::fill_n(w.scratch.begin(), n, 0.0f);
    for (std::size_t idx : w.active) {
        auto const& seg = graph.segments[idx];
        if (!(seg.dst_start_frame < end && seg.dst_end_frame > start)) continue;
        auto found = graph.clips.find(seg.key);
        if (found == graph.clips.end() || !found->second) continue;
        mix_segment(seg, whole_clip(*found->second), start, end, w.scratch.data(), ch);
    }
    clamp_mix(w.scratch, n, out);
}

// One streamed clip's decoder and the frames [base, next()) it holds.
struct GraphStreamRenderer::Reader {
    // A later start within this many frames is reached by decoding on, not by opening anew.
    static constexpr std::uint64_t kSkipFrames = 1u << 18;
    static constexpr std::uint64_t kReadChunk = 1u << 16;

    std::string key;
    StreamedClip const* clip = nullptr;
    std::optional<platform::media::AudioStreamDecoder> decoder;
    std::vector<float> buf;
    std::uint64_t base = 0;
    bool ended = false;

    std::size_t ch() const { return std::max<std::size_t>(clip->channels, 1); }
    std::uint64_t next() const { return base + buf.size() / ch(); }
    // Whether frames from lo on can be had without opening the source again.
    bool reaches(std::uint64_t lo) const {
        return base <= lo && (ended || (decoder && lo <= next() + kSkipFrames));
    }

    void drop_before(std::uint64_t lo) {
        if (lo <= base) return;
        std::uint64_t const n = std::min<std::uint64_t>(lo - base, buf.size() / ch());
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n * ch()));
        base += n;
    }

    // Opens the source at a whole number of milliseconds whose frame count is whole too, so the
    // frames keep the indices they have in the clip decoded whole.
    platform::Result<void> reopen(std::uint64_t at) {
        std::uint64_t const rate = clip->sample_rate;
        std::uint64_t const step = 1000 / std::gcd<std::uint64_t>(rate, 1000);
        auto const at_ms = static_cast<std::uint64_t>(static_cast<unsigned __int128>(at) * 1000 / rate);
        std::uint64_t const off_ms = at_ms / step * step;
        decoder.reset();
        decoder = TRY(platform::media::AudioStreamDecoder::open(
            clip->path,
            {static_cast<double>(clip->range.start_ms + off_ms), static_cast<double>(clip->range.end_ms)},
            clip->sample_rate, clip->channels, clip->stream_index));
        buf.clear();
        base = off_ms * rate / 1000;
        ended = false;
        return {};
    }

    // Holds clip frames [lo, hi) (fewer at the clip's end); answers whether it opened a decoder.
    platform::Result<bool> hold(std::uint64_t lo, std::uint64_t hi) {
        bool opened = false;
        if (!reaches(lo)) {
            TRY_VOID(reopen(lo));
            opened = true;
        }
        drop_before(lo);
        while (!ended && next() < hi) {
            std::uint64_t const want = std::min<std::uint64_t>(hi - next(), kReadChunk);
            if (TRY(decoder->read(want, buf)) == 0) {
                ended = true;
                decoder.reset();  // closes the file
            }
            drop_before(lo);
        }
        return opened;
    }

    ClipSpan span() const {
        return {buf.data(), buf.size(), base, ended ? next() : std::numeric_limits<std::uint64_t>::max(), ch()};
    }
};

GraphStreamRenderer::GraphStreamRenderer(AudioGraph const& graph, std::uint16_t channels)
    : m_graph(graph), m_channels(std::max<std::uint16_t>(channels, 1)) {}

GraphStreamRenderer::~GraphStreamRenderer() = default;

platform::Result<GraphStreamRenderer::Reader*> GraphStreamRenderer::reader_for(std::size_t segment, std::uint64_t lo) {
    if (Reader* live = m_readers.live(segment)) return live;
    std::string const& key = m_graph.segments[segment].key;
    auto clip = m_graph.streamed.find(key);
    if (clip == m_graph.streamed.end()) return platform::fail("no streamed clip for '{}'", key);
    // The newest idle reader of the clip that stands at or shortly before the start carries on.
    std::unique_ptr<Reader> reader =
        m_readers.take_idle([&](Reader const& r) { return r.key == key && r.reaches(lo); });
    if (!reader) {
        reader = std::make_unique<Reader>();
        reader->key = key;
        reader->clip = &clip->second;
    }
    return m_readers.add(segment, std::move(reader));
}

platform::Result<void> GraphStreamRenderer::render(std::uint64_t start, std::uint64_t end, std::span<float> out) {
    std::size_t const ch = m_channels;
    std::size_t const n = end > start ? static_cast<std::size_t>(end - start) * ch : 0;
    advance_cursor(m_graph.segments, m_valid, m_last_start, m_next, m_active, start, end);
    // Readers of segments no longer active wait for a later segment of their clip.
    m_readers.retire_all_but(m_active);
    if (m_scratch.size() < n) m_scratch.resize(n, 0.0f);
    std::fill_n(m_scratch.begin(), n, 0.0f);
    for (std::size_t idx : m_active) {
        auto const& seg = m_graph.segments[idx];
        if (!(seg.dst_start_frame < end && seg.dst_end_frame > start)) continue;
        if (auto found = m_graph.clips.find(seg.key); found != m_graph.clips.end()) {
            if (found->second) mix_segment(seg, whole_clip(*found->second), start, end, m_scratch.data(), ch);
            continue;
        }
        if (!m_graph.streamed.contains(seg.key)) continue;
        std::uint64_t const t0 = std::max(start, seg.dst_start_frame), t1 = std::min(end, seg.dst_end_frame);
        double const first = std::floor(clip_position(seg, t0)), last = std::floor(clip_position(seg, t1 - 1));
        if (!(last >= 0)) continue;
        std::uint64_t const lo = first > 0 ? static_cast<std::uint64_t>(first) : 0;
        std::uint64_t const hi = static_cast<std::uint64_t>(last) + 2;
        Reader* reader = TRY(reader_for(idx, lo));
        if (TRY(reader->hold(lo, hi))) ++m_opened;
        mix_segment(seg, reader->span(), start, end, m_scratch.data(), ch);
        // A segment ending in this block hands its reader on at once: the next cut of the clip
        // may start in the same block.
        if (seg.dst_end_frame <= end) m_readers.retire(idx);
    }
    m_readers.trim();
    clamp_mix(m_scratch, n, out);
    return {};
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
