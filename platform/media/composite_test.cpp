// Image recipes against a NumPy evaluator written for these tests: each node (and a few trees of
// them) rendered at odd sizes, fractional and negative origins, with infinite extents, must give
// the reference's bytes within one step. Also: extents, the Nv12 output against the Rgba one and
// the NV12 -> RGBA -> NV12 round trip.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <fstream>

#include "platform/fs/temp_dir.h"
#include "platform/media/composite.h"
#include "platform/media/rgb_to_nv12.h"
#include "platform/process/process.h"

namespace platform::media::composite {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

constexpr char kReference[] = R"PY(
import json, sys
import numpy as np
doc = json.load(open(sys.argv[1]))
images = []
for im in doc["images"]:
    raw = np.fromfile(im["path"], dtype=np.uint8).reshape(im["h"], im["w"], 4)
    images.append(raw.astype(np.float64))

def premul(c):
    c = np.clip(np.array(c, dtype=np.float32), 0, 1)
    return np.array([c[0] * c[3] * 255, c[1] * c[3] * 255, c[2] * c[3] * 255, c[3] * 255], dtype=np.float64)

def sample(img, X, Y, mode):
    h, w, _ = img.shape
    out = np.zeros(X.shape + (4,))
    if mode == "nearest":
        ok = (X >= 0) & (X < w) & (Y >= 0) & (Y < h)
        c = np.floor(np.where(ok, X, 0)).astype(int)
        r = h - 1 - np.floor(np.where(ok, Y, 0)).astype(int)
        out[ok] = img[r[ok], c[ok]]
        return out
    u = X - 0.5
    v = h - Y - 0.5
    c0 = np.floor(u).astype(int)
    r0 = np.floor(v).astype(int)
    fx = u - c0
    fy = v - r0
    for j, wy in ((0, 1 - fy), (1, fy)):
        for i, wx in ((0, 1 - fx), (1, fx)):
            r = r0 + j
            c = c0 + i
            ok = (r >= 0) & (r < h) & (c >= 0) & (c < w)
            vals = np.zeros(X.shape + (4,))
            vals[ok] = img[r[ok], c[ok]]
            out += (wx * wy)[..., None] * vals
    return out

def ev(n, X, Y, mode):
    t = n["type"]
    if t == "empty":
        return np.zeros(X.shape + (4,))
    if t == "constant":
        return np.broadcast_to(premul(n["color"]), X.shape + (4,)).copy()
    if t == "gradient":
        d = np.hypot(X - n["center"][0], Y - n["center"][1])
        r0, r1 = n["r0"], n["r1"]
        tt = np.clip((d - r0) / (r1 - r0), 0, 1) if r1 > r0 else (d >= r0).astype(np.float64)
        c0, c1 = premul(n["c0"]), premul(n["c1"])
        return c0 + (c1 - c0) * tt[..., None]
    if t == "image":
        return sample(images[n["index"]], X, Y, mode)
    if t == "transform":
        a, b, c, d, tx, ty = n["m"]
        inv = np.linalg.inv(np.array([[a, c, tx], [b, d, ty], [0, 0, 1]]))
        return ev(n["child"], inv[0, 0] * X + inv[0, 1] * Y + inv[0, 2], inv[1, 0] * X + inv[1, 1] * Y + inv[1, 2],
                  n["sampling"])
    if t == "crop":
        x, y, w, h = n["rect"]
        inside = (X >= x) & (X < x + w) & (Y >= y) & (Y < y + h)
        return np.where(inside[..., None], ev(n["child"], X, Y, mode), 0.0)
    if t == "over":
        f = ev(n["fg"], X, Y, mode)
        b = ev(n["bg"], X, Y, mode)
        return f + b * (1 - f[..., 3:4] / 255)
    if t == "blend":
        m = np.clip(ev(n["mask"], X, Y, mode)[..., 3:4] / 255, 0, 1)
        return ev(n["image"], X, Y, mode) * m + ev(n["background"], X, Y, mode) * (1 - m)
    raise SystemExit("unknown node " + t)

W, H = doc["width"], doc["height"]
ox, oy = doc["origin"]
cols, rows = np.meshgrid(np.arange(W), np.arange(H))
X = ox + cols + 0.5
Y = oy + H - rows - 0.5
px = ev(doc["recipe"], X, Y, "nearest")
sys.stdout.buffer.write(np.clip(np.floor(px + 0.5), 0, 255).astype(np.uint8).tobytes())
)PY";

std::string run_reference(stdfs::path const& doc) {
    auto out = process::run({.program = "/usr/bin/python3", .args = {"-c", kReference, doc.string()}});
    EXPECT_TRUE(out && out->success()) << (out ? out->stderr_bytes : out.error());
    return out && out->success() ? out->stdout_bytes : std::string();
}

Color color_of(json const& c) { return {c[0].get<float>(), c[1].get<float>(), c[2].get<float>(), c[3].get<float>()}; }

Recipe build(json const& n, std::vector<std::shared_ptr<Image const>> const& images) {
    std::string const t = n["type"];
    if (t == "constant") return Recipe::constant(color_of(n["color"]));
    if (t == "gradient")
        return Recipe::radial_gradient(n["center"][0], n["center"][1], n["r0"], n["r1"], color_of(n["c0"]), color_of(n["c1"]));
    if (t == "image") return *Recipe::image(images.at(n["index"].get<std::size_t>()));
    if (t == "transform") {
        auto const& m = n["m"];
        return build(n["child"], images)
            .transformed({m[0], m[1], m[2], m[3], m[4], m[5]}, n["sampling"] == "nearest" ? Sampling::Nearest : Sampling::Bilinear);
    }
    if (t == "crop") return build(n["child"], images).cropped({n["rect"][0], n["rect"][1], n["rect"][2], n["rect"][3]});
    if (t == "over") return build(n["fg"], images).over(build(n["bg"], images));
    if (t == "blend") return Recipe::blend_with_mask(build(n["image"], images), build(n["background"], images), build(n["mask"], images));
    return Recipe::empty();
}

// A premultiplied picture with detail at every pixel and varying alpha.
std::shared_ptr<Image const> pattern(int w, int h, int seed) {
    auto img = *Image::create(PixelFormat::Rgba, w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = img.plane(0) + static_cast<std::ptrdiff_t>(y) * img.stride(0) + x * 4;
            int const a = (x * 37 + y * 11 + seed * 50) % 256;
            p[3] = static_cast<std::uint8_t>(a);
            p[0] = static_cast<std::uint8_t>(((x * 13 + y * 7 + seed) % 256) * a / 255);
            p[1] = static_cast<std::uint8_t>(((x * 5 + y * 29 + 3 * seed) % 256) * a / 255);
            p[2] = static_cast<std::uint8_t>(((x * y + seed) % 256) * a / 255);
        }
    return std::make_shared<Image const>(std::move(img));
}

json image_node(int i) { return {{"type", "image"}, {"index", i}}; }
json transform(json child, std::array<double, 6> m, char const* sampling = "bilinear") {
    return {{"type", "transform"}, {"m", m}, {"sampling", sampling}, {"child", std::move(child)}};
}
json crop(json child, std::array<double, 4> r) { return {{"type", "crop"}, {"rect", r}, {"child", std::move(child)}}; }
json over(json fg, json bg) { return {{"type", "over"}, {"fg", std::move(fg)}, {"bg", std::move(bg)}}; }
json constant(std::array<double, 4> c) { return {{"type", "constant"}, {"color", c}}; }
json gradient(double x, double y, double r0, double r1, std::array<double, 4> c0, std::array<double, 4> c1) {
    return {{"type", "gradient"}, {"center", {x, y}}, {"r0", r0}, {"r1", r1}, {"c0", c0}, {"c1", c1}};
}

TEST(CompositeNumpy, EveryNodeMatchesTheReference) {
    auto dir = ::platform::fs::TempDir::create("composite-numpy");
    ASSERT_TRUE(dir) << dir.error();
    std::vector<std::shared_ptr<Image const>> const images = {pattern(13, 9, 1), pattern(31, 17, 2)};
    json doc_images = json::array();
    for (std::size_t i = 0; i < images.size(); ++i) {
        stdfs::path raw = dir->path() / ("image" + std::to_string(i) + ".rgba");
        std::ofstream file(raw, std::ios::binary);
        for (int y = 0; y < images[i]->height(); ++y)
            file.write(reinterpret_cast<char const*>(images[i]->plane(0) + y * images[i]->stride(0)), images[i]->width() * 4);
        doc_images.push_back({{"path", raw.string()}, {"w", images[i]->width()}, {"h", images[i]->height()}});
    }
    double const c = std::cos(0.5), s = std::sin(0.5);
    struct Case {
        char const* name;
        json recipe;
        int width, height;
        double ox, oy;
    };
    std::array<double, 4> const white{1, 1, 1, 1}, clear{0, 0, 0, 0}, teal{0.1, 0.6, 0.55, 0.7};
    std::vector<Case> const cases = {
        {"empty", {{"type", "empty"}}, 5, 3, 0, 0},
        {"constant (infinite) at a negative origin", constant(teal), 7, 5, -3.5, -100.25},
        {"radial gradient off the pixel grid", gradient(6.3, 4.7, 1.5, 5.25, teal, {0.9, 0.2, 0.1, 0.4}), 15, 11, 0, 0},
        {"gradient with equal radii", gradient(3, 3, 2, 2, white, clear), 7, 7, 0, 0},
        {"image as it is", image_node(0), 15, 11, -1, -1},
        {"fractional negative translation, bilinear", transform(image_node(0), {1, 0, 0, 1, -2.35, 1.6}), 13, 11, -3, 0},
        {"upscale 1.7 x 2.3, bilinear", transform(image_node(0), {1.7, 0, 0, 2.3, 0.4, -0.7}), 25, 23, 0, 0},
        {"upscale, nearest", transform(image_node(1), {1.7, 0, 0, 2.3, 0.4, -0.7}, "nearest"), 55, 41, 0, 0},
        {"downscale 0.45, bilinear", transform(image_node(1), {0.45, 0, 0, 0.45, 0.1, 0.2}), 15, 9, 0, 0},
        {"rotation with shear, bilinear", transform(image_node(1), {1.3 * c, 1.3 * s, -s + 0.2, c, 14.2, -3.1}), 37, 33, -5, -8},
        {"crop of an infinite constant", crop(constant(teal), {1.25, -2.5, 4.5, 6.75}), 9, 7, -1, -3},
        {"crop of a transformed picture", crop(transform(image_node(0), {2, 0, 0, 2, 0, 0}), {3.5, 2.2, 11.1, 9.4}), 27, 19, 0, 0},
        {"source-over onto a gradient", over(transform(image_node(0), {1.5, 0, 0, 1.5, 2.5, 1.5}),
                                             gradient(10, 8, 0, 12, {0.2, 0.3, 0.9, 1}, {1, 1, 0, 1})),
         25, 19, 0, 0},
        {"blend with a gradient mask",
         {{"type", "blend"},
          {"image", transform(image_node(1), {0.9, 0, 0, 0.9, -1.5, 0.5})},
          {"background", constant({0, 0, 0, 1})},
          {"mask", crop(gradient(12.5, 7.5, 5, 7, white, clear), {4, 0, 17, 15})}},
         27, 17, 0, 0},
        {"transform of a crop of an over (nested, zoomed)",
         transform(crop(over(image_node(0), constant({0, 0, 0, 1})), {0, 0, 13, 9}), {1.5, 0, 0, 1.5, -3.3, -2.1}), 19, 13, 0,
         0},
    };
    for (auto const& k : cases) {
        Recipe const recipe = build(k.recipe, images);
        auto ours = *Image::create(PixelFormat::Rgba, k.width, k.height);
        ASSERT_TRUE(render(recipe, ours.view(), k.ox, k.oy)) << k.name;
        json const doc = {{"images", doc_images}, {"recipe", k.recipe}, {"width", k.width}, {"height", k.height}, {"origin", {k.ox, k.oy}}};
        stdfs::path file = dir->path() / "case.json";
        std::ofstream(file) << doc.dump();
        std::string const ref = run_reference(file);
        ASSERT_EQ(ref.size(), static_cast<std::size_t>(k.width * k.height * 4)) << k.name;
        int worst = 0, lit = 0;
        for (int y = 0; y < k.height; ++y)
            for (int x = 0; x < k.width * 4; ++x) {
                int const a = ours.plane(0)[y * ours.stride(0) + x], b = static_cast<std::uint8_t>(ref[(y * k.width * 4) + x]);
                worst = std::max(worst, std::abs(a - b));
                lit += a != 0;
            }
        EXPECT_LE(worst, 1) << k.name;
        if (std::string_view(k.name) != "empty") EXPECT_GT(lit, 0) << k.name << ": draws something";
    }
}

TEST(Composite, Extents) {
    auto const img = *Recipe::image(pattern(13, 9, 0));
    struct Case {
        char const* name;
        Recipe recipe;
        bool infinite;
        Rect expected;
    };
    std::vector<Case> const cases = {
        {"empty", Recipe::empty(), false, {}},
        {"constant", Recipe::constant({1, 0, 0, 1}), true, {}},
        {"transformed constant", Recipe::constant({1, 0, 0, 1}).transformed(Affine::scale(0.5, 2)), true, {}},
        {"picture", img, false, {0, 0, 13, 9}},
        {"scaled and moved, nearest", img.transformed({2, 0, 0, 0.5, -1.5, 3}, Sampling::Nearest), false, {-1.5, 3, 26, 4.5}},
        {"bilinear adds the half pixel of its edge", img.transformed({2, 0, 0, 0.5, -1.5, 3}), false, {-2.5, 2.75, 28, 5}},
        {"crop of infinite", Recipe::constant({}).cropped({-2, 1, 3, 4}), false, {-2, 1, 3, 4}},
        {"crop outside", img.cropped({20, 20, 5, 5}), false, {}},
        {"over unites", img.over(img.transformed(Affine::translate(-4, -2), Sampling::Nearest)), false, {-4, -2, 17, 11}},
        {"singular transform is empty", img.transformed(Affine::scale(0, 1)), false, {}},
    };
    for (auto const& c : cases) {
        Rect const e = c.recipe.extent();
        EXPECT_EQ(e.is_infinite(), c.infinite) << c.name;
        if (c.infinite) continue;
        EXPECT_DOUBLE_EQ(e.x, c.expected.x) << c.name;
        EXPECT_DOUBLE_EQ(e.y, c.expected.y) << c.name;
        EXPECT_DOUBLE_EQ(e.width, c.expected.width) << c.name;
        EXPECT_DOUBLE_EQ(e.height, c.expected.height) << c.name;
    }
}

TEST(Composite, Nv12OutputIsTheRgbaOutputConvertedAndTheRoundTripIsNeutral) {
    auto recipe = (*Recipe::image(pattern(31, 17, 3))).transformed({2.1, 0, 0, 1.9, -3.2, 0.6}).over(Recipe::constant({0, 0, 0, 1}));
    auto rgba = *Image::create(PixelFormat::Rgba, 42, 30);
    auto nv12 = *Image::create(PixelFormat::Nv12, 42, 30);
    auto converted = *Image::create(PixelFormat::Nv12, 42, 30);
    ASSERT_TRUE(render(recipe, rgba.view()));
    ASSERT_TRUE(render(recipe, nv12.view()));
    ASSERT_TRUE(rgb_to_nv12(rgba.view(), converted.view()));
    for (int p = 0; p < 2; ++p)
        for (int y = 0; y < (p ? 15 : 30); ++y)
            EXPECT_EQ(std::memcmp(nv12.plane(p) + y * nv12.stride(p), converted.plane(p) + y * converted.stride(p), 42), 0)
                << "plane " << p << " row " << y;

    // An Nv12 picture drawn as it is into an Nv12 output keeps its samples within one step.
    auto source = *Image::create(PixelFormat::Nv12, 34, 22);
    for (int y = 0; y < 22; ++y)
        for (int x = 0; x < 34; ++x) source.plane(0)[y * source.stride(0) + x] = static_cast<std::uint8_t>(40 + (x * 7 + y * 5) % 170);
    for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 17; ++x) {
            source.plane(1)[y * source.stride(1) + 2 * x] = static_cast<std::uint8_t>(112 + (x * 3) % 30);
            source.plane(1)[y * source.stride(1) + 2 * x + 1] = static_cast<std::uint8_t>(116 + (y * 5) % 26);
        }
    auto shared = std::make_shared<Image const>(std::move(source));
    auto back = *Image::create(PixelFormat::Nv12, 34, 22);
    ASSERT_TRUE(render(*Recipe::image(shared), back.view()));
    int worst = 0;
    for (int p = 0; p < 2; ++p)
        for (int y = 0; y < (p ? 11 : 22); ++y)
            for (int x = 0; x < 34; ++x)
                worst = std::max(worst, std::abs(int(shared->plane(p)[y * shared->stride(p) + x]) - back.plane(p)[y * back.stride(p) + x]));
    EXPECT_LE(worst, 1);
}

// A plain placement and zoom of an Nv12 picture is drawn from its planes directly; the layers on
// top through the tree. Both must agree with the RGBA drawing converted (colours inside the RGB
// cube, where that round trip is neutral), for every kind of edge:
// letterbox, a crop inside the frame, a zoom past the picture, layers at odd positions.
TEST(Composite, DirectNv12DrawingAgreesWithTheTree) {
    auto source = *Image::create(PixelFormat::Nv12, 64, 36);
    for (int y = 0; y < 36; ++y)
        for (int x = 0; x < 64; ++x) source.plane(0)[y * source.stride(0) + x] = static_cast<std::uint8_t>(70 + (x * 11 + y * 23) % 120);
    for (int y = 0; y < 18; ++y)
        for (int x = 0; x < 32; ++x) {
            source.plane(1)[y * source.stride(1) + 2 * x] = static_cast<std::uint8_t>(116 + (x * 3) % 24);
            source.plane(1)[y * source.stride(1) + 2 * x + 1] = static_cast<std::uint8_t>(138 - y);
        }
    auto const picture = *Recipe::image(std::make_shared<Image const>(std::move(source)));
    auto const black = Recipe::constant({0, 0, 0, 1}).cropped({0, 0, 90, 60});
    auto const layer = (*Recipe::image(pattern(13, 9, 4))).transformed({1.3, 0, 0, 1.3, 51.7, 7.2});
    auto const disc = Recipe::radial_gradient(20.5, 40.5, 7, 8, {1, 1, 1, 1}, {}).cropped({12, 32, 17, 17});
    struct Case {
        char const* name;
        Recipe recipe;
        double ox, oy;
    };
    std::vector<Case> const cases = {
        {"fit with letterbox", picture.transformed({1.40625, 0, 0, 1.40625, 0, 4.6875}).cropped({0, 0, 90, 60}).over(black), 0, 0},
        {"zoomed 1.7 about a point, layers on top",
         Recipe::blend_with_mask(
             picture.transformed(Affine::scale(2, 2)),
             layer.over(picture.transformed({1.4, 0, 0, 1.4, 0, 4}).cropped({0, 0, 90, 60}).transformed({1.7, 0, 0, 1.7, -20.3, -11.9}).over(black)),
             disc),
         0, 0},
        // Crop edges on 2 x 2 block edges: a block a crop edge splits differs by its chroma (the tree
        // averages the two sides).
        {"a crop inside the frame, shifted origin", picture.transformed({1.2, 0, 0, 0.9, 3.3, -2.5}).cropped({10, 6, 52, 38}).over(black), -4, 2},
        {"unscaled", picture.over(black), 0, 0},
    };
    for (auto const& c : cases) {
        auto rgba = *Image::create(PixelFormat::Rgba, 90, 60);
        auto tree = *Image::create(PixelFormat::Nv12, 90, 60);
        auto direct = *Image::create(PixelFormat::Nv12, 90, 60);
        ASSERT_TRUE(render(c.recipe, rgba.view(), c.ox, c.oy));
        ASSERT_TRUE(rgb_to_nv12(rgba.view(), tree.view()));
        ASSERT_TRUE(render(c.recipe, direct.view(), c.ox, c.oy));
        int worst[2] = {0, 0};
        for (int p = 0; p < 2; ++p)
            for (int y = 0; y < (p ? 30 : 60); ++y)
                for (int x = 0; x < 90; ++x)
                    worst[p] = std::max(worst[p], std::abs(int(tree.plane(p)[y * tree.stride(p) + x]) - direct.plane(p)[y * direct.stride(p) + x]));
        EXPECT_LE(worst[0], 2) << c.name << ": luma";
        EXPECT_LE(worst[1], 3) << c.name << ": chroma";
    }
}

// The AVX2 sampling of the plain picture gives exactly the scalar kernels' bytes: noise pictures
// under zooms in and out, shifts by fractions of a pixel, letterbox and crop edges.
TEST(Composite, VectorKernelsGiveTheScalarBytes) {
    std::uint32_t seed = 99;
    auto noise = [&](int w, int h) {
        auto img = *Image::create(PixelFormat::Nv12, w, h);
        for (int p = 0; p < 2; ++p)
            for (int y = 0; y < (p ? h / 2 : h); ++y)
                for (int x = 0; x < w; ++x) {
                    seed = seed * 1664525u + 1013904223u;
                    img.plane(p)[y * img.stride(p) + x] = static_cast<std::uint8_t>(seed >> 24);
                }
        return std::make_shared<Image const>(std::move(img));
    };
    auto const big = *Recipe::image(noise(1280, 720));
    auto const odd = *Recipe::image(noise(334, 190));
    auto const black = Recipe::constant({0, 0, 0, 1}).cropped({0, 0, 1000, 562});
    auto const disc = Recipe::radial_gradient(800.5, 100.5, 60, 61, {1, 1, 1, 1}, {}).cropped({730, 30, 141, 141});
    struct Case {
        char const* name;
        Recipe recipe;
        double ox, oy;
    };
    std::vector<Case> const cases = {
        {"zoom 1.5 about a point", big.transformed({1.171875 * 1.5, 0, 0, 1.171875 * 1.5, -250.3, -140.7}).over(black), 0, 0},
        {"down to fit", big.transformed({0.78125, 0, 0, 0.78125, 0, 0}).over(black), 0, 0},
        {"small picture up, letterboxed and cropped",
         odd.transformed({2.9, 0, 0, 2.7, 11.25, 9.5}).cropped({4, 8, 990, 540}).over(black), -3, 1},
        {"a layer on top", Recipe::blend_with_mask(odd.transformed(Affine::scale(0.5, 0.5)).transformed({1, 0, 0, 1, 700, 20}),
                                                   big.transformed({1.3, 0, 0, 1.3, -7.7, -3.1}).over(black), disc),
         0, 0},
    };
    for (auto const& c : cases) {
        auto vector = *Image::create(PixelFormat::Nv12, 1000, 562);
        auto scalar = *Image::create(PixelFormat::Nv12, 1000, 562);
        ASSERT_TRUE(render(c.recipe, vector.view(), c.ox, c.oy));
        ASSERT_TRUE(render_scalar(c.recipe, scalar.view(), c.ox, c.oy));
        for (int p = 0; p < 2; ++p)
            for (int y = 0; y < (p ? 281 : 562); ++y)
                ASSERT_EQ(std::memcmp(vector.plane(p) + y * vector.stride(p), scalar.plane(p) + y * scalar.stride(p), 1000), 0)
                    << c.name << ": plane " << p << " row " << y;
    }
}

TEST(Composite, RefusesWhatItCannotDraw) {
    auto bgra = *Image::create(PixelFormat::Bgra, 4, 4);
    EXPECT_FALSE(Recipe::borrow(bgra.view()));
    EXPECT_FALSE(Recipe::image(nullptr));
    auto odd = *Image::create(PixelFormat::Rgba, 3, 3);
    EXPECT_FALSE(render(Recipe::empty(), bgra.view()));
    EXPECT_TRUE(render(Recipe::empty(), odd.view()));
    ImageView none;
    EXPECT_FALSE(render(Recipe::empty(), none));
}

}  // namespace
}  // namespace platform::media::composite
