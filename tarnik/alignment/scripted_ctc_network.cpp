#include "tarnik/alignment/scripted_ctc_network.h"

#include <algorithm>

#include "tarnik/wav2vec2/frames.h"

namespace tarnik::alignment {

namespace tensor = platform::tensor;

ScriptedCtcNetwork::ScriptedCtcNetwork(wav2vec2::Wav2Vec2Config config, int64_t blank_id)
    : m_config(std::move(config)), m_blank_id(blank_id) {
    m_ratio = m_config.inputs_to_logits_ratio();
    // Frame t sees samples [t * ratio, t * ratio + field): its class sits in the middle
    // `ratio` samples, so the time a class stands for is the centre of the frame's field.
    m_offset = (wav2vec2::receptive_field(m_config) - m_ratio) / 2;
}

std::vector<float> ScriptedCtcNetwork::render(std::vector<int64_t> const& frame_classes, int64_t min_samples) const {
    int64_t const field = wav2vec2::receptive_field(m_config);
    int64_t const frames = static_cast<int64_t>(frame_classes.size());
    int64_t const n = std::max<int64_t>(frames > 0 ? (frames - 1) * m_ratio + field : 0, min_samples);
    std::vector<float> wave(static_cast<size_t>(n), 0.0f);
    int64_t const V = m_config.vocab_size;
    for (int64_t t = 0; t < frames; ++t) {
        int64_t k = frame_classes[static_cast<size_t>(t)];
        if (k == m_blank_id || k < 0 || k >= V) continue;
        int64_t at = t * m_ratio + m_offset + k * m_ratio / V + m_ratio / (2 * V);
        wave[static_cast<size_t>(at)] = 1.0f;
    }
    return wave;
}

double ScriptedCtcNetwork::frame_centre_seconds(int64_t t, double sample_rate) const {
    return (static_cast<double>(t * m_ratio) + static_cast<double>(wav2vec2::receptive_field(m_config)) / 2.0) /
           sample_rate;
}

int64_t ScriptedCtcNetwork::class_of_window(float const* row, int64_t start) const {
    float const* w = row + start;
    auto [lo, hi] = std::minmax_element(w, w + m_ratio);
    // Normalised silence is flat up to rounding; a spike stands far above it.
    if (*hi - *lo < 0.5f) return m_blank_id;
    int64_t at = hi - w;
    return std::min<int64_t>(at * m_config.vocab_size / m_ratio, m_config.vocab_size - 1);
}

tensor::Tensor ScriptedCtcNetwork::logits(tensor::Tensor const& samples,
                                          std::optional<tensor::Tensor> const& mask) const {
    tensor::Tensor x = tensor::contiguous(tensor::astype(samples, tensor::Dtype::f32));
    int64_t const B = x.shape(0), N = x.shape(1), V = m_config.vocab_size;
    int64_t const T = wav2vec2::feature_output_length(N, m_config);
    {
        Call call{.batch = B, .samples = N};
        if (mask) {
            tensor::Tensor m = tensor::contiguous(tensor::astype(*mask, tensor::Dtype::i32));
            call.mask_ones.emplace();
            for (int64_t b = 0; b < B; ++b) {
                int32_t const* row = m.data<int32_t>() + b * N;
                call.mask_ones->push_back(std::count(row, row + N, 1));
            }
        }
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(call));
    }
    tensor::Tensor out = tensor::zeros({B, T, V}, tensor::Dtype::f32);
    for (int64_t b = 0; b < B; ++b) {
        float const* row = x.data<float>() + b * N;
        for (int64_t t = 0; t < T; ++t) {
            int64_t start = t * m_ratio + m_offset;
            int64_t k = start + m_ratio <= N ? class_of_window(row, start) : m_blank_id;
            out.data<float>()[(b * T + t) * V + k] = 10.0f;
        }
    }
    return out;
}

std::vector<ScriptedCtcNetwork::Call> ScriptedCtcNetwork::calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

}  // namespace tarnik::alignment
