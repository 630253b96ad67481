#include "tarnik/bridge/runners.h"

#include <filesystem>
#include <string_view>

#include "tarnik/bridge/envelope.h"

namespace tarnik::bridge {

namespace {

namespace fs = std::filesystem;

bool is_directory(std::string const& path) {
    std::error_code ec;
    return fs::is_directory(fs::path(path), ec);
}

// The model directory must be there before anything is loaded, as each job checks it.
Result<std::string> require_directory(std::string_view path, std::string_view message) {
    std::string absolute = absolute_request_path(path);
    if (!is_directory(absolute)) return make_error(fmt::format("{}{}", message, absolute));
    return absolute;
}

std::unexpected<std::string> no_engine(std::string_view engine, std::string const& model_path) {
    return make_error(fmt::format("No {} engine is available in this runtime to load the model at: {}",
                                  engine, model_path));
}

constexpr std::string_view kModelPathMessage = "Model path must be an existing directory: ";
constexpr std::string_view kModelDirectoryMessage = "Model directory does not exist: ";

template <class Job, class Fn>
class FnRunner final : public JobRunner<Job> {
public:
    explicit FnRunner(Fn fn) : m_fn(std::move(fn)) {}
    Result<typename Job::Response> run(typename Job::Request const& request) override { return m_fn(request); }

private:
    Fn m_fn;
};

template <class Job, class Fn>
std::shared_ptr<JobRunner<Job>> runner_from(Fn fn) {
    return std::make_shared<FnRunner<Job, Fn>>(std::move(fn));
}

}  // namespace

template <>
std::shared_ptr<WhisperRunner> make_unloadable_model_runner<WhisperJob>() {
    return runner_from<WhisperJob>([](TarnikWhisperRequest const& r) -> Result<TarnikWhisperResponse> {
        return no_engine("Whisper", TRY(require_directory(r.model, kModelPathMessage)));
    });
}

template <>
std::shared_ptr<ParakeetRunner> make_unloadable_model_runner<ParakeetJob>() {
    return runner_from<ParakeetJob>([](TarnikParakeetRequest const& r) -> Result<TarnikParakeetResponse> {
        return no_engine("Parakeet", TRY(require_directory(r.model, kModelPathMessage)));
    });
}

template <>
std::shared_ptr<F5TtsRunner> make_unloadable_model_runner<F5TtsJob>() {
    return runner_from<F5TtsJob>([](TarnikF5Request const& r) -> Result<TarnikF5Response> {
        return no_engine("F5-TTS", TRY(require_directory(r.modelDir, kModelDirectoryMessage)));
    });
}

template <>
std::shared_ptr<ChatterboxRunner> make_unloadable_model_runner<ChatterboxJob>() {
    return runner_from<ChatterboxJob>([](TarnikChatterboxRequest const& r) -> Result<TarnikChatterboxResponse> {
        return no_engine("Chatterbox", TRY(require_directory(r.modelDir, kModelDirectoryMessage)));
    });
}

template <>
std::shared_ptr<W2V2AlignRunner> make_unloadable_model_runner<W2V2AlignJob>() {
    return runner_from<W2V2AlignJob>([](TarnikW2V2AlignRequest const& r) -> Result<TarnikW2V2AlignResponse> {
        return no_engine("wav2vec2", TRY(require_directory(r.modelDir, kModelDirectoryMessage)));
    });
}

template <>
std::shared_ptr<Gemma3Runner> make_unloadable_model_runner<Gemma3Job>() {
    return runner_from<Gemma3Job>([](TarnikGemma3Request const& r) -> Result<TarnikGemma3Response> {
        return no_engine("Gemma 3", TRY(require_directory(r.model, kModelPathMessage)));
    });
}

template <>
std::shared_ptr<DisfluencyBertRunner> make_unloadable_model_runner<DisfluencyBertJob>() {
    return runner_from<DisfluencyBertJob>(
        [](TarnikDisfluencyBertRequest const& r) -> Result<TarnikDisfluencyBertResponse> {
            std::string model_dir = TRY(require_directory(r.modelDir, kModelPathMessage));
            std::string package = r.coreMLPackagePath
                                      ? *r.coreMLPackagePath
                                      : (fs::path(model_dir) / "DisfluencyTagger.mlpackage").string();
            std::string package_path =
                TRY(require_directory(package, "Core ML package must be an existing directory: "));
            bool any_sentence = false;
            for (auto const& input : r.inputs)
                if (input.find_first_not_of(" \t\n\r\v\f") != std::string::npos) any_sentence = true;
            if (!any_sentence) return make_error("At least one non-empty input sentence is required.");
            return no_engine("disfluency tagger", package_path);
        });
}

template <>
std::shared_ptr<SileroVadRunner> make_unloadable_model_runner<SileroVadJob>() {
    return runner_from<SileroVadJob>([](TarnikSileroVadRequest const& r) -> Result<TarnikSileroVadResponse> {
        return no_engine("Silero VAD",
                         TRY(require_directory(r.modelPath,
                                               "Silero VAD model path must be an existing .mlpackage directory: ")));
    });
}

template <class Job>
std::string run_job_request(std::string_view request_text) {
    Result<typename Job::Response> result = [&]() -> Result<typename Job::Response> {
        Json json = TRY(parse_json_text(request_text));
        auto request = TRY(Job::Request::decode(json, ""));
        auto runner = RunnerSlot<Job>::current();
        // Nothing may unwind through the C boundary: a runner's stray exception is its failure.
        try {
            return runner->run(request);
        } catch (std::exception const& e) {
            return make_error(e.what());
        } catch (...) {
            return make_error(fmt::format("{} failed with an unknown error", Job::entry_point));
        }
    }();
    if (!result) return encode_failure_envelope(TarnikError{result.error(), Job::error_code});
    try {
        return encode_success_envelope(to_reply_json(*result));
    } catch (...) {
        return std::string(kEncodeFailedReply);
    }
}

template std::string run_job_request<WhisperJob>(std::string_view);
template std::string run_job_request<ParakeetJob>(std::string_view);
template std::string run_job_request<F5TtsJob>(std::string_view);
template std::string run_job_request<ChatterboxJob>(std::string_view);
template std::string run_job_request<W2V2AlignJob>(std::string_view);
template std::string run_job_request<Gemma3Job>(std::string_view);
template std::string run_job_request<DisfluencyBertJob>(std::string_view);
template std::string run_job_request<SileroVadJob>(std::string_view);

}  // namespace tarnik::bridge
