#include "tarnik/wav2vec2/loader.h"

#include <gtest/gtest.h>

#include "platform/fs/fs.h"
#include "platform/fs/temp_dir.h"
#include "platform/tensor/ops.h"
#include "platform/tensor/safetensors.h"

namespace tarnik::wav2vec2 {
namespace {

namespace fs = std::filesystem;
namespace tn = platform::tensor;

fs::path folder_a() { return fs::path(FENDRA_SOURCE_DIR) / "testdata" / "wav2vec2" / "group_postnorm"; }

// A copy of the group-norm folder with its checkpoint edited by `edit` and its config by `config`.
struct EditedFolder {
    platform::fs::TempDir dir = *platform::fs::TempDir::create("w2v2-loader");
    EditedFolder(std::function<void(std::map<std::string, Tensor>&)> const& edit,
                 std::optional<std::string> config = std::nullopt) {
        for (char const* f : {"config.json", "vocab.json"}) fs::copy_file(folder_a() / f, dir.path() / f);
        if (config) {
            EXPECT_TRUE(platform::fs::write_file_atomic(dir.path() / "config.json", *config));
        }
        auto contents = *tn::read_safetensors(folder_a() / "model-mlx.safetensors");
        std::map<std::string, Tensor> tensors(contents.tensors.begin(), contents.tensors.end());
        edit(tensors);
        if (!tensors.empty()) {
            EXPECT_TRUE(tn::write_safetensors(dir.path() / "model-mlx.safetensors", tensors));
        }
    }
    fs::path path() const { return dir.path(); }
};

TEST(Wav2Vec2LoaderKeys, MapsThePublicCheckpointNames) {
    struct Case {
        char const* key;
        std::optional<std::string> path;
    };
    for (Case const& c : {
             Case{"lm_head.weight", "lmHead.weight"},
             Case{"wav2vec2.encoder.layers.3.feed_forward.intermediate_dense.bias",
                  "wav2vec2.encoder.layers.3.feedForward.intermediate.bias"},
             Case{"wav2vec2.encoder.layers.11.attention.out_proj.weight", "wav2vec2.encoder.layers.11.attention.outProj.weight"},
             Case{"wav2vec2.feature_extractor.conv_layers.0.layer_norm.bias", "wav2vec2.featureEncoder.layerNorms.0.bias"},
             Case{"wav2vec2.feature_extractor.conv_layers.2.conv.weight.extra", "wav2vec2.featureEncoder.convLayers.2.weight"},
             Case{"wav2vec2.encoder.pos_conv_embed.conv.weight", "wav2vec2.encoder.posConvEmbed.conv.weight"},
             Case{"wav2vec2.feature_projection.projection.bias", "wav2vec2.featureProjection.projection.bias"},
             Case{"wav2vec2.encoder.layers.0.final_layer_norm.weight", "wav2vec2.encoder.layers.0.finalLayerNorm.weight"},
             Case{"wav2vec2.encoder.pos_conv_embed.conv.weight_g", std::nullopt},
             Case{"wav2vec2.masked_spec_embed", std::nullopt},
             Case{"lm_head.weight.extra", std::nullopt},
             Case{"Wav2Vec2.encoder.layer_norm.weight", std::nullopt},
             Case{"wav2vec2.encoder.layers.0.attention.x_proj.weight", std::nullopt},
             Case{"wav2vec2.quantizer.codevectors", std::nullopt},
         })
        EXPECT_EQ(Wav2Vec2Loader::map_ctc_key(c.key), c.path) << c.key;
}

TEST(Wav2Vec2LoaderFolders, RefusalsNameWhatIsWrong) {
    auto drop = [](char const* key) { return [key](std::map<std::string, Tensor>& t) { t.erase(key); }; };
    auto check = [](char const* name, EditedFolder const& f, std::string const& error) {
        auto r = Wav2Vec2Loader::load_ctc_model(f.path(), Dtype::f32);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), error) << name;
    };
    check("model_type", EditedFolder([](auto&) {}, R"({"model_type": "Wav2Vec2"})"),
          "Unsupported model_type Wav2Vec2; expected wav2vec2");
    check("conv_lists", EditedFolder([](auto&) {}, R"({"conv_dim": [32, 32]})"),
          "conv parameter length mismatch: len(conv_dim)=2, len(conv_stride)=7, len(conv_kernel)=7");
    check("missing_parameter", EditedFolder(drop("wav2vec2.encoder.layers.1.attention.k_proj.bias")),
          "Missing parameter \"wav2vec2.encoder.layers.1.attention.kProj.bias\"");
    check("layer_norm_1_on_group", EditedFolder([](auto& t) {
              t["wav2vec2.feature_extractor.conv_layers.1.layer_norm.weight"] = tn::ones({32});
          }),
          "Unknown parameter \"wav2vec2.featureEncoder.layerNorms.1.weight\"");
    check("out_in_k_order", EditedFolder([](auto& t) {
              auto& w = t["wav2vec2.feature_extractor.conv_layers.1.conv.weight"];
              w = tn::contiguous(tn::transpose(w, {0, 2, 1}));
          }),
          "Parameter \"wav2vec2.featureEncoder.convLayers.1.weight\" has shape [32, 32, 3], expected [32, 3, 32]");
    check("weight_norm_pair_only", EditedFolder([](auto& t) {
              t.erase("wav2vec2.encoder.pos_conv_embed.conv.weight");
              t["wav2vec2.encoder.pos_conv_embed.conv.weight_g"] = tn::ones({1, 1, 16});
              t["wav2vec2.encoder.pos_conv_embed.conv.weight_v"] = tn::ones({32, 8, 16});
          }),
          "model-mlx.safetensors stores the positional convolution only as "
          "wav2vec2.encoder.pos_conv_embed.conv.weight_g and wav2vec2.encoder.pos_conv_embed.conv.weight_v; it needs "
          "the whole weight as wav2vec2.encoder.pos_conv_embed.conv.weight");
    check("no_key_maps", EditedFolder([](auto& t) {
              t.clear();
              t["wav2vec2.masked_spec_embed"] = tn::ones({32});
          }),
          "No tensor of model-mlx.safetensors is a wav2vec2 CTC parameter");

    // The weights file name is fixed: a folder with only model.safetensors fails reading it.
    EditedFolder lone([](auto& t) { t.clear(); });
    fs::copy_file(folder_a() / "model-mlx.safetensors", lone.path() / "model.safetensors");
    auto r = Wav2Vec2Loader::load_ctc_model(lone.path(), Dtype::f32);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("model-mlx.safetensors"), std::string::npos) << r.error();
}

TEST(Wav2Vec2LoaderFolders, LoadsInFloat32WithTheCheckpointsValues) {
    auto res = Wav2Vec2Loader::load_resources(folder_a(), Dtype::f32);
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->config.feat_extract_norm, "group");
    Tensor const& w = res->weights.at("lm_head.weight");
    EXPECT_EQ(w.dtype(), Dtype::f32);
    auto model = Wav2Vec2Loader::load_ctc_model(folder_a(), Dtype::f32);
    ASSERT_TRUE(model) << model.error();
    EXPECT_FALSE((*model)->training());
    for (auto const& [path, t] : (*model)->parameters()) {
        if (path == "lmHead.weight") {
            EXPECT_EQ(tn::max_abs_diff(t, w), 0.0);
        }
    }
}

}  // namespace
}  // namespace tarnik::wav2vec2
