#include "src/media_tools/audio_snippets.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "platform/fs/fs.h"
#include "platform/media/media_input.h"
#include "platform/process/process.h"
#include "src/media_tools/temp_files.h"
#include "src/media_tools/text_util.h"
#include "src/media_tools/tool_paths.h"

namespace fendra::audio_snippets {
namespace {

std::optional<std::string> trimmed_afix(SourceSlice const& slice) {
    if (!slice.afix_path) return std::nullopt;
    auto text = std::string(trim_blank(*slice.afix_path));
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

std::string ffmpeg_file_arg(std::filesystem::path const& path) { return "file:" + path.string(); }

platform::Result<void> check_ffmpeg_input(std::filesystem::path const& path) {
    // A missing input keeps the tools' own text; everything else is the rule libav inputs follow.
    struct stat info {};
    if (path.empty() || (::stat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR))) {
        return platform::fail("audio input not found: {}", path.string());
    }
    return platform::media::check_media_input(path);
}

platform::Result<std::vector<std::string>> ffmpeg_input_args(std::filesystem::path const& path) {
    TRY_VOID(check_ffmpeg_input(path));
    return std::vector<std::string>{"-protocol_whitelist", "file", "-i", ffmpeg_file_arg(path)};
}

std::string snippet_filter_script(std::vector<SourceSlice> const& slices,
                                  std::vector<std::string> const& afix_inputs, uint32_t sample_rate_hz) {
    std::string script;
    std::string labels;
    for (size_t i = 0; i < slices.size(); ++i) {
        auto const& slice = slices[i];
        double const offset_s = static_cast<double>(slice.source_offset_ms) / 1000.0;
        double const duration_s = static_cast<double>(slice.duration_ms) / 1000.0;
        if (slice.silence) {
            script += fmt::format("anullsrc=r={}:cl=mono,atrim=start=0:end={:.3f},asetpts=PTS-STARTPTS[s{}]",
                                  sample_rate_hz, duration_s, i);
        } else {
            size_t input = 0;
            if (auto afix = trimmed_afix(slice)) {
                auto it = std::find(afix_inputs.begin(), afix_inputs.end(), *afix);
                input = static_cast<size_t>(it - afix_inputs.begin()) + 1;
            }
            script += fmt::format("[{}:a]atrim=start={:.3f}:end={:.3f},asetpts=PTS-STARTPTS[s{}]", input, offset_s,
                                  offset_s + duration_s, i);
        }
        script += ";";
        labels += fmt::format("[s{}]", i);
    }
    script += fmt::format("{}concat=n={}:v=0:a=1[out]", labels, slices.size());
    return script;
}

platform::Result<void> build_snippet_audio_with_cancel(std::filesystem::path const& input,
                                                       std::vector<SourceSlice> const& slices,
                                                       std::filesystem::path const& out_wav,
                                                       uint32_t sample_rate_hz, std::atomic<bool> const* cancel) {
    if (cancel && cancel->load()) return platform::fail("cancelled");
    TRY_VOID(check_ffmpeg_input(input));
    if (slices.empty()) return platform::fail("no source slices provided for snippet");
    std::vector<SourceSlice> kept;
    for (auto const& slice : slices) {
        if (slice.duration_ms > 0) kept.push_back(slice);
    }
    if (kept.empty()) return platform::fail("all source slices have zero duration");
    TRY_VOID(ensure_dir(out_wav));
    auto const ffmpeg = TRY(utils::ffmpeg_path_prepared());

    std::vector<std::string> afix_inputs;
    for (auto const& slice : kept) {
        auto afix = trimmed_afix(slice);
        if (afix && std::find(afix_inputs.begin(), afix_inputs.end(), *afix) == afix_inputs.end()) {
            afix_inputs.push_back(*afix);
        }
    }

    // Every input is checked before anything is written.
    std::vector<std::string> input_args = TRY(ffmpeg_input_args(input));
    for (auto const& path : afix_inputs) {
        auto const args = TRY(ffmpeg_input_args(path));
        input_args.insert(input_args.end(), args.begin(), args.end());
    }

    // The output goes through a temporary, so a failed or cancelled run leaves neither a partial
    // WAV under the output's name nor the script of a result that does not exist.
    media_temp::RemoveOnFailure cleanup;
    auto script_path = out_wav;
    script_path.replace_extension("ff");
    cleanup.add(script_path);
    if (auto written = platform::fs::write_file_atomic(script_path,
                                                       snippet_filter_script(kept, afix_inputs, sample_rate_hz));
        !written) {
        return platform::fail("failed to write ffmpeg filter script: {}", written.error());
    }
    auto const temp = media_temp::temporary_beside(out_wav);
    cleanup.add(temp);

    platform::process::Command command{.program = ffmpeg.string(),
                                       .args = {"-hide_banner", "-nostdin", "-v", "error"}};
    command.args.insert(command.args.end(), input_args.begin(), input_args.end());
    for (auto const& arg : {std::string("-filter_complex_script"), ffmpeg_file_arg(script_path),
                            std::string("-map"), std::string("[out]"), std::string("-ac"), std::string("1"),
                            std::string("-ar"), std::to_string(sample_rate_hz), std::string("-y"),
                            ffmpeg_file_arg(temp)}) {
        command.args.push_back(arg);
    }

    auto child = platform::process::spawn(command);
    if (!child) return platform::fail("ffmpeg spawn failed: {}", child.error());
    auto output = child->wait(cancel);
    if (!output) return platform::fail("ffmpeg failed for snippet: {}", output.error());
    if (output->cancelled) return platform::fail("cancelled");
    if (!output->success()) {
        auto const message = trim_blank(output->stderr_bytes);
        if (message.empty()) return platform::fail("ffmpeg failed for snippet");
        return platform::fail("ffmpeg failed for snippet: {}", message);
    }
    TRY_VOID(move_into_place(temp, out_wav));
    cleanup.keep();
    return {};
}

platform::Result<void> move_into_place(std::filesystem::path const& from, std::filesystem::path const& to) {
    std::error_code error;
    std::filesystem::rename(from, to, error);
    if (error) return platform::fail("failed to move {} into place: {}", to.string(), error.message());
    return {};
}

}  // namespace fendra::audio_snippets
