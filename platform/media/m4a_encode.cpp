#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <system_error>

#include "platform/media/audio_decode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "platform/media/av_internal.h"

namespace platform::media {

namespace {

struct OutputCloser {
    void operator()(AVFormatContext* c) const {
        if (c->pb) avio_closep(&c->pb);
        avformat_free_context(c);
    }
};

// Removes the temporary unless the write was committed.
struct TempFile {
    std::filesystem::path path;
    bool committed = false;
    ~TempFile() {
        if (!committed) {
            std::error_code ec;
            std::filesystem::remove(path, ec);
        }
    }
};

}  // namespace

Result<void> encode_m4a(std::filesystem::path const& path, std::span<float const> interleaved,
                        std::uint16_t channels, std::uint32_t sample_rate_hz, std::uint32_t bitrate_bps,
                        std::atomic<bool> const* cancelled) {
    int const ch = std::max<int>(channels, 1);
    int const rate = static_cast<int>(std::max<std::uint32_t>(sample_rate_hz, 1));
    if (cancelled && cancelled->load()) return fail("cancelled");
    TempFile temp{path.parent_path() / fmt::format(".{}.partial.m4a", path.filename().string())};
    std::string const tmp = temp.path.string();

    AVCodec const* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) return fail("failed to create AAC encoder: no AAC encoder in libavcodec");
    AVFormatContext* raw = nullptr;
    int rc = avformat_alloc_output_context2(&raw, nullptr, "ipod", tmp.c_str());
    if (rc < 0 || !raw) return fail("failed to create M4A writer: {}", av::error_text(rc));
    std::unique_ptr<AVFormatContext, OutputCloser> out(raw);
    av::CodecPtr enc(avcodec_alloc_context3(codec));
    if (!enc) return fail("failed to create AAC encoder: out of memory");
    enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    enc->sample_rate = rate;
    av_channel_layout_default(&enc->ch_layout, ch);
    enc->bit_rate = std::max<std::uint32_t>(bitrate_bps, 1);
    enc->time_base = AVRational{1, rate};
    if (out->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if ((rc = avcodec_open2(enc.get(), codec, nullptr)) < 0)
        return fail("failed to create AAC encoder: {}", av::error_text(rc));
    AVStream* stream = avformat_new_stream(out.get(), nullptr);
    if (!stream) return fail("failed to create M4A writer: no stream");
    stream->time_base = enc->time_base;
    if ((rc = avcodec_parameters_from_context(stream->codecpar, enc.get())) < 0)
        return fail("failed to create M4A writer: {}", av::error_text(rc));
    // Named through the file protocol: a destination must never be taken for a URL.
    std::string const tmp_url = "file:" + tmp;
    if ((rc = avio_open(&out->pb, tmp_url.c_str(), AVIO_FLAG_WRITE)) < 0)
        return fail("failed to create M4A file {}: {}", tmp, av::error_text(rc));
    if ((rc = avformat_write_header(out.get(), nullptr)) < 0)
        return fail("failed to start writing M4A: {}", av::error_text(rc));

    av::PacketPtr pkt(av_packet_alloc());
    av::FramePtr frame(av_frame_alloc());
    auto write_packets = [&]() -> Result<void> {
        for (;;) {
            int r = avcodec_receive_packet(enc.get(), pkt.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
            if (r < 0) return fail("failed to encode AAC audio: {}", av::error_text(r));
            av_packet_rescale_ts(pkt.get(), enc->time_base, stream->time_base);
            pkt->stream_index = stream->index;
            r = av_interleaved_write_frame(out.get(), pkt.get());
            if (r < 0) return fail("failed to write M4A audio: {}", av::error_text(r));
        }
    };
    std::size_t const total = interleaved.size() / ch;
    int const frame_size = enc->frame_size > 0 ? enc->frame_size : 1024;
    for (std::size_t at = 0; at < total; at += frame_size) {
        if (cancelled && cancelled->load()) return fail("cancelled");
        int n = static_cast<int>(std::min<std::size_t>(frame_size, total - at));
        frame->nb_samples = n;
        frame->format = AV_SAMPLE_FMT_FLTP;
        frame->sample_rate = rate;
        if ((rc = av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout)) < 0 ||
            (rc = av_frame_get_buffer(frame.get(), 0)) < 0)
            return fail("failed to encode AAC audio: {}", av::error_text(rc));
        for (int c = 0; c < ch; ++c) {
            float* plane = reinterpret_cast<float*>(frame->extended_data[c]);
            for (int i = 0; i < n; ++i) plane[i] = interleaved[(at + i) * ch + c];
        }
        frame->pts = static_cast<std::int64_t>(at);
        rc = avcodec_send_frame(enc.get(), frame.get());
        av_frame_unref(frame.get());
        if (rc < 0) return fail("failed to encode AAC audio: {}", av::error_text(rc));
        TRY_VOID(write_packets());
    }
    if ((rc = avcodec_send_frame(enc.get(), nullptr)) < 0)
        return fail("failed to encode AAC audio: {}", av::error_text(rc));
    TRY_VOID(write_packets());
    if ((rc = av_write_trailer(out.get())) < 0) return fail("failed to finish writing M4A: {}", av::error_text(rc));
    if ((rc = avio_closep(&out->pb)) < 0) return fail("failed to finish writing M4A: {}", av::error_text(rc));
    std::error_code ec;
    std::filesystem::rename(temp.path, path, ec);
    if (ec) return fail("failed to finish writing M4A {}: {}", path.string(), ec.message());
    temp.committed = true;
    return {};
}

}  // namespace platform::media
