#pragma once

// The Silero voice-activity network (16 kHz branch) as direct kernels over reused buffers, so a
// 512-sample window costs its arithmetic instead of a hundred interpreted nodes. Built from the
// model's own named weights; the window scorer checks it against the interpreter before use.

#include <memory>

#include "platform/onnx/onnx.h"

namespace platform::onnx {

class SileroKernels {
public:
    // nullptr when the model does not hold the weights this network needs with the shapes it needs.
    static std::unique_ptr<SileroKernels> from_model(Model const& model);

    // One window: `input` is the 576 samples the model reads (64 of context, then the window);
    // `state` holds h then c (2 x 128) and is replaced by the state after the window. Returns the
    // speech probability.
    float step(float const* input, float* state);

private:
    SileroKernels() = default;
    struct Weights;
    std::shared_ptr<Weights const> m_w;
    // Work buffers, reused between windows.
    std::vector<float> m_padded, m_spectrum, m_magnitude, m_a, m_b, m_cols, m_gates, m_cell_input;
};

}  // namespace platform::onnx
