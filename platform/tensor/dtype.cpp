#include "platform/tensor/dtype.h"

#include <cstring>

#include "platform/base/result.h"

namespace platform::tensor {

float f16_to_float(uint16_t h) {
    uint32_t sign = uint32_t(h & 0x8000u) << 16;
    uint32_t exp = (h >> 10) & 0x1fu;
    uint32_t mant = h & 0x3ffu;
    uint32_t bits;
    if (exp == 0) {
        if (mant == 0) {
            bits = sign;
        } else {
            // Subnormal half: normalise into a float.
            int e = -1;
            do {
                ++e;
                mant <<= 1;
            } while ((mant & 0x400u) == 0);
            bits = sign | uint32_t(127 - 15 - e) << 23 | (mant & 0x3ffu) << 13;
        }
    } else if (exp == 0x1f) {
        bits = sign | 0x7f800000u | mant << 13;
    } else {
        bits = sign | (exp + 112) << 23 | mant << 13;
    }
    return std::bit_cast<float>(bits);
}

uint16_t float_to_f16(float v) {
    uint32_t u = std::bit_cast<uint32_t>(v);
    uint16_t sign = uint16_t((u >> 16) & 0x8000u);
    uint32_t abs = u & 0x7fffffffu;
    if (abs > 0x7f800000u) return uint16_t(sign | 0x7e00u);      // NaN
    if (abs >= 0x477ff000u) return uint16_t(sign | 0x7c00u);     // rounds past 65504: inf
    if (abs < 0x38800000u) {
        // Subnormal or zero half: shift the implicit-one mantissa with round to nearest even.
        if (abs < 0x33000000u) return sign;                      // below half the smallest subnormal
        uint32_t e = abs >> 23;
        uint32_t mant = (abs & 0x7fffffu) | 0x800000u;
        uint32_t shift = 126 - e;                                // 14 + (112 - e) + 1 - 1
        uint32_t half = mant >> shift;
        uint32_t rem = mant & ((1u << shift) - 1);
        uint32_t mid = 1u << (shift - 1);
        if (rem > mid || (rem == mid && (half & 1u))) ++half;
        return uint16_t(sign | half);
    }
    uint32_t rounded = abs + 0xfffu + ((abs >> 13) & 1u);
    return uint16_t(sign | ((rounded - 0x38000000u) >> 13));
}

size_t dtype_size(Dtype d) {
    switch (d) {
    case Dtype::f32: case Dtype::i32: case Dtype::u32: return 4;
    case Dtype::f16: case Dtype::bf16: return 2;
    case Dtype::i64: case Dtype::c64: return 8;
    case Dtype::u8: case Dtype::boolean: return 1;
    }
    VERIFY_NOT_REACHED();
}

std::string_view dtype_name(Dtype d) {
    switch (d) {
    case Dtype::f32: return "float32";
    case Dtype::f16: return "float16";
    case Dtype::bf16: return "bfloat16";
    case Dtype::i32: return "int32";
    case Dtype::i64: return "int64";
    case Dtype::u32: return "uint32";
    case Dtype::u8: return "uint8";
    case Dtype::boolean: return "bool";
    case Dtype::c64: return "complex64";
    }
    VERIFY_NOT_REACHED();
}

bool is_floating(Dtype d) { return d == Dtype::f32 || d == Dtype::f16 || d == Dtype::bf16; }
bool is_integral(Dtype d) { return !is_floating(d) && d != Dtype::c64; }

namespace {
int rank_of(Dtype d) {
    switch (d) {
    case Dtype::boolean: return 0;
    case Dtype::u8: return 1;
    case Dtype::u32: return 2;
    case Dtype::i32: return 3;
    case Dtype::i64: return 4;
    case Dtype::f16: case Dtype::bf16: return 5;
    case Dtype::f32: return 6;
    case Dtype::c64: return 7;
    }
    VERIFY_NOT_REACHED();
}
}  // namespace

Dtype promote_types(Dtype a, Dtype b) {
    if (a == b) return a;
    if ((a == Dtype::f16 && b == Dtype::bf16) || (a == Dtype::bf16 && b == Dtype::f16)) return Dtype::f32;
    if ((a == Dtype::u32 && b == Dtype::i32) || (a == Dtype::i32 && b == Dtype::u32)) return Dtype::i64;
    return rank_of(a) >= rank_of(b) ? a : b;
}

}  // namespace platform::tensor
