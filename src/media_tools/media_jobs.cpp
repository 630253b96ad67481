#include "src/media_tools/media_jobs.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/process/process.h"
#include "src/media_tools/audio_snippets.h"
#include "src/media_tools/project_lookup.h"
#include "src/media_tools/temp_files.h"
#include "src/media_tools/text_util.h"
#include "src/media_tools/tool_paths.h"
#include "src/media_tools/waveform_peaks.h"
#include "src/project/project_paths.h"

namespace fendra::media_jobs {
namespace {

namespace fs = std::filesystem;
using platform::json::Json;


// The entry's media file, which must be a regular file.
platform::Result<fs::path> media_file_of(fs::path const& project_dir, std::string_view stored_path) {
    auto path = resolve_project_path(project_dir, stored_path);
    std::error_code error;
    if (path.empty() || !fs::exists(path, error)) return platform::fail("media file not found: {}", path.string());
    TRY_VOID(audio_snippets::check_ffmpeg_input(path));
    return path;
}

std::string tool_failure(std::string_view what, platform::process::Output const& output) {
    auto const message = trim_blank(output.stderr_bytes);
    if (message.empty()) return fmt::format("{} failed ({})", what, output.status_text());
    return fmt::format("{} failed: {}", what, message);
}

std::optional<std::string> text_of(Json const& j, char const* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<int32_t> int_of(Json const& j, char const* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    auto v = it->get<int64_t>();
    if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(v);
}

std::optional<double> number_text_of(Json const& j, char const* key) {
    auto text = text_of(j, key);
    if (!text) return std::nullopt;
    char* end = nullptr;
    double v = std::strtod(text->c_str(), &end);
    if (end == text->c_str() || *end != '\0' || !std::isfinite(v)) return std::nullopt;
    return v;
}

bool flag_of(Json const& stream, char const* key) {
    auto it = stream.find("disposition");
    if (it == stream.end() || !it->is_object()) return false;
    auto f = it->find(key);
    return f != it->end() && f->is_number_integer() && f->get<int64_t>() != 0;
}

// Runs a tool into `target` through a temporary beside it, so a failed run never leaves a partial
// extract under the name the project records.
platform::Result<void> run_into(std::string const& what, platform::process::Command command, fs::path const& target) {
    auto const temp = media_temp::temporary_beside(target);
    media_temp::RemoveOnFailure cleanup;
    cleanup.add(temp);
    command.args.push_back("-y");
    command.args.push_back(audio_snippets::ffmpeg_file_arg(temp));
    auto output = platform::process::run(command);
    if (!output) return platform::fail("{} failed: {}", what, output.error());
    if (!output->success()) return std::unexpected(tool_failure(what, *output));
    TRY_VOID(audio_snippets::move_into_place(temp, target));
    cleanup.keep();
    return {};
}

// Codecs an MP4 file can carry as they are; anything else is encoded again as H.264.
bool mp4_can_copy(std::string const& codec) {
    return codec == "h264" || codec == "hevc" || codec == "mpeg4" || codec == "av1";
}

// A WAV file already in the measured form (16 kHz mono 16-bit PCM) can serve its own samples to a
// view zoomed in below the finest peak level.
bool is_peak_form_wav(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char h[36] = {};
    if (!in.read(reinterpret_cast<char*>(h), sizeof h)) return false;
    auto u16 = [&](int at) { return unsigned(h[at] | h[at + 1] << 8); };
    auto u32 = [&](int at) { return uint32_t(h[at] | h[at + 1] << 8 | h[at + 2] << 16 | uint32_t(h[at + 3]) << 24); };
    return std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WAVEfmt ", 8) == 0 && u16(20) == 1 && u16(22) == 1 &&
           u32(24) == waveform::kPeakSampleRate && u16(34) == 16;
}

}  // namespace

platform::Result<FileProbeInfo> probe_info_from_ffprobe(std::string const& ffprobe_json, int64_t file_size) {
    auto parsed = platform::json::parse_value(ffprobe_json);
    if (!parsed || !parsed->is_object()) {
        return platform::fail("ffprobe gave unreadable output: {}", parsed ? "not an object" : parsed.error());
    }
    Json const& root = *parsed;
    Json const format = root.contains("format") && root["format"].is_object() ? root["format"] : Json::object();
    FileProbeInfo info;
    if (auto seconds = number_text_of(format, "duration")) {
        info.duration = static_cast<int64_t>(std::round(*seconds * 1000.0));
    }
    info.size = file_size;
    if (auto size = number_text_of(format, "size")) info.size = static_cast<int64_t>(*size);
    info.bit_rate = text_of(format, "bit_rate").value_or("0");
    info.format_name = text_of(format, "format_name").value_or("");
    if (root.contains("streams") && root["streams"].is_array()) {
        for (auto const& s : root["streams"]) {
            if (!s.is_object()) continue;
            StreamInfo stream;
            stream.id = int_of(s, "index").value_or(static_cast<int32_t>(info.streams.size()));
            stream.stream_type = text_of(s, "codec_type").value_or("unknown");
            stream.codec_name = text_of(s, "codec_name").value_or("unknown");
            stream.width = int_of(s, "width");
            stream.height = int_of(s, "height");
            if (stream.stream_type == "video") {
                auto rate = text_of(s, "avg_frame_rate");
                if (!rate || *rate == "0/0") rate = text_of(s, "r_frame_rate");
                stream.fps = rate;
            }
            stream.pixel_format = text_of(s, "pix_fmt");
            stream.sample_rate = text_of(s, "sample_rate");
            stream.channels = int_of(s, "channels");
            stream.channel_layout = text_of(s, "channel_layout");
            if (s.contains("tags") && s["tags"].is_object()) stream.language = text_of(s["tags"], "language");
            if (s.contains("disposition")) {
                stream.is_default = flag_of(s, "default");
                stream.forced = flag_of(s, "forced");
            }
            stream.start_time = number_text_of(s, "start_time");
            info.streams.push_back(std::move(stream));
        }
    }
    return info;
}

platform::Result<FileData> probe_single_file(fs::path const& project_dir, FileData entry) {
    TRY_VOID(composition_audio::check_project_folder(project_dir));
    auto const media = TRY(media_file_of(project_dir, entry.file_path));
    auto const ffprobe = TRY(utils::ffprobe_path_prepared());
    platform::process::Command command{
        .program = ffprobe.string(), .args = {"-v", "error", "-print_format", "json", "-show_format", "-show_streams"}};
    // ffprobe names its input without "-i"; the protocol rule is the same.
    auto input = TRY(audio_snippets::ffmpeg_input_args(media));
    input.erase(input.end() - 2);
    command.args.insert(command.args.end(), input.begin(), input.end());
    auto output = platform::process::run(command);
    if (!output) return platform::fail("ffprobe failed: {}", output.error());
    if (!output->success()) return std::unexpected(tool_failure("ffprobe", *output));
    std::error_code error;
    auto const size = fs::file_size(media, error);
    auto info = TRY(probe_info_from_ffprobe(output->stdout_bytes, error ? 0 : static_cast<int64_t>(size)));

    // What earlier jobs recorded for a stream stays with it when the file is probed again.
    if (entry.info) {
        for (auto& stream : info.streams) {
            for (auto const& old : entry.info->streams) {
                if (old.id != stream.id || old.stream_type != stream.stream_type) continue;
                stream.audio_extract = old.audio_extract;
                stream.video_extract = old.video_extract;
                stream.transcribe_output = old.transcribe_output;
            }
        }
    }
    entry.info = std::move(info);
    entry.probed = true;
    TRY_VOID(update_file_data(project_dir, entry));
    return entry;
}

platform::Result<FileData> extract_audio_from_file(fs::path const& project_dir, FileData entry) {
    TRY_VOID(composition_audio::check_project_folder(project_dir));
    auto const media = TRY(media_file_of(project_dir, entry.file_path));
    if (!entry.info) return platform::fail("file info missing");
    auto const ffmpeg = TRY(utils::ffmpeg_path_prepared());
    platform::process::Command base{.program = ffmpeg.string(), .args = {"-hide_banner", "-nostdin", "-v", "error"}};
    auto const input = TRY(audio_snippets::ffmpeg_input_args(media));
    base.args.insert(base.args.end(), input.begin(), input.end());
    for (auto& stream : entry.info->streams) {
        auto const map = fmt::format("0:{}", stream.id);
        if (stream.stream_type == "audio") {
            auto const target = project_dir / fmt::format("extract_{}_{}.wav", entry.id, stream.id);
            auto command = base;
            command.args.insert(command.args.end(),
                                {"-map", map, "-vn", "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", "-f", "wav"});
            TRY_VOID(run_into("ffmpeg audio extraction", std::move(command), target));
            stream.audio_extract = AudioExtract{.sample_rate = 16000, .file_path = target.string()};
        } else if (stream.stream_type == "video") {
            auto const target = project_dir / fmt::format("extract_{}_{}.mp4", entry.id, stream.id);
            auto command = base;
            command.args.insert(command.args.end(), {"-map", map, "-an", "-sn", "-dn"});
            if (mp4_can_copy(stream.codec_name)) {
                command.args.insert(command.args.end(), {"-c:v", "copy"});
            } else {
                command.args.insert(command.args.end(), {"-c:v", "libx264", "-preset", "veryfast", "-crf", "18",
                                                         "-pix_fmt", "yuv420p"});
            }
            command.args.insert(command.args.end(), {"-movflags", "+faststart", "-f", "mp4"});
            TRY_VOID(run_into("ffmpeg video extraction", std::move(command), target));
            stream.video_extract = VideoExtract{.width = stream.width.value_or(0),
                                                .height = stream.height.value_or(0),
                                                .fps = stream.fps.value_or("0/0"),
                                                .file_path = target.string()};
        }
    }
    if (auto updated = update_file_data(project_dir, entry); !updated) {
        auto message = fmt::format("Failed to update project file after audio extraction: {}", updated.error());
        std::fprintf(stderr, "%s\n", message.c_str());
        return std::unexpected(std::move(message));
    }
    return entry;
}

platform::Result<FileData> ensure_waveforms_for_file(fs::path const& project_dir, FileData entry) {
    TRY_VOID(composition_audio::check_project_folder(project_dir));
    auto const media = TRY(media_file_of(project_dir, entry.file_path));
    if (!entry.info) return platform::fail("file info missing");
    for (auto const& stream : entry.info->streams) {
        if (stream.stream_type != "audio") continue;
        waveform::PeakSource source{.path = media, .stream_index = stream.id, .samples_file = std::nullopt};
        if (stream.audio_extract) {
            auto extract = resolve_project_path(project_dir, stream.audio_extract->file_path);
            std::error_code error;
            if (fs::is_regular_file(extract, error)) {
                // The extract holds the same audio in the measured form and is cheaper to decode.
                source = {.path = extract, .stream_index = std::nullopt, .samples_file = extract};
            }
        }
        TRY(waveform::ensure_peaks(source, project_dir, waveform::stream_peaks_base(entry.id, stream.id)));
    }
    return entry;
}

platform::Result<std::string> ensure_waveform_for_audio_path(fs::path const& project_dir,
                                                             std::string const& source_path) {
    TRY_VOID(composition_audio::check_project_folder(project_dir));
    auto const source = TRY(media_file_of(project_dir, source_path));
    std::optional<fs::path> samples;
    if (is_peak_form_wav(source)) samples = source;
    auto index = TRY(waveform::ensure_peaks({.path = source, .stream_index = std::nullopt, .samples_file = samples},
                                            project_dir, waveform::path_peaks_base(source)));
    return index.string();
}

}  // namespace fendra::media_jobs
