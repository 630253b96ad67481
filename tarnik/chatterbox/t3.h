#pragma once

// T3, the token generator: text and speech token tables with learned positions, the conditioning
// encoder (speaker, perceiver over the speech-token prompt, emotion), the Llama backbone and the
// text and speech heads; `inference` generates speech tokens with guidance and sampling.
//
// Thread: immutable after loading; each `inference` owns its caches and its generated list, and
// draws from the generator it is given, so several may run at once.

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/base/result.h"
#include "platform/tensor/module.h"
#include "platform/tensor/random.h"
#include "tarnik/chatterbox/conditionals.h"
#include "tarnik/chatterbox/config.h"
#include "tarnik/chatterbox/t3_backbone.h"

namespace tarnik::chatterbox {

using platform::Result;

// The generation settings of one request (no defaults of its own; the job fills them).
struct ChatterboxT3InferenceConfig {
    int64_t maxNewTokens = 0;
    float temperature = 0.0f;
    float topP = 1.0f;
    float minP = 0.0f;
    float repetitionPenalty = 1.0f;
    float cfgWeight = 0.0f;
    std::optional<int64_t> seed;  // restarts the generation's own generator when present
};

struct ChatterboxT3ForwardOutput {
    Tensor text_logits, speech_logits, hidden_states;
};

class ChatterboxT3 : public Module {
public:
    explicit ChatterboxT3(ChatterboxT3Config hp = ChatterboxT3Config::englishOnly(),
                          ChatterboxLlama520MConfig llama = ChatterboxLlama520MConfig::shared());

    // The conditioning prefix [B, L_c, D] (speaker, empty CLAP slot, perceived prompt, emotion);
    // fills the prompt embedding of `cond` from its tokens. Token ids outside the tables fail.
    Result<Tensor> prepareConditioning(ChatterboxT3Cond& cond) const;
    // Prefix, text and speech embeddings joined -> (embeds [B, L_c + T + S, D], L_c). With
    // cfg_weight > 0 and more than one row the second text row is zeros (positions only).
    Result<std::pair<Tensor, int64_t>> prepareInputEmbeds(ChatterboxT3Cond& cond, Tensor const& text_tokens,
                                                          Tensor const& speech_tokens, float cfg_weight) const;
    // The teacher-forced pass over a whole sequence (no cache).
    Result<ChatterboxT3ForwardOutput> forward(ChatterboxT3Cond cond, Tensor const& text_tokens,
                                              Tensor const& speech_tokens) const;
    // Speech tokens i32 [1, N]: start token, generated tokens and the stop token when produced.
    // text_tokens [T] or [1, T], already framed by the start and stop text tokens. Text longer than
    // the position table, maxNewTokens above it, or negative counts and seeds fail with a message.
    Result<Tensor> inference(ChatterboxT3Cond cond, Tensor const& text_tokens, ChatterboxT3InferenceConfig const& config,
                             platform::tensor::random::Generator& generator) const;

    ChatterboxT3Config const& hp() const { return m_hp; }
    ChatterboxLlama520MConfig const& llama() const { return m_llama; }
    ChatterboxT3LlamaModel const& backbone() const { return m_tfmr->model(); }
    // The speech logits [B, V] of the last position of hidden states [B, L, D].
    Tensor speech_logits_last(Tensor const& hidden) const;

private:
    Result<Tensor> speech_embedding(Tensor const& tokens, int64_t first_position) const;

    ChatterboxT3Config m_hp;
    ChatterboxLlama520MConfig m_llama;
    ChatterboxT3LlamaBackbone* m_tfmr;
    Module* m_cond_enc;
    platform::tensor::Embedding *m_text_emb, *m_speech_emb;
    Module *m_text_pos_emb = nullptr, *m_speech_pos_emb = nullptr;
    platform::tensor::Linear *m_text_head, *m_speech_head;
};

// What the T3 loader returns.
struct ChatterboxT3LoadResult {
    ChatterboxT3Config hp;
    std::unique_ptr<ChatterboxT3> model;
};

// T3 from the checkpoint's "t3." tensors with a given configuration and backbone sizes.
Result<ChatterboxT3LoadResult> load_t3(ChatterboxT3Config const& hp, platform::tensor::ParameterMap const& raw,
                                       ChatterboxLlama520MConfig const& llama = ChatterboxLlama520MConfig::shared());
// T3 with the configuration config.json of the model directory selects.
Result<ChatterboxT3LoadResult> load_t3(std::filesystem::path const& model_dir, platform::tensor::ParameterMap const& raw,
                                       ChatterboxLlama520MConfig const& llama = ChatterboxLlama520MConfig::shared());

// T3 from <model_dir>/model.safetensors, read here, with config.json's configuration.
Result<ChatterboxT3LoadResult> load_t3(std::filesystem::path const& model_dir,
                                       ChatterboxLlama520MConfig const& llama = ChatterboxLlama520MConfig::shared());

}  // namespace tarnik::chatterbox
