#include "tarnik/parakeet/model.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/fs/temp_dir.h"
#include "platform/tensor/ops.h"
#include "platform/tensor/safetensors.h"
#include "tarnik/parakeet/testing/tiny_model.h"

namespace tarnik::parakeet {
namespace {

namespace stdfs = std::filesystem;

// The engine against the independent PyTorch implementation on the tiny random folder and a 3 s
// espeak-ng clip: features, encoder output and the transducer's tokens.
TEST(ParakeetEngineMedia, MatchesTheReference) {
    stdfs::path dir = testing::tiny_model_dir();
    ASSERT_FALSE(dir.empty());
    auto net = ParakeetNetwork::load(dir / "model");
    ASSERT_TRUE(net) << net.error();
    auto ref = pt::read_safetensors(dir / "reference.safetensors");
    ASSERT_TRUE(ref) << ref.error();
    auto audio = loadAudio(dir / "clip.wav");
    ASSERT_TRUE(audio) << audio.error();
    EXPECT_EQ(audio->sampleRateHz, 16000u);
    ASSERT_EQ(audio->samples.ndim(), 1);
    std::vector<float> samples = audio->samples.to_vector<float>();

    pt::Tensor features = (*net)->features(samples);
    pt::Tensor const& wantFeatures = ref->tensors.at("features");
    ASSERT_EQ(features.shape(), wantFeatures.shape());
    EXPECT_LT(pt::max_abs_diff(features, wantFeatures), 1e-4);

    pt::Tensor encoded = (*net)->encode(features);
    pt::Tensor const& wantEncoded = ref->tensors.at("encoded");
    ASSERT_EQ(encoded.shape(), wantEncoded.shape());
    EXPECT_LT(pt::max_abs_diff(encoded, wantEncoded), 1e-4);

    // Subsampling in blocks of a few steps gives the same output as in one piece.
    pt::Tensor blocked = (*net)->encode(features, 5);
    EXPECT_LT(pt::max_abs_diff(blocked, encoded), 1e-5);
    pt::Tensor longer = pt::concatenate({features, features, features}, 0);
    EXPECT_LT(pt::max_abs_diff((*net)->encode(longer, 7), (*net)->encode(longer, 0)), 1e-5);

    auto tokens = (*net)->decode(wantEncoded, 8192);
    std::vector<int32_t> want = ref->tensors.at("tokens").to_vector<int32_t>();
    ASSERT_EQ(tokens.size() * 3, want.size());
    ASSERT_GT(tokens.size(), 3u);
    for (size_t i = 0; i < tokens.size(); ++i) {
        EXPECT_EQ(tokens[i].id, want[3 * i]) << i;
        EXPECT_EQ(tokens[i].frame, want[3 * i + 1]) << i;
        EXPECT_EQ(tokens[i].frames, want[3 * i + 2]) << i;
    }

    // The package's view of the same decoding: 80 ms frames, pieces with "▁" as a space.
    ParakeetEngineModel model(*net);
    DecodingParameters params;
    params.language = "de";
    auto result = model.generate(samples, params);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->language, "de");
    std::vector<AlignedToken> all;
    for (auto const& s : result->sentences) all.insert(all.end(), s.tokens.begin(), s.tokens.end());
    ASSERT_EQ(all.size(), tokens.size());
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_NEAR(all[i].start, 0.08 * double(tokens[i].frame), 1e-9);
        EXPECT_NEAR(all[i].duration, 0.08 * double(tokens[i].frames), 1e-9);
        EXPECT_EQ(all[i].text.find("\xE2\x96\x81"), std::string::npos);
    }
    params.maxTokens = 2;
    auto capped = model.generate(samples, params);
    ASSERT_TRUE(capped);
    size_t count = 0;
    for (auto const& s : capped->sentences) count += s.tokens.size();
    EXPECT_EQ(count, 2u);
}

TEST(ParakeetEngine, ChunkBounds) {
    using B = std::vector<std::pair<size_t, size_t>>;
    EXPECT_EQ(chunkBounds(0, 10, 2), B{});
    EXPECT_EQ(chunkBounds(10, 10, 2), (B{{0, 10}}));
    EXPECT_EQ(chunkBounds(25, 10, 2), (B{{0, 10}, {10, 20}, {20, 25}}));
    EXPECT_EQ(chunkBounds(21, 10, 2), (B{{0, 10}, {10, 21}}));  // a remainder under the minimum joins
    EXPECT_EQ(chunkBounds(22, 10, 2), (B{{0, 10}, {10, 20}, {20, 22}}));
}

TEST(ParakeetEngine, Sentences) {
    auto r = alignedResult({{1, " Hello", 0.0, 0.08}, {2, " there", 0.08, 0.16}, {3, ".", 0.24, 0.08},
                            {4, " Why", 0.4, 0.08}, {5, "?", 0.48, 0.08}, {6, " And", 0.8, 0.24}});
    EXPECT_EQ(r.text, "Hello there. Why? And");
    ASSERT_EQ(r.sentences.size(), 3u);
    EXPECT_EQ(r.sentences[0].text, "Hello there.");
    EXPECT_DOUBLE_EQ(r.sentences[0].start, 0.0);
    EXPECT_DOUBLE_EQ(r.sentences[0].end, 0.32);
    EXPECT_EQ(r.sentences[1].text, "Why?");
    EXPECT_EQ(r.sentences[2].tokens.size(), 1u);
    EXPECT_DOUBLE_EQ(r.sentences[2].end, 1.04);
    EXPECT_TRUE(alignedResult({}).sentences.empty());
}

// A small configuration and every tensor of its layout, for the loader's checks.
nlohmann::json tiny_config() {
    nlohmann::json vocabulary = nlohmann::json::array();
    for (int i = 0; i < 6; ++i) vocabulary.push_back(i == 0 ? "<unk>" : "\xE2\x96\x81w" + std::to_string(i));
    return {{"preprocessor", {{"sample_rate", 16000}, {"features", 16}, {"n_fft", 512}}},
            {"encoder",
             {{"feat_in", 16}, {"n_layers", 1}, {"d_model", 8}, {"n_heads", 2}, {"subsampling_conv_channels", 4},
              {"conv_kernel_size", 3}}},
            {"decoder", {{"vocab_size", 6}, {"prednet", {{"pred_hidden", 4}, {"pred_rnn_layers", 1}}}}},
            {"joint", {{"vocabulary", vocabulary}, {"jointnet", {{"joint_hidden", 4}}}}},
            {"decoding", {{"durations", {0, 1, 2}}}}};
}

struct LoaderCase {
    char const* name;
    std::function<void(nlohmann::json&, std::map<std::string, pt::Tensor>&)> edit;
    std::string error;  // "{dir}" stands for the folder
};
class ParakeetLoaderChecks : public ::testing::TestWithParam<LoaderCase> {};
TEST_P(ParakeetLoaderChecks, NamesTheFault) {
    auto temp = platform::fs::TempDir::create("parakeet-loader");
    ASSERT_TRUE(temp);
    nlohmann::json config = tiny_config();
    auto parsed = parseConfig(config, temp->path());
    ASSERT_TRUE(parsed) << parsed.error();
    std::map<std::string, pt::Tensor> tensors;
    for (auto const& spec : tensorLayout(*parsed)) tensors[spec.name] = pt::zeros(spec.shape);
    GetParam().edit(config, tensors);
    std::ofstream(temp->path() / "config.json") << config.dump();
    ASSERT_TRUE(pt::write_safetensors(temp->path() / "model.safetensors", tensors));
    auto net = ParakeetNetwork::load(temp->path());
    std::string want = GetParam().error;
    if (auto at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, temp->path().string());
    if (want.empty()) {
        EXPECT_TRUE(net) << net.error();
    } else {
        ASSERT_FALSE(net);
        EXPECT_EQ(net.error(), want);
    }
}
INSTANTIATE_TEST_SUITE_P(
    All, ParakeetLoaderChecks,
    ::testing::Values(
        LoaderCase{"valid", [](auto&, auto&) {}, ""},
        LoaderCase{"missing_tensor", [](auto&, auto& t) { t.erase("joint.pred.bias"); },
                   "Parakeet model in {dir} lacks the tensor joint.pred.bias"},
        LoaderCase{"misshapen_tensor",
                   [](auto&, auto& t) { t["encoder.layers.0.self_attn.pos_bias_u"] = pt::zeros({4, 2}); },
                   "Parakeet model in {dir}: tensor encoder.layers.0.self_attn.pos_bias_u has shape [4, 2], "
                   "expected [2, 4]"},
        LoaderCase{"integer_tensor",
                   [](auto&, auto& t) { t["joint.enc.bias"] = pt::zeros({4}, pt::Dtype::i32); },
                   "Parakeet model in {dir}: tensor joint.enc.bias has dtype I32, not F32, F16 or BF16"},
        LoaderCase{"heads_do_not_divide", [](auto& c, auto&) { c["encoder"]["n_heads"] = 3; },
                   "Parakeet config.json in {dir}: encoder.d_model must be divisible by encoder.n_heads"},
        LoaderCase{"negative_layers", [](auto& c, auto&) { c["encoder"]["n_layers"] = -1; },
                   "Parakeet config.json in {dir}: encoder.n_layers must be between 1 and 256"},
        LoaderCase{"width_not_a_number", [](auto& c, auto&) { c["encoder"]["d_model"] = "8"; },
                   "Parakeet config.json in {dir}: encoder.d_model must be an integer"},
        LoaderCase{"vocabulary_short", [](auto& c, auto&) { c["joint"]["vocabulary"].erase(0); },
                   "Parakeet config.json in {dir}: joint.vocabulary holds 5 pieces, not decoder.vocab_size 6"},
        LoaderCase{"vocabulary_repeats", [](auto& c, auto&) { c["joint"]["vocabulary"][2] = "\xE2\x96\x81w1"; },
                   "Parakeet config.json in {dir}: joint.vocabulary repeats the piece \"\xE2\x96\x81w1\""},
        LoaderCase{"no_vocabulary", [](auto& c, auto&) { c["joint"].erase("vocabulary"); },
                   "Parakeet model in {dir} has no vocabulary (config.json joint.vocabulary or tokenizer.json)"},
        LoaderCase{"even_kernel", [](auto& c, auto&) { c["encoder"]["conv_kernel_size"] = 4; },
                   "Parakeet config.json in {dir}: encoder.conv_kernel_size must be odd"},
        LoaderCase{"local_attention", [](auto& c, auto&) { c["encoder"]["att_context_size"] = {128, 128}; },
                   "Parakeet config.json in {dir}: encoder.att_context_size must be [-1, -1] (full attention)"},
        LoaderCase{"extra_outputs", [](auto& c, auto&) { c["joint"]["num_extra_outputs"] = 5; },
                   "Parakeet config.json in {dir}: joint.num_extra_outputs must equal the number of durations"}),
    [](auto const& i) { return std::string(i.param.name); });

TEST(ParakeetEngine, MissingFiles) {
    auto temp = platform::fs::TempDir::create("parakeet-loader");
    ASSERT_TRUE(temp);
    auto net = ParakeetNetwork::load(temp->path());
    ASSERT_FALSE(net);
    EXPECT_EQ(net.error(), "Parakeet model config not found: " + (temp->path() / "config.json").string());
    std::ofstream(temp->path() / "config.json") << tiny_config().dump();
    net = ParakeetNetwork::load(temp->path());
    ASSERT_FALSE(net);
    EXPECT_EQ(net.error(), "Parakeet model weights not found: " + (temp->path() / "model.safetensors").string());
    std::ofstream(temp->path() / "config.json") << "{";
    net = ParakeetNetwork::load(temp->path());
    ASSERT_FALSE(net);
    EXPECT_EQ(net.error(), "Parakeet config.json in " + temp->path().string() + " is not valid JSON");
}

// Zero weights and short or empty input run through without a fault.
TEST(ParakeetEngine, ShortInputs) {
    auto config = parseConfig(tiny_config(), "/tmp");
    ASSERT_TRUE(config);
    std::map<std::string, pt::Tensor> tensors;
    for (auto const& spec : tensorLayout(*config)) tensors[spec.name] = pt::zeros(spec.shape);
    auto net = ParakeetNetwork::fromTensors(*config, tensors, "/tmp");
    ASSERT_TRUE(net) << net.error();
    ParakeetEngineModel model(*net);
    for (size_t n : {0, 1, 159, 161, 3000}) {
        std::vector<float> samples(n, 0.1f);
        auto r = model.generate(samples, {});
        ASSERT_TRUE(r) << n << ": " << r.error();
    }
}

}  // namespace
}  // namespace tarnik::parakeet
