// The T3 loader at full size: a synthetic checkpoint with every T3 key of the shipped sizes in f16
// (about 1 GB) loads into f32 with the file's values and without holding the file beside the
// converted weights. Slow: it writes and reads a gigabyte.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/fs/temp_dir.h"
#include "platform/tensor/allocator.h"
#include "platform/tensor/safetensors.h"
#include "tarnik/chatterbox/t3.h"

namespace tarnik::chatterbox {
namespace {

namespace tn = platform::tensor;

// kB of a /proc/self/status line ("VmHWM", "VmRSS").
int64_t status_kb(std::string const& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key + ":")) return std::stoll(line.substr(key.size() + 1));
    return -1;
}

// The value the file holds at flat index i of the key numbered k (exact in f16).
float pattern(int64_t k, int64_t i) { return float((i * 7919 + k * 104729) % 2001 - 1000) / 1024.0f; }

TEST(ChatterboxT3LoadSlow, FullSizeCheckpointInF16) {
    auto dir = platform::fs::TempDir::create("chatter-t3-full");
    ASSERT_TRUE(dir) << dir.error();
    std::filesystem::path const file = dir->path() / "model.safetensors";
    std::vector<std::pair<std::string, tn::Shape>> keys;
    int64_t param_bytes = 0;
    {
        ChatterboxT3 probe;
        for (auto const& [key, value] : probe.parameters()) {
            keys.emplace_back("t3." + key, value.shape());
            param_bytes += int64_t(value.nbytes());
        }
    }
    {
        std::map<std::string, tn::Tensor> tensors;
        for (size_t k = 0; k < keys.size(); ++k) {
            tn::Tensor t = tn::empty(keys[k].second, tn::Dtype::f16);
            auto* p = t.data<tn::f16>();
            for (int64_t i = 0; i < t.size(); ++i) p[i] = tn::f16(pattern(int64_t(k), i));
            tensors.emplace(keys[k].first, t);
        }
        ASSERT_TRUE(tn::write_safetensors(file, tensors));
    }
    tn::allocator_clear_cache();
    int64_t const file_bytes = int64_t(std::filesystem::file_size(file));
    EXPECT_GT(file_bytes, int64_t(1000) * 1000 * 1000);

    // Peak resident memory from here on: reset the high-water mark to the current size.
    std::ofstream("/proc/self/clear_refs") << "5";
    int64_t const baseline_kb = status_kb("VmRSS");
    auto contents = tn::read_safetensors(file);
    ASSERT_TRUE(contents) << contents.error();
    auto loaded = load_t3(ChatterboxT3Config::englishOnly(), contents->tensors);
    ASSERT_TRUE(loaded) << loaded.error();
    int64_t const peak_kb = status_kb("VmHWM");
    std::printf("T3 load: f32 parameters %lld MB, file %lld MB, peak above the start %lld MB\n",
                (long long)(param_bytes >> 20), (long long)(file_bytes >> 20), (long long)((peak_kb - baseline_kb) >> 10));
    EXPECT_LT((peak_kb - baseline_kb) * 1024, param_bytes + file_bytes)
        << "peak " << peak_kb << " kB, baseline " << baseline_kb << " kB";
    // A little above the f32 parameters: the file's pages are handed back as they are converted.
    EXPECT_LT((peak_kb - baseline_kb) * 1024, param_bytes + file_bytes / 4);

    auto params = loaded->model->parameters();
    std::map<std::string, tn::Tensor> by_key(params.begin(), params.end());
    for (size_t k : {size_t(0), keys.size() / 3, keys.size() / 2, keys.size() - 1}) {
        tn::Tensor const& p = by_key.at(keys[k].first.substr(3));
        EXPECT_EQ(p.dtype(), tn::Dtype::f32);
        std::vector<float> v = tn::flatten(p).to_vector<float>();
        for (int64_t i : {int64_t(0), int64_t(v.size()) / 2, int64_t(v.size()) - 1})
            EXPECT_EQ(v[size_t(i)], pattern(int64_t(k), i)) << keys[k].first << " at " << i;
    }
}

}  // namespace
}  // namespace tarnik::chatterbox
