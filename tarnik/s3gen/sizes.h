#pragma once

// The widths and counts of the S3Gen networks. The shipped values are the defaults; `tiny()` shrinks
// the widths for tests but keeps every count that names a parameter key (layers, blocks, lists), the
// 80 mel bands, the 6561 speech tokens, the 192-value speaker vector and the 480 samples per frame.

#include <array>
#include <cstdint>

#include "platform/base/result.h"

namespace tarnik::s3gen {

using platform::Result;

inline constexpr int S3_SR = 16000;
inline constexpr int S3GEN_SR = 24000;
inline constexpr int SPEECH_VOCAB_SIZE = 6561;

struct S3GenEncoderSizes {
    int64_t input_size = 512;
    int64_t output_size = 512;
    int attention_heads = 8;
    int64_t linear_units = 2048;
    int pre_lookahead_len = 3;
    int upsample_stride = 2;
};

struct S3GenEstimatorSizes {
    int64_t channels = 256;  // the one U-Net level
    int attention_head_dim = 64;
    int num_heads = 8;
    int n_blocks = 4;  // transformer blocks per residual block
    int num_mid_blocks = 12;
};

struct S3GenFlowSizes {
    int64_t vocab_size = SPEECH_VOCAB_SIZE;
    int64_t mel_bins = 80;
    int64_t speaker_dim = 192;
    int token_mel_ratio = 2;
    int n_timesteps = 10;
    int64_t noise_frames = 15000;  // 300 s of mel frames
};

struct S3GenHiFTSizes {
    int64_t base_channels = 512;
    int64_t f0_channels = 512;  // the F0 predictor's condition width
    int nb_harmonics = 8;
    int n_fft = 16;
    int hop_len = 4;
    std::array<int, 3> upsample_rates{8, 5, 3};
    std::array<int, 3> upsample_kernels{16, 11, 7};
    std::array<int, 3> resblock_kernels{3, 7, 11};
    std::array<int, 3> resblock_dilations{1, 3, 5};
    std::array<int, 3> source_resblock_kernels{7, 7, 11};

    // 8 · 5 · 3 · 4 = 480 samples per mel frame.
    int samples_per_frame() const {
        return upsample_rates[0] * upsample_rates[1] * upsample_rates[2] * hop_len;
    }
};

struct S3GenCAMPPlusSizes {
    int64_t feat_dim = 80;
    int64_t embedding_size = 192;
    int64_t growth_rate = 32;
    int64_t bn_size = 4;
    int64_t init_channels = 128;
    int64_t fcm_channels = 32;
    std::array<int, 3> block_layers{12, 24, 16};
    std::array<int, 3> block_dilations{1, 2, 2};
};

struct S3GenSizes {
    S3GenEncoderSizes encoder;
    S3GenEstimatorSizes estimator;
    S3GenFlowSizes flow;
    S3GenHiFTSizes hift;
    S3GenCAMPPlusSizes campplus;

    // The shipped networks.
    static S3GenSizes const& shipped();
    // Narrow widths with every key name kept, for tests and fixtures.
    static S3GenSizes tiny();
};

}  // namespace tarnik::s3gen
