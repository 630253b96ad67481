#include "src/bridge/tarnik_bridge.h"

#include "src/bridge/envelope_reader.h"
#include "src/bridge/tarnik_bridge_records.h"

namespace fendra::tarnik_bridge {

namespace {

// Decodes one UTF-8 sequence at `i`; returns its length, or 0 when the bytes are not UTF-8.
size_t utf8_sequence_length(std::string_view s, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    size_t n = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    uint32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

template <class T, class Request>
Result<T> call_job(std::string_view entry_name, EntryPoint entry, Request const& request) {
    auto text = write_request_json(request);
    if (!text) return platform::fail("Failed to encode {} request JSON: {}", entry_name, text.error());
    std::string reply = call_entry_point(entry, *text);
    return read_envelope<T>(entry_name, reply);
}

template <class Request>
Result<std::string> write_compact(Request const& request) {
    return platform::json::write_text(request, platform::json::Style::Compact);
}

}  // namespace

std::unexpected<std::string> envelope_parse_failure(std::string_view entry_name, std::string_view message,
                                                    std::string_view reply) {
    return platform::fail("Failed to parse tarnik-bridge response for {}: {}. response_preview={}", entry_name,
                          message, utf8_prefix(reply, 500));
}

std::string call_entry_point(EntryPoint entry, std::string_view request_text) {
    TarnikString* request =
        tarnik_string_create(reinterpret_cast<uint8_t const*>(request_text.data()), request_text.size());
    TarnikAutoreleasePool* pool = tarnik_autorelease_pool_push();
    TarnikString* reply = tarnik_string_retain(entry(request));
    tarnik_autorelease_pool_pop(pool);
    std::string text(reinterpret_cast<char const*>(tarnik_string_bytes(reply)), tarnik_string_length(reply));
    tarnik_string_release(reply);
    tarnik_string_release(request);
    return text;
}

std::string utf8_prefix(std::string_view text, size_t count) {
    std::string out;
    size_t i = 0;
    for (size_t taken = 0; taken < count && i < text.size(); ++taken) {
        size_t n = utf8_sequence_length(text, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += 1;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

Result<std::string> write_request_json(WhisperRequest const& r) { return write_compact(r); }
Result<std::string> write_request_json(ParakeetRequest const& r) { return write_compact(r); }
Result<std::string> write_request_json(F5TtsRequest const& r) { return write_compact(r); }
Result<std::string> write_request_json(ChatterboxRequest const& r) { return write_compact(r); }
Result<std::string> write_request_json(W2v2AlignRequest const& r) { return write_compact(r); }
Result<std::string> write_request_json(Gemma3Request const& r) { return write_compact(r); }
Result<std::string> write_request_json(DisfluencyBertRequest const& r) { return write_compact(r); }
Result<std::string> write_request_json(SileroVadRequest const& r) { return write_compact(r); }

Result<WhisperResponse> run_whisper(WhisperRequest const& request, EntryPoint entry) {
    return call_job<WhisperResponse>("tarnik_whisper_run", entry, request);
}

Result<ParakeetResponse> run_parakeet(ParakeetRequest const& request, EntryPoint entry) {
    return call_job<ParakeetResponse>("tarnik_parakeet_run", entry, request);
}

Result<F5TtsResponse> run_f5tts(F5TtsRequest const& request, EntryPoint entry) {
    return call_job<F5TtsResponse>("tarnik_f5tts_run", entry, request);
}

Result<ChatterboxResponse> run_chatterbox(ChatterboxRequest const& request, EntryPoint entry) {
    return call_job<ChatterboxResponse>("tarnik_chatterbox_run", entry, request);
}

Result<W2v2AlignResponse> run_w2v2_align(W2v2AlignRequest const& request, EntryPoint entry) {
    return call_job<W2v2AlignResponse>("tarnik_w2v2_align_run", entry, request);
}

Result<Gemma3Response> run_gemma3(Gemma3Request const& request, EntryPoint entry) {
    return call_job<Gemma3Response>("tarnik_gemma3_run", entry, request);
}

Result<DisfluencyBertResponse> run_disfluency_bert(DisfluencyBertRequest const& request, EntryPoint entry) {
    return call_job<DisfluencyBertResponse>("tarnik_disfluency_bert_run", entry, request);
}

Result<std::vector<SpeechTimestamp>> run_silero_vad(SileroVadRequest const& request, EntryPoint entry) {
    return call_job<std::vector<SpeechTimestamp>>("tarnik_silero_vad_run", entry, request);
}

}  // namespace fendra::tarnik_bridge
