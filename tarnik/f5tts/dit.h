#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/tensor/array.h"
#include "tarnik/f5tts/layout.h"

// The F5-TTS v1 network: a diffusion transformer over mel frames with a ConvNeXt character
// embedding, a convolutional position embedding, adaptive layer norms driven by the time
// embedding and rotary self-attention. Its sizes come from the checkpoint's shapes (the published
// folders carry no configuration); heads are 64 wide.
namespace tarnik::f5tts {

struct DiTConfig {
    int64_t dim = 1024;
    int64_t depth = 22;
    int64_t heads = 16;
    int64_t ff_dim = 2048;
    int64_t text_dim = 512;
    int64_t text_tokens = 0;  // rows of the character table (vocabulary + the filler 0)
    int64_t conv_layers = 4;
    int64_t mel_dim = 100;
};

inline constexpr int64_t kHeadDim = 64;
inline constexpr int64_t kTimeFreqDim = 256;
inline constexpr int64_t kMaxFrames = 4096;  // the text position table's length and the longest output

// Thread: immutable after load; forward passes only read it and may run on several threads.
class DiT {
public:
    static platform::Result<DiT> load(vocos::Checkpoint const& checkpoint, LayoutMap const& map,
                                      std::string const& folder);
    DiTConfig const& config() const { return m_config; }

    // The character embedding of `tokens` (vocabulary ids; shifted by one inside, 0 filling the
    // rest) over `frames` positions [frames, text_dim]; `drop` gives the unconditional embedding
    // (every character the filler, the padding mask kept).
    platform::tensor::Tensor embed_text(std::vector<int32_t> const& tokens, int64_t frames, bool drop) const;

    // The velocity [B, N, mel] for noisy frames x, conditioning frames cond, text embeddings
    // text [B, N, text_dim] (from embed_text) and the flow time t in [0, 1].
    platform::tensor::Tensor forward(platform::tensor::Tensor const& x, platform::tensor::Tensor const& cond,
                                     platform::tensor::Tensor const& text, double t) const;

private:
    struct TextBlock {
        platform::tensor::Tensor dw_weight, dw_bias, norm_weight, norm_bias, pw1_weight, pw1_bias, grn_gamma,
            grn_beta, pw2_weight, pw2_bias;
    };
    struct Block {
        platform::tensor::Tensor ada_weight, ada_bias, q_weight, q_bias, k_weight, k_bias, v_weight, v_bias,
            out_weight, out_bias, ff1_weight, ff1_bias, ff2_weight, ff2_bias;
    };
    DiTConfig m_config;
    platform::tensor::Tensor m_time1_weight, m_time1_bias, m_time2_weight, m_time2_bias;
    platform::tensor::Tensor m_text_table, m_text_positions;
    std::vector<TextBlock> m_text_blocks;
    platform::tensor::Tensor m_proj_weight, m_proj_bias, m_pos1_weight, m_pos1_bias, m_pos2_weight, m_pos2_bias;
    std::vector<Block> m_blocks;
    platform::tensor::Tensor m_final_weight, m_final_bias, m_out_weight, m_out_bias;
};

}  // namespace tarnik::f5tts
