#include "platform/media/composition.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "platform/media/av_internal.h"
#include "platform/media/media_input.h"
#include "platform/media/video_reader.h"

namespace platform::media {

namespace {

bool is_png_path(std::string const& path) {
    auto dot = path.find_last_of('.');
    std::string ext = dot == std::string::npos ? path : path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == "png";
}

constexpr double kTimeEpsilonMs = 1e-9;

}  // namespace

Result<std::shared_ptr<Asset const>> Asset::open(std::string const& path) {
    auto input = open_media_input(path);
    if (!input) return std::unexpected(input.error());
    AVFormatContext* fmt = (*input)->get();
    int rc = avformat_find_stream_info(fmt, nullptr);
    if (rc < 0) return fail("failed to open '{}': {}", path, av::error_text(rc));
    auto asset = std::shared_ptr<Asset>(new Asset);
    asset->m_path = path;
    asset->m_still = is_png_path(path);
    if (!asset->m_still && fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0)
        asset->m_duration = MediaTime{fmt->duration, 1000000};
    else
        asset->m_duration = MediaTime{0, 1000};
    int const audio = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (audio >= 0) asset->m_audio_stream = audio;
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
        if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) asset->m_audio_streams.push_back(static_cast<int>(i));
    input->reset();
    auto videos = list_video_streams(path);
    if (videos) {
        VideoStreamInfo const* pick = nullptr;
        for (auto const& v : *videos) {
            if (!v.decodable || v.width <= 0 || v.height <= 0) continue;
            if (!pick || (v.enabled && !pick->enabled)) pick = &v;
        }
        if (pick) {
            asset->m_video_stream = pick->index;
            asset->m_width = pick->width;
            asset->m_height = pick->height;
            asset->m_fps = pick->nominal_fps;
        }
    }
    return std::shared_ptr<Asset const>(std::move(asset));
}

std::optional<AssetTrack> Asset::first_track(MediaKind kind) const {
    if (kind == MediaKind::Video && m_video_stream)
        return AssetTrack{shared_from_this(), kind, *m_video_stream, m_width, m_height, m_fps};
    if (kind == MediaKind::Audio && m_audio_stream) return AssetTrack{shared_from_this(), kind, *m_audio_stream};
    return std::nullopt;
}

std::optional<AssetTrack> Asset::audio_track(int stream_index) const {
    if (std::find(m_audio_streams.begin(), m_audio_streams.end(), stream_index) == m_audio_streams.end())
        return std::nullopt;
    return AssetTrack{shared_from_this(), MediaKind::Audio, stream_index};
}

double CompositionEdit::source_time_at(double t_ms) const {
    double const span = comp_end_ms - comp_start_ms;
    if (span <= 0) return source_start_ms;
    return source_start_ms + (t_ms - comp_start_ms) * source_duration_ms / span;
}

CompositionEdit const* CompositionTrack::edit_at(double t_ms) const {
    auto it = std::upper_bound(edits.begin(), edits.end(), t_ms,
                               [](double t, CompositionEdit const& e) { return t < e.comp_end_ms; });
    if (it == edits.end() || t_ms < it->comp_start_ms || !it->source) return nullptr;
    return &*it;
}

CompositionTrack* Composition::add_track(MediaKind kind, std::int32_t preferred_id) {
    std::set<std::int32_t> taken;
    for (auto const& t : m_tracks) taken.insert(t.track_id);
    std::int32_t id = preferred_id;
    if (id <= 0 || taken.contains(id)) {
        id = 1;
        while (taken.contains(id)) ++id;
    }
    m_tracks.push_back(CompositionTrack{id, kind, {}});
    return &m_tracks.back();
}

namespace {

// The first edit that does not end before t (edits are in time order and touch): the one holding
// t, or the first after it. Found by bisection, so a composition of many edits builds in
// O(n log n) instead of quadratic time.
std::vector<CompositionEdit>::iterator first_ending_after(CompositionTrack& track, double t) {
    return std::partition_point(track.edits.begin(), track.edits.end(),
                                [&](CompositionEdit const& e) { return e.comp_end_ms - kTimeEpsilonMs <= t; });
}

// Splits the edit holding t (strictly inside) in two, so t falls on an edit boundary.
void split_at(CompositionTrack& track, double t) {
    auto it = first_ending_after(track, t);
    if (it == track.edits.end()) return;
    CompositionEdit e = *it;
    if (!(t > e.comp_start_ms + kTimeEpsilonMs && t < e.comp_end_ms - kTimeEpsilonMs)) return;
    CompositionEdit first = e, second = e;
    double const at_source = e.source_time_at(t);
    first.comp_end_ms = t;
    first.source_duration_ms = at_source - e.source_start_ms;
    second.comp_start_ms = t;
    second.source_start_ms = at_source;
    second.source_duration_ms = e.source_start_ms + e.source_duration_ms - at_source;
    *it = first;
    track.edits.insert(it + 1, second);
}

// The first edit starting at or after t.
std::vector<CompositionEdit>::iterator first_starting_from(CompositionTrack& track, double t) {
    return std::partition_point(track.edits.begin(), track.edits.end(),
                                [&](CompositionEdit const& e) { return e.comp_start_ms < t - kTimeEpsilonMs; });
}

}  // namespace

Result<void> Composition::insert_time_range(CompositionTrack& track, MediaTimeRange range, AssetTrack const& source,
                                            MediaTime at) {
    if (!range.start.valid() || !range.duration.valid() || !at.valid() || range.duration.value <= 0 ||
        range.start.value < 0 || at.value < 0)
        return fail("time range is invalid");
    if (source.kind != track.kind || !source.asset) return fail("source track kind does not match the composition track");
    double const src_start = range.start_ms(), src_dur = range.duration.ms(), t = at.ms();
    double const asset_ms = source.asset->duration().ms();
    // A still image is one frame long whatever range is asked of it.
    if (!source.asset->still_image() && asset_ms > 0 && src_start >= asset_ms)
        return fail("source range lies outside the asset");
    if (t > track.end_ms() + kTimeEpsilonMs)
        track.edits.push_back(CompositionEdit{track.end_ms(), t, std::nullopt, 0, 0});
    split_at(track, t);
    auto pos = first_starting_from(track, t);
    for (auto it = pos; it != track.edits.end(); ++it) {
        it->comp_start_ms += src_dur;
        it->comp_end_ms += src_dur;
    }
    track.edits.insert(pos, CompositionEdit{t, t + src_dur, source, src_start, src_dur});
    return {};
}

Result<void> Composition::scale_time_range(CompositionTrack& track, MediaTimeRange range, MediaTime to_duration) {
    if (!range.start.valid() || !range.duration.valid() || !to_duration.valid() || range.duration.value <= 0 ||
        to_duration.value <= 0)
        return fail("time range is invalid");
    double const a = range.start_ms(), b = range.end_ms(), to = to_duration.ms();
    split_at(track, a);
    split_at(track, b);
    double const factor = to / (b - a);
    // Edits before a keep their place.
    for (auto it = first_starting_from(track, a); it != track.edits.end(); ++it) {
        CompositionEdit& e = *it;
        if (e.comp_start_ms >= b - kTimeEpsilonMs) {
            e.comp_start_ms += to - (b - a);
            e.comp_end_ms += to - (b - a);
        } else if (e.comp_start_ms >= a - kTimeEpsilonMs) {
            e.comp_start_ms = a + (e.comp_start_ms - a) * factor;
            e.comp_end_ms = a + (e.comp_end_ms - a) * factor;
        }
    }
    return {};
}

MediaTime Composition::duration() const {
    double end = 0;
    for (auto const& t : m_tracks)
        for (auto const& e : t.edits)
            if (e.source) end = std::max(end, e.comp_end_ms);
    // Milliseconds to the microsecond: enough for frame counts and progress.
    return MediaTime{static_cast<std::int64_t>(std::llround(end * 1000.0)), 1000000};
}

CompositionTrack const* Composition::track(std::int32_t id) const {
    for (auto const& t : m_tracks)
        if (t.track_id == id) return &t;
    return nullptr;
}

float AudioMixInputParameters::volume_at(double t_ms) const {
    std::optional<float> held;
    double held_end = -1;
    for (auto const& r : ramps) {
        double const a = r.range.start_ms(), b = r.range.end_ms();
        if (t_ms >= a && t_ms < b) {
            double const f = b > a ? (t_ms - a) / (b - a) : 0.0;
            return static_cast<float>(r.start_volume + (r.end_volume - r.start_volume) * f);
        }
        if (b <= t_ms && b > held_end) held = r.end_volume, held_end = b;
    }
    return held.value_or(1.0f);
}

VideoComposition VideoComposition::with_properties_of(Composition const& composition) {
    VideoComposition out;
    double const end = composition.duration().ms();
    std::vector<double> cuts{0.0, end};
    std::vector<CompositionTrack const*> videos;
    for (auto const& t : composition.tracks()) {
        if (t.kind != MediaKind::Video) continue;
        videos.push_back(&t);
        for (auto const& e : t.edits) cuts.push_back(e.comp_start_ms), cuts.push_back(e.comp_end_ms);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    auto set_at = [&](double t) {
        std::vector<VideoCompositionLayerInstruction> layers;
        for (auto const* t2 : videos)
            if (t2->edit_at(t)) layers.push_back({t2->track_id});
        return layers;
    };
    auto to_time = [](double ms) { return MediaTime{static_cast<std::int64_t>(std::llround(ms * 1000.0)), 1000000}; };
    for (std::size_t i = 0; i + 1 < cuts.size() && cuts[i] < end; ++i) {
        double const a = cuts[i], b = std::min(cuts[i + 1], end);
        if (b <= a) continue;
        auto layers = set_at((a + b) / 2);
        auto ids = [](std::vector<VideoCompositionLayerInstruction> const& l) {
            std::vector<std::int32_t> v;
            for (auto const& x : l) v.push_back(x.track_id);
            return v;
        };
        if (!out.instructions.empty() && ids(out.instructions.back().layers) == ids(layers)) {
            auto& last = out.instructions.back();
            last.time_range.duration = to_time(b - last.time_range.start_ms());
            continue;
        }
        out.instructions.push_back({MediaTimeRange{to_time(a), to_time(b - a)}, false, std::move(layers)});
    }
    if (out.instructions.empty()) out.instructions.push_back({MediaTimeRange{to_time(0), to_time(end)}, false, {}});
    return out;
}

}  // namespace platform::media
