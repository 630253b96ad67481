#include "platform/media/movie_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "platform/media/av_internal.h"

namespace platform::media {

namespace {

struct WriterOutputCloser {
    void operator()(AVFormatContext* c) const {
        if (c->pb) avio_closep(&c->pb);
        avformat_free_context(c);
    }
};
using OutputPtr = std::unique_ptr<AVFormatContext, WriterOutputCloser>;

struct DictFree {
    void operator()(AVDictionary* d) const { av_dict_free(&d); }
};

Result<void> fsync_path(std::filesystem::path const& path, bool directory) {
    int fd = ::open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return fail("{}", std::strerror(errno));
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) return fail("{}", std::strerror(err));
    return {};
}

char const* format_name(MovieContainer c) {
    switch (c) {
        case MovieContainer::Mov: return "mov";
        case MovieContainer::Mp4: return "mp4";
        case MovieContainer::M4a: return "ipod";
    }
    return "mov";
}

struct AudioTrack {
    MovieAudioTrackConfig config;
    av::CodecPtr codec;
    AVStream* stream = nullptr;
    std::vector<float> pending;       // interleaved, fewer than one encoder frame once drained
    std::int64_t next_pts = 0;        // samples
    std::int64_t drop_remaining = 0;  // leading samples still to drop
    bool placed = false;
};

class LibavMovieWriter final : public MovieWriter {
public:
    explicit LibavMovieWriter(MovieWriterConfig config) : m_config(std::move(config)) {}

    ~LibavMovieWriter() override {
        if (!m_committed) {
            // An abandoned writer still closes what it wrote (a fragmented file stays readable up
            // to its last fragment); an unfinished faststart temporary is useless and goes.
            m_out.reset();
            if (m_config.layout == MovieLayout::Faststart && !m_write_path.empty()) {
                std::error_code ec;
                std::filesystem::remove(m_write_path, ec);
            }
        }
    }

    Result<void> open() {
        auto const& c = m_config;
        if (!c.video && c.audio.empty()) return fail("no video and no audio track");
        if (c.video && c.container == MovieContainer::M4a) return fail("an .m4a file holds no video");
        m_write_path = c.layout == MovieLayout::Faststart
                           ? c.path.parent_path() / fmt::format(".{}.partial{}", c.path.stem().string(), c.path.extension().string())
                           : c.path;
        std::string const path = m_write_path.string();
        AVFormatContext* raw = nullptr;
        int rc = avformat_alloc_output_context2(&raw, nullptr, format_name(c.container), path.c_str());
        if (rc < 0 || !raw) return fail("{}", av::error_text(rc));
        m_out.reset(raw);
        if (c.video) TRY_VOID(open_video(*c.video));
        for (auto const& a : c.audio) TRY_VOID(open_audio(a));
        if ((rc = avio_open(&m_out->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0)
            return fail("cannot create {}: {}", path, av::error_text(rc));
        AVDictionary* opts = nullptr;
        if (c.layout == MovieLayout::Fragmented) {
            av_dict_set(&opts, "movflags",
                        c.video ? "frag_keyframe+empty_moov+default_base_moof" : "empty_moov+default_base_moof", 0);
            av_dict_set(&opts, "frag_duration", "1000000", 0);
        } else {
            av_dict_set(&opts, "movflags", "+faststart", 0);
        }
        std::unique_ptr<AVDictionary, DictFree> hold(opts);
        AVDictionary* pass = hold.release();
        rc = avformat_write_header(m_out.get(), &pass);
        hold.reset(pass);
        if (rc < 0) return fail("failed to write the header: {}", av::error_text(rc));
        if (auto bad = flush(); !bad) return fail("failed to write the header: {}", bad.error());
        m_packet.reset(av_packet_alloc());
        m_frame.reset(av_frame_alloc());
        m_audio_frame.reset(av_frame_alloc());
        if (!m_packet || !m_frame || !m_audio_frame) return fail("out of memory");
        return {};
    }

    Result<void> write_video(ImageView const& frame, std::int64_t pts) override {
        TRY_VOID(usable());
        if (!m_video) return failed("failed to encode video: the movie has no video track");
        auto const& v = *m_config.video;
        if (frame.format != PixelFormat::Nv12 || frame.width != v.width || frame.height != v.height)
            return failed(fmt::format("failed to encode video: expected an NV12 {}x{} frame", v.width, v.height));
        if (m_video_frames > 0 && pts <= m_last_video_pts)
            return failed(fmt::format("failed to encode video: pts {} after {}", pts, m_last_video_pts));
        AVFrame* f = m_frame.get();
        f->format = AV_PIX_FMT_NV12;
        f->width = v.width;
        f->height = v.height;
        f->data[0] = frame.data[0];
        f->data[1] = frame.data[1];
        f->linesize[0] = frame.stride[0];
        f->linesize[1] = frame.stride[1];
        f->pts = pts;
        f->color_range = AVCOL_RANGE_MPEG;
        f->colorspace = AVCOL_SPC_BT709;
        // libavcodec copies a frame it does not own before the encoder keeps it.
        int rc = avcodec_send_frame(m_video.get(), f);
        std::memset(f->data, 0, sizeof f->data);
        if (rc < 0) return failed(fmt::format("failed to encode video: {}", av::error_text(rc)));
        m_last_video_pts = pts;
        ++m_video_frames;
        return drain(m_video.get(), m_video_stream);
    }

    Result<void> write_audio(int track, std::span<float const> interleaved, std::int64_t first_sample_pts) override {
        TRY_VOID(usable());
        if (track < 0 || track >= static_cast<int>(m_audio.size()))
            return failed(fmt::format("failed to encode audio: no audio track {}", track));
        AudioTrack& t = m_audio[track];
        int const ch = t.config.channels;
        if (!t.placed) {
            t.placed = true;
            if (first_sample_pts < 0) {
                t.drop_remaining = -first_sample_pts;
                t.next_pts = 0;
            } else {
                t.next_pts = first_sample_pts;
            }
        }
        std::size_t frames = interleaved.size() / ch;
        std::size_t skip = std::min<std::size_t>(frames, static_cast<std::size_t>(t.drop_remaining));
        t.drop_remaining -= static_cast<std::int64_t>(skip);
        t.pending.insert(t.pending.end(), interleaved.begin() + skip * ch, interleaved.begin() + frames * ch);
        return encode_audio(t, false);
    }

    Result<void> finish() override {
        TRY_VOID(usable());
        m_finished = true;
        if (m_video) {
            int rc = avcodec_send_frame(m_video.get(), nullptr);
            if (rc < 0) return failed(fmt::format("failed to encode video: {}", av::error_text(rc)));
            TRY_VOID(drain(m_video.get(), m_video_stream));
        }
        for (auto& t : m_audio) TRY_VOID(encode_audio(t, true));
        int rc = av_write_trailer(m_out.get());
        if (rc < 0) return failed(fmt::format("failed to write the trailer: {}", av::error_text(rc)));
        if (auto bad = stream_error()) return failed(fmt::format("failed to write the trailer: {}", *bad));
        rc = avio_closep(&m_out->pb);
        if (rc < 0) return failed(fmt::format("failed to close {}: {}", m_write_path.string(), av::error_text(rc)));
        if (auto r = fsync_path(m_write_path, false); !r)
            return failed(fmt::format("failed to sync {}: {}", m_write_path.string(), r.error()));
        if (m_write_path != m_config.path) {
            std::error_code ec;
            std::filesystem::rename(m_write_path, m_config.path, ec);
            if (ec) return failed(fmt::format("failed to rename into {}: {}", m_config.path.string(), ec.message()));
        }
        auto parent = m_config.path.parent_path();
        if (auto r = fsync_path(parent.empty() ? "." : parent, true); !r)
            return failed(fmt::format("failed to sync {}: {}", parent.string(), r.error()));
        m_out.reset();
        m_committed = true;
        return {};
    }

    std::int64_t video_frames() const override { return m_video_frames; }
    std::optional<std::string> error() const override { return m_error; }

private:
    Result<void> open_video(MovieVideoConfig const& v) {
        if (v.width < 2 || v.height < 2 || v.width > 16384 || v.height > 16384 || v.width % 2 || v.height % 2)
            return fail("video size {}x{} is not even or out of range", v.width, v.height);
        bool const exact = v.frame_duration_num > 0 && v.frame_duration_den > 0;
        if (!exact && (v.fps < 1 || v.fps > 240)) return fail("frame rate {} is out of range", v.fps);
        if (exact && static_cast<double>(v.frame_duration_den) / v.frame_duration_num > 240.0)
            return fail("frame rate {}/{} is out of range", v.frame_duration_den, v.frame_duration_num);
        AVCodec const* codec = avcodec_find_encoder_by_name("libx264");
        if (!codec) return fail("libavcodec has no libx264 encoder");
        m_video.reset(avcodec_alloc_context3(codec));
        if (!m_video) return fail("out of memory");
        AVCodecContext* e = m_video.get();
        e->width = v.width;
        e->height = v.height;
        e->pix_fmt = AV_PIX_FMT_NV12;
        e->time_base = exact ? AVRational{v.frame_duration_num, v.frame_duration_den} : AVRational{1, v.fps};
        e->framerate = exact ? AVRational{v.frame_duration_den, v.frame_duration_num} : AVRational{v.fps, 1};
        e->gop_size = std::max(1, v.keyframe_interval_frames);
        e->color_range = AVCOL_RANGE_MPEG;
        e->colorspace = AVCOL_SPC_BT709;
        e->color_primaries = AVCOL_PRI_BT709;
        e->color_trc = AVCOL_TRC_BT709;
        e->thread_count = 0;
        // A recording's fragments carry no edit list to hide B-frame reordering delay, so they
        // are coded without B-frames; faststart files keep x264's default. Nor do they wait on
        // lookahead or frame threads: each frame is coded as it comes, so a killed recording
        // loses only the fragment being built, not also the frames held inside the encoder.
        if (m_config.layout == MovieLayout::Fragmented) {
            e->max_b_frames = 0;
            av_opt_set(e->priv_data, "tune", "zerolatency", 0);
        }
        if (m_out->oformat->flags & AVFMT_GLOBALHEADER) e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        av_opt_set(e->priv_data, "preset", v.preset.c_str(), 0);
        av_opt_set_int(e->priv_data, "crf", v.crf, 0);
        if (!v.profile.empty()) av_opt_set(e->priv_data, "profile", v.profile.c_str(), 0);
        // The keyframe interval is the fragment length: no scene-cut keyframes in between are
        // needed, but x264 may still place them; the fragment limit of 1 s holds either way.
        int rc = avcodec_open2(e, codec, nullptr);
        if (rc < 0) return fail("failed to open the H.264 encoder: {}", av::error_text(rc));
        m_video_stream = avformat_new_stream(m_out.get(), nullptr);
        if (!m_video_stream) return fail("out of memory");
        m_video_stream->time_base = e->time_base;
        m_video_stream->avg_frame_rate = e->framerate;
        if ((rc = avcodec_parameters_from_context(m_video_stream->codecpar, e)) < 0)
            return fail("{}", av::error_text(rc));
        return {};
    }

    Result<void> open_audio(MovieAudioTrackConfig const& a) {
        if (a.channels < 1 || a.channels > 8 || a.sample_rate_hz < 8000 || a.sample_rate_hz > 192000)
            return fail("audio format {} Hz x {} is out of range", a.sample_rate_hz, a.channels);
        AVCodec const* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!codec) return fail("libavcodec has no AAC encoder");
        AudioTrack t;
        t.config = a;
        t.codec.reset(avcodec_alloc_context3(codec));
        if (!t.codec) return fail("out of memory");
        AVCodecContext* e = t.codec.get();
        e->sample_fmt = AV_SAMPLE_FMT_FLTP;
        e->sample_rate = static_cast<int>(a.sample_rate_hz);
        av_channel_layout_default(&e->ch_layout, a.channels);
        e->bit_rate = a.bitrate_bps;
        e->time_base = AVRational{1, e->sample_rate};
        if (m_out->oformat->flags & AVFMT_GLOBALHEADER) e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        int rc = avcodec_open2(e, codec, nullptr);
        if (rc < 0) return fail("failed to open the AAC encoder: {}", av::error_text(rc));
        t.stream = avformat_new_stream(m_out.get(), nullptr);
        if (!t.stream) return fail("out of memory");
        t.stream->time_base = e->time_base;
        if ((rc = avcodec_parameters_from_context(t.stream->codecpar, e)) < 0) return fail("{}", av::error_text(rc));
        m_audio.push_back(std::move(t));
        return {};
    }

    // Encodes whole encoder frames of the pending samples; at the end also the rest and the
    // encoder's delayed packets.
    Result<void> encode_audio(AudioTrack& t, bool end) {
        AVCodecContext* e = t.codec.get();
        int const ch = t.config.channels;
        std::size_t const frame_size = e->frame_size > 0 ? static_cast<std::size_t>(e->frame_size) : 1024;
        std::size_t at = 0;
        std::size_t const total = t.pending.size() / ch;
        while (total - at >= frame_size || (end && at < total)) {
            int n = static_cast<int>(std::min(frame_size, total - at));
            AVFrame* f = m_audio_frame.get();
            f->nb_samples = n;
            f->format = AV_SAMPLE_FMT_FLTP;
            f->sample_rate = e->sample_rate;
            int rc = av_channel_layout_copy(&f->ch_layout, &e->ch_layout);
            if (rc >= 0) rc = av_frame_get_buffer(f, 0);
            if (rc < 0) return failed(fmt::format("failed to encode audio: {}", av::error_text(rc)));
            for (int c = 0; c < ch; ++c) {
                float* plane = reinterpret_cast<float*>(f->extended_data[c]);
                for (int i = 0; i < n; ++i) plane[i] = t.pending[(at + i) * ch + c];
            }
            f->pts = t.next_pts;
            t.next_pts += n;
            rc = avcodec_send_frame(e, f);
            av_frame_unref(f);
            if (rc < 0) return failed(fmt::format("failed to encode audio: {}", av::error_text(rc)));
            TRY_VOID(drain(e, t.stream));
            at += n;
        }
        t.pending.erase(t.pending.begin(), t.pending.begin() + static_cast<std::ptrdiff_t>(at * ch));
        if (end) {
            int rc = avcodec_send_frame(e, nullptr);
            if (rc < 0) return failed(fmt::format("failed to encode audio: {}", av::error_text(rc)));
            TRY_VOID(drain(e, t.stream));
        }
        return {};
    }

    Result<void> drain(AVCodecContext* codec, AVStream* stream) {
        for (;;) {
            int rc = avcodec_receive_packet(codec, m_packet.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
            if (rc < 0) return failed(fmt::format("failed to encode: {}", av::error_text(rc)));
            av_packet_rescale_ts(m_packet.get(), codec->time_base, stream->time_base);
            m_packet->stream_index = stream->index;
            // Fragments keep each track apart, so a recording's packets go straight to the muxer;
            // a faststart file is interleaved for playback while it downloads.
            rc = m_config.layout == MovieLayout::Fragmented ? av_write_frame(m_out.get(), m_packet.get())
                                                            : av_interleaved_write_frame(m_out.get(), m_packet.get());
            av_packet_unref(m_packet.get());
            if (rc < 0) return failed(fmt::format("failed to write {}: {}", m_write_path.string(), av::error_text(rc)));
            if (auto r = flush(); !r) return failed(fmt::format("failed to write {}: {}", m_write_path.string(), r.error()));
        }
    }

    // Fragments reach the file as soon as the muxer closes them, so a kill loses at most the one
    // being built.
    Result<void> flush() {
        if (m_config.layout == MovieLayout::Fragmented) avio_flush(m_out->pb);
        if (auto bad = stream_error()) return fail("{}", *bad);
        return {};
    }

    std::optional<std::string> stream_error() const {
        if (m_out && m_out->pb && m_out->pb->error < 0) return av::error_text(m_out->pb->error);
        return std::nullopt;
    }

    Result<void> usable() const {
        if (m_error) return fail("{}", *m_error);
        if (m_finished) return fail("the movie writer is finished");
        return {};
    }

    std::unexpected<std::string> failed(std::string message) {
        if (!m_error) m_error = message;
        return std::unexpected(std::move(message));
    }

    MovieWriterConfig m_config;
    std::filesystem::path m_write_path;
    OutputPtr m_out;
    av::CodecPtr m_video;
    AVStream* m_video_stream = nullptr;
    std::vector<AudioTrack> m_audio;
    av::PacketPtr m_packet;
    av::FramePtr m_frame;        // video frames, borrowing the caller's planes
    av::FramePtr m_audio_frame;  // audio frames, owning their buffers
    std::int64_t m_video_frames = 0;
    std::int64_t m_last_video_pts = 0;
    bool m_finished = false;
    bool m_committed = false;
    std::optional<std::string> m_error;
};

}  // namespace

Result<std::unique_ptr<MovieWriter>> MovieWriter::create(MovieWriterConfig const& config) {
    // libav's informational lines (x264's banner, encoder statistics) are noise on our stderr;
    // errors still come through and every failure is also returned.
    static bool const quiet = [] {
        if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
        return true;
    }();
    (void)quiet;
    auto writer = std::make_unique<LibavMovieWriter>(config);
    if (auto r = writer->open(); !r)
        return fail("failed to create movie writer for {}: {}", config.path.string(), r.error());
    return std::unique_ptr<MovieWriter>(std::move(writer));
}

}  // namespace platform::media
