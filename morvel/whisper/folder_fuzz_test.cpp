// Mutated copies of a tiny model folder (truncated, header bytes flipped, lying offsets and
// header lengths, wrong dtypes, huge or negative shapes, broken JSON, missing files) give errors,
// never a crash. Run under the sanitizers too.

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <random>

#include "morvel/whisper/tensor_variant.h"
#include "morvel/whisper/whisper_fixture_test_util.h"

namespace morvel::whisper {
namespace {

namespace fs = std::filesystem;

fs::path small_folder() {
    auto const f = morvel::test::whisper_folder("w8-1x1", {"--d-model", "8", "--heads", "2", "--encoder-layers", "1",
                                                           "--decoder-layers", "1"});
    EXPECT_TRUE(f) << f.error();
    return f ? *f : fs::path();
}

class Scratch {
public:
    Scratch() {
        m_dir = fs::temp_directory_path() / fmt::format("morvel-fuzz-{}-{}", getpid(), s_count++);
        fs::create_directories(m_dir);
        for (char const* name : {"config.json", "generation_config.json", "preprocessor_config.json", "tokenizer.json",
                                 "model.safetensors"})
            fs::copy_file(small_folder() / name, m_dir / name);
    }
    ~Scratch() { fs::remove_all(m_dir); }
    void write(char const* name, std::string const& bytes) const {
        std::ofstream(m_dir / name, std::ios::binary) << bytes;
    }
    std::string path() const { return m_dir.string(); }

private:
    static inline int s_count = 0;
    fs::path m_dir;
};

// A mutated weight file: one of several kinds of damage, chosen and shaped by the generator.
std::string mutate_weights(std::string const& file, std::mt19937_64& rng) {
    uint64_t header_len = 0;
    std::memcpy(&header_len, file.data(), 8);
    std::string const header_text = file.substr(8, header_len);
    std::string const data = file.substr(8 + header_len);
    auto pick = [&](uint64_t n) { return n == 0 ? 0 : rng() % n; };
    switch (pick(6)) {
    case 0:  // truncated anywhere
        return file.substr(0, pick(file.size()));
    case 1: {  // bytes of the length or the header flipped
        std::string f = file;
        for (int k = 0, n = 1 + int(pick(4)); k < n; ++k) f[pick(8 + header_len)] ^= char(1 << pick(8));
        return f;
    }
    case 2: {  // a header length that lies
        std::string f = file;
        uint64_t const lie = pick(2) ? pick(file.size() * 2) : (rng() | (uint64_t(1) << 40));
        std::memcpy(f.data(), &lie, 8);
        return f;
    }
    default: {  // one tensor's entry rewritten
        auto header = nlohmann::json::parse(header_text);
        std::vector<std::string> keys;
        for (auto const& [k, v] : header.items())
            if (k != "__metadata__") keys.push_back(k);
        auto& e = header[keys[pick(keys.size())]];
        static char const* const dtypes[] = {"F32", "F16", "BF16", "I32", "I64", "U8", "F64", "BOOL", "XX", ""};
        auto& shape = e["shape"];
        switch (pick(5)) {
        case 0: e["dtype"] = dtypes[pick(std::size(dtypes))]; break;
        case 1: e["data_offsets"][pick(2)] = pick(2) ? int64_t(pick(data.size() * 2)) : int64_t(-1 - int64_t(pick(9))); break;
        case 2:
            if (!shape.empty()) shape[pick(shape.size())] = pick(2) ? int64_t(1) << (40 + pick(23)) : -int64_t(pick(5));
            break;
        case 3: shape.push_back(pick(3)); break;
        default: shape = nlohmann::json::array(); break;
        }
        std::string text = header.dump();
        uint64_t const n = text.size();
        std::string f(8, '\0');
        std::memcpy(f.data(), &n, 8);
        return f + text + data;
    }
    }
}

TEST(WhisperFolderFuzz, DamagedWeightFilesGiveErrors) {
    Scratch scratch;
    auto data = model_data::ModelData::from_path(scratch.path());
    ASSERT_TRUE(data) << data.error().text();
    auto engine = TensorVariant::from_model_data(std::move(*data), Dtype::f32);
    ASSERT_TRUE(engine) << engine.error().text();
    std::string const original = morvel::test::file_text(small_folder() / "model.safetensors");
    ASSERT_TRUE(engine->load_weights(scratch.path()));
    std::mt19937_64 rng(29);
    int failures = 0;
    for (int i = 0; i < 1200; ++i) {
        scratch.write("model.safetensors", mutate_weights(original, rng));
        auto const r = engine->load_weights(scratch.path());
        if (!r) {
            ++failures;
            EXPECT_FALSE(r.error().empty());
        }
    }
    EXPECT_GT(failures, 950);
    fs::remove(fs::path(scratch.path()) / "model.safetensors");
    EXPECT_FALSE(engine->load_weights(scratch.path()));
}

TEST(WhisperFolderFuzz, DamagedConfigurationAndTokenizerGiveErrors) {
    std::mt19937_64 rng(30);
    char const* const names[] = {"config.json", "generation_config.json", "preprocessor_config.json", "tokenizer.json"};
    for (int i = 0; i < 60; ++i) {
        Scratch scratch;
        char const* name = names[rng() % std::size(names)];
        std::string text = morvel::test::file_text(small_folder() / name);
        if (rng() % 2) {
            text = text.substr(0, rng() % text.size());
        } else {
            for (int k = 0; k < 3; ++k) text[rng() % text.size()] = char(rng());
        }
        scratch.write(name, text);
        auto data = model_data::ModelData::from_path(scratch.path());
        if (!data) {
            EXPECT_FALSE(data.error().text().empty());
            continue;
        }
        // A change that still parses must still build or be refused, never crash.
        auto engine = TensorVariant::from_model_data(std::move(*data), Dtype::f32);
        if (engine) (void)engine->load_weights(scratch.path());
    }
    Scratch missing;
    for (char const* name : names) {
        fs::remove(fs::path(missing.path()) / name);
        EXPECT_FALSE(model_data::ModelData::from_path(missing.path())) << name;
    }
}

}  // namespace
}  // namespace morvel::whisper
