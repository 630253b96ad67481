#include "src/whisper_backend/whisper_backend.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "morvel/whisper/transcribe.h"
#include "platform/fs/process_paths.h"
#include "platform/tokenizers/unicode.h"
#include "src/bridge/tarnik_bridge.h"
#include "src/models/catalogue.h"

namespace fendra::whisper_backend {

namespace fs = std::filesystem;

namespace {

models::AppDataDirFn app_data_dir_of(platform::shell::App& app) {
    return [&app] { return app.app_data_dir(); };
}

bool entry_exists(fs::path const& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// The model directory of `model_id`, required to exist and, for the texts handed to engines,
// to be UTF-8.
Result<std::string> existing_model_dir(models::AppDataDirFn const& app_data_dir, std::string const& model_id) {
    fs::path dir = TRY(models::get_model_path(app_data_dir, model_id));
    if (!entry_exists(dir)) return platform::fail("Model '{}' is not downloaded at {}", model_id, dir.string());
    return dir.string();
}

std::optional<std::string> env_text(char const* name) {
    char const* value = std::getenv(name);
    if (!value) return std::nullopt;
    std::string text(value);
    if (!platform::tokenizers::unicode::is_valid_utf8(text)) return std::nullopt;
    return text;
}

struct ProgressRegistry {
    std::mutex mutex;
    std::map<std::string, ActiveWhisperProgressContext> contexts;
};

ProgressRegistry& progress_registry() {
    static ProgressRegistry registry;
    return registry;
}

std::atomic<uint64_t> NEXT_WHISPER_PROGRESS_JOB_ID{1};

Result<std::string> whisper_assets_dir(platform::shell::App& app) {
    std::optional<fs::path> resources;
    if (auto shell_dir = app.resource_dir()) resources = *shell_dir;
    else resources = platform::fs::RESOURCE_DIR.get();
    if (!resources)
        return platform::fail("Cannot resolve the application resource directory for the Whisper assets");
    fs::path assets = *resources / "tarnik_tarnik.bundle" / "Contents" / "Resources";
    std::error_code ec;
    if (!fs::is_directory(assets, ec)) return platform::fail("Whisper assets directory is missing: {}", assets.string());
    std::string text = assets.string();
    if (!platform::tokenizers::unicode::is_valid_utf8(text)) return platform::fail("Invalid Whisper assets path (not UTF-8)");
    return text;
}

// Registers a progress context for the length of one bridge job.
class ProgressRegistration {
public:
    ProgressRegistration(platform::shell::App& app, std::optional<ProgressTarget> const& target) {
        if (!target) return;
        m_id = next_whisper_progress_job_id();
        register_whisper_progress_context(*m_id, app, *target);
    }
    ~ProgressRegistration() {
        if (m_id) unregister_whisper_progress_context(*m_id);
    }
    ProgressRegistration(ProgressRegistration const&) = delete;
    ProgressRegistration& operator=(ProgressRegistration const&) = delete;
    std::optional<std::string> const& id() const { return m_id; }

private:
    std::optional<std::string> m_id;
};

}  // namespace

Result<SelectedTranscribeModel> resolve_selected_transcribe_model(models::AppDataDirFn const& app_data_dir) {
    auto group = TRY(models::get_model_group(app_data_dir, "transcribe"));
    if (!group) return platform::fail("No {} model group selected", "transcribe");
    if (group->models.empty()) return platform::fail("Model group '{}' in '{}' has no models", group->id, "transcribe");
    models::ModelInGroup const* chosen = &group->models.front();
    for (auto const& model : group->models) {
        if (model.primary) {
            chosen = &model;
            break;
        }
    }
    fs::path dir = TRY(models::get_model_path(app_data_dir, chosen->id));
    if (!entry_exists(dir)) return platform::fail("Model '{}' is not downloaded at {}", chosen->id, dir.string());
    if (chosen->type != "whisper" && chosen->type != "parakeet-tdt")
        return platform::fail("Selected transcribe model type '{}' is not supported", chosen->type);
    std::string text = dir.string();
    if (!platform::tokenizers::unicode::is_valid_utf8(text)) return platform::fail("Invalid transcribe model path");
    return SelectedTranscribeModel{chosen->id, std::move(text), chosen->type == "parakeet-tdt"};
}

Result<std::string> resolve_model_path_by_type_in_category(models::AppDataDirFn const& app_data_dir,
                                                           std::string_view category, std::string_view model_type) {
    auto group = TRY(models::get_model_group(app_data_dir, category));
    if (!group) return platform::fail("No {} model group selected", category);
    models::ModelInGroup const* chosen = nullptr;
    for (auto const& model : group->models) {
        if (model.type == model_type) {
            chosen = &model;
            break;
        }
    }
    if (!chosen) return platform::fail("Model group '{}' in '{}' has no {} model", group->id, category, model_type);
    std::string dir = TRY(existing_model_dir(app_data_dir, chosen->id));
    if (!platform::tokenizers::unicode::is_valid_utf8(dir)) return platform::fail("Invalid {} model path", model_type);
    return dir;
}

Result<std::string> resolve_wav2vec2_model_path(models::AppDataDirFn const& app_data_dir) {
    return resolve_model_path_by_type_in_category(app_data_dir, "basics", "wav2vec2");
}

Result<std::string> resolve_silero_vad_model_path(models::AppDataDirFn const& app_data_dir) {
    std::string dir = TRY(existing_model_dir(app_data_dir, std::string(kSileroVadModelId)));
    fs::path package = fs::path(dir) / kSileroVadPackageName;
    if (!entry_exists(package)) return platform::fail("Silero VAD CoreML package was not found at {}", package.string());
    std::string text = package.string();
    if (!platform::tokenizers::unicode::is_valid_utf8(text)) return platform::fail("Invalid Silero VAD CoreML package path");
    return text;
}

Result<SelectedTranscribeModel> resolve_selected_transcribe_model(platform::shell::App& app) {
    return resolve_selected_transcribe_model(app_data_dir_of(app));
}
Result<std::string> resolve_model_path_by_type_in_category(platform::shell::App& app, std::string_view category,
                                                           std::string_view model_type) {
    return resolve_model_path_by_type_in_category(app_data_dir_of(app), category, model_type);
}
Result<std::string> resolve_wav2vec2_model_path(platform::shell::App& app) {
    return resolve_wav2vec2_model_path(app_data_dir_of(app));
}
Result<std::string> resolve_silero_vad_model_path(platform::shell::App& app) {
    return resolve_silero_vad_model_path(app_data_dir_of(app));
}

bool whisper_impl_selects_morvel() {
    auto value = env_text("FENDRA_WHISPER_IMPL");
    if (!value) return false;
    std::string lowered = *value;
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lowered == "gpu";
}

Result<std::optional<double>> hallucination_silence_threshold_from_env() {
    auto value = env_text("FENDRA_WHISPER_HALLUCINATION_SILENCE_THRESHOLD");
    if (!value) return std::optional<double>();
    if (value->find_first_not_of(" \t\n\r\f\v") == std::string::npos) return std::optional<double>();
    std::string_view text = *value;
    // from_chars takes no leading '+', which the usual decimal notation allows.
    if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
    double number = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number, std::chars_format::general);
    if (text.empty() || ec == std::errc::invalid_argument || end != text.data() + text.size())
        return platform::fail("Invalid hallucination silence threshold: invalid float literal");
    if (ec == std::errc::result_out_of_range) number = std::signbit(number) || text[0] == '-' ? -HUGE_VAL : HUGE_VAL;
    if (!std::isfinite(number))
        return platform::fail("Invalid hallucination silence threshold: {} is not a finite number", *value);
    return std::optional<double>(number);
}

std::string next_whisper_progress_job_id() {
    return fmt::format("whisper-progress-{}", NEXT_WHISPER_PROGRESS_JOB_ID.fetch_add(1));
}

void register_whisper_progress_context(std::string const& job_id, platform::shell::App& app, ProgressTarget target) {
    auto& registry = progress_registry();
    std::lock_guard lock(registry.mutex);
    registry.contexts.insert_or_assign(job_id, ActiveWhisperProgressContext{&app, target});
}

void unregister_whisper_progress_context(std::string const& job_id) {
    auto& registry = progress_registry();
    std::lock_guard lock(registry.mutex);
    registry.contexts.erase(job_id);
}

std::optional<ActiveWhisperProgressContext> whisper_progress_context(std::string const& job_id) {
    auto& registry = progress_registry();
    std::lock_guard lock(registry.mutex);
    auto it = registry.contexts.find(job_id);
    if (it == registry.contexts.end()) return std::nullopt;
    return it->second;
}

std::size_t whisper_progress_context_count() {
    auto& registry = progress_registry();
    std::lock_guard lock(registry.mutex);
    return registry.contexts.size();
}

Result<void> run_whisper_transcribe(platform::shell::App& app, TranscribeOptions options,
                                    std::optional<ProgressTarget> progress) {
    auto selected = TRY(resolve_selected_transcribe_model(app));
    options.model = selected.model_dir;
    std::optional<int32_t> chunks;
    if (options.first_chunk_only) chunks = 1;

    if (selected.is_parakeet) {
        std::string vad_path = TRY(resolve_silero_vad_model_path(app));
        ProgressRegistration registration(app, progress);
        tarnik_bridge::ParakeetRequest request{
            .jobId = registration.id(),
            .input = options.audio,
            .output = options.output,
            .model = options.model,
            .language = options.language,
            .task = options.task,
            .debugInfo = options.include_tokens,
            .wordTimestamps = options.word_timestamps,
            .chunks = chunks,
            .vadModel = std::string("silero"),
            .vadModelPath = std::move(vad_path),
        };
        std::printf("DEBUG: running the runtime's Parakeet job through the bridge\n");
        std::fflush(stdout);
        TRY(tarnik_bridge::run_parakeet(request));
        return {};
    }

    if (whisper_impl_selects_morvel()) {
        auto engine = MorvelEngineSlot::current();
        auto done = (*engine)(options);
        if (!done) return platform::fail("Morvel Whisper transcription failed: {}", done.error().text());
        return {};
    }

    std::string wav2vec2_dir = TRY(resolve_wav2vec2_model_path(app));
    std::string assets_dir = TRY(whisper_assets_dir(app));
    auto threshold = TRY(hallucination_silence_threshold_from_env());
    std::string vad_path = TRY(resolve_silero_vad_model_path(app));
    ProgressRegistration registration(app, progress);
    tarnik_bridge::WhisperRequest request{
        .jobId = registration.id(),
        .input = options.audio,
        .output = options.output,
        .model = options.model,
        .temperature = options.temperature,
        .initialPrompt = options.initial_prompt,
        .language = options.language,
        .task = options.task,
        .debugInfo = options.include_tokens,
        .hallucinationSilenceThreshold = threshold,
        .wordTimestamps = options.word_timestamps,
        .chunks = chunks,
        .vadModel = std::string("silero"),
        .vadModelPath = std::move(vad_path),
        .wav2vec2ModelDir = std::move(wav2vec2_dir),
        .whisperAssetsDir = std::move(assets_dir),
    };
    std::printf("DEBUG: running the runtime's Whisper job through the bridge\n");
    std::fflush(stdout);
    TRY(tarnik_bridge::run_whisper(request));
    return {};
}

std::atomic<std::shared_ptr<MorvelEngine const>>& MorvelEngineSlot::slot() {
    static std::atomic<std::shared_ptr<MorvelEngine const>> s;
    return s;
}

std::shared_ptr<MorvelEngine const> MorvelEngineSlot::current() {
    auto engine = slot().load();
    if (engine) return engine;
    static auto const real = std::make_shared<MorvelEngine const>(
        [](TranscribeOptions const& options) { return morvel::whisper::transcribe::transcribe(options); });
    return real;
}

std::shared_ptr<MorvelEngine const> MorvelEngineSlot::install(std::shared_ptr<MorvelEngine const> engine) {
    return slot().exchange(std::move(engine));
}

}  // namespace fendra::whisper_backend
