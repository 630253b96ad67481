#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "platform/base/result.h"
#include "platform/media/movie_writer.h"

namespace platform::media {

// A streaming AAC-LC .m4a writer for audio that arrives in blocks (microphone recordings, audio
// exports), beside the one-shot encode_m4a. Fragmented files are written in place, a fragment a
// second, so a kill keeps all but the last second; faststart files go through a temporary.
//
// Thread: one thread at a time (the owner).
class M4aStreamWriter {
public:
    struct Config {
        std::filesystem::path path;
        std::uint32_t sample_rate_hz = 48000;
        std::uint16_t channels = 1;
        std::uint32_t bitrate_bps = 128000;
        MovieLayout layout = MovieLayout::Fragmented;
    };

    // Errors: "failed to create movie writer for {path}: {why}".
    static Result<M4aStreamWriter> create(Config const& config);

    // Appends interleaved float samples.
    Result<void> write(std::span<float const> interleaved);
    // Drains the encoder, writes the trailer, closes and fsyncs. Call once.
    Result<void> finish();
    // Sample frames appended so far.
    std::uint64_t frames() const { return m_frames; }
    // The first error met, once the writer has failed.
    std::optional<std::string> error() const { return m_writer->error(); }

private:
    explicit M4aStreamWriter(std::unique_ptr<MovieWriter> writer, std::uint16_t channels)
        : m_writer(std::move(writer)), m_channels(channels) {}
    std::unique_ptr<MovieWriter> m_writer;
    std::uint16_t m_channels = 1;
    std::uint64_t m_frames = 0;
};

}  // namespace platform::media
