#include "platform/media/audio_probe.h"

#include <fmt/format.h>

#include <memory>

extern "C" {
#include <libavformat/avformat.h>
}

#include "platform/media/av_internal.h"
#include "platform/media/media_input.h"

namespace platform::media {

Result<AudioStreamFormat> probe_audio_format(std::filesystem::path const& path) {
    std::string const p = path.string();
    auto opened = open_media_input(path);
    if (!opened) return fail("failed to load audio tracks for '{}': {}", p, opened.error());
    AVFormatContext* const format_ctx = (*opened)->get();
    if (int rc = avformat_find_stream_info(format_ctx, nullptr); rc < 0)
        return fail("failed to load audio tracks for '{}': {}", p, av::error_text(rc));
    int stream_index = av_find_best_stream(format_ctx, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (stream_index < 0) return fail("no audio tracks found for '{}'", p);
    AVCodecParameters const* par = format_ctx->streams[stream_index]->codecpar;
    if (par->sample_rate <= 0 || par->ch_layout.nb_channels <= 0)
        return fail("failed to load audio tracks for '{}': no sample format", p);
    return AudioStreamFormat{.sample_rate_hz = static_cast<std::uint32_t>(par->sample_rate),
                             .channels = static_cast<std::uint32_t>(par->ch_layout.nb_channels)};
}

Result<DecodedAudio> decode_audio_native(std::filesystem::path const& path) {
    AudioStreamFormat format = TRY(probe_audio_format(path));
    if (format.channels > kMaxDecodeChannels)
        return fail("failed to read audio sample: '{}' has {} channels, at most {} are decoded", path.string(),
                    format.channels, kMaxDecodeChannels);
    // Asking decode_audio for the stream's own rate and layout leaves out its resampler and maps
    // every channel to itself.
    return decode_audio(path, {}, format.sample_rate_hz, static_cast<std::uint16_t>(format.channels));
}

}  // namespace platform::media
