#include "src/media_tools/composition_preview.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/audio/wav_reader.h"
#include "platform/fs/fs.h"
#include "platform/process/process.h"
#include "src/media_tools/composition_audio.h"
#include "src/media_tools/project_lookup.h"
#include "src/media_tools/segment_cancel.h"
#include "src/media_tools/text_util.h"
#include "src/media_tools/tool_paths.h"
#include "src/media_tools/wav_chunks.h"
#include "src/project/project_paths.h"

namespace fendra::composition_preview {
namespace {

namespace fs = std::filesystem;
using platform::json::Json;
using audio_snippets::SourceSlice;

constexpr size_t kMaxManifestBytes = size_t{1} << 20;

uint64_t fnv1a64(std::string_view text) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

bool is_preview_id(std::string_view id) {
    return id.size() == 16 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

platform::Result<void> check_project_dir(fs::path const& project_dir) {
    std::error_code error;
    if (project_dir.empty() || !fs::is_directory(project_dir, error)) {
        return platform::fail("project folder not found: {}", project_dir.string());
    }
    return {};
}

fs::path cache_dir_of(fs::path const& project_dir, std::string const& key) {
    return project_dir / "cache" / ("pbcache-" + key);
}

// A job's cancel flag for the length of one call; cleared when the call ends.
class JobFlag {
public:
    explicit JobFlag(std::optional<std::string> job_id) : m_job_id(std::move(job_id)) {
        if (m_job_id) m_flag = get_or_create_cancel_flag(*m_job_id);
    }
    ~JobFlag() {
        if (m_job_id) clear_cancel_flag(*m_job_id);
    }
    JobFlag(JobFlag const&) = delete;
    JobFlag& operator=(JobFlag const&) = delete;

    std::atomic<bool> const* flag() const { return m_flag.get(); }
    platform::Result<void> check() const {
        if (m_flag && m_flag->load()) return platform::fail("cancelled");
        return {};
    }

private:
    std::optional<std::string> m_job_id;
    CancelFlag m_flag;
};

platform::Result<void> run_ffmpeg(std::string const& what, std::vector<std::string> args,
                                  std::atomic<bool> const* cancel) {
    auto const ffmpeg = TRY(utils::ffmpeg_path_prepared());
    args.insert(args.begin(), {"-hide_banner", "-nostdin", "-v", "error"});
    auto child = platform::process::spawn({.program = ffmpeg.string(), .args = std::move(args)});
    if (!child) return platform::fail("ffmpeg spawn failed: {}", child.error());
    auto output = child->wait(cancel);
    if (!output) return platform::fail("ffmpeg failed for {}: {}", what, output.error());
    if (output->cancelled) return platform::fail("cancelled");
    if (!output->success()) {
        auto const message = trim_blank(output->stderr_bytes);
        if (message.empty()) return platform::fail("ffmpeg failed for {}", what);
        return platform::fail("ffmpeg failed for {}: {}", what, message);
    }
    return {};
}

platform::Result<void> move_into_place(fs::path const& from, fs::path const& to) {
    std::error_code error;
    fs::rename(from, to, error);
    if (error) return platform::fail("failed to move {} into place: {}", to.string(), error.message());
    return {};
}

struct RenderedAudio {
    std::optional<fs::path> path;
    uint64_t duration_ms = 0;
};

// Every unmuted track's whole composition, mixed with the tracks' volumes.
platform::Result<RenderedAudio> render_tracks(fs::path const& project_dir, fs::path const& cache,
                                              std::vector<AudioPreviewTrackInput> const& tracks, JobFlag const& job) {
    std::vector<std::pair<fs::path, double>> rendered;
    uint64_t longest = 0;
    for (size_t i = 0; i < tracks.size(); ++i) {
        auto const& track = tracks[i];
        if (track.muted) continue;
        TRY_VOID(job.check());
        auto out = cache / fmt::format("track_{}.wav", i);
        std::optional<std::string_view> timeline;
        if (track.timeline_json) timeline = *track.timeline_json;
        auto total = TRY(composition_audio::build_composition_audio_full_wav_with_timeline_json(
            project_dir, track.track_key, out, kPreviewSampleRate, timeline));
        longest = std::max(longest, std::max<uint64_t>(total, 1));
        double volume = track.volume.value_or(1.0);
        rendered.emplace_back(std::move(out), std::isfinite(volume) ? volume : 1.0);
    }
    TRY_VOID(job.check());
    if (rendered.empty()) return RenderedAudio{};
    auto const audio = cache / "audio.wav";
    auto const temp = cache / fmt::format(".audio.{}.tmp.wav", ::getpid());
    std::vector<std::string> args;
    std::string filter;
    std::string labels;
    for (size_t i = 0; i < rendered.size(); ++i) {
        args.insert(args.end(), {"-i", audio_snippets::ffmpeg_file_arg(rendered[i].first)});
        filter += fmt::format("[{}:a]volume={}[a{}];", i, rendered[i].second, i);
        labels += fmt::format("[a{}]", i);
    }
    filter += fmt::format("{}amix=inputs={}:duration=longest:normalize=0[out]", labels, rendered.size());
    args.insert(args.end(), {"-filter_complex", filter, "-map", "[out]", "-ac", "1", "-ar",
                             std::to_string(kPreviewSampleRate), "-c:a", "pcm_s16le", "-bitexact", "-f", "wav", "-y",
                             audio_snippets::ffmpeg_file_arg(temp)});
    TRY_VOID(run_ffmpeg("preview audio", std::move(args), job.flag()));
    TRY_VOID(move_into_place(temp, audio));
    return RenderedAudio{audio, longest};
}

uint64_t slices_ms(std::vector<SourceSlice> const& slices) {
    uint64_t total = 0;
    for (auto const& s : slices) total += s.duration_ms;
    return total;
}

platform::Result<RenderedAudio> render_audio_slices(fs::path const& project_dir, fs::path const& cache,
                                                    std::string const& track_key,
                                                    std::vector<SourceSlice> const& slices, JobFlag const& job) {
    auto const key = TRY(audio_snippets::parse_track_key(track_key));
    auto const audio = TRY(composition_audio::find_track_audio(project_dir, key));
    auto const temp = cache / fmt::format(".audio.{}.tmp.wav", ::getpid());
    TRY_VOID(audio_snippets::build_snippet_audio_with_cancel(audio.extract_path, slices, temp, kPreviewSampleRate,
                                                             job.flag()));
    auto const out = cache / "audio.wav";
    TRY_VOID(move_into_place(temp, out));
    return RenderedAudio{out, slices_ms(slices)};
}

struct VideoSource {
    fs::path media;
    int32_t stream_id = 0;
    int32_t width = 640;
    int32_t height = 360;
    std::string fps = "30";
};

platform::Result<VideoSource> find_video(fs::path const& project_dir, std::string const& track_key) {
    auto const key = TRY(audio_snippets::parse_track_key(track_key));
    auto const project = TRY(audio_snippets::read_project_data(project_dir));
    for (auto const& file : project.files) {
        if (file.id != key.file_id) continue;
        if (!file.info) return platform::fail("file info missing");
        for (auto const& stream : file.info->streams) {
            if (stream.id != key.stream_id) continue;
            if (stream.stream_type != "video") return platform::fail("stream id {} is not a video stream", stream.id);
            VideoSource v;
            v.media = resolve_project_path(project_dir, file.file_path);
            v.stream_id = stream.id;
            // Even sizes: the H.264 encoder refuses odd ones with 4:2:0 chroma.
            v.width = std::max(2, stream.width.value_or(640) / 2 * 2);
            v.height = std::max(2, stream.height.value_or(360) / 2 * 2);
            if (stream.fps && !stream.fps->empty() && *stream.fps != "0/0") v.fps = *stream.fps;
            return v;
        }
        return platform::fail("stream id {} not found", key.stream_id);
    }
    return platform::fail("file id {} not found in project", key.file_id);
}

platform::Result<std::pair<fs::path, uint64_t>> render_video(fs::path const& project_dir, fs::path const& cache,
                                                             std::string const& track_key,
                                                             std::vector<SourceSlice> const& slices,
                                                             JobFlag const& job) {
    auto const video = TRY(find_video(project_dir, track_key));
    std::string script;
    std::string labels;
    size_t count = 0;
    for (auto const& slice : slices) {
        if (slice.duration_ms == 0) continue;
        double const from = slice.source_offset_ms / 1000.0;
        double const length = slice.duration_ms / 1000.0;
        if (slice.silence) {
            script += fmt::format("color=c=black:s={}x{}:r={}:d={:.3f},format=yuv420p,setsar=1[v{}];", video.width,
                                  video.height, video.fps, length, count);
        } else {
            script += fmt::format(
                "[0:{}]trim=start={:.3f}:end={:.3f},setpts=PTS-STARTPTS,fps={},scale={}:{},setsar=1,format=yuv420p"
                "[v{}];",
                video.stream_id, from, from + length, video.fps, video.width, video.height, count);
        }
        labels += fmt::format("[v{}]", count++);
    }
    if (count == 0) return platform::fail("all source slices have zero duration");
    script += fmt::format("{}concat=n={}:v=1:a=0[out]", labels, count);
    auto const script_path = cache / "video.ff";
    if (auto written = platform::fs::write_file_atomic(script_path, script); !written) {
        return platform::fail("failed to write ffmpeg filter script: {}", written.error());
    }
    auto const temp = cache / fmt::format(".video.{}.tmp.mp4", ::getpid());
    TRY_VOID(run_ffmpeg("preview video",
                        {"-i", audio_snippets::ffmpeg_file_arg(video.media), "-filter_complex_script",
                         audio_snippets::ffmpeg_file_arg(script_path), "-map", "[out]", "-an", "-c:v", "libx264",
                         "-preset", "ultrafast", "-crf", "23", "-pix_fmt", "yuv420p", "-movflags", "+faststart", "-f",
                         "mp4", "-y", audio_snippets::ffmpeg_file_arg(temp)},
                        job.flag()));
    auto const out = cache / "video.mp4";
    TRY_VOID(move_into_place(temp, out));
    return std::pair{out, slices_ms(slices)};
}

platform::Result<std::optional<CompositionPreviewResult>> cached_result(fs::path const& cache) {
    auto text = platform::fs::read_file(cache / "preview.json", {.max_bytes = kMaxManifestBytes});
    if (!text) return std::optional<CompositionPreviewResult>{};
    auto result = platform::json::read_text<CompositionPreviewResult>(*text);
    if (!result) return std::optional<CompositionPreviewResult>{};
    std::error_code error;
    for (auto const& path : {result->audio_path, result->video_path}) {
        if (path && !fs::is_regular_file(*path, error)) return std::optional<CompositionPreviewResult>{};
    }
    return std::optional(std::move(*result));
}

}  // namespace

std::string preview_key(BuildPreviewRequest const& request) {
    Json canonical = Json::object();
    canonical["audioTrackKey"] = request.audio_track_key ? Json(*request.audio_track_key) : Json(nullptr);
    canonical["videoTrackKey"] = request.video_track_key ? Json(*request.video_track_key) : Json(nullptr);
    canonical["audioSlices"] = request.audio_slices ? platform::json::to_json(*request.audio_slices) : Json(nullptr);
    canonical["audioTracks"] = request.audio_tracks ? platform::json::to_json(*request.audio_tracks) : Json(nullptr);
    canonical["videoSlices"] = request.video_slices ? platform::json::to_json(*request.video_slices) : Json(nullptr);
    auto text = platform::json::dump(canonical, platform::json::Style::Compact);
    return fmt::format("{:016x}", fnv1a64(text ? *text : canonical.dump()));
}

platform::Result<CompositionPreviewResult> build_composition_preview(BuildPreviewRequest const& request) {
    TRY_VOID(check_project_dir(request.project_dir));
    JobFlag job(request.job_id);
    TRY_VOID(job.check());
    bool const tracks = request.audio_tracks && !request.audio_tracks->empty();
    bool const audio_slices = request.audio_track_key && request.audio_slices && !request.audio_slices->empty();
    bool const video = request.video_track_key && request.video_slices && !request.video_slices->empty();
    if (!tracks && !audio_slices && !video) {
        return platform::fail("nothing to preview: give audioTracks, audioTrackKey with audioSlices, or "
                              "videoTrackKey with videoSlices");
    }
    auto const key = preview_key(request);
    auto const cache = cache_dir_of(request.project_dir, key);
    if (auto hit = TRY(cached_result(cache))) return *hit;
    TRY_VOID(platform::fs::create_directories(cache));

    CompositionPreviewResult result;
    result.preview_id = key;
    result.cache_dir = cache.string();
    result.sample_rate = kPreviewSampleRate;
    RenderedAudio audio;
    if (tracks) {
        audio = TRY(render_tracks(request.project_dir, cache, *request.audio_tracks, job));
    } else if (audio_slices) {
        audio = TRY(render_audio_slices(request.project_dir, cache, *request.audio_track_key, *request.audio_slices, job));
    }
    if (audio.path) result.audio_path = audio.path->string();
    result.duration_ms = audio.duration_ms;
    TRY_VOID(job.check());
    if (video) {
        auto [path, ms] = TRY(render_video(request.project_dir, cache, *request.video_track_key, *request.video_slices, job));
        result.video_path = path.string();
        result.duration_ms = std::max(result.duration_ms, ms);
    }
    TRY_VOID(job.check());
    auto const manifest = TRY(platform::json::write_text(result, platform::json::Style::Pretty));
    TRY_VOID(platform::fs::write_file_atomic(cache / "preview.json", manifest));
    return result;
}

platform::Result<CompositionPreviewResult> patch_composition_preview_audio_window(PatchPreviewRequest const& request) {
    if (request.window_end_ms <= request.window_start_ms) {
        return platform::fail("invalid composition audio window (non-positive duration)");
    }
    TRY_VOID(check_project_dir(request.project_dir));
    std::string key;
    if (request.preview_id) {
        if (!is_preview_id(*request.preview_id)) return platform::fail("invalid preview id '{}'", *request.preview_id);
        key = *request.preview_id;
    } else {
        key = preview_key({.project_dir = request.project_dir, .audio_track_key = {}, .video_track_key = {},
                           .audio_slices = {}, .audio_tracks = request.audio_tracks, .video_slices = {},
                           .job_id = {}});
    }
    auto const cache = cache_dir_of(request.project_dir, key);
    auto const audio_path = cache / "audio.wav";
    std::error_code error;
    if (!fs::is_regular_file(audio_path, error)) {
        return platform::fail("preview audio cache missing: {}", audio_path.string());
    }
    JobFlag job(request.job_id);
    TRY_VOID(job.check());

    uint64_t const ws = request.window_start_ms;
    uint64_t const we = request.window_end_ms;
    size_t const frames = static_cast<size_t>((we - ws) * (kPreviewSampleRate / 1000));
    std::vector<float> mix(frames, 0.0f);
    for (size_t i = 0; i < request.audio_tracks.size(); ++i) {
        auto const& track = request.audio_tracks[i];
        if (track.muted) continue;
        TRY_VOID(job.check());
        std::optional<std::string_view> timeline;
        if (track.timeline_json) timeline = *track.timeline_json;
        // Past its own end a track is silent; the renderer would clamp the window instead.
        auto const total = TRY(composition_audio::composition_total_ms(request.project_dir, track.track_key, timeline));
        if (ws >= total) continue;
        auto const window = cache / fmt::format("window_{}.wav", i);
        TRY_VOID(composition_audio::build_composition_audio_window_wav_with_timeline_json(
            request.project_dir, track.track_key, ws, we, window, kPreviewSampleRate, timeline));
        auto const wav = TRY(platform::audio::read_wav_file(window));
        double const volume = std::isfinite(track.volume.value_or(1.0)) ? track.volume.value_or(1.0) : 1.0;
        size_t const n = std::min(frames, wav.frame_count());
        for (size_t f = 0; f < n; ++f) mix[f] += static_cast<float>(wav.samples[f * wav.format.channels] * volume);
    }
    TRY_VOID(job.check());

    // The cache is rewritten in place: copying an hour of audio for a few seconds of change would
    // cost more than the render. A crash mid-write leaves a cache that the next build replaces.
    int const fd = ::open(audio_path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return platform::fail("failed to open preview audio cache {}: {}", audio_path.string(), std::strerror(errno));
    auto data = wav_chunks::locate_data(fd, audio_path);
    if (!data) {
        ::close(fd);
        return std::unexpected(data.error());
    }
    auto const [data_offset, data_bytes] = *data;
    uint64_t const first = ws * (kPreviewSampleRate / 1000);
    uint64_t const total_frames = data_bytes / 2;
    size_t const writable = first >= total_frames ? 0 : static_cast<size_t>(std::min<uint64_t>(frames, total_frames - first));
    std::vector<unsigned char> bytes(writable * 2);
    for (size_t f = 0; f < writable; ++f) {
        float const clipped = std::clamp(mix[f], -1.0f, 32767.0f / 32768.0f);
        auto const v = static_cast<uint16_t>(static_cast<int16_t>(std::lrint(clipped * 32768.0f)));
        bytes[f * 2] = static_cast<unsigned char>(v & 0xff);
        bytes[f * 2 + 1] = static_cast<unsigned char>(v >> 8);
    }
    bool const wrote = bytes.empty() || ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(data_offset + first * 2)) ==
                                            static_cast<ssize_t>(bytes.size());
    int const write_errno = errno;
    ::close(fd);
    if (!wrote) return platform::fail("failed to write preview audio cache {}: {}", audio_path.string(), std::strerror(write_errno));

    CompositionPreviewResult result;
    if (auto cached = TRY(cached_result(cache))) result = *cached;
    result.preview_id = key;
    result.cache_dir = cache.string();
    result.audio_path = audio_path.string();
    result.sample_rate = kPreviewSampleRate;
    if (result.duration_ms == 0) result.duration_ms = total_frames * 1000 / kPreviewSampleRate;
    result.window_start_ms = ws;
    result.window_end_ms = we;
    return result;
}

}  // namespace fendra::composition_preview
