#pragma once

// Tiny Chatterbox folders and the tiny runner for tests of the job and of voice replacement: a model
// folder with seeded random weights under the real key names and layouts (T3, S3Gen, voice encoder),
// tokenizer.json, config.json and optionally conds.safetensors, a speech-tokenizer folder, and the job
// built with ChatterboxSizes::tiny() for ScopedRunner<ChatterboxJob>.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/base/result.h"
#include "platform/tensor/ops.h"
#include "platform/tensor/random.h"
#include "platform/tensor/safetensors.h"
#include "tarnik/chatterbox/t3.h"
#include "tarnik/chatterbox/testing/fixtures.h"
#include "tarnik/jobs/chatterbox_job.h"
#include "tarnik/s3gen/testing/tiny_checkpoint.h"

namespace tarnik::jobs::testing {

struct TinyChatterboxOptions {
    bool conds = false;              // also write conds.safetensors
    std::string config_json = "{}";  // config.json's text
    uint64_t seed = 35;
};

// The tensors of conds.safetensors for the tiny sizes: a speaker embedding, a short speech prompt,
// the emotion, and the generator's reference (prompt tokens with twice as many mel frames).
inline platform::tensor::ParameterMap tiny_conds_tensors(uint64_t seed) {
    namespace pt = platform::tensor;
    pt::random::Generator gen(seed);
    int64_t np = 12;
    return {
        {"t3.speaker_emb", gen.normal({1, 256}, 0.0, 0.1)},
        {"t3.cond_prompt_speech_tokens", gen.randint(0, 6561, {1, 8})},
        {"t3.emotion_adv", pt::full({1, 1, 1}, 0.5)},
        {"gen.prompt_token", gen.randint(0, 6561, {1, np})},
        {"gen.prompt_token_len", pt::full({1}, double(np), pt::Dtype::i32)},
        {"gen.prompt_feat", gen.normal({1, 2 * np, 80}, -5.0, 1.0)},
        {"gen.prompt_feat_len", pt::full({1}, double(2 * np), pt::Dtype::i32)},
        {"gen.embedding", gen.normal({1, 192}, 0.0, 0.1)},
    };
}

// Writes a tiny Chatterbox model folder: model.safetensors with "t3.", "s3gen." and "ve." tensors,
// tokenizer.json, config.json, and conds.safetensors when asked.
inline platform::Result<void> write_tiny_chatterbox_model(std::filesystem::path const& dir,
                                                          TinyChatterboxOptions const& options = {}) {
    namespace pt = platform::tensor;
    ChatterboxSizes sizes = ChatterboxSizes::tiny();
    chatterbox::ChatterboxT3 t3(chatterbox::ChatterboxT3Config::englishOnly(), sizes.llama);
    pt::ParameterMap tensors = chatterbox::testing::random_parameters(t3, "t3.", options.seed);
    for (auto& [k, v] : s3gen::testing::tiny_s3gen_checkpoint(sizes.s3gen, options.seed + 1)) tensors[k] = v;
    TRY_VOID(
        chatterbox::testing::write_fixture_model_dir(dir, tensors, options.config_json, options.seed + 2));
    if (options.conds) {
        std::map<std::string, pt::Tensor> conds;
        for (auto& [k, v] : tiny_conds_tensors(options.seed + 3)) conds[k] = v;
        TRY_VOID(pt::write_safetensors(dir / "conds.safetensors", conds));
    }
    return {};
}

// Writes a tiny speech-tokenizer folder (model.safetensors).
inline platform::Result<void> write_tiny_speech_tokenizer(std::filesystem::path const& dir,
                                                          uint64_t seed = 36) {
    return chatterbox::testing::write_fixture_speech_tokenizer_dir(dir, seed);
}

// The job at tiny sizes, for ScopedRunner<ChatterboxJob>. A request without maxNewTokens (the
// core never sends one) gets `max_new_tokens`, so a random T3 that never stops stays short.
inline std::shared_ptr<bridge::ChatterboxRunner> tiny_chatterbox_runner(int64_t max_new_tokens = 24) {
    return make_chatterbox_runner(ChatterboxSizes::tiny(), ChatterboxJobDefaults{max_new_tokens});
}

}  // namespace tarnik::jobs::testing
