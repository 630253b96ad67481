#include "platform/media/resample.h"

#include <algorithm>
#include <climits>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "platform/media/av_internal.h"

namespace platform::media {

Result<std::vector<float>> resample_mono(std::span<float const> samples, std::uint32_t from_hz, std::uint32_t to_hz) {
    if (from_hz == 0 || to_hz == 0 || from_hz > INT_MAX || to_hz > INT_MAX)
        return fail("cannot resample from {} Hz to {} Hz", from_hz, to_hz);
    if (from_hz == to_hz) return std::vector<float>(samples.begin(), samples.end());
    AVChannelLayout layout;
    av_channel_layout_default(&layout, 1);
    SwrContext* raw = nullptr;
    int rc = swr_alloc_set_opts2(&raw, &layout, AV_SAMPLE_FMT_FLT, int(to_hz), &layout, AV_SAMPLE_FMT_FLT,
                                 int(from_hz), 0, nullptr);
    av::SwrPtr swr(raw);
    av_channel_layout_uninit(&layout);
    if (rc < 0 || !swr) return fail("failed to set up the audio resampler: {}", av::error_text(rc));
    if ((rc = swr_init(swr.get())) < 0) return fail("failed to set up the audio resampler: {}", av::error_text(rc));

    std::vector<float> out;
    out.reserve(std::size_t(double(samples.size()) * double(to_hz) / double(from_hz)) + 64);
    // Fed in blocks so that a long clip never asks libswresample for one huge buffer.
    constexpr std::size_t kBlock = 1 << 16;
    std::size_t at = 0;
    for (;;) {
        bool const flush = at >= samples.size();
        int const frames = flush ? 0 : int(std::min(kBlock, samples.size() - at));
        int cap = swr_get_out_samples(swr.get(), frames);
        if (cap < 0) return fail("failed to resample audio: {}", av::error_text(cap));
        cap += 32;
        std::size_t const base = out.size();
        out.resize(base + std::size_t(cap));
        auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + base);
        auto const* src = reinterpret_cast<std::uint8_t const*>(samples.data() + at);
        int got = swr_convert(swr.get(), &dst, cap, flush ? nullptr : &src, frames);
        if (got < 0) return fail("failed to resample audio: {}", av::error_text(got));
        out.resize(base + std::size_t(got));
        if (flush && got == 0) break;
        at += std::size_t(frames);
    }
    return out;
}

}  // namespace platform::media
