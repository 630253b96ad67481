#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/media/composition.h"
#include "platform/media/reader_pool.h"

namespace platform::media {

class AudioStreamDecoder;

// Mixes a composition's audio tracks: each edit plays its source range varispeed (a speed s
// reads the source at the output rate / s, so pitch follows speed as on tape), scaled by its
// track's volume from the mix, the tracks summed and clamped to [-1, 1]. Gaps are silent.
// The sources are decoded as the render reaches them, so memory stays about one block per edit
// playing at once whatever the composition's length; an edit that starts where an earlier one of
// the same file and speed stopped (or shortly after) carries on with its decoder.
// Thread: one owner thread.
class AudioMixRenderer {
public:
    // Each edit plays the stream its asset track names. Opens every source stream once to check it. Errors name the file: "export source '{}' cannot be
    // used: {}".
    static Result<std::unique_ptr<AudioMixRenderer>> create(Composition const& composition, AudioMix const* mix,
                                                            std::uint32_t sample_rate, std::uint16_t channels);
    ~AudioMixRenderer();

    // Frames [first, first + out.size() / channels) of the mix into out (interleaved). Cheapest
    // asked in increasing order; an earlier start reopens the sources. Errors as create's.
    Result<void> render(std::int64_t first_frame, std::span<float> out);
    std::uint32_t sample_rate() const { return m_rate; }
    std::uint16_t channels() const { return m_channels; }
    // Source decoders opened by render so far (for tests).
    std::uint64_t decoders_opened() const { return m_opened; }

    class GainCurve;
    struct Reader;

private:
    struct Piece {
        std::int64_t first_frame = 0;  // on the output timeline
        std::int64_t frames = 0;
        std::string path;
        int stream_index = 0;  // the file's numbering
        std::uint32_t read_rate = 0;
        double source_start_ms = 0;
        GainCurve const* gain = nullptr;  // null: 1
    };
    AudioMixRenderer();
    Result<Reader*> reader_for(std::size_t piece);

    std::vector<Piece> m_pieces;  // by first_frame
    std::vector<std::unique_ptr<GainCurve>> m_gains;
    std::uint32_t m_rate = 48000;
    std::uint16_t m_channels = 2;
    std::int64_t m_last_first = 0;
    std::size_t m_next = 0;
    std::vector<std::size_t> m_active;
    ReaderPool<Reader> m_readers;
    std::uint64_t m_opened = 0;
};

}  // namespace platform::media
