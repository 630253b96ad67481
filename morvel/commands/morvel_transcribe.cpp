#include "morvel/commands/morvel_transcribe.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "morvel/whisper/transcribe.h"

namespace morvel::commands {

namespace {

platform::Result<float> parse_float(std::string const& flag, std::string const& text) {
    float value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return platform::fail("{} takes a number, not '{}'", flag, text);
    return value;
}

platform::Result<std::vector<int32_t>> parse_tokens(std::string const& text) {
    std::vector<int32_t> ids;
    size_t at = 0;
    while (true) {
        size_t const comma = text.find(',', at);
        std::string const piece = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        uint32_t id = 0;
        auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), id);
        if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size() || id > INT32_MAX)
            return platform::fail("--prompt-tokens takes token ids separated by commas, not '{}'", text);
        ids.push_back(int32_t(id));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return ids;
}

}  // namespace

std::string transcribe_usage() {
    return "usage: morvel-transcribe AUDIO --model DIR [--vad-model-dir DIR] [--output FILE] [--logfile FILE]\n"
           "       [--language CODE] [--task transcribe|translate] [--initial-prompt TEXT]\n"
           "       [--prompt-tokens 1,2,3] [--temperature T] [--compression-ratio-threshold X]\n"
           "       [--log-prob-threshold X] [--no-speech-threshold X] [--word-timestamps]\n"
           "       [--format json|srt] [--first-chunk-only] [--include-tokens] [--stream-json]\n"
           "       [--carry-previous-tokens] [--fp32]\n";
}

platform::Result<TranscribeOptions> parse_transcribe_args(std::vector<std::string> const& args) {
    TranscribeOptions o;
    o.fp32 = false;
    std::optional<std::string> audio, model;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string flag = args[i];
        std::optional<std::string> inline_value;
        if (flag.starts_with("--"))
            if (size_t const eq = flag.find('='); eq != std::string::npos) {
                inline_value = flag.substr(eq + 1);
                flag.resize(eq);
            }
        auto value = [&]() -> platform::Result<std::string> {
            if (inline_value) return *inline_value;
            if (i + 1 >= args.size()) return platform::fail("{} needs a value", flag);
            return args[++i];
        };
        auto switch_flag = [&](bool& field) -> platform::Result<void> {
            if (inline_value) return platform::fail("{} takes no value", flag);
            field = true;
            return {};
        };
        if (flag == "--model") model = TRY(value());
        else if (flag == "--vad-model-dir") o.vad_model_dir = TRY(value());
        else if (flag == "--output") o.output = TRY(value());
        else if (flag == "--logfile") o.logfile = TRY(value());
        else if (flag == "--language") o.language = TRY(value());
        else if (flag == "--task") {
            o.task = TRY(value());
            if (*o.task != "transcribe" && *o.task != "translate")
                return platform::fail("--task takes transcribe or translate, not '{}'", *o.task);
        } else if (flag == "--initial-prompt") o.initial_prompt = TRY(value());
        else if (flag == "--prompt-tokens") o.prompt_tokens = TRY(parse_tokens(TRY(value())));
        else if (flag == "--temperature") o.temperature = TRY(parse_float(flag, TRY(value())));
        else if (flag == "--compression-ratio-threshold") o.compression_ratio_threshold = TRY(parse_float(flag, TRY(value())));
        else if (flag == "--log-prob-threshold") o.log_prob_threshold = TRY(parse_float(flag, TRY(value())));
        else if (flag == "--no-speech-threshold") o.no_speech_threshold = TRY(parse_float(flag, TRY(value())));
        else if (flag == "--format") {
            std::string const f = TRY(value());
            if (f == "json") o.format = OutputFormat::Json;
            else if (f == "srt") o.format = OutputFormat::Srt;
            else return platform::fail("--format takes json or srt, not '{}'", f);
        } else if (flag == "--word-timestamps") TRY(switch_flag(o.word_timestamps));
        else if (flag == "--first-chunk-only") TRY(switch_flag(o.first_chunk_only));
        else if (flag == "--include-tokens") TRY(switch_flag(o.include_tokens));
        else if (flag == "--stream-json") TRY(switch_flag(o.stream_json));
        else if (flag == "--carry-previous-tokens") TRY(switch_flag(o.carry_previous_tokens));
        else if (flag == "--fp32") TRY(switch_flag(o.fp32));
        else if (flag.starts_with("-") && flag != "-") return platform::fail("unknown option {}", flag);
        else if (audio) return platform::fail("one audio file only, got '{}' and '{}'", *audio, flag);
        else audio = flag;
    }
    if (!audio) return platform::fail("the audio file is missing");
    if (!model) return platform::fail("--model is missing");
    o.audio = *audio;
    o.model = *model;
    return o;
}

int run_morvel_transcribe(std::vector<std::string> const& args) {
    auto options = parse_transcribe_args(args);
    if (!options) {
        std::fprintf(stderr, "morvel-transcribe: %s\n%s", options.error().c_str(), transcribe_usage().c_str());
        return 2;
    }
    auto done = whisper::transcribe::transcribe(*options);
    if (!done) {
        std::fprintf(stderr, "%s\n", done.error().text().c_str());
        return 1;
    }
    return 0;
}

}  // namespace morvel::commands
