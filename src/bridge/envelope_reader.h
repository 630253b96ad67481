#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/bridge/strict_reader.h"
#include "src/bridge/tarnik_bridge.h"

namespace fendra::tarnik_bridge {

// The envelope's own members, once its shape is known to be right.
struct EnvelopeShape {
    bool ok = false;
    Json const* data = nullptr;  // present and not null
    bool has_error = false;      // `error` present and not null
    std::optional<std::string> code;
    std::string message;
};

// Reads the members of a parsed reply (`ok` required boolean, `error` with required `message`
// and optional `code`); `data` is left for the job's reader. Unknown members are ignored.
Result<EnvelopeShape> read_envelope_shape(Json const& root);

// "Failed to parse tarnik-bridge response for {}: {}. response_preview={}".
std::unexpected<std::string> envelope_parse_failure(std::string_view entry_name, std::string_view message,
                                                    std::string_view reply);

// The reply text of one call read as the job's result, or the one error text its caller gets.
// `read_data(value, "data")` reads the result record.
template <class T, class ReadData>
Result<T> read_envelope(std::string_view entry_name, std::string_view reply, ReadData&& read_data) {
    auto root = parse_strict_json(reply);
    if (!root) return envelope_parse_failure(entry_name, root.error(), reply);
    auto shape = read_envelope_shape(*root);
    if (!shape) return envelope_parse_failure(entry_name, shape.error(), reply);
    // `data` is read whenever it is there, so a reply whose data has the wrong shape is
    // unreadable even when it reports a failure.
    std::optional<T> data;
    if (shape->data != nullptr) {
        Result<T> read = read_data(*shape->data, std::string("data"));
        if (!read) return envelope_parse_failure(entry_name, read.error(), reply);
        data = std::move(*read);
    }
    if (shape->ok) {
        if (!data) return platform::fail("tarnik-bridge {} returned ok=true without data", entry_name);
        return std::move(*data);
    }
    return platform::fail("tarnik-bridge {} failed (code={}): {}", entry_name, shape->code.value_or("unknown"),
                          shape->has_error ? shape->message : std::string("Unknown tarnik-bridge error"));
}

// One bridge call: the request text into a new string object, the entry point called inside a
// pool of this thread, the reply retained across the pool's end, read, and both objects released.
std::string call_entry_point(EntryPoint entry, std::string_view request_text);

// Readers of the core's result records, for the call above and for tests.
Result<WhisperResponse> read_whisper_response(Json const& value, std::string const& path);
Result<F5TtsResponse> read_f5tts_response(Json const& value, std::string const& path);
Result<ChatterboxResponse> read_chatterbox_response(Json const& value, std::string const& path);
Result<W2v2AlignResponse> read_w2v2_align_response(Json const& value, std::string const& path);
Result<Gemma3Response> read_gemma3_response(Json const& value, std::string const& path);
Result<DisfluencyBertResponse> read_disfluency_bert_response(Json const& value, std::string const& path);
Result<std::vector<SpeechTimestamp>> read_speech_timestamps(Json const& value, std::string const& path);

}  // namespace fendra::tarnik_bridge
