#include "src/realign/realign.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "platform/tokenizers/unicode.h"
#include "src/bridge/tarnik_bridge.h"
#include "src/media_tools/composition_audio.h"
#include "src/media_tools/project_lookup.h"
#include "src/project/project_paths.h"

namespace fendra::realign {

namespace fs = std::filesystem;
using transcription::SliceMap;

namespace {

using Span = std::optional<std::pair<double, double>>;

enum class Drop { None, Unmapped, Outside, NonPositive };

struct SourceSpan {
    Drop drop = Drop::None;
    double start = 0, end = 0;
};

SourceSpan map_source_span(SliceMap const& map, std::optional<double> start, std::optional<double> end, double ws,
                           double we) {
    auto s = transcription::map_snippet_start_ms(map, start.value_or(0));
    auto e = transcription::map_snippet_end_ms(map, end.value_or(0));
    if (!s || !e) return {Drop::Unmapped};
    double start_sec = double(*s) / 1000.0, end_sec = double(*e) / 1000.0;
    if (end_sec <= ws || start_sec >= we) return {Drop::Outside};
    double a = std::max(start_sec, ws), b = std::min(end_sec, we);
    if (b <= a) return {Drop::NonPositive};
    return {Drop::None, a, b};
}

Span map_window_span(std::optional<double> start, std::optional<double> end, double ws, double we) {
    double abs_end = ws + end.value_or(0);
    if (!(abs_end > ws)) return std::nullopt;
    double abs_start = ws + start.value_or(0);
    double a = std::max(abs_start, ws), b = std::min(abs_end, we);
    if (!(abs_start < we && b > a)) return std::nullopt;
    return std::pair{a, b};
}

RealignSegment coarse(RealignRequest const& request) {
    return {double(request.window_start_ms) / 1000.0, double(request.window_end_ms) / 1000.0, request.text, {}};
}

platform::Result<tarnik_bridge::W2v2AlignResponse> align(platform::shell::App& app, fs::path const& wav,
                                                         std::string const& text) {
    std::string model = TRY(whisper_backend::resolve_wav2vec2_model_path(app));
    auto response = tarnik_bridge::run_w2v2_align(
        {.modelDir = model, .audio = platform::tokenizers::unicode::decode_lossy(wav.string()), .text = text});
    if (!response) return platform::fail("w2v2-align call through the bridge failed: {}", response.error());
    return std::move(*response);
}

platform::Result<void> check_request(RealignRequest const& request) {
    if (request.window_end_ms <= request.window_start_ms)
        return platform::fail("invalid realign window (non\u2011positive duration)");
    if (request.sample_rate_hz && *request.sample_rate_hz == 0) return platform::fail("invalid sampleRateHz 0");
    TRY_VOID(transcription::check_segment_id(request.segment_id));
    return {};
}

}  // namespace

platform::Result<std::vector<RealignSegment>> map_aligned_source(tarnik_bridge::W2v2AlignResponse const& response,
                                                                 SliceMap const& map, double ws, double we) {
    std::vector<RealignSegment> kept;
    size_t parsed = 0, unmapped = 0, outside = 0, nonpositive = 0;
    for (auto const& segment : response.segments.value_or(std::vector<tarnik_bridge::W2v2Segment>{})) {
        ++parsed;
        auto span = map_source_span(map, segment.start, segment.end, ws, we);
        if (span.drop == Drop::Unmapped) ++unmapped;
        if (span.drop == Drop::Outside) ++outside;
        if (span.drop == Drop::NonPositive) ++nonpositive;
        if (span.drop != Drop::None) continue;
        RealignSegment out{span.start, span.end, segment.text.value_or(""), {}};
        for (auto const& word : segment.words.value_or(std::vector<tarnik_bridge::W2v2Word>{})) {
            auto w = map_source_span(map, word.start, word.end, ws, we);
            if (w.drop == Drop::None) out.words.push_back({word.word.value_or(""), w.start, w.end, word.score});
        }
        kept.push_back(std::move(out));
    }
    if (kept.empty()) {
        std::fprintf(stderr,
                     "[realign] w2v2-align produced no usable segments (parsed=%zu, dropped_unmapped=%zu, "
                     "dropped_outside_window=%zu, dropped_nonpositive=%zu, window=%.3f-%.3fs).\n",
                     parsed, unmapped, outside, nonpositive, ws, we);
        return platform::fail("w2v2-align returned no usable segments");
    }
    return kept;
}

platform::Result<std::vector<RealignSegment>> map_aligned_window(tarnik_bridge::W2v2AlignResponse const& response,
                                                                 double ws, double we) {
    std::vector<RealignSegment> kept;
    for (auto const& segment : response.segments.value_or(std::vector<tarnik_bridge::W2v2Segment>{})) {
        auto span = map_window_span(segment.start, segment.end, ws, we);
        if (!span) continue;
        RealignSegment out{span->first, span->second, segment.text.value_or(""), {}};
        for (auto const& word : segment.words.value_or(std::vector<tarnik_bridge::W2v2Word>{}))
            if (auto w = map_window_span(word.start, word.end, ws, we))
                out.words.push_back({word.word.value_or(""), w->first, w->second, word.score});
        kept.push_back(std::move(out));
    }
    if (kept.empty()) {
        std::fprintf(stderr, "[realign] w2v2-align produced no usable segments (composition window=%.3f-%.3fs).\n", ws, we);
        return platform::fail("w2v2-align returned no usable segments");
    }
    return kept;
}

platform::Result<RealignPayload> realign_segment(platform::shell::App& app, RealignRequest const& request,
                                                 transcription::Emit const& emit) {
    TRY_VOID(check_request(request));
    uint32_t rate = request.sample_rate_hz.value_or(16000);
    auto key = TRY(audio_snippets::parse_track_key(request.track_key));
    fs::path input = TRY(composition_audio::find_track_audio(request.project_dir, key)).extract_path;

    auto event = [&](char const* name, std::optional<unsigned> percent, std::optional<std::string> error = std::nullopt) {
        emit(name, transcription::retranscribe_event(request.job_id, request.track_key, request.segment_id, percent,
                                                     std::move(error)));
    };
    event("segment:process:queued", std::nullopt);
    auto work = [&]() -> platform::Result<RealignPayload> {
        fs::path wav = transcription::segment_work_dir(request.project_dir, key.file_id, key.stream_id) /
                       (request.segment_id + "--realign-v1.wav");
        TRY_VOID(audio_snippets::ensure_dir(wav));
        event("segment:process:started", 0u);
        std::vector<audio_snippets::SourceSlice> slices;
        if (request.slices && !request.slices->empty()) {
            for (auto const& s : *request.slices)
                if (s.duration_ms != 0) slices.push_back(s);
            if (slices.empty()) return platform::fail("no non\u2011empty slices provided for realign");
        } else {
            slices.push_back({request.window_start_ms, request.window_end_ms - request.window_start_ms, false, std::nullopt});
        }
        TRY_VOID(audio_snippets::build_snippet_audio_with_cancel(input, slices, wav, rate, nullptr));
        SliceMap map = transcription::build_slice_map(slices);
        double ws = double(request.window_start_ms) / 1000.0, we = double(request.window_end_ms) / 1000.0;
        auto aligned = align(app, wav, request.text);
        platform::Result<std::vector<RealignSegment>> segments =
            aligned ? map_aligned_source(*aligned, map, ws, we) : std::unexpected(aligned.error());
        if (!segments) {
            std::fprintf(stderr, "[realign] w2v2-align failed, falling back to coarse segment: %s\n", segments.error().c_str());
            return RealignPayload{{coarse(request)}, true, segments.error()};
        }
        return RealignPayload{std::move(*segments), false, std::nullopt};
    };
    auto payload = work();
    if (!payload) {
        event("segment:process:failed", std::nullopt, payload.error());
        return std::unexpected(payload.error());
    }
    event("segment:process:completed", 100u);
    return payload;
}

platform::Result<RealignPayload> realign_segment_composition(platform::shell::App& app, RealignRequest const& request,
                                                             transcription::Emit const& emit) {
    TRY_VOID(check_request(request));
    uint32_t rate = request.sample_rate_hz.value_or(16000);
    auto key = TRY(audio_snippets::parse_track_key(request.track_key));
    auto event = [&](char const* name, std::optional<unsigned> percent, std::optional<std::string> error = std::nullopt) {
        emit(name, transcription::retranscribe_event(request.job_id, request.track_key, request.segment_id, percent,
                                                     std::move(error)));
    };
    event("segment:process:queued", std::nullopt);
    event("segment:process:started", 0u);
    auto work = [&]() -> platform::Result<RealignPayload> {
        fs::path wav = transcription::segment_work_dir(request.project_dir, key.file_id, key.stream_id) /
                       (request.segment_id + "--realign-comp-v1.wav");
        TRY_VOID(audio_snippets::ensure_dir(wav));
        std::optional<std::string_view> timeline;
        if (request.timeline_json) timeline = *request.timeline_json;
        fs::path script = wav;
        script.replace_extension("ff");
        auto rendered = composition_audio::build_composition_audio_window_wav_with_timeline_json(
            request.project_dir, request.track_key, request.window_start_ms, request.window_end_ms, wav, rate, timeline);
        if (!rendered) {
            std::error_code ec;
            fs::remove(script, ec);
            return std::unexpected(rendered.error());
        }
        double ws = double(request.window_start_ms) / 1000.0, we = double(request.window_end_ms) / 1000.0;
        auto aligned = align(app, wav, request.text);
        platform::Result<std::vector<RealignSegment>> segments =
            aligned ? map_aligned_window(*aligned, ws, we) : std::unexpected(aligned.error());
        std::error_code ec;
        fs::remove(script, ec);
        if (!segments) {
            std::fprintf(stderr, "[realign] w2v2-align failed (composition), falling back to coarse segment: %s\n",
                         segments.error().c_str());
            return RealignPayload{{coarse(request)}, true, segments.error()};
        }
        return RealignPayload{std::move(*segments), false, std::nullopt};
    };
    auto payload = work();
    if (!payload) {
        event("segment:process:failed", std::nullopt, payload.error());
        return std::unexpected(payload.error());
    }
    event("segment:process:completed", 100u);
    return payload;
}

}  // namespace fendra::realign
