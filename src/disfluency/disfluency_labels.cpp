#include "src/disfluency/disfluency_labels.h"

#include <future>
#include <system_error>

#include "platform/runtime/runtime.h"
#include "platform/base/text.h"


namespace fendra::disfluency {

namespace {

namespace fs = std::filesystem;

// The code point of the UTF-8 sequence [begin, begin + length); the input is valid UTF-8 text.
uint32_t code_point(std::string_view s, size_t begin, size_t length) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[begin + k]); };
    if (length == 1) return b(0);
    uint32_t cp = b(0) & (0xFF >> (length + 1));
    for (size_t k = 1; k < length; ++k) cp = (cp << 6) | (b(k) & 0x3F);
    return cp;
}

size_t sequence_length(unsigned char lead) {
    return lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
}

bool is_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        auto lead = static_cast<unsigned char>(s[i]);
        size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        uint32_t cp = code_point(s, i, n);
        static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

}  // namespace

std::string base_label(std::string_view label) {
    if (label.size() >= 2 && (label.starts_with("B-") || label.starts_with("I-"))) return std::string(label.substr(2));
    return std::string(label);
}

std::string_view trim_unicode_whitespace(std::string_view text) { return platform::trim(text); }

platform::Result<std::vector<DisfluencySegmentInput>> read_disfluency_segments(platform::json::Node const& value) {
    return platform::json::read<std::vector<DisfluencySegmentInput>>(value);
}

platform::Result<std::vector<DisfluencySegmentOutput>> detect_disfluency_labels(
    models::AppDataDirFn const& app_data_dir, std::vector<DisfluencySegmentInput> const& segments,
    tarnik_bridge::EntryPoint tagger) {
    fs::path model_dir = TRY(models::get_model_path(app_data_dir, kDisfluencyModelId));
    std::error_code ec;
    fs::file_status status = fs::status(model_dir, ec);
    if (ec || !fs::exists(status))
        return platform::fail("Model '{}' is not downloaded at {}", kDisfluencyModelId, model_dir.string());
    if (!is_utf8(model_dir.native())) return platform::fail("Invalid disfluency model path");

    // Blank segments are never sent; `sent` remembers which segment each input came from.
    std::vector<size_t> sent;
    tarnik_bridge::DisfluencyBertRequest request{.modelDir = model_dir.native()};
    for (size_t i = 0; i < segments.size(); ++i) {
        std::string_view trimmed = trim_unicode_whitespace(segments[i].text);
        if (trimmed.empty()) continue;
        sent.push_back(i);
        request.inputs.emplace_back(trimmed);
    }
    std::optional<tarnik_bridge::DisfluencyBertResponse> response;
    if (!request.inputs.empty()) response = TRY(tarnik_bridge::run_disfluency_bert(request, tagger));

    std::vector<DisfluencySegmentOutput> outputs;
    outputs.reserve(segments.size());
    size_t cursor = 0;
    for (size_t i = 0; i < segments.size(); ++i) {
        DisfluencySegmentOutput out{.id = segments[i].id};
        if (cursor < sent.size() && sent[cursor] == i) {
            if (!response || cursor >= response->results.size())
                return platform::fail("Disfluency response count mismatch. expected_result_index={}", cursor);
            for (auto const& word : response->results[cursor].words) {
                out.tokens.push_back(word.text);
                out.labels.push_back(base_label(word.label));
            }
            ++cursor;
        }
        outputs.push_back(std::move(out));
    }
    if (response && response->results.size() != cursor)
        return platform::fail("Disfluency response count mismatch. used={} returned={}", cursor,
                              response->results.size());
    return outputs;
}

platform::json::Json disfluency_outputs_json(std::vector<DisfluencySegmentOutput> const& outputs) {
    platform::json::Json list = platform::json::Json::array();
    for (auto const& out : outputs) {
        platform::json::Json item = platform::json::Json::object();
        item["id"] = out.id;
        item["tokens"] = out.tokens;
        item["labels"] = out.labels;
        list.push_back(std::move(item));
    }
    return list;
}

platform::Result<platform::json::Json> detect_disfluency_labels_on_worker(
    models::AppDataDirFn app_data_dir, std::vector<DisfluencySegmentInput> segments) {
    std::promise<platform::Result<platform::json::Json>> answer;
    auto answered = answer.get_future();
    platform::runtime::Runtime::shared().run_blocking([&] {
        try {
            auto outputs = detect_disfluency_labels(app_data_dir, segments);
            if (!outputs) answer.set_value(std::unexpected(outputs.error()));
            else answer.set_value(disfluency_outputs_json(*outputs));
        } catch (...) {
            answer.set_value(std::unexpected(platform::runtime::describe_abnormal_end(std::current_exception())));
        }
    });
    // The worker's job holds references into this frame, so this wait must not end early.
    return answered.get();
}

}  // namespace fendra::disfluency
