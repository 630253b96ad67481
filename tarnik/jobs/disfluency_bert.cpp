#include "tarnik/jobs/disfluency_bert.h"

#include <filesystem>

#include "platform/base/text.h"
#include "tarnik/bridge/envelope.h"
#include "tarnik/disfluency/disfluency_bert.h"

namespace tarnik::jobs {

namespace stdfs = std::filesystem;
using platform::Result;

Result<bridge::TarnikDisfluencyBertResponse> run_disfluency_bert(
    bridge::TarnikDisfluencyBertRequest const& request) {
    std::error_code ec;
    stdfs::path model_dir = stdfs::path(bridge::absolute_request_path(request.modelDir));
    if (!stdfs::is_directory(model_dir, ec))
        return bridge::make_error("Model path must be an existing directory: " + model_dir.string());
    stdfs::path package = request.coreMLPackagePath
                              ? stdfs::path(bridge::absolute_request_path(*request.coreMLPackagePath))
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
        out.results.push_back(std::move(prediction));
    }
    out.sentenceCount = int64_t(out.results.size());
    return out;
}

}  // namespace tarnik::jobs
