#include "platform/media/m4a_rewrite.h"

#include <algorithm>

#include "platform/media/audio_decode.h"
#include "platform/media/m4a_stream_writer.h"

namespace platform::media {

namespace {

// Whole seconds, so every block holds exactly block_ms * rate / 1000 frames and blocks join
// without a gap or an overlap at any rate.
constexpr double kBlockMs = 10'000.0;

}  // namespace

Result<void> rewrite_audio_to_m4a(std::filesystem::path const& source, std::filesystem::path const& destination,
                                  std::uint32_t sample_rate_hz, std::uint16_t channels, std::uint32_t bitrate_bps,
                                  std::atomic<bool> const* cancelled) {
    std::uint32_t const rate = std::max<std::uint32_t>(sample_rate_hz, 1);
    std::uint16_t const ch = std::max<std::uint16_t>(channels, 1);
    auto const full_block = static_cast<std::uint64_t>(kBlockMs) * rate / 1000;
    std::optional<M4aStreamWriter> writer;
    for (std::uint64_t block = 0;; ++block) {
        if (cancelled && cancelled->load()) return fail("cancelled");
        double const start = static_cast<double>(block) * kBlockMs;
        auto decoded = TRY(decode_audio(source, AudioRange{start, start + kBlockMs}, rate, ch));
        if (block == 0 && decoded.frames == 0)
            return fail("AVFoundation audio reader returned no samples for '{}'", source.string());
        if (!writer) {
            writer.emplace(TRY(M4aStreamWriter::create({.path = destination,
                                                        .sample_rate_hz = rate,
                                                        .channels = ch,
                                                        .bitrate_bps = std::max<std::uint32_t>(bitrate_bps, 1),
                                                        .layout = MovieLayout::Faststart})));
        }
        if (decoded.frames > 0) TRY_VOID(writer->write(decoded.samples));
        if (decoded.frames < full_block) break;
    }
    if (cancelled && cancelled->load()) return fail("cancelled");
    return writer->finish();
}

}  // namespace platform::media
