#include "tarnik/parakeet/rel_attention.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/tensor/ops.h"

namespace tarnik::parakeet {

using pt::Tensor;

Tensor relativePositions(int64_t steps, int64_t d) {
    int64_t const rows = std::max<int64_t>(2 * steps - 1, 0);
    std::vector<float> pe(size_t(rows * d), 0.0f);
    for (int64_t r = 0; r < rows; ++r) {
        double const position = double(steps - 1 - r);
        for (int64_t i = 0; i < d; i += 2) {
            double const freq = std::exp(double(i) * -(std::log(10000.0) / double(d)));
            pe[size_t(r * d + i)] = float(std::sin(position * freq));
            if (i + 1 < d) pe[size_t(r * d + i + 1)] = float(std::cos(position * freq));
        }
    }
    return pt::from_vector(pe, {rows, d});
}

Tensor relPositionAttention(Tensor const& q, Tensor const& k, Tensor const& v, Tensor const& pos, Tensor const& biasU,
                            Tensor const& biasV, int64_t heads) {
    int64_t const steps = q.shape(0), d = q.shape(1), dk = d / heads, width = 2 * steps - 1;
    double const scale = 1.0 / std::sqrt(double(dk));
    // [heads, T, dk] views of every projection.
    auto split = [&](Tensor const& x) {
        return pt::contiguous(pt::transpose(pt::reshape(x, {x.shape(0), heads, dk}), {1, 0, 2}));
    };
    Tensor qh = pt::reshape(q, {steps, heads, dk});
    Tensor qu = split(pt::reshape(qh + biasU, {steps, d}));
    Tensor qv = split(pt::reshape(qh + biasV, {steps, d}));
    Tensor kT = pt::transpose(split(k), {0, 2, 1});
    Tensor vh = split(v);
    Tensor pT = pt::transpose(split(pos), {0, 2, 1});

    int64_t const block = std::clamp<int64_t>((int64_t(1) << 22) / std::max<int64_t>(heads * width, 1), 1, steps);
    std::vector<Tensor> parts;
    for (int64_t r0 = 0; r0 < steps; r0 += block) {
        int64_t const r1 = std::min(steps, r0 + block), rows = r1 - r0;
        Tensor ac = pt::matmul(pt::slice(qu, 1, r0, r1), kT);                        // [H, rows, T]
        Tensor bdFull = pt::contiguous(pt::matmul(pt::slice(qv, 1, r0, r1), pT));    // [H, rows, 2T - 1]
        // Row i (query r0 + i) reads column T - 1 - (r0 + i) + j for key j: offset (r0 + i) - j.
        Tensor bd = pt::as_strided(bdFull, {heads, rows, steps}, {rows * width, width - 1, 1},
                                   steps - 1 - r0);
        Tensor weights = pt::softmax((ac + bd) * scale, -1);
        parts.push_back(pt::matmul(weights, vh));                                    // [H, rows, dk]
    }
    Tensor out = parts.size() == 1 ? parts[0] : pt::concatenate(parts, 1);
    return pt::reshape(pt::contiguous(pt::transpose(out, {1, 0, 2})), {steps, d});
}

}  // namespace tarnik::parakeet
