#include "tarnik/chatterbox/testing/fixtures.h"

#include <nlohmann/json.hpp>

#include "platform/fs/fs.h"
#include "platform/tensor/random.h"
#include "platform/tensor/safetensors.h"
#include "tarnik/chatterbox/config.h"
#include "tarnik/chatterbox/s3_tokenizer.h"
#include "tarnik/chatterbox/voice_encoder.h"

namespace tarnik::chatterbox::testing {

namespace tn = platform::tensor;

ParameterMap random_parameters(Module const& module, std::string const& prefix, uint64_t seed, float scale) {
    tn::random::Generator gen(seed);
    ParameterMap out;
    for (auto const& [key, value] : module.parameters()) {
        bool const norm_scale = value.ndim() == 1 && key.ends_with("weight");
        Tensor t = gen.normal(value.shape(), norm_scale ? 1.0 : 0.0, norm_scale ? 0.1 : double(scale));
        out.emplace(prefix + key, tn::astype(t, value.dtype()));
    }
    return out;
}

std::string fixture_tokenizer_json() {
    nlohmann::ordered_json vocab;
    int id = 0;
    for (char const* special : {"[STOP]", "[UNK]", "[SPACE]", "[START]"}) vocab[special] = id++;
    std::string singles;
    for (char c = 'a'; c <= 'z'; ++c) singles += c;
    for (char c = 'A'; c <= 'Z'; ++c) singles += c;
    singles += "0123456789.,!?'\"-";
    for (char c : singles) vocab[std::string(1, c)] = id++;
    std::vector<std::pair<std::string, std::string>> const merges = {
        {"l", "l"}, {"e", "ll"}, {"H", "ell"}, {"o", "r"}, {"w", "or"}, {"t", "h"}, {"th", "e"}, {"i", "n"}, {"in", "g"}};
    nlohmann::ordered_json merge_list = nlohmann::ordered_json::array();
    for (auto const& [a, b] : merges) {
        vocab[a + b] = id++;
        merge_list.push_back(a + " " + b);
    }
    nlohmann::ordered_json added = nlohmann::ordered_json::array();
    for (char const* special : {"[STOP]", "[UNK]", "[SPACE]", "[START]"})
        added.push_back({{"id", vocab[special]}, {"content", special}, {"single_word", false}, {"lstrip", false},
                         {"rstrip", false}, {"normalized", false}, {"special", true}});
    nlohmann::ordered_json doc = {
        {"version", "1.0"},
        {"truncation", nullptr},
        {"padding", nullptr},
        {"added_tokens", added},
        {"normalizer", nullptr},
        {"pre_tokenizer", {{"type", "Whitespace"}}},
        {"post_processor", nullptr},
        {"decoder", nullptr},
        {"model",
         {{"type", "BPE"}, {"dropout", nullptr}, {"unk_token", "[UNK]"}, {"continuing_subword_prefix", nullptr},
          {"end_of_word_suffix", nullptr}, {"fuse_unk", false}, {"byte_fallback", false}, {"vocab", vocab},
          {"merges", merge_list}}}};
    return doc.dump(2);
}

Result<void> write_fixture_model_dir(std::filesystem::path const& dir, ParameterMap const& extra_tensors,
                                     std::string const& config_json, uint64_t seed) {
    TRY_VOID(platform::fs::create_directories(dir));
    ChatterboxVoiceEncoder ve(ChatterboxVoiceEncConfig::tiny());
    ParameterMap tensors = random_parameters(ve, "ve.", seed, 0.2f);
    for (auto const& [key, value] : extra_tensors) tensors.insert_or_assign(key, value);
    TRY_VOID(tn::write_safetensors(dir / kModelWeightsFile, tensors));
    TRY_VOID(platform::fs::write_file_atomic(dir / kTokenizerFile, fixture_tokenizer_json()));
    return platform::fs::write_file_atomic(dir / kConfigFile, config_json);
}

Result<void> write_fixture_speech_tokenizer_dir(std::filesystem::path const& dir, uint64_t seed) {
    TRY_VOID(platform::fs::create_directories(dir));
    ChatterboxS3TokenizerV2 tokenizer("speech_tokenizer_v2_25hz", ChatterboxS3TokenizerV2Config::tiny());
    return tn::write_safetensors(dir / kModelWeightsFile, random_parameters(tokenizer, "", seed, 0.15f));
}

}  // namespace tarnik::chatterbox::testing
