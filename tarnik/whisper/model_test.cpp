#include "tarnik/whisper/model.h"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/fs/temp_dir.h"
#include "platform/tensor/safetensors.h"
#include "tarnik/whisper/loader.h"
#include "tarnik/whisper/testing/tiny_models.h"

namespace tarnik::whisper {
namespace {

namespace stdfs = std::filesystem;

struct Loaded {
    std::shared_ptr<WhisperModel const> model;
    platform::tensor::SafetensorsContents ref;
};

Loaded load(std::string const& name) {
    auto dir = testing::tiny_models_dir();
    EXPECT_FALSE(dir.empty());
    auto model = loadModel(dir / name, pt::Dtype::f16);
    EXPECT_TRUE(model) << (model ? "" : model.error());
    auto ref = pt::read_safetensors(dir / (name + "_reference.safetensors"));
    EXPECT_TRUE(ref) << (ref ? "" : ref.error());
    return {model ? *model : nullptr, ref ? std::move(*ref) : pt::SafetensorsContents{}};
}

// Relative to the reference's largest magnitude: the weights are the same f16 values, only the
// activations' rounding differs.
double relative_error(pt::Tensor const& ours, pt::Tensor const& ref) {
    double scale = pt::max(pt::abs(ref)).item<float>();
    return pt::max_abs_diff(ours, ref) / std::max(scale, 1e-6);
}

class WhisperNetwork : public ::testing::TestWithParam<std::string> {};

TEST_P(WhisperNetwork, MatchesThePyTorchReference) {
    auto [model, ref] = load(GetParam());
    ASSERT_TRUE(model);
    auto const& t = ref.tensors;
    pt::Tensor mel = pt::slice(t.at("mel"), 0, 0, 3000);
    pt::Tensor features = model->encode(mel);
    ASSERT_EQ(features.shape(), t.at("encoder").shape());
    EXPECT_LT(relative_error(features, t.at("encoder")), 2e-3);

    pt::Tensor tokens = t.at("tokens");
    pt::Tensor logits = model->logits(tokens, features);
    EXPECT_LT(relative_error(logits, t.at("logits")), 2e-3);

    // Step by step through the cache: the same logits as the uncached pass.
    auto cache = model->makeCache(1);
    int64_t const n = tokens.shape(1);
    pt::Tensor first = model->forward(pt::slice(tokens, 1, 0, 4), features, &cache);
    EXPECT_EQ(cache.length, 4);
    pt::Tensor cross_key = cache.blocks[0].crossKey;
    std::vector<pt::Tensor> steps{first};
    for (int64_t i = 4; i < n; ++i) steps.push_back(model->forward(pt::slice(tokens, 1, i, i + 1), features, &cache));
    EXPECT_EQ(cache.length, n);
    EXPECT_EQ(cache.blocks[0].crossKey.storage(), cross_key.storage());  // projected once
    EXPECT_LT(pt::max_abs_diff(pt::concatenate(steps, 1), logits), 1e-3);

    auto [qk_logits, scores] = model->forwardWithCrossQK(tokens, features);
    ASSERT_EQ(scores.size(), size_t(model->dims().nTextLayer));
    EXPECT_LT(pt::max_abs_diff(qk_logits, logits), 1e-3);
    for (size_t l = 0; l < scores.size(); ++l) {
        auto const& expected = t.at("cross_qk_" + std::to_string(l));
        ASSERT_EQ(scores[l].shape(), expected.shape());
        EXPECT_LT(relative_error(scores[l], expected), 2e-3) << "layer " << l;
    }

    std::vector<int64_t> greedy_ref = t.at("greedy").to_vector<int64_t>();
    int64_t sot = greedy_ref[0];
    EXPECT_EQ(model->greedyDecode(mel, 12, sot, sot - 1), greedy_ref);
}
INSTANTIATE_TEST_SUITE_P(Folders, WhisperNetwork, ::testing::Values("en", "multi"));

TEST(WhisperNetworkShapes, EncodeInputsAndHeads) {
    auto [model, ref] = load("multi");
    ASSERT_TRUE(model);
    pt::Tensor mel = ref.tensors.at("mel");
    pt::Tensor whole = model->encode(pt::slice(mel, 0, 0, 3000));
    EXPECT_EQ(pt::max_abs_diff(model->encode(pt::slice(mel, 0, 0, 3500)), whole), 0.0);
    EXPECT_EQ(pt::max_abs_diff(model->encode(pt::expand_dims(pt::slice(mel, 0, 0, 3000), 0)), whole), 0.0);
    pt::Tensor padded = pt::concatenate({pt::slice(mel, 0, 0, 2000), pt::zeros({1000, 80})}, 0);
    EXPECT_EQ(pt::max_abs_diff(model->encode(pt::slice(mel, 0, 0, 2000)), model->encode(padded)), 0.0);
    // The npz carries its own word-timing heads; the English folder keeps the default (second half).
    EXPECT_EQ(model->alignmentHeads(), (std::vector<std::pair<int64_t, int64_t>>{{1, 0}, {1, 2}, {0, 3}}));
    auto en = load("en");
    EXPECT_EQ(en.model->alignmentHeads(), (std::vector<std::pair<int64_t, int64_t>>{{1, 0}, {1, 1}, {1, 2}, {1, 3}}));
    for (auto const& [name, value] : en.model->parameters()) EXPECT_EQ(value.dtype(), pt::Dtype::f16) << name;
}

TEST(WhisperNetworkShapes, SetAlignmentHeadsKeepsDefaultsForOtherShapes) {
    WhisperModel model(WhisperModelDimensions{80, 4, 8, 2, 1, 16, 8, 8, 2, 4}, pt::Dtype::f32);
    auto defaults = model.alignmentHeads();
    EXPECT_EQ(defaults.size(), 4u);  // layers 2 and 3, two heads each
    model.setAlignmentHeads(pt::zeros({6}, pt::Dtype::i64));
    model.setAlignmentHeads(pt::zeros({6, 3}, pt::Dtype::i64));
    model.setAlignmentHeads(pt::zeros({0, 2}, pt::Dtype::i64));
    EXPECT_EQ(model.alignmentHeads(), defaults);
    model.setAlignmentHeads(pt::from_vector<int32_t>({3, 1, 2, 0}, {2, 2}));
    EXPECT_EQ(model.alignmentHeads(), (std::vector<std::pair<int64_t, int64_t>>{{3, 1}, {2, 0}}));
}

TEST(WhisperModelLoops, PrefixStatsAndSuppression) {
    auto [model, ref] = load("en");
    ASSERT_TRUE(model);
    pt::Tensor mel = pt::slice(ref.tensors.at("mel"), 0, 0, 3000);
    std::vector<int64_t> prefix{50257, 50362};
    EXPECT_EQ(model->decode(mel, 0, prefix, 50256, 0.0f), prefix);
    auto one = model->greedyDecode(mel, 1, 50257, 50256);
    EXPECT_EQ(one.size(), 2u);
    auto none = model->decodeWithStats(mel, 0, prefix, 50256, 0.0f, 50362, 0, {});
    EXPECT_TRUE(std::isnan(none.avgLogprob));
    EXPECT_TRUE(std::isnan(none.noSpeechProb));
    auto plain = model->decodeWithStats(mel, 3, prefix, 50256, 0.0f, std::nullopt, 0, {});
    EXPECT_TRUE(std::isnan(plain.noSpeechProb));
    EXPECT_FALSE(std::isnan(plain.avgLogprob));
    // Suppressing the greedy choice changes the token but not the no-speech probability.
    auto stats = model->decodeWithStats(mel, 1, prefix, 50256, 0.0f, 50362, 0, {});
    auto suppressed = model->decodeWithStats(mel, 1, prefix, 50256, 0.0f, 50362, 0, {stats.tokens.back()});
    EXPECT_NE(suppressed.tokens.back(), stats.tokens.back());
    EXPECT_FLOAT_EQ(suppressed.noSpeechProb, stats.noSpeechProb);
    auto best = model->decodeBestOfWithStats(mel, 3, prefix, 50256, 0.0f, 50362, 0, {}, 1, std::nullopt);
    EXPECT_EQ(best.tokens, plain.tokens);
}

// ---- the loader on damaged folders ----

void write_text(stdfs::path const& p, std::string const& text) { std::ofstream(p) << text; }

std::string const kConfig =
    R"({"n_mels":80,"n_audio_ctx":1500,"n_audio_state":64,"n_audio_head":4,"n_audio_layer":2,"n_vocab":51864,)"
    R"("n_text_ctx":448,"n_text_state":64,"n_text_head":4,"n_text_layer":2})";

struct DamageCase {
    char const* name;
    std::string config;                     // empty: no config.json
    std::function<void(pt::ParameterMap&)> edit;  // applied to the English weights; null: no weights file
    std::string error_part;
};
class WhisperLoaderErrors : public ::testing::TestWithParam<DamageCase> {};
TEST_P(WhisperLoaderErrors, NameTheFault) {
    auto const& c = GetParam();
    auto src = testing::tiny_models_dir();
    ASSERT_FALSE(src.empty());
    auto temp = platform::fs::TempDir::create("whisper-loader");
    ASSERT_TRUE(temp);
    stdfs::path dir = temp->path();
    if (!c.config.empty()) write_text(dir / "config.json", c.config);
    if (c.edit) {
        auto w = pt::read_safetensors(src / "en" / "weights.safetensors");
        ASSERT_TRUE(w);
        pt::ParameterMap m = w->tensors;
        c.edit(m);
        ASSERT_TRUE(pt::write_safetensors(dir / "weights.safetensors", m));
    }
    auto r = loadModel(dir, pt::Dtype::f16);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
}
std::string config_with(std::string const& from, std::string const& to) {
    std::string s = kConfig;
    s.replace(s.find(from), from.size(), to);
    return s;
}
INSTANTIATE_TEST_SUITE_P(
    All, WhisperLoaderErrors,
    ::testing::Values(
        DamageCase{"no_config", "", nullptr, "Failed to read"},
        DamageCase{"missing_key", config_with(R"(,"n_text_layer":2)", ""), nullptr, "n_text_layer"},
        DamageCase{"float_value", config_with(R"("n_mels":80)", R"("n_mels":80.5)"), nullptr, "80.5"},
        DamageCase{"zero_heads", config_with(R"("n_text_head":4)", R"("n_text_head":0)"), nullptr, "n_text_head"},
        DamageCase{"heads_do_not_divide", config_with(R"("n_audio_head":4)", R"("n_audio_head":5)"), nullptr,
                   "not divisible"},
        DamageCase{"mels_without_table", config_with(R"("n_mels":80)", R"("n_mels":81)"), nullptr, "n_mels"},
        DamageCase{"no_weights", kConfig, nullptr, "weights not found"},
        DamageCase{"huge_sizes", config_with(R"("n_text_state":64)", R"("n_text_state":65536)"),
                   [](pt::ParameterMap&) {}, "too small"},
        DamageCase{"huge_audio_context", config_with(R"("n_audio_ctx":1500)", R"("n_audio_ctx":1048576)"),
                   [](pt::ParameterMap&) {}, "too small"},
        DamageCase{"missing_tensor", kConfig, [](pt::ParameterMap& m) { m.erase("decoder.blocks.1.mlp2.bias"); },
                   "decoder.blocks.1.mlp2.bias"},
        DamageCase{"missing_positions", kConfig, [](pt::ParameterMap& m) { m.erase("decoder.positional_embedding"); },
                   "decoder.positional_embedding"},
        DamageCase{"misshapen_positions", kConfig,
                   [](pt::ParameterMap& m) { m["decoder.positional_embedding"] = pt::zeros({447, 64}); },
                   "\"decoder.positional_embedding\" has shape [447, 64]"}),
    [](auto const& i) { return std::string(i.param.name); });

TEST(WhisperLoader, DamagedFilesAndFileChoice) {
    auto src = testing::tiny_models_dir();
    ASSERT_FALSE(src.empty());
    auto temp = platform::fs::TempDir::create("whisper-loader");
    ASSERT_TRUE(temp);
    stdfs::path dir = temp->path();
    write_text(dir / "config.json", kConfig);
    write_text(dir / "weights.npz", "not a zip");
    auto npz = loadModel(dir, pt::Dtype::f16);
    ASSERT_FALSE(npz);
    EXPECT_NE(npz.error().find("weights.npz"), std::string::npos) << npz.error();
    // With both files the safetensors file is read and the npz never opened.
    stdfs::copy_file(src / "en" / "weights.safetensors", dir / "weights.safetensors");
    auto both = loadModel(dir, pt::Dtype::f16);
    EXPECT_TRUE(both) << both.error();
    // A truncated safetensors file fails with the reader's error.
    stdfs::resize_file(dir / "weights.safetensors", stdfs::file_size(dir / "weights.safetensors") / 2);
    auto cut = loadModel(dir, pt::Dtype::f16);
    ASSERT_FALSE(cut);
    EXPECT_NE(cut.error().find("weights.safetensors"), std::string::npos) << cut.error();
    // Extra keys and extra config keys are ignored.
    auto w = pt::read_safetensors(src / "en" / "weights.safetensors");
    ASSERT_TRUE(w);
    pt::ParameterMap m = w->tensors;
    m["decoder.unused.weight"] = pt::zeros({3});
    ASSERT_TRUE(pt::write_safetensors(dir / "weights.safetensors", m));
    write_text(dir / "config.json", config_with(R"("n_mels":80)", R"("n_mels":80,"extra":"yes")"));
    auto extra = loadModel(dir, pt::Dtype::f16);
    EXPECT_TRUE(extra) << extra.error();
}

}  // namespace
}  // namespace tarnik::whisper
