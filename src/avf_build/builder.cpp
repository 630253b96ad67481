#include "src/avf_build/builder.h"

#include <fmt/format.h>

#include <cmath>

#include "src/avf_build/compositor.h"
#include "src/avf_build/time.h"
#include "src/avf_build/video.h"

namespace fendra::avf_build {

using platform::media::MediaKind;
using platform::media::MediaTime;
using platform::media::MediaTimeRange;

platform::Result<CompositionPackage> build_composition_package(previewserve::graph::PreviewServeGraphV1 const& graph,
                                                               std::uint64_t duration_ms, std::uint32_t width,
                                                               std::uint32_t height, double fps) {
    (void)duration_ms;
    auto composition = std::make_shared<platform::media::Composition>();
    auto fd_or = frame_duration_for_fps(fps);
    MediaTime const fd = fd_or ? *fd_or : MediaTime{1, 30};

    CompositionPackage package;
    platform::media::CompositionTrack* main = nullptr;
    platform::media::CompositionTrack* camera = nullptr;
    if (!graph.video_main.empty()) {
        main = composition->add_track(MediaKind::Video, 1);
        TRY_VOID(insert_video_segments_on_track(*composition, *main, graph.video_main, fd));
        package.main_track_id = main->track_id;
    }
    if (!graph.video_camera.empty()) {
        camera = composition->add_track(MediaKind::Video, 2);
        TRY_VOID(insert_video_segments_on_track(*composition, *camera, graph.video_camera, fd));
        package.camera_track_id = camera->track_id;
    }

    package.audio_plan = plan_audio_lanes(graph.audio_tracks);
    // Lanes and their tracks stay paired by index: a lane whose track cannot be made stops the
    // build, so no lane's volumes ever land on another lane's track.
    std::vector<std::int32_t> audio_ids;
    std::uint64_t inserted = 0, scaled = 0, lane_segments = 0;
    for (std::size_t k = 0; k < package.audio_plan.lanes.size(); ++k) {
        auto const& lane = package.audio_plan.lanes[k];
        std::int32_t const preferred = k + 3 <= static_cast<std::size_t>(INT32_MAX) ? static_cast<std::int32_t>(k + 3) : 0;
        auto* track = composition->add_track(MediaKind::Audio, preferred);
        audio_ids.push_back(track->track_id);
        for (auto const& seg : lane.segments) {
            ++lane_segments;
            auto asset = TRY(open_export_source(seg.path));
            auto source = seg.stream_index ? asset->audio_track(*seg.stream_index) : asset->first_track(MediaKind::Audio);
            if (!source && seg.stream_index)
                return platform::fail("export source '{}' cannot be used: its stream {} is not an audio stream", seg.path,
                                      *seg.stream_index);
            if (!source) return platform::fail("export source '{}' cannot be used: it has no audio track", seg.path);
            std::uint64_t const d = seg.comp_end_ms > seg.comp_start_ms ? seg.comp_end_ms - seg.comp_start_ms : 0;
            double const speed = sanitized_speed(seg.speed);
            auto const length = static_cast<std::int64_t>(std::trunc(speed * static_cast<double>(d)));
            if (length <= 0) continue;
            MediaTime const at = MediaTime::from_ms(static_cast<std::int64_t>(seg.comp_start_ms));
            auto ok = composition->insert_time_range(
                *track, MediaTimeRange{MediaTime::from_ms(static_cast<std::int64_t>(seg.source_start_ms)), MediaTime::from_ms(length)},
                *source, at);
            if (!ok) return platform::fail("export source '{}' cannot be used: {}", seg.path, ok.error());
            if (std::abs(speed - 1.0) > 0.001) {
                auto s = composition->scale_time_range(*track, MediaTimeRange{at, MediaTime::from_ms(length)},
                                                       MediaTime::from_ms(static_cast<std::int64_t>(d)));
                if (!s) return platform::fail("export source '{}' cannot be used: {}", seg.path, s.error());
                ++scaled;
            }
            ++inserted;
        }
    }

    std::size_t points = 0;
    auto mix = std::make_shared<platform::media::AudioMix>();
    for (std::size_t k = 0; k < std::min(package.audio_plan.lanes.size(), audio_ids.size()); ++k) {
        auto const& lane = package.audio_plan.lanes[k];
        if (lane.segments.empty()) continue;
        platform::media::AudioMixInputParameters params;
        params.track_id = audio_ids[k];
        for (auto const& seg : lane.segments) {
            std::uint64_t const d = seg.comp_end_ms > seg.comp_start_ms ? seg.comp_end_ms - seg.comp_start_ms : 0;
            params.ramps.push_back({MediaTimeRange{MediaTime::from_ms(static_cast<std::int64_t>(seg.comp_start_ms)),
                                                   MediaTime::from_ms(static_cast<std::int64_t>(d))},
                                    seg.volume, seg.volume});
            ++points;
        }
        mix->inputs.push_back(std::move(params));
    }
    if (!mix->inputs.empty() && mix->inputs.size() != audio_ids.size())
        return platform::fail("audio mix spec/track mismatch: specs={} tracks={}", mix->inputs.size(), audio_ids.size());

    fmt::print(stderr,
               "[export] main_track_id={} camera_track_id={} main_segments={} camera_segments={} audio_comp_tracks={} "
               "audio_comp_segments={} audio_inserted_segments={} audio_scaled_segments={} audio_mix_tracks={} "
               "audio_mix_points={}\n",
               package.main_track_id ? fmt::format("{}", *package.main_track_id) : std::string("none"),
               package.camera_track_id ? fmt::format("Some({})", *package.camera_track_id) : std::string("None"),
               graph.video_main.size(), graph.video_camera.size(), audio_ids.size(), lane_segments, inserted, scaled,
               mix->inputs.size(), points);

    auto vc = std::make_shared<platform::media::VideoComposition>(
        platform::media::VideoComposition::with_properties_of(*composition));
    vc->compositor_factory = TRY(fendra_compositor_class());
    vc->frame_duration = TRY(frame_duration_for_fps(fps));
    vc->render_width = width;
    vc->render_height = height;
    for (auto& ins : vc->instructions) {
        ins.enable_post_processing = true;
        ins.layers.clear();
        if (main) ins.layers.push_back({main->track_id});
        if (camera) ins.layers.push_back({camera->track_id});
    }
    package.composition = std::move(composition);
    package.video_composition = std::move(vc);
    if (!mix->inputs.empty()) package.audio_mix = std::move(mix);
    return package;
}

}  // namespace fendra::avf_build
