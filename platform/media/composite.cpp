#include "platform/media/composite.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/media/composite_node.h"
#include "platform/media/image_convert.h"
#include "platform/media/rgb_to_nv12.h"
#include "platform/runtime/row_pool.h"

namespace platform::media::composite {

namespace {

// Finite, so sums and differences of extents stay numbers.
constexpr double kHuge = 1.0e30;

inline std::uint8_t byte_of(float v) { return static_cast<std::uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f)); }

std::array<float, 4> premultiplied(Color c) {
    float const a = std::clamp(c.a, 0.0f, 1.0f);
    auto ch = [&](float v) { return std::clamp(v, 0.0f, 1.0f) * a * 255.0f; };
    return {ch(c.r), ch(c.g), ch(c.b), a * 255.0f};
}

class EmptyNode final : public Node {
public:
    Rect extent() const override { return {}; }
    void eval(Span const& s, Sampling, float* out, Scratch&) const override {
        std::fill(out, out + static_cast<std::ptrdiff_t>(s.n) * 4, 0.0f);
    }
};

class ConstantNode final : public Node {
public:
    explicit ConstantNode(Color c) : m_c(premultiplied(c)) {}
    std::array<float, 4> const& color() const { return m_c; }
    Rect extent() const override { return Rect::infinite(); }
    void eval(Span const& s, Sampling, float* out, Scratch&) const override {
        for (int i = 0; i < s.n; ++i) std::copy(m_c.begin(), m_c.end(), out + i * 4);
    }

private:
    std::array<float, 4> m_c;
};

class GradientNode final : public Node {
public:
    GradientNode(double cx, double cy, double r0, double r1, Color c0, Color c1)
        : m_cx(cx), m_cy(cy), m_r0(r0), m_r1(r1), m_c0(premultiplied(c0)), m_c1(premultiplied(c1)) {}
    Rect extent() const override { return Rect::infinite(); }
    void eval(Span const& s, Sampling, float* out, Scratch&) const override {
        for (int i = 0; i < s.n; ++i) {
            double const dx = s.x0 + i * s.dx - m_cx, dy = s.y0 + i * s.dy - m_cy;
            double const d = std::sqrt(dx * dx + dy * dy);
            double t;
            if (m_r1 > m_r0) t = std::clamp((d - m_r0) / (m_r1 - m_r0), 0.0, 1.0);
            else t = d < m_r0 ? 0.0 : 1.0;
            auto const f = static_cast<float>(t);
            for (int k = 0; k < 4; ++k) out[i * 4 + k] = m_c0[k] + (m_c1[k] - m_c0[k]) * f;
        }
    }

private:
    double m_cx, m_cy, m_r0, m_r1;
    std::array<float, 4> m_c0, m_c1;
};

class ImageNode final : public Node {
public:
    ImageNode(std::shared_ptr<Image const> owner, ImageView view) : m_owner(std::move(owner)), m_view(view) {
        if (m_view.format == PixelFormat::Nv12)
            m_blocks = std::make_unique<std::once_flag[]>(static_cast<std::size_t>((m_view.height + kBlock - 1) / kBlock));
    }
    Rect extent() const override { return {0, 0, static_cast<double>(m_view.width), static_cast<double>(m_view.height)}; }
    ImageView const& view() const { return m_view; }

    void prepare() const override {
        if (m_view.format != PixelFormat::Nv12) return;
        std::call_once(m_allocated, [this] {
            if (auto made = Image::create(PixelFormat::Rgba, m_view.width, m_view.height)) m_rgba = std::move(*made);
        });
    }

    void eval(Span const& s, Sampling sampling, float* out, Scratch&) const override {
        if (m_view.format == PixelFormat::Nv12) convert_rows_for(s);
        ImageView const src = m_view.format == PixelFormat::Nv12 ? m_rgba.view() : m_view;
        if (src.width == 0) {
            std::fill(out, out + static_cast<std::ptrdiff_t>(s.n) * 4, 0.0f);
            return;
        }
        if (sampling == Sampling::Nearest) sample_nearest(src, s, out);
        else sample_bilinear(src, s, out);
    }

private:
    static void sample_nearest(ImageView const& src, Span const& s, float* out) {
        double const w = src.width, h = src.height;
        for (int i = 0; i < s.n; ++i) {
            double const x = s.x0 + i * s.dx, y = s.y0 + i * s.dy;
            float* o = out + i * 4;
            if (!(x >= 0 && x < w && y >= 0 && y < h)) {
                o[0] = o[1] = o[2] = o[3] = 0.0f;
                continue;
            }
            int const c = static_cast<int>(x), r = src.height - 1 - static_cast<int>(y);
            std::uint8_t const* p = src.data[0] + static_cast<std::ptrdiff_t>(r) * src.stride[0] + c * 4;
            for (int k = 0; k < 4; ++k) o[k] = static_cast<float>(p[k]);
        }
    }

    // The four pixels around the point weighted by distance; pixels outside count as transparent.
    static void sample_bilinear(ImageView const& src, Span const& s, float* out) {
        double const h = src.height;
        if (s.dy == 0) {
            // A row of the picture: the two source rows and their weights are the same throughout.
            double const v = std::clamp(h - s.y0 - 0.5, -4.0, 1.0e8), fv = std::floor(v);
            int const r0 = static_cast<int>(fv);
            float const ay = static_cast<float>(v - fv);
            float const wy[2] = {1.0f - ay, ay};
            std::uint8_t const* lines[2];
            for (int j = 0; j < 2; ++j) {
                int const r = r0 + j;
                lines[j] = r < 0 || r >= src.height || wy[j] == 0.0f ? nullptr : src.data[0] + static_cast<std::ptrdiff_t>(r) * src.stride[0];
            }
            for (int i = 0; i < s.n; ++i) {
                double const u = std::clamp(s.x0 + i * s.dx - 0.5, -4.0, 1.0e8), fu = std::floor(u);
                int const c0 = static_cast<int>(fu);
                float const ax = static_cast<float>(u - fu);
                float const wx[2] = {1.0f - ax, ax};
                float acc[4] = {0, 0, 0, 0};
                for (int j = 0; j < 2; ++j) {
                    if (!lines[j]) continue;
                    for (int q = 0; q < 2; ++q) {
                        int const c = c0 + q;
                        if (c < 0 || c >= src.width || wx[q] == 0.0f) continue;
                        float const wgt = wx[q] * wy[j];
                        std::uint8_t const* p = lines[j] + c * 4;
                        for (int k = 0; k < 4; ++k) acc[k] += wgt * static_cast<float>(p[k]);
                    }
                }
                std::copy(acc, acc + 4, out + i * 4);
            }
            return;
        }
        for (int i = 0; i < s.n; ++i) {
            double const u = std::clamp(s.x0 + i * s.dx - 0.5, -4.0, 1.0e8);
            double const v = std::clamp(h - (s.y0 + i * s.dy) - 0.5, -4.0, 1.0e8);  // from the top row
            double const fu = std::floor(u), fv = std::floor(v);
            int const c0 = static_cast<int>(fu), r0 = static_cast<int>(fv);
            float const ax = static_cast<float>(u - fu), ay = static_cast<float>(v - fv);
            float const wx[2] = {1.0f - ax, ax}, wy[2] = {1.0f - ay, ay};
            float acc[4] = {0, 0, 0, 0};
            for (int j = 0; j < 2; ++j) {
                int const r = r0 + j;
                if (r < 0 || r >= src.height || wy[j] == 0.0f) continue;
                std::uint8_t const* line = src.data[0] + static_cast<std::ptrdiff_t>(r) * src.stride[0];
                for (int q = 0; q < 2; ++q) {
                    int const c = c0 + q;
                    if (c < 0 || c >= src.width || wx[q] == 0.0f) continue;
                    float const wgt = wx[q] * wy[j];
                    std::uint8_t const* p = line + c * 4;
                    for (int k = 0; k < 4; ++k) acc[k] += wgt * static_cast<float>(p[k]);
                }
            }
            std::copy(acc, acc + 4, out + i * 4);
        }
    }

    // An Nv12 picture is converted to RGBA in blocks of rows as the spans reach them, so a frame
    // whose picture is read only under the bubble converts only those rows.
    static constexpr int kBlock = 16;

    void convert_rows_for(Span const& s) const {
        if (m_rgba.empty() || s.n <= 0) return;
        double const h = m_view.height;
        double const ya = s.y0, yb = s.y0 + (s.n - 1) * s.dy;
        double const top = std::clamp(h - std::max(ya, yb) - 1.5, 0.0, h - 1), bottom = std::clamp(h - std::min(ya, yb) + 0.5, 0.0, h - 1);
        for (int b = static_cast<int>(top) / kBlock; b <= static_cast<int>(bottom) / kBlock; ++b)
            std::call_once(m_blocks[static_cast<std::size_t>(b)], [this, b] {
                int const r0 = b * kBlock, rows = std::min(kBlock, m_view.height - r0);
                Yuv420View src = yuv420_view(m_view);
                src.height = rows;
                src.y += static_cast<std::ptrdiff_t>(r0) * src.y_stride;
                src.u += static_cast<std::ptrdiff_t>(r0 / 2) * src.u_stride;
                ImageView dst = m_rgba.view();
                dst.height = rows;
                dst.data[0] += static_cast<std::ptrdiff_t>(r0) * dst.stride[0];
                (void)yuv420_to_rgba(src, dst);
            });
    }

    std::shared_ptr<Image const> m_owner;
    ImageView m_view;
    mutable std::once_flag m_allocated;
    mutable Image m_rgba;
    std::unique_ptr<std::once_flag[]> m_blocks;
};

class TransformNode final : public Node {
public:
    TransformNode(std::shared_ptr<Node const> child, Affine map, Affine inverse, Sampling sampling)
        : m_child(std::move(child)), m_map(map), m_inv(inverse), m_sampling(sampling) {}
    // A bilinear edge fades over half a pixel on either side of the picture's edge.
    Rect extent() const override {
        Rect e = m_child->extent();
        if (m_sampling == Sampling::Bilinear && !e.empty() && !e.is_infinite()) e = {e.x - 0.5, e.y - 0.5, e.width + 1, e.height + 1};
        return m_map.apply(e);
    }
    void prepare() const override { m_child->prepare(); }
    void eval(Span const& s, Sampling, float* out, Scratch& scratch) const override {
        Span const t{m_inv.a * s.x0 + m_inv.c * s.y0 + m_inv.tx, m_inv.b * s.x0 + m_inv.d * s.y0 + m_inv.ty,
                     m_inv.a * s.dx + m_inv.c * s.dy, m_inv.b * s.dx + m_inv.d * s.dy, s.n};
        m_child->eval(t, m_sampling, out, scratch);
    }
    std::shared_ptr<Node const> const& child() const { return m_child; }
    Affine const& map() const { return m_map; }
    Sampling sampling() const { return m_sampling; }

private:
    std::shared_ptr<Node const> m_child;
    Affine m_map, m_inv;
    Sampling m_sampling;
};

class CropNode final : public Node {
public:
    CropNode(std::shared_ptr<Node const> child, Rect rect) : m_child(std::move(child)), m_rect(rect) {}
    std::shared_ptr<Node const> const& child() const { return m_child; }
    Rect const& rect() const { return m_rect; }
    Rect extent() const override { return m_child->extent().intersected(m_rect); }
    void prepare() const override { m_child->prepare(); }
    void eval(Span const& s, Sampling sampling, float* out, Scratch& scratch) const override {
        auto const [i0, i1] = span_range(s, m_rect);
        std::fill(out, out + static_cast<std::ptrdiff_t>(i0) * 4, 0.0f);
        std::fill(out + static_cast<std::ptrdiff_t>(i1) * 4, out + static_cast<std::ptrdiff_t>(s.n) * 4, 0.0f);
        if (i1 > i0) m_child->eval(s.sub(i0, i1), sampling, out + static_cast<std::ptrdiff_t>(i0) * 4, scratch);
    }

private:
    std::shared_ptr<Node const> m_child;
    Rect m_rect;
};

class OverNode final : public Node {
public:
    OverNode(std::shared_ptr<Node const> fg, std::shared_ptr<Node const> bg) : m_fg(std::move(fg)), m_bg(std::move(bg)) {}
    Node const& fg() const { return *m_fg; }
    Node const& bg() const { return *m_bg; }
    Rect extent() const override { return m_fg->extent().united(m_bg->extent()); }
    void prepare() const override {
        m_fg->prepare();
        m_bg->prepare();
    }
    void eval(Span const& s, Sampling sampling, float* out, Scratch& scratch) const override {
        m_bg->eval(s, sampling, out, scratch);
        auto const [i0, i1] = span_range(s, m_fg->extent());
        if (i1 <= i0) return;
        Scratch::Lease fg(scratch, i1 - i0);
        m_fg->eval(s.sub(i0, i1), sampling, fg.data(), scratch);
        float* o = out + static_cast<std::ptrdiff_t>(i0) * 4;
        for (int i = 0; i < i1 - i0; ++i) {
            float const* f = fg.data() + i * 4;
            float const keep = 1.0f - f[3] / 255.0f;
            for (int k = 0; k < 4; ++k) o[i * 4 + k] = f[k] + o[i * 4 + k] * keep;
        }
    }

private:
    std::shared_ptr<Node const> m_fg, m_bg;
};

class BlendMaskNode final : public Node {
public:
    BlendMaskNode(std::shared_ptr<Node const> image, std::shared_ptr<Node const> bg, std::shared_ptr<Node const> mask)
        : m_image(std::move(image)), m_bg(std::move(bg)), m_mask(std::move(mask)) {}
    Node const& bg() const { return *m_bg; }
    Rect drawn_extent() const { return m_image->extent().intersected(m_mask->extent()); }
    Rect extent() const override { return m_image->extent().intersected(m_mask->extent()).united(m_bg->extent()); }
    void prepare() const override {
        m_image->prepare();
        m_bg->prepare();
        m_mask->prepare();
    }
    void eval(Span const& s, Sampling sampling, float* out, Scratch& scratch) const override {
        m_bg->eval(s, sampling, out, scratch);
        auto const [i0, i1] = span_range(s, m_mask->extent());
        if (i1 <= i0) return;
        int const n = i1 - i0;
        Span const sub = s.sub(i0, i1);
        Scratch::Lease mask(scratch, n);
        m_mask->eval(sub, sampling, mask.data(), scratch);
        Scratch::Lease image(scratch, n);
        m_image->eval(sub, sampling, image.data(), scratch);
        float* o = out + static_cast<std::ptrdiff_t>(i0) * 4;
        for (int i = 0; i < n; ++i) {
            float const m = std::clamp(mask.data()[i * 4 + 3] / 255.0f, 0.0f, 1.0f);
            if (m == 0.0f) continue;
            for (int k = 0; k < 4; ++k) o[i * 4 + k] = image.data()[i * 4 + k] * m + o[i * 4 + k] * (1.0f - m);
        }
    }

private:
    std::shared_ptr<Node const> m_image, m_bg, m_mask;
};

// The NV12 fast path. A frame whose lowest layer is an Nv12 BT.709 picture under axis-aligned
// scales, translations and crops over black (a plain placement and zoom) is drawn by sampling
// the picture's luma and chroma planes directly: no RGB round trip, and the two passes are plain
// loops the compiler vectorises. Layers above it (bars, bubble, rings) are evaluated through the
// tree only over the columns and rows their extents reach.
struct DirectBase {
    ImageView src;
    double ax = 1, bx = 0, ay = 1, by = 0;  // output = a·source + b, per axis
    Rect crop = Rect::infinite();           // in output coordinates; outside it the frame is black
};

bool is_opaque_black(Node const& n) {
    Node const* p = &n;
    if (auto const* c = dynamic_cast<CropNode const*>(p)) p = c->child().get();
    auto const* k = dynamic_cast<ConstantNode const*>(p);
    return k && k->color()[0] == 0 && k->color()[1] == 0 && k->color()[2] == 0 && k->color()[3] == 255.0f;
}

std::optional<DirectBase> direct_chain(Node const& n) {
    DirectBase d;
    Affine above;  // from the current level to the output
    Node const* p = &n;
    std::optional<Sampling> innermost;
    while (true) {
        if (auto const* t = dynamic_cast<TransformNode const*>(p)) {
            Affine const& m = t->map();
            if (m.b != 0 || m.c != 0 || !(m.a > 0) || !(m.d > 0)) return std::nullopt;
            above = m.then(above);
            innermost = t->sampling();
            p = t->child().get();
        } else if (auto const* c = dynamic_cast<CropNode const*>(p)) {
            d.crop = d.crop.intersected(above.apply(c->rect()));
            p = c->child().get();
        } else if (auto const* i = dynamic_cast<ImageNode const*>(p)) {
            ImageView const& v = i->view();
            if (v.format != PixelFormat::Nv12 || v.matrix != YuvMatrix::Bt709 || v.width % 2 || v.height % 2)
                return std::nullopt;
            if (innermost && *innermost != Sampling::Bilinear) return std::nullopt;
            d.src = v;
            d.ax = above.a, d.bx = above.tx, d.ay = above.d, d.by = above.ty;
            return d;
        } else {
            return std::nullopt;
        }
    }
}

std::optional<DirectBase> direct_base(Node const& n) {
    if (auto const* o = dynamic_cast<OverNode const*>(&n))
        if (is_opaque_black(o->bg())) return direct_chain(o->fg());
    return direct_chain(n);
}

// Taps of one axis: for output sample i the first source index (the second is the next one)
// and the second's weight in 1/256, with indices padded by one black sample on each side.
struct AxisTaps {
    std::vector<std::int32_t> index;
    std::vector<std::uint16_t> weight;
    int lo = 0, hi = 0;  // the padded indices the taps read: [lo, hi]
};

// Output sample i of an axis sits at `first + i·step` (output coordinates); the source sample k
// has its centre at (k + 0.5)·spacing in source coordinates; n source samples.
AxisTaps axis_taps(int count, double first, double step, double a, double b, double spacing, int n) {
    AxisTaps t;
    t.index.resize(static_cast<std::size_t>(count));
    t.weight.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        double const u = std::clamp(((first + i * step) - b) / a / spacing - 0.5, -4.0, n + 4.0);
        double const f = std::floor(u);
        int k = static_cast<int>(f);
        int w = static_cast<int>(std::lround((u - f) * 256));
        if (w == 256) ++k, w = 0;
        // Padded index space: -1 and n are black; anything further is black on both taps.
        if (k < -1) k = -1, w = 0;
        if (k > n) k = n, w = 0;
        t.index[static_cast<std::size_t>(i)] = k + 1;  // shifted so the pad on the left is 0
        t.weight[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(w);
    }
    if (count > 0) {
        auto const [mn, mx] = std::minmax_element(t.index.begin(), t.index.end());
        t.lo = *mn;
        t.hi = *mx + 1;
    }
    return t;
}

// The vertical pass over `lanes` samples: m = a·wy0 + b·wy1, a null row reading as `black`.
void vertical_pass_scalar(std::uint8_t const* r0, std::uint8_t const* r1, std::uint16_t wy0, std::uint16_t wy1,
                          std::uint8_t black, int from, int lanes, std::uint16_t* m) {
    for (int i = from; i < lanes; ++i)
        m[i] = static_cast<std::uint16_t>((r0 ? r0[i] : black) * wy0 + (r1 ? r1[i] : black) * wy1);
}

// The horizontal pass over output samples [from, count): the two taps of `mid` per sample.
void horizontal_pass_scalar(std::uint16_t const* mid, AxisTaps const& cols, int channels, int from, int count,
                            std::uint8_t* out) {
    for (int i = from; i < count; ++i) {
        int const k = cols.index[static_cast<std::size_t>(i)] * channels;
        std::uint32_t const wx1 = cols.weight[static_cast<std::size_t>(i)], wx0 = 256 - wx1;
        for (int c = 0; c < channels; ++c)
            out[i * channels + c] = static_cast<std::uint8_t>((mid[k + c] * wx0 + mid[k + channels + c] * wx1 + 32768) >> 16);
    }
}

// The AVX2 twins of the two passes: the same integer sums, so the same bytes. Each answers how
// many samples it did; the scalar passes finish the rest.
__attribute__((target("avx2"))) int vertical_pass_avx2(std::uint8_t const* r0, std::uint8_t const* r1,
                                                       std::uint16_t wy0, std::uint16_t wy1, std::uint8_t black,
                                                       int lanes, std::uint16_t* m) {
    // The sum is at most 255 · 256, so 16-bit lanes hold it exactly.
    __m256i const w0 = _mm256_set1_epi16(static_cast<short>(wy0)), w1 = _mm256_set1_epi16(static_cast<short>(wy1));
    __m256i const flat = _mm256_set1_epi16(black);
    int i = 0;
    for (; i + 16 <= lanes; i += 16) {
        __m256i const a = r0 ? _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<__m128i const*>(r0 + i))) : flat;
        __m256i const b = r1 ? _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<__m128i const*>(r1 + i))) : flat;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(m + i),
                            _mm256_add_epi16(_mm256_mullo_epi16(a, w0), _mm256_mullo_epi16(b, w1)));
    }
    return i;
}

// (a·wx0 + b·wx1 + 32768) >> 16 in 32-bit lanes.
__attribute__((target("avx2"))) inline __m256i blend_taps(__m256i a, __m256i b, __m256i wx0, __m256i wx1) {
    __m256i const sum = _mm256_add_epi32(_mm256_mullo_epi32(a, wx0), _mm256_mullo_epi32(b, wx1));
    return _mm256_srli_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(32768)), 16);
}

__attribute__((target("avx2"))) int horizontal_pass_avx2(std::uint16_t const* mid, AxisTaps const& cols, int channels,
                                                         int count, std::uint8_t* out) {
    __m256i const low16 = _mm256_set1_epi32(0xFFFF), full = _mm256_set1_epi32(256);
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        __m256i const idx = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(cols.index.data() + i));
        __m256i const wx1 = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<__m128i const*>(cols.weight.data() + i)));
        __m256i const wx0 = _mm256_sub_epi32(full, wx1);
        if (channels == 1) {
            // mid[k] and mid[k + 1] in one 32-bit read.
            __m256i const pair = _mm256_i32gather_epi32(reinterpret_cast<int const*>(mid), idx, 2);
            __m256i const v = blend_taps(_mm256_and_si256(pair, low16), _mm256_srli_epi32(pair, 16), wx0, wx1);
            __m256i const p16 = _mm256_permute4x64_epi64(_mm256_packus_epi32(v, v), 0x08);
            __m128i const p8 = _mm_packus_epi16(_mm256_castsi256_si128(p16), _mm256_castsi256_si128(p16));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), p8);
        } else {
            // The pair (U, V) at k and the one at k + 1, each in one 32-bit read.
            __m256i const a = _mm256_i32gather_epi32(reinterpret_cast<int const*>(mid), idx, 4);
            __m256i const b = _mm256_i32gather_epi32(reinterpret_cast<int const*>(mid) + 1, idx, 4);
            __m256i const u = blend_taps(_mm256_and_si256(a, low16), _mm256_and_si256(b, low16), wx0, wx1);
            __m256i const v = blend_taps(_mm256_srli_epi32(a, 16), _mm256_srli_epi32(b, 16), wx0, wx1);
            __m256i const uv = _mm256_or_si256(u, _mm256_slli_epi32(v, 8));
            __m256i const p16 = _mm256_permute4x64_epi64(_mm256_packus_epi32(uv, uv), 0x08);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm256_castsi256_si128(p16));
        }
    }
    return i;
}

bool cpu_runs_avx2() {
    static bool const yes = __builtin_cpu_supports("avx2");
    return yes;
}

// One output row of a plane with `channels` (1 or 2) interleaved samples: the vertical pass blends
// the two source rows into `mid` (padded by a black sample each side), the horizontal pass reads
// the taps. `vector` allows the AVX2 passes.
void direct_row(std::uint8_t const* r0, std::uint8_t const* r1, std::uint16_t fy, int n, int channels, std::uint8_t black,
                AxisTaps const& cols, std::uint16_t* mid, std::uint8_t* out, int count, bool vector) {
    std::uint16_t const wy1 = fy, wy0 = static_cast<std::uint16_t>(256 - fy);
    std::uint16_t const pad = static_cast<std::uint16_t>(black * 256);
    for (int c = 0; c < channels; ++c) mid[c] = pad, mid[(n + 1) * channels + c] = pad, mid[(n + 2) * channels + c] = pad;
    // Only the source columns the taps reach (a zoom shows part of the row).
    int const first = std::clamp(cols.lo, 1, n + 1) - 1, last = std::clamp(cols.hi, 0, n);
    if (last <= first) {
        for (int i = 0; i < count; ++i)
            for (int c = 0; c < channels; ++c) out[i * channels + c] = black;
        return;
    }
    int const lanes = (last - first) * channels;
    std::uint16_t* m = mid + channels + first * channels;
    if (r0) r0 += first * channels;
    if (r1) r1 += first * channels;
    // A row whose weight is 0 is not read (it may lie past the picture).
    if (wy1 == 0) r1 = nullptr;
    int done = vector ? vertical_pass_avx2(r0, r1, wy0, wy1, black, lanes, m) : 0;
    vertical_pass_scalar(r0, r1, wy0, wy1, black, done, lanes, m);
    done = vector ? horizontal_pass_avx2(mid, cols, channels, count, out) : 0;
    horizontal_pass_scalar(mid, cols, channels, done, count, out);
}

Scratch& thread_scratch() {
    thread_local Scratch scratch;
    return scratch;
}

}  // namespace

float* Scratch::acquire(int pixels) {
    if (m_depth == m_buffers.size()) m_buffers.emplace_back();
    auto& b = m_buffers[m_depth++];
    if (b.size() < static_cast<std::size_t>(pixels) * 4) b.resize(static_cast<std::size_t>(pixels) * 4);
    return b.data();
}

std::pair<int, int> span_range(Span const& s, Rect const& r) {
    if (r.empty() || s.n <= 0) return {0, 0};
    if (r.is_infinite()) return {0, s.n};
    double lo = 0, hi = s.n;
    auto clip = [&](double p0, double d, double a, double b) {
        if (d == 0) {
            if (!(p0 >= a && p0 < b)) lo = 1, hi = 0;
            return;
        }
        double t0 = (a - p0) / d, t1 = (b - p0) / d;
        if (d < 0) std::swap(t0, t1);
        lo = std::max(lo, t0);
        hi = std::min(hi, t1);
    };
    clip(s.x0, s.dx, r.x, r.x + r.width);
    clip(s.y0, s.dy, r.y, r.y + r.height);
    if (!(hi > lo)) return {0, 0};
    // The points inside a rectangle along a line are one run; the real bounds give it to within
    // one point, which the exact test settles.
    int i0 = static_cast<int>(std::clamp(std::floor(lo) - 1, 0.0, static_cast<double>(s.n)));
    int i1 = static_cast<int>(std::clamp(std::ceil(hi) + 1, 0.0, static_cast<double>(s.n)));
    auto inside = [&](int i) { return r.contains(s.x0 + i * s.dx, s.y0 + i * s.dy); };
    while (i0 < i1 && !inside(i0)) ++i0;
    while (i1 > i0 && !inside(i1 - 1)) --i1;
    return {i0, i1};
}

Rect Rect::infinite() { return {-kHuge, -kHuge, 2 * kHuge, 2 * kHuge}; }
bool Rect::is_infinite() const { return width >= kHuge && height >= kHuge; }
bool Rect::contains(double px, double py) const { return px >= x && px < x + width && py >= y && py < y + height; }

Rect Rect::intersected(Rect const& o) const {
    if (empty() || o.empty()) return {};
    double const x0 = std::max(x, o.x), y0 = std::max(y, o.y);
    double const x1 = std::min(x + width, o.x + o.width), y1 = std::min(y + height, o.y + o.height);
    if (!(x1 > x0) || !(y1 > y0)) return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

Rect Rect::united(Rect const& o) const {
    if (empty()) return o;
    if (o.empty()) return *this;
    double const x0 = std::min(x, o.x), y0 = std::min(y, o.y);
    double const x1 = std::max(x + width, o.x + o.width), y1 = std::max(y + height, o.y + o.height);
    return {x0, y0, x1 - x0, y1 - y0};
}

Affine Affine::then(Affine const& n) const {
    return {n.a * a + n.c * b,         n.b * a + n.d * b,         n.a * c + n.c * d,
            n.b * c + n.d * d,         n.a * tx + n.c * ty + n.tx, n.b * tx + n.d * ty + n.ty};
}

std::optional<Affine> Affine::inverse() const {
    double const det = a * d - b * c;
    if (!std::isfinite(det) || det == 0 || !std::isfinite(tx) || !std::isfinite(ty)) return std::nullopt;
    Affine r{d / det, -b / det, -c / det, a / det, 0, 0};
    r.tx = -(r.a * tx + r.c * ty);
    r.ty = -(r.b * tx + r.d * ty);
    return r;
}

Rect Affine::apply(Rect const& r) const {
    if (r.empty()) return {};
    if (r.is_infinite() || r.width >= kHuge || r.height >= kHuge) return Rect::infinite();
    double xs[4], ys[4];
    int k = 0;
    for (double px : {r.x, r.x + r.width})
        for (double py : {r.y, r.y + r.height}) {
            xs[k] = a * px + c * py + tx;
            ys[k] = b * px + d * py + ty;
            ++k;
        }
    double const x0 = *std::min_element(xs, xs + 4), x1 = *std::max_element(xs, xs + 4);
    double const y0 = *std::min_element(ys, ys + 4), y1 = *std::max_element(ys, ys + 4);
    return {x0, y0, x1 - x0, y1 - y0};
}

Recipe::Recipe() : m_node(std::make_shared<EmptyNode>()) {}

Recipe Recipe::constant(Color color) { return Recipe(std::make_shared<ConstantNode>(color)); }

Recipe Recipe::radial_gradient(double cx, double cy, double r0, double r1, Color c0, Color c1) {
    return Recipe(std::make_shared<GradientNode>(cx, cy, r0, r1, c0, c1));
}

Result<Recipe> Recipe::image(std::shared_ptr<Image const> picture) {
    if (!picture) return fail("composite: no picture");
    ImageView const view = picture->view();
    if (view.format != PixelFormat::Rgba && view.format != PixelFormat::Nv12)
        return fail("composite: a picture must be Rgba or Nv12");
    if (view.width <= 0 || view.height <= 0) return fail("composite: the picture is empty");
    return Recipe(std::make_shared<ImageNode>(std::move(picture), view));
}

Result<Recipe> Recipe::borrow(ImageView const& view) {
    if (view.format != PixelFormat::Rgba && view.format != PixelFormat::Nv12)
        return fail("composite: a picture must be Rgba or Nv12");
    if (view.width <= 0 || view.height <= 0 || !view.data[0]) return fail("composite: the picture is empty");
    return Recipe(std::make_shared<ImageNode>(nullptr, view));
}

Recipe Recipe::transformed(Affine const& map, Sampling sampling) const {
    auto inv = map.inverse();
    if (!inv) return Recipe();
    return Recipe(std::make_shared<TransformNode>(m_node, map, *inv, sampling));
}

Recipe Recipe::cropped(Rect const& rect) const { return Recipe(std::make_shared<CropNode>(m_node, rect)); }

Recipe Recipe::over(Recipe const& background) const {
    return Recipe(std::make_shared<OverNode>(m_node, background.m_node));
}

Recipe Recipe::blend_with_mask(Recipe const& image, Recipe const& background, Recipe const& mask) {
    return Recipe(std::make_shared<BlendMaskNode>(image.m_node, background.m_node, mask.m_node));
}

Rect Recipe::extent() const { return m_node->extent(); }

namespace {

Result<void> render_with(Recipe const& recipe, ImageView const& out, double origin_x, double origin_y, bool vector) {
    if (out.width <= 0 || out.height <= 0 || !out.data[0]) return fail("composite: the output picture is empty");
    if (out.format != PixelFormat::Rgba && out.format != PixelFormat::Nv12)
        return fail("composite: the output must be Rgba or Nv12");
    if (out.format == PixelFormat::Nv12 && (out.width % 2 != 0 || out.height % 2 != 0 || !out.data[1]))
        return fail("composite: an Nv12 output needs even sides");
    Node const& node = *recipe.node();
    node.prepare();
    int const W = out.width, H = out.height;
    auto row_span = [&](int r) {
        return Span{origin_x + 0.5, origin_y + static_cast<double>(H - r) - 0.5, 1.0, 0.0, W};
    };
    auto& pool = platform::runtime::row_pool();
    if (out.format == PixelFormat::Rgba) {
        std::int64_t const grain = std::max(1, 65536 / W);
        pool.parallel_for(H, grain, [&](std::int64_t a, std::int64_t b) {
            Scratch& scratch = thread_scratch();
            Scratch::Lease row(scratch, W);
            for (auto r = static_cast<int>(a); r < b; ++r) {
                node.eval(row_span(r), Sampling::Nearest, row.data(), scratch);
                std::uint8_t* o = out.data[0] + static_cast<std::ptrdiff_t>(r) * out.stride[0];
                for (int i = 0; i < W * 4; ++i) o[i] = byte_of(row.data()[i]);
            }
        });
        return {};
    }
    // Nv12: the direct path for a plain picture under the layers, else two rows at a time into
    // packed RGB through the tree, then the shared RGB to NV12 kernel.
    std::optional<DirectBase> base;
    Rect dirty;
    for (Node const* p = &node; p;) {
        if ((base = direct_base(*p))) break;
        if (auto const* o = dynamic_cast<OverNode const*>(p)) {
            dirty = dirty.united(o->fg().extent());
            p = &o->bg();
        } else if (auto const* m = dynamic_cast<BlendMaskNode const*>(p)) {
            dirty = dirty.united(m->drawn_extent());
            p = &m->bg();
        } else {
            p = nullptr;
        }
    }
    // The tree is evaluated over whole 2 x 2 blocks: columns [x0, x1) and chroma rows [k0, k1).
    int x0 = 0, x1 = W, k0 = 0, k1 = H / 2;
    AxisTaps ycols, ccols, yrows, crows;
    if (base) {
        Rect const d = dirty.intersected({origin_x, origin_y, static_cast<double>(W), static_cast<double>(H)});
        if (d.empty()) {
            x0 = x1 = k0 = k1 = 0;
        } else {
            x0 = std::clamp(static_cast<int>(std::floor(d.x - origin_x)) & ~1, 0, W);
            x1 = std::clamp((static_cast<int>(std::ceil(d.x + d.width - origin_x)) + 1) & ~1, 0, W);
            k0 = std::clamp(static_cast<int>(std::floor(origin_y + H - (d.y + d.height))) / 2, 0, H / 2);
            k1 = std::clamp((static_cast<int>(std::ceil(origin_y + H - d.y)) + 1) / 2, 0, H / 2);
        }
        int const w = base->src.width, h = base->src.height;
        ycols = axis_taps(W, origin_x + 0.5, 1, base->ax, base->bx, 1, w);
        ccols = axis_taps(W / 2, origin_x + 1, 2, base->ax, base->bx, 2, w / 2);
        // Rows counted from the top: output row r sits at y = origin_y + H - r - 0.5 and source
        // row k (from the top) at h - k - 0.5, so the map is mirrored on both sides.
        yrows = axis_taps(H, -(origin_y + H - 0.5), 1, base->ay, -(base->by + base->ay * h), 1, h);
        crows = axis_taps(H / 2, -(origin_y + H - 1), 2, base->ay, -(base->by + base->ay * h), 2, h / 2);
    }
    auto const in_crop_col = [&](int c) { return base->crop.contains(origin_x + c + 0.5, base->crop.y + base->crop.height / 2); };
    int cx0 = 0, cx1 = W;  // columns inside the base's crop
    if (base && !base->crop.is_infinite()) {
        while (cx0 < W && !in_crop_col(cx0)) ++cx0;
        cx1 = cx0;
        while (cx1 < W && in_crop_col(cx1)) ++cx1;
    }
    auto const row_in_crop = [&](int r) {
        double const y = origin_y + H - r - 0.5;
        return y >= base->crop.y && y < base->crop.y + base->crop.height;
    };
    std::int64_t const grain = std::max(1, 32768 / W);
    pool.parallel_for(H / 2, grain, [&](std::int64_t a, std::int64_t b) {
        Scratch& scratch = thread_scratch();
        Scratch::Lease row(scratch, W);
        thread_local std::vector<std::uint8_t> packed;
        thread_local std::vector<std::uint16_t> mid;
        packed.resize(static_cast<std::size_t>(W) * 8);
        for (auto k = static_cast<int>(a); k < b; ++k) {
            if (base) {
                ImageView const& src = base->src;
                mid.resize(static_cast<std::size_t>(src.width + 4) * 2);
                auto plane_row = [&](int plane, int index, int rows) -> std::uint8_t const* {
                    int const r = index - 1;  // undo the pad shift
                    return r >= 0 && r < rows ? src.data[plane] + static_cast<std::ptrdiff_t>(r) * src.stride[plane] : nullptr;
                };
                for (int j = 0; j < 2; ++j) {
                    int const r = 2 * k + j;
                    std::uint8_t* o = out.data[0] + static_cast<std::ptrdiff_t>(r) * out.stride[0];
                    if (!row_in_crop(r) || cx1 <= cx0) {
                        std::memset(o, 16, static_cast<std::size_t>(W));
                        continue;
                    }
                    int const ri = yrows.index[static_cast<std::size_t>(r)];
                    direct_row(plane_row(0, ri, src.height), plane_row(0, ri + 1, src.height), yrows.weight[static_cast<std::size_t>(r)],
                               src.width, 1, 16, ycols, mid.data(), o, W, vector);
                    std::memset(o, 16, static_cast<std::size_t>(cx0));
                    std::memset(o + cx1, 16, static_cast<std::size_t>(W - cx1));
                }
                std::uint8_t* o = out.data[1] + static_cast<std::ptrdiff_t>(k) * out.stride[1];
                if (!row_in_crop(2 * k) || cx1 <= cx0) {
                    std::memset(o, 128, static_cast<std::size_t>(W));
                } else {
                    int const ri = crows.index[static_cast<std::size_t>(k)];
                    direct_row(plane_row(1, ri, src.height / 2), plane_row(1, ri + 1, src.height / 2),
                               crows.weight[static_cast<std::size_t>(k)], src.width / 2, 2, 128, ccols, mid.data(), o, W / 2,
                               vector);
                    std::memset(o, 128, static_cast<std::size_t>(cx0 & ~1));
                    std::memset(o + ((cx1 + 1) & ~1), 128, static_cast<std::size_t>(W - ((cx1 + 1) & ~1)));
                }
            }
            if (k < k0 || k >= k1 || x1 <= x0) continue;
            int const n = x1 - x0;
            ImageView const band = packed_rgba_view(packed.data(), n, 2);
            for (int j = 0; j < 2; ++j) {
                Span const s = row_span(2 * k + j).sub(x0, x1);
                node.eval(s, Sampling::Nearest, row.data(), scratch);
                std::uint8_t* o = packed.data() + static_cast<std::size_t>(j) * n * 4;
                for (int i = 0; i < n * 4; ++i) o[i] = byte_of(row.data()[i]);
            }
            ImageView dst = out;
            dst.width = n;
            dst.height = 2;
            dst.data[0] = out.data[0] + static_cast<std::ptrdiff_t>(2 * k) * out.stride[0] + x0;
            dst.data[1] = out.data[1] + static_cast<std::ptrdiff_t>(k) * out.stride[1] + x0;
            if (!rgb_to_nv12_rows_vector(band, dst, 0, 1)) rgb_to_nv12_rows_scalar(band, dst, 0, 1);
        }
    });
    return {};
}

}  // namespace

Result<void> render(Recipe const& recipe, ImageView const& out, double origin_x, double origin_y) {
    return render_with(recipe, out, origin_x, origin_y, cpu_runs_avx2());
}

Result<void> render_scalar(Recipe const& recipe, ImageView const& out, double origin_x, double origin_y) {
    return render_with(recipe, out, origin_x, origin_y, false);
}

}  // namespace platform::media::composite
