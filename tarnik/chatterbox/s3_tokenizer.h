#pragma once

// The S3 speech tokenizer (version 2, 25 Hz): a Whisper-style 128-band log-mel front end, an audio
// encoder of two stride-2 convolutions and transformer blocks whose attention adds rotary
// positions and an FSMN memory over the values, and a finite scalar quantiser reading 8 ternary
// digits as a code in 0 ... 6560. Audio longer than 30 s is cut into overlapping windows.
//
// Thread: immutable after loading; `quantize` may run on any thread.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/tensor/module.h"
#include "tarnik/chatterbox/config.h"

namespace tarnik::chatterbox {

using platform::tensor::Module;
using platform::tensor::Tensor;

namespace ChatterboxS3TokenizerUtils {
// Log-mel frames of 16 kHz samples [N] -> [n_mels, N / 160], or [B, N] -> [B, n_mels, N / 160]
// (log10 power, clamped to 8 below the batch's peak, then (x + 4) / 4); `padding` zeros are
// appended first. Fewer than 160 samples give no frames.
Tensor logMelSpectrogram(Tensor const& audio, int n_mels = 128, int padding = 0);
}  // namespace ChatterboxS3TokenizerUtils

// Valid positions [B, maxLen] (bool) of lengths [B]; maxLen <= 0 means the longest length.
Tensor chatterbox_s3_makeNonPadMask(Tensor const& lengths, int64_t maxLen = 0);
// (1 - mask) * -1e10: 0 where valid, -1e10 on padding.
Tensor chatterbox_s3_maskToBias(Tensor const& mask, platform::tensor::Dtype dtype);
// Rotary tables (cos, sin), each [end, dim]: both halves repeat cos / sin of t * theta^(-2i/dim).
std::pair<Tensor, Tensor> chatterbox_s3_precomputeFreqsCis(int64_t dim, int64_t end, double theta = 10000.0);
// Joins the token lists of overlapping windows, each boundary split in the middle of the overlap.
std::vector<int32_t> chatterbox_s3_mergeTokenizedSegments(std::vector<std::vector<int32_t>> const& segments,
                                                          int overlapSeconds = 4, int tokenRate = 25);

class ChatterboxS3TokenizerV2 : public Module {
public:
    // A name containing "v1" keeps the record's codebook size; otherwise it is 6561.
    explicit ChatterboxS3TokenizerV2(std::string const& name = "speech_tokenizer_v2_25hz",
                                     ChatterboxS3TokenizerV2Config cfg = {});

    struct Codes {
        Tensor code;      // i32 [B, N], zero beyond each row's count
        Tensor code_len;  // i32 [B]
    };
    // Speech codes of log-mel frames [B, n_mels, T] with valid frame counts [B] (integers).
    Codes quantize(Tensor const& mel, Tensor const& mel_len) const;

    ChatterboxS3TokenizerV2Config const& cfg() const { return m_cfg; }

    // The encoder output [B, T2, C] and its valid counts (for tests of the parts).
    std::pair<Tensor, std::vector<int64_t>> encode_frames(Tensor const& mel, std::vector<int64_t> const& lengths) const;
    // The quantiser's projections [B, T, 8] before rounding, and the codes i32 [B, T].
    std::pair<Tensor, Tensor> quantize_frames(Tensor const& frames) const;

private:
    ChatterboxS3TokenizerV2Config m_cfg;
    Tensor m_cos, m_sin;  // [2048, 64]
};

// Reads <dir>/model.safetensors (keys without a prefix) into a tokenizer of the given sizes.
Result<std::unique_ptr<ChatterboxS3TokenizerV2>> load_s3_tokenizer(std::filesystem::path const& dir,
                                                                   ChatterboxS3TokenizerV2Config cfg = {});
// The same from tensors already read.
Result<std::unique_ptr<ChatterboxS3TokenizerV2>> load_s3_tokenizer(platform::tensor::ParameterMap const& raw,
                                                                   ChatterboxS3TokenizerV2Config cfg = {});

}  // namespace tarnik::chatterbox
