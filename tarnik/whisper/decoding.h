#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/tensor/tensor.h"
#include "tarnik/whisper/model.h"
#include "tarnik/whisper/tokenizer.h"

// Decoding of one 30-second window: the initial tokens (previous-text prompt, start-of-transcript
// sequence, prefix), one batch of candidates through the cached decoder, the logit filters
// (blank suppression at the first step, suppressed tokens, timestamp rules), and the ranking of
// candidates by length-normalised log-probability.
namespace tarnik::whisper {

namespace pt = platform::tensor;

struct WhisperDecodingOptions {
    std::optional<WhisperTask> task;
    std::optional<std::string> language;
    float temperature = 0;
    std::optional<int64_t> sampleLen;
    int64_t bestOf = 1;
    int64_t beamSize = 1;
    std::optional<float> patience;
    std::optional<float> lengthPenalty;
    std::vector<int64_t> prompt;
    std::vector<int64_t> prefix;
    std::optional<std::vector<int64_t>> suppressTokens;
    bool suppressBlank = true;
    bool withoutTimestamps = false;
    std::optional<float> maxInitialTimestamp;
    bool useFP16 = true;
};

struct WhisperDecodingResult {
    std::vector<int64_t> tokens;  // after the initial tokens, cut before the first end token
    std::string text;
    float avgLogprob = 0;         // NaN when undefined
    float noSpeechProb = 0;       // NaN when undefined
};

// What the task needs of a decoder: one step for all rows. `input` is [rows, T] (the whole
// initial sequence at the first step, then the last column); answers the logits at the last
// position [rows, nVocab] and, when `sotPosition` is given, also at that position.
class WhisperDecoderSteps {
public:
    virtual ~WhisperDecoderSteps() = default;
    struct Logits {
        pt::Tensor last;  // [rows, nVocab] f32
        pt::Tensor sot;   // [rows, nVocab] f32, or invalid
    };
    virtual Logits step(pt::Tensor const& input, std::optional<int64_t> sotPosition) = 0;
};

// Steps through the model with a fresh cache of `rows` rows over one window's features.
std::unique_ptr<WhisperDecoderSteps> modelDecoderSteps(WhisperModel const& model, pt::Tensor audioFeatures,
                                                       int64_t rows);

// Per-row state of the timestamp rules.
struct WhisperDecodeState {
    int64_t sampleCount = 0;
    bool lastWasTimestamp = false;
    bool penultimateWasTimestamp = true;
    bool hasTimestamp = false;
    int64_t lastTimestampPosition = 0;
    bool isComplete = false;
    void update(int64_t token, int64_t timestampBegin, int64_t eot);
};

// The timestamp rules over logits [rows, nVocab], computed for all rows at once.
pt::Tensor applyTimestampRules(pt::Tensor const& logits, std::vector<WhisperDecodeState> const& states,
                               WhisperTokenizer const& tokenizer, std::optional<int64_t> maxInitialTimestampIndex);

// The index of the best candidate (ties and NaN scores keep the earlier one; 0 without a winner).
int64_t rankCandidates(std::vector<int64_t> const& lengths, std::vector<double> const& sumLogprobs,
                       std::optional<float> lengthPenalty);

// Thread: one task per attempt, used on one thread.
class WhisperDecodingTask {
public:
    using StepsFactory = std::function<std::unique_ptr<WhisperDecoderSteps>(int64_t rows)>;

    WhisperDecodingTask(WhisperTokenizer const& tokenizer, WhisperDecodingOptions options, int64_t nTextCtx,
                        int64_t nVocab, int64_t nAudioCtx);

    // Decodes with the model over one window's features [1, nAudioCtx, nAudioState].
    WhisperDecodingResult run(WhisperModel const& model, pt::Tensor const& audioFeatures) const;
    // The same over any decoder.
    WhisperDecodingResult run(StepsFactory const& steps) const;

    std::vector<int64_t> const& initialTokens() const { return m_initial_tokens; }
    int64_t sampleBegin() const { return int64_t(m_initial_tokens.size()); }
    int64_t sotIndex() const { return m_sot_index; }
    int64_t maxNewTokens() const;
    std::vector<int64_t> const& suppressTokenIds() const { return m_suppress; }

private:
    WhisperTokenizer const& m_tokenizer;
    WhisperDecodingOptions m_options;
    int64_t m_n_ctx, m_n_vocab;
    int64_t m_sample_len;
    int64_t m_n_group;
    std::vector<int64_t> m_initial_tokens;
    int64_t m_sot_index = 0;
    std::vector<int64_t> m_suppress;
    std::optional<int64_t> m_max_initial_timestamp_index;
    pt::Tensor m_blank_mask, m_suppress_mask;  // [nVocab] f32, or invalid when not used
};

// The text of the ids below timestampBegin from the token-byte table, trimmed; ill-formed UTF-8
// becomes U+FFFD.
std::string textOfTokens(WhisperTokenizer const& tokenizer, std::vector<int64_t> const& ids);

}  // namespace tarnik::whisper
