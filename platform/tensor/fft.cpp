#include "platform/tensor/fft.h"

#include <fftw3.h>

#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "platform/runtime/row_pool.h"
#include "platform/tensor/ops.h"

namespace platform::tensor {
namespace {

enum class Kind { r2c, c2r, forward, backward };

// FFTW planning is not thread-safe; executing a plan on new arrays is. Plans are made once per
// (kind, n) under this mutex and kept for the life of the process.
std::mutex g_plan_mutex;

fftwf_plan plan_for(Kind kind, int64_t n) {
    static std::map<std::pair<int, int64_t>, fftwf_plan>* plans = new std::map<std::pair<int, int64_t>, fftwf_plan>;
    std::lock_guard lock(g_plan_mutex);
    auto key = std::make_pair(int(kind), n);
    auto it = plans->find(key);
    if (it != plans->end()) return it->second;
    float* r = fftwf_alloc_real(size_t(2 * n + 2));
    fftwf_complex* c = fftwf_alloc_complex(size_t(n + 1));
    fftwf_complex* c2 = fftwf_alloc_complex(size_t(n + 1));
    unsigned flags = FFTW_ESTIMATE | FFTW_UNALIGNED;
    fftwf_plan p = nullptr;
    switch (kind) {
    case Kind::r2c: p = fftwf_plan_dft_r2c_1d(int(n), r, c, flags); break;
    case Kind::c2r: p = fftwf_plan_dft_c2r_1d(int(n), c, r, flags); break;
    case Kind::forward: p = fftwf_plan_dft_1d(int(n), c, c2, FFTW_FORWARD, flags); break;
    case Kind::backward: p = fftwf_plan_dft_1d(int(n), c, c2, FFTW_BACKWARD, flags); break;
    }
    fftwf_free(r);
    fftwf_free(c);
    fftwf_free(c2);
    VERIFY(p != nullptr);
    (*plans)[key] = p;
    return p;
}

// x with `axis` moved last and its length set to len (cropped or zero-padded), contiguous.
Tensor prepare_fft(Tensor const& x, int axis, int64_t len, Dtype dtype) {
    Tensor m = moveaxis(astype(x, dtype), axis, -1);
    int64_t have = m.shape(-1);
    if (have > len) m = slice(m, -1, 0, len);
    else if (have < len) m = pad_axis(m, -1, 0, len - have);
    return contiguous(m);
}

template <class Fn>
void over_rows(int64_t rows, int64_t n, Fn&& fn) {
    if (rows * n >= (1 << 14) && rows > 1) runtime::row_pool().parallel_for(rows, std::max<int64_t>(1, 4096 / n), fn);
    else fn(0, rows);
}

}  // namespace

Tensor rfft(Tensor const& x, int64_t n, int axis) {
    int a = normalize_axis(axis, x.ndim());
    if (n < 0) n = x.shape()[a];
    TENSOR_CHECK(n > 0, "rfft of length {}", n);
    Tensor in = prepare_fft(x, a, n, Dtype::f32);
    Shape shape = in.shape();
    shape.back() = n / 2 + 1;
    Tensor out = empty(shape, Dtype::c64);
    int64_t rows = in.size() / n, bins = n / 2 + 1;
    fftwf_plan p = plan_for(Kind::r2c, n);
    float* ip = in.data<float>();
    c64* op = out.data<c64>();
    over_rows(rows, n, [&](int64_t b, int64_t e) {
        for (int64_t r = b; r < e; ++r)
            fftwf_execute_dft_r2c(p, ip + r * n, reinterpret_cast<fftwf_complex*>(op + r * bins));
    });
    return moveaxis(out, -1, a);
}

Tensor irfft(Tensor const& z, int64_t n, int axis) {
    int a = normalize_axis(axis, z.ndim());
    if (n < 0) n = 2 * (z.shape()[a] - 1);
    TENSOR_CHECK(n > 0, "irfft of length {}", n);
    int64_t bins = n / 2 + 1;
    Tensor in = prepare_fft(z, a, bins, Dtype::c64);
    Shape shape = in.shape();
    shape.back() = n;
    Tensor out = empty(shape, Dtype::f32);
    int64_t rows = in.size() / bins;
    fftwf_plan p = plan_for(Kind::c2r, n);
    c64 const* ip = in.data<c64 const>();
    float* op = out.data<float>();
    float inv = 1.0f / float(n);
    over_rows(rows, n, [&](int64_t b, int64_t e) {
        // c2r overwrites its input, so each row goes through a private copy.
        std::vector<c64> buf(static_cast<size_t>(bins));
        for (int64_t r = b; r < e; ++r) {
            std::copy(ip + r * bins, ip + (r + 1) * bins, buf.begin());
            fftwf_execute_dft_c2r(p, reinterpret_cast<fftwf_complex*>(buf.data()), op + r * n);
            for (int64_t i = 0; i < n; ++i) op[r * n + i] *= inv;
        }
    });
    return moveaxis(out, -1, a);
}

namespace {
Tensor complex_fft(Tensor const& z, int64_t n, int axis, bool inverse) {
    int a = normalize_axis(axis, z.ndim());
    if (n < 0) n = z.shape()[a];
    TENSOR_CHECK(n > 0, "fft of length {}", n);
    Tensor in = prepare_fft(z, a, n, Dtype::c64);
    Tensor out = empty(in.shape(), Dtype::c64);
    int64_t rows = in.size() / n;
    fftwf_plan p = plan_for(inverse ? Kind::backward : Kind::forward, n);
    c64* ip = in.data<c64>();
    c64* op = out.data<c64>();
    float inv = 1.0f / float(n);
    over_rows(rows, n, [&](int64_t b, int64_t e) {
        for (int64_t r = b; r < e; ++r) {
            fftwf_execute_dft(p, reinterpret_cast<fftwf_complex*>(ip + r * n), reinterpret_cast<fftwf_complex*>(op + r * n));
            if (inverse)
                for (int64_t i = 0; i < n; ++i) op[r * n + i] *= inv;
        }
    });
    return moveaxis(out, -1, a);
}
}  // namespace

Tensor fft(Tensor const& z, int64_t n, int axis) { return complex_fft(z, n, axis, false); }
Tensor ifft(Tensor const& z, int64_t n, int axis) { return complex_fft(z, n, axis, true); }

}  // namespace platform::tensor
