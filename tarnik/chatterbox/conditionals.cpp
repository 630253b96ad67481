#include "tarnik/chatterbox/conditionals.h"

#include <system_error>

#include "platform/tensor/safetensors.h"
#include "tarnik/chatterbox/config.h"
#include "tarnik/chatterbox/resample.h"
#include "tarnik/chatterbox/s3_tokenizer.h"
#include "tarnik/chatterbox/voice_encoder.h"

namespace tarnik::chatterbox {

namespace tn = platform::tensor;
using platform::fail;

namespace {

constexpr int64_t kS3Rate = 16000;
constexpr int64_t kGenRate = 24000;
constexpr int64_t kEncCondLen = 96000;   // 6 s at 16 kHz: T3's prompt
constexpr int64_t kDecCondLen = 240000;  // 10 s at 24 kHz: the generator's reference
constexpr int64_t kSpeakerWidth = 256;

Tensor first_samples(Tensor const& x, int64_t n) { return x.shape(0) > n ? tn::slice(x, 0, 0, n) : x; }

// The speech codes of a 16 kHz clip [N] as i32 [1, K].
Tensor speech_tokens(ChatterboxS3TokenizerV2 const& tokenizer, Tensor const& clip16k) {
    Tensor mel = tn::expand_dims(ChatterboxS3TokenizerUtils::logMelSpectrogram(clip16k, 128, 0), 0);
    Tensor lens = tn::from_vector<int32_t>({int32_t(mel.shape(2))}, {1});
    auto codes = tokenizer.quantize(mel, lens);
    int64_t const k = codes.code_len.to_vector<int64_t>()[0];
    return tn::astype(tn::slice(codes.code, 1, 0, k), tn::Dtype::i32);
}

bool integral_values(Tensor const& t) {
    if (!tn::is_floating(t.dtype())) return true;
    Tensor f = tn::astype(t, tn::Dtype::f32);
    return tn::all(tn::equal(f, tn::floor(f))).item<bool>();
}

}  // namespace

Result<ChatterboxConditionals> prepare_conditionals(Tensor const& ref_wav, int64_t ref_sr, float exaggeration,
                                                    ChatterboxT3Config const& t3_hp,
                                                    ChatterboxS3TokenizerV2 const& s3_tokenizer,
                                                    ReferenceEmbedder const& s3gen,
                                                    ChatterboxVoiceEncoder const& voice_encoder, tn::Dtype dtype) {
    Tensor wav = ref_wav.ndim() == 2 && ref_wav.shape(0) == 1 ? tn::squeeze(ref_wav, 0) : ref_wav;
    if (wav.ndim() != 1)
        return fail("reference audio must be one channel of samples, got shape {}", tn::shape_string(ref_wav.shape()));
    wav = tn::astype(wav, tn::Dtype::f32);

    Tensor wav24 = ref_sr == kGenRate ? wav : TRY(s3gen_resampleAudio(wav, ref_sr, kGenRate));
    wav24 = first_samples(wav24, kDecCondLen);
    Tensor ref16 = TRY(s3gen_resampleAudio(wav24, kGenRate, kS3Rate));
    Tensor wav16 = ref_sr == kS3Rate ? wav : TRY(s3gen_resampleAudio(wav, ref_sr, kS3Rate));
    Tensor prompt_clip = first_samples(wav16, kEncCondLen);

    ChatterboxGenRef gen = TRY(s3gen.embed_ref(wav24, int(kGenRate), speech_tokens(s3_tokenizer, ref16)));
    for (auto& [name, value] : gen) {
        bool const counts = name == "prompt_token" || name == "prompt_token_len" || name == "prompt_feat_len";
        value = tn::astype(value, counts ? tn::Dtype::i32 : dtype);
    }

    Tensor prompt = speech_tokens(s3_tokenizer, prompt_clip);
    int64_t const keep = std::min(prompt.shape(1), std::max<int64_t>(t3_hp.speech_cond_prompt_len, 0));
    prompt = tn::slice(prompt, 1, 0, keep);

    Tensor embeds = TRY(voice_encoder.embedsFromWavs({wav16}, kS3Rate, false, 32, 20.0f, 0.5f, std::nullopt, 0.8f));
    Tensor speaker = tn::astype(tn::mean(embeds, 0, true), dtype);
    Tensor emotion = tn::astype(tn::ones({1, 1, 1}) * double(exaggeration), dtype);

    return ChatterboxConditionals{
        .t3 = {.speaker_emb = speaker, .cond_prompt_speech_tokens = prompt, .emotion_adv = emotion},
        .gen = std::move(gen)};
}

Result<ChatterboxConditionals> load_conditionals(std::filesystem::path const& model_dir, tn::Dtype dtype) {
    std::filesystem::path const path = model_dir / kCondsFile;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return fail("conds.safetensors not found at {}", path.string());
    tn::SafetensorsContents contents = TRY(tn::read_safetensors(path));
    auto const& t = contents.tensors;

    ChatterboxConditionals c;
    if (auto it = t.find("t3.speaker_emb"); it != t.end()) {
        if (it->second.size() != kSpeakerWidth || !tn::is_floating(it->second.dtype()))
            return fail("{}: tensor \"t3.speaker_emb\" has shape {}, expected [1, 256]", path.string(),
                        tn::shape_string(it->second.shape()));
        c.t3.speaker_emb = tn::astype(tn::reshape(it->second, {1, kSpeakerWidth}), dtype);
    } else {
        c.t3.speaker_emb = tn::zeros({1, kSpeakerWidth}, dtype);
    }
    if (auto it = t.find("t3.cond_prompt_speech_tokens"); it != t.end()) {
        Tensor tokens = it->second.ndim() == 1 ? tn::expand_dims(it->second, 0) : it->second;
        if (tokens.ndim() != 2 || tokens.shape(0) != 1 || !integral_values(tokens))
            return fail("{}: tensor \"t3.cond_prompt_speech_tokens\" must hold whole token ids [1, P], got {} {}",
                        path.string(), tn::dtype_name(tokens.dtype()), tn::shape_string(tokens.shape()));
        c.t3.cond_prompt_speech_tokens = tn::astype(tokens, tn::Dtype::i32);
    }
    if (auto it = t.find("t3.emotion_adv"); it != t.end()) {
        if (it->second.ndim() > 3 || it->second.size() == 0)
            return fail("{}: tensor \"t3.emotion_adv\" has shape {}, expected [1, 1, 1]", path.string(),
                        tn::shape_string(it->second.shape()));
        c.t3.emotion_adv = tn::astype(it->second, dtype);
    } else {
        c.t3.emotion_adv = tn::astype(tn::ones({1, 1, 1}) * 0.5, dtype);
    }
    for (auto const& [key, value] : t)
        if (key.starts_with("gen.")) c.gen.emplace(key.substr(4), tn::astype(value, dtype));
    if (!c.gen.contains("prompt_feat_len")) {
        if (auto it = c.gen.find("prompt_feat"); it != c.gen.end() && it->second.ndim() >= 2)
            c.gen.emplace("prompt_feat_len", tn::from_vector<int32_t>({int32_t(it->second.shape(1))}, {1}));
    }
    return c;
}

}  // namespace tarnik::chatterbox
