#include "tarnik/chatterbox/resample.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "platform/runtime/row_pool.h"

namespace tarnik::chatterbox {

namespace tn = platform::tensor;
using platform::fail;

double besselI0(double x) {
    double const ax = std::fabs(x);
    if (ax < 3.75) {
        double const t = (x / 3.75) * (x / 3.75);
        return 1.0 + t * (3.5156229 + t * (3.0899424 + t * (1.2067492 + t * (0.2659732 + t * (0.0360768 + t * 0.0045813)))));
    }
    double const b = 3.75 / ax;
    double const poly = 0.39894228 +
                        b * (0.01328592 +
                             b * (0.00225319 +
                                  b * (-0.00157565 +
                                       b * (0.00916281 +
                                            b * (-0.02057706 + b * (0.02635537 + b * (-0.01647633 + b * 0.00392377)))))));
    return std::exp(ax) / std::sqrt(ax) * poly;
}

std::vector<double> kaiserWindow(int64_t m, double beta) {
    VERIFY(m > 0);
    if (m == 1) return {1.0};
    std::vector<double> w(static_cast<size_t>(m));
    double const denom = besselI0(beta);
    for (int64_t i = 0; i < m; ++i) {
        double const t = 2.0 * double(i) / double(m - 1) - 1.0;
        w[size_t(i)] = besselI0(beta * std::sqrt(std::max(0.0, 1.0 - t * t))) / denom;
    }
    return w;
}

std::vector<double> firwinLowpass(int64_t numtaps, double cutoff, KaiserWindow window) {
    VERIFY(numtaps > 0 && cutoff > 0.0 && cutoff < 1.0);
    constexpr double kPi = 3.141592653589793;
    std::vector<double> const w = kaiserWindow(numtaps, window.beta);
    double const alpha = double(numtaps - 1) / 2.0;
    std::vector<double> h(static_cast<size_t>(numtaps));
    double sum = 0.0;
    for (int64_t i = 0; i < numtaps; ++i) {
        double const x = cutoff * (double(i) - alpha);
        double const sinc = x == 0.0 ? 1.0 : std::sin(kPi * x) / (kPi * x);
        h[size_t(i)] = cutoff * sinc * w[size_t(i)];
        sum += h[size_t(i)];
    }
    if (sum != 0.0)
        for (double& v : h) v /= sum;
    return h;
}

std::vector<double> resamplePoly1d(std::vector<double> const& signal, int64_t up, int64_t down, KaiserWindow window,
                                   PadMode padtype) {
    VERIFY(up > 0 && down > 0);
    if (up == 1 && down == 1) return signal;
    int64_t const g = std::gcd(up, down);
    up /= g;
    down /= g;
    if (up == 1 && down == 1) return signal;
    int64_t const n = int64_t(signal.size());
    if (n == 0) return {};
    int64_t const n_out = (n * up + down - 1) / down;

    int64_t const max_rate = std::max(up, down);
    int64_t const half_len = 10 * max_rate;
    std::vector<double> h = firwinLowpass(2 * half_len + 1, 1.0 / double(max_rate), window);
    for (double& v : h) v *= double(up);
    int64_t const taps = int64_t(h.size());
    int64_t const n_pre_pad = down - half_len % down;
    int64_t const n_pre_remove = (half_len + n_pre_pad) / down;
    // Trailing zeros only lengthen the full output; they never change a sample that is kept.
    auto full_len = [&](int64_t len) { return ((n - 1) * up + len - 1) / down + 1; };
    int64_t n_post_pad = 0;
    while (full_len(n_pre_pad + taps + n_post_pad) < n_out + n_pre_remove) ++n_post_pad;
    int64_t const total = full_len(n_pre_pad + taps + n_post_pad);

    bool const edge = padtype.kind == PadMode::Kind::edge;
    double const before = edge ? signal.front() : padtype.value;
    double const after = edge ? signal.back() : padtype.value;
    int64_t const first = std::min(n_pre_remove, total);
    int64_t const last = std::min(n_pre_remove + n_out, total);
    if (last <= first) return {};

    // Polyphase form: output sample i meets the taps j = phase + m * up of the filter (phase =
    // (down * i - n_pre_pad) mod up) and the input samples k0 - m. Each phase's taps are stored
    // reversed, so every output is a forward dot product over a padded copy of the input.
    int64_t const branches = (taps + up - 1) / up;
    std::vector<std::vector<double>> bank(static_cast<size_t>(up));
    for (int64_t phase = 0; phase < up; ++phase) {
        auto& b = bank[size_t(phase)];
        for (int64_t j = phase; j < taps; j += up) b.push_back(h[size_t(j)]);
        std::reverse(b.begin(), b.end());
    }
    auto phase_of = [&](int64_t i) { return (((down * i - n_pre_pad) % up) + up) % up; };
    auto k0_of = [&](int64_t i) { return (down * i - n_pre_pad - phase_of(i)) / up; };
    int64_t const k_lo = k0_of(first) - branches, k_hi = k0_of(last - 1);
    std::vector<double> padded(static_cast<size_t>(k_hi - k_lo + 1));
    for (int64_t k = k_lo; k <= k_hi; ++k)
        padded[size_t(k - k_lo)] = k < 0 ? before : (k >= n ? after : signal[size_t(k)]);

    std::vector<double> out(static_cast<size_t>(last - first));
    auto run = [&](int64_t i0, int64_t i1) {
        for (int64_t i = i0; i < i1; ++i) {
            auto const& b = bank[size_t(phase_of(i + first))];
            int64_t const count = int64_t(b.size());
            double const* x = padded.data() + (k0_of(i + first) - (count - 1) - k_lo);
            double acc[4] = {0, 0, 0, 0};
            int64_t r = 0;
            for (; r + 4 <= count; r += 4)
                for (int q = 0; q < 4; ++q) acc[q] += b[size_t(r + q)] * x[r + q];
            for (; r < count; ++r) acc[0] += b[size_t(r)] * x[r];
            out[size_t(i)] = (acc[0] + acc[1]) + (acc[2] + acc[3]);
        }
    };
    int64_t const outputs = last - first;
    if (outputs * branches < (int64_t(1) << 18)) run(0, outputs);
    else platform::runtime::row_pool().parallel_for(outputs, 2048, run);
    return out;
}

Result<Tensor> s3gen_resampleAudio(Tensor const& samples, int64_t orig_sr, int64_t target_sr) {
    if (orig_sr == target_sr) return samples;
    if (orig_sr <= 0 || target_sr <= 0)
        return fail("cannot resample audio from {} Hz to {} Hz", orig_sr, target_sr);
    int64_t const g = std::gcd(orig_sr, target_sr);
    std::vector<float> const f = tn::astype(tn::flatten(samples), tn::Dtype::f32).to_vector<float>();
    std::vector<double> const x(f.begin(), f.end());
    std::vector<double> const y = resamplePoly1d(x, target_sr / g, orig_sr / g, KaiserWindow{5.0}, PadMode::edge());
    std::vector<float> const out(y.begin(), y.end());
    return tn::from_vector<float>(out, {int64_t(out.size())});
}

}  // namespace tarnik::chatterbox
