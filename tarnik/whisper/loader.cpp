#include "tarnik/whisper/loader.h"

#include <system_error>

#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/tensor/npz.h"
#include "platform/tensor/safetensors.h"

namespace tarnik::whisper {

namespace stdfs = std::filesystem;
using platform::fail;

namespace {

constexpr char const* kFileKey = "decoder.positional_embedding";
constexpr char const* kParamKey = "decoder.positionalEmbedding";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

int64_t parameter_count(WhisperModelDimensions const& d) {
    auto block = [](int64_t w, bool cross) { return (cross ? 2 : 1) * (4 * w * w + 3 * w + 2 * w) + 8 * w * w + 5 * w + 2 * w; };
    int64_t enc = d.nAudioState * 3 * d.nMels + d.nAudioState + d.nAudioState * 3 * d.nAudioState + d.nAudioState +
                  d.nAudioLayer * block(d.nAudioState, false) + 2 * d.nAudioState;
    int64_t dec = d.nVocab * d.nTextState + d.nTextCtx * d.nTextState + d.nTextLayer * block(d.nTextState, true) +
                  2 * d.nTextState;
    // The encoder's positional table is computed, not read, but it is as large as a parameter.
    return enc + dec + d.nAudioCtx * d.nAudioState;
}

}  // namespace

Result<void> checkDimensions(WhisperModelDimensions const& d) {
    struct Size {
        char const* key;
        int64_t value;
        int64_t limit;
    };
    for (Size s : {Size{"n_mels", d.nMels, 1 << 20}, Size{"n_audio_ctx", d.nAudioCtx, 1 << 20},
                   Size{"n_audio_state", d.nAudioState, 1 << 20}, Size{"n_audio_head", d.nAudioHead, 1 << 20},
                   Size{"n_audio_layer", d.nAudioLayer, 1 << 20}, Size{"n_vocab", d.nVocab, 1 << 24},
                   Size{"n_text_ctx", d.nTextCtx, 1 << 20}, Size{"n_text_state", d.nTextState, 1 << 20},
                   Size{"n_text_head", d.nTextHead, 1 << 20}, Size{"n_text_layer", d.nTextLayer, 1 << 20}}) {
        if (s.value < 1 || s.value > s.limit)
            return fail("Invalid Whisper config.json: {} must be between 1 and {}, got {}", s.key, s.limit, s.value);
    }
    if (d.nAudioState % d.nAudioHead != 0)
        return fail("Invalid Whisper config.json: n_audio_state {} is not divisible by n_audio_head {}", d.nAudioState,
                    d.nAudioHead);
    if (d.nTextState % d.nTextHead != 0)
        return fail("Invalid Whisper config.json: n_text_state {} is not divisible by n_text_head {}", d.nTextState,
                    d.nTextHead);
    if (d.nAudioState % 2 != 0 || d.nAudioState < 4)
        return fail("Invalid Whisper config.json: n_audio_state must be even and at least 4, got {}", d.nAudioState);
    if (d.nMels != 80 && d.nMels != 128)
        return fail("Invalid Whisper config.json: n_mels must be 80 or 128 (the mel filter tables), got {}", d.nMels);
    return {};
}

Result<WhisperModelDimensions> loadDimensions(stdfs::path const& dir) {
    stdfs::path config = dir / "config.json";
    std::string text = TRY(platform::fs::read_file(config, {.max_bytes = platform::fs::kMaxSettingsBytes}));
    auto dims = platform::json::read_text<WhisperModelDimensions>(text);
    if (!dims) return fail("Invalid Whisper config.json at {}: {}", config.string(), dims.error());
    TRY_VOID(checkDimensions(*dims));
    return *dims;
}

Result<std::shared_ptr<WhisperModel const>> loadModel(stdfs::path const& dir, pt::Dtype dtype) {
    WhisperModelDimensions dims = TRY(loadDimensions(dir));
    stdfs::path safetensors = dir / "weights.safetensors";
    stdfs::path npz = dir / "weights.npz";
    std::error_code ec;
    stdfs::path chosen;
    if (stdfs::exists(safetensors, ec)) chosen = safetensors;
    else if (stdfs::exists(npz, ec)) chosen = npz;
    else return fail("Whisper model weights not found in {}: expected weights.safetensors or weights.npz", dir.string());

    // Every parameter is in the file at least in a 16-bit type, so a file holds at most half as many
    // values as it has bytes. Sizes in config.json that would need twice that are refused before
    // the network is allocated (a missing tensor short of that is named by the update below).
    uintmax_t file_bytes = stdfs::file_size(chosen, ec);
    if (ec) return fail("Failed to read '{}': {}", chosen.string(), ec.message());
    if (uintmax_t(parameter_count(dims)) > file_bytes)
        return fail("Whisper weights {} are too small for the sizes in config.json ({} parameters)", chosen.string(),
                    parameter_count(dims));

    std::map<std::string, pt::Tensor> tensors;
    if (chosen == safetensors) tensors = TRY(pt::read_safetensors(chosen)).tensors;
    else tensors = TRY(pt::read_npz(chosen));

    auto model = std::make_shared<WhisperModel>(dims, dtype);
    if (!tensors.contains(kFileKey)) return fail("Whisper weights {}: missing tensor \"{}\"", chosen.string(), kFileKey);
    pt::ParameterMap params;
    std::optional<pt::Tensor> heads;
    for (auto& [key, value] : tensors) {
        if (key == "alignment_heads") {
            heads = value;
            continue;
        }
        params.emplace(replace_all(key, kFileKey, kParamKey), value);
    }
    pt::UpdateOptions options;
    options.unknown_keys = pt::UnknownKeys::ignore;
    options.missing = pt::MissingParameters::error;
    options.dtypes = pt::DtypeRule::convert_floats;
    if (auto updated = model->update(params, options); !updated)
        return fail("Whisper weights {}: {}", chosen.string(), replace_all(updated.error(), kParamKey, kFileKey));
    if (heads) model->setAlignmentHeads(*heads);
    return std::shared_ptr<WhisperModel const>(std::move(model));
}

}  // namespace tarnik::whisper
