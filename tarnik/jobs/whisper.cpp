#include "tarnik/jobs/whisper.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "platform/base/text.h"
#include "tarnik/alignment/alignment_config.h"
#include "tarnik/alignment/wav2vec2_alignment.h"
#include "tarnik/audio/wav_mono_16k.h"
#include "tarnik/jobs/w2v2_align.h"
#include "tarnik/bridge/envelope.h"
#include "tarnik/whisper/audio.h"
#include "tarnik/whisper/session.h"
#include "tarnik/whisper/transcript.h"

namespace tarnik::jobs {

namespace stdfs = std::filesystem;
namespace tw = tarnik::whisper;
using bridge::make_error;

namespace {

std::string whisper_ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

stdfs::path absolute_of(std::string const& path) { return bridge::absolute_request_path(path); }

bool whisper_is_folder(stdfs::path const& p) {
    std::error_code ec;
    return stdfs::is_directory(p, ec);
}

// The runtime's wav2vec2 aligner: the CTC model and its tokenizer (no target language) from the
// folder, then every segment aligned against the samples the job holds.
Result<std::vector<WhisperAlignedSegment>> wav2vec2_aligner(stdfs::path const& dir,
                                                            std::vector<WhisperAlignInput> const& inputs,
                                                            std::span<float const> samples, std::string const& language,
                                                            WhisperAlignOptions const& options) {
    // The same load as the alignment job's, which refuses a tokenizer whose ids the network lacks.
    auto [model, tokenizer] = TRY(load_w2v2_aligner_model(dir));
    auto config = TRY(alignment::Wav2Vec2AlignmentConfig::create(options.beamWidth, 400, {"ja", "zh"}, false,
                                                                 options.batchSize, options.debug));
    std::vector<alignment::Wav2Vec2AlignmentInputSegment> segments;
    for (auto const& in : inputs) segments.push_back({in.start, in.end, in.text});
    auto result = alignment::align_segments(segments, samples, *model, tokenizer, 16000.0, language, config);
    std::vector<WhisperAlignedSegment> out;
    for (auto const& a : result.segments) {
        WhisperAlignedSegment seg{a.start, a.end, a.text, {}};
        for (auto const& w : a.words) seg.words.push_back({w.word, w.start, w.end, w.score});
        out.push_back(std::move(seg));
    }
    return out;
}

}  // namespace

bridge::WhisperSegment segment_reply(tw::WhisperSegment const& s) {
    bridge::WhisperSegment out{s.start, s.end, s.text, s.tokens, std::nullopt};
    if (s.words) {
        out.words.emplace();
        for (auto const& w : *s.words) out.words->push_back({w.word, w.start, w.end, w.confidence});
    }
    return out;
}

std::string whisperProgressLine(std::string const& stage, double processed, double total, double percent) {
    return fmt::format("[whisper-progress] stage={} percent={:.0f} processed={:.2f}s total={:.2f}s", stage, percent,
                       processed, total);
}

void emitWhisperProgress(std::optional<std::string> const& jobId, std::string const& stage, double processed,
                         double total, double percent) {
    if (!jobId || jobId->empty()) return;
    total = total > 0 ? total : 0;
    processed = total > 0 ? std::min(std::max(processed, 0.0), total) : 0.0;
    double cap = stage == "completed" ? 100.0 : 99.0;
    using Hook = void (*)(char const*, char const*, double, double, double);
    // Looked up on every call: a provider may come and go with the libraries a process loads.
    auto hook = reinterpret_cast<Hook>(dlsym(RTLD_DEFAULT, "fendra_whisper_progress"));
    if (!hook) return;
    percent = std::min(std::max(percent, 0.0), cap);
    hook(jobId->c_str(), stage.c_str(), processed, total, percent);
}

namespace {
class WhisperEngine : public bridge::WhisperRunner {
public:
    Result<bridge::TarnikWhisperResponse> run(bridge::TarnikWhisperRequest const& request) override {
        return run_whisper(request);
    }
};
}  // namespace

std::shared_ptr<bridge::WhisperRunner> make_whisper_runner() { return std::make_shared<WhisperEngine>(); }

WhisperJobPeers defaultWhisperPeers() { return {tw::sileroSpeechDetector(), wav2vec2_aligner}; }

Result<bridge::TarnikWhisperResponse> run_whisper(bridge::TarnikWhisperRequest const& request) {
    return run_whisper(request, defaultWhisperPeers());
}

Result<bridge::TarnikWhisperResponse> run_whisper(bridge::TarnikWhisperRequest const& r, WhisperJobPeers const& peers) {
    stdfs::path const input = absolute_of(r.input);
    stdfs::path const model = absolute_of(r.model);
    std::error_code ec;
    if (!stdfs::exists(input, ec)) return make_error("Input audio file not found at path: " + input.string());
    if (!whisper_is_folder(model)) return make_error("Model path must be an existing directory: " + model.string());
    std::optional<stdfs::path> output;
    if (r.output) {
        output = absolute_of(*r.output);
        stdfs::path parent = stdfs::path(bridge::expand_path(*r.output)).parent_path();
        if (!parent.empty() && !whisper_is_folder(parent))
            return make_error("Output directory does not exist: " + parent.string());
    }
    std::optional<tw::WhisperTask> task;
    if (r.task) {
        std::string lower = whisper_ascii_lower(*r.task);
        if (lower == "transcribe") task = tw::WhisperTask::transcribe;
        else if (lower == "translate") task = tw::WhisperTask::translate;
        else return make_error(fmt::format("Unsupported task: {}. Expected transcribe or translate.", *r.task));
    }
    auto session = tw::WhisperSession::create(model, r.language, task, tw::assets_directory(r.whisperAssetsDir));
    if (!session) return make_error(session.error());
    (*session)->setSpeechDetector(peers.detector);

    tw::WhisperDecodeOptions options;
    options.temperature = r.temperature.value_or(0.0f);
    options.bestOf = std::max<int64_t>(1, r.bestOf.value_or(1));
    options.lengthPenalty = r.lengthPenalty;
    options.conditionOnPreviousText = false;
    options.initialPrompt = r.initialPrompt;
    options.wordTimestamps = r.wordTimestamps.value_or(false);
    options.hallucinationSilenceThreshold = r.hallucinationSilenceThreshold;
    options.maxChunks = r.chunks;
    if (r.vadModel) {
        std::string trimmed(platform::trim(*r.vadModel));
        if (!trimmed.empty()) {
            if (whisper_ascii_lower(trimmed) != "silero") return make_error("Unsupported VAD model: " + trimmed);
            options.vadModel = tw::WhisperVADModel::silero;
            options.vadModelPath = r.vadModelPath;
        }
    }
    if (r.wav2vec2ModelDir) options.wordTimestamps = false;
    if (r.wav2vec2BeamWidth && *r.wav2vec2BeamWidth < 1) return make_error("wav2vec2BeamWidth must be >= 1");
    if (r.wav2vec2BatchSize && *r.wav2vec2BatchSize < 1) return make_error("wav2vec2BatchSize must be >= 1");

    auto samples = tarnik::audio::load_wav_mono_16k(input);
    if (!samples) return make_error(samples.error());
    bool const log = r.logProgressToStdout.value_or(false);
    auto report = [&](std::string const& stage, double processed, double total, double percent) {
        if (log) {
            std::string line = whisperProgressLine(stage, processed, total, percent) + "\n";
            std::fputs(line.c_str(), stdout);
            std::fflush(stdout);
        }
        emitWhisperProgress(r.jobId, stage, processed, total, percent);
    };
    auto result = (*session)->transcribeFile(input, *samples, options, [&](tw::WhisperProgressUpdate const& u) {
        report(u.stage, u.processedSeconds, u.totalSeconds, u.percent);
    });
    if (!result) return make_error(result.error());
    tw::WhisperTranscription transcription = std::move(*result);

    std::string language = (*session)->lastTranscriptionLanguage()
                               ? *(*session)->lastTranscriptionLanguage()
                               : ((*session)->languageCode() ? *(*session)->languageCode() : r.language.value_or("en"));
    double const duration = samples->empty() ? 0.0 : double(samples->size()) / 16000.0;
    std::string label = options.wordTimestamps ? "whisper-cross-attn" : "none";

    if (r.wav2vec2ModelDir) {
        report("aligning_words", duration, duration, 99);
        stdfs::path dir = absolute_of(*r.wav2vec2ModelDir);
        if (!whisper_is_folder(dir)) return make_error("wav2vec2 model path must be an existing directory: " + dir.string());
        std::vector<WhisperAlignInput> inputs;
        for (auto const& s : transcription.segments) inputs.push_back({s.start, s.end, s.text});
        char const* debug = std::getenv("TARNIK_W2V2_ALIGN_DEBUG");
        WhisperAlignOptions align{r.wav2vec2BeamWidth.value_or(2), r.wav2vec2BatchSize.value_or(4),
                                  debug && std::string(debug) == "1"};
        auto aligned = peers.aligner(dir, inputs, *samples, language, align);
        if (!aligned) return make_error(aligned.error());
        if (aligned->size() == transcription.segments.size()) {
            bool kept_word = false;
            for (size_t i = 0; i < aligned->size(); ++i) {
                auto const& a = (*aligned)[i];
                auto& s = transcription.segments[i];
                s.start = a.start;
                s.end = a.end;
                s.text = a.text;
                std::vector<tw::WhisperWord> words;
                for (auto const& w : a.words)
                    if (w.start && w.end) words.push_back({w.word, *w.start, *w.end, w.score.value_or(0.0)});
                kept_word = kept_word || !words.empty();
                if (words.empty()) s.words.reset();
                else s.words = std::move(words);
            }
            // Only words the aligner actually timed make the transcript "wav2vec2-ctc".
            label = kept_word ? "wav2vec2-ctc" : "none";
        }
    }

    bridge::TarnikWhisperResponse reply;
    if (output) {
        report("writing_output", duration, duration, 99);
        auto record = tw::makeTranscription(transcription, input, model, language, r.debugInfo.value_or(false), label,
                                            "fp16");
        if (auto written = tw::writeTranscriptFile(*output, record); !written) return make_error(written.error());
        reply.outputPath = output->string();
    }
    report("completed", duration, duration, 100);
    reply.text = transcription.text;
    reply.segmentCount = int64_t(transcription.segments.size());
    for (auto const& s : transcription.segments) reply.segments.push_back(segment_reply(s));
    return reply;
}

}  // namespace tarnik::jobs
