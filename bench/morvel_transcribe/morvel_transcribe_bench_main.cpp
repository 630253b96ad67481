// Real-time factor of the second engine's whole transcription: espeak-ng speech with sox pauses
// (10 minutes by default) on the base-sized random folder (d_model 512, 8 heads, 6 + 6 layers),
// fp32, word times, temperature 0 and thresholds that accept, so every window decodes once. The
// PyTorch peer (bench/morvel_transcribe/torch_peer.py, the reference network in f32 at the same
// threads) then does the same work: as many windows and greedy steps as our result shows.
// Prints both real-time factors and their ratio, our timelogs, the steps' memory floor and the
// peak resident memory.
//   build/bench/morvel_transcribe/bench_morvel_transcribe [--threads=8] [--minutes=10]
//       [--peer-windows=N (0: all; more are extrapolated per step)] [--no-peer]

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "morvel/audio/log.h"
#include "morvel/whisper/model_data.h"
#include "bench/common/bandwidth.h"
#include "bench/common/bench_support.h"
#include "morvel/whisper/tensor_variant.h"
#include "morvel/whisper/transcribe.h"
#include "morvel/whisper/transcribe_test_util.h"
#include "platform/runtime/row_pool.h"
#include "platform/tensor/blas.h"
#include "platform/tensor/ops.h"

namespace {

namespace fs = std::filesystem;
namespace pt = platform::tensor;

template <class T>
T check(platform::Result<T> r) {
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().c_str());
        std::exit(1);
    }
    return std::move(*r);
}

// Bytes one step reads: the embedding as logit table, the decoder's projections, the window's
// cross keys and values.
double step_bytes(fs::path const& model) {
    auto data = morvel::whisper::model_data::ModelData::from_path(model.string());
    auto e = morvel::whisper::TensorVariant::from_model_data(std::move(*data), pt::Dtype::f32);
    (void)e->load_weights(model.string());
    double bytes = double(e->decoder.token_embedding.nbytes());
    for (auto const& b : e->decoder.blocks) {
        for (auto const* l : {&b.attn.query, &b.attn.key, &b.attn.value, &b.attn.out, &b.cross_attn->query,
                              &b.cross_attn->out, &b.mlp.fc1, &b.mlp.fc2})
            bytes += double(l->weight.nbytes());
        bytes += 2.0 * 1500 * double(e->model_data.model_config.d_model) * 4.0;
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    int threads = 8, peer_windows = 0;
    double minutes = 10;
    bool peer = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.starts_with("--threads=")) threads = std::stoi(a.substr(10));
        else if (a.starts_with("--minutes=")) minutes = std::stod(a.substr(10));
        else if (a.starts_with("--peer-windows=")) peer_windows = std::stoi(a.substr(15));
        else if (a == "--no-peer") peer = false;
    }
    platform::runtime::set_row_pool_threads(threads);
    pt::init_blas();
    fs::path const model = check(morvel::test::whisper_folder(
        "base-F32", {"--d-model", "512", "--heads", "8", "--encoder-layers", "6", "--decoder-layers", "6", "--dtype",
                     "F32"}));
    fs::path const vad = check(morvel::test::silero_folder());
    fs::path const root = fs::path(FENDRA_BUILD_DIR) / "testdata" / "morvel_whisper";
    fs::path const audio = root / fmt::format("speech-{}s.wav", int(minutes * 60));
    if (!fs::exists(audio))
        if (auto made = morvel::test::speech_wav(audio, minutes * 60); !made) {
            std::fprintf(stderr, "%s\n", made.error().c_str());
            return 1;
        }
    fs::path const out = fs::temp_directory_path() / fmt::format("bench_morvel_transcribe_{}.json", getpid());

    morvel::whisper::transcribe::TranscribeOptions o;
    o.audio = audio.string();
    o.model = model.string();
    o.vad_model_dir = vad.string();
    o.output = out.string();
    o.fp32 = true;
    o.word_timestamps = true;
    o.include_tokens = true;
    o.temperature = 0.0f;
    o.log_prob_threshold = -1e9f;
    o.compression_ratio_threshold = 1e9f;
    o.no_speech_threshold = 2.0f;
    size_t windows = 0;
    morvel::set_log_observer([&](platform::shell::LogLevel, std::string_view, std::string_view m) {
        if (m == "Created mel spectrogram") ++windows;
    });
    auto const t0 = std::chrono::steady_clock::now();
    auto const done = morvel::whisper::transcribe::transcribe(o);
    double const ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    morvel::set_log_observer({});
    if (!done) {
        std::fprintf(stderr, "%s\n", done.error().text().c_str());
        return 1;
    }
    fs::remove(out);
    auto const doc = nlohmann::json::parse(*done);
    double const duration = doc["audioDuration"].get<double>();
    std::vector<size_t> steps;
    for (auto const& s : doc["segments"]) steps.push_back(s["tokens"].size());
    size_t total_steps = 0;
    for (size_t s : steps) total_steps += s;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);

    std::printf("audio %.1f s, %zu windows, %zu segments, %zu greedy steps, threads %d\n", duration, windows,
                steps.size(), total_steps, threads);
    std::printf("ours: %.1f s, RTF %.3f\n", ours, ours / duration);
    auto const& t = doc["timelogs"];
    std::printf("timelogs: vad %.2f s, inference %.2f s, modelLoad %.2f s, normalize %.3f s, total %.2f s\n",
                t["vad"].get<double>(), t["inference"].get<double>(), t["modelLoad"].get<double>(),
                t["normalize"].get<double>(), t["total"].get<double>());
    double const bw = fendra::bench::read_bandwidth(), per_step = step_bytes(model);
    std::printf("steps' memory floor: %zu steps x %.1f MB / %.1f GB/s = %.2f s\n", total_steps, per_step / 1e6,
                bw / 1e9, double(total_steps) * per_step / bw);
    std::printf("peak resident memory: %.0f MB\n", double(usage.ru_maxrss) / 1024.0);
    if (!peer) return 0;

    fs::path const plan = fs::temp_directory_path() / fmt::format("bench_morvel_transcribe_plan_{}.json", getpid());
    std::ofstream(plan) << nlohmann::json{{"steps", steps}, {"initial", {50257, 50258, 50359}}}.dump();
    auto const torch = fendra::bench::read_peer_lines(fmt::format("OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS={} /usr/bin/python3 "
                                             "{}/bench/morvel_transcribe/torch_peer.py {} {} {} {}",
                                             threads, FENDRA_SOURCE_DIR, model.string(), threads, plan.string(),
                                             peer_windows));
    fs::remove(plan);
    if (!torch.contains("torch_seconds")) {
        std::printf("PyTorch peer did not run (needs /usr/bin/python3 with python3-torch)\n");
        return 0;
    }
    double peer_seconds = torch.at("torch_seconds");
    size_t const peer_steps = size_t(torch.at("torch_steps")), ran = size_t(torch.at("torch_windows"));
    if (ran < steps.size()) {
        // Fewer windows ran: the time per window times the number of windows.
        peer_seconds = peer_seconds / double(ran) * double(steps.size());
        std::printf("PyTorch ran %zu of %zu windows (%zu steps); its time is scaled to the whole work\n", ran,
                    steps.size(), peer_steps);
    }
    std::printf("PyTorch: %.1f s, RTF %.3f\n", peer_seconds, peer_seconds / duration);
    std::printf("ratio ours / PyTorch: %.2f (goal below 0.5)\n", ours / peer_seconds);
    return 0;
}
