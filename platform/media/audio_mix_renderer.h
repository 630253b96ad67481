#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/base/result.h"
#include "platform/media/composition.h"

namespace platform::media {

// Mixes a composition's audio tracks: each edit plays its source range varispeed (a speed s
// reads the source at the output rate / s, so pitch follows speed as on tape), scaled by its
// track's volume from the mix, the tracks summed and clamped to [-1, 1]. Gaps are silent.
// Thread: one owner thread.
class AudioMixRenderer {
public:
    // Decodes every edit's source range. Errors name the file: "export source '{}' cannot be
    // used: {}".
    static Result<std::unique_ptr<AudioMixRenderer>> create(Composition const& composition, AudioMix const* mix,
                                                            std::uint32_t sample_rate, std::uint16_t channels);

    // Frames [first, first + out.size() / channels) of the mix into out (interleaved).
    void render(std::int64_t first_frame, std::span<float> out) const;
    std::uint32_t sample_rate() const { return m_rate; }
    std::uint16_t channels() const { return m_channels; }

private:
    struct Piece {
        std::int64_t first_frame = 0;  // on the output timeline
        std::vector<float> samples;    // interleaved, at the output rate, gain applied
    };
    std::vector<Piece> m_pieces;
    std::uint32_t m_rate = 48000;
    std::uint16_t m_channels = 2;
};

}  // namespace platform::media
