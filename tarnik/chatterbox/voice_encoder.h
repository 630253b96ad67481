#pragma once

// The voice encoder: reference speech -> the 256-value unit speaker embedding that conditions T3.
// Silence trim, 40-band mel power spectrogram, overlapping 160-frame partial windows through a
// three-layer LSTM and a projection, normalised window embeddings averaged per utterance.
//
// Thread: immutable after loading; any thread may embed.

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/base/result.h"
#include "platform/tensor/module.h"
#include "tarnik/chatterbox/config.h"

namespace tarnik::chatterbox {

using platform::tensor::Module;
using platform::tensor::Tensor;

// Three LSTM layers (input -> hidden, then hidden -> hidden), keys layers.{i}.{Wx, Wh, bias}.
class ChatterboxVoiceEncoderStackedLSTM : public Module {
public:
    ChatterboxVoiceEncoderStackedLSTM(int64_t input_size, int64_t hidden_size, int64_t num_layers);
    // x [N, T, inputs] from zero states -> (last layer's outputs [N, T, H], (h, c) each [layers, N, H]).
    std::pair<Tensor, std::pair<Tensor, Tensor>> run(Tensor const& x) const;

private:
    std::vector<platform::tensor::LSTM*> m_layers;
};

// Frames between partial windows: W (1 - overlap) without a rate, sample_rate / rate / W with one,
// in single precision rounded half to even. Needs 0 <= overlap < 1 and a step in 1 ... W.
int64_t chatterbox_voice_encoder_getFrameStep(float overlap, std::optional<float> rate, ChatterboxVoiceEncConfig const& hp);
// Partial windows of an utterance of `frames` frames (> 0): (their count n, the padded length
// W + step (n - 1) they need); a last window covering at least min_coverage of W counts.
std::pair<int64_t, int64_t> chatterbox_voice_encoder_partialWindows(int64_t frames, int64_t step, float min_coverage,
                                                                    ChatterboxVoiceEncConfig const& hp);
// Samples without leading and trailing silence (2048-sample frames every 512, top_db below the peak).
std::vector<double> _trimSilence(std::vector<double> const& samples, float top_db);

namespace ChatterboxVoiceEncoderMelSpec {
// Mel spectrogram of wav [N] -> [num_mels, frames] (or [B, N] -> [B, num_mels, frames]).
Tensor melspectrogram(Tensor const& wav, ChatterboxVoiceEncConfig const& hp);
}  // namespace ChatterboxVoiceEncoderMelSpec

class ChatterboxVoiceEncoder : public Module {
public:
    explicit ChatterboxVoiceEncoder(ChatterboxVoiceEncConfig hp = {});

    // Partials [N, W, num_mels] -> unit embeddings [N, speaker_embed_size].
    Tensor forward(Tensor const& partials) const override;
    // Utterance embeddings [B, 256] of mels [B, T, num_mels] with their frame counts.
    Tensor inference(Tensor const& mels, std::vector<int64_t> const& mel_lens, float overlap, std::optional<float> rate,
                     float min_coverage, std::optional<int64_t> batch_size) const;
    // Mels [frames, num_mels] -> [count, 256], or [256] when as_spk.
    Tensor embedsFromMels(std::vector<Tensor> const& mels, bool as_spk, std::optional<int64_t> batch_size, float overlap,
                          std::optional<float> rate, float min_coverage) const;
    // 1-D wavs at sample_rate -> [count, 256], or [256] when as_spk. A wav too short to frame after
    // trimming (n_fft / 2 samples or fewer) is an error.
    platform::Result<Tensor> embedsFromWavs(std::vector<Tensor> const& wavs, int64_t sample_rate, bool as_spk,
                                            std::optional<int64_t> batch_size, std::optional<float> trim_top_db,
                                            float overlap, std::optional<float> rate, float min_coverage) const;

    ChatterboxVoiceEncConfig const& hp() const { return m_hp; }

private:
    ChatterboxVoiceEncConfig m_hp;
    ChatterboxVoiceEncoderStackedLSTM* m_lstm;
    platform::tensor::Linear* m_proj;
};

// Fills a voice encoder from the checkpoint's "ve." tensors.
platform::Result<std::unique_ptr<ChatterboxVoiceEncoder>> load_voice_encoder(platform::tensor::ParameterMap const& raw,
                                                                             ChatterboxVoiceEncConfig hp = {});

// The same from <model_dir>/model.safetensors, read here.
platform::Result<std::unique_ptr<ChatterboxVoiceEncoder>> load_voice_encoder(std::filesystem::path const& model_dir,
                                                                             ChatterboxVoiceEncConfig hp = {});

}  // namespace tarnik::chatterbox
