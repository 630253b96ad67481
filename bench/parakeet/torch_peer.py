#!/usr/bin/python3
"""PyTorch CPU peer of bench_parakeet: the same FastConformer encoder (random weights, f32) on the
features of 60 s of audio. Prints "encoder <median seconds>". Usage: torch_peer.py THREADS REPEATS
"""
import math
import sys
import time

import torch
import torch.nn.functional as F

threads = int(sys.argv[1]) if len(sys.argv) > 1 else 8
repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
torch.set_num_threads(threads)
torch.manual_seed(0)
FRAMES, MELS, D, LAYERS, HEADS, CH, K = 6001, 128, 1024, 24, 8, 256, 9
DK = D // HEADS


def r(*shape):
    fan_in = math.prod(shape[1:]) if len(shape) > 1 else 50
    return torch.randn(*shape) / math.sqrt(fan_in)


pre = {"c0": r(CH, 1, 3, 3), "b0": r(CH), "dw1": r(CH, 1, 3, 3), "db1": r(CH), "pw1": r(CH, CH, 1, 1), "pb1": r(CH),
       "dw2": r(CH, 1, 3, 3), "db2": r(CH), "pw2": r(CH, CH, 1, 1), "pb2": r(CH), "out": r(D, CH * 16), "ob": r(D)}
layers = []
for _ in range(LAYERS):
    L = {n: r(*s) for n, s in {"f1a": (4 * D, D), "f1b": (D, 4 * D), "f2a": (4 * D, D), "f2b": (D, 4 * D),
                                "q": (D, D), "k": (D, D), "v": (D, D), "o": (D, D), "pos": (D, D),
                                "pw1": (2 * D, D, 1), "dw": (D, 1, K), "pw2": (D, D, 1)}.items()}
    L.update({"u": r(HEADS, DK), "bv": r(HEADS, DK), "rm": torch.zeros(D), "rv": torch.ones(D)})
    layers.append(L)
ones, zeros = torch.ones(D), torch.zeros(D)


def rel_shift(x):
    b, h, q, p = x.size()
    x = F.pad(x, (1, 0)).view(b, h, -1, q)
    return x[:, :, 1:].view(b, h, q, p)


def encoder(mel):
    x = F.relu(F.conv2d(mel[None, None], pre["c0"], pre["b0"], stride=2, padding=1))
    for i in (1, 2):
        x = F.conv2d(x, pre[f"dw{i}"], pre[f"db{i}"], stride=2, padding=1, groups=CH)
        x = F.relu(F.conv2d(x, pre[f"pw{i}"], pre[f"pb{i}"]))
    b, c, t, f = x.shape
    x = F.linear(x.transpose(1, 2).reshape(b, t, c * f), pre["out"], pre["ob"]) * math.sqrt(D)
    pos = torch.arange(t - 1, -t, -1.0)[:, None]
    div = torch.exp(torch.arange(0, D, 2.0) * -(math.log(10000.0) / D))
    pe = torch.zeros(2 * t - 1, D)
    pe[:, 0::2], pe[:, 1::2] = torch.sin(pos * div), torch.cos(pos * div)
    for L in layers:
        ln = lambda y: F.layer_norm(y, (D,), ones, zeros)
        x = x + 0.5 * F.linear(F.silu(F.linear(ln(x), L["f1a"])), L["f1b"])
        y = ln(x)
        q = F.linear(y, L["q"]).view(b, t, HEADS, DK)
        k = F.linear(y, L["k"]).view(b, t, HEADS, DK).transpose(1, 2)
        v = F.linear(y, L["v"]).view(b, t, HEADS, DK).transpose(1, 2)
        p = F.linear(pe, L["pos"]).view(1, -1, HEADS, DK).transpose(1, 2)
        ac = (q + L["u"]).transpose(1, 2) @ k.transpose(-2, -1)
        bd = rel_shift((q + L["bv"]).transpose(1, 2) @ p.transpose(-2, -1))[..., :t]
        a = torch.softmax((ac + bd) / math.sqrt(DK), -1) @ v
        x = x + F.linear(a.transpose(1, 2).reshape(b, t, D), L["o"])
        y = ln(x).transpose(1, 2)
        y = F.glu(F.conv1d(y, L["pw1"]), dim=1)
        y = F.conv1d(y, L["dw"], padding=K // 2, groups=D)
        y = F.silu(F.batch_norm(y, L["rm"], L["rv"], ones, zeros, False, 0.0, 1e-5))
        x = x + F.conv1d(y, L["pw2"]).transpose(1, 2)
        x = x + 0.5 * F.linear(F.silu(F.linear(ln(x), L["f2a"])), L["f2b"])
        x = ln(x)
    return x


mel = torch.randn(FRAMES, MELS)
with torch.no_grad():
    encoder(mel)
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        encoder(mel)
        times.append(time.perf_counter() - t0)
print("encoder", sorted(times)[len(times) // 2])
