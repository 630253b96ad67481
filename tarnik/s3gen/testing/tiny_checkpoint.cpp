#include "tarnik/s3gen/testing/tiny_checkpoint.h"

#include <cmath>
#include <regex>

#include "platform/tensor/ops.h"
#include "platform/tensor/random.h"
#include "tarnik/s3gen/token2wav.h"

namespace tarnik::s3gen::testing {

namespace pt = platform::tensor;

std::string checkpoint_name_of(std::string const& key) {
    if (key.starts_with("f0_predictor.")) return "mel2wav." + key;
    if (!key.starts_with("flow.decoder.estimator.")) return key;
    static std::regex const blocks(R"((down_blocks|mid_blocks|up_blocks)\.(\d+))"),
        transformer(R"(transformer_blocks\.(\d+))");
    std::string k = std::regex_replace(key, blocks, "$1_$2");
    k = std::regex_replace(k, transformer, "transformer_$1");
    k = std::regex_replace(k, std::regex(R"(\.resnet_causal\.)"), ".resnet.");
    k = std::regex_replace(k, std::regex(R"(\.final_block_causal\.)"), ".final_block.");
    // The training code's sequential blocks: convolution at index 0, norm at index 2.
    k = std::regex_replace(k, std::regex(R"((\.block[12]|\.final_block)\.conv\.conv\.)"), "$1.block.0.");
    k = std::regex_replace(k, std::regex(R"((\.block[12]|\.final_block)\.norm\.)"), "$1.block.2.");
    return k;
}

pt::ParameterMap random_parameters(pt::Module const& model, uint64_t seed) {
    pt::random::Generator gen(seed);
    pt::ParameterMap out;
    for (auto const& [key, value] : model.parameters()) {
        if (key.ends_with("rand_noise") || key == "trim_fade" || key.ends_with("stft_window")) {
            out[key] = value;
            continue;
        }
        pt::Tensor v;
        if (key.ends_with("running_var")) {
            v = gen.uniform(value.shape(), 0.5, 1.5);
        } else if (value.ndim() >= 2) {
            double fan_in = double(value.size() / value.shape(0));
            v = gen.normal(value.shape(), 0.0, 1.0 / std::sqrt(fan_in));
        } else {
            v = gen.normal(value.shape(), 0.0, 0.05);
            bool unit =
                key.ends_with(".alpha") ||
                (key.ends_with(".weight") &&
                 (key.find("norm") != std::string::npos || key.find(".bn") != std::string::npos ||
                  key.find("shortcut.1") != std::string::npos || key.find("nonlinear") != std::string::npos));
            if (unit) v = v + 1.0;
        }
        out[key] = v;
    }
    return out;
}

pt::ParameterMap tiny_s3gen_checkpoint(S3GenSizes const& sizes, uint64_t seed) {
    S3GenS3Token2Wav model(sizes);
    pt::ParameterMap out;
    for (auto const& [key, value] : random_parameters(model, seed))
        out["s3gen." + checkpoint_name_of(key)] = value;
    return out;
}

}  // namespace tarnik::s3gen::testing
