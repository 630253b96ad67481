#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

// Small numeric and text helpers shared by the effects modules. Everything here is total: no
// undefined conversions, no overflow, NaN passes through clamps the way it came in.
namespace fendra::effects {

// v limited to [lo, hi]; a NaN v stays NaN (callers check finiteness where it matters).
inline double clamp_to(double v, double lo, double hi) {
    if (v < lo) return lo;
    if (hi < v) return hi;
    return v;
}

// v limited to [0, 1].
inline double clamp_unit(double v) { return clamp_to(v, 0.0, 1.0); }

// a + b, the largest u64 on overflow.
inline uint64_t saturating_add(uint64_t a, uint64_t b) {
    uint64_t r = a + b;
    return r < a ? std::numeric_limits<uint64_t>::max() : r;
}

// a − b, 0 when b is larger.
inline uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// A double taken to u64 with saturation: NaN and anything at or below 0 give 0, anything at or
// above 2^64 gives the largest u64. The fraction is cut off (callers round first).
inline uint64_t saturating_u64(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(v);
}

// Nearest integer with halves away from zero, saturated into u64.
inline uint64_t round_to_u64(double v) { return saturating_u64(std::round(v)); }

// Whether a focus rectangle can be followed: every coordinate finite and a positive width and
// height (a NaN size is not positive).
inline bool is_usable_focus_rect(double x, double y, double width, double height) {
    return std::isfinite(x) && std::isfinite(y) && std::isfinite(width) && std::isfinite(height) && width > 0.0 &&
           height > 0.0;
}

// Space, tab, line feed, carriage return, form feed or vertical tab.
inline bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// s without leading and trailing white space: ASCII white space and the other Unicode
// White_Space characters, which a log writer may leave around a line or a label.
std::string_view trim_white_space(std::string_view s);

// Equal ignoring ASCII letter case (so the same length); no trimming.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace fendra::effects
