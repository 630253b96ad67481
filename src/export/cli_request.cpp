#include "src/export/cli_request.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

#include "platform/base/time.h"
#include "platform/fs/fs.h"
#include "platform/media/media_input.h"
#include "src/export/export_paths.h"
#include "src/previewserve/preview_server.h"
#include "src/project/project_paths.h"

namespace fendra::media_export {

namespace fs = std::filesystem;
namespace graph = previewserve::graph;
using platform::Result;
using platform::json::Json;
using timeline::round_timeline_ms;

namespace {

std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::uint64_t rounded_times(double value, double speed) { return round_timeline_ms(value * speed); }

float speed_of(std::optional<double> speed) {
    if (!speed || !std::isfinite(*speed) || *speed <= 0) return 1.0f;
    return static_cast<float>(*speed);
}

float volume_of(std::optional<double> volume) {
    if (!volume || !std::isfinite(*volume)) return 1.0f;
    return static_cast<float>(*volume);
}

std::string resolved(fs::path const& project_dir, std::string_view path) {
    return output_string(resolve_project_path(project_dir, path));
}

FileData const* find_file(std::vector<FileData> const& files, std::int32_t id) {
    for (auto const& f : files)
        if (f.id == id) return &f;
    return nullptr;
}

StreamInfo const* find_stream(FileData const* file, std::int32_t id) {
    if (!file || !file->info) return nullptr;
    for (auto const& s : file->info->streams)
        if (s.id == id) return &s;
    return nullptr;
}

// Where an audio stream is read from: the original media file at full quality (its own rate,
// channels and start offset), naming the stream by its index in the file, so a file's second audio
// stream plays its own sound; only when the original is gone, the stream's extract. Extracts are
// what transcription reads (16 kHz mono), so they are a fallback only.
struct AudioSource {
    std::string path;
    std::optional<std::int32_t> stream_index;  // absent for an extract: its only stream
};

AudioSource audio_source_of(fs::path const& project_dir, FileData const* file, StreamInfo const* stream) {
    AudioSource extract{stream && stream->audio_extract ? resolved(project_dir, stream->audio_extract->file_path) : "",
                        std::nullopt};
    if (!file || !file->info || !stream || stream->stream_type != "audio" || trim_text(file->file_path).empty() ||
        stream->id < 0)
        return extract;
    fs::path const original = resolve_project_path(project_dir, file->file_path);
    std::error_code ec;
    if (!fs::is_regular_file(original, ec)) return extract;
    return {output_string(original), stream->id};
}

struct LayeredVideoSegment {
    graph::PreviewServeVideoSegmentV1 segment;
    bool still = false;
    std::optional<std::uint64_t> freeze_source_time;
    std::size_t layer = 0;
};

std::vector<LayeredVideoSegment> build_video_segments(fs::path const& project_dir, std::vector<FileData> const& files,
                                                      TimelineTrackStateLite const& track, std::size_t layer) {
    std::string source = track.source_path;
    FileData const* file = find_file(files, track.file_id);
    if (find_stream(file, track.stream_id)) source = resolved(project_dir, file->file_path);
    std::vector<LayeredVideoSegment> out;
    if (source.empty()) return out;
    for (auto const& b : track.base) {
        std::uint64_t start = round_timeline_ms(b.start), end = round_timeline_ms(b.end);
        if (start >= end) continue;
        LayeredVideoSegment l;
        l.layer = layer;
        l.still = b.kind && *b.kind == "freezeFrame";
        if (b.freeze_source_time_ms) l.freeze_source_time = round_timeline_ms(*b.freeze_source_time_ms);
        auto& s = l.segment;
        s.abs_path = source;
        s.comp_start_ms = start;
        s.comp_end_ms = end;
        std::uint64_t offset = b.source_offset ? round_timeline_ms(*b.source_offset) : 0;
        s.source_start_ms = l.still && l.freeze_source_time ? *l.freeze_source_time : offset;
        s.playback_speed = speed_of(b.playback_speed);
        s.kind = l.still ? graph::PreviewServeVideoSegmentKindV1::FreezeFrame : graph::PreviewServeVideoSegmentKindV1::Normal;
        if (l.still) s.freeze_source_ms = l.freeze_source_time;
        s.camera_bubble_size = b.camera_bubble_size;
        s.camera_bubble_position = b.camera_bubble_position;
        out.push_back(std::move(l));
    }
    return out;
}

std::vector<std::uint64_t> boundaries_of(auto const& items, auto start_of, auto end_of) {
    std::vector<std::uint64_t> b;
    for (auto const& i : items) {
        b.push_back(start_of(i));
        b.push_back(end_of(i));
    }
    std::sort(b.begin(), b.end());
    b.erase(std::unique(b.begin(), b.end()), b.end());
    return b;
}

// Where main-video tracks overlap, the track later in key order shows.
std::vector<graph::PreviewServeVideoSegmentV1> flatten_main_video(std::vector<LayeredVideoSegment> const& layered) {
    std::vector<graph::PreviewServeVideoSegmentV1> out;
    auto bounds = boundaries_of(
        layered, [](auto const& l) { return l.segment.comp_start_ms; }, [](auto const& l) { return l.segment.comp_end_ms; });
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        std::uint64_t a = bounds[i], b = bounds[i + 1];
        LayeredVideoSegment const* pick = nullptr;
        for (auto const& l : layered)
            if (l.segment.comp_start_ms <= a && l.segment.comp_end_ms > a && (!pick || l.layer >= pick->layer)) pick = &l;
        if (!pick) continue;
        graph::PreviewServeVideoSegmentV1 s = pick->segment;
        s.comp_start_ms = a;
        s.comp_end_ms = std::min(pick->segment.comp_end_ms, b);
        if (pick->still) {
            s.kind = graph::PreviewServeVideoSegmentKindV1::FreezeFrame;
            s.playback_speed = 1.0f;
            s.freeze_source_ms = pick->freeze_source_time.value_or(pick->segment.source_start_ms);
        } else {
            s.kind = graph::PreviewServeVideoSegmentKindV1::Normal;
            s.source_start_ms = pick->segment.source_start_ms +
                                rounded_times(static_cast<double>(a - pick->segment.comp_start_ms),
                                              pick->segment.playback_speed);
            s.freeze_source_ms.reset();
        }
        out.push_back(std::move(s));
    }
    return out;
}

double param_number(Json const& params, char const* key, double fallback) {
    auto it = params.find(key);
    if (it == params.end() || !it->is_number()) return fallback;
    double v = it->get<double>();
    return std::isfinite(v) ? v : fallback;
}

std::vector<graph::PreviewServeZoomEffectV1> zoom_effects_of(TimelineTrackStateLite const* track) {
    std::vector<graph::PreviewServeZoomEffectV1> out;
    if (!track) return out;
    for (auto const& e : track->effects) {
        if (e.type != "zoomEffect" || !e.params.is_object()) continue;
        std::uint64_t start = round_timeline_ms(e.start), end = round_timeline_ms(e.end);
        if (start >= end) continue;
        graph::PreviewServeZoomEffectV1 z;
        z.start_ms = start;
        z.end_ms = end;
        z.amount = static_cast<float>(std::clamp(param_number(e.params, "amount", 1.5), 1.0, 4.0));
        z.anchor_x = static_cast<float>(std::clamp(param_number(e.params, "anchorX", 0.5), 0.0, 1.0));
        z.anchor_y = static_cast<float>(std::clamp(param_number(e.params, "anchorY", 0.5), 0.0, 1.0));
        if (auto it = e.params.find("followMode"); it != e.params.end() && it->is_string()) {
            std::string mode = trim_text(it->get<std::string>());
            if (!mode.empty()) z.follow_mode = mode;
        }
        out.push_back(std::move(z));
    }
    return out;
}

// The recording's log: the project's own path when it exists, else the first "sources" entry
// named like one, in name order so the choice does not depend on the file system.
std::optional<std::string> interaction_log_of(fs::path const& project_dir, ProjectData const& project) {
    if (project.recording_interactions_path) {
        std::string given = trim_text(*project.recording_interactions_path);
        std::error_code ec;
        if (!given.empty()) {
            fs::path p = given.front() == '/' ? fs::path(given) : project_dir / given;
            if (fs::exists(p, ec)) return output_string(p);
        }
    }
    std::error_code ec;
    std::vector<fs::path> names;
    for (fs::directory_iterator it(project_dir / "sources", ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = lower_ascii(trim_text(it->path().filename().string()));
        std::error_code type_ec;
        if (it->is_regular_file(type_ec) && name.starts_with("recording-interactions") && name.ends_with(".jsonl"))
            names.push_back(it->path());
    }
    if (names.empty()) return std::nullopt;
    std::sort(names.begin(), names.end());
    return output_string(names.front());
}

std::optional<CameraOverlayOptions> camera_options_of(ProjectData const& project, bool has_main, bool has_camera) {
    if (!has_camera) return std::nullopt;
    CameraOverlayOptions o{.enabled = has_main, .bubble_position = "bottom-right", .bubble_size_percent = 0.24f,
                           .bubble_padding_percent_min_side = 0.04f};
    if (!project.camera) return o;
    auto const& c = *project.camera;
    if (c.bubble_position) {
        std::string p = trim_text(*c.bubble_position);
        if (!p.empty()) o.bubble_position = p;
    }
    std::string size = c.bubble_size ? trim_text(*c.bubble_size) : "";
    if (size == "small") o.bubble_size_percent = 0.18f;
    else if (size == "large") o.bubble_size_percent = 0.30f;
    if (c.bubble_padding_percent_min_side && std::isfinite(*c.bubble_padding_percent_min_side) &&
        *c.bubble_padding_percent_min_side > 0)
        o.bubble_padding_percent_min_side = static_cast<float>(*c.bubble_padding_percent_min_side);
    o.enabled = has_main && size != "off";
    return o;
}

double frame_rate_of(std::optional<std::string> const& text) {
    if (!text) return 30.0;
    auto number = [](std::string const& s) -> std::optional<double> {
        std::string t = trim_text(s);
        double v = 0;
        auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        if (ec != std::errc() || ptr != t.data() + t.size() || t.empty()) return std::nullopt;
        return v;
    };
    std::optional<double> fps;
    if (auto slash = text->find('/'); slash != std::string::npos) {
        auto a = number(text->substr(0, slash)), b = number(text->substr(slash + 1));
        if (a && b && *b > 0) fps = *a / *b;
    } else {
        fps = number(*text);
    }
    if (!fps || !std::isfinite(*fps) || *fps <= 0) return 30.0;
    return *fps;
}

// What the reference stream looks like when played: its displayed (rotated) size and its real
// frame rate (r_frame_rate, the rate its timestamps tick at), read from the file itself. The probe
// record keeps coded sizes and the average rate, which for a portrait phone recording is the
// wrong shape and for a variable-rate screen recording an odd rate such as 14.628099.
struct DisplayedStream {
    std::uint32_t width = 0, height = 0;
    double real_fps = 0;
};

std::optional<DisplayedStream> displayed_stream(fs::path const& path, std::int32_t stream_id) {
    auto input = platform::media::open_media_input(path);
    if (!input) return std::nullopt;
    AVFormatContext* format = (*input)->get();
    if (avformat_find_stream_info(format, nullptr) < 0) return std::nullopt;
    if (stream_id < 0 || static_cast<unsigned>(stream_id) >= format->nb_streams) return std::nullopt;
    AVStream const* st = format->streams[stream_id];
    if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || st->codecpar->width <= 0 || st->codecpar->height <= 0)
        return std::nullopt;
    DisplayedStream d{static_cast<std::uint32_t>(st->codecpar->width), static_cast<std::uint32_t>(st->codecpar->height),
                      0};
    std::size_t size = 0;
    if (std::uint8_t const* data = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size); data && size >= 36) {
        std::int32_t m[9];
        std::memcpy(m, data, sizeof m);
        double const angle = av_display_rotation_get(m);
        if (std::isfinite(angle) && std::lround(std::abs(angle) / 90.0) % 2 == 1) std::swap(d.width, d.height);
    }
    AVRational const r = st->r_frame_rate.num > 0 && st->r_frame_rate.den > 0 ? st->r_frame_rate : st->avg_frame_rate;
    if (r.num > 0 && r.den > 0) d.real_fps = av_q2d(r);
    return d;
}

// The export's rate: the smallest usual rate that shows every frame of a source at `fps` (within
// half a percent), so a 14.6 fps average becomes 15, 30 stays 30 and 29.97 stays 29.97 (the
// 1001-based rates only for sources at them); above 120, 120.
double usual_rate_for(double fps) {
    static constexpr double kUsual[] = {15.0, 24000.0 / 1001, 24.0, 25.0, 30000.0 / 1001, 30.0, 50.0,
                                        60000.0 / 1001, 60.0, 120.0};
    if (!std::isfinite(fps) || fps <= 0) return 30.0;
    for (double u : kUsual) {
        // The 1001-based rates only for sources that run at them.
        bool const ntsc = u != std::round(u);
        if (ntsc && std::abs(u - fps) > fps * 0.0005) continue;
        if (u >= fps * 0.995) return u;
    }
    return 120.0;
}

Result<ExportVideoSettings> video_settings_of(fs::path const& project_dir, std::vector<FileData> const& files,
                                              TimelineTrackStateLite const& reference) {
    FileData const* file = find_file(files, reference.file_id);
    if (!file) return platform::fail("missing project file for track {}", reference.track_key);
    if (!file->info) return platform::fail("missing probe info for track {}", reference.track_key);
    StreamInfo const* stream = find_stream(file, reference.stream_id);
    if (!stream) return platform::fail("missing stream info for track {}", reference.track_key);
    if (!stream->width || *stream->width <= 0)
        return platform::fail("missing source width for video track {}", reference.track_key);
    if (!stream->height || *stream->height <= 0)
        return platform::fail("missing source height for video track {}", reference.track_key);
    auto even = [](std::uint32_t v) { return std::max<std::uint32_t>(v & ~1u, 2); };
    std::uint32_t width = static_cast<std::uint32_t>(*stream->width), height = static_cast<std::uint32_t>(*stream->height);
    double fps = frame_rate_of(stream->fps);
    if (auto shown = displayed_stream(resolve_project_path(project_dir, file->file_path), stream->id)) {
        width = shown->width;
        height = shown->height;
        if (shown->real_fps > 0) fps = shown->real_fps;
    }
    return ExportVideoSettings{.codec = "h264", .width = even(width), .height = even(height),
                               .fps = usual_rate_for(fps), .scaling = "fit", .avfoundation_quality = std::nullopt,
                               .quality_mode = "crf", .quality_value = 23.0};
}

ExportAudioSettings audio_settings(std::string codec, std::optional<std::uint32_t> kbps,
                                   std::optional<std::uint32_t> depth) {
    return ExportAudioSettings{.codec = std::move(codec), .sample_rate = 48000, .channels = 2,
                               .channel_layout = "stereo", .bitrate_kbps = kbps, .bit_depth = depth};
}

Result<std::vector<TimelineTrackStateLite>> discover_tracks(fs::path const& project_dir, ProjectData const& project) {
    std::vector<TimelineTrackStateLite> tracks;
    for (auto const& file : project.files) {
        if (file.removed || !file.info) continue;
        for (auto const& stream : file.info->streams) {
            if (stream.stream_type != "audio" && stream.stream_type != "video") continue;
            fs::path ts = project_dir / timeline::timeline_track_file_name(file.id, stream.id);
            std::error_code ec;
            if (!fs::exists(ts, ec)) {
                std::string extract;
                if (stream.stream_type == "audio") extract = audio_source_of(project_dir, &file, &stream).path;
                if (stream.stream_type == "video" && stream.video_extract)
                    extract = resolved(project_dir, stream.video_extract->file_path);
                if (extract.empty()) continue;
                TimelineTrackStateLite t{.track_key = fmt::format("{}:{}", file.id, stream.id),
                                         .media_type = stream.stream_type,
                                         .source_path = extract,
                                         .file_id = file.id,
                                         .stream_id = stream.id};
                if (file.info->duration >= 1) {
                    timeline::TimelineBaseSegment whole;
                    whole.start = 0;
                    whole.end = static_cast<double>(file.info->duration);
                    whole.source_offset = 0;
                    whole.playback_speed = 1;
                    whole.volume = 1;
                    t.base.push_back(std::move(whole));
                }
                tracks.push_back(std::move(t));
                continue;
            }
            std::string const ts_text = output_string(ts);
            auto text = platform::fs::read_regular_file(ts, {.max_bytes = platform::fs::kMaxDocumentBytes});
            if (!text) return platform::fail("failed to read timeline JSON {}: {}", ts_text, text.error());
            auto parsed = timeline::read_timeline_track_file(*text, timeline::TimelineReading::Lenient);
            if (!parsed) return platform::fail("failed to parse timeline JSON {}: {}", ts_text, parsed.error());
            TimelineTrackStateLite t;
            t.file_id = TRY(parse_timeline_track_id(parsed->track.file_id, "fileId", ts_text));
            t.stream_id = TRY(parse_timeline_track_id(parsed->track.stream_id, "streamId", ts_text));
            t.track_key = fmt::format("{}:{}", t.file_id, t.stream_id);
            t.media_type = parsed->track.media_type;
            t.track_source = parsed->track.track_source;
            t.source_path = resolved(project_dir, parsed->track.source.path);
            t.total_duration = parsed->total_duration;
            t.base = std::move(parsed->base);
            t.effects = std::move(parsed->effects);
            t.muted = timeline_muted(parsed->track.muted);
            tracks.push_back(std::move(t));
        }
    }
    return tracks;
}

}  // namespace

Result<std::int32_t> parse_timeline_track_id(Json const& value, std::string_view field, std::string_view file) {
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            return static_cast<std::int32_t>(value.get<std::uint64_t>());
    } else if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max())
            return static_cast<std::int32_t>(v);
    }
    if (value.is_string()) {
        std::string const& s = value.get_ref<std::string const&>();
        std::int32_t v = 0;
        auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        char const* why = nullptr;
        if (s.empty()) why = "cannot parse integer from empty string";
        else if (ec == std::errc::result_out_of_range) why = s.front() == '-' ? "number too small to fit in target type"
                                                                              : "number too large to fit in target type";
        else if (ec != std::errc() || ptr != s.data() + s.size()) why = "invalid digit found in string";
        if (!why) return v;
        return platform::fail("invalid {} '{}' in {}: {}", field, s, file, why);
    }
    return platform::fail("invalid {} '{}' in {}", field, value.dump(), file);
}

bool timeline_muted(Json const& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_integer()) return value.get<std::int64_t>() == 1 && !value.is_number_float();
    if (value.is_string()) {
        std::string t = lower_ascii(trim_text(value.get<std::string>()));
        return t == "1" || t == "on" || t == "yes" || t == "true";
    }
    return false;
}

bool is_camera_timeline(TimelineTrackStateLite const& track) {
    return track.media_type == "video" && track.track_source &&
           lower_ascii(trim_text(*track.track_source)) == "camera";
}

std::vector<graph::PreviewServeAudioSegmentV1> build_audio_segments(fs::path const& project_dir,
                                                                    std::vector<FileData> const& files,
                                                                    TimelineTrackStateLite const& track) {
    std::vector<graph::PreviewServeAudioSegmentV1> out;
    if (track.muted) return out;
    AudioSource default_source{track.source_path, std::nullopt};
    FileData const* file = find_file(files, track.file_id);
    StreamInfo const* stream = find_stream(file, track.stream_id);
    if (AudioSource from = audio_source_of(project_dir, file, stream); !from.path.empty()) default_source = from;
    if (default_source.path.empty()) return out;

    struct Candidate {
        AudioSource source;
        std::size_t layer;
        std::uint64_t start, end, source_start;
        float speed, volume;
        bool marked;
    };
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < track.base.size(); ++i) {
        auto const& b = track.base[i];
        std::uint64_t start = round_timeline_ms(b.start), end = round_timeline_ms(b.end);
        if (start >= end) continue;
        std::string afix = b.afix_path ? trim_text(*b.afix_path) : "";
        bool const replaced = !afix.empty();
        AudioSource source = replaced ? AudioSource{resolved(project_dir, afix), std::nullopt} : default_source;
        if (source.path.empty()) continue;
        std::uint64_t offset = b.source_offset ? round_timeline_ms(*b.source_offset) : 0;
        bool const marked = replaced && b.afix_selection;
        candidates.push_back({std::move(source), i, start, end, !replaced || marked ? offset : 0,
                              speed_of(b.playback_speed), volume_of(b.volume), marked});
    }
    auto bounds = boundaries_of(
        candidates, [](auto const& c) { return c.start; }, [](auto const& c) { return c.end; });
    // Replacement audio read from the selection wins, then the later start, the later end and
    // the higher layer.
    auto better = [](Candidate const& x, Candidate const& y) {
        if (x.marked != y.marked) return x.marked;
        if (x.start != y.start) return x.start > y.start;
        if (x.end != y.end) return x.end > y.end;
        return x.layer > y.layer;
    };
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        std::uint64_t a = bounds[i], b = bounds[i + 1];
        Candidate const* pick = nullptr;
        for (auto const& c : candidates)
            if (c.start < b && c.end > a && (!pick || better(c, *pick))) pick = &c;
        if (!pick) continue;
        std::uint64_t source_start = pick->source_start + rounded_times(static_cast<double>(a - pick->start), pick->speed);
        if (!out.empty()) {
            auto& prev = out.back();
            if (prev.abs_path == pick->source.path && prev.stream_index == pick->source.stream_index &&
                prev.playback_speed == pick->speed && prev.volume == pick->volume &&
                prev.comp_end_ms == a &&
                source_start == prev.source_start_ms +
                                    rounded_times(static_cast<double>(prev.comp_end_ms - prev.comp_start_ms),
                                                  prev.playback_speed)) {
                prev.comp_end_ms = b;
                continue;
            }
        }
        out.push_back({pick->source.path, a, b, source_start, pick->speed, pick->volume, pick->source.stream_index});
    }
    return out;
}

Result<PreviewServeExportRequest> build_previewserve_export_request(std::string_view project_path,
                                                                   std::optional<std::string> const& output,
                                                                   std::optional<std::string> const& format) {
    std::string const folder = trim_text(project_path);
    if (folder.empty()) return platform::fail("project path cannot be empty");
    fs::path const project_dir(folder);
    ProjectData project = TRY(read_project_data(project_dir));
    auto tracks = TRY(discover_tracks(project_dir, project));

    graph::PreviewServeGraphV1 g;
    g.version = 1;
    for (auto const& t : tracks)
        if (t.media_type == "audio")
            g.audio_tracks.push_back({t.track_key, t.muted, build_audio_segments(project_dir, project.files, t)});

    std::vector<TimelineTrackStateLite const*> video;
    for (auto const& t : tracks)
        if (t.media_type == "video") video.push_back(&t);
    std::stable_sort(video.begin(), video.end(), [](auto* a, auto* b) { return a->track_key < b->track_key; });
    TimelineTrackStateLite const* camera = nullptr;
    std::vector<TimelineTrackStateLite const*> main;
    for (auto* t : video) {
        if (!camera && is_camera_timeline(*t)) camera = t;
        else if (!is_camera_timeline(*t)) main.push_back(t);
    }
    std::vector<LayeredVideoSegment> layered;
    for (std::size_t i = 0; i < main.size(); ++i) {
        auto segs = build_video_segments(project_dir, project.files, *main[i], i);
        layered.insert(layered.end(), segs.begin(), segs.end());
    }
    g.video_main = flatten_main_video(layered);
    if (camera)
        for (auto& l : build_video_segments(project_dir, project.files, *camera, 0))
            g.video_camera.push_back(std::move(l.segment));
    g.video_main_zoom_effects = zoom_effects_of(main.empty() ? nullptr : main.front());
    g.interactions_path = interaction_log_of(project_dir, project);

    bool const has_video = !g.video_main.empty() || !g.video_camera.empty();
    auto camera_overlay = camera_options_of(project, !g.video_main.empty(), !g.video_camera.empty());

    std::string const given = format ? trim_text(*format) : "";
    std::string fmt_name = lower_ascii(given);
    if (fmt_name.empty()) fmt_name = has_video ? "mp4" : "m4a";
    ExportSettings settings;
    if (fmt_name == "mp4") {
        if (!has_video) return platform::fail("mp4 export requires at least one video track");
        TimelineTrackStateLite const* reference = !main.empty() ? main.front() : video.front();
        auto video_settings = TRY(video_settings_of(project_dir, project.files, *reference));
        settings = ExportSettings{.audio_only = false, .container = "mp4", .video = std::move(video_settings),
                                  .audio = audio_settings("aac", 192, std::nullopt)};
    } else if (fmt_name == "m4a") {
        settings = ExportSettings{.audio_only = true, .container = "m4a", .audio = audio_settings("aac", 192, std::nullopt)};
    } else if (fmt_name == "wav") {
        settings = ExportSettings{.audio_only = true, .container = "wav", .audio = audio_settings("pcm", std::nullopt, 16)};
    } else {
        return platform::fail("unsupported CLI export format '{}'; expected one of: mp4, m4a, wav", given);
    }

    PreviewServeExportRequest request;
    request.project_path = folder;
    request.output_path = output ? *output : fmt::format("out/export.{}", fmt_name);
    request.total_duration_ms = previewserve::graph_duration_ms(g);
    request.graph = std::move(g);
    request.camera_overlay = std::move(camera_overlay);
    request.job_id = fmt::format("cli-export-{}", platform::unix_ms());
    request.settings = std::move(settings);
    return request;
}

}  // namespace fendra::media_export
