#include "tarnik/s3gen/token2mel.h"

#include <fmt/format.h>

#include "platform/tensor/ops.h"
#include "tarnik/chatterbox/dsp.h"
#include "tarnik/chatterbox/resample.h"

namespace tarnik::s3gen {

Result<S3GenRefDict> S3GenRefDict::from_gen(chatterbox::ChatterboxGenRef const& gen) {
    auto get = [&](char const* key, pt::Dtype dtype) -> Result<pt::Tensor> {
        auto it = gen.find(key);
        if (it == gen.end() || !it->second.valid())
            return std::unexpected(fmt::format("conds missing required gen key: {}", key));
        return pt::astype(it->second, dtype);
    };
    S3GenRefDict d;
    d.prompt_token = TRY(get("prompt_token", pt::Dtype::i32));
    d.prompt_token_len = TRY(get("prompt_token_len", pt::Dtype::i32));
    d.prompt_feat = TRY(get("prompt_feat", pt::Dtype::f32));
    d.prompt_feat_len = TRY(get("prompt_feat_len", pt::Dtype::i32));
    d.embedding = TRY(get("embedding", pt::Dtype::f32));
    return d;
}

chatterbox::ChatterboxGenRef S3GenRefDict::to_gen() const {
    return {{"prompt_token", prompt_token},
            {"prompt_token_len", prompt_token_len},
            {"prompt_feat", prompt_feat},
            {"prompt_feat_len", prompt_feat_len},
            {"embedding", embedding}};
}

Result<pt::Tensor> campplus_inference(S3GenXvectorCAMPPlus const& campplus, pt::Tensor const& wav16k) {
    pt::Tensor wav = wav16k.ndim() == 1 ? pt::expand_dims(wav16k, 0) : wav16k;
    if (wav.ndim() != 2) return std::unexpected("CAMPPlus: the waveform must have one or two axes");
    if (wav.shape(1) < 400)
        return std::unexpected(fmt::format(
            "CAMPPlus: {} samples at 16 kHz are shorter than one 25 ms filter-bank window (400 samples)",
            wav.shape(1)));
    std::vector<pt::Tensor> rows;
    int64_t frames = 0;
    for (int64_t b = 0; b < wav.shape(0); ++b) {
        pt::Tensor f = chatterbox::kaldiFbank(pt::slice(wav, 0, b, b + 1), S3_SR, 80, 25.0f, 10.0f);
        f = f - pt::mean(f, 0, true);
        frames = std::max(frames, f.shape(0));
        rows.push_back(f);
    }
    for (auto& r : rows) r = pt::pad_axis(r, 0, 0, frames - r.shape(0));
    return campplus.forward(pt::stack(rows, 0));
}

S3GenS3Token2Mel::S3GenS3Token2Mel(S3GenSizes const& s) : m_sizes(s) {
    add_child("speaker_encoder", std::make_shared<S3GenXvectorCAMPPlus>(s.campplus));
    add_child("flow", std::make_shared<S3GenCausalMaskedDiffWithXvec>(s));
}

S3GenXvectorCAMPPlus const& S3GenS3Token2Mel::speaker_encoder() const {
    return static_cast<S3GenXvectorCAMPPlus const&>(*child("speaker_encoder"));
}
S3GenCausalMaskedDiffWithXvec const& S3GenS3Token2Mel::flow() const {
    return static_cast<S3GenCausalMaskedDiffWithXvec const&>(*child("flow"));
}
S3GenCausalMaskedDiffWithXvec& S3GenS3Token2Mel::flow() {
    return static_cast<S3GenCausalMaskedDiffWithXvec&>(*child("flow"));
}

Result<S3GenRefDict> S3GenS3Token2Mel::embed_ref_dict(pt::Tensor const& ref_wav, int ref_sr,
                                                      pt::Tensor const& ref_speech_tokens) const {
    pt::Tensor wav = pt::astype(ref_wav.ndim() == 1 ? pt::expand_dims(ref_wav, 0) : ref_wav, pt::Dtype::f32);
    pt::Tensor wav24 = wav;
    if (ref_sr != S3GEN_SR)
        wav24 =
            pt::expand_dims(TRY(chatterbox::s3gen_resampleAudio(pt::squeeze(wav, 0), ref_sr, S3GEN_SR)), 0);
    // The mel frames reflect-pad 720 samples on each side: fewer samples cannot make one frame.
    if (wav24.shape(1) < 721)
        return std::unexpected(fmt::format(
            "S3Gen: the reference clip has {} samples at 24 kHz, fewer than the 721 one mel frame needs",
            wav24.shape(1)));
    pt::Tensor mel = chatterbox::ChatterboxDSP::computeMelSpectrogram(wav24, 1920, 80, S3GEN_SR, 480, 1920, 0,
                                                                      8000, false);
    pt::Tensor feat = pt::contiguous(pt::swapaxes(mel, 1, 2));  // [1, T, 80]
    pt::Tensor wav16 = TRY(chatterbox::s3gen_resampleAudio(pt::squeeze(wav, 0), ref_sr, S3_SR));
    pt::Tensor embedding = TRY(campplus_inference(speaker_encoder(), wav16));
    pt::Tensor tokens =
        pt::astype(ref_speech_tokens.ndim() == 1 ? pt::expand_dims(ref_speech_tokens, 0) : ref_speech_tokens,
                   pt::Dtype::i32);
    int64_t T = feat.shape(1), Nt = tokens.shape(1), h = T / 2;
    if (Nt < h)
        feat = pt::slice(feat, 1, 0, 2 * Nt);
    else if (Nt > h)
        tokens = pt::slice(tokens, 1, 0, h);
    S3GenRefDict d;
    d.prompt_token = pt::contiguous(tokens);
    d.prompt_token_len = pt::full({1}, double(tokens.shape(1)), pt::Dtype::i32);
    d.prompt_feat = pt::contiguous(feat);
    d.prompt_feat_len = pt::full({1}, double(feat.shape(1)), pt::Dtype::i32);
    d.embedding = embedding;
    return d;
}

Result<chatterbox::ChatterboxGenRef> S3GenS3Token2Mel::embed_ref(pt::Tensor const& wav24k, int sample_rate,
                                                                 pt::Tensor const& tokens) const {
    return TRY(embed_ref_dict(wav24k, sample_rate, tokens)).to_gen();
}

Result<pt::Tensor> S3GenS3Token2Mel::flow_inference(pt::Tensor const& speech_tokens, S3GenRefDict const& ref,
                                                    bool finalize) const {
    pt::Tensor tokens = speech_tokens.ndim() == 1 ? pt::expand_dims(speech_tokens, 0) : speech_tokens;
    return flow().inference(pt::astype(tokens, pt::Dtype::i32), ref.prompt_token, ref.prompt_feat,
                            ref.embedding, finalize);
}

}  // namespace tarnik::s3gen
