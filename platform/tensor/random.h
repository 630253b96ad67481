#pragma once

#include <cstdint>
#include <mutex>

#include "platform/tensor/array.h"

namespace platform::tensor::random {

// A counter-based generator: each draw reserves a run of counters under the generator's mutex, then
// fills values from a hash of seed and counter, so draws are deterministic for a seed and draw order,
// concurrent calls never share counters, and filling runs in parallel.
// Each generation or synthesis owns one, seeded as it needs; nothing reseeds another's generator.
// Thread: a generator may be used from any thread; draws from several threads get disjoint counters
// (their order then decides which values each gets).
class Generator {
public:
    explicit Generator(uint64_t seed);
    // Seeded from OS entropy.
    Generator();
    Generator(Generator const&) = delete;
    Generator& operator=(Generator const&) = delete;

    // Restarts the generator at `seed`.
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

private:
    // Reserves n counters; returns (seed, first counter).
    std::pair<uint64_t, uint64_t> reserve(uint64_t n);
    template <class Fn>
    Tensor fill(Shape const& shape, Fn&& fn);

    std::mutex m_mutex;  // guards m_seed and m_counter
    uint64_t m_seed;
    uint64_t m_counter = 0;
};

// The process-wide generator (seeded from OS entropy), which the free functions below draw from.
Generator& default_generator();

// Restarts the process-wide generator at `seed`.
void seed(uint64_t seed);

Tensor uniform(Shape const& shape, double low = 0.0, double high = 1.0, Dtype dtype = Dtype::f32);
Tensor normal(Shape const& shape, double mean = 0.0, double std = 1.0, Dtype dtype = Dtype::f32);
Tensor randint(int64_t low, int64_t high, Shape const& shape, Dtype dtype = Dtype::i32);
Tensor bernoulli(double p, Shape const& shape);
Tensor gumbel(Shape const& shape, Dtype dtype = Dtype::f32);
Tensor categorical(Tensor const& logits, int axis = -1);
Tensor categorical(Tensor const& logits, int axis, int64_t num_samples);

}  // namespace platform::tensor::random
