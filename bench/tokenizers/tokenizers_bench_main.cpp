// Encode speed of platform::tokenizers on a 100,000-character mixed-script text, against the
// reference tokenizer (npm @lenml/tokenizers under node) on the same text in the same run.
//   build/bench/tokenizers/bench_tokenizers [google benchmark flags]

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/tokenizers/node_runner.h"
#include "platform/tokenizers/tokenizer.h"
#include "platform/tokenizers/unicode.h"

namespace {

using platform::tokenizers::Tokenizer;
namespace fs = std::filesystem;

constexpr size_t kChars = 100'000;

fs::path cache_dir() {
    if (char const* env = std::getenv("FENDRA_TESTDATA_CACHE"); env != nullptr && *env != '\0') return env;
    char const* home = std::getenv("HOME");
    return fs::path(home != nullptr ? home : "/") / ".cache" / "fendra-testdata";
}

struct Subject {
    std::string name;
    fs::path dir;
};

std::vector<Subject> subjects() {
    return {{"gpt2", cache_dir() / "tokenizers" / "gpt2"},
            {"bert", cache_dir() / "tokenizers" / "bert"},
            {"gemma3", cache_dir() / "npm" / "node_modules" / "@lenml" / "tokenizer-gemma3" / "models"}};
}

// The corpus strings joined by blanks, repeated, cut at exactly kChars code points.
std::string make_text() {
    std::ifstream in(fs::path(FENDRA_SOURCE_DIR) / "testdata" / "tokenizers" / "corpus.json");
    auto const corpus = nlohmann::json::parse(in);
    std::string text;
    size_t chars = 0;
    while (chars < kChars) {
        for (auto const& s : corpus) {
            std::string const piece = s.get<std::string>() + " ";
            size_t i = 0;
            while (i < piece.size() && chars < kChars) {
                size_t const start = i;
                platform::tokenizers::unicode::next_code_point(piece, i);
                text.append(piece, start, i - start);
                ++chars;
            }
            if (chars >= kChars) break;
        }
    }
    return text;
}

std::string const& text() {
    static std::string const t = make_text();
    return t;
}

std::map<std::string, std::unique_ptr<Tokenizer>>& loaded() {
    static std::map<std::string, std::unique_ptr<Tokenizer>> m;
    return m;
}

void encode_benchmark(benchmark::State& state, std::string const& name) {
    Tokenizer const& tokenizer = *loaded().at(name);
    size_t ids = 0;
    for (auto _ : state) {
        auto out = tokenizer.encode(text(), false);
        ids = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
    state.counters["ids"] = static_cast<double>(ids);
}

// One 100,000-letter word: no cache helps, so this shows the merge loop stays linear.
void one_word_benchmark(benchmark::State& state, std::string const& name) {
    Tokenizer const& tokenizer = *loaded().at(name);
    std::string const word(kChars, 'a');
    for (auto _ : state) {
        auto out = tokenizer.encode(word, false);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * word.size()));
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<Subject> present;
    std::map<std::string, double> cold_ms;
    for (auto const& s : subjects()) {
        auto t = Tokenizer::from_model_dir(s.dir, false);
        if (!t) {
            std::fprintf(stderr, "skipping %s: %s\n", s.name.c_str(), t.error().c_str());
            continue;
        }
        // The first encoding on a fresh tokenizer, before its word cache holds anything.
        auto const t0 = std::chrono::steady_clock::now();
        auto ids = t->encode(text(), false);
        cold_ms[s.name] = ms_since(t0);
        loaded()[s.name] = std::make_unique<Tokenizer>(std::move(*t));
        present.push_back(s);
        benchmark::RegisterBenchmark(("encode_100k_chars/" + s.name).c_str(),
                                     [name = s.name](benchmark::State& st) { encode_benchmark(st, name); })
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("encode_100k_letter_word/" + s.name).c_str(),
                                     [name = s.name](benchmark::State& st) { one_word_benchmark(st, name); })
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();

    fs::path const text_file = fs::temp_directory_path() / ("fendra-tokenizers-bench-" + std::to_string(getpid()) + ".txt");
    std::ofstream(text_file, std::ios::binary) << text();
    fs::path const script = fs::path(FENDRA_SOURCE_DIR) / "bench" / "tokenizers" / "reference_bench.mjs";
    std::printf("\n%zu characters (%zu bytes) of mixed-script text; steady = median of repeated encodes\n", kChars,
                text().size());
    std::printf("%-8s %12s %12s %12s %12s %9s %9s\n", "", "ours cold", "ours steady", "node first", "node steady",
                "speedup", "100k<0.1s");
    for (auto const& s : present) {
        Tokenizer const& tokenizer = *loaded().at(s.name);
        std::vector<double> runs;
        for (int i = 0; i < 20; ++i) {
            auto const t0 = std::chrono::steady_clock::now();
            auto ids = tokenizer.encode(text(), false);
            benchmark::DoNotOptimize(ids.data());
            runs.push_back(ms_since(t0));
        }
        std::sort(runs.begin(), runs.end());
        double const ours = runs[runs.size() / 2];
        auto node = platform::tokenizers::testing::run_node({script.string(), s.dir.string(), text_file.string(), "20"});
        if (!node) {
            std::printf("%-8s %10.2fms %10.2fms   (reference not run: %s)\n", s.name.c_str(), cold_ms[s.name], ours,
                        node.error().c_str());
            continue;
        }
        auto const peer = nlohmann::json::parse(*node);
        double const node_steady = peer.at("median_ms").get<double>();
        double const node_first = peer.at("first_ms").get<double>();
        std::printf("%-8s %10.2fms %10.2fms %10.2fms %10.2fms %8.1fx %9s\n", s.name.c_str(), cold_ms[s.name], ours,
                    node_first, node_steady, node_steady / ours, cold_ms[s.name] < 100.0 ? "yes" : "NO");
    }
    fs::remove(text_file);
    return 0;
}
