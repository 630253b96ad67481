#include "platform/tensor/quantized.h"

#include <cblas.h>

#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include "platform/runtime/row_pool.h"
#include "platform/tensor/blas.h"
#include "platform/tensor/kernels/quant_dot.h"
#include "platform/tensor/ops.h"

namespace platform::tensor {
namespace {

constexpr float kE2M1[16] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f,
                             -0.0f, -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f};


// The f32 scales and biases (or mxfp4 scale values) derived from a weight's stored ones, kept
// while the stored tensors live so each weight converts them once rather than on every call.
// Entries hold weak references to the sources, so the cache never keeps a weight alive.
struct DerivedScales {
    std::weak_ptr<Storage> scales_src, biases_src;
    Tensor scales, biases;  // f32, contiguous
    std::vector<float> mx;
};

struct ScalesKey {
    Storage const* scales;
    int64_t scales_offset;
    Storage const* biases;
    int64_t biases_offset;
    auto operator<=>(ScalesKey const&) const = default;
};

struct Plan {
    int64_t rows, n;          // logical [rows, n] after flattening leading axes
    Tensor packed;            // u32 [rows, n * bits / 32], contiguous
    Tensor scales, biases;    // f32 [rows, n / g], contiguous (biases null for mxfp4)
    std::shared_ptr<DerivedScales const> derived;  // converted scales, shared per weight
    float const* mx() const { return derived->mx.data(); }  // mxfp4 scale values per (row, group)
};

std::shared_ptr<DerivedScales const> derived_scales(QuantizedWeight const& q, int64_t rows) {
    static std::mutex mutex;
    static std::map<ScalesKey, std::shared_ptr<DerivedScales const>> cache;
    bool affine = q.mode == QuantMode::affine;
    ScalesKey key{q.scales.storage().get(), q.scales.offset(), affine ? q.biases.storage().get() : nullptr,
                  affine ? q.biases.offset() : 0};
    auto alive = [&](DerivedScales const& d) {
        return d.scales_src.lock() == q.scales.storage() && (!affine || d.biases_src.lock() == q.biases.storage());
    };
    {
        std::lock_guard lock(mutex);
        auto it = cache.find(key);
        if (it != cache.end() && alive(*it->second)) {
            DerivedScales const& d = *it->second;
            int64_t count = affine ? d.scales.size() : int64_t(d.mx.size());
            if (count == q.scales.size()) return it->second;
        }
    }
    auto d = std::make_shared<DerivedScales>();
    d->scales_src = q.scales.storage();
    if (affine) {
        d->biases_src = q.biases.storage();
        d->scales = contiguous(reshape(astype(q.scales, Dtype::f32), {rows, -1}));
        d->biases = contiguous(reshape(astype(q.biases, Dtype::f32), {rows, -1}));
    } else {
        std::vector<uint8_t> sc = contiguous(q.scales).to_vector<uint8_t>();
        d->mx.resize(sc.size());
        for (size_t i = 0; i < sc.size(); ++i) d->mx[i] = std::ldexp(1.0f, int(sc[i]) - 127);
    }
    std::lock_guard lock(mutex);
    std::erase_if(cache, [](auto const& e) { return e.second->scales_src.expired(); });
    cache[key] = d;
    return d;
}

Plan make_plan(QuantizedWeight const& q) {
    Plan p;
    int64_t words = q.weight.shape(-1);
    p.n = words * 32 / q.bits;
    p.rows = q.weight.size() / std::max<int64_t>(1, words);
    p.packed = contiguous(reshape(q.weight, {p.rows, words}));
    bool f32_views = q.mode == QuantMode::affine && q.scales.dtype() == Dtype::f32 &&
                     q.biases.dtype() == Dtype::f32 && q.scales.is_contiguous() && q.biases.is_contiguous();
    if (f32_views) {
        // Already what the kernels read: views, nothing to convert.
        p.scales = reshape(q.scales, {p.rows, -1});
        p.biases = reshape(q.biases, {p.rows, -1});
        return p;
    }
    p.derived = derived_scales(q, p.rows);
    p.scales = p.derived->scales;
    p.biases = p.derived->biases;
    return p;
}

// Row r of the dequantised matrix into out[n].
void dequant_row(Plan const& p, QuantizedWeight const& q, int64_t r, float* out) {
    uint32_t const* w = p.packed.data<uint32_t const>() + r * (p.n * q.bits / 32);
    int64_t groups = p.n / q.group_size;
    if (q.mode == QuantMode::mxfp4) {
        float const* s = p.mx() + r * groups;
        for (int64_t i = 0; i < p.n; i += 8) {
            uint32_t word = w[i / 8];
            float sc = s[i / q.group_size];
            for (int j = 0; j < 8; ++j) out[i + j] = kE2M1[(word >> (4 * j)) & 15u] * sc;
        }
        return;
    }
    float const* s = p.scales.data<float const>() + r * groups;
    float const* b = p.biases.data<float const>() + r * groups;
    int per = 32 / q.bits;
    uint32_t mask = (1u << q.bits) - 1u;
    for (int64_t i = 0; i < p.n; i += per) {
        uint32_t word = w[i / per];
        int64_t g = i / q.group_size;
        float sc = s[g], bi = b[g];
        for (int j = 0; j < per; ++j) out[i + j] = float((word >> (q.bits * j)) & mask) * sc + bi;
    }
}

}  // namespace

Result<QuantMode> parse_quant_mode(std::string_view text) {
    if (text == "affine") return QuantMode::affine;
    if (text == "mxfp4") return QuantMode::mxfp4;
    return fail("Unsupported quantization mode \"{}\"", text);
}

Result<void> validate_quantized(QuantizedWeight const& q, std::string_view name) {
    if (!q.weight.valid() || q.weight.dtype() != Dtype::u32 || q.weight.ndim() < 1)
        return fail("Quantized weight \"{}\" must be uint32", name);
    if (q.mode == QuantMode::affine) {
        if (q.bits != 2 && q.bits != 4 && q.bits != 8)
            return fail("Quantized weight \"{}\": {} bits are not supported", name, q.bits);
    } else if (q.bits != 4 || q.group_size != 32) {
        return fail("Quantized weight \"{}\": mxfp4 needs 4 bits in groups of 32", name);
    }
    if (q.group_size <= 0 || q.group_size % (32 / q.bits) != 0)
        return fail("Quantized weight \"{}\": group size {} does not fit {} bits", name, q.group_size, q.bits);
    int64_t n = q.weight.shape(-1) * 32 / q.bits;
    if (n % q.group_size != 0)
        return fail("Quantized weight \"{}\": {} columns are not a multiple of group size {}", name, n, q.group_size);
    Shape expect = q.weight.shape();
    expect.back() = n / q.group_size;
    if (!q.scales.valid() || q.scales.shape() != expect)
        return fail("Quantized weight \"{}\": scales have shape {}, expected {}", name,
                    q.scales.valid() ? shape_string(q.scales.shape()) : "none", shape_string(expect));
    if (q.mode == QuantMode::affine) {
        if (!is_floating(q.scales.dtype())) return fail("Quantized weight \"{}\": scales must be floating", name);
        if (!q.biases.valid() || q.biases.shape() != expect || !is_floating(q.biases.dtype()))
            return fail("Quantized weight \"{}\": biases must be floating with shape {}", name, shape_string(expect));
    } else if (q.scales.dtype() != Dtype::u8) {
        return fail("Quantized weight \"{}\": mxfp4 scales must be uint8", name);
    }
    return {};
}

QuantizedWeight quantize(Tensor const& w, int group_size, int bits, QuantMode mode) {
    QuantizedWeight q;
    q.group_size = group_size;
    q.bits = bits;
    q.mode = mode;
    int64_t n = w.shape(-1);
    TENSOR_CHECK(n % group_size == 0 && group_size % (32 / bits) == 0, "quantize: {} columns in groups of {}", n,
                 group_size);
    TENSOR_CHECK(mode == QuantMode::affine ? (bits == 2 || bits == 4 || bits == 8) : (bits == 4 && group_size == 32),
                 "quantize: unsupported bits {} for this mode", bits);
    std::vector<float> v = contiguous(astype(w, Dtype::f32)).to_vector<float>();
    int64_t rows = int64_t(v.size()) / n, groups = n / group_size, per = 32 / bits;
    std::vector<uint32_t> packed(size_t(rows * n / per), 0);
    Shape sshape = w.shape();
    sshape.back() = groups;
    Shape wshape = w.shape();
    wshape.back() = n / per;
    if (mode == QuantMode::affine) {
        std::vector<float> scales(size_t(rows * groups)), biases(size_t(rows * groups));
        float levels = float((1 << bits) - 1);
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t g = 0; g < groups; ++g) {
                float const* x = v.data() + r * n + g * group_size;
                float lo = x[0], hi = x[0];
                for (int i = 0; i < group_size; ++i) {
                    lo = std::min(lo, x[i]);
                    hi = std::max(hi, x[i]);
                }
                float sc = hi > lo ? (hi - lo) / levels : 1.0f;
                scales[r * groups + g] = sc;
                biases[r * groups + g] = lo;
                for (int i = 0; i < group_size; ++i) {
                    float qv = std::nearbyint((x[i] - lo) / sc);
                    uint32_t qi = uint32_t(std::clamp(qv, 0.0f, levels));
                    int64_t idx = r * n + g * group_size + i;
                    packed[idx / per] |= qi << (bits * (idx % per));
                }
            }
        q.scales = from_vector(scales, sshape);
        q.biases = from_vector(biases, sshape);
    } else {
        std::vector<uint8_t> scales(size_t(rows * groups));
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t g = 0; g < groups; ++g) {
                float const* x = v.data() + r * n + g * group_size;
                float amax = 0;
                for (int i = 0; i < group_size; ++i) amax = std::max(amax, std::fabs(x[i]));
                // The smallest power of two that maps the group's largest magnitude into [0, 6].
                int e = amax > 0 ? int(std::ceil(std::log2(amax / 6.0f))) : -127;
                e = std::clamp(e, -127, 127);
                scales[r * groups + g] = uint8_t(e + 127);
                float sc = std::ldexp(1.0f, e);
                for (int i = 0; i < group_size; ++i) {
                    float t = x[i] / sc;
                    int best = 0;
                    float bd = INFINITY;
                    for (int c = 0; c < 16; ++c) {
                        float d = std::fabs(kE2M1[c] - t);
                        if (d < bd) {
                            bd = d;
                            best = c;
                        }
                    }
                    int64_t idx = r * n + g * group_size + i;
                    packed[idx / per] |= uint32_t(best) << (4 * (idx % per));
                }
            }
        q.scales = from_vector(scales, sshape);
    }
    q.weight = from_vector(packed, wshape);
    return q;
}

Tensor dequantize(QuantizedWeight const& q, Dtype dtype) {
    Plan p = make_plan(q);
    Shape shape = q.weight.shape();
    shape.back() = p.n;
    Tensor out = empty({p.rows, p.n}, Dtype::f32);
    float* o = out.data<float>();
    auto run = [&](int64_t b, int64_t e) {
        for (int64_t r = b; r < e; ++r) dequant_row(p, q, r, o + r * p.n);
    };
    if (p.rows * p.n >= (1 << 15)) runtime::row_pool().parallel_for(p.rows, 16, run);
    else run(0, p.rows);
    return astype(reshape(out, shape), dtype);
}

Tensor quantized_matmul(Tensor const& x, QuantizedWeight const& q, bool transpose) {
    init_blas();
    Dtype rd = is_floating(x.dtype()) ? x.dtype() : Dtype::f32;
    if (!transpose) return astype(matmul(x, dequantize(q)), rd);
    TENSOR_CHECK(q.weight.ndim() == 2, "quantized_matmul needs a 2-d weight, got {}", shape_string(q.weight.shape()));
    Plan p = make_plan(q);
    int64_t in = p.n, outn = p.rows;
    TENSOR_CHECK(x.shape(-1) == in, "quantized_matmul: input {} for a weight of {} inputs", shape_string(x.shape()), in);
    Tensor xf = contiguous(astype(x, Dtype::f32));
    int64_t m = xf.size() / in;
    Shape oshape = x.shape();
    oshape.back() = outn;
    Tensor out = empty(oshape, Dtype::f32);
    float const* xp = xf.data<float const>();
    float* o = out.data<float>();
    bool fused_ok = q.group_size % 8 == 0 && (q.mode == QuantMode::mxfp4 || q.bits == 4 || q.bits == 8);
    if (m <= 8 && fused_ok) {
        // Few input rows: memory-bound, so stream the packed rows once and unpack in registers.
        int64_t groups = in / q.group_size;
        std::vector<float> xsum(size_t(m * groups), 0.0f);
        for (int64_t i = 0; i < m; ++i)
            for (int64_t k = 0; k < in; ++k) xsum[i * groups + k / q.group_size] += xp[i * in + k];
        int64_t words = in * q.bits / 32;
        uint32_t const* wp = p.packed.data<uint32_t const>();
        runtime::row_pool().parallel_for(outn, 32, [&](int64_t r0, int64_t r1) {
            float res[4];
            for (int64_t r = r0; r < r1; ++r) {
                for (int64_t i0 = 0; i0 < m; i0 += 4) {
                    int nx = int(std::min<int64_t>(4, m - i0));
                    float const* xs[4];
                    float const* ss[4];
                    for (int i = 0; i < nx; ++i) {
                        xs[i] = xp + (i0 + i) * in;
                        ss[i] = xsum.data() + (i0 + i) * groups;
                    }
                    if (q.mode == QuantMode::mxfp4)
                        kernels::mxfp4_row_dot(wp + r * words, p.mx() + r * groups, in, xs, nx, res);
                    else
                        kernels::affine_row_dot(wp + r * words, p.scales.data<float const>() + r * groups,
                                                p.biases.data<float const>() + r * groups, in, q.group_size, q.bits,
                                                xs, ss, nx, res);
                    for (int i = 0; i < nx; ++i) o[(i0 + i) * outn + r] = res[i];
                }
            }
        });
        return astype(out, rd);
    }
    // Tiles of output rows: each is dequantised once into a buffer that stays in cache and
    // multiplied with every input row.
    int64_t tile = 64;
    int64_t tiles = (outn + tile - 1) / tile;
    auto run = [&](int64_t t0, int64_t t1) {
        thread_local std::vector<float> buf;
        if (int64_t(buf.size()) < tile * in) buf.resize(size_t(tile * in));
        for (int64_t t = t0; t < t1; ++t) {
            int64_t r0 = t * tile, r1 = std::min(outn, r0 + tile), rows = r1 - r0;
            for (int64_t r = r0; r < r1; ++r) dequant_row(p, q, r, buf.data() + (r - r0) * in);
            if (m == 1)
                cblas_sgemv(CblasRowMajor, CblasNoTrans, int(rows), int(in), 1.0f, buf.data(), int(in), xp, 1, 0.0f,
                            o + r0, 1);
            else
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(m), int(rows), int(in), 1.0f, xp, int(in),
                            buf.data(), int(in), 0.0f, o + r0, int(outn));
        }
    };
    runtime::row_pool().parallel_for(tiles, 1, run);
    return astype(out, rd);
}

}  // namespace platform::tensor
