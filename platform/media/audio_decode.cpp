#include "platform/media/audio_decode.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <system_error>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "platform/media/av_internal.h"
#include "platform/media/media_input.h"

namespace platform::media {
using av::CodecPtr;
using av::FramePtr;
using av::PacketPtr;
using av::SwrPtr;

namespace {

// How long before the wanted start a seek lands, so that codecs with overlapping transforms (AAC
// needs one frame) have warmed up by the time the wanted sample comes out.
constexpr double kSeekPrerollSeconds = 0.5;

// Source channels mapped to the output's, by the loader's channel rule.
void map_channels(float const* in, std::size_t frames, int in_ch, float* out, int out_ch) {
    for (std::size_t f = 0; f < frames; ++f) {
        float const* s = in + f * in_ch;
        float* d = out + f * out_ch;
        if (in_ch == 1) {
            for (int c = 0; c < out_ch; ++c) d[c] = s[0];
        } else if (out_ch == 1) {
            d[0] = (s[0] + s[1]) * 0.5f;
        } else {
            for (int c = 0; c < out_ch; ++c) d[c] = c < in_ch ? s[c] : 0.0f;
        }
    }
}

// Rate conversion fed block by block, so that neither the input nor libswresample's buffers grow
// with the clip's length. swresample compensates its own filter delay when it is flushed, so
// output frame k lies at input time k / dst_rate.
class StreamResampler {
public:
    static Result<StreamResampler> create(int channels, int src_rate, int dst_rate) {
        AVChannelLayout layout;
        av_channel_layout_default(&layout, channels);
        SwrContext* raw = nullptr;
        int rc = swr_alloc_set_opts2(&raw, &layout, AV_SAMPLE_FMT_FLT, dst_rate, &layout, AV_SAMPLE_FMT_FLT, src_rate,
                                     0, nullptr);
        SwrPtr swr(raw);
        av_channel_layout_uninit(&layout);
        if (rc < 0 || !swr) return fail("failed to set up the audio resampler: {}", av::error_text(rc));
        if ((rc = swr_init(swr.get())) < 0) return fail("failed to set up the audio resampler: {}", av::error_text(rc));
        StreamResampler r;
        r.m_swr = std::move(swr);
        r.m_channels = channels;
        return r;
    }

    // Converts `frames` frames (null: flush) and appends the output to `out`.
    Result<void> push(float const* in, int frames, std::vector<float>& out) {
        for (;;) {
            int cap = swr_get_out_samples(m_swr.get(), in ? frames : 0);
            if (cap < 0) return fail("failed to resample audio: {}", av::error_text(cap));
            cap += 32;
            std::size_t at = out.size();
            out.resize(at + static_cast<std::size_t>(cap) * m_channels);
            std::uint8_t* dst = reinterpret_cast<std::uint8_t*>(out.data() + at);
            std::uint8_t const* src = reinterpret_cast<std::uint8_t const*>(in);
            int got = swr_convert(m_swr.get(), &dst, cap, in ? &src : nullptr, in ? frames : 0);
            if (got < 0) {
                out.resize(at);
                return fail("failed to resample audio: {}", av::error_text(got));
            }
            out.resize(at + static_cast<std::size_t>(got) * m_channels);
            if (in || got == 0) return {};
        }
    }

private:
    StreamResampler() = default;
    SwrPtr m_swr;
    int m_channels = 1;
};

}  // namespace

struct AudioStreamDecoder::State {
    std::string path;
    int out_ch = 1;
    int dst_rate = 1;
    int src_rate = 0;
    int src_ch = 0;
    std::unique_ptr<MediaInput> input;
    AVStream* stream = nullptr;
    int stream_index = -1;
    CodecPtr dec;
    SwrPtr swr;  // decoder format to interleaved float, source rate and layout
    std::optional<StreamResampler> resampler;
    std::int64_t origin_sample = 0;
    std::int64_t start_sample = 0;
    std::optional<std::int64_t> end_sample;
    std::int64_t src_frames = 0;          // source-rate frames kept from start_sample on
    std::optional<std::int64_t> next_sample;  // source sample index of the next decoded sample
    bool done = false;      // the range's end was reached
    bool finished = false;  // nothing more will come: flushed and trimmed
    std::uint64_t produced = 0;  // output frames made so far (handed out and pending)
    std::vector<float> conv, mapped;
    std::vector<float> pending;  // output samples not handed out yet, from pending_at on
    std::size_t pending_at = 0;
    PacketPtr pkt;
    FramePtr frame;

    std::size_t pending_frames() const { return (pending.size() - pending_at) / out_ch; }

    // Source-rate frames (source layout) of the range, mapped to the output channels and
    // converted to the output rate.
    Result<void> keep(float const* frames_in, std::int64_t n) {
        mapped.resize(static_cast<std::size_t>(n) * out_ch);
        map_channels(frames_in, static_cast<std::size_t>(n), src_ch, mapped.data(), out_ch);
        src_frames += n;
        std::size_t const before = pending.size();
        if (resampler) TRY_VOID(resampler->push(mapped.data(), static_cast<int>(n), pending));
        else pending.insert(pending.end(), mapped.begin(), mapped.end());
        produced += (pending.size() - before) / out_ch;
        return {};
    }

    Result<void> take_frame() {
        std::int64_t at;
        std::int64_t pts = frame->best_effort_timestamp;
        if (!next_sample && pts != AV_NOPTS_VALUE)
            at = av_rescale_q_rnd(pts, stream->time_base, AVRational{1, src_rate},
                                  static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX)) -
                 origin_sample;
        else
            at = next_sample.value_or(0);
        int n = frame->nb_samples;
        conv.resize(static_cast<std::size_t>(n) * src_ch);
        std::uint8_t* out = reinterpret_cast<std::uint8_t*>(conv.data());
        int got = swr_convert(swr.get(), &out, n, const_cast<std::uint8_t const**>(frame->extended_data), n);
        if (got < 0) return fail("failed to read audio sample: {}", av::error_text(got));
        next_sample = at + got;
        std::int64_t from = std::max<std::int64_t>(start_sample - at, 0);
        std::int64_t to = got;
        if (end_sample) to = std::min<std::int64_t>(to, *end_sample - at);
        if (from < to) {
            if (src_frames == 0 && at + from > start_sample) {
                // The stream starts after the wanted start: what lies before its first sample
                // is silence.
                std::vector<float> gap(
                    static_cast<std::size_t>(std::min<std::int64_t>(at + from - start_sample, src_rate)) * src_ch, 0.0f);
                for (std::int64_t left = at + from - start_sample; left > 0;) {
                    std::int64_t n_gap = std::min<std::int64_t>(left, src_rate);
                    TRY_VOID(keep(gap.data(), n_gap));
                    left -= n_gap;
                }
            }
            TRY_VOID(keep(conv.data() + from * src_ch, to - from));
        }
        if (end_sample && at + got >= *end_sample) done = true;
        return {};
    }

    Result<void> drain() {
        while (!done) {
            int r = avcodec_receive_frame(dec.get(), frame.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
            if (r < 0) return fail("failed to read audio sample: {}", av::error_text(r));
            auto took = take_frame();
            av_frame_unref(frame.get());
            if (!took) return took;
        }
        return {};
    }

    // The flush at the end: the decoder's last frames, the resampler's tail, and the output cut
    // to the frames the kept source frames make.
    Result<void> finish() {
        if (!done) {
            avcodec_send_packet(dec.get(), nullptr);
            TRY_VOID(drain());
        }
        if (resampler) {
            std::size_t const before = pending.size();
            TRY_VOID(resampler->push(nullptr, 0, pending));
            produced += (pending.size() - before) / out_ch;
            auto want = static_cast<std::uint64_t>(av_rescale_rnd(src_frames, dst_rate, src_rate, AV_ROUND_DOWN));
            if (produced > want) {
                std::uint64_t const extra = std::min<std::uint64_t>(produced - want, pending_frames());
                pending.resize(pending.size() - static_cast<std::size_t>(extra) * out_ch);
                produced -= extra;
            }
        }
        finished = true;
        input.reset();  // the file is closed as soon as nothing more is read from it
        return {};
    }

    // Reads one packet (or flushes at the end of the file).
    Result<void> pump() {
        if (done) return finish();
        int rc = av_read_frame(input->get(), pkt.get());
        if (rc == AVERROR_EOF) return finish();
        if (rc < 0) return fail("failed to read audio sample: {}", av::error_text(rc));
        if (pkt->stream_index == stream_index) {
            int s = avcodec_send_packet(dec.get(), pkt.get());
            av_packet_unref(pkt.get());
            // A damaged packet is skipped, as players do; the decoder resynchronises.
            if (s < 0 && s != AVERROR(EAGAIN) && s != AVERROR_INVALIDDATA)
                return fail("failed to read audio sample: {}", av::error_text(s));
            TRY_VOID(drain());
        } else {
            av_packet_unref(pkt.get());
        }
        return {};
    }
};

AudioStreamDecoder::AudioStreamDecoder() = default;
AudioStreamDecoder::~AudioStreamDecoder() = default;
AudioStreamDecoder::AudioStreamDecoder(AudioStreamDecoder&&) noexcept = default;
AudioStreamDecoder& AudioStreamDecoder::operator=(AudioStreamDecoder&&) noexcept = default;

std::uint16_t AudioStreamDecoder::channels() const { return static_cast<std::uint16_t>(m_state->out_ch); }
std::uint32_t AudioStreamDecoder::sample_rate_hz() const { return static_cast<std::uint32_t>(m_state->dst_rate); }

std::optional<std::uint64_t> AudioStreamDecoder::expected_frames() const {
    State const& st = *m_state;
    if (!st.end_sample || *st.end_sample <= st.start_sample) return std::nullopt;
    return static_cast<std::uint64_t>(av_rescale_rnd(*st.end_sample - st.start_sample, st.dst_rate, st.src_rate, AV_ROUND_UP));
}

Result<AudioStreamDecoder> AudioStreamDecoder::open(std::filesystem::path const& path, AudioRange range,
                                                    std::uint32_t sample_rate_hz, std::uint16_t channels,
                                                    AudioStreamIndex stream_choice) {
    if (channels > kMaxDecodeChannels)
        return fail("failed to read audio sample: {} channels requested for '{}', at most {} are decoded", channels,
                    path.string(), kMaxDecodeChannels);
    AudioStreamDecoder out;
    out.m_state = std::make_unique<State>();
    State& st = *out.m_state;
    st.out_ch = std::max<int>(channels, 1);
    st.dst_rate = static_cast<int>(std::max<std::uint32_t>(sample_rate_hz, 1));
    st.path = path.string();
    std::string const& p = st.path;

    auto opened = open_media_input(path);
    if (!opened) return fail("failed to load audio tracks for '{}': {}", p, opened.error());
    st.input = std::move(*opened);
    AVFormatContext* const format_ctx = st.input->get();
    int rc = 0;
    if ((rc = avformat_find_stream_info(format_ctx, nullptr)) < 0)
        return fail("failed to load audio tracks for '{}': {}", p, av::error_text(rc));
    AVCodec const* codec = nullptr;
    if (stream_choice) {
        int const n = *stream_choice;
        if (n < 0 || static_cast<unsigned>(n) >= format_ctx->nb_streams ||
            format_ctx->streams[n]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
            return fail("stream {} of '{}' is not an audio stream", n, p);
        codec = avcodec_find_decoder(format_ctx->streams[n]->codecpar->codec_id);
        if (!codec) return fail("failed to load audio tracks for '{}': no decoder for stream {}", p, n);
        st.stream_index = n;
    } else {
        st.stream_index = av_find_best_stream(format_ctx, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        if (st.stream_index < 0 || !codec) return fail("no audio tracks found for '{}'", p);
    }
    // The other streams' packets are skipped by the demuxer instead of being read and dropped.
    for (unsigned i = 0; i < format_ctx->nb_streams; ++i)
        if (static_cast<int>(i) != st.stream_index) format_ctx->streams[i]->discard = AVDISCARD_ALL;
    AVStream* stream = st.stream = format_ctx->streams[st.stream_index];
    st.dec.reset(avcodec_alloc_context3(codec));
    if (!st.dec) return fail("failed to load audio tracks for '{}': out of memory", p);
    if ((rc = avcodec_parameters_to_context(st.dec.get(), stream->codecpar)) < 0)
        return fail("failed to load audio tracks for '{}': {}", p, av::error_text(rc));
    // With the packet time base known the decoder moves a frame's timestamp past the priming
    // samples it drops, so timestamps stay on the presentation timeline.
    st.dec->pkt_timebase = stream->time_base;
    if ((rc = avcodec_open2(st.dec.get(), codec, nullptr)) < 0)
        return fail("failed to load audio tracks for '{}': {}", p, av::error_text(rc));
    int const src_rate = st.src_rate = st.dec->sample_rate;
    st.src_ch = st.dec->ch_layout.nb_channels;
    if (src_rate <= 0 || st.src_ch <= 0) return fail("failed to load audio tracks for '{}': no sample format", p);

    // Time 0 is the start of the container's timeline: the earliest first timestamp of any of its
    // streams. MPEG-TS starts at 1.4 s and MP3 past its encoder delay; an audio track that an
    // edit list starts after the video stays that much later.
    std::int64_t const origin_us = st.input->timeline_origin_us();
    st.origin_sample = av_rescale(origin_us, src_rate, AV_TIME_BASE);

    double const start_s = std::max(range.start_ms, 0.0) / 1000.0;
    // The sample at a time in ms, floored: the product is taken in ms (1132 ms is sample 54336 at
    // 48 kHz, where 1.132 s x 48000 gives 54335.999...), with a hair of slack for what remains.
    auto sample_at = [&](double ms) {
        return static_cast<std::int64_t>(std::floor(std::max(ms, 0.0) * src_rate / 1000.0 + 1e-6));
    };
    st.start_sample = sample_at(range.start_ms);
    if (range.end_ms) st.end_sample = sample_at(*range.end_ms);

    // The container's length trims the encoder's padding after the last sample (AAC in MP4
    // carries it in the edit list), unless the length is only a bitrate estimate.
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0 &&
        format_ctx->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) {
        std::int64_t first = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
        std::int64_t stream_end =
            av_rescale_q(first + stream->duration, stream->time_base, AVRational{1, src_rate}) - st.origin_sample;
        if (!st.end_sample || *st.end_sample > stream_end) st.end_sample = std::max<std::int64_t>(stream_end, 0);
    }

    if (start_s > kSeekPrerollSeconds) {
        std::int64_t ts = av_rescale_q(
            static_cast<std::int64_t>((start_s - kSeekPrerollSeconds) * AV_TIME_BASE) + origin_us, AV_TIME_BASE_Q,
            stream->time_base);
        // A failed seek only costs time: decoding from the start reaches the same samples.
        if (av_seek_frame(format_ctx, st.stream_index, ts, AVSEEK_FLAG_BACKWARD) >= 0) {
            avcodec_flush_buffers(st.dec.get());
        } else {
            av_seek_frame(format_ctx, st.stream_index, av_rescale_q(origin_us, AV_TIME_BASE_Q, stream->time_base),
                          AVSEEK_FLAG_BACKWARD);
        }
    }

    // Converts every decoded frame to interleaved float at the source rate and layout; placed by
    // its timestamp, so that pre-roll before the range start is dropped sample-exactly.
    SwrContext* raw_swr = nullptr;
    rc = swr_alloc_set_opts2(&raw_swr, &st.dec->ch_layout, AV_SAMPLE_FMT_FLT, src_rate, &st.dec->ch_layout,
                             st.dec->sample_fmt, src_rate, 0, nullptr);
    st.swr.reset(raw_swr);
    if (rc < 0 || !st.swr || swr_init(st.swr.get()) < 0)
        return fail("failed to read audio sample: no converter for '{}'", p);
    if (src_rate != st.dst_rate) st.resampler = TRY(StreamResampler::create(st.out_ch, src_rate, st.dst_rate));
    st.pkt.reset(av_packet_alloc());
    st.frame.reset(av_frame_alloc());
    if (!st.pkt || !st.frame) return fail("failed to read audio sample: out of memory decoding '{}'", p);
    return out;
}

Result<std::uint64_t> AudioStreamDecoder::read(std::uint64_t frames, std::vector<float>& out) {
    State& st = *m_state;
    try {
        while (!st.finished && st.pending_frames() < frames) TRY_VOID(st.pump());
        std::size_t const n = static_cast<std::size_t>(std::min<std::uint64_t>(frames, st.pending_frames()));
        auto const first = st.pending.begin() + static_cast<std::ptrdiff_t>(st.pending_at);
        out.insert(out.end(), first, first + static_cast<std::ptrdiff_t>(n) * st.out_ch);
        st.pending_at += n * st.out_ch;
        // What was handed out is dropped once it is the larger part, so the buffer stays about
        // one request and one decoded frame long.
        if (st.pending_at == st.pending.size()) {
            st.pending.clear();
            st.pending_at = 0;
        } else if (st.pending_at > st.pending.size() / 2) {
            st.pending.erase(st.pending.begin(), st.pending.begin() + static_cast<std::ptrdiff_t>(st.pending_at));
            st.pending_at = 0;
        }
        return n;
    } catch (std::bad_alloc const&) {
        return fail("failed to read audio sample: out of memory decoding '{}'", st.path);
    }
}

Result<DecodedAudio> decode_audio(std::filesystem::path const& path, AudioRange range, std::uint32_t sample_rate_hz,
                                  std::uint16_t channels, AudioStreamIndex stream_choice) {
    try {
        // Rate conversion works on at most 64 channels, and every output channel costs a full
        // copy of the clip: more is refused (by the decoder's opening) before anything is read.
        auto stream = TRY(AudioStreamDecoder::open(path, range, sample_rate_hz, channels, stream_choice));
        DecodedAudio result;
        result.channels = stream.channels();
        result.sample_rate_hz = stream.sample_rate_hz();
        // What the range will hold, reserved once: growing by doubling would hold up to twice the
        // clip for a moment.
        if (auto expect = stream.expected_frames()) result.samples.reserve((*expect + 64) * result.channels);
        constexpr std::uint64_t kChunk = 1 << 16;
        while (TRY(stream.read(kChunk, result.samples)) > 0) {
        }
        result.frames = result.samples.size() / result.channels;
        return result;
    } catch (std::bad_alloc const&) {
        return fail("failed to read audio sample: out of memory decoding '{}'", path.string());
    }
}

}  // namespace platform::media
