#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "platform/base/result.h"

struct AVFormatContext;

// Media files opened with libavformat. Paths reach us from pages, project files and the command
// line, and libavformat would otherwise honour protocols ("http:", "tcp:", "concat:",
// "subfile:") and block on FIFOs and devices. Every open of an input file goes through here.
namespace platform::media {

// Refuses anything but an existing regular file (symbolic links are followed): a FIFO, a device,
// a socket or a directory fails with "'{path}' is not a regular file", a missing file with the
// system's text. The same check serves paths handed to an ffmpeg child.
// Thread: any thread.
Result<void> check_media_input(std::filesystem::path const& path);

// An opened input: the demuxer reads the file through a descriptor opened and checked here (so the
// file cannot be swapped for a FIFO between the check and the open), and any nested open a demuxer
// asks for is limited to the file protocol.
class MediaInput {
public:
    ~MediaInput();
    MediaInput(MediaInput const&) = delete;
    MediaInput& operator=(MediaInput const&) = delete;
    AVFormatContext* get() const { return m_format; }
    AVFormatContext* operator->() const { return m_format; }
    // The start of the file's timeline in microseconds: the earliest first timestamp of any of its
    // streams (0 when none is known). Decoded audio and video are placed relative to it, so every
    // stream of a file shares one time 0. Read it after avformat_find_stream_info.
    std::int64_t timeline_origin_us() const;

private:
    friend Result<std::unique_ptr<MediaInput>> open_media_input(std::filesystem::path const& path);
    MediaInput() = default;
    struct Io;
    AVFormatContext* m_format = nullptr;
    std::unique_ptr<Io> m_io;
};

// Opens `path` for demuxing (avformat_open_input; stream info is not read yet). Errors: the text
// of check_media_input, or libavformat's text for a file it cannot read.
// Thread: any thread; the result is used by one thread at a time.
Result<std::unique_ptr<MediaInput>> open_media_input(std::filesystem::path const& path);

}  // namespace platform::media
