#!/usr/bin/python3
"""Writes the tensor library's golden files (testdata/tensor/*.safetensors and *.npz).

Inputs come from fixed seeds; expected outputs from NumPy and PyTorch (Debian's python3-numpy
and python3-torch). Each file holds "in.*" tensors and "out.*" references for one group of ops.
Run: /usr/bin/python3 scripts/golden/tensor_goldens.py
"""
import json
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from safetensors_io import write_safetensors  # noqa: E402

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testdata", "tensor")
rng = np.random.default_rng(20261226)
torch.manual_seed(0)


def f32(*shape, lo=-2.0, hi=2.0):
    return rng.uniform(lo, hi, size=shape).astype(np.float32)


def t(a):
    return torch.from_numpy(np.ascontiguousarray(a))


def elementwise():
    x = f32(5, 7, 9)
    y = f32(7, 1, lo=0.5, hi=3.0)
    pos = np.abs(x) + np.float32(0.1)
    tx = t(x)
    out = {
        "in.x": x, "in.y": y, "in.pos": pos,
        "out.add": x + y, "out.sub": x - y, "out.mul": x * y, "out.div": x / y,
        "out.pow": np.power(pos, y), "out.maximum": np.maximum(x, y), "out.minimum": np.minimum(x, y),
        "out.floor_divide": np.floor_divide(x, y), "out.remainder": np.remainder(x, y),
        "out.arctan2": np.arctan2(x, y),
        "out.exp": np.exp(x), "out.log": np.log(pos), "out.log10": np.log10(pos), "out.sqrt": np.sqrt(pos),
        "out.rsqrt": (1 / np.sqrt(pos)).astype(np.float32), "out.tanh": np.tanh(x),
        "out.sin": np.sin(x), "out.cos": np.cos(x), "out.abs": np.abs(x), "out.square": np.square(x),
        "out.floor": np.floor(x), "out.ceil": np.ceil(x), "out.round": np.round(x * 3), "out.sign": np.sign(x),
        "out.sigmoid": torch.sigmoid(tx).numpy(), "out.erf": torch.erf(tx).numpy(),
        "out.gelu": F.gelu(tx).numpy(), "out.gelu_tanh": F.gelu(tx, approximate="tanh").numpy(),
        "out.silu": F.silu(tx).numpy(), "out.mish": F.mish(tx).numpy(), "out.softplus": F.softplus(tx).numpy(),
        "out.elu": F.elu(tx).numpy(), "out.relu6": F.relu6(tx).numpy(),
        "out.leaky_relu": F.leaky_relu(tx, 0.01).numpy(),
        "out.erfinv": torch.erfinv(t(x / 2.5)).numpy(),
        "out.greater": x > y, "out.equal_int": np.equal(np.round(x).astype(np.int32), 1),
        "out.where": np.where(x > y, x, y),
        "out.clip": np.clip(x, -0.5, 0.75),
        # Reductions and scans.
        "out.sum_all": np.array(x.astype(np.float64).sum(), dtype=np.float32),
        "out.sum_1": x.sum(axis=1), "out.sum_02": x.sum(axis=(0, 2)), "out.mean_2": x.mean(axis=2),
        "out.var_1": x.var(axis=1), "out.var_all": np.array(x.var(), dtype=np.float32),
        "out.max_0": x.max(axis=0), "out.min_2": x.min(axis=2), "out.prod_1": x.prod(axis=1),
        "out.argmax_2": x.argmax(axis=2).astype(np.int32), "out.argmin_1": x.argmin(axis=1).astype(np.int32),
        "out.logsumexp_2": torch.logsumexp(tx, 2).numpy(), "out.softmax_1": torch.softmax(tx, 1).numpy(),
        "out.log_softmax_2": torch.log_softmax(tx, 2).numpy(),
        "out.cumsum_1": np.cumsum(x, axis=1), "out.cumsum_rev_2": np.flip(np.cumsum(np.flip(x, 2), axis=2), 2),
        "out.sort_2": np.sort(x, axis=2), "out.argsort_1": np.argsort(x, axis=1, kind="stable").astype(np.int32),
        "out.norm_2": np.sqrt((x * x).sum(axis=2)),
    }
    # Strided and transposed inputs: the C++ side takes these views of in.x itself.
    xt = np.transpose(x, (2, 0, 1))
    out["out.exp_transposed"] = np.exp(xt)
    out["out.add_strided"] = x[:, ::2, 1::3] + y[::2]
    out["out.sum_transposed_0"] = xt.sum(axis=0)
    write_safetensors(os.path.join(OUT, "tensor_elementwise.safetensors"), out)


def conversions():
    vals = np.array([1e10, -1e10, 65504, 65519, 65520, 1 / 3, 1e-8, 6e-5, -2.5e-7, 0.1, 1 + 2 ** -8, 3.14159,
                     float("inf"), -0.0], dtype=np.float32)
    bf = torch.from_numpy(vals).to(torch.bfloat16).to(torch.float32).numpy()
    out = {"in.values": vals, "out.f16": vals.astype(np.float16).astype(np.float32), "out.bf16": bf,
           "out.i32": np.array([-3.7, 2.9, -0.5, 100.2], dtype=np.float32).astype(np.int32)}
    write_safetensors(os.path.join(OUT, "tensor_conversions.safetensors"), out)


def linalg():
    a = f32(2, 1, 5, 6)
    b = f32(3, 6, 4)
    w = f32(37, 29)
    x = f32(3, 13, 37)
    v = f32(96)
    wv = f32(131, 96)
    out = {"in.a": a, "in.b": b, "in.w": w, "in.x": x, "in.v": v, "in.wv": wv,
           "out.batched": np.matmul(a, b), "out.x_w": np.matmul(x, w), "out.wv_v": wv @ v,
           "out.wT": np.matmul(x[0].T.copy().T, w)}
    write_safetensors(os.path.join(OUT, "tensor_linalg.safetensors"), out)


def numpy_sdpa(q, k, v, scale, mask=None, causal=False):
    b, h, l, d = q.shape
    hkv = k.shape[1]
    k = np.repeat(k, h // hkv, axis=1)
    v = np.repeat(v, h // hkv, axis=1)
    s = (q.astype(np.float64) @ np.swapaxes(k, -1, -2).astype(np.float64)) * scale
    if causal:
        sk = k.shape[2]
        allowed = np.arange(sk)[None, :] <= np.arange(l)[:, None] + (sk - l)
        s = np.where(allowed, s, -np.inf)
    if mask is not None:
        s = np.where(mask, s, -np.inf) if mask.dtype == np.bool_ else s + mask
    s = s - s.max(axis=-1, keepdims=True)
    p = np.exp(s)
    p /= p.sum(axis=-1, keepdims=True)
    return (p @ v.astype(np.float64)).astype(np.float32)


def rope_numpy(x, dims, traditional, base, scale, offset):
    l = x.shape[-2]
    half = dims // 2
    inv = base ** (-np.arange(0, half, dtype=np.float64) * 2 / dims)
    pos = (np.arange(l) + offset) * scale
    theta = pos[:, None] * inv[None, :]
    c, s = np.cos(theta), np.sin(theta)
    y = x.astype(np.float64).copy()
    if traditional:
        a, b = x[..., 0:dims:2], x[..., 1:dims:2]
        y[..., 0:dims:2] = a * c - b * s
        y[..., 1:dims:2] = a * s + b * c
    else:
        a, b = x[..., :half], x[..., half:dims]
        y[..., :half] = a * c - b * s
        y[..., half:dims] = a * s + b * c
    return y.astype(np.float32)


def nn():
    x = f32(2, 5, 24)
    w = f32(24, lo=0.5, hi=1.5)
    bias = f32(24)
    tx = t(x)
    out = {"in.x": x, "in.w": w, "in.b": bias,
           "out.layer_norm": F.layer_norm(tx, (24,), t(w), t(bias), 1e-5).numpy(),
           "out.layer_norm_plain": F.layer_norm(tx, (24,), None, None, 1e-6).numpy(),
           "out.rms_norm": (x / np.sqrt((x * x).mean(-1, keepdims=True) + 1e-6) * w).astype(np.float32)}
    # Group norm over channels-last [B, T, C] with 4 groups: torch wants [B, C, T].
    gn = F.group_norm(tx.permute(0, 2, 1), 4, t(w), t(bias), 1e-5).permute(0, 2, 1).contiguous()
    out["out.group_norm"] = gn.numpy()
    rm, rv = f32(24), f32(24, lo=0.5, hi=2.0)
    out["in.running_mean"], out["in.running_var"] = rm, rv
    out["out.batch_norm"] = F.batch_norm(tx.permute(0, 2, 1), t(rm), t(rv), t(w), t(bias), False, 0.0,
                                         1e-5).permute(0, 2, 1).contiguous().numpy()
    # RoPE on [B, H, L, D] = [1, 3, 7, 16], rotating 12 of 16 features.
    rx = f32(1, 3, 7, 16)
    out["in.rope_x"] = rx
    out["out.rope"] = rope_numpy(rx, 12, False, 10000.0, 1.0, 5)
    out["out.rope_traditional"] = rope_numpy(rx, 16, True, 500.0, 0.5, 0)
    # Attention: grouped heads, causal with more keys than queries, bool and additive masks.
    q, k, v = f32(2, 4, 5, 8), f32(2, 2, 9, 8), f32(2, 2, 9, 6)
    bm = rng.uniform(size=(2, 1, 5, 9)) > 0.3
    bm[..., 0] = True
    am = f32(5, 9)
    out.update({"in.q": q, "in.k": k, "in.v": v, "in.bool_mask": bm, "in.add_mask": am,
                "out.sdpa": numpy_sdpa(q, k, v, 0.35), "out.sdpa_causal": numpy_sdpa(q, k, v, 0.35, causal=True),
                "out.sdpa_bool": numpy_sdpa(q, k, v, 0.35, mask=bm),
                "out.sdpa_additive": numpy_sdpa(q, k, v, 0.35, mask=am)})
    # Convolutions, channels-last on our side.
    cx = f32(2, 23, 6)
    cw = f32(8, 3, 6)
    cwg = f32(8, 5, 3)
    dw = f32(6, 7, 1)
    tcx = t(cx).permute(0, 2, 1)
    def c1(wt, stride, padding, dilation, groups):
        return F.conv1d(tcx, t(wt).permute(0, 2, 1), None, stride, padding, dilation, groups).permute(0, 2, 1).contiguous().numpy()
    out.update({"in.cx": cx, "in.cw": cw, "in.cwg": cwg, "in.dw": dw,
                "out.conv1d_s1p1": c1(cw, 1, 1, 1, 1), "out.conv1d_s2p1": c1(cw, 2, 1, 1, 1),
                "out.conv1d_d2g2": c1(cwg, 1, 2, 2, 2), "out.conv1d_depthwise": c1(dw, 3, 3, 1, 6)})
    x2 = f32(2, 9, 7, 3)
    w2 = f32(4, 3, 3, 3)
    out.update({"in.x2": x2, "in.w2": w2,
                "out.conv2d": F.conv2d(t(x2).permute(0, 3, 1, 2), t(w2).permute(0, 3, 1, 2), None, (2, 1),
                                       (1, 1)).permute(0, 2, 3, 1).contiguous().numpy()})
    # Transposed conv: ours [Cout, K, Cin/g], torch [Cin, Cout/g, K].
    tw = f32(5, 7, 6)
    ttw = t(tw).permute(2, 0, 1).contiguous()
    out["in.tw"] = tw
    out["out.conv_transpose1d"] = F.conv_transpose1d(tcx, ttw, None, 3, 2).permute(0, 2, 1).contiguous().numpy()
    twg = f32(6, 4, 3)  # groups 2: Cout 6 (3 per group), Cin/g 3
    ttwg = torch.zeros(6, 3, 4)
    for g in range(2):
        for c in range(3):
            for co in range(3):
                ttwg[g * 3 + c, co, :] = t(twg)[g * 3 + co, :, c]
    out["in.twg"] = twg
    out["out.conv_transpose1d_g2"] = F.conv_transpose1d(tcx, ttwg, None, 2, 1, 1, 2, 1).permute(0, 2, 1).contiguous().numpy()
    # LSTM.
    lstm = torch.nn.LSTM(6, 5, batch_first=True)
    with torch.no_grad():
        hs, (hn, cn) = lstm(t(cx))
    out.update({"in.lstm_wx": lstm.weight_ih_l0.detach().numpy(), "in.lstm_wh": lstm.weight_hh_l0.detach().numpy(),
                "in.lstm_bias": (lstm.bias_ih_l0 + lstm.bias_hh_l0).detach().numpy(),
                "out.lstm_h": hs.numpy(), "out.lstm_c_last": cn[0].numpy()})
    write_safetensors(os.path.join(OUT, "tensor_nn.safetensors"), out)


E2M1 = np.array([0, 0.5, 1, 1.5, 2, 3, 4, 6, -0.0, -0.5, -1, -1.5, -2, -3, -4, -6], dtype=np.float32)


def unpack(packed, bits):
    per = 32 // bits
    shifts = (np.arange(per, dtype=np.uint32) * bits)
    vals = (packed[..., None] >> shifts) & np.uint32((1 << bits) - 1)
    return vals.reshape(*packed.shape[:-1], packed.shape[-1] * per)


def quantized():
    out = {}
    x = f32(3, 128)
    for bits in (4, 8):
        g = 64 if bits == 4 else 32
        packed = rng.integers(0, 2 ** 32, size=(40, 128 * bits // 32), dtype=np.uint32)
        scales = f32(40, 128 // g, lo=0.01, hi=0.1)
        biases = f32(40, 128 // g, lo=-0.5, hi=0.5)
        q = unpack(packed, bits).astype(np.float32)
        w = q * np.repeat(scales, g, axis=1) + np.repeat(biases, g, axis=1)
        out.update({f"in.w{bits}": packed, f"in.s{bits}": scales, f"in.b{bits}": biases,
                    f"out.deq{bits}": w, f"out.qmm{bits}": x @ w.T})
    packed = rng.integers(0, 2 ** 32, size=(40, 16), dtype=np.uint32)
    e8 = rng.integers(120, 131, size=(40, 4), dtype=np.uint8)
    w = E2M1[unpack(packed, 4)] * np.repeat(np.ldexp(np.float32(1), e8.astype(np.int32) - 127), 32, axis=1)
    out.update({"in.x": x, "in.wmx": packed, "in.smx": e8, "out.deqmx": w.astype(np.float32),
                "out.qmmmx": (x @ w.T).astype(np.float32)})
    write_safetensors(os.path.join(OUT, "tensor_quantized.safetensors"), out)


def ffts():
    x = f32(3, 400)
    long = f32(2, 1500)
    z = (f32(2, 16, 5) + 1j * f32(2, 16, 5)).astype(np.complex64)
    out = {"in.x": x, "in.long": long,
           "in.z_re": np.ascontiguousarray(z.real), "in.z_im": np.ascontiguousarray(z.imag),
           "out.rfft400_re": np.fft.rfft(x).real.astype(np.float32),
           "out.rfft400_im": np.fft.rfft(x).imag.astype(np.float32),
           "out.rfft1920_re": np.fft.rfft(long, n=1920).real.astype(np.float32),
           "out.rfft1920_im": np.fft.rfft(long, n=1920).imag.astype(np.float32),
           "out.rfft512_re": np.fft.rfft(long, n=512).real.astype(np.float32),
           "out.irfft400": np.fft.irfft(np.fft.rfft(x), n=400).astype(np.float32),
           "out.fft16_re": np.fft.fft(z, axis=1).real.astype(np.float32),
           "out.fft16_im": np.fft.fft(z, axis=1).imag.astype(np.float32),
           "out.ifft16_re": np.fft.ifft(z, axis=1).real.astype(np.float32),
           "out.ifft16_im": np.fft.ifft(z, axis=1).imag.astype(np.float32)}
    write_safetensors(os.path.join(OUT, "tensor_fft.safetensors"), out)


def npz():
    a = np.arange(12, dtype=np.float32).reshape(3, 4) / 7
    h = (np.arange(6, dtype=np.float16) - 2.5)
    i = np.array([[1, -2], [3, 2 ** 40]], dtype=np.int64)
    fo = np.asfortranarray(np.arange(6, dtype=np.float32).reshape(2, 3))
    np.savez(os.path.join(OUT, "tensor_arrays.npz"), a=a, h=h, i=i, fortran=fo)
    np.savez_compressed(os.path.join(OUT, "tensor_arrays_compressed.npz"), a=a, h=h, i=i, fortran=fo)


def bad_files():
    good = {"w": np.arange(6, dtype=np.float32).reshape(2, 3)}
    path = os.path.join(OUT, "tensor_good.safetensors")
    write_safetensors(path, good)
    data = open(path, "rb").read()
    with open(os.path.join(OUT, "tensor_truncated.safetensors"), "wb") as f:
        f.write(data[:-5])
    # The header claims a 3x3 tensor over 24 bytes of data.
    write_safetensors(os.path.join(OUT, "tensor_lying_header.safetensors"), {},
                      raw={"w": ("F32", [3, 3], np.arange(6, dtype=np.float32).tobytes())})


def bf16_raw(a):
    """(dtype, shape, bytes) of a float32 array rounded to bfloat16 by PyTorch."""
    b = torch.from_numpy(np.ascontiguousarray(a)).to(torch.bfloat16)
    return ("BF16", list(b.shape), b.view(torch.int16).numpy().tobytes())


def mixed():
    """Half-precision weights and activations, attention weights: PyTorch f32 on the widened values."""
    x = f32(9, 37)
    w = f32(45, 37)
    w16 = w.astype(np.float16)
    wb = torch.from_numpy(w).to(torch.bfloat16)
    q = f32(2, 3, 5, 8)
    k = f32(2, 3, 7, 8)
    mask = rng.uniform(size=(5, 7)) > 0.3
    mask[:, 0] = True
    scores = (t(q) @ t(k).transpose(-1, -2)) * 0.35
    scores = scores.masked_fill(~t(mask), float("-inf"))
    out = {
        "in.x": x, "in.w16": w16, "in.q": q, "in.k": k, "in.mask": mask,
        "out.x_w16t": (t(x) @ t(w16).float().T).numpy(),
        "out.x_wbt": (t(x) @ wb.float().T).numpy(),
        "out.x_w16": (t(x) @ t(w16[:37]).float()).numpy(),
        "out.gelu_w16": F.gelu(t(w16).float()).numpy(),
        "out.layer_norm_w16": F.layer_norm(t(w16).float(), (37,), eps=1e-5).numpy(),
        "out.softmax_wb": torch.softmax(wb.float(), dim=-1).numpy(),
        "out.attn_weights": torch.softmax(scores, dim=-1).numpy(),
        "out.attn_scores": scores.numpy(),
    }
    write_safetensors(os.path.join(OUT, "tensor_mixed.safetensors"), out, raw={"in.wb": bf16_raw(w)})


if __name__ == "__main__" and sys.argv[1:] == ["mixed"]:
    mixed()
    sys.exit(0)


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    elementwise()
    conversions()
    linalg()
    nn()
    quantized()
    ffts()
    npz()
    bad_files()
    mixed()
    for name in sorted(os.listdir(OUT)):
        print(name, os.path.getsize(os.path.join(OUT, name)))
