// The three STFT kernels: each WGSL text next to the C++ body the emulated compute client runs.
// The two must say the same thing; change them together.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "morvel/audio/fused_stft.h"

namespace morvel::tensor_audio::fused_ops {

using platform::compute::Invocation;
using platform::compute::Workgroup;

// ---- frame, extend and window ------------------------------------------------------------------

namespace {
constexpr char kFrameWinWgsl[] = R"wgsl(
@group(0) @binding(0) var<storage, read> signal_buf: array<f32>;
@group(0) @binding(1) var<storage, read> window_buf: array<f32>;
@group(0) @binding(2) var<storage, read_write> frames_buf: array<f32>;
@group(0) @binding(3) var<storage, read> params: array<u32>;

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
    let L = params[0];
    let N = params[1];
    let F = params[2];
    let hop = params[3];
    let pad = params[4];
    let mode = params[5];
    let center = params[6];
    let n = gid.x;
    let f = gid.y;
    if (n >= N || f >= F) {
        return;
    }
    var i: i32 = i32(f * hop + n);
    if (center != 0u) {
        i = i - i32(pad);
    }
    let li = i32(L);
    var s: f32 = 0.0;
    if (i >= 0 && i < li) {
        s = signal_buf[u32(i)];
    } else if (mode == 0u) {
        var j: i32 = i;
        loop {
            if (j < 0) {
                j = -j;
            } else if (j > li - 1) {
                j = 2 * (li - 1) - j;
            } else {
                break;
            }
        }
        s = signal_buf[u32(j)];
    } else if (mode == 2u) {
        s = signal_buf[u32(clamp(i, 0, li - 1))];
    } else if (mode == 3u) {
        var j: i32 = i % li;
        if (j < 0) {
            j = j + li;
        }
        s = signal_buf[u32(j)];
    }
    frames_buf[f * N + n] = s * window_buf[n];
}
)wgsl";
}  // namespace

std::string_view StftFrameWinKernel::wgsl() const { return kFrameWinWgsl; }

void StftFrameWinKernel::run(Workgroup& group) const {
    auto const signal = group.binding(0).as<float const>();
    auto const window = group.binding(1).as<float const>();
    auto const frames = group.binding(2).as<float>();
    auto const params = group.binding(3).as<uint32_t const>();
    uint32_t const L = params[0], N = params[1], F = params[2], hop = params[3], pad = params[4],
                   mode = params[5], center = params[6];
    group.invocations([&](Invocation const& inv) {
        uint32_t const n = inv.global_id.x, f = inv.global_id.y;
        if (n >= N || f >= F) return;
        int32_t i = int32_t(f * hop + n);
        if (center != 0) i -= int32_t(pad);
        int32_t const li = int32_t(L);
        float s = 0.0f;
        if (i >= 0 && i < li) {
            s = signal[size_t(i)];
        } else if (mode == 0) {
            int32_t j = i;
            for (;;) {
                if (j < 0)
                    j = -j;
                else if (j > li - 1)
                    j = 2 * (li - 1) - j;
                else
                    break;
            }
            s = signal[size_t(j)];
        } else if (mode == 2) {
            s = signal[size_t(std::clamp(i, 0, li - 1))];
        } else if (mode == 3) {
            int32_t j = i % li;
            if (j < 0) j += li;
            s = signal[size_t(j)];
        }
        frames[size_t(f) * N + n] = s * window[n];
    });
}

// ---- direct one-sided DFT ----------------------------------------------------------------------

namespace {
constexpr char kDirectWgsl[] = R"wgsl(
@group(0) @binding(0) var<storage, read_write> frames_buf: array<f32>;
@group(0) @binding(1) var<storage, read_write> y_buf: array<f32>;
@group(0) @binding(2) var<storage, read> params: array<u32>;

const TWO_PI: f32 = 6.283185307179586;

@compute @workgroup_size(32, 8, 1)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
    let F = params[0];
    let N = params[1];
    if ((N & 1u) != 0u) {
        return;
    }
    let m = N / 2u;
    let K = m + 1u;
    let k = gid.x;
    let f = gid.y;
    if (f >= F || k >= K) {
        return;
    }
    let base = f * N;
    let out = f * 2u * K + 2u * k;
    if (k == 0u) {
        var acc: f32 = 0.0;
        for (var n: u32 = 0u; n < N; n = n + 1u) {
            acc = acc + frames_buf[base + n];
        }
        y_buf[out] = acc;
        y_buf[out + 1u] = 0.0;
        return;
    }
    if (k == m) {
        var acc: f32 = 0.0;
        var sgn: f32 = 1.0;
        for (var n: u32 = 0u; n < N; n = n + 1u) {
            acc = acc + sgn * frames_buf[base + n];
            sgn = -sgn;
        }
        y_buf[out] = acc;
        y_buf[out + 1u] = 0.0;
        return;
    }
    let theta = (TWO_PI * f32(k)) / f32(N);
    let step_re = cos(theta);
    let step_im = -sin(theta);
    var rot_re: f32 = 1.0;
    var rot_im: f32 = 0.0;
    var acc_re: f32 = 0.0;
    var acc_im: f32 = 0.0;
    var c_re: f32 = 0.0;
    var c_im: f32 = 0.0;
    for (var n: u32 = 0u; n < N; n = n + 1u) {
        let x = frames_buf[base + n];
        let yr = x * rot_re - c_re;
        let tr = acc_re + yr;
        c_re = (tr - acc_re) - yr;
        acc_re = tr;
        let yi = x * rot_im - c_im;
        let ti = acc_im + yi;
        c_im = (ti - acc_im) - yi;
        acc_im = ti;
        let nr = rot_re * step_re - rot_im * step_im;
        let ni = rot_re * step_im + rot_im * step_re;
        rot_re = nr;
        rot_im = ni;
    }
    y_buf[out] = acc_re;
    y_buf[out + 1u] = acc_im;
}
)wgsl";
}  // namespace

std::string_view RfftDirectEvenKernel::wgsl() const { return kDirectWgsl; }

void RfftDirectEvenKernel::run(Workgroup& group) const {
    auto const frames = group.binding(0).as<float const>();
    auto const y = group.binding(1).as<float>();
    auto const params = group.binding(2).as<uint32_t const>();
    uint32_t const F = params[0], N = params[1];
    if (N % 2 != 0) return;
    uint32_t const m = N / 2, K = m + 1;
    // The compensated sums rely on strict float semantics: this file is never built with
    // -ffast-math, which would reassociate them away.
    group.invocations([&](Invocation const& inv) {
        uint32_t const k = inv.global_id.x, f = inv.global_id.y;
        if (f >= F || k >= K) return;
        float const* x = frames.data() + size_t(f) * N;
        size_t const out = size_t(f) * 2 * K + 2 * size_t(k);
        if (k == 0) {
            float acc = 0.0f;
            for (uint32_t n = 0; n < N; ++n) acc += x[n];
            y[out] = acc;
            y[out + 1] = 0.0f;
            return;
        }
        if (k == m) {
            float acc = 0.0f, sgn = 1.0f;
            for (uint32_t n = 0; n < N; ++n) {
                acc += sgn * x[n];
                sgn = -sgn;
            }
            y[out] = acc;
            y[out + 1] = 0.0f;
            return;
        }
        float const theta = (float(6.283185307179586) * float(k)) / float(N);
        float const step_re = std::cos(theta), step_im = -std::sin(theta);
        float rot_re = 1.0f, rot_im = 0.0f;
        float acc_re = 0.0f, acc_im = 0.0f, c_re = 0.0f, c_im = 0.0f;
        for (uint32_t n = 0; n < N; ++n) {
            float const yr = x[n] * rot_re - c_re;
            float const tr = acc_re + yr;
            c_re = (tr - acc_re) - yr;
            acc_re = tr;
            float const yi = x[n] * rot_im - c_im;
            float const ti = acc_im + yi;
            c_im = (ti - acc_im) - yi;
            acc_im = ti;
            float const nr = rot_re * step_re - rot_im * step_im;
            float const ni = rot_re * step_im + rot_im * step_re;
            rot_re = nr;
            rot_im = ni;
        }
        y[out] = acc_re;
        y[out + 1] = acc_im;
    });
}

// ---- radix-2 FFT in workgroup memory -----------------------------------------------------------

namespace {
constexpr char kStockhamWgsl[] = R"wgsl(
@group(0) @binding(0) var<storage, read_write> frames_buf: array<f32>;
@group(0) @binding(1) var<storage, read_write> y_buf: array<f32>;
@group(0) @binding(2) var<storage, read> params: array<u32>;

const MAX_N: u32 = 2048u;
const TWO_PI: f32 = 6.283185307179586;
var<workgroup> shared_re: array<f32, 2048>;
var<workgroup> shared_im: array<f32, 2048>;

fn reverse_bits(v: u32, bits: u32) -> u32 {
    var r: u32 = 0u;
    var x: u32 = v;
    for (var b: u32 = 0u; b < bits; b = b + 1u) {
        r = (r << 1u) | (x & 1u);
        x = x >> 1u;
    }
    return r;
}

@compute @workgroup_size(128, 1, 1)
fn main(@builtin(workgroup_id) wid: vec3<u32>,
        @builtin(local_invocation_index) t: u32,
        @builtin(num_workgroups) nwg: vec3<u32>) {
    let F = params[0];
    let N = params[1];
    if (N == 0u || N > MAX_N || (N & (N - 1u)) != 0u) {
        return;
    }
    let m = N / 2u;
    let K = m + 1u;
    let bits = firstTrailingBit(N);
    var f: u32 = wid.x;
    loop {
        if (f >= F) {
            break;
        }
        for (var i: u32 = t; i < N; i = i + 128u) {
            shared_re[i] = frames_buf[f * N + i];
            shared_im[i] = 0.0;
        }
        workgroupBarrier();
        var len: u32 = N;
        loop {
            if (len < 2u) {
                break;
            }
            let half = len / 2u;
            let base_angle = -TWO_PI / f32(len);
            for (var k0: u32 = t; k0 < half; k0 = k0 + 128u) {
                let ang = f32(k0) * base_angle;
                let c = cos(ang);
                let s = sin(ang);
                for (var start: u32 = 0u; start < N; start = start + len) {
                    let i0 = start + k0;
                    let i1 = i0 + half;
                    let ur = shared_re[i0];
                    let ui = shared_im[i0];
                    let vr = shared_re[i1];
                    let vi = shared_im[i1];
                    shared_re[i0] = ur + vr;
                    shared_im[i0] = ui + vi;
                    let dr = ur - vr;
                    let di = ui - vi;
                    shared_re[i1] = dr * c - di * s;
                    shared_im[i1] = dr * s + di * c;
                }
            }
            workgroupBarrier();
            len = half;
        }
        for (var kb: u32 = t; kb <= m; kb = kb + 128u) {
            let src = reverse_bits(kb, bits);
            y_buf[f * 2u * K + 2u * kb] = shared_re[src];
            y_buf[f * 2u * K + 2u * kb + 1u] = shared_im[src];
        }
        workgroupBarrier();
        f = f + nwg.x;
    }
}
)wgsl";

uint32_t reverse_bits(uint32_t v, uint32_t bits) {
    uint32_t r = 0;
    for (uint32_t b = 0; b < bits; ++b) {
        r = (r << 1) | (v & 1);
        v >>= 1;
    }
    return r;
}
}  // namespace

std::string_view RfftStockhamEvenKernel::wgsl() const { return kStockhamWgsl; }

void RfftStockhamEvenKernel::run(Workgroup& group) const {
    auto const frames = group.binding(0).as<float const>();
    auto const y = group.binding(1).as<float>();
    auto const params = group.binding(2).as<uint32_t const>();
    uint32_t const F = params[0], N = params[1];
    if (N == 0 || N > MAX_N || (N & (N - 1)) != 0) return;
    uint32_t const m = N / 2, K = m + 1;
    uint32_t const bits = uint32_t(__builtin_ctz(N));
    uint32_t const T = group.size().x;
    auto const re = group.shared<float>(0, MAX_N);
    auto const im = group.shared<float>(1, MAX_N);
    for (uint32_t f = group.id().x; f < F; f += group.count().x) {
        group.invocations([&](Invocation const& inv) {
            for (uint32_t i = inv.local_index; i < N; i += T) {
                re[i] = frames[size_t(f) * N + i];
                im[i] = 0.0f;
            }
        });
        for (uint32_t len = N; len >= 2; len /= 2) {
            uint32_t const half = len / 2;
            float const base_angle = -float(6.283185307179586) / float(len);
            group.invocations([&](Invocation const& inv) {
                for (uint32_t k0 = inv.local_index; k0 < half; k0 += T) {
                    float const ang = float(k0) * base_angle;
                    float const c = std::cos(ang), s = std::sin(ang);
                    for (uint32_t start = 0; start < N; start += len) {
                        uint32_t const i0 = start + k0, i1 = i0 + half;
                        float const ur = re[i0], ui = im[i0], vr = re[i1], vi = im[i1];
                        re[i0] = ur + vr;
                        im[i0] = ui + vi;
                        float const dr = ur - vr, di = ui - vi;
                        re[i1] = dr * c - di * s;
                        im[i1] = dr * s + di * c;
                    }
                }
            });
        }
        group.invocations([&](Invocation const& inv) {
            for (uint32_t kb = inv.local_index; kb <= m; kb += T) {
                uint32_t const src = reverse_bits(kb, bits);
                y[size_t(f) * 2 * K + 2 * kb] = re[src];
                y[size_t(f) * 2 * K + 2 * kb + 1] = im[src];
            }
        });
    }
}

}  // namespace morvel::tensor_audio::fused_ops
