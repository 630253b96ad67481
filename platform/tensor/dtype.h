#pragma once

#include <bit>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace platform::tensor {

// Element types. f16 and bf16 are storage types: kernels compute in f32 and round on store.
enum class Dtype : uint8_t { f32, f16, bf16, i32, i64, u32, u8, boolean, c64 };

// IEEE binary16 storage. Conversion from float rounds to nearest even and overflows to +-inf.
struct f16 {
    uint16_t bits = 0;
    f16() = default;
    f16(float v);  // NOLINT: implicit like a built-in float type
    operator float() const;
};

// bfloat16 storage (the top half of a float). Conversion rounds to nearest even; NaN stays NaN.
struct bf16 {
    uint16_t bits = 0;
    bf16() = default;
    bf16(float v) {  // NOLINT
        uint32_t u = std::bit_cast<uint32_t>(v);
        if ((u & 0x7fffffffu) > 0x7f800000u) bits = uint16_t((u >> 16) | 0x40);
        else bits = uint16_t((u + 0x7fffu + ((u >> 16) & 1u)) >> 16);
    }
    operator float() const { return std::bit_cast<float>(uint32_t(bits) << 16); }
};

using c64 = std::complex<float>;

float f16_to_float(uint16_t bits);
uint16_t float_to_f16(float v);

inline f16::f16(float v) : bits(float_to_f16(v)) {}
inline f16::operator float() const { return f16_to_float(bits); }

// Bytes per element.
size_t dtype_size(Dtype d);
// The debug name ("float32", "float16", "bfloat16", "int32", "int64", "uint32", "uint8", "bool",
// "complex64").
std::string_view dtype_name(Dtype d);
bool is_floating(Dtype d);   // f32, f16, bf16
bool is_integral(Dtype d);   // i32, i64, u32, u8, bool
// The type of a binary op's result: bool < u8 < u32 < i32 < i64 < f16, bf16 < f32 < c64, with
// f16 and bf16 together giving f32 and u32 with i32 giving i64.
Dtype promote_types(Dtype a, Dtype b);

template <Dtype D> struct DtypeType;
template <> struct DtypeType<Dtype::f32> { using type = float; };
template <> struct DtypeType<Dtype::f16> { using type = f16; };
template <> struct DtypeType<Dtype::bf16> { using type = bf16; };
template <> struct DtypeType<Dtype::i32> { using type = int32_t; };
template <> struct DtypeType<Dtype::i64> { using type = int64_t; };
template <> struct DtypeType<Dtype::u32> { using type = uint32_t; };
template <> struct DtypeType<Dtype::u8> { using type = uint8_t; };
template <> struct DtypeType<Dtype::boolean> { using type = bool; };
template <> struct DtypeType<Dtype::c64> { using type = c64; };

template <class T> constexpr Dtype dtype_of();
template <> constexpr Dtype dtype_of<float>() { return Dtype::f32; }
template <> constexpr Dtype dtype_of<f16>() { return Dtype::f16; }
template <> constexpr Dtype dtype_of<bf16>() { return Dtype::bf16; }
template <> constexpr Dtype dtype_of<int32_t>() { return Dtype::i32; }
template <> constexpr Dtype dtype_of<int64_t>() { return Dtype::i64; }
template <> constexpr Dtype dtype_of<uint32_t>() { return Dtype::u32; }
template <> constexpr Dtype dtype_of<uint8_t>() { return Dtype::u8; }
template <> constexpr Dtype dtype_of<bool>() { return Dtype::boolean; }
template <> constexpr Dtype dtype_of<c64>() { return Dtype::c64; }

// Calls fn.template operator()<T>() with T the storage type of d: the one switch over dtypes.
template <class Fn>
decltype(auto) dispatch_dtype(Dtype d, Fn&& fn) {
    switch (d) {
    case Dtype::f32: return fn.template operator()<float>();
    case Dtype::f16: return fn.template operator()<f16>();
    case Dtype::bf16: return fn.template operator()<bf16>();
    case Dtype::i32: return fn.template operator()<int32_t>();
    case Dtype::i64: return fn.template operator()<int64_t>();
    case Dtype::u32: return fn.template operator()<uint32_t>();
    case Dtype::u8: return fn.template operator()<uint8_t>();
    case Dtype::boolean: return fn.template operator()<bool>();
    case Dtype::c64: return fn.template operator()<c64>();
    }
    __builtin_unreachable();
}

// dispatch_dtype over the types kernels compute in (every dtype but f16 and bf16, which are
// widened to f32 first); a half dtype here is a bug.
template <class Fn>
decltype(auto) dispatch_compute_dtype(Dtype d, Fn&& fn) {
    switch (d) {
    case Dtype::f32: return fn.template operator()<float>();
    case Dtype::i32: return fn.template operator()<int32_t>();
    case Dtype::i64: return fn.template operator()<int64_t>();
    case Dtype::u32: return fn.template operator()<uint32_t>();
    case Dtype::u8: return fn.template operator()<uint8_t>();
    case Dtype::boolean: return fn.template operator()<bool>();
    case Dtype::c64: return fn.template operator()<c64>();
    case Dtype::f16: case Dtype::bf16: break;
    }
    __builtin_trap();
}

// Converts one value between storage types with the library's rules (float to int truncates
// toward zero; anything to bool is "non-zero"; complex to real keeps the real part).
template <class To, class From>
inline To convert_value(From v) {
    if constexpr (std::is_same_v<To, From>) {
        return v;
    } else if constexpr (std::is_same_v<From, c64>) {
        return convert_value<To>(v.real());
    } else if constexpr (std::is_same_v<To, c64>) {
        return c64(convert_value<float>(v), 0.0f);
    } else if constexpr (std::is_same_v<To, bool>) {
        if constexpr (std::is_same_v<From, f16> || std::is_same_v<From, bf16>) return float(v) != 0.0f;
        else return v != From(0);
    } else if constexpr (std::is_same_v<From, f16> || std::is_same_v<From, bf16>) {
        return convert_value<To>(float(v));
    } else if constexpr (std::is_same_v<To, f16> || std::is_same_v<To, bf16>) {
        return To(float(v));
    } else {
        return static_cast<To>(v);
    }
}

}  // namespace platform::tensor
