#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "platform/base/result.h"
#include "tarnik/bridge/job_records.h"
#include "tarnik/bridge/runners.h"
#include "tarnik/wav2vec2/ctc_network.h"
#include "tarnik/wav2vec2/ctc_tokenizer.h"

// The runtime's wav2vec2 alignment job: a known transcript (one text, or timed segments) timed
// against a 16 kHz mono audio file with the CTC model of a model directory.
namespace tarnik::jobs {

// Loads the CTC network of a model directory (the real one reads config.json and
// model-mlx.safetensors in f32); tests pass a scripted network instead.
using W2V2ModelLoader =
    std::function<platform::Result<std::unique_ptr<wav2vec2::CtcNetwork>>(std::filesystem::path const& model_dir)>;

// The wav2vec2 loader of the real engine.
platform::Result<std::unique_ptr<wav2vec2::CtcNetwork>> load_wav2vec2_ctc_network(std::filesystem::path const& dir);

// What an alignment needs from a model directory: the network, then the tokenizer of the same
// directory (no target language), refused when any of its ids (the pad id among them) is not one
// of the network's output classes, naming the token. The Whisper job's re-timing loads the same.
struct W2V2AlignerModel {
    std::unique_ptr<wav2vec2::CtcNetwork> network;
    wav2vec2::Wav2Vec2CTCTokenizer tokenizer;
};
platform::Result<W2V2AlignerModel> load_w2v2_aligner_model(std::filesystem::path const& model_dir,
                                                           W2V2ModelLoader const& load_model = load_wav2vec2_ctc_network);

// Checks the request (paths, one transcript source, settings, times) before anything is loaded,
// loads the audio, the model and the tokenizer, aligns and answers with the settings used.
// Thread: the calling thread; nothing is kept between calls.
platform::Result<bridge::TarnikW2V2AlignResponse> run_w2v2_align(bridge::TarnikW2V2AlignRequest const& request,
                                                                 W2V2ModelLoader const& load_model);
platform::Result<bridge::TarnikW2V2AlignResponse> run_w2v2_align(bridge::TarnikW2V2AlignRequest const& request);

// The job's runner over `load_model` (the real loader by default), for the runtime's slot.
std::shared_ptr<bridge::W2V2AlignRunner> make_w2v2_align_runner(W2V2ModelLoader load_model = load_wav2vec2_ctc_network);

}  // namespace tarnik::jobs
