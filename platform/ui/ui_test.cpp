#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/media/image.h"
#include "platform/media/rgb_to_nv12.h"
#include "platform/ui/headless_host.h"
#include "platform/ui/render.h"

namespace platform::ui {
namespace {

std::array<int, 4> pixel(media::Image const& image, int x, int y_from_top) {
    auto const* p = image.plane(0) + static_cast<std::size_t>(y_from_top) * image.stride(0) + 4 * x;
    return {p[0], p[1], p[2], p[3]};
}

std::shared_ptr<media::Image const> solid_rgba(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    auto image = media::Image::create(media::PixelFormat::Rgba, w, h).value();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            auto* p = image.plane(0) + static_cast<std::size_t>(y) * image.stride(0) + 4 * x;
            p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
        }
    return std::make_shared<media::Image const>(std::move(image));
}

std::shared_ptr<media::Image const> nv12_of(media::Image const& rgba) {
    auto nv12 = media::Image::create(media::PixelFormat::Nv12, rgba.width(), rgba.height()).value();
    EXPECT_TRUE(media::rgb_to_nv12(rgba.view(), nv12.view()));
    return std::make_shared<media::Image const>(std::move(nv12));
}

class UiTest : public ::testing::Test {
protected:
    void SetUp() override { host = std::make_shared<HeadlessWindowHost>("main", Size{200, 100}); }
    std::shared_ptr<HeadlessWindowHost> host;
};

TEST_F(UiTest, OpacityFadesOnlyInsideAnAnimatingTransaction) {
    auto layer = std::make_shared<Layer>();
    layer->set_opacity(0);
    EXPECT_EQ(layer->presented_opacity(host->manual_clock().now()), 0);
    Transaction::begin();
    Transaction::set_animation_duration(0.2);
    layer->set_opacity(1);
    Transaction::commit();
    double t0 = host->manual_clock().now();
    EXPECT_DOUBLE_EQ(layer->presented_opacity(t0), 0);
    EXPECT_NEAR(layer->presented_opacity(t0 + 0.1), 0.5, 1e-9);
    EXPECT_DOUBLE_EQ(layer->presented_opacity(t0 + 0.2), 1);
    with_disabled_actions([&] { layer->set_opacity(0.25); });
    EXPECT_DOUBLE_EQ(layer->presented_opacity(t0), 0.25);
}

TEST_F(UiTest, DrawsLayersWithTheOriginAtTheBottomLeftInZOrder) {
    auto view = std::make_shared<View>();
    view->set_frame({20, 10, 100, 50});  // bottom-left at (20, 10): rows 40..89 from the top
    auto red = std::make_shared<Layer>("red");
    red->frame = {0, 0, 50, 50};
    red->background = Color{1, 0, 0, 1};
    red->z = 1;
    auto blue = std::make_shared<Layer>("blue");
    blue->frame = {25, 0, 50, 50};
    blue->background = Color{0, 0, 1, 1};
    blue->z = 0;  // below red although added later
    auto hidden = std::make_shared<Layer>("hidden");
    hidden->frame = {0, 0, 100, 50};
    hidden->background = Color{0, 1, 0, 1};
    hidden->hidden = true;
    hidden->z = 5;
    view->layer().add_sublayer(red);
    view->layer().add_sublayer(blue);
    view->layer().add_sublayer(hidden);
    host->add_subview_above_all(view);
    auto image = host->rasterize().value();
    EXPECT_EQ(pixel(image, 30, 85), (std::array<int, 4>{255, 0, 0, 255}));
    EXPECT_EQ(pixel(image, 60, 85), (std::array<int, 4>{255, 0, 0, 255}));  // red over blue
    EXPECT_EQ(pixel(image, 80, 85), (std::array<int, 4>{0, 0, 255, 255}));
    EXPECT_EQ(pixel(image, 30, 30)[3], 0);  // above the view
    EXPECT_EQ(pixel(image, 110, 85)[3], 0);  // nothing at x 110 in the view
    EXPECT_EQ(view->layer().sublayer_named("blue"), blue);
}

TEST_F(UiTest, ShowsRgbaContentsAndDisplayFramesOnce) {
    auto view = std::make_shared<View>();
    view->set_frame({0, 0, 200, 100});
    auto rgba = std::make_shared<Layer>("rgba");
    rgba->frame = {0, 0, 100, 100};
    rgba->contents = solid_rgba(8, 8, 0, 200, 0);
    auto video = std::make_shared<DisplayLayer>("video");
    video->frame = {100, 0, 100, 100};
    std::vector<std::uint64_t> drawn;
    video->set_draw_observer([&](std::uint64_t pts, double) { drawn.push_back(pts); });
    view->layer().add_sublayer(rgba);
    view->layer().add_sublayer(video);
    host->add_subview_above_all(view);
    // 2:1 picture, aspect fit into 100 x 100: a band 50 high in the middle.
    video->enqueue(nv12_of(*solid_rgba(64, 32, 240, 240, 240)), 7, 0);
    EXPECT_FALSE(video->is_ready_for_more_media_data());
    auto image = host->rasterize().value();
    EXPECT_TRUE(video->is_ready_for_more_media_data());
    EXPECT_EQ(pixel(image, 50, 50), (std::array<int, 4>{0, 200, 0, 255}));
    EXPECT_GT(pixel(image, 150, 50)[0], 200);
    EXPECT_EQ(pixel(image, 150, 10)[3], 0);  // outside the fitted band
    (void)host->rasterize();
    EXPECT_EQ(drawn, (std::vector<std::uint64_t>{7}));
    // Rotated a quarter turn the picture stands 1:2: a column 50 wide.
    video->enqueue(nv12_of(*solid_rgba(64, 32, 240, 240, 240)), 8, 90);
    image = host->rasterize().value();
    EXPECT_GT(pixel(image, 150, 10)[0], 200);
    EXPECT_EQ(pixel(image, 110, 50)[3], 0);
    video->flush_and_remove_image();
    image = host->rasterize().value();
    EXPECT_EQ(pixel(image, 150, 50)[3], 0);
    EXPECT_EQ(drawn, (std::vector<std::uint64_t>{7, 8}));
}

TEST_F(UiTest, ButtonsDrawTheirGlyphsInTheTint) {
    for (std::string symbol : {"play.fill", "pause.fill", "arrow.down.left.and.arrow.up.right.rectangle.fill",
                               "arrow.up.right.and.arrow.down.left.rectangle.fill"}) {
        auto button = std::make_shared<Button>();
        button->symbol = symbol;
        button->set_frame({0, 0, 40, 40});
        host->add_subview_above_all(button);
        auto image = host->rasterize().value();
        int lit = 0;
        for (int y = 60; y < 100; ++y)
            for (int x = 0; x < 40; ++x) lit += pixel(image, x, y)[3] > 128;
        EXPECT_GT(lit, 100) << symbol;
        EXPECT_LT(lit, 1400) << symbol;
        button->remove_from_superview();
    }
    EXPECT_FALSE(has_symbol_glyph("star"));
}

TEST_F(UiTest, PointerEventsTrackingPerformsAndMonitors) {
    struct Tracked : View {
        std::vector<std::string> log;
        void mouse_entered(MouseEvent const&) override { log.push_back("entered"); }
        void mouse_exited(MouseEvent const&) override { log.push_back("exited"); }
        void mouse_moved(MouseEvent const& e) override { log.push_back(e.delta_x != 0 ? "moved" : "still"); }
        void mouse_down(MouseEvent const&) override { log.push_back("down"); }
    };
    auto view = std::make_shared<Tracked>();
    view->set_frame({50, 0, 50, 50});
    view->set_tracking_area(view->bounds());
    host->add_subview_above_all(view);
    std::vector<Point> monitored;
    auto monitor = host->add_local_mouse_down_monitor([&](MouseEvent const& e) { monitored.push_back(e.location_in_window); });
    host->move_pointer({10, 10});
    host->move_pointer({60, 10});
    host->move_pointer({70, 10});
    host->click({75, 25});
    host->click({10, 90});  // no view there: the page takes it
    host->remove_monitor(monitor);
    host->click({10, 90});
    EXPECT_EQ(view->log, (std::vector<std::string>{"entered", "moved", "moved", "down", "exited"}));
    EXPECT_EQ(monitored.size(), 2u);
    EXPECT_EQ(host->page_clicks(), 2);

    std::vector<int> ran;
    host->perform_after(2.5, [&] { ran.push_back(1); });
    auto cancelled = host->perform_after(1, [&] { ran.push_back(2); });
    host->cancel_perform(cancelled);
    host->advance(2.4);
    EXPECT_TRUE(ran.empty());
    host->advance(0.1);
    EXPECT_EQ(ran, (std::vector<int>{1}));

    host->hide_cursor_until_mouse_moves();
    EXPECT_TRUE(host->cursor_hidden());
    host->move_pointer({71, 10});
    EXPECT_FALSE(host->cursor_hidden());
    // Screen coordinates are y down from the window's top-left.
    host->set_screen_origin({100, 200});
    EXPECT_EQ(host->window_to_screen({0, 0}), (Point{100, 300}));
    EXPECT_EQ(host->screen_to_window({150, 210}), (Point{50, 90}));
}

TEST_F(UiTest, InputRectsAreWhereTheHitTestAnswers) {
    auto a = std::make_shared<View>();
    a->set_frame({10, 10, 30, 20});
    auto b = std::make_shared<View>();
    b->set_frame({100, 50, 40, 40});
    b->set_hidden(true);
    host->add_subview_above_all(a);
    host->add_subview_above_all(b);
    auto rects = input_rects(host->content_view());
    for (double x = 0; x <= 200; x += 2.5)
        for (double y = 0; y <= 100; y += 2.5) {
            bool in_shape = std::any_of(rects.begin(), rects.end(), [&](Rect const& r) { return r.contains({x, y}); });
            EXPECT_EQ(in_shape, host->content_view().hit_test({x, y}) != nullptr) << x << "," << y;
        }
}

TEST_F(UiTest, WritesPng) {
    auto dir = std::filesystem::temp_directory_path() / ("fendra-ui-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto view = std::make_shared<View>();
    view->set_frame({0, 0, 20, 20});
    view->layer().background = Color{1, 1, 1, 1};
    host->add_subview_above_all(view);
    ASSERT_TRUE(host->write_png(dir / "tree.png"));
    std::ifstream in(dir / "tree.png", std::ios::binary);
    char magic[8] = {};
    in.read(magic, 8);
    EXPECT_EQ(std::string(magic + 1, 3), "PNG");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace platform::ui
