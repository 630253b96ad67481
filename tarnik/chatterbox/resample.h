#pragma once

// The polyphase resampler of the reference clips: a Kaiser-windowed sinc low-pass filter applied
// as upsample, filter, decimate in one pass, with the filter length, cutoff, gain, centring and
// trimming of SciPy's resample_poly. Only the taps that meet a real input sample are visited (one
// polyphase branch per output sample), which sums the same terms as the direct form. Stateless;
// any thread.

#include <cstdint>
#include <vector>

#include "platform/base/result.h"
#include "platform/tensor/tensor.h"

namespace tarnik::chatterbox {

using platform::Result;
using platform::tensor::Tensor;

// The window of the filter design: always Kaiser, with its shape parameter.
struct KaiserWindow {
    double beta = 5.0;
};

// What stands for the samples before the start and after the end of the signal.
struct PadMode {
    enum class Kind { constant, edge };
    Kind kind = Kind::constant;
    double value = 0.0;  // the constant (unused by edge)
    static PadMode constant(double v = 0.0) { return {Kind::constant, v}; }
    static PadMode edge() { return {Kind::edge, 0.0}; }
};

// I0(x), the modified Bessel function of the first kind of order 0 (the polynomial
// approximations of Abramowitz and Stegun 9.8.1 and 9.8.2, relative error below ~2e-7).
double besselI0(double x);
// The symmetric Kaiser window of m > 0 values.
std::vector<double> kaiserWindow(int64_t m, double beta);
// numtaps > 0 coefficients of a window-method low-pass filter with unit gain at 0 Hz; cutoff in
// (0, 1) relative to Nyquist.
std::vector<double> firwinLowpass(int64_t numtaps, double cutoff, KaiserWindow window);
// Resamples by up / down (both > 0; reduced by their gcd first) -> ceil(n * up / down) samples.
std::vector<double> resamplePoly1d(std::vector<double> const& signal, int64_t up, int64_t down, KaiserWindow window,
                                   PadMode padtype);

// The reference-clip resampler: samples of any shape and floating type, flattened, resampled
// from orig_sr to target_sr with a Kaiser window (beta 5) and edge padding -> f32 [n']. Equal rates
// return the input itself. A rate <= 0 (from a file header) is an error.
Result<Tensor> s3gen_resampleAudio(Tensor const& samples, int64_t orig_sr, int64_t target_sr);

}  // namespace tarnik::chatterbox
