// The bars rasteriser and the audiogram against references written in NumPy for these tests:
// the bars byte for byte, the audiogram levels within 1e-4 (np.fft.rfft with the same window
// and bands) on espeak-ng speech at two rates and on a 1 kHz sine.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>

#include "platform/fs/temp_dir.h"
#include "platform/media/audio_decode.h"
#include "platform/process/process.h"
#include "src/avf_build/audio_audiogram.h"
#include "src/avf_build/compose.h"

namespace fendra::avf_build {
namespace {

namespace fs = std::filesystem;

constexpr char kBarsReference[] = R"PY(
import json, sys
import numpy as np
g = json.load(open(sys.argv[1]))
w, h = g["canvas_width"], g["canvas_height"]
img = np.zeros((h, w, 4), dtype=np.int64)
half = g["bar_width"] / 2
cx, cy = g["canvas_cx"], g["canvas_cy"]
for i in range(48):
    a = i * np.pi / 24
    ca, sa = np.cos(a), np.sin(a)
    lv = min(max(g["levels"][i] if i < len(g["levels"]) else 0.0, 0.0), 1.0)
    r0 = g["ring_radius"]
    r1 = g["ring_radius"] + g["bar_min_length"] + g["bar_extra_length"] * np.float32(lv)
    xs = [cx + s * ca - o * sa for s in (-half, half) for o in (r0, r1)]
    ys = [cy + s * sa + o * ca for s in (-half, half) for o in (r0, r1)]
    c0, c1 = max(np.floor(min(xs)), 0), min(np.ceil(max(xs)), w - 1)
    q0, q1 = max(np.floor(min(ys)), 0), min(np.ceil(max(ys)), h - 1)
    if c1 < c0 or q1 < q0:
        continue
    rr, cc = np.mgrid[int(q0):int(q1) + 1, int(c0):int(c1) + 1]
    k = np.zeros(rr.shape, dtype=np.int64)
    for oy in (0.25, 0.75):
        for ox in (0.25, 0.75):
            dx = cc + ox - cx
            dy = rr + oy - cy
            across = ca * dx + sa * dy
            along = ca * dy - sa * dx
            k += ((np.abs(across) <= half) & (along >= r0) & (along <= r1)).astype(np.int64)
    v = (195 * k + 2) // 4
    al = (230 * k + 2) // 4
    region = img[int(q0):int(q1) + 1, int(c0):int(c1) + 1]
    for b in range(4):
        src = al if b == 3 else v
        blended = ((region[..., b] * (255 - al) + 127) * 32897) >> 23
        region[..., b] = np.where(k > 0, np.minimum(255, src + blended), region[..., b])
sys.stdout.buffer.write(img.astype(np.uint8).tobytes())
)PY";

constexpr char kAudiogramReference[] = R"PY(
import sys
import numpy as np
x = np.fromfile(sys.argv[1], dtype=np.float32).astype(np.float64)
r = int(sys.argv[2]); duration = int(sys.argv[3])
hop = max(r * 30 // 1000, 1)
n = 1
while n < max(hop, 1024):
    n *= 2
half = n // 2
frames = max(-(-max(duration, 30) // 30), 1)
fmax = np.float32(min(max(r / 2, 41), 16000))
l40, lmax = np.log(np.float32(40)), np.log(fmax)
lo, hi = [], []
for b in range(48):
    low = np.exp(np.float32(l40 + (lmax - l40) * np.float32(b) / np.float32(48)))
    high = np.exp(np.float32(l40 + (lmax - l40) * np.float32(b + 1) / np.float32(48)))
    l = min(int(np.floor(np.float32(low / np.float32(r) * np.float32(n)))), half - 1)
    lo.append(l)
    hi.append(min(max(int(np.floor(np.float32(high / np.float32(r) * np.float32(n)))), l + 1), half))
win = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n) / (n - 1))
out = np.zeros((frames, 48))
padded = np.concatenate([x, np.zeros(frames * hop + n)])
for j in range(frames):
    spec = np.fft.rfft(padded[j * hop:j * hop + n] * win)
    p = spec.real ** 2 + spec.imag ** 2
    for b in range(48):
        out[j, b] = np.sqrt(p[lo[b]:hi[b]].mean())
m = out.max()
if m > 0:
    out = np.minimum(np.sqrt(out / m), 1)
sys.stdout.buffer.write(out.astype(np.float32).tobytes())
)PY";

std::string run_python(char const* script, std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", script});
    auto out = platform::process::run({.program = "/usr/bin/python3", .args = args});
    EXPECT_TRUE(out && out->success()) << (out ? out->stderr_bytes : out.error());
    return out && out->success() ? out->stdout_bytes : std::string();
}

TEST(AvfBarsNumpy, RasteriserMatchesTheReferenceByteForByte) {
    auto dir = platform::fs::TempDir::create("bars-numpy");
    ASSERT_TRUE(dir) << dir.error();
    struct Case {
        double w, h;
        float size, padding;
        previewserve::BubbleCorner corner;
        int level_step;  // levels (i * step mod 48) / 47; 0: silence
    };
    using previewserve::BubbleCorner;
    std::vector<Case> const cases = {{1920, 1080, 0.24f, 0.04f, BubbleCorner::BottomRight, 7},
                                     {641, 361, 30, 5, BubbleCorner::TopLeft, 13},
                                     {100, 80, 0.01f, 0, BubbleCorner::BottomLeft, 0},
                                     {1280, 720, 0.5f, 0.02f, BubbleCorner::TopRight, 1}};
    for (auto const& c : cases) {
        auto g = compute_bubble_geometry(c.w, c.h, c.size, c.padding, c.corner);
        ASSERT_TRUE(g);
        std::vector<float> levels(48);
        for (int i = 0; i < 48; ++i) levels[i] = c.level_step ? static_cast<float>((i * c.level_step) % 48) / 47.0f : 0.0f;
        auto ours = rasterize_bars_rgba(*g, levels);
        ASSERT_TRUE(ours) << ours.error();
        nlohmann::json doc = {{"canvas_width", g->canvas_width}, {"canvas_height", g->canvas_height},
                              {"bar_width", g->bar_width},       {"canvas_cx", g->canvas_cx},
                              {"canvas_cy", g->canvas_cy},       {"ring_radius", g->ring_radius},
                              {"bar_min_length", g->bar_min_length}, {"bar_extra_length", g->bar_extra_length},
                              {"levels", levels}};
        fs::path file = dir->path() / "g.json";
        std::ofstream(file) << doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        std::string const reference = run_python(kBarsReference, {file.string()});
        ASSERT_EQ(reference.size(), ours->rgba.size()) << c.w << "x" << c.h;
        std::size_t differing = 0;
        for (std::size_t i = 0; i < reference.size(); ++i)
            differing += static_cast<std::uint8_t>(reference[i]) != ours->rgba[i];
        EXPECT_EQ(differing, 0u) << c.w << "x" << c.h;
        std::size_t lit = 0;
        for (std::size_t i = 3; i < ours->rgba.size(); i += 4) lit += ours->rgba[i] > 0;
        EXPECT_GT(lit, 48u) << "every bar covers pixels";
    }
}

TEST(AvfAudiogramNumpy, LevelsMatchTheReferenceWithinATenThousandth) {
    auto dir = platform::fs::TempDir::create("audiogram-numpy");
    ASSERT_TRUE(dir) << dir.error();
    fs::path speech = dir->path() / "speech.wav", sine = dir->path() / "sine.wav";
    auto spoken = platform::process::run(
        {.program = "espeak-ng", .args = {"-w", speech.string(), "The bars follow the voice of the speaker."}});
    ASSERT_TRUE(spoken && spoken->success());
    auto tone = platform::process::run({.program = "ffmpeg", .args = {"-v", "error", "-y", "-f", "lavfi", "-i",
                                                                     "sine=frequency=1000:sample_rate=48000:duration=1",
                                                                     sine.string()}});
    ASSERT_TRUE(tone && tone->success());
    struct Case {
        fs::path file;
        std::uint32_t rate;
    };
    for (auto const& c : std::vector<Case>{{speech, 48000}, {speech, 16000}, {sine, 48000}}) {
        auto audio = platform::media::decode_audio(c.file, {}, c.rate, 1);
        ASSERT_TRUE(audio) << audio.error();
        auto const duration = static_cast<std::uint64_t>(audio->frames * 1000 / c.rate);
        auto ours = analyse_audiogram(audio->samples, c.rate, duration);
        ASSERT_TRUE(ours) << ours.error();
        fs::path raw = dir->path() / "mono.f32";
        std::ofstream(raw, std::ios::binary)
            .write(reinterpret_cast<char const*>(audio->samples.data()),
                   static_cast<std::streamsize>(audio->samples.size() * sizeof(float)));
        std::string const ref = run_python(kAudiogramReference, {raw.string(), std::to_string(c.rate), std::to_string(duration)});
        ASSERT_EQ(ref.size(), ours->frames.size() * 48 * sizeof(float)) << c.file << " " << c.rate;
        float const* r = reinterpret_cast<float const*>(ref.data());
        double worst = 0;
        for (std::size_t j = 0; j < ours->frames.size(); ++j)
            for (std::size_t b = 0; b < 48; ++b) worst = std::max(worst, std::abs(double(ours->frames[j][b]) - r[j * 48 + b]));
        EXPECT_LE(worst, 1e-4) << c.file << " " << c.rate;
    }
}

}  // namespace
}  // namespace fendra::avf_build
