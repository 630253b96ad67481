#include "platform/tensor/kernels/elementwise_driver.h"

#include <algorithm>
#include <cstring>

#include "platform/tensor/kernels/half.h"
#include "platform/tensor/kernels/strided.h"

namespace platform::tensor::kernels {
namespace {

// Elements per stack tile: small enough to stay in L1 next to the operands.
constexpr int64_t kTile = 256;

// Copies n elements of `size` bytes from a strided source into a packed tile.
void gather(char* dst, char const* src, int64_t stride, size_t size, int64_t n) {
    switch (size) {
    case 1: for (int64_t i = 0; i < n; ++i) dst[i] = src[i * stride]; break;
    case 2: for (int64_t i = 0; i < n; ++i) std::memcpy(dst + 2 * i, src + i * stride, 2); break;
    case 4: for (int64_t i = 0; i < n; ++i) std::memcpy(dst + 4 * i, src + i * stride, 4); break;
    default: for (int64_t i = 0; i < n; ++i) std::memcpy(dst + size * i, src + i * stride, size); break;
    }
}

void scatter(char* dst, int64_t stride, char const* src, size_t size, int64_t n) {
    switch (size) {
    case 1: for (int64_t i = 0; i < n; ++i) dst[i * stride] = src[i]; break;
    case 2: for (int64_t i = 0; i < n; ++i) std::memcpy(dst + i * stride, src + 2 * i, 2); break;
    case 4: for (int64_t i = 0; i < n; ++i) std::memcpy(dst + i * stride, src + 4 * i, 4); break;
    default: for (int64_t i = 0; i < n; ++i) std::memcpy(dst + i * stride, src + size * i, size); break;
    }
}

// One operand of a run: loads n elements starting at p (byte stride s) into the compute type.
struct Operand {
    Dtype stored, work;
    size_t stored_size, work_size;

    bool direct(int64_t s) const { return stored == work && s == int64_t(work_size); }
    void load(char* tile, char const* p, int64_t s, int64_t n) const {
        if (stored == work) gather(tile, p, s, work_size, n);
        else widen(stored, p, s / int64_t(stored_size), reinterpret_cast<float*>(tile), n);
    }
    void store(char* p, int64_t s, char const* tile, int64_t n) const {
        if (stored == work) scatter(p, s, tile, work_size, n);
        else narrow(stored, reinterpret_cast<float const*>(tile), p, s / int64_t(stored_size), n);
    }
};

Operand operand(Dtype stored, Dtype work) {
    TENSOR_CHECK(loads_directly(stored, work), "elementwise kernel of {} fed {}", dtype_name(work), dtype_name(stored));
    return {stored, work, dtype_size(stored), dtype_size(work)};
}

struct UnaryCtx {
    UnaryKernel kernel;
    Operand out, x;
};

void unary_run(void* c, std::array<char*, 2> p, int64_t n, std::array<int64_t, 2> s) {
    auto const& ctx = *static_cast<UnaryCtx const*>(c);
    bool od = ctx.out.direct(s[0]), xd = ctx.x.direct(s[1]);
    if (od && xd) {
        ctx.kernel(p[0], p[1], n);
        return;
    }
    alignas(64) char xt[kTile * 8], ot[kTile * 8];
    for (int64_t i = 0; i < n; i += kTile) {
        int64_t m = std::min(kTile, n - i);
        char const* xp = p[1] + i * s[1];
        if (!xd) {
            ctx.x.load(xt, xp, s[1], m);
            xp = xt;
        }
        char* op = od ? p[0] + i * s[0] : ot;
        ctx.kernel(op, xp, m);
        if (!od) ctx.out.store(p[0] + i * s[0], s[0], ot, m);
    }
}

struct BinaryCtx {
    BinaryKernel kernel;
    Operand out, a, b;
};

void binary_run(void* c, std::array<char*, 3> p, int64_t n, std::array<int64_t, 3> s) {
    auto const& ctx = *static_cast<BinaryCtx const*>(c);
    bool od = ctx.out.direct(s[0]);
    // Broadcast operands (stride 0) pass one value; unit-stride ones of the compute type pass
    // straight through; the rest go through tiles.
    alignas(64) char at[kTile * 8], bt[kTile * 8], ot[kTile * 8], aone[8], bone[8];
    char const* a0 = p[1];
    char const* b0 = p[2];
    bool ab = s[1] == 0, bb = s[2] == 0;
    if (ab && ctx.a.stored != ctx.a.work) {
        ctx.a.load(aone, p[1], 0, 1);
        a0 = aone;
    }
    if (bb && ctx.b.stored != ctx.b.work) {
        ctx.b.load(bone, p[2], 0, 1);
        b0 = bone;
    }
    bool ad = ab || ctx.a.direct(s[1]), bd = bb || ctx.b.direct(s[2]);
    if (od && ad && bd) {
        ctx.kernel(p[0], a0, ab ? 0 : 1, b0, bb ? 0 : 1, n);
        return;
    }
    for (int64_t i = 0; i < n; i += kTile) {
        int64_t m = std::min(kTile, n - i);
        char const* ap = ab ? a0 : p[1] + i * s[1];
        char const* bp = bb ? b0 : p[2] + i * s[2];
        if (!ad) {
            ctx.a.load(at, ap, s[1], m);
            ap = at;
        }
        if (!bd) {
            ctx.b.load(bt, bp, s[2], m);
            bp = bt;
        }
        char* op = od ? p[0] + i * s[0] : ot;
        ctx.kernel(op, ap, ab ? 0 : 1, bp, bb ? 0 : 1, m);
        if (!od) ctx.out.store(p[0] + i * s[0], s[0], ot, m);
    }
}

}  // namespace

void run_unary(Tensor const& out, Dtype result, Tensor const& x, Dtype work, UnaryKernel kernel, bool parallel) {
    UnaryCtx ctx{kernel, operand(out.dtype(), result), operand(x.dtype(), work)};
    for_each_strided_erased<2>(out.shape(), {static_cast<char*>(out.raw_data()), static_cast<char*>(x.raw_data())},
                               {byte_strides(out), broadcast_byte_strides(x, out.shape())}, unary_run, &ctx, parallel);
}

void run_binary(Tensor const& out, Dtype result, Tensor const& a, Tensor const& b, Dtype work, BinaryKernel kernel,
                bool parallel) {
    BinaryCtx ctx{kernel, operand(out.dtype(), result), operand(a.dtype(), work), operand(b.dtype(), work)};
    for_each_strided_erased<3>(out.shape(),
                               {static_cast<char*>(out.raw_data()), static_cast<char*>(a.raw_data()),
                                static_cast<char*>(b.raw_data())},
                               {byte_strides(out), broadcast_byte_strides(a, out.shape()),
                                broadcast_byte_strides(b, out.shape())},
                               binary_run, &ctx, parallel);
}

}  // namespace platform::tensor::kernels
