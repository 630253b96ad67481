#include "platform/media/audio_mix_renderer.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <utility>

#include "platform/media/audio_decode.h"

namespace platform::media {

// A track's volume over composition time, as AudioMixInputParameters::volume_at gives it, found
// by binary search when the ramps do not overlap (the usual case: per-frame lookups must not cost
// the ramp count), by the ramp walk otherwise.
class AudioMixRenderer::GainCurve {
public:
    explicit GainCurve(AudioMixInputParameters const& params) : m_params(params) {
        std::vector<std::size_t> order(params.ramps.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        auto const& r = params.ramps;
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return r[a].range.start_ms() < r[b].range.start_ms(); });
        for (std::size_t i = 0; i < order.size(); ++i) {
            VolumeRamp const& ramp = r[order[i]];
            if (i > 0 && ramp.range.start_ms() < m_by_start.back().end) m_overlap = true;
            m_by_start.push_back({ramp.range.start_ms(), ramp.range.end_ms(), ramp.start_volume, ramp.end_volume});
        }
        // The held volume is the end volume of the latest-ending ramp before t, the first listed
        // among equal ends.
        std::vector<std::size_t> ends(order.size());
        for (std::size_t i = 0; i < ends.size(); ++i) ends[i] = i;
        std::sort(ends.begin(), ends.end(), [&](std::size_t a, std::size_t b) {
            double ea = r[a].range.end_ms(), eb = r[b].range.end_ms();
            return ea != eb ? ea < eb : a > b;
        });
        for (std::size_t i : ends) m_by_end.push_back({r[i].range.end_ms(), r[i].end_volume});
    }

    float at(double t_ms) const {
        if (m_overlap) return m_params.volume_at(t_ms);
        auto it = std::upper_bound(m_by_start.begin(), m_by_start.end(), t_ms,
                                   [](double t, Ramp const& x) { return t < x.start; });
        if (it != m_by_start.begin()) {
            Ramp const& x = *std::prev(it);
            if (t_ms >= x.start && t_ms < x.end) {
                double const f = x.end > x.start ? (t_ms - x.start) / (x.end - x.start) : 0.0;
                return static_cast<float>(x.v0 + (x.v1 - x.v0) * f);
            }
        }
        auto held = std::upper_bound(m_by_end.begin(), m_by_end.end(), t_ms,
                                     [](double t, std::pair<double, float> const& e) { return t < e.first; });
        return held == m_by_end.begin() ? 1.0f : std::prev(held)->second;
    }

private:
    struct Ramp {
        double start, end;
        float v0, v1;
    };
    AudioMixInputParameters m_params;
    std::vector<Ramp> m_by_start;
    std::vector<std::pair<double, float>> m_by_end;
    bool m_overlap = false;
};

// One source decoder read forward; `base` is the decoder frame held first in `buf`.
struct AudioMixRenderer::Reader {
    // A later start within this many frames is reached by decoding on, not by opening anew.
    static constexpr std::int64_t kSkipFrames = 1 << 18;
    static constexpr std::int64_t kReadChunk = 1 << 16;

    std::string path;
    int stream_index = 0;
    std::uint32_t rate = 0;
    double open_ms = 0;  // source time of decoder frame 0
    std::optional<AudioStreamDecoder> decoder;
    std::vector<float> buf;
    std::int64_t base = 0;
    std::int64_t offset = 0;  // decoder frame of the current piece's frame 0
    bool ended = false;
    std::size_t ch = 2;

    std::int64_t next() const { return base + static_cast<std::int64_t>(buf.size() / ch); }
    // The decoder frame at a source time.
    std::int64_t frame_at(double source_ms) const { return std::llround((source_ms - open_ms) * rate / 1000.0); }
    bool reaches(std::int64_t at) const { return base <= at && (ended || (decoder && at <= next() + kSkipFrames)); }

    void drop_before(std::int64_t at) {
        if (at <= base) return;
        auto const n = std::min<std::int64_t>(at - base, static_cast<std::int64_t>(buf.size() / ch));
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n * static_cast<std::int64_t>(ch)));
        base += n;
    }

    // Holds decoder frames [lo, hi), fewer at the source's end.
    Result<void> hold(std::int64_t lo, std::int64_t hi) {
        drop_before(lo);
        while (!ended && next() < hi) {
            std::int64_t const want = std::min<std::int64_t>(hi - next(), kReadChunk);
            if (TRY(decoder->read(static_cast<std::uint64_t>(want), buf)) == 0) {
                ended = true;
                decoder.reset();  // closes the file
            }
            drop_before(lo);
        }
        return {};
    }
};

AudioMixRenderer::AudioMixRenderer() = default;
AudioMixRenderer::~AudioMixRenderer() = default;

Result<std::unique_ptr<AudioMixRenderer>> AudioMixRenderer::create(Composition const& composition, AudioMix const* mix,
                                                                   std::uint32_t rate, std::uint16_t channels) {
    auto out = std::unique_ptr<AudioMixRenderer>(new AudioMixRenderer);
    out->m_rate = rate;
    out->m_channels = std::max<std::uint16_t>(channels, 1);
    std::set<std::pair<std::string, int>> checked;
    for (auto const& track : composition.tracks()) {
        if (track.kind != MediaKind::Audio) continue;
        GainCurve const* gain = nullptr;
        if (mix)
            for (auto const& p : mix->inputs)
                if (p.track_id == track.track_id) {
                    out->m_gains.push_back(std::make_unique<GainCurve>(p));
                    gain = out->m_gains.back().get();
                }
        for (auto const& e : track.edits) {
            if (!e.source || e.comp_end_ms <= e.comp_start_ms || e.source_duration_ms <= 0) continue;
            double const speed = e.source_duration_ms / (e.comp_end_ms - e.comp_start_ms);
            Piece piece;
            // Varispeed: the source decoded at rate / speed and played at rate.
            piece.read_rate = static_cast<std::uint32_t>(std::clamp(std::llround(rate / speed), 1000LL, 768000LL));
            piece.first_frame = static_cast<std::int64_t>(std::llround(e.comp_start_ms * rate / 1000.0));
            auto const last = static_cast<std::int64_t>(std::llround(e.comp_end_ms * rate / 1000.0));
            piece.frames = std::max<std::int64_t>(last - piece.first_frame, 0);
            piece.path = e.source->asset->path();
            piece.stream_index = e.source->stream_index;
            piece.source_start_ms = e.source_start_ms;
            piece.gain = gain;
            if (piece.frames == 0) continue;
            // Each file is opened once up front, so an unusable source fails before any work.
            if (checked.insert({piece.path, piece.stream_index}).second) {
                auto probe = AudioStreamDecoder::open(piece.path, AudioRange{0.0, 1.0}, rate, out->m_channels,
                                                      piece.stream_index);
                if (!probe) return fail("export source '{}' cannot be used: {}", piece.path, probe.error());
            }
            out->m_pieces.push_back(std::move(piece));
        }
    }
    std::stable_sort(out->m_pieces.begin(), out->m_pieces.end(),
                     [](Piece const& a, Piece const& b) { return a.first_frame < b.first_frame; });
    return out;
}

Result<AudioMixRenderer::Reader*> AudioMixRenderer::reader_for(std::size_t index) {
    if (Reader* live = m_readers.live(index)) return live;
    Piece const& p = m_pieces[index];
    std::unique_ptr<Reader> reader = m_readers.take_idle([&](Reader const& r) {
        return r.path == p.path && r.stream_index == p.stream_index && r.rate == p.read_rate &&
               r.reaches(r.frame_at(p.source_start_ms));
    });
    if (!reader) {
        reader = std::make_unique<Reader>();
        reader->path = p.path;
        reader->stream_index = p.stream_index;
        reader->rate = p.read_rate;
        reader->ch = m_channels;
        reader->open_ms = p.source_start_ms;
        auto opened = AudioStreamDecoder::open(p.path, AudioRange{p.source_start_ms, std::nullopt}, p.read_rate,
                                               m_channels, p.stream_index);
        if (!opened) return fail("export source '{}' cannot be used: {}", p.path, opened.error());
        reader->decoder.emplace(std::move(*opened));
        ++m_opened;
    }
    reader->offset = reader->frame_at(p.source_start_ms);
    return m_readers.add(index, std::move(reader));
}

Result<void> AudioMixRenderer::render(std::int64_t first_frame, std::span<float> out) {
    std::fill(out.begin(), out.end(), 0.0f);
    std::size_t const ch = m_channels;
    std::int64_t const frames = static_cast<std::int64_t>(out.size() / ch);
    std::int64_t const end = first_frame + frames;
    if (first_frame < m_last_first) {
        m_next = 0;
        m_active.clear();
        m_readers.clear();
    }
    m_last_first = first_frame;
    while (m_next < m_pieces.size() && m_pieces[m_next].first_frame < end) {
        if (m_pieces[m_next].first_frame + m_pieces[m_next].frames > first_frame) m_active.push_back(m_next);
        ++m_next;
    }
    for (std::size_t index : m_active) {
        Piece const& p = m_pieces[index];
        std::int64_t const a = std::max(first_frame, p.first_frame), b = std::min(end, p.first_frame + p.frames);
        if (a >= b) continue;
        Reader* reader = TRY(reader_for(index));
        std::int64_t const lo = reader->offset + (a - p.first_frame), hi = reader->offset + (b - p.first_frame);
        if (auto held = reader->hold(lo, hi); !held)
            return fail("export source '{}' cannot be used: {}", p.path, held.error());
        for (std::int64_t f = a; f < b; ++f) {
            std::int64_t const at = reader->offset + (f - p.first_frame) - reader->base;
            if (at < 0 || static_cast<std::size_t>(at) * ch >= reader->buf.size()) continue;
            float const gain = p.gain ? p.gain->at(static_cast<double>(f) * 1000.0 / m_rate) : 1.0f;
            float const* s = reader->buf.data() + static_cast<std::size_t>(at) * ch;
            float* d = out.data() + static_cast<std::size_t>(f - first_frame) * ch;
            for (std::size_t c = 0; c < ch; ++c) d[c] += s[c] * gain;
        }
        // An edit ending in this block hands its decoder on at once: the next cut of the file
        // may start in the same block.
        if (p.first_frame + p.frames <= end) m_readers.retire(index);
    }
    std::erase_if(m_active, [&](std::size_t i) { return m_pieces[i].first_frame + m_pieces[i].frames <= end; });
    m_readers.retire_all_but(m_active);
    for (float& v : out) v = std::clamp(v, -1.0f, 1.0f);
    return {};
}

}  // namespace platform::media
