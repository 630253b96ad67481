#include "platform/tensor/random.h"

#include <cmath>
#include <mutex>
#include <random>

#include "platform/runtime/row_pool.h"
#include "platform/tensor/ops.h"

namespace platform::tensor::random {
namespace {

uint64_t entropy_seed() {
    std::random_device rd;
    return (uint64_t(rd()) << 32) ^ rd();
}

inline uint64_t mix(uint64_t seed, uint64_t counter) {
    // splitmix64 of the counter, keyed by the seed.
    uint64_t z = counter * 0x9e3779b97f4a7c15ull + (seed ^ 0xd1b54a32d192ed03ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// A float in (0, 1): never 0, so logs stay finite.
inline float open_unit(uint64_t bits) { return (float(bits >> 40) + 0.5f) * (1.0f / 16777216.0f); }

}  // namespace

Generator::Generator(uint64_t seed) : m_seed(seed) {}

Generator::Generator() : m_seed(entropy_seed()) {}

void Generator::seed(uint64_t s) {
    std::lock_guard lock(m_mutex);
    m_seed = s;
    m_counter = 0;
}

std::pair<uint64_t, uint64_t> Generator::reserve(uint64_t n) {
    std::lock_guard lock(m_mutex);
    uint64_t first = m_counter;
    m_counter += n;
    return {m_seed, first};
}

template <class Fn>
Tensor Generator::fill(Shape const& shape, Fn&& fn) {
    Tensor out = empty(shape, Dtype::f32);
    int64_t n = out.size();
    auto [sd, first] = reserve(uint64_t(n));
    float* o = out.data<float>();
    auto run = [&, sd = sd, first = first](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) o[i] = fn(sd, first + uint64_t(i));
    };
    if (n >= (1 << 15)) runtime::row_pool().parallel_for(n, 8192, run);
    else run(0, n);
    return out;
}

Tensor Generator::uniform(Shape const& shape, double low, double high, Dtype dtype) {
    float lo = float(low), span = float(high - low);
    Tensor u = fill(shape, [&](uint64_t s, uint64_t c) {
        float v = lo + span * (float(mix(s, c) >> 40) * (1.0f / 16777216.0f));
        return v < float(high) ? v : lo;
    });
    return astype(u, dtype);
}

Tensor Generator::normal(Shape const& shape, double mean, double std, Dtype dtype) {
    float m = float(mean), sdv = float(std);
    Tensor z = fill(shape, [&](uint64_t s, uint64_t c) {
        uint64_t bits = mix(s, c);
        float u1 = open_unit(bits), u2 = open_unit(mix(s ^ 0x5851f42d4c957f2dull, c));
        return m + sdv * std::sqrt(-2.0f * std::log(u1)) * std::cos(6.28318530717958648f * u2);
    });
    return astype(z, dtype);
}

Tensor Generator::randint(int64_t low, int64_t high, Shape const& shape, Dtype dtype) {
    TENSOR_CHECK(high > low, "randint: empty range [{}, {})", low, high);
    Tensor out = empty(shape, Dtype::i64);
    int64_t n = out.size();
    auto [sd, first] = reserve(uint64_t(n));
    uint64_t span = uint64_t(high - low);
    int64_t* o = out.data<int64_t>();
    for (int64_t i = 0; i < n; ++i) o[i] = low + int64_t(mix(sd, first + uint64_t(i)) % span);
    return astype(out, dtype);
}

Tensor Generator::bernoulli(double p, Shape const& shape) { return less(uniform(shape), scalar(p)); }

Tensor Generator::gumbel(Shape const& shape, Dtype dtype) {
    Tensor g = fill(shape, [](uint64_t s, uint64_t c) { return -std::log(-std::log(open_unit(mix(s, c)))); });
    return astype(g, dtype);
}

Tensor Generator::categorical(Tensor const& logits, int axis) {
    int a = normalize_axis(axis, logits.ndim());
    // Gumbel-max: argmax(logits + g) is a draw from softmax(logits); computed in f32.
    Tensor lf = astype(logits, Dtype::f32);
    return argmax(add(lf, gumbel(lf.shape())), a);
}

Tensor Generator::categorical(Tensor const& logits, int axis, int64_t num_samples) {
    int a = normalize_axis(axis, logits.ndim());
    Tensor lf = expand_dims(moveaxis(astype(logits, Dtype::f32), a, -1), -2);  // [..., 1, V]
    Shape shape = lf.shape();
    shape[shape.size() - 2] = num_samples;
    return argmax(add(lf, gumbel(shape)), -1);
}

Generator& default_generator() {
    static Generator* g = new Generator;  // never destroyed: draws may come from threads at exit
    return *g;
}

void seed(uint64_t s) { default_generator().seed(s); }

Tensor uniform(Shape const& shape, double low, double high, Dtype dtype) {
    return default_generator().uniform(shape, low, high, dtype);
}
Tensor normal(Shape const& shape, double mean, double std, Dtype dtype) {
    return default_generator().normal(shape, mean, std, dtype);
}
Tensor randint(int64_t low, int64_t high, Shape const& shape, Dtype dtype) {
    return default_generator().randint(low, high, shape, dtype);
}
Tensor bernoulli(double p, Shape const& shape) { return default_generator().bernoulli(p, shape); }
Tensor gumbel(Shape const& shape, Dtype dtype) { return default_generator().gumbel(shape, dtype); }
Tensor categorical(Tensor const& logits, int axis) { return default_generator().categorical(logits, axis); }
Tensor categorical(Tensor const& logits, int axis, int64_t num_samples) {
    return default_generator().categorical(logits, axis, num_samples);
}

}  // namespace platform::tensor::random
