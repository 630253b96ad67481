#include "platform/media/m4a_stream_writer.h"

namespace platform::media {

Result<M4aStreamWriter> M4aStreamWriter::create(Config const& config) {
    MovieWriterConfig movie{.path = config.path,
                            .container = MovieContainer::M4a,
                            .layout = config.layout,
                            .video = std::nullopt,
                            .audio = {{config.sample_rate_hz, config.channels, config.bitrate_bps}}};
    auto writer = TRY(MovieWriter::create(movie));
    return M4aStreamWriter(std::move(writer), config.channels);
}

Result<void> M4aStreamWriter::write(std::span<float const> interleaved) {
    TRY_VOID(m_writer->write_audio(0, interleaved, 0));
    m_frames += interleaved.size() / m_channels;
    return {};
}

Result<void> M4aStreamWriter::finish() { return m_writer->finish(); }

}  // namespace platform::media
