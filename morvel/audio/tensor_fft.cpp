#include "morvel/audio/tensor_fft.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "morvel/audio/complex_kernels.h"
#include "morvel/audio/fatal.h"

namespace morvel::tensor_fft {

namespace pt = platform::tensor;
using pt::Shape;

namespace {

constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;

using HostTable = std::shared_ptr<std::vector<std::pair<float, float>> const>;

// Type-erased registry entries, one per backend instance.
struct PlanCacheEntry {
    virtual ~PlanCacheEntry() = default;
};
struct PlanCacheHolder final : PlanCacheEntry {
    FftPlanCache1D cache;
};

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}
std::unordered_map<std::string, std::unique_ptr<PlanCacheEntry>>& registry() {
    static std::unordered_map<std::string, std::unique_ptr<PlanCacheEntry>> r;
    return r;
}

// A host table cache: a mutex-guarded map that never evicts.
template <class Key>
struct TableCache {
    std::mutex mutex;
    std::map<Key, HostTable> map;
};
TableCache<std::tuple<size_t, size_t, bool>>& twiddle_cache() {
    static TableCache<std::tuple<size_t, size_t, bool>> c;
    return c;
}
TableCache<std::tuple<size_t, size_t, bool>>& bfft_cache() {
    static TableCache<std::tuple<size_t, size_t, bool>> c;
    return c;
}
TableCache<std::pair<size_t, bool>>& dft_r_cache() {
    static TableCache<std::pair<size_t, bool>> c;
    return c;
}
TableCache<std::tuple<size_t, size_t, bool>>& mr_twiddle_cache() {
    static TableCache<std::tuple<size_t, size_t, bool>> c;
    return c;
}

bool is_pow2(size_t n) { return n != 0 && (n & (n - 1)) == 0; }

size_t next_pow2(size_t n) {
    size_t m = 1;
    while (m < n) m <<= 1;
    return m;
}

// Uploads a host table of `rows` x (size/rows) pairs as [rows..., 2] in the element type.
Tensor upload(std::vector<std::pair<float, float>> const& table, Shape shape, Dtype dtype) {
    std::vector<float> flat;
    flat.reserve(table.size() * 2);
    for (auto [c, s] : table) {
        flat.push_back(c);
        flat.push_back(s);
    }
    shape.push_back(2);
    return pt::astype(pt::from_vector<float>(flat, shape), dtype);
}

// The h radix-2 twiddles of stage length L.
std::vector<std::pair<float, float>> stage_table(size_t h, size_t L, bool inverse, bool plan_form) {
    std::vector<std::pair<float, float>> t(h);
    float const step = (plan_form && L == 2) ? kPi : kTwoPi / float(L);
    for (size_t j = 0; j < h; ++j) {
        float const theta = inverse ? step * float(j) : -(float(j) * step);
        t[j] = {std::cos(theta), std::sin(theta)};
    }
    return t;
}

HostTable cached_stage_table(size_t h, size_t L, bool inverse) {
    auto& c = twiddle_cache();
    std::lock_guard lock(c.mutex);
    auto key = std::tuple{h, L, inverse};
    auto it = c.map.find(key);
    if (it != c.map.end()) return it->second;
    auto table =
        std::make_shared<std::vector<std::pair<float, float>> const>(stage_table(h, L, inverse, false));
    c.map.emplace(key, table);
    return table;
}

HostTable mr_host_table(size_t n, size_t r, bool inverse) {
    static constexpr float kC[] = {0.0f, 6.2831855f, 12.566371f, 18.849556f, 25.132742f};
    auto& c = mr_twiddle_cache();
    std::lock_guard lock(c.mutex);
    auto key = std::tuple{n, r, inverse};
    auto it = c.map.find(key);
    if (it != c.map.end()) return it->second;
    size_t const J = n / r;
    std::vector<std::pair<float, float>> t(r * J, {1.0f, 0.0f});
    for (size_t q = 1; q < r; ++q) {
        float const cq = inverse ? kC[q] : -kC[q];
        for (size_t j = 0; j < J; ++j) {
            float const a = (float(j) * cq) / float(n);
            float s, co;
            ::sincosf(a, &s, &co);
            t[q * J + j] = {co, s};
        }
    }
    auto table = std::make_shared<std::vector<std::pair<float, float>> const>(std::move(t));
    c.map.emplace(key, table);
    return table;
}

HostTable dft_host_matrix(size_t r, bool inverse) {
    auto& c = dft_r_cache();
    std::lock_guard lock(c.mutex);
    auto key = std::pair{r, inverse};
    auto it = c.map.find(key);
    if (it != c.map.end()) return it->second;
    std::vector<std::pair<float, float>> t(r * r, {1.0f, 0.0f});
    for (size_t i = 0; i < r; ++i) {
        float const K = float(i) * kTwoPi;
        for (size_t k = 0; k < r; ++k) {
            float const a = inverse ? (K * float(k)) / float(r) : (K * -float(k)) / float(r);
            float s, co;
            ::sincosf(a, &s, &co);
            t[i * r + k] = {co, s};
        }
    }
    auto table = std::make_shared<std::vector<std::pair<float, float>> const>(std::move(t));
    c.map.emplace(key, table);
    return table;
}

Tensor re_part(Tensor const& z) { return pt::slice(z, -1, 0, 1); }
Tensor im_part(Tensor const& z) { return pt::slice(z, -1, 1, 2); }

void check_layout(Tensor const& x, int axis) {
    if (axis != -2 && axis != 1) MORVEL_FATAL("axis must be last-1");
    if (x.ndim() != 3 || x.shape(-1) != 2) MORVEL_FATAL("last dim must be 2");
}

FftPlanCache1D& cache_for(Dtype dtype, Device device) {
    auto& reg = registry();
    std::string const key = backend_type_name(dtype);
    auto it = reg.find(key);
    if (it == reg.end()) {
        auto holder = std::make_unique<PlanCacheHolder>();
        holder->cache.device = device;
        holder->cache.dtype = dtype;
        it = reg.emplace(key, std::move(holder)).first;
    }
    auto* holder = dynamic_cast<PlanCacheHolder*>(it->second.get());
    if (holder == nullptr) MORVEL_FATAL("FFT plan cache downcast failed");
    return holder->cache;
}

// The Bluestein evaluation with working length m and transformed b sequence T [1, m, 2].
Tensor bluestein_eval(Tensor const& x, size_t n, size_t m, Tensor const& T, bool inverse) {
    float const sign = inverse ? 1.0f : -1.0f;
    // The chirp broadcasts over the batch; an explicit repeat would only copy it.
    Tensor const a = pt::expand_dims(chirp_vec(n, x.dtype(), sign), 0);
    Tensor const u = pad_complex_1d(complex_mul(x, a), m);
    Tensor const U = fft_c2c_1d_pow2(u, m, false);
    Tensor const V = complex_mul(U, T);
    Tensor const w = fft_c2c_1d_pow2(V, m, true);
    Tensor const kept = pt::slice(w, 1, int64_t(n) - 1, int64_t(2 * n - 1));
    Tensor y = complex_mul(kept, pt::expand_dims(chirp_vec(n, x.dtype(), sign), 0));
    if (inverse) y = complex_scale(y, 1.0f / float(n));
    return y;
}

// The radix-2 stages of fft_c2c_1d_pow2 with twiddles from `stage` (tensors [h, 2]).
template <class StageFn>
Tensor radix2_stages(Tensor const& x, size_t n, StageFn&& stage) {
    int64_t const B = x.shape(0);
    Tensor y = reorder_bit_reverse(x);
    size_t i = 0;
    for (size_t L = 2; L <= n; L <<= 1, ++i) {
        int64_t const h = int64_t(L / 2);
        if (y.dtype() == Dtype::f32) {
            y = kernels::butterfly_stage(y, L, stage(i, L));
            continue;
        }
        Tensor const v = pt::reshape(y, {B, int64_t(n / L), int64_t(L), 2});
        Tensor const even = pt::slice(v, 2, 0, h);
        Tensor const odd = pt::slice(v, 2, h, int64_t(L));
        Tensor const tw = pt::reshape(stage(i, L), {1, 1, h, 2});
        Tensor const t = complex_mul(odd, tw);
        y = pt::reshape(pt::concatenate({even + t, even - t}, 2), {B, int64_t(n), 2});
    }
    return y;
}

// One level of the mixed-radix recursion.
template <class Recurse, class Twiddles, class Dft>
Tensor mixed_radix_level(Tensor const& x, size_t n, size_t r, Recurse&& recurse, Twiddles&& twiddles,
                         Dft&& dft) {
    int64_t const B = x.shape(0);
    int64_t const J = int64_t(n / r);
    Tensor rows = pt::reshape(x, {B, J, int64_t(r), 2});
    rows = pt::reshape(pt::transpose(rows, {0, 2, 1, 3}), {B * int64_t(r), J, 2});
    Tensor sub = pt::reshape(recurse(rows, size_t(J)), {B, int64_t(r), J, 2});
    Tensor const tw = twiddles();
    return pt::reshape(dft(sub, tw), {B, int64_t(n), 2});
}

enum class Radix { pow2, r5, r4, r3, bluestein };
Radix choose_radix(size_t n) {
    if (is_pow2(n)) return Radix::pow2;
    if (n % 5 == 0) return Radix::r5;
    if (n % 4 == 0) return Radix::r4;
    if (n % 3 == 0) return Radix::r3;
    return Radix::bluestein;
}
size_t radix_of(Radix r) { return r == Radix::r5 ? 5 : r == Radix::r4 ? 4 : 3; }

// Z[b, i, j] = scale · Σ_q W[i][q] · y[b, q, j]: one broadcast product [B, r, r, J, 2] and a sum,
// or the same sums in one pass for f32.
Tensor dft_broadcast(Tensor const& y, Tensor const& W, size_t r, float scale) {
    if (y.dtype() == Dtype::f32 && W.dtype() == Dtype::f32) return kernels::small_dft(y, W, scale);
    int64_t const B = y.shape(0), J = y.shape(2);
    Tensor const w5 = pt::reshape(W, {1, int64_t(r), int64_t(r), 1, 2});
    Tensor const y5 = pt::reshape(y, {B, 1, int64_t(r), J, 2});
    Tensor z = pt::sum(complex_mul(w5, y5), 2);
    if (scale != 1.0f) z = complex_scale(z, scale);
    return z;
}

}  // namespace

// ---- complex helpers -------------------------------------------------------------------------

Tensor complex_from_real_imag(Tensor const& re, Tensor const& im) { return pt::concatenate({re, im}, -1); }

Tensor complex_mul(Tensor const& a, Tensor const& b) {
    if (a.dtype() == Dtype::f32 && b.dtype() == Dtype::f32 && a.ndim() == b.ndim())
        return kernels::complex_mul(a, b);
    Tensor const ar = re_part(a), ai = im_part(a), br = re_part(b), bi = im_part(b);
    return complex_from_real_imag(ar * br - ai * bi, ar * bi + ai * br);
}

Tensor complex_scale(Tensor const& x, float s) {
    return complex_from_real_imag(re_part(x) * double(s), im_part(x) * double(s));
}

Tensor pad_complex_1d(Tensor const& x, size_t n) {
    int64_t const N = x.shape(1);
    if (N >= int64_t(n)) return pt::slice(x, 1, 0, int64_t(n));
    return pt::concatenate({x, pt::zeros({x.shape(0), int64_t(n) - N, 2}, x.dtype())}, 1);
}

Tensor pad_complex_1d_single(Tensor const& x, size_t n) {
    int64_t const N = x.shape(0);
    if (N >= int64_t(n)) return pt::slice(x, 0, 0, int64_t(n));
    return pt::concatenate({x, pt::zeros({int64_t(n) - N, 2}, x.dtype())}, 0);
}

Tensor reorder_bit_reverse(Tensor const& x) {
    MORVEL_ASSERT(x.ndim() == 3 && x.shape(-1) == 2);
    size_t const n = size_t(x.shape(1));
    std::vector<int64_t> idx(n, 0);
    if (n > 1) {
        int bits = 0;
        for (size_t v = n - 1; v != 0; v >>= 1) ++bits;
        for (size_t i = 0; i < n; ++i) {
            size_t rev = 0;
            for (int b = 0; b < bits; ++b)
                if (i & (size_t(1) << b)) rev |= size_t(1) << (bits - 1 - b);
            idx[i] = int64_t(rev & (n - 1));
        }
    }
    return pt::take(x, pt::from_vector<int64_t>(idx), 1);
}

// ---- radix-2 ---------------------------------------------------------------------------------

Tensor fft_c2c_1d_pow2(Tensor const& x, size_t n, bool inverse) {
    Dtype const dtype = x.dtype();
    Tensor y = radix2_stages(x, n, [&](size_t, size_t L) {
        size_t const h = L / 2;
        return upload(*cached_stage_table(h, L, inverse), {int64_t(h)}, dtype);
    });
    if (inverse) y = complex_scale(y, 1.0f / float(n));
    return y;
}

FftPlan1DB FftPlan1DB::make(size_t n, bool inverse, Dtype dtype, Device) {
    FftPlan1DB plan;
    plan.n = n;
    if (is_pow2(n)) {
        std::vector<Tensor> stages;
        for (size_t L = 2; L <= n; L <<= 1)
            stages.push_back(upload(stage_table(L / 2, L, inverse, true), {int64_t(L / 2)}, dtype));
        plan.stage_twiddles = std::move(stages);
        plan.m = n;
    } else {
        plan.m = next_pow2(2 * n - 1);
        Tensor const b = pad_complex_1d_single(bluestein_b(n, dtype, inverse ? -1.0f : 1.0f), plan.m);
        plan.bluestein_spectrum = fft_c2c_1d_pow2(pt::expand_dims(b, 0), plan.m, false);
    }
    if (n % 2 == 0) {
        auto [fwd, inv] = compute_real_twiddles(n, dtype);
        plan.real_twiddles_forward = std::move(fwd);
        plan.real_twiddles_inverse = std::move(inv);
    }
    return plan;
}

FftPlan1DB const& FftPlanCache1D::get(size_t n, bool inverse) {
    auto key = std::pair{n, inverse};
    auto it = plans.find(key);
    if (it == plans.end()) it = plans.emplace(key, FftPlan1DB::make(n, inverse, dtype, device)).first;
    return it->second;
}

Tensor fft_c2c_1d_apply(Tensor const& x, FftPlan1DB const& plan, bool inverse) {
    MORVEL_ASSERT(size_t(x.shape(1)) == plan.n);
    if (plan.stage_twiddles) {
        auto const& stages = *plan.stage_twiddles;
        Tensor y = radix2_stages(x, plan.n, [&](size_t i, size_t) -> Tensor const& {
            if (i >= stages.size()) MORVEL_FATAL("stage {} of {} twiddle tensors", i, stages.size());
            return stages[i];
        });
        if (inverse) y = complex_scale(y, 1.0f / float(plan.n));
        return y;
    }
    if (plan.bluestein_spectrum) return bluestein_eval(x, plan.n, plan.m, *plan.bluestein_spectrum, inverse);
    return fft_c2c_1d_pow2(x, plan.n, inverse);
}

Tensor fft_c2c_1d_auto(Tensor const& x, std::optional<size_t> n_opt, int axis, bool inverse,
                       FftPlanCache1D& cache) {
    check_layout(x, axis);
    size_t const N = size_t(x.shape(1));
    size_t const n = n_opt.value_or(N);
    Tensor xin = x;
    if (n < N)
        xin = pt::slice(x, 1, 0, int64_t(n));
    else if (n > N)
        xin = pt::concatenate({x, pt::zeros({x.shape(0), int64_t(n - N), 2}, x.dtype())}, 1);
    if (!is_pow2(n) && (n % 3 == 0 || n % 5 == 0 || n % 4 == 0))
        return fft_c2c_1d_recursive_cached(xin, n, inverse, cache);
    return fft_c2c_1d_apply(xin, cache.get(n, inverse), inverse);
}

Tensor fft_c2c_1d(Tensor const& x, std::optional<size_t> n, int axis, bool inverse) {
    std::lock_guard lock(registry_mutex());
    FftPlanCache1D& cache = cache_for(x.dtype(), Device{});
    return fft_c2c_1d_auto(x, n, axis, inverse, cache);
}

// ---- Bluestein -------------------------------------------------------------------------------

namespace {
// Phases are evaluated in f32 whatever the element type: in 16 bits k² overflows from k = 256.
Tensor chirp_from_phase(Tensor const& phase, float sign, Dtype dtype) {
    Tensor const re = pt::expand_dims(pt::cos(phase), -1);
    Tensor const im = pt::expand_dims(pt::sin(phase) * double(sign), -1);
    return pt::astype(complex_from_real_imag(re, im), dtype);
}
}  // namespace

Tensor chirp_vec(size_t n, Dtype dtype, float sign) {
    Tensor k = pt::arange(0.0, double(n), 1.0, Dtype::f32);
    Tensor const phase = (pt::square(k) * double(kPi)) / double(float(n));
    return chirp_from_phase(phase, sign, dtype);
}

Tensor bluestein_b(size_t n, Dtype dtype, float sign) {
    Tensor k = pt::arange(0.0, double(2 * n - 1), 1.0, Dtype::f32) - double(float(n) - 1.0f);
    Tensor const phase = (pt::square(k) * double(kPi)) / double(float(n));
    return chirp_from_phase(phase, sign, dtype);
}

Tensor fft_c2c_1d_bluestein(Tensor const& x, size_t n, bool inverse) {
    size_t const m = n == 1 ? 1 : next_pow2(2 * n - 1);
    Dtype const dtype = x.dtype();
    Tensor const b = pad_complex_1d_single(bluestein_b(n, dtype, inverse ? -1.0f : 1.0f), m);
    auto& c = bfft_cache();
    auto key = std::tuple{n, m, inverse};
    HostTable found;
    {
        std::lock_guard lock(c.mutex);
        auto it = c.map.find(key);
        if (it != c.map.end()) found = it->second;
    }
    Tensor T;
    if (found) {
        T = upload(*found, {1, int64_t(m)}, dtype);
    } else {
        T = fft_c2c_1d_pow2(pt::expand_dims(b, 0), m, false);
        std::vector<float> const host = T.to_vector<float>();
        if (host.size() < 2 * m)
            MORVEL_FATAL("Bluestein spectrum read back {} of {} values", host.size(), 2 * m);
        std::vector<std::pair<float, float>> pairs(m);
        for (size_t i = 0; i < m; ++i) pairs[i] = {host[2 * i], host[2 * i + 1]};
        std::lock_guard lock(c.mutex);
        c.map[key] = std::make_shared<std::vector<std::pair<float, float>> const>(std::move(pairs));
    }
    return bluestein_eval(x, n, m, T, inverse);
}

// ---- mixed radix -----------------------------------------------------------------------------

namespace {
Tensor const& cached_dft_matrix(size_t r, bool inverse, FftPlanCache1D& cache) {
    auto key = std::pair{r, inverse};
    auto it = cache.dft_matrices.find(key);
    if (it == cache.dft_matrices.end())
        it = cache.dft_matrices
                 .emplace(key, upload(*dft_host_matrix(r, inverse), {int64_t(r), int64_t(r)}, cache.dtype))
                 .first;
    return it->second;
}
}  // namespace

Tensor small_dft_axis1_cached(Tensor const& y, size_t r, bool inverse, FftPlanCache1D& cache) {
    return dft_broadcast(y, cached_dft_matrix(r, inverse, cache), r, inverse ? 1.0f / float(r) : 1.0f);
}

Tensor small_dft_axis1(Tensor const& y, size_t r) {
    return dft_broadcast(y, upload(*dft_host_matrix(r, false), {int64_t(r), int64_t(r)}, y.dtype()), r, 1.0f);
}

Tensor fft_c2c_1d_recursive_cached(Tensor const& x, size_t n, bool inverse, FftPlanCache1D& cache) {
    Radix const choice = choose_radix(n);
    if (choice == Radix::pow2) return fft_c2c_1d_pow2(x, n, inverse);
    if (choice == Radix::bluestein) return fft_c2c_1d_bluestein(x, n, inverse);
    size_t const r = radix_of(choice);
    return mixed_radix_level(
        x, n, r,
        [&](Tensor const& rows, size_t J) { return fft_c2c_1d_recursive_cached(rows, J, inverse, cache); },
        [&]() -> Tensor {
            auto key = std::tuple{n, r, inverse};
            auto it = cache.mr_twiddles.find(key);
            if (it == cache.mr_twiddles.end())
                it = cache.mr_twiddles
                         .emplace(key, upload(*mr_host_table(n, r, inverse), {int64_t(r), int64_t(n / r)},
                                              cache.dtype))
                         .first;
            return it->second;
        },
        [&](Tensor const& sub, Tensor const& tw) {
            if (sub.dtype() == Dtype::f32 && tw.dtype() == Dtype::f32) {
                // The twiddle product and the DFT in one pass.
                return kernels::small_dft(sub, cached_dft_matrix(r, inverse, cache),
                                          inverse ? 1.0f / float(r) : 1.0f, &tw);
            }
            return small_dft_axis1_cached(complex_mul(sub, pt::expand_dims(tw, 0)), r, inverse, cache);
        });
}

Tensor fft_c2c_1d_recursive(Tensor const& x, size_t n) {
    Radix const choice = choose_radix(n);
    if (choice == Radix::pow2) return fft_c2c_1d_pow2(x, n, false);
    if (choice == Radix::bluestein) return fft_c2c_1d_bluestein(x, n, false);
    size_t const r = radix_of(choice);
    return mixed_radix_level(
        x, n, r, [&](Tensor const& rows, size_t J) { return fft_c2c_1d_recursive(rows, J); },
        [&]() {
            return upload(*mr_host_table(n, r, false), {int64_t(r), int64_t(n / r)}, x.dtype());
        },
        [&](Tensor const& sub, Tensor const& tw) {
            return small_dft_axis1(complex_mul(sub, pt::expand_dims(tw, 0)), r);
        });
}

// ---- real input ------------------------------------------------------------------------------

std::pair<std::optional<Tensor>, std::optional<Tensor>> compute_real_twiddles(size_t n, Dtype dtype) {
    if (n < 6) return {};
    size_t const h = (n / 2 - 1) / 2;
    Tensor const k = pt::arange(1.0, double(h + 1), 1.0, Dtype::f32);
    auto table = [&](float step) {
        Tensor const ang = k * double(step);
        return pt::astype(
            complex_from_real_imag(pt::expand_dims(pt::cos(ang), 1), pt::expand_dims(pt::sin(ang), 1)),
            dtype);
    };
    return {table(-kTwoPi / float(n)), table(kTwoPi / float(n))};
}

Tensor rfft_batched(Tensor const& x_in) {
    std::lock_guard lock(registry_mutex());
    MORVEL_ASSERT(x_in.ndim() == 2);
    FftPlanCache1D& cache = cache_for(x_in.dtype(), Device{});
    Tensor const x = pt::contiguous(x_in);
    int64_t const B = x.shape(0);
    size_t const n = size_t(x.shape(1));
    Dtype const dtype = x.dtype();
    if (n % 2 == 1) {
        Tensor const c = complex_from_real_imag(pt::expand_dims(x, 2), pt::zeros({B, int64_t(n), 1}, dtype));
        Tensor Y;
        if (!is_pow2(n) && n % 3 != 0 && n % 5 != 0)
            Y = fft_c2c_1d_apply(c, cache.get(n, false), false);
        else if (n == 1)
            Y = fft_c2c_1d_pow2(c, 1, false);
        else
            Y = fft_c2c_1d_recursive(c, n);
        return pt::slice(Y, 1, 0, int64_t(n / 2 + 1));
    }
    size_t const m = n / 2;
    Tensor const packed = pt::reshape(x, {B, int64_t(m), 2});
    Tensor const Z = fft_c2c_1d_auto(packed, m, -2, false, cache);
    if (dtype == Dtype::f32)
        return kernels::real_untangle(Z, m >= 3 ? &*cache.get(n, false).real_twiddles_forward : nullptr);
    Tensor const z0 = pt::slice(Z, 1, 0, 1);
    Tensor const a = re_part(z0), b = im_part(z0);
    Tensor const zero = pt::zeros({B, 1, 1}, dtype);
    std::vector<Tensor> parts{complex_from_real_imag(a + b, zero)};
    Tensor mirror;
    if (m >= 3) {
        Tensor const& W = *cache.get(n, false).real_twiddles_forward;
        int64_t const h = int64_t((m - 1) / 2);
        Tensor const w = pt::expand_dims(W, 0);
        Tensor const A = pt::slice(Z, 1, 1, 1 + h);
        Tensor const Bm = pt::flip(pt::slice(Z, 1, int64_t(m) - h, int64_t(m)), 1);
        Tensor const S = A + Bm, D = A - Bm;
        Tensor const s_re = re_part(S), s_im = im_part(S), d_re = re_part(D), d_im = im_part(D);
        Tensor const w_re = re_part(w), w_im = im_part(w);
        Tensor const P = s_im * w_re + d_re * w_im;
        Tensor const Q = s_im * w_im - d_re * w_re;
        parts.push_back(complex_from_real_imag(s_re * 0.5 + P * 0.5, d_im * 0.5 + Q * 0.5));
        mirror = pt::flip(complex_from_real_imag(s_re * 0.5 - P * 0.5, Q * 0.5 - d_im * 0.5), 1);
    }
    if (m % 2 == 0) {
        Tensor const mid = pt::slice(Z, 1, int64_t(m / 2), int64_t(m / 2 + 1));
        parts.push_back(complex_from_real_imag(re_part(mid), im_part(mid) * -1.0));
    }
    if (mirror.valid()) parts.push_back(mirror);
    parts.push_back(complex_from_real_imag(a - b, zero));
    return pt::concatenate(parts, 1);
}

// ---- introspection ---------------------------------------------------------------------------

PlanCacheCounts plan_cache_counts(Dtype dtype) {
    std::lock_guard lock(registry_mutex());
    auto& reg = registry();
    auto it = reg.find(backend_type_name(dtype));
    if (it == reg.end()) return {};
    auto* holder = dynamic_cast<PlanCacheHolder*>(it->second.get());
    if (holder == nullptr) MORVEL_FATAL("FFT plan cache downcast failed");
    auto const& c = holder->cache;
    return {true, c.plans.size(), c.dft_matrices.size(), c.mr_twiddles.size()};
}

bool bfft_cache_contains(size_t n, size_t m, bool inverse) {
    auto& c = bfft_cache();
    std::lock_guard lock(c.mutex);
    return c.map.contains(std::tuple{n, m, inverse});
}

std::tuple<size_t, size_t, size_t, size_t> host_cache_sizes() {
    auto size = [](auto& c) {
        std::lock_guard lock(c.mutex);
        return c.map.size();
    };
    return {size(twiddle_cache()), size(bfft_cache()), size(dft_r_cache()), size(mr_twiddle_cache())};
}

}  // namespace morvel::tensor_fft
