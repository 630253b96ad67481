#include "tarnik/jobs/disfluency_bert.h"

#include <filesystem>

#include "platform/base/text.h"
#include "tarnik/bridge/envelope.h"
#include "tarnik/disfluency/disfluency_bert.h"

namespace tarnik::jobs {

namespace stdfs = std::filesystem;
using platform::Result;

namespace {

stdfs::path request_path(std::string_view path) {
    stdfs::path expanded(bridge::expand_path(path));
    std::error_code ec;
    stdfs::path absolute = stdfs::absolute(expanded, ec);
    return ec ? expanded : absolute;
}

bridge::DisfluencySentencePrediction reply_record(disfluency::DisfluencyBert::SentencePrediction const& p) {
    bridge::DisfluencySentencePrediction out{.originalText = p.originalText,
                                             .normalizedText = p.normalizedText,
                                             .sequenceLength = p.sequenceLength,
                                             .activeTokenCount = p.activeTokenCount,
                                             .truncated = p.truncated,
                                             .tokens = {},
                                             .words = {}};
    for (auto const& t : p.tokens)
        out.tokens.push_back({t.index, t.token, t.label, t.labelId, t.score, t.isSpecialToken});
    for (auto const& w : p.words)
        out.words.push_back({w.index, w.text, w.label, w.labelId, w.score, w.tokenStart, w.tokenEnd});
    return out;
}

}  // namespace

Result<bridge::TarnikDisfluencyBertResponse> run_disfluency_bert(bridge::TarnikDisfluencyBertRequest const& request) {
    std::error_code ec;
    stdfs::path model_dir = request_path(request.modelDir);
    if (!stdfs::is_directory(model_dir, ec))
        return bridge::make_error("Model path must be an existing directory: " + model_dir.string());
    stdfs::path package = request.coreMLPackagePath
                              ? request_path(*request.coreMLPackagePath)
                              : model_dir / disfluency::DisfluencyBertPipeline::kPackageName;
    if (!stdfs::is_directory(package, ec))
        return bridge::make_error("Core ML package must be an existing directory: " + package.string());
    std::vector<std::string> sentences;
    for (auto const& input : request.inputs) {
        std::string_view trimmed = platform::trim(input);
        if (!trimmed.empty()) sentences.emplace_back(trimmed);
    }
    if (sentences.empty()) return bridge::make_error("At least one non-empty input sentence is required.");

    auto tagger = TRY(disfluency::DisfluencyBertPipeline::open(model_dir, package));
    bridge::TarnikDisfluencyBertResponse out;
    for (auto const& sentence : sentences) {
        auto prediction = TRY(tagger.predict(sentence));
        out.results.push_back(reply_record(prediction));
    }
    out.sentenceCount = int64_t(out.results.size());
    return out;
}

}  // namespace tarnik::jobs
