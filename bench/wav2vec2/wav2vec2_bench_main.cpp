// The wav2vec2 CTC network and the forced aligner, against PyTorch CPU in the same run.
//
//   build/bench/wav2vec2/bench_wav2vec2 [--threads=8] [--seconds=60] [--no-peer] [--aligner-only]
//
// Network: the base shape (7 convs of 512, hidden 768, 12 layers of 12 heads and 3072, positional
// conv 128 over 16 groups, group norm) with random f32 weights over `seconds` of samples; the
// split by stage, the effective GFLOP/s against the same run's sgemm rate, and the peak resident
// memory of both sides. Aligner: align_segments on the scripted network over 5-15 s segments
// covering 15, 30 and 60 minutes (each size in a child process, so its peak is its own), and
// align_text over a 60 s transcript of about 900 characters.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "platform/runtime/row_pool.h"
#include "platform/tensor/ops.h"
#include "platform/tensor/random.h"
#include "tarnik/alignment/scripted_ctc_network.h"
#include "tarnik/alignment/wav2vec2_alignment.h"
#include "tarnik/wav2vec2/frames.h"
#include "tarnik/wav2vec2/model.h"

namespace tn = platform::tensor;
namespace w2 = tarnik::wav2vec2;
namespace al = tarnik::alignment;
using tn::Tensor;

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// A line of /proc/self/status in MB ("VmHWM" the resident high-water mark, "VmRSS" the resident
// size), and the high-water mark's reset, so that a child measures only what follows.
double status_mb(std::string const& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1)) / 1024.0;
    return 0;
}
double peak_mb() { return status_mb("VmHWM"); }
double resident_mb() { return status_mb("VmRSS"); }
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::unique_ptr<w2::Wav2Vec2ForCtc> random_base_model() {
    w2::Wav2Vec2Config config;  // the defaults are the base shape
    auto model = std::make_unique<w2::Wav2Vec2ForCtc>(config, tn::Dtype::f32);
    tn::ParameterMap params;
    for (auto const& [path, t] : model->parameters()) {
        bool norm = path.find("ayerNorm") != std::string::npos;
        if (norm && path.ends_with(".weight")) params[path] = tn::ones(t.shape());
        else params[path] = tn::random::normal(t.shape(), 0.0, 0.02);
    }
    if (auto r = model->update(params); !r) {
        std::fprintf(stderr, "%s\n", r.error().c_str());
        std::exit(1);
    }
    return model;
}

struct NetworkRow {
    double features = 0, pos_conv = 0, transformer = 0, total = 0, gflop = 0, peak = 0;
    int64_t frames = 0;
};

NetworkRow run_network(int64_t samples) {
    auto model = random_base_model();
    w2::Wav2Vec2Config const& c = model->config();
    Tensor x = tn::random::normal({1, samples});
    auto& m = model->wav2vec2();
    auto& projection = static_cast<w2::Wav2Vec2FeatureProjection&>(*m.child("featureProjection"));
    auto& encoder = *m.child("encoder");
    auto& pos = static_cast<w2::Wav2Vec2PositionalConvEmbedding&>(*encoder.child("posConvEmbed"));
    NetworkRow row;
    double t0 = now();
    Tensor features = m.feature_encoder().forward(x);
    Tensor h = projection.project(features).first;
    double t1 = now();
    h = encoder.child("layerNorm")->forward(tn::add(h, pos.forward(h)));
    double t2 = now();
    for (int64_t n = 0; n < c.num_hidden_layers; ++n)
        h = static_cast<w2::Wav2Vec2EncoderLayer&>(*encoder.child("layers." + std::to_string(n))).run(h, std::nullopt);
    Tensor logits = model->child("lmHead")->forward(h);
    double t3 = now();
    row.features = t1 - t0;
    row.pos_conv = t2 - t1;
    row.transformer = t3 - t2;
    row.total = t3 - t0;
    row.frames = logits.shape(1);
    row.peak = peak_mb();

    // Multiply-adds x 2 of every product and convolution of the pass.
    double flop = 0;
    int64_t n = samples, cin = 1;
    for (size_t i = 0; i < c.conv_dim.size(); ++i) {
        n = (n - c.conv_kernel[i]) / c.conv_stride[i] + 1;
        flop += 2.0 * double(n) * double(c.conv_dim[i]) * double(c.conv_kernel[i]) * double(cin);
        cin = c.conv_dim[i];
    }
    double const T = double(n), H = double(c.hidden_size), I = double(c.intermediate_size);
    flop += 2.0 * T * double(cin) * H;  // projection
    flop += 2.0 * T * H * double(c.num_conv_pos_embeddings) * H / double(c.num_conv_pos_embedding_groups);
    flop += double(c.num_hidden_layers) * (2.0 * T * H * H * 4 + 2.0 * 2.0 * T * T * H + 2.0 * 2.0 * T * H * I);
    flop += 2.0 * T * H * double(c.vocab_size);
    row.gflop = flop / 1e9;
    return row;
}

double sgemm_gflops() {
    Tensor a = tn::random::normal({2048, 2048}), b = tn::random::normal({2048, 2048});
    double best = 1e30;
    for (int i = 0; i < 3; ++i) {
        double t0 = now();
        Tensor c = tn::matmul(a, b);
        best = std::min(best, now() - t0);
    }
    return 2.0 * 2048.0 * 2048.0 * 2048.0 / best / 1e9;
}

// A transcript and its scripted frames: words of random letters, each character emitted once and
// held by blanks, the delimiter between words; `fill` of the frames are speech.
struct Script {
    std::string text;
    std::vector<int64_t> frames;
};

Script script_words(int64_t frames, double fill, std::mt19937& rng) {
    static char const* letters = "ETAONIHSRDLUMWCFGYPBVK";
    static int64_t const ids[] = {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26};
    Script s;
    s.frames.assign(static_cast<size_t>(frames), 0);
    int64_t t = static_cast<int64_t>(frames * (1 - fill) / 2), end = static_cast<int64_t>(frames * (1 + fill) / 2);
    std::uniform_int_distribution<int> letter(0, 21), hold(2, 4), word_len(2, 8);
    while (t + 10 < end) {
        if (!s.text.empty()) {
            s.text += ' ';
            s.frames[static_cast<size_t>(t)] = 4;
            t += hold(rng);
        }
        for (int k = word_len(rng); k > 0 && t < end; --k) {
            int l = letter(rng);
            s.text += letters[l];
            s.frames[static_cast<size_t>(t)] = ids[l];
            t += hold(rng);
        }
    }
    if (t < frames) s.frames[static_cast<size_t>(t)] = 4;
    return s;
}

w2::Wav2Vec2CTCTokenizer english_tokenizer() {
    char dir[] = "/tmp/bench-w2v2-XXXXXX";
    mkdtemp(dir);
    std::ofstream(std::string(dir) + "/vocab.json")
        << R"({"<pad>": 0, "<s>": 1, "</s>": 2, "<unk>": 3, "|": 4, "E": 5, "T": 6, "A": 7, "O": 8, "N": 9, "I": 10,)"
           R"( "H": 11, "S": 12, "R": 13, "D": 14, "L": 15, "U": 16, "M": 17, "W": 18, "C": 19, "F": 20, "G": 21,)"
           R"( "Y": 22, "P": 23, "B": 24, "V": 25, "K": 26, "'": 27, "X": 28, "J": 29, "Q": 30, "Z": 31})";
    auto t = *w2::Wav2Vec2CTCTokenizer::load_from_directory(dir, std::nullopt);
    std::filesystem::remove_all(dir);
    return t;
}

struct AlignerRow {
    double seconds = 0, beyond_wave_mb = 0;
    int64_t segments = 0, fallbacks = 0;
};

// align_segments over `minutes` of scripted segments of 5 to 15 s, in this (child) process.
AlignerRow run_aligner(int minutes) {
    std::mt19937 rng(minutes);
    w2::Wav2Vec2Config config;
    config.feat_extract_norm = "layer";
    al::ScriptedCtcNetwork net(config, 0);
    auto tokenizer = english_tokenizer();
    auto align_config = *al::Wav2Vec2AlignmentConfig::create(2, 400, {"ja", "zh"}, false, 4, false);
    std::vector<int64_t> frames;
    std::vector<al::Wav2Vec2AlignmentInputSegment> segments;
    int64_t const total = int64_t(minutes) * 60 * 50;
    std::uniform_int_distribution<int> length(10, 30);  // half seconds
    while (int64_t(frames.size()) + 750 < total) {
        int64_t n = length(rng) * 25;
        double start = double(frames.size()) * 0.02;
        Script s = script_words(n, 0.7, rng);
        frames.insert(frames.end(), s.frames.begin(), s.frames.end());
        segments.push_back({.start = start, .end = double(frames.size()) * 0.02, .text = s.text});
    }
    frames.resize(static_cast<size_t>(total), 0);
    std::vector<float> wave = net.render(frames);
    // A first pass over a few segments warms the allocator and the pages, which would otherwise
    // weigh on the shortest run alone.
    al::align_segments(std::span(segments).first(std::min<size_t>(segments.size(), 40)), wave, net, tokenizer, 16000,
                       std::nullopt, align_config);
    reset_peak();
    double const base = resident_mb();
    // The best of three runs: the machine is shared and a single run of half a second is noisy.
    AlignerRow row{.seconds = 1e30};
    for (int run = 0; run < 3; ++run) {
        double t0 = now();
        auto result = al::align_segments(segments, wave, net, tokenizer, 16000, std::nullopt, align_config);
        row.seconds = std::min(row.seconds, now() - t0);
        row.segments = int64_t(result.segments.size());
        row.fallbacks = result.fallbacks;
        if (run == 0) row.beyond_wave_mb = peak_mb() - base;
    }
    return row;
}

// Runs fn in a child process and reads its row back through a pipe.
template <class Row, class Fn>
Row in_child(Fn fn) {
    int fds[2];
    if (pipe(fds) != 0) return Row{};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        Row r = fn();
        [[maybe_unused]] ssize_t w = write(fds[1], &r, sizeof r);
        _exit(0);
    }
    close(fds[1]);
    Row r{};
    [[maybe_unused]] ssize_t got = read(fds[0], &r, sizeof r);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return r;
}

std::map<std::string, double> run_peer(int threads, int64_t samples) {
    std::map<std::string, double> out;
    std::string cmd = "OPENBLAS_NUM_THREADS=" + std::to_string(threads) + " OMP_NUM_THREADS=" + std::to_string(threads) +
                      " /usr/bin/python3 " FENDRA_SOURCE_DIR "/bench/wav2vec2/torch_peer.py " + std::to_string(threads) +
                      " " + std::to_string(samples);
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char name[64];
    double v;
    while (std::fscanf(p, "%63s %lf", name, &v) == 2) out[name] = v;
    pclose(p);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    int threads = 8, seconds = 60;
    bool peer = true, network = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.starts_with("--threads=")) threads = std::stoi(a.substr(10));
        else if (a.starts_with("--seconds=")) seconds = std::stoi(a.substr(10));
        else if (a == "--no-peer") peer = false;
        else if (a == "--aligner-only") network = false;
    }
    platform::runtime::set_row_pool_threads(threads);
    int64_t const samples = int64_t(seconds) * 16000;

    // The aligner first, in children forked before the network's threads and memory exist.
    std::map<int, AlignerRow> aligner;
    for (int minutes : {15, 30, 60}) aligner[minutes] = in_child<AlignerRow>([&] { return run_aligner(minutes); });
    struct TextRow {
        double seconds = 0;
        int64_t characters = 0, frames = 0;
    };
    TextRow text = in_child<TextRow>([&] {
        std::mt19937 rng(7);
        w2::Wav2Vec2Config config;
        al::ScriptedCtcNetwork net(config, 0);
        auto tokenizer = english_tokenizer();
        auto cfg = *al::Wav2Vec2AlignmentConfig::create(2, 400, {"ja", "zh"}, true, 4, false);
        Script s = script_words(3000, 0.95, rng);
        std::vector<float> wave = net.render(s.frames);
        wave.resize(static_cast<size_t>(samples), 0.0f);
        double t0 = now();
        auto r = al::align_text(s.text, wave, net, tokenizer, 16000, std::nullopt, cfg);
        return TextRow{now() - t0, int64_t(s.text.size()), w2::feature_output_length(samples, config)};
    });

    std::printf("wav2vec2 bench, %d threads\n\n", threads);
    NetworkRow row;
    if (network) {
        row = run_network(samples);
        double const sgemm = sgemm_gflops();
        std::printf("network, base shape, %d s (%lld samples, %lld frames), f32 random weights\n", seconds,
                    (long long)samples, (long long)row.frames);
        std::printf("  ours:   feature encoder %.2f s, positional conv %.2f s, transformer %.2f s, total %.2f s\n",
                    row.features, row.pos_conv, row.transformer, row.total);
        std::printf("          %.1f GFLOP, %.1f GFLOP/s effective, sgemm %.1f GFLOP/s (%.0f%%), peak %.0f MB\n",
                    row.gflop, row.gflop / row.total, sgemm, 100.0 * row.gflop / row.total / sgemm, row.peak);
        if (peer) {
            auto t = run_peer(threads, samples);
            if (t.empty()) {
                std::printf("  PyTorch peer did not run (needs /usr/bin/python3 with python3-torch)\n");
            } else {
                std::printf("  torch:  feature encoder %.2f s, positional conv %.2f s, transformer %.2f s, total %.2f s,"
                            " peak %.0f MB\n",
                            t["feature_encoder"], t["positional_conv"], t["transformer"], t["total"], t["peak_mb"]);
                std::printf("  ratio ours / torch: total %.2f (goal < 1), peak memory %.2f (goal < 1)\n",
                            row.total / t["total"], row.peak / t["peak_mb"]);
            }
        }
    }
    std::printf("\naligner on the scripted network, 5-15 s segments\n");
    for (auto const& [minutes, a] : aligner)
        std::printf("  %2d min: %lld segments (%lld fell back), %.3f s, peak beyond the waveform %.1f MB\n", minutes,
                    (long long)a.segments, (long long)a.fallbacks, a.seconds, a.beyond_wave_mb);
    std::printf("  time per doubling: %.2f (15->30), %.2f (30->60) (goal 2.0 +- 0.2)\n",
                aligner[30].seconds / aligner[15].seconds, aligner[60].seconds / aligner[30].seconds);
    std::printf("align_text: %lld characters over %lld frames, %.3f s\n", (long long)text.characters,
                (long long)text.frames, text.seconds);
    if (network && row.total > 0) {
        double hour_network = row.total * 3600.0 / seconds;
        std::printf("  the hour's host work: %.2f%% of the network's time for the same audio (goal < 2%%)\n",
                    100.0 * aligner[60].seconds / hour_network);
        std::printf("  align_text: %.2f%% of the network's %d s (goal < 2%%)\n", 100.0 * text.seconds / row.total,
                    seconds);
    }
    return 0;
}
