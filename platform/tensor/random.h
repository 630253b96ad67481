#pragma once

#include <cstdint>

#include "platform/tensor/array.h"

namespace platform::tensor::random {

// The process-wide generator: counter-based (each draw reserves a run of counters under a mutex,
// then fills values from a hash of seed and counter), so draws are deterministic for a seed and
// draw order, concurrent calls never share counters, and filling runs in parallel.
// Thread: every function here may be called from any thread.

// Restarts the generator at `seed` (the process starts from OS entropy).
void seed(uint64_t seed);

// Uniform in [low, high), f32 unless dtype says otherwise.
Tensor uniform(Shape const& shape, double low = 0.0, double high = 1.0, Dtype dtype = Dtype::f32);
// Normal with the given mean and standard deviation.
Tensor normal(Shape const& shape, double mean = 0.0, double std = 1.0, Dtype dtype = Dtype::f32);
// Integers in [low, high).
Tensor randint(int64_t low, int64_t high, Shape const& shape, Dtype dtype = Dtype::i32);
// true with probability p.
Tensor bernoulli(double p, Shape const& shape);
// Standard Gumbel noise.
Tensor gumbel(Shape const& shape, Dtype dtype = Dtype::f32);
// One draw per row from softmax(logits) along axis (the axis is consumed); i32 indices. -inf
// logits are never drawn.
Tensor categorical(Tensor const& logits, int axis = -1);
// `num_samples` independent draws per row, appended as the last axis.
Tensor categorical(Tensor const& logits, int axis, int64_t num_samples);

}  // namespace platform::tensor::random
