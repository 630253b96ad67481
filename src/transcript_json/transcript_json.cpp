#include "src/transcript_json/transcript_json.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/fs/fs.h"
#include "platform/json/document.h"
#include "platform/tokenizers/unicode.h"

namespace fendra::transcript_json {

namespace {

using Sorted = nlohmann::json;  // std::map objects: keys in ascending byte order

Sorted sorted_copy(platform::json::Json const& value) {
    if (value.is_object()) {
        Sorted out = Sorted::object();
        for (auto const& [key, item] : value.items()) out[key] = sorted_copy(item);
        return out;
    }
    if (value.is_array()) {
        Sorted out = Sorted::array();
        for (auto const& item : value) out.push_back(sorted_copy(item));
        return out;
    }
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_number_float()) return value.get<double>();
    return nullptr;
}

uint64_t saturate(unsigned __int128 value) {
    return value > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                        : static_cast<uint64_t>(value);
}

platform::Result<void> annotate(std::filesystem::path const& path,
                                std::function<platform::Result<void>(Sorted& annotation)> const& set) {
    std::string shown = platform::tokenizers::unicode::decode_lossy(path.string());
    auto text = platform::fs::read_regular_file(path, {.max_bytes = platform::fs::kMaxDocumentBytes});
    if (!text) return platform::fail("Failed to read transcript JSON '{}': {}", shown, text.error());
    auto parsed = platform::json::parse_value(*text);
    if (!parsed) return platform::fail("Failed to parse transcript JSON '{}': {}", shown, parsed.error());
    if (!parsed->is_object()) return platform::fail("Transcript JSON '{}' must be a top-level object", shown);
    Sorted document = sorted_copy(*parsed);
    Sorted annotation = document.contains("fendra") && document["fendra"].is_object() ? document["fendra"]
                                                                                       : Sorted::object();
    TRY_VOID(set(annotation));
    document["fendra"] = std::move(annotation);
    std::string out;
    try {
        out = document.dump(2);
    } catch (nlohmann::json::exception const& e) {
        return platform::fail("Failed to serialize transcript JSON '{}': {}", shown, e.what());
    }
    auto written = platform::fs::write_file_atomic(path, out);
    if (!written) return platform::fail("Failed to write transcript JSON '{}': {}", shown, written.error());
    return {};
}

}  // namespace

platform::Result<void> annotate_transcript_metadata(std::filesystem::path const& path, std::string_view model_id,
                                                    unsigned __int128 elapsed_ms) {
    return annotate(path, [&](Sorted& annotation) -> platform::Result<void> {
        auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
        if (since_epoch.count() < 0)
            return platform::fail("system time before UNIX_EPOCH: the clock reads before 1970-01-01");
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
        unsigned __int128 now_ms = static_cast<unsigned __int128>(ns) / 1'000'000;
        annotation["transcriptionModelId"] = std::string(model_id);
        annotation["transcriptionElapsedMs"] = saturate(elapsed_ms);
        annotation["transcribedAtMs"] = saturate(now_ms);
        return {};
    });
}

platform::Result<void> annotate_transcript_time_domain(std::filesystem::path const& path,
                                                       std::string_view time_domain) {
    return annotate(path, [&](Sorted& annotation) -> platform::Result<void> {
        annotation["timeDomain"] = std::string(time_domain);
        return {};
    });
}

}  // namespace fendra::transcript_json
