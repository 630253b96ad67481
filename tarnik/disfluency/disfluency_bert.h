#pragma once

// The disfluency tagger: a BERT token classifier in a model package labels every word of a
// sentence (docs/disfluency.md).
//
//   auto tagger = TRY(DisfluencyBertPipeline::open(model_dir, std::nullopt));
//   auto sentence = TRY(tagger.predict("Um I I think so"));
//
// Thread: a pipeline is only read once opened; one caller at a time.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/coreml/model.h"
#include "platform/tokenizers/tokenizer.h"
#include "tarnik/bridge/job_records.h"

namespace tarnik::disfluency {

namespace DisfluencyBert {

// The prediction records are the ones the runtime's reply carries (tarnik/bridge/job_records.h):
// a token's position (0 is "[CLS]"), text, winning label, its id and probability and whether it is
// "[CLS]", "[SEP]" or "[PAD]"; a word's position among the words that produced tokens, its text,
// its first token's label, the mean score of its active tokens and its first and last active
// token; a sentence's texts, lengths and both lists.
using TokenPrediction = bridge::DisfluencyTokenPrediction;
using WordPrediction = bridge::DisfluencyWordPrediction;
using SentencePrediction = bridge::DisfluencySentencePrediction;

struct SpanPrediction {
    std::string label;
    std::string text;
    int64_t tokenStart = 0;
    int64_t tokenEnd = 0;
    double averageScore = 0;
};

// The label without a leading "B-" or "I-".
std::string baseLabel(std::string_view label);
// Curly single quotes straightened, everything but letters, numbers, white space, "'", "." and "?"
// made a space, "." and "?" set apart, white space collapsed and trimmed.
std::string normalizeInput(std::string_view text);
// The words of the normalised text.
std::vector<std::string> normalizedWords(std::string_view text);

}  // namespace DisfluencyBert

class DisfluencyBertPipeline {
public:
    static constexpr char const* kPackageName = "DisfluencyTagger.mlpackage";

    // Opens the model directory: the package (`<modelDirectory>/DisfluencyTagger.mlpackage`
    // unless given) through the compiled-model cache with the base name "DisfluencyTagger", the
    // tokenizer and config.json.
    static platform::Result<DisfluencyBertPipeline> open(
        std::filesystem::path const& modelDirectory,
        std::optional<std::filesystem::path> const& coreMLPackageURL);

    // Tags one sentence.
    platform::Result<DisfluencyBert::SentencePrediction> predict(std::string_view text) const;

    int64_t sequenceLength() const { return m_sequenceLength; }
    int64_t padTokenId() const { return m_padTokenId; }
    std::map<int64_t, std::string> const& labels() const { return m_labels; }
    platform::coreml::Model const& model() const { return *m_model; }

private:
    DisfluencyBertPipeline() = default;

    std::shared_ptr<platform::coreml::Model> m_model;
    std::shared_ptr<platform::tokenizers::Tokenizer> m_tokenizer;
    std::map<int64_t, std::string> m_labels;
    int64_t m_sequenceLength = 0;
    int64_t m_padTokenId = 0;
    std::filesystem::path m_modelDirectory;
    std::filesystem::path m_coreMLPackageURL;
};

}  // namespace tarnik::disfluency
