#include "platform/media/media_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

#include "platform/media/av_internal.h"

namespace platform::media {

namespace {

constexpr int kIoBufferBytes = 64 * 1024;

// A demuxer that follows references to other files (playlists, concat lists, image sequences)
// would open them itself; media files we read need none, so every nested open is refused.
int refuse_nested_open(AVFormatContext*, AVIOContext**, char const*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

// Every demuxer but those that open further inputs of their own choosing (a concat list, an IMF
// composition, streaming playlists), which would bypass the nested-open refusal above.
std::string const& allowed_demuxers() {
    static std::string const list = [] {
        std::string out;
        void* it = nullptr;
        while (AVInputFormat const* f = av_demuxer_iterate(&it)) {
            std::string_view name = f->name;
            if (name == "concat" || name == "imf" || name == "hls" || name == "dash" || name == "sdp" || name == "rtsp" ||
                name == "rtp")
                continue;
            if (!out.empty()) out += ',';
            out += name;
        }
        return out;
    }();
    return list;
}

Result<void> refuse_non_regular(std::filesystem::path const& path, struct stat const& st) {
    if (!S_ISREG(st.st_mode)) return fail("'{}' is not a regular file", path.string());
    return {};
}

}  // namespace

struct MediaInput::Io {
    int fd = -1;
    AVIOContext* avio = nullptr;
    ~Io() {
        if (avio) {
            av_freep(&avio->buffer);
            avio_context_free(&avio);
        }
        if (fd >= 0) ::close(fd);
    }
    static int read(void* opaque, std::uint8_t* buf, int size) {
        auto* io = static_cast<Io*>(opaque);
        for (;;) {
            ssize_t n = ::read(io->fd, buf, static_cast<std::size_t>(size));
            if (n > 0) return static_cast<int>(n);
            if (n == 0) return AVERROR_EOF;
            if (errno != EINTR) return AVERROR(errno);
        }
    }
    static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
        auto* io = static_cast<Io*>(opaque);
        if (whence & AVSEEK_SIZE) {
            struct stat st {};
            if (::fstat(io->fd, &st) != 0) return AVERROR(errno);
            return st.st_size;
        }
        off_t at = ::lseek(io->fd, offset, whence & ~AVSEEK_FORCE);
        return at < 0 ? AVERROR(errno) : at;
    }
};

MediaInput::~MediaInput() {
    // With custom I/O the format context leaves the I/O context to us (freed by m_io after this).
    if (m_format) avformat_close_input(&m_format);
}

std::int64_t MediaInput::timeline_origin_us() const {
    return m_format && m_format->start_time != AV_NOPTS_VALUE ? m_format->start_time : 0;
}

Result<void> check_media_input(std::filesystem::path const& path) {
    if (path.empty()) return fail("media path is empty");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail("{}", std::strerror(errno));
    return refuse_non_regular(path, st);
}

Result<std::unique_ptr<MediaInput>> open_media_input(std::filesystem::path const& path) {
    TRY_VOID(check_media_input(path));
    std::unique_ptr<MediaInput> input(new MediaInput());
    input->m_io = std::make_unique<MediaInput::Io>();
    auto& io = *input->m_io;
    // Non-blocking so that a FIFO put in place after the check cannot hold the open; the check is
    // repeated on the descriptor, which is what is read.
    io.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (io.fd < 0) return fail("{}", std::strerror(errno));
    struct stat st {};
    if (::fstat(io.fd, &st) != 0) return fail("{}", std::strerror(errno));
    TRY_VOID(refuse_non_regular(path, st));
    int flags = ::fcntl(io.fd, F_GETFL);
    if (flags >= 0) ::fcntl(io.fd, F_SETFL, flags & ~O_NONBLOCK);

    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
    if (!buffer) return fail("out of memory");
    io.avio = avio_alloc_context(buffer, kIoBufferBytes, 0, &io, &MediaInput::Io::read, nullptr,
                                 &MediaInput::Io::seek);
    if (!io.avio) {
        av_free(buffer);
        return fail("out of memory");
    }
    AVFormatContext* fmt = avformat_alloc_context();
    if (!fmt) return fail("out of memory");
    fmt->pb = io.avio;
    fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    fmt->io_open = &refuse_nested_open;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", allowed_demuxers().c_str(), 0);
    // The name only guides format probing; nothing is opened by it.
    std::string const name = path.string();
    int rc = avformat_open_input(&fmt, name.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (rc < 0) return fail("{}", av::error_text(rc));  // libavformat freed the context
    input->m_format = fmt;
    return input;
}

}  // namespace platform::media
