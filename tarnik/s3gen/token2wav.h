#pragma once

// The complete S3Gen model: the flow-matching token-to-mel stage, the F0 predictor and the HiFT
// vocoder, with the fixed 40 ms fade-in and the conversion of training checkpoints into this
// model's names and layouts.

#include <utility>

#include "platform/base/result.h"
#include "platform/tensor/module.h"
#include "platform/tensor/random.h"
#include "tarnik/s3gen/hift.h"
#include "tarnik/s3gen/sizes.h"
#include "tarnik/s3gen/token2mel.h"

namespace tarnik::s3gen {

namespace pt = platform::tensor;

// 480 zeros, then 480 values (cos(v) + 1) / 2 for v from π down to 0: 960 float32 values.
pt::Tensor s3gen_trim_fade();

// Multiplies the first 960 samples of wave [B, N] by the fade; a shorter waveform is returned as it is.
pt::Tensor s3gen_apply_trim_fade(pt::Tensor const& wave, pt::Tensor const& trim_fade);

class S3GenS3Token2Wav : public S3GenS3Token2Mel {
public:
    explicit S3GenS3Token2Wav(S3GenSizes const& sizes = S3GenSizes::shipped());
    S3GenS3Token2Wav(S3GenS3Token2Wav const&) = delete;
    S3GenS3Token2Wav& operator=(S3GenS3Token2Wav const&) = delete;

    S3GenHiFTGenerator const& mel2wav() const;
    S3GenConvRNNF0Predictor const& f0_predictor() const;

    // mel [1, 80, T] -> (waveform [1, 480·T], source) from the vocoder, unfaded.
    Result<std::pair<pt::Tensor, pt::Tensor>> hift_inference(pt::Tensor const& mel,
                                                             pt::Tensor const& cache_source,
                                                             pt::random::Generator& gen) const;

    // A training checkpoint's tensors in this model's names and layouts: weight normalisation folded,
    // sequential indices renamed, convolution kernels permuted; keys the model lacks are dropped
    // (".scales" and ".biases" of quantised layers are kept).
    pt::ParameterMap sanitize(pt::ParameterMap const& weights) const;

    // Tokens to faded waveform [1, samples] (the fade silences the first 20 ms and raises the next 20).
    Result<pt::Tensor> synthesize(pt::Tensor const& speech_tokens, S3GenRefDict const& ref_dict,
                                  bool finalize, pt::random::Generator& gen) const;
};

// The renaming rules of the checkpoint conversion, applied in order to one key (the F0 predictor's
// sequential renumbering only when `sequential_condnet`).
std::string s3gen_sanitize_key(std::string const& key, bool sequential_condnet);

}  // namespace tarnik::s3gen
