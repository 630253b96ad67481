#include "platform/media/audio_mix_renderer.h"

#include <algorithm>
#include <cmath>

#include "platform/media/audio_decode.h"

namespace platform::media {

Result<std::unique_ptr<AudioMixRenderer>> AudioMixRenderer::create(Composition const& composition, AudioMix const* mix,
                                                                   std::uint32_t rate, std::uint16_t channels) {
    auto out = std::unique_ptr<AudioMixRenderer>(new AudioMixRenderer);
    out->m_rate = rate;
    out->m_channels = channels;
    for (auto const& track : composition.tracks()) {
        if (track.kind != MediaKind::Audio) continue;
        AudioMixInputParameters const* params = nullptr;
        if (mix)
            for (auto const& p : mix->inputs)
                if (p.track_id == track.track_id) params = &p;
        for (auto const& e : track.edits) {
            if (!e.source || e.comp_end_ms <= e.comp_start_ms || e.source_duration_ms <= 0) continue;
            double const speed = e.source_duration_ms / (e.comp_end_ms - e.comp_start_ms);
            // Varispeed: the source decoded at rate / speed and played at rate.
            auto const read_rate = static_cast<std::uint32_t>(std::clamp(std::llround(rate / speed), 1000LL, 768000LL));
            auto const first = static_cast<std::int64_t>(std::llround(e.comp_start_ms * rate / 1000.0));
            auto const last = static_cast<std::int64_t>(std::llround(e.comp_end_ms * rate / 1000.0));
            auto decoded = decode_audio(e.source->asset->path(),
                                        AudioRange{e.source_start_ms, e.source_start_ms + e.source_duration_ms},
                                        read_rate, channels);
            if (!decoded)
                return fail("export source '{}' cannot be used: {}", e.source->asset->path(), decoded.error());
            Piece piece;
            piece.first_frame = first;
            std::size_t const frames =
                std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(last - first, 0)), decoded->frames);
            piece.samples.assign(decoded->samples.begin(),
                                 decoded->samples.begin() + static_cast<std::ptrdiff_t>(frames * channels));
            for (std::size_t f = 0; f < frames; ++f) {
                float const gain = params ? params->volume_at((first + static_cast<double>(f)) * 1000.0 / rate) : 1.0f;
                if (gain == 1.0f) continue;
                for (std::uint16_t c = 0; c < channels; ++c) piece.samples[f * channels + c] *= gain;
            }
            out->m_pieces.push_back(std::move(piece));
        }
    }
    return out;
}

void AudioMixRenderer::render(std::int64_t first_frame, std::span<float> out) const {
    std::fill(out.begin(), out.end(), 0.0f);
    std::int64_t const frames = static_cast<std::int64_t>(out.size() / m_channels);
    for (auto const& p : m_pieces) {
        std::int64_t const n = static_cast<std::int64_t>(p.samples.size() / m_channels);
        std::int64_t const a = std::max(first_frame, p.first_frame), b = std::min(first_frame + frames, p.first_frame + n);
        for (std::int64_t f = a; f < b; ++f)
            for (std::uint16_t c = 0; c < m_channels; ++c)
                out[static_cast<std::size_t>((f - first_frame) * m_channels + c)] +=
                    p.samples[static_cast<std::size_t>((f - p.first_frame) * m_channels + c)];
    }
    for (float& v : out) v = std::clamp(v, -1.0f, 1.0f);
}

}  // namespace platform::media
