#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/json/json.h"
#include "src/bridge/tarnik_bridge.h"
#include "src/models/catalogue.h"

// The disfluency labels of transcript segments: their non-blank texts go in one batch to the
// runtime's disfluency tagger, and every segment gets the tagger's words with their base labels.
namespace fendra::disfluency {

inline constexpr std::string_view kDisfluencyModelId = "disfluency-tagger-coreml";

struct DisfluencySegmentInput {
    std::string id;
    std::string text;
};

struct DisfluencySegmentOutput {
    std::string id;
    std::vector<std::string> tokens;
    std::vector<std::string> labels;  // one per token, without the "B-"/"I-" position prefix
};

// A label without a leading "B-" or "I-" (exact bytes); any other label unchanged.
std::string base_label(std::string_view label);

// `text` without leading and trailing Unicode White_Space.
std::string_view trim_unicode_whitespace(std::string_view text);

inline auto const& json_schema(DisfluencySegmentInput const*) {
    using platform::json::field;
    static auto const s = platform::json::record<DisfluencySegmentInput>(
        "DisfluencySegmentInput", field("id", &DisfluencySegmentInput::id), field("text", &DisfluencySegmentInput::text));
    return s;
}

// The `segments` argument: a list whose items are objects {"id", "text"} (other keys ignored, a
// known key twice refused when the node came from text) or two-element arrays [id, text].
platform::Result<std::vector<DisfluencySegmentInput>> read_disfluency_segments(platform::json::Node const& value);

// The answer, one output per segment in order, or the one error text of the command. The model
// is the catalogue's "disfluency-tagger-coreml" under the application data directory.
// Thread: blocks on the tagger (model loading included); run it on a blocking worker.
platform::Result<std::vector<DisfluencySegmentOutput>> detect_disfluency_labels(
    models::AppDataDirFn const& app_data_dir, std::vector<DisfluencySegmentInput> const& segments,
    tarnik_bridge::EntryPoint tagger = tarnik_disfluency_bert_run);

// The command's whole answer as JSON, computed on a blocking worker of the shared runtime while
// the calling thread waits: the command answers inside its call, but the model never loads on
// the caller's thread.
platform::Result<platform::json::Json> detect_disfluency_labels_on_worker(
    models::AppDataDirFn app_data_dir, std::vector<DisfluencySegmentInput> segments);

// The answer's JSON: a list of {"id", "tokens", "labels"} in that key order.
platform::json::Json disfluency_outputs_json(std::vector<DisfluencySegmentOutput> const& outputs);

}  // namespace fendra::disfluency
