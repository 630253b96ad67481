#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "platform/media/composite.h"

// The node interface behind composite::Recipe. Nodes evaluate runs of points along a line (a
// row of output pixel centres mapped through the transforms above them), four floats per point.
namespace platform::media::composite {

// Points (x0 + i·dx, y0 + i·dy) for i in [0, n).
struct Span {
    double x0 = 0, y0 = 0, dx = 1, dy = 0;
    int n = 0;
    Span sub(int i0, int i1) const { return {x0 + i0 * dx, y0 + i0 * dy, dx, dy, i1 - i0}; }
};

// Per-thread float buffers for the nodes' intermediate runs, reused from frame to frame.
class Scratch {
public:
    class Lease {
    public:
        Lease(Scratch& s, int pixels) : m_s(s), m_data(s.acquire(pixels)) {}
        ~Lease() { --m_s.m_depth; }
        Lease(Lease const&) = delete;
        Lease& operator=(Lease const&) = delete;
        float* data() const { return m_data; }

    private:
        Scratch& m_s;
        float* m_data;
    };

private:
    float* acquire(int pixels);
    std::vector<std::vector<float>> m_buffers;
    std::size_t m_depth = 0;
};

class Node {
public:
    virtual ~Node() = default;
    // Every point outside the extent evaluates to transparent.
    virtual Rect extent() const = 0;
    // Work done once per render before the rows start (an Nv12 picture's conversion).
    virtual void prepare() const {}
    // Premultiplied RGBA (0..255 floats) of the n points into out[0 .. 4n).
    virtual void eval(Span const& s, Sampling sampling, float* out, Scratch& scratch) const = 0;
};

// The run [i0, i1) of the span's points inside the rectangle.
std::pair<int, int> span_range(Span const& s, Rect const& r);

}  // namespace platform::media::composite
