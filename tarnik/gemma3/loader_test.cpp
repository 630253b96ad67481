#include <fstream>

#include <gtest/gtest.h>

#include "platform/fs/fs.h"
#include "platform/fs/temp_dir.h"
#include "platform/tensor/ops.h"
#include "platform/tensor/safetensors.h"
#include "tarnik/gemma3/loader.h"
#include "tarnik/gemma3/testing/fixtures.h"

namespace tarnik::gemma3 {
namespace {

namespace stdfs = std::filesystem;
using pt::Dtype;

TEST(Gemma3Loader, NamePartsAreRenamedToParameterPaths) {
    EXPECT_EQ(Gemma3Loader::parameter_path("model.layers.3.self_attn.q_norm.weight"), "model.layers.3.selfAttn.qNorm.weight");
    EXPECT_EQ(Gemma3Loader::parameter_path("model.norm.weight"), "model.norm.weight");
    EXPECT_EQ(Gemma3Loader::parameter_path("lm_head.weight"), "lmHead.weight");
    EXPECT_EQ(Gemma3Loader::parameter_path("model..embed_tokens.weight"), "model.embedTokens.weight");
}

// A copy of one tiny folder with its config.json and tensors edited.
struct Edit {
    char const* name;
    char const* base;                                   // the folder copied
    std::function<void(Json&)> config;                  // edits config.json
    std::function<void(std::map<std::string, pt::Tensor>&)> tensors;  // edits model.safetensors
    std::string message;                                // empty: the load succeeds
};

std::map<std::string, pt::Tensor> tensors_of(stdfs::path const& file) {
    auto c = pt::read_safetensors(file);
    EXPECT_TRUE(c) << c.error();
    std::map<std::string, pt::Tensor> out;
    for (auto const& [k, v] : c->tensors) out[k] = pt::copy(v);
    return out;
}

class Gemma3LoaderEdits : public ::testing::TestWithParam<Edit> {};

TEST_P(Gemma3LoaderEdits, LoadsOrSaysWhichKeyIsWrong) {
    Edit const& e = GetParam();
    auto fixtures = testing::fixtures_dir();
    ASSERT_FALSE(fixtures.empty());
    auto tmp = platform::fs::TempDir::create("gemma3-loader");
    ASSERT_TRUE(tmp);
    stdfs::path dir = tmp->path() / "m";
    ASSERT_TRUE(platform::fs::copy_recursive(fixtures / e.base, dir));
    if (e.config) {
        std::ifstream in(dir / "config.json");
        Json c = Json::parse(in);
        e.config(c);
        std::ofstream(dir / "config.json") << c.dump();
    }
    if (e.tensors) {
        auto t = tensors_of(fixtures / e.base / "model.safetensors");
        e.tensors(t);
        ASSERT_TRUE(pt::write_safetensors(dir / "model.safetensors", t));
    }
    auto loaded = Gemma3Loader::load_model(dir, Dtype::bf16);
    if (e.message.empty()) {
        EXPECT_TRUE(loaded) << loaded.error();
    } else {
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), e.message);
    }
}

void set_quant(Json& c, Json q) { c["quantization"] = std::move(q); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Gemma3LoaderEdits,
    ::testing::Values(
        Edit{"ModelTypeGemma3", "bf16", [](Json& c) { c["model_type"] = "gemma3"; }, {},
             "Unsupported model_type gemma3; expected gemma3_text"},
        Edit{"ModelTypeMissing", "bf16", [](Json& c) { c.erase("model_type"); }, {}, ""},
        Edit{"ConfigNotAnObject", "bf16", [](Json& c) { c = Json::array(); }, {}, "config.json must be a JSON object"},
        Edit{"PatternZero", "bf16", [](Json& c) { c["sliding_window_pattern"] = 0; }, {},
             "config.json: sliding_window_pattern must be at least 1, got 0"},
        Edit{"QuantizationWithoutScalesIsPlain", "bf16", [](Json& c) { set_quant(c, {{"group_size", 32}, {"bits", 4}}); },
             {}, ""},
        Edit{"UnknownModeNvfp4", "affine4", [](Json& c) { c["quantization"]["mode"] = "nvfp4"; }, {},
             "Unsupported quantization mode \"nvfp4\"; expected affine or mxfp4"},
        Edit{"UnknownModeMxfp8", "mxfp4", [](Json& c) { c["quantization"]["mode"] = "mxfp8"; }, {},
             "Unsupported quantization mode \"mxfp8\"; expected affine or mxfp4"},
        Edit{"ModeInCapitals", "mxfp4", [](Json& c) { c["quantization"]["mode"] = "MXFP4"; }, {}, ""},
        Edit{"QuantizationConfigCountsWhenQuantizationIsNotAnObject", "affine4",
             [](Json& c) {
                 c["quantization_config"] = c["quantization"];
                 c["quantization"] = "yes";
             },
             {}, ""},
        Edit{"QuantizationIsReadBeforeQuantizationConfig", "affine4",
             [](Json& c) { c["quantization_config"] = {{"group_size", 32}, {"bits", 8}}; }, {}, ""},
        Edit{"ScalesWithoutBits", "affine4", [](Json& c) { c["quantization"].erase("bits"); }, {},
             "model.safetensors holds quantized tensors (.scales) but config.json's quantization lacks bits"},
        Edit{"ScalesWithoutGroupSize", "affine4", [](Json& c) { c["quantization"].erase("group_size"); }, {},
             "model.safetensors holds quantized tensors (.scales) but config.json's quantization lacks group_size"},
        Edit{"BitsThree", "affine4", [](Json& c) { c["quantization"]["bits"] = 3; }, {},
             "Unsupported quantization bits 3; expected 2, 4 or 8"},
        Edit{"LyingBits", "affine4", [](Json& c) { c["quantization"]["bits"] = 8; }, {},
             "Quantized weight \"model.embed_tokens.weight\": scales have shape [512, 2], expected [512, 1]"},
        Edit{"ProjectionWithoutScales", "affine4", {},
             [](auto& t) { t.erase("model.layers.2.mlp.up_proj.scales"); },
             "model.layers.2.mlp.up_proj.weight: a quantized checkpoint's tensor without its scales "
             "model.layers.2.mlp.up_proj.scales"},
        Edit{"ProjectionWithoutBiases", "affine4", {}, [](auto& t) { t.erase("model.layers.2.mlp.up_proj.biases"); },
             ""},
        Edit{"MissingNorm", "bf16", {}, [](auto& t) { t.erase("model.layers.4.post_feedforward_layernorm.weight"); },
             "Missing parameter \"model.layers.4.postFeedforwardLayerNorm.weight\" in model.safetensors"},
        Edit{"MissingQuantizedNorm", "mxfp4", {}, [](auto& t) { t.erase("model.norm.weight"); },
             "Missing parameter \"model.norm.weight\" in model.safetensors"},
        Edit{"UnknownKey", "bf16", {}, [](auto& t) { t["model.extra.weight"] = pt::zeros({2}); },
             "Unknown parameter \"model.extra.weight\" (from \"model.extra.weight\") in model.safetensors"},
        Edit{"WrongShape", "bf16", {}, [](auto& t) { t["model.norm.weight"] = pt::zeros({63}); },
             "Parameter \"model.norm.weight\" has shape [63], expected [64]"},
        Edit{"TwoNamesOnePath", "bf16", {},
             [](auto& t) { t["model.layers.0.selfAttn.qNorm.weight"] = t["model.layers.0.self_attn.q_norm.weight"]; },
             "Tensors \"model.layers.0.selfAttn.qNorm.weight\" and \"model.layers.0.self_attn.q_norm.weight\" both "
             "map to the parameter \"model.layers.0.selfAttn.qNorm.weight\""},
        Edit{"PlainHeadLoads", "bf16", {}, [](auto& t) { t["lm_head.weight"] = t["model.embed_tokens.weight"]; }, ""}),
    [](auto const& p) { return std::string(p.param.name); });

TEST(Gemma3Loader, BrokenFilesFailWithTheirOwnErrors) {
    auto fixtures = testing::fixtures_dir();
    ASSERT_FALSE(fixtures.empty());
    auto tmp = platform::fs::TempDir::create("gemma3-files");
    ASSERT_TRUE(tmp);
    stdfs::path dir = tmp->path() / "m";
    ASSERT_TRUE(platform::fs::copy_recursive(fixtures / "bf16", dir));
    std::string bytes = *platform::fs::read_file(dir / "model.safetensors");

    ASSERT_TRUE(platform::fs::write_file_atomic(dir / "model.safetensors", bytes.substr(0, bytes.size() / 2)));
    auto truncated = Gemma3Loader::load_model(dir, Dtype::bf16);
    ASSERT_FALSE(truncated);
    EXPECT_NE(truncated.error().find("model.safetensors"), std::string::npos) << truncated.error();

    std::string lying = bytes;
    lying[6] = '\x7f';  // a header length far beyond the file
    ASSERT_TRUE(platform::fs::write_file_atomic(dir / "model.safetensors", lying));
    auto header = Gemma3Loader::load_model(dir, Dtype::bf16);
    ASSERT_FALSE(header);
    EXPECT_NE(header.error().find("model.safetensors"), std::string::npos) << header.error();

    stdfs::remove(dir / "model.safetensors");
    auto missing = Gemma3Loader::load_model(dir, Dtype::bf16);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("model.safetensors"), std::string::npos) << missing.error();
    stdfs::remove(dir / "config.json");
    auto no_config = Gemma3Loader::load_model(dir, Dtype::bf16);
    ASSERT_FALSE(no_config);
    EXPECT_NE(no_config.error().find("config.json"), std::string::npos) << no_config.error();
}

}  // namespace
}  // namespace tarnik::gemma3
