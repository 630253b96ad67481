// Weight loading (key tables, order, all-or-nothing top-level groups, the size messages, stored
// types by name, shapes) and the engine's size checks.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "morvel/whisper/tensor_loaders.h"
#include "morvel/whisper/tensor_variant.h"
#include "morvel/whisper/whisper_fixture_test_util.h"
#include "platform/tensor/ops.h"

namespace morvel::whisper {
namespace {

namespace fs = std::filesystem;
namespace pt = platform::tensor;

// 4 + 4 layers of width 8, with keys the engine never reads.
fs::path four_by_four() {
    auto const f = morvel::test::whisper_folder(
        "w8-4x4", {"--d-model", "8", "--heads", "2", "--encoder-layers", "4", "--decoder-layers", "4", "--extra-keys"});
    EXPECT_TRUE(f) << f.error();
    return f ? *f : fs::path();
}

// A scratch folder with the source's configuration and a weight file of the given tensors.
class WeightFolder {
public:
    WeightFolder(fs::path const& source, std::map<std::string, Tensor> const& tensors) {
        m_dir = fs::temp_directory_path() / fmt::format("morvel-weights-{}-{}", getpid(), s_count++);
        fs::create_directories(m_dir);
        for (char const* name : {"config.json", "generation_config.json", "preprocessor_config.json", "tokenizer.json"})
            fs::copy_file(source / name, m_dir / name);
        auto ok = pt::write_safetensors(m_dir / "model.safetensors", tensors);
        EXPECT_TRUE(ok) << ok.error();
    }
    ~WeightFolder() { fs::remove_all(m_dir); }
    std::string path() const { return m_dir.string(); }
    void edit_json(char const* name, std::function<void(nlohmann::ordered_json&)> const& fn) const {
        auto j = nlohmann::ordered_json::parse(morvel::test::file_text(m_dir / name));
        fn(j);
        std::ofstream(m_dir / name) << j.dump();
    }

private:
    static inline int s_count = 0;
    fs::path m_dir;
};

std::map<std::string, Tensor> stored(fs::path const& folder) {
    auto f = pt::read_safetensors(folder / "model.safetensors");
    EXPECT_TRUE(f) << f.error();
    std::map<std::string, Tensor> out;
    for (auto const& [k, v] : f->tensors) out[k] = pt::copy(v);
    return out;
}

MorvelResult<TensorVariant> engine_for(std::string const& dir, Dtype dtype = Dtype::f32) {
    auto data = model_data::ModelData::from_path(dir);
    if (!data) return std::unexpected(data.error());
    return TensorVariant::from_model_data(std::move(*data), dtype);
}

bool is_placeholder(Tensor const& t) {
    // Construction values are one element broadcast (every stride 0).
    return std::all_of(t.strides().begin(), t.strides().end(), [](int64_t s) { return s == 0; });
}

TEST(WhisperWeights, ReadsExactly167TensorsAndIgnoresTheRest) {
    auto const tensors = stored(four_by_four());
    EXPECT_EQ(tensors.size(), 167u + 3u);
    auto engine = engine_for(four_by_four().string());
    ASSERT_TRUE(engine) << engine.error().text();
    auto loaded = engine->load_weights(four_by_four().string());
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_FALSE(engine->encoder.blocks[0].attn.key.bias.has_value());
    EXPECT_FALSE(is_placeholder(engine->decoder.blocks[3].cross_attn_ln->bias));
    // The top-level keys and the first and last of each block kind are needed: dropping one fails
    // naming it.
    for (std::string key : {"model.encoder.conv1.weight", "model.encoder.conv1.bias", "model.encoder.conv2.weight",
                            "model.encoder.conv2.bias", "model.encoder.embed_positions.weight",
                            "model.encoder.layer_norm.weight", "model.encoder.layer_norm.bias",
                            "model.decoder.embed_tokens.weight", "model.decoder.embed_positions.weight",
                            "model.decoder.layer_norm.weight", "model.decoder.layer_norm.bias",
                            "model.encoder.layers.0.self_attn.q_proj.weight", "model.encoder.layers.3.final_layer_norm.bias",
                            "model.decoder.layers.0.self_attn.q_proj.weight",
                            "model.decoder.layers.3.encoder_attn_layer_norm.bias"}) {
        ASSERT_TRUE(tensors.contains(key)) << key;
        auto without = tensors;
        without.erase(key);
        WeightFolder folder(four_by_four(), without);
        auto e = engine_for(folder.path());
        ASSERT_TRUE(e);
        auto r = e->load_weights(folder.path());
        ASSERT_FALSE(r) << key;
        EXPECT_NE(r.error().find("\"" + key + "\""), std::string::npos) << r.error();
    }
}

TEST(WhisperWeights, FailuresAndWhatTheyLeaveReplaced) {
    auto tensors = stored(four_by_four());
    tensors.erase("model.decoder.layers.2.encoder_attn.k_proj.weight");
    WeightFolder folder(four_by_four(), tensors);
    auto e = engine_for(folder.path());
    ASSERT_TRUE(e);
    auto r = e->load_weights(folder.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("No tensor \"model.decoder.layers.2.encoder_attn.k_proj.weight\" in {}/model.safetensors",
                                     folder.path()));
    auto const& blocks = e->decoder.blocks;
    EXPECT_FALSE(is_placeholder(e->encoder.blocks[3].mlp_ln.bias));
    EXPECT_FALSE(is_placeholder(e->decoder.token_embedding));
    EXPECT_FALSE(is_placeholder(blocks[1].cross_attn_ln->bias));
    EXPECT_FALSE(is_placeholder(blocks[2].attn.out.weight));
    EXPECT_FALSE(is_placeholder(blocks[2].mlp_ln.weight));
    EXPECT_FALSE(is_placeholder(blocks[2].cross_attn->query.weight));
    EXPECT_TRUE(is_placeholder(blocks[2].cross_attn->key.weight));
    EXPECT_TRUE(is_placeholder(blocks[2].cross_attn->value.weight));
    EXPECT_TRUE(is_placeholder(blocks[3].attn.query.weight));

    auto t2 = stored(four_by_four());
    t2.erase("model.encoder.layer_norm.bias");
    WeightFolder f2(four_by_four(), t2);
    auto e2 = engine_for(f2.path());
    ASSERT_TRUE(e2);
    ASSERT_FALSE(e2->load_weights(f2.path()));
    EXPECT_TRUE(is_placeholder(e2->encoder.conv1_weight));
    EXPECT_TRUE(is_placeholder(e2->encoder.ln_post.weight));
}

struct StoredCase {
    char const* name;
    char const* key;
    std::function<Tensor(Tensor const&)> replace;
    char const* error;
};

class WhisperWeightsStored : public ::testing::TestWithParam<StoredCase> {};

TEST_P(WhisperWeightsStored, Refused) {
    auto const& c = GetParam();
    auto tensors = stored(four_by_four());
    tensors[c.key] = c.replace(tensors.at(c.key));
    WeightFolder folder(four_by_four(), tensors);
    auto e = engine_for(folder.path());
    ASSERT_TRUE(e);
    auto r = e->load_weights(folder.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    All, WhisperWeightsStored,
    ::testing::Values(
        StoredCase{"one_byte_elements", "model.encoder.conv1.bias", [](Tensor const& t) { return pt::astype(t, Dtype::u8); },
                   "Unexpected data size for 1D tensor model.encoder.conv1.bias: 8 for shape: [8]"},
        StoredCase{"eight_byte_elements", "model.encoder.conv1.weight",
                   [](Tensor const& t) { return pt::astype(t, Dtype::i64); },
                   "Unexpected data size: 15360 for shape: [8, 80, 3]"},
        StoredCase{"one_byte_2d", "model.decoder.embed_positions.weight",
                   [](Tensor const& t) { return pt::astype(t, Dtype::u8); },
                   "Unexpected data size for 2D tensor model.decoder.embed_positions.weight: 3584 for shape: [448, 8]"},
        StoredCase{"four_byte_integers", "model.encoder.conv1.bias",
                   [](Tensor const& t) { return pt::astype(t, Dtype::i32); },
                   "Tensor model.encoder.conv1.bias is stored as I32; only F32 and F16 weights are read"},
        StoredCase{"bfloat16", "model.decoder.layer_norm.weight", [](Tensor const& t) { return pt::astype(t, Dtype::bf16); },
                   "Tensor model.decoder.layer_norm.weight is stored as BF16; only F32 and F16 weights are read"},
        StoredCase{"wrong_rank", "model.encoder.conv2.bias", [](Tensor const& t) { return pt::reshape(t, {2, 4}); },
                   "Tensor model.encoder.conv2.bias has 2 dimensions, expected 1"},
        StoredCase{"wrong_shape", "model.decoder.layers.1.fc1.weight",
                   [](Tensor const& t) { return pt::slice(t, 0, 0, 16); },
                   "Tensor model.decoder.layers.1.fc1.weight has shape [16, 8], expected [32, 8]"}),
    [](auto const& i) { return std::string(i.param.name); });

TEST(WhisperWeights, HalfFilesAndEmptyTensors) {
    auto tensors = stored(four_by_four());
    std::map<std::string, Tensor> half;
    for (auto const& [k, v] : tensors) half[k] = pt::astype(v, Dtype::f16);
    WeightFolder folder(four_by_four(), half);
    for (Dtype d : {Dtype::f32, Dtype::f16}) {
        auto e = engine_for(folder.path(), d);
        ASSERT_TRUE(e);
        ASSERT_TRUE(e->load_weights(folder.path()));
        Tensor const w = e->decoder.blocks[0].attn.query.weight;
        EXPECT_EQ(w.dtype(), d);
        // Widening is exact; the stored [out, in] matrix is held as its [in, out] view.
        EXPECT_EQ(pt::max_abs_diff(pt::astype(w, Dtype::f32),
                                   pt::swapaxes(pt::astype(half.at("model.decoder.layers.0.self_attn.q_proj.weight"),
                                                           Dtype::f32), 0, 1)),
                  0.0);
    }
    auto const contents = pt::read_safetensors(folder.path() + "/model.safetensors");
    ASSERT_TRUE(contents);

    WeightFolder empty(four_by_four(), {{"empty", pt::zeros({0, 4})}});
    auto const file = pt::read_safetensors(empty.path() + "/model.safetensors");
    ASSERT_TRUE(file) << file.error();
    auto const t = tensor_loaders::load_tensor_2d(*file, "empty", Dtype::f32, {0, 4});
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->shape(), (pt::Shape{0, 4}));
}

struct ConfigCase {
    char const* name;
    char const* file;
    char const* key;
    nlohmann::ordered_json value;
    char const* error;
};

class WhisperEngineSizes : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(WhisperEngineSizes, RefusedBeforeBuilding) {
    auto const& c = GetParam();
    WeightFolder folder(four_by_four(), {});
    folder.edit_json(c.file, [&](auto& j) { j[c.key] = c.value; });
    auto const e = engine_for(folder.path());
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    All, WhisperEngineSizes,
    ::testing::Values(
        ConfigCase{"zero_heads", "config.json", "encoder_attention_heads", 0,
                   "Configuration error: encoder_attention_heads (0) must be at least 1 and divide d_model (8)"},
        ConfigCase{"heads_not_dividing", "config.json", "decoder_attention_heads", 3,
                   "Configuration error: decoder_attention_heads (3) must be at least 1 and divide d_model (8)"},
        ConfigCase{"audio_positions", "config.json", "max_source_positions", 1499,
                   "Configuration error: max_source_positions must be 1500, got 1499"},
        ConfigCase{"length_over_context", "generation_config.json", "max_length", 449,
                   "Configuration error: max_length (449) exceeds max_target_positions (448)"},
        ConfigCase{"vocabulary_too_small", "config.json", "vocab_size", 51864,
                   "Configuration error: tokenizer.json token id 51864 is not below vocab_size (51864)"},
        ConfigCase{"mel_rows", "config.json", "num_mel_bins", 128,
                   "Configuration error: mel_filters has 80 rows, expected num_mel_bins (128)"},
        ConfigCase{"mel_columns", "preprocessor_config.json", "n_fft", 512,
                   "Configuration error: mel_filters rows must hold n_fft / 2 + 1 (257) values, found 201"},
        ConfigCase{"zero_hop", "preprocessor_config.json", "hop_length", 0,
                   "Configuration error: n_fft (400) and hop_length (0) must be at least 1"},
        ConfigCase{"huge_width", "config.json", "d_model", 1 << 20,
                   "Configuration error: d_model must be 1 to 16384, got 1048576"}),
    [](auto const& i) { return std::string(i.param.name); });

TEST(WhisperEngineSizes, MultilingualNeedsLanguageTokens) {
    auto const english = morvel::test::whisper_folder("w8-en", {"--d-model", "8", "--heads", "2", "--english-only"});
    ASSERT_TRUE(english) << english.error();
    WeightFolder folder(*english, {});
    ASSERT_TRUE(engine_for(folder.path()));
    folder.edit_json("generation_config.json", [](auto& j) { j["is_multilingual"] = true; });
    auto const e = engine_for(folder.path());
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), "Configuration error: is_multilingual is set but tokenizer.json has no language tokens");
}

}  // namespace
}  // namespace morvel::whisper
