#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/tensor/array.h"
#include "platform/tensor/random.h"
#include "tarnik/f5tts/dit.h"
#include "tarnik/f5tts/vocab.h"
#include "tarnik/vocos/vocos.h"

// The F5-TTS speech package: an F5-TTS v1 checkpoint folder (the published `f5-tts`, `f5-tts-mlx`
// and `open-f5-tts-base` layouts) and flow-matching generation of 24 kHz speech through Vocos.
namespace tarnik::f5tts {

enum class OdeMethod { euler, midpoint, rk4 };

inline constexpr int kSampleRateHz = 24000;
inline constexpr int kHopLength = 256;
inline constexpr int kMelChannels = 100;
// Frames per character when there is no reference to measure the speaking rate on.
inline constexpr double kFramesPerCharacter = 6.0;
// The longest output, in seconds (kMaxFrames frames of kHopLength samples).
inline constexpr double kMaxDurationSeconds = double(kMaxFrames) * kHopLength / kSampleRateHz;

// The settings of one sampling run (the flow's guidance and time schedule).
struct SamplingOptions {
    int steps = 8;
    OdeMethod method = OdeMethod::rk4;
    double cfg = 2.0;
    double sway = -1.0;
};

// Thread: immutable after load; generate() may run on several threads at once, each run owning its
// own generator.
class F5Model {
public:
    // The folder's weights (model.safetensors or model_<n>.safetensors, also under F5TTS_v1_Base/)
    // and vocab.txt (the model folder first, then the assets folder).
    static platform::Result<F5Model> load(std::filesystem::path const& model_dir,
                                          std::optional<std::filesystem::path> const& assets_dir = std::nullopt);

    DiT const& network() const { return m_dit; }
    Vocab const& vocab() const { return m_vocab; }
    LayoutMap const& layout() const { return m_layout; }

    // Speech samples [n] at 24 kHz: `text` spoken in the voice of `ref_audio` (any file the media
    // layer decodes, taken as 24 kHz mono) whose transcript is `ref_text`. `duration` is the whole
    // length in seconds, reference included; none derives it from the texts (docs/f5tts.md).
    // `seed` feeds this run's own generator (none: OS entropy).
    platform::Result<platform::tensor::Tensor> generate(std::string_view text,
                                                        std::optional<std::filesystem::path> const& ref_audio,
                                                        std::optional<std::string> const& ref_text,
                                                        std::optional<double> duration, int steps, OdeMethod method,
                                                        double cfg, double sway, double speed,
                                                        std::optional<uint64_t> seed,
                                                        vocos::Vocoder const& vocoder) const;

    // The flow from `noise` [N, mel] to mel frames [N, mel]: the reference frames `cond`
    // [R, mel] (R <= N) condition the run and replace the first R frames of the result; `tokens`
    // spell the whole text.
    platform::tensor::Tensor sample(platform::tensor::Tensor const& noise, platform::tensor::Tensor const& cond,
                                    std::vector<int32_t> const& tokens, SamplingOptions const& options) const;

    // The total number of frames for a generation (reference included), before the limits.
    static int64_t frames_for(int64_t ref_frames, std::string_view text, std::optional<std::string> const& ref_text,
                              std::optional<double> duration, double speed);

private:
    DiT m_dit;
    Vocab m_vocab;
    LayoutMap m_layout;
};

}  // namespace tarnik::f5tts
