#pragma once

#include <algorithm>
#include <cstdint>

#include "platform/tensor/nn.h"

// The causal-with-window mask of scaled_dot_product_attention: query i of L new positions over S
// keys sees the keys i + S - L - window + 1 .. i + S - L (its own position and the window - 1
// before it). It equals the explicit boolean array of those ranges, but the kernel skips every key
// block outside the window instead of reading an [L, S] array: a 20,000-token prompt with a
// 512-position window scores about 512 keys per row and never builds a 400 MB mask.
namespace platform::tensor {

// The mask; `window` must be at least 1.
AttentionMask causal_window_mask(int64_t window);

// The first key a query at key position `position` sees with `window` (0 when there is no window),
// clamped to [0, cap].
inline int64_t window_first_key(int64_t position, int64_t window, int64_t cap) {
    if (window <= 0) return 0;
    return std::clamp<int64_t>(position - window + 1, 0, std::max<int64_t>(cap, 0));
}

// The window of a causal_window mask, checked (a window below 1 would hide every key: a bug).
int64_t checked_window(int64_t window);

// The explicit boolean array [L, S] of the same mask (tests and callers that need the array).
Tensor causal_window_array(int64_t l, int64_t s, int64_t window);

}  // namespace platform::tensor
