#pragma once

// FFTW in double precision: the oracle the tensor FFTs and STFTs are checked against.

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace morvel::test {

using cd = std::complex<double>;

// Forward (e^-) or inverse (e^+, scaled by 1/n) DFT of one row.
inline std::vector<cd> fftw_c2c(std::vector<cd> const& x, bool inverse) {
    int const n = int(x.size());
    std::vector<cd> in(x), out(x.size());
    fftw_plan p = fftw_plan_dft_1d(n, reinterpret_cast<fftw_complex*>(in.data()),
                                   reinterpret_cast<fftw_complex*>(out.data()),
                                   inverse ? FFTW_BACKWARD : FFTW_FORWARD, FFTW_ESTIMATE);
    fftw_execute(p);
    fftw_destroy_plan(p);
    if (inverse)
        for (auto& v : out) v /= double(n);
    return out;
}

// One-sided forward DFT of one real row: n/2 + 1 bins.
inline std::vector<cd> fftw_r2c(std::vector<double> const& x) {
    int const n = int(x.size());
    std::vector<double> in(x);
    std::vector<cd> out(size_t(n / 2 + 1));
    fftw_plan p =
        fftw_plan_dft_r2c_1d(n, in.data(), reinterpret_cast<fftw_complex*>(out.data()), FFTW_ESTIMATE);
    fftw_execute(p);
    fftw_destroy_plan(p);
    return out;
}

// max |a - ref| / max |ref| (the error relative to the signal's scale; 0 when both are 0).
inline double relative_error(std::vector<float> const& got, std::vector<double> const& ref) {
    double err = 0, scale = 0;
    size_t const n = std::min(got.size(), ref.size());
    for (size_t i = 0; i < n; ++i) {
        err = std::max(err, std::abs(double(got[i]) - ref[i]));
        scale = std::max(scale, std::abs(ref[i]));
    }
    if (got.size() != ref.size()) return INFINITY;
    return scale == 0 ? err : err / scale;
}

inline std::vector<float> random_floats(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

}  // namespace morvel::test
