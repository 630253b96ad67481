// Preview equals export: the preview's processed frame and the export compositor's drawing of
// the same source frames, unscaled and zoomed, outside the bubble and inside its disc.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/fs/temp_dir.h"
#include "platform/media/testing/index_clip.h"
#include "platform/media/video_reader.h"
#include "platform/process/process.h"
#include "src/avf_build/compose.h"
#include "src/previewserve/video_render.h"

namespace fendra::avf_build {
namespace {

namespace fs = std::filesystem;
using platform::media::Image;
using platform::media::PixelFormat;

std::shared_ptr<Image const> nv12_frame_at(fs::path const& path, double t_ms) {
    auto reader = platform::media::VideoReader::open(path.string(), {.start_ms = t_ms, .format = PixelFormat::Nv12});
    EXPECT_TRUE(reader) << reader.error();
    if (!reader) return nullptr;
    auto frame = (*reader)->next();
    EXPECT_TRUE(frame && *frame);
    if (!frame || !*frame) return nullptr;
    auto pic = (*frame)->picture();
    return pic ? *pic : nullptr;
}

struct Compared {
    std::size_t outside_differing = 0;
    double disc_psnr = 0;
};

Compared compare(std::vector<std::uint8_t> const& a, Image const& b, BubbleGeometry const& g, int W, int H) {
    Compared out;
    double se = 0;
    std::size_t n = 0;
    int const top = H - static_cast<int>(g.y) - static_cast<int>(g.diameter);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            std::uint8_t const* p = a.data() + (static_cast<std::size_t>(y) * W + x) * 4;
            std::uint8_t const* q = b.plane(0) + static_cast<std::ptrdiff_t>(y) * b.stride(0) + x * 4;
            bool const in_square = x >= g.x && x < g.x + g.diameter && y >= top && y < top + g.diameter;
            double const r = std::hypot(x + 0.5 - (g.x + g.diameter / 2), y + 0.5 - (top + g.diameter / 2));
            if (!in_square) {
                out.outside_differing += std::memcmp(p, q, 4) != 0;
            } else if (r < g.diameter / 2 - 2) {
                for (int c = 0; c < 3; ++c) se += (double(p[c]) - q[c]) * (double(p[c]) - q[c]), ++n;
            }
        }
    out.disc_psnr = se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / (se / n));
    return out;
}

TEST(PreviewEqualsExportMedia, PreviewFrameIsTheCompositorsDrawing) {
    auto dir = platform::fs::TempDir::create("preview-export");
    ASSERT_TRUE(dir) << dir.error();
    fs::path screen = dir->path() / "screen.mp4", camera = dir->path() / "camera.mp4";
    for (auto const& [path, size] : {std::pair{screen, "1280x720"}, std::pair{camera, "640x480"}}) {
        auto made = platform::process::run({.program = platform::media::testing::index_clip_script().string(),
                                            .args = {path.string(), "--size", size, "--fps", "30", "--duration", "1"}});
        ASSERT_TRUE(made && made->success()) << (made ? made->stderr_bytes : made.error());
    }
    int const W = 1280, H = 720;
    previewserve::video_render::CameraOverlayOptions const options{true, "bottom-right", 0.24f, 0.04f};
    auto const g = *compute_bubble_geometry(W, H, 0.24f, 0.04f, previewserve::BubbleCorner::BottomRight);
    struct Case {
        char const* name;
        std::optional<previewserve::video_render::FrameZoom> zoom;
    };
    for (auto const& c : {Case{"unscaled", std::nullopt}, Case{"zoomed", previewserve::video_render::FrameZoom{1.5f, 0.4f, 0.6f}}}) {
        auto preview = previewserve::video_render::render_processed_rgba_frame("pe", screen.string(), camera.string(), 500, 500,
                                                                               W, H, options, c.zoom, {});
        ASSERT_TRUE(preview) << preview.error();
        auto main = nv12_frame_at(screen, 500), cam = nv12_frame_at(camera, 500);
        ASSERT_TRUE(main && cam);
        ComposeInputs in;
        in.width = W;
        in.height = H;
        auto const base = main->view();
        in.base = &base;
        if (c.zoom) in.viewport = effects::zoom::resolve_normalized_zoom_viewport(c.zoom->scale, c.zoom->anchor_x, c.zoom->anchor_y);
        in.bubble = ComposeBubble{g, cam->view(), nullptr, {}};
        auto exported = *Image::create(PixelFormat::Rgba, W, H);
        ASSERT_TRUE(compose_frame(in, exported.view()));
        auto const cmp = compare(preview->rgba, exported, g, W, H);
        EXPECT_EQ(cmp.outside_differing, 0u) << c.name;
        EXPECT_GE(cmp.disc_psnr, 40.0) << c.name;
    }
}

}  // namespace
}  // namespace fendra::avf_build
