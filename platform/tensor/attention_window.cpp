#include "platform/tensor/attention_window.h"

#include <vector>

#include "platform/tensor/check.h"

namespace platform::tensor {

int64_t checked_window(int64_t window) {
    TENSOR_CHECK(window >= 1, "causal_window mask with window {}", window);
    return window;
}

AttentionMask causal_window_mask(int64_t window) {
    AttentionMask m{AttentionMask::Kind::causal_window, {}};
    m.window = checked_window(window);
    return m;
}

Tensor causal_window_array(int64_t l, int64_t s, int64_t window) {
    checked_window(window);
    std::vector<bool> on(size_t(l * s));
    for (int64_t i = 0; i < l; ++i) {
        int64_t pos = i + s - l;
        for (int64_t j = window_first_key(pos, window, s); j <= std::min(pos, s - 1); ++j) on[size_t(i * s + j)] = true;
    }
    return from_bool_vector(on, {l, s});
}

}  // namespace platform::tensor
