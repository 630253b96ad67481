#pragma once

// Helpers shared by the elementwise kernel files.

#include <type_traits>

#include "platform/tensor/dtype.h"

namespace platform::tensor::kernels {

inline bool is_half(Dtype d) { return d == Dtype::f16 || d == Dtype::bf16; }

// Runs fn<O>() with O = bool for ops that answer truth values, else O = T: the only two output
// types a kernel writes.
template <class T, class Fn>
void with_out_type(bool boolean, Fn&& fn) {
    if (boolean) fn.template operator()<bool>();
    else fn.template operator()<T>();
}

template <class T>
constexpr bool kIsFloat = std::is_same_v<T, float>;
template <class T>
constexpr bool kIsComplex = std::is_same_v<T, c64>;

}  // namespace platform::tensor::kernels
