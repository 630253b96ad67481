#include "src/media_tools/composition_preview.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/fs/fs.h"
#include "platform/process/process.h"
#include "src/media_tools/composition_audio.h"
#include "src/media_tools/project_lookup.h"
#include "src/media_tools/segment_cancel.h"
#include "src/media_tools/temp_files.h"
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
    auto const temp = media_temp::temporary_beside(audio);
    media_temp::RemoveOnFailure cleanup;
    cleanup.add(temp);
    std::vector<std::string> args;
    std::string filter;
    std::string labels;
    for (size_t i = 0; i < rendered.size(); ++i) {
        auto const input = TRY(audio_snippets::ffmpeg_input_args(rendered[i].first));
        args.insert(args.end(), input.begin(), input.end());
        filter += fmt::format("[{}:a]volume={}[a{}];", i, rendered[i].second, i);
        labels += fmt::format("[a{}]", i);
    }
    filter += fmt::format("{}amix=inputs={}:duration=longest:normalize=0[out]", labels, rendered.size());
    args.insert(args.end(), {"-filter_complex", filter, "-map", "[out]", "-ac", "1", "-ar",
                             std::to_string(kPreviewSampleRate), "-c:a", "pcm_s16le", "-bitexact", "-f", "wav", "-y",
                             audio_snippets::ffmpeg_file_arg(temp)});
    TRY_VOID(run_ffmpeg("preview audio", std::move(args), job.flag()));
    TRY_VOID(audio_snippets::move_into_place(temp, audio));
    cleanup.keep();
    return RenderedAudio{audio, longest};
}

uint64_t slices_ms(std::vector<SourceSlice> const& slices) {
    uint64_t total = 0;
    for (auto const& s : slices) total = s.duration_ms > UINT64_MAX - total ? UINT64_MAX : total + s.duration_ms;
    return total;
}

// Slices are rendered in full, silence included: their sum is bounded as a composition is.
platform::Result<void> check_slices_length(char const* what, std::vector<SourceSlice> const& slices) {
    auto const total = slices_ms(slices);
    if (total > composition_audio::kMaxCompositionMs) {
        return platform::fail("{} last {} ms, longer than the limit of 12 hours ({} ms)", what, total,
                              composition_audio::kMaxCompositionMs);
    }
    return {};
}

// A frame rate as ffmpeg's filters take it ("30", "30000/1001", "29.97"); it comes from
// project.json and goes into a filter graph, so nothing else is let through.
bool is_frame_rate(std::string_view text) {
    auto const slash = text.find('/');
    auto digits = [](std::string_view part, bool dot_allowed) {
        bool dot = false;
        if (part.empty() || part.size() > 12) return false;
        for (char c : part) {
            if (c == '.' && dot_allowed && !dot) {
                dot = true;
            } else if (c < '0' || c > '9') {
                return false;
            }
        }
        return part.front() != '.' && part.back() != '.';
    };
    if (slash == std::string_view::npos) return digits(text, true);
    return digits(text.substr(0, slash), false) && digits(text.substr(slash + 1), false);
}

platform::Result<RenderedAudio> render_audio_slices(fs::path const& project_dir, fs::path const& cache,
                                                    std::string const& track_key,
                                                    std::vector<SourceSlice> const& slices, JobFlag const& job) {
    auto const key = TRY(audio_snippets::parse_track_key(track_key));
    auto const audio = TRY(composition_audio::find_track_audio(project_dir, key));
    auto const out = cache / "audio.wav";
    TRY_VOID(audio_snippets::build_snippet_audio_with_cancel(audio.extract_path, slices, out, kPreviewSampleRate,
                                                             job.flag()));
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
            if (stream.fps && is_frame_rate(*stream.fps) && *stream.fps != "0/0") v.fps = *stream.fps;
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
    auto const input = TRY(audio_snippets::ffmpeg_input_args(video.media));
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
    media_temp::RemoveOnFailure cleanup;
    cleanup.add(script_path);
    if (auto written = platform::fs::write_file_atomic(script_path, script); !written) {
        return platform::fail("failed to write ffmpeg filter script: {}", written.error());
    }
    auto const out = cache / "video.mp4";
    auto const temp = media_temp::temporary_beside(out);
    cleanup.add(temp);
    std::vector<std::string> args = input;
    args.insert(args.end(), {"-filter_complex_script", audio_snippets::ffmpeg_file_arg(script_path), "-map", "[out]",
                             "-an", "-c:v", "libx264", "-preset", "ultrafast", "-crf", "23", "-pix_fmt", "yuv420p",
                             "-movflags", "+faststart", "-f", "mp4", "-y", audio_snippets::ffmpeg_file_arg(temp)});
    TRY_VOID(run_ffmpeg("preview video", std::move(args), job.flag()));
    TRY_VOID(audio_snippets::move_into_place(temp, out));
    cleanup.keep();
    return std::pair{out, slices_ms(slices)};
}

// preview.json holds the result with its paths relative to the project folder, so a copied
// project answers its own files. Anything not exactly as a build writes it (another id, paths
// other than the cache's own files, files that are gone) is no cached result: the build renders
// again. A hand-edited manifest can therefore never make us answer a path outside the cache.
std::string relative_cache_dir(std::string const& key) { return "cache/pbcache-" + key; }

CompositionPreviewResult stored_form(CompositionPreviewResult result, std::string const& key) {
    auto const rel = relative_cache_dir(key);
    result.cache_dir = rel;
    if (result.audio_path) result.audio_path = rel + "/audio.wav";
    if (result.video_path) result.video_path = rel + "/video.mp4";
    result.window_start_ms.reset();
    result.window_end_ms.reset();
    return result;
}

platform::Result<std::optional<CompositionPreviewResult>> cached_result(fs::path const& project_dir,
                                                                       std::string const& key) {
    auto const none = std::optional<CompositionPreviewResult>{};
    auto const cache = cache_dir_of(project_dir, key);
    auto text = platform::fs::read_file(cache / "preview.json", {.max_bytes = kMaxManifestBytes});
    if (!text) return none;
    auto result = platform::json::read_text<CompositionPreviewResult>(*text);
    if (!result) return none;
    auto const rel = relative_cache_dir(key);
    if (result->preview_id != key || result->cache_dir != rel || result->sample_rate != kPreviewSampleRate ||
        result->duration_ms > composition_audio::kMaxCompositionMs || result->window_start_ms ||
        result->window_end_ms || (!result->audio_path && !result->video_path)) {
        return none;
    }
    if (result->audio_path && *result->audio_path != rel + "/audio.wav") return none;
    if (result->video_path && *result->video_path != rel + "/video.mp4") return none;
    for (auto* path : {&result->audio_path, &result->video_path}) {
        if (!*path) continue;
        auto const absolute = project_dir / **path;
        struct stat info {};
        if (::lstat(absolute.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return none;
        *path = absolute.string();
    }
    result->cache_dir = cache.string();
    return std::optional(std::move(*result));
}

}  // namespace

namespace {

// What the renders of a request read from disk, so the key changes with the content: the same
// track key with an edited timeline file, a re-extracted source, another video stream.
Json content_of(BuildPreviewRequest const& request) {
    Json content = Json::array();
    auto const& dir = request.project_dir;
    if (request.audio_tracks) {
        for (auto const& track : *request.audio_tracks) {
            if (track.muted) {
                content.push_back(nullptr);
                continue;
            }
            std::optional<std::string_view> timeline;
            if (track.timeline_json) timeline = *track.timeline_json;
            auto text = composition_audio::composition_inputs_fingerprint(dir, track.track_key, timeline);
            content.push_back(text ? Json(*text) : Json(nullptr));
        }
    }
    if (request.audio_track_key && request.audio_slices) {
        std::string text;
        if (auto key = audio_snippets::parse_track_key(*request.audio_track_key)) {
            if (auto audio = composition_audio::find_track_audio(dir, *key)) {
                text = composition_audio::file_stamp(audio->extract_path);
            }
        }
        for (auto const& slice : *request.audio_slices) {
            auto const afix = slice.afix_path ? trim_blank(*slice.afix_path) : std::string_view{};
            if (!afix.empty()) text += "\n" + composition_audio::file_stamp(std::string(afix));
        }
        content.push_back(text);
    }
    if (request.video_track_key && request.video_slices) {
        auto video = find_video(dir, *request.video_track_key);
        content.push_back(video ? Json(fmt::format("{}\n{}x{}@{}", composition_audio::file_stamp(video->media),
                                                    video->width, video->height, video->fps))
                                : Json(nullptr));
    }
    return content;
}

}  // namespace

std::string preview_key(BuildPreviewRequest const& request) {
    Json canonical = Json::object();
    canonical["audioTrackKey"] = request.audio_track_key ? Json(*request.audio_track_key) : Json(nullptr);
    canonical["videoTrackKey"] = request.video_track_key ? Json(*request.video_track_key) : Json(nullptr);
    canonical["audioSlices"] = request.audio_slices ? platform::json::to_json(*request.audio_slices) : Json(nullptr);
    canonical["audioTracks"] = request.audio_tracks ? platform::json::to_json(*request.audio_tracks) : Json(nullptr);
    canonical["videoSlices"] = request.video_slices ? platform::json::to_json(*request.video_slices) : Json(nullptr);
    canonical["content"] = content_of(request);
    auto text = platform::json::dump(canonical, platform::json::Style::Compact);
    return fmt::format("{:016x}", fnv1a64(text ? *text : canonical.dump()));
}

platform::Result<CompositionPreviewResult> build_composition_preview(BuildPreviewRequest const& request) {
    TRY_VOID(composition_audio::check_project_folder(request.project_dir));
    JobFlag job(request.job_id);
    TRY_VOID(job.check());
    bool const tracks = request.audio_tracks && !request.audio_tracks->empty();
    bool const audio_slices = request.audio_track_key && request.audio_slices && !request.audio_slices->empty();
    bool const video = request.video_track_key && request.video_slices && !request.video_slices->empty();
    if (!tracks && !audio_slices && !video) {
        return platform::fail("nothing to preview: give audioTracks, audioTrackKey with audioSlices, or "
                              "videoTrackKey with videoSlices");
    }
    if (request.audio_slices) TRY_VOID(check_slices_length("audio slices", *request.audio_slices));
    if (request.video_slices) TRY_VOID(check_slices_length("video slices", *request.video_slices));
    auto const key = preview_key(request);
    auto const cache = cache_dir_of(request.project_dir, key);
    if (auto hit = TRY(cached_result(request.project_dir, key))) return *hit;
    // A failed or cancelled build leaves nothing behind: not the files it began, nor the folder.
    media_temp::RemoveOnFailure cleanup;
    cleanup.add_folder_if_empty(cache);
    TRY_VOID(platform::fs::create_directories(cache));
    if (tracks) {
        for (size_t i = 0; i < request.audio_tracks->size(); ++i) {
            cleanup.add(cache / fmt::format("track_{}.wav", i));
            cleanup.add(cache / fmt::format("track_{}.ff", i));
        }
    }
    for (auto const* name : {"audio.wav", "audio.ff", "video.mp4", "video.ff"}) cleanup.add(cache / name);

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
    auto const manifest = TRY(platform::json::write_text(stored_form(result, key), platform::json::Style::Pretty));
    TRY_VOID(platform::fs::write_file_atomic(cache / "preview.json", manifest));
    cleanup.keep();
    return result;
}

platform::Result<CompositionPreviewResult> patch_composition_preview_audio_window(PatchPreviewRequest const& request) {
    if (request.window_end_ms <= request.window_start_ms) {
        return platform::fail("invalid composition audio window (non-positive duration)");
    }
    if (request.window_end_ms > composition_audio::kMaxCompositionMs) {
        return platform::fail("composition audio window ends at {} ms, beyond the limit of 12 hours ({} ms)",
                              request.window_end_ms, composition_audio::kMaxCompositionMs);
    }
    TRY_VOID(composition_audio::check_project_folder(request.project_dir));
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
    uint64_t const frames = (we - ws) * (kPreviewSampleRate / 1000);

    // Each track's window is rendered to a temporary WAV of its own, removed however the patch ends.
    media_temp::RemoveOnFailure windows;
    struct Rendered {
        fs::path path;
        double volume;
    };
    std::vector<Rendered> rendered;
    for (size_t i = 0; i < request.audio_tracks.size(); ++i) {
        auto const& track = request.audio_tracks[i];
        if (track.muted) continue;
        TRY_VOID(job.check());
        std::optional<std::string_view> timeline;
        if (track.timeline_json) timeline = *track.timeline_json;
        // Past its own end a track is silent; the renderer would clamp the window instead.
        auto const total = TRY(composition_audio::composition_total_ms(request.project_dir, track.track_key, timeline));
        if (ws >= total) continue;
        auto const window = media_temp::temporary_beside(cache / fmt::format("window_{}.wav", i));
        auto script = window;
        script.replace_extension("ff");
        windows.add(window);
        windows.add(script);
        TRY_VOID(composition_audio::build_composition_audio_window_wav_with_timeline_json(
            request.project_dir, track.track_key, ws, we, window, kPreviewSampleRate, timeline));
        double const volume = std::isfinite(track.volume.value_or(1.0)) ? track.volume.value_or(1.0) : 1.0;
        rendered.push_back({window, volume});
    }
    TRY_VOID(job.check());

    // The cache is rewritten in place: copying an hour of audio for a few seconds of change would
    // cost more than the render. A crash mid-write leaves a cache that the next build replaces.
    // The windows are mixed block by block, so memory does not grow with the window's length.
    struct Fd {
        int fd = -1;
        ~Fd() {
            if (fd >= 0) ::close(fd);
        }
    };
    Fd cache_fd{::open(audio_path.c_str(), O_RDWR | O_CLOEXEC)};
    if (cache_fd.fd < 0) {
        return platform::fail("failed to open preview audio cache {}: {}", audio_path.string(), std::strerror(errno));
    }
    auto const [data_offset, data_bytes] = TRY(wav_chunks::locate_data(cache_fd.fd, audio_path));
    uint64_t const first = ws * (kPreviewSampleRate / 1000);
    uint64_t const total_frames = data_bytes / 2;
    uint64_t const writable = first >= total_frames ? 0 : std::min<uint64_t>(frames, total_frames - first);

    struct Source {
        Fd file;
        uint64_t offset = 0;
        uint64_t frames = 0;
        double volume = 1;
    };
    std::vector<Source> sources(rendered.size());
    for (size_t i = 0; i < rendered.size(); ++i) {
        sources[i].file.fd = ::open(rendered[i].path.c_str(), O_RDONLY | O_CLOEXEC);
        if (sources[i].file.fd < 0) {
            return platform::fail("failed to read {}: {}", rendered[i].path.string(), std::strerror(errno));
        }
        auto const [offset, bytes] = TRY(wav_chunks::locate_data(sources[i].file.fd, rendered[i].path));
        sources[i].offset = offset;
        sources[i].frames = bytes / 2;
        sources[i].volume = rendered[i].volume;
    }
    constexpr uint64_t kBlockFrames = 1 << 16;
    std::vector<float> mix(static_cast<size_t>(std::min(writable, kBlockFrames)));
    std::vector<unsigned char> bytes(mix.size() * 2);
    for (uint64_t at = 0; at < writable; at += kBlockFrames) {
        size_t const n = static_cast<size_t>(std::min(kBlockFrames, writable - at));
        std::fill(mix.begin(), mix.begin() + n, 0.0f);
        for (auto const& source : sources) {
            if (at >= source.frames) continue;
            size_t const m = static_cast<size_t>(std::min<uint64_t>(n, source.frames - at));
            ssize_t const got = ::pread(source.file.fd, bytes.data(), m * 2, static_cast<off_t>(source.offset + at * 2));
            size_t const frames_read = got > 0 ? static_cast<size_t>(got) / 2 : 0;
            for (size_t f = 0; f < frames_read; ++f) {
                auto const v = static_cast<int16_t>(uint16_t(bytes[f * 2]) | uint16_t(bytes[f * 2 + 1]) << 8);
                mix[f] += static_cast<float>(v / 32768.0 * source.volume);
            }
        }
        for (size_t f = 0; f < n; ++f) {
            float const clipped = std::clamp(mix[f], -1.0f, 32767.0f / 32768.0f);
            auto const v = static_cast<uint16_t>(static_cast<int16_t>(std::lrint(clipped * 32768.0f)));
            bytes[f * 2] = static_cast<unsigned char>(v & 0xff);
            bytes[f * 2 + 1] = static_cast<unsigned char>(v >> 8);
        }
        auto const at_byte = static_cast<off_t>(data_offset + (first + at) * 2);
        if (::pwrite(cache_fd.fd, bytes.data(), n * 2, at_byte) != static_cast<ssize_t>(n * 2)) {
            return platform::fail("failed to write preview audio cache {}: {}", audio_path.string(),
                                  std::strerror(errno));
        }
    }

    CompositionPreviewResult result;
    if (auto cached = TRY(cached_result(request.project_dir, key))) result = *cached;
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
