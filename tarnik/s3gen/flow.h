#pragma once

// Conditional flow matching: the flow model embeds prompt and new speech tokens, encodes them to
// one 80-channel condition frame per mel frame, and moves a fixed noise signal to mel frames in
// guided Euler steps of the estimator on a cosine time grid.

#include <functional>
#include <optional>

#include "platform/base/result.h"
#include "platform/tensor/module.h"
#include "tarnik/s3gen/encoder.h"
#include "tarnik/s3gen/estimator.h"
#include "tarnik/s3gen/sizes.h"

namespace tarnik::s3gen {

namespace pt = platform::tensor;

// (x, mask, mu, t, spks, cond, streaming) -> velocity, standing in for the estimator in tests.
using S3GenEstimatorFn =
    std::function<pt::Tensor(pt::Tensor const&, pt::Tensor const&, pt::Tensor const&, pt::Tensor const&,
                             pt::Tensor const&, pt::Tensor const&, bool)>;

// The cosine grid: n + 1 values 1 − cos(t · 1.5707963) for t evenly spaced from 0 to 1.
pt::Tensor s3gen_cosine_t_span(int n_timesteps);

class S3GenConditionalCFM : public pt::Module {
public:
    S3GenConditionalCFM(S3GenEstimatorSizes const& sizes, int64_t mel_bins);

    // Euler integration with classifier-free guidance (1.7 conditioned, −0.7 unconditioned).
    pt::Tensor solveEulerCFG(pt::Tensor const& x, pt::Tensor const& t_span, pt::Tensor const& mu,
                             pt::Tensor const& mask, pt::Tensor const& spks, pt::Tensor const& cond) const;

    S3GenConditionalDecoder const& estimator() const;

    float inference_cfg_rate = 0.7f;
    std::optional<S3GenEstimatorFn> estimatorOverride;
};

// Adds the stored noise `rand_noise` [1, 80, noise_frames], drawn from a generator of its own
// seeded with 0, so every synthesis starts from the same noise and no other draw is disturbed.
class S3GenCausalConditionalCFM : public S3GenConditionalCFM {
public:
    S3GenCausalConditionalCFM(S3GenEstimatorSizes const& sizes, int64_t mel_bins, int64_t noise_frames);
};

class S3GenCausalMaskedDiffWithXvec : public pt::Module {
public:
    explicit S3GenCausalMaskedDiffWithXvec(S3GenSizes const& sizes);

    // token [1, N], prompt_token [1, Np], prompt_feat [1, Tp, 80], embedding [1, 192] -> mel frames
    // [1, 80, T2] of the new tokens. More frames than the noise buffer holds is an error.
    Result<pt::Tensor> inference(pt::Tensor const& token, pt::Tensor const& prompt_token,
                                 pt::Tensor const& prompt_feat, pt::Tensor const& embedding, bool finalize,
                                 std::optional<int> n_timesteps = std::nullopt) const;

    S3GenTransformerUpsampleConformerEncoder const& encoder() const;
    S3GenCausalConditionalCFM& decoder();
    S3GenCausalConditionalCFM const& decoder() const;

private:
    S3GenSizes m_sizes;
};

}  // namespace tarnik::s3gen
