#include "tarnik/s3gen/flow.h"

#include <fmt/format.h>

#include <cmath>

#include "platform/tensor/nn.h"
#include "platform/tensor/ops.h"
#include "platform/tensor/random.h"

namespace tarnik::s3gen {

namespace {

pt::Module const& flow_sub(pt::Module const& m, char const* name) {
    pt::Module* c = m.child(name);
    TENSOR_CHECK(c != nullptr, "missing child module {}", name);
    return *c;
}

}  // namespace

pt::Tensor s3gen_cosine_t_span(int n) {
    std::vector<float> v(size_t(n) + 1);
    pt::Tensor lin = pt::linspace(0.0, 1.0, n + 1);
    std::vector<float> t = lin.to_vector<float>();
    for (size_t i = 0; i < t.size(); ++i) v[i] = 1.0f - std::cos(t[i] * 1.5707963f);
    return pt::from_vector(v);
}

S3GenConditionalCFM::S3GenConditionalCFM(S3GenEstimatorSizes const& sizes, int64_t mel_bins) {
    add_child("estimator", std::make_shared<S3GenConditionalDecoder>(sizes, mel_bins));
}

S3GenConditionalDecoder const& S3GenConditionalCFM::estimator() const {
    return static_cast<S3GenConditionalDecoder const&>(flow_sub(*this, "estimator"));
}

pt::Tensor S3GenConditionalCFM::solveEulerCFG(pt::Tensor const& x0, pt::Tensor const& t_span,
                                              pt::Tensor const& mu, pt::Tensor const& mask,
                                              pt::Tensor const& spks, pt::Tensor const& cond) const {
    std::vector<float> ts = pt::astype(t_span, pt::Dtype::f32).to_vector<float>();
    TENSOR_CHECK(ts.size() >= 2, "the time grid needs at least two values");
    int64_t B = x0.shape(0);
    pt::Tensor x = x0;
    float t = ts[0];
    float dt = ts[1] - ts[0];
    // The guidance factors in single precision, as the arrays they stand for.
    float const r = inference_cfg_rate;
    double const c_cond = double(1.0f + r), c_uncond = double(r);
    // The unconditioned half sees no encoder condition, no speaker and no prompt mel.
    pt::Tensor mask_in = pt::concatenate({mask, mask}, 0);
    pt::Tensor mu_in = pt::concatenate({mu, pt::zeros(mu.shape(), mu.dtype())}, 0);
    pt::Tensor spks_in = pt::concatenate({spks, pt::zeros(spks.shape(), spks.dtype())}, 0);
    pt::Tensor cond_in = pt::concatenate({cond, pt::zeros(cond.shape(), cond.dtype())}, 0);
    size_t n = ts.size() - 1;
    for (size_t k = 1; k <= n; ++k) {
        pt::Tensor x_in = pt::concatenate({x, x}, 0);
        pt::Tensor t_in = pt::full({2 * B}, t, pt::Dtype::f32);
        pt::Tensor v = estimatorOverride
                           ? (*estimatorOverride)(x_in, mask_in, mu_in, t_in, spks_in, cond_in, false)
                           : estimator().run(x_in, mask_in, mu_in, t_in, spks_in, cond_in);
        pt::Tensor v_c = pt::slice(v, 0, 0, B), v_u = pt::slice(v, 0, B, 2 * B);
        x = x + (v_c * c_cond - v_u * c_uncond) * double(dt);
        t = t + dt;
        if (k < n) dt = ts[k + 1] - t;
    }
    return x;
}

S3GenCausalConditionalCFM::S3GenCausalConditionalCFM(S3GenEstimatorSizes const& sizes, int64_t mel_bins,
                                                     int64_t noise_frames)
    : S3GenConditionalCFM(sizes, mel_bins) {
    pt::random::Generator noise(0);
    add_parameter("rand_noise", noise.normal({1, mel_bins, noise_frames}));
}

S3GenCausalMaskedDiffWithXvec::S3GenCausalMaskedDiffWithXvec(S3GenSizes const& s) : m_sizes(s) {
    add_child("input_embedding", std::make_shared<pt::Embedding>(s.flow.vocab_size, s.encoder.input_size));
    add_child("spk_embed_affine_layer", std::make_shared<pt::Linear>(s.flow.speaker_dim, s.flow.mel_bins));
    add_child("encoder", std::make_shared<S3GenTransformerUpsampleConformerEncoder>(s.encoder));
    add_child("encoder_proj", std::make_shared<pt::Linear>(s.encoder.output_size, s.flow.mel_bins));
    add_child("decoder",
              std::make_shared<S3GenCausalConditionalCFM>(s.estimator, s.flow.mel_bins, s.flow.noise_frames));
}

S3GenTransformerUpsampleConformerEncoder const& S3GenCausalMaskedDiffWithXvec::encoder() const {
    return static_cast<S3GenTransformerUpsampleConformerEncoder const&>(flow_sub(*this, "encoder"));
}

S3GenCausalConditionalCFM const& S3GenCausalMaskedDiffWithXvec::decoder() const {
    return static_cast<S3GenCausalConditionalCFM const&>(flow_sub(*this, "decoder"));
}

S3GenCausalConditionalCFM& S3GenCausalMaskedDiffWithXvec::decoder() {
    return static_cast<S3GenCausalConditionalCFM&>(*child("decoder"));
}

Result<pt::Tensor> S3GenCausalMaskedDiffWithXvec::inference(pt::Tensor const& token,
                                                            pt::Tensor const& prompt_token,
                                                            pt::Tensor const& prompt_feat,
                                                            pt::Tensor const& embedding, bool finalize,
                                                            std::optional<int> n_timesteps) const {
    if (token.ndim() != 2 || token.shape(0) != 1)
        return std::unexpected("S3Gen flow: the token batch must be 1");
    if (prompt_feat.ndim() != 3 || prompt_feat.shape(2) != m_sizes.flow.mel_bins)
        return std::unexpected(fmt::format("S3Gen flow: prompt_feat has shape {}, expected [1, T, {}]",
                                           pt::shape_string(prompt_feat.shape()), m_sizes.flow.mel_bins));
    int64_t L = prompt_token.shape(1) + token.shape(1);
    int64_t T = int64_t(m_sizes.flow.token_mel_ratio) * L;
    if (!finalize)
        T = std::max<int64_t>(0,
                              T - int64_t(m_sizes.encoder.pre_lookahead_len) * m_sizes.flow.token_mel_ratio);
    int64_t noise_frames = decoder().param("rand_noise").shape(2);
    if (T > noise_frames)
        return std::unexpected(fmt::format(
            "S3Gen flow: {} mel frames exceed the {}-frame noise buffer (prompt plus new speech is too long)",
            T, noise_frames));
    int64_t Tp = prompt_feat.shape(1);
    if (Tp > T)
        return std::unexpected(
            fmt::format("S3Gen flow: the prompt has {} mel frames but the tokens give only {}", Tp, T));

    pt::Tensor emb = pt::astype(embedding, pt::Dtype::f32);
    emb = emb / (pt::sqrt(pt::sum(pt::square(emb), 1, true)) + 1e-8);
    pt::Tensor spks = flow_sub(*this, "spk_embed_affine_layer")(emb);  // [1, 80]

    pt::Tensor all =
        pt::concatenate({pt::astype(prompt_token, pt::Dtype::i32), pt::astype(token, pt::Dtype::i32)}, 1);
    all = pt::clip(all, 0, double(m_sizes.flow.vocab_size - 1));
    pt::Tensor x = flow_sub(*this, "input_embedding")(all);  // [1, L, 512]; one utterance, no padding
    pt::Tensor lens = pt::full({1}, double(L), pt::Dtype::i32);
    pt::Tensor h = encoder().run(x, lens).first;  // [1, 2L, 512]
    if (!finalize) h = pt::slice(h, 1, 0, T);

    int64_t mel_len2 = T - Tp;
    pt::Tensor mu = pt::contiguous(pt::swapaxes(flow_sub(*this, "encoder_proj")(h), 1, 2));  // [1, 80, T]
    pt::Tensor conds = pt::concatenate(
        {pt::astype(prompt_feat, mu.dtype()), pt::zeros({1, mel_len2, m_sizes.flow.mel_bins}, mu.dtype())},
        1);
    conds = pt::contiguous(pt::swapaxes(conds, 1, 2));
    pt::Tensor mask = pt::ones({1, 1, T}, mu.dtype());
    pt::Tensor z = pt::contiguous(pt::slice(decoder().param("rand_noise"), 2, 0, T));
    pt::Tensor t_span = s3gen_cosine_t_span(n_timesteps.value_or(m_sizes.flow.n_timesteps));
    pt::Tensor feat = decoder().solveEulerCFG(z, t_span, mu, mask, spks, conds);
    return pt::contiguous(pt::slice(feat, 2, Tp, T));
}

}  // namespace tarnik::s3gen
