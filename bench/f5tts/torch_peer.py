#!/usr/bin/python3
"""PyTorch CPU peer of bench_f5tts: one guided F5-TTS v1 Base velocity evaluation (batch 2, text
embeddings precomputed) and a Vocos decode (dim 512, ConvNeXt 1536, 8 blocks) over FRAMES frames,
random f32 weights, built from PyTorch's own layers. Prints "f5_step <seconds>" and
"vocos <seconds>" (best of three). Usage: torch_peer.py THREADS FRAMES
"""
import math
import sys
import time

import torch
import torch.nn as nn
import torch.nn.functional as F

threads = int(sys.argv[1]) if len(sys.argv) > 1 else 8
N = int(sys.argv[2]) if len(sys.argv) > 2 else 937
torch.set_num_threads(threads)
torch.manual_seed(0)
D, DEPTH, FF, TEXT, MEL, HEADS = 1024, 22, 2048, 512, 100, 16


def rope(q):
    inv = 1.0 / (10000 ** (torch.arange(0, 64, 2).float() / 64))
    f = torch.outer(torch.arange(q.shape[-2]).float(), inv).repeat_interleave(2, -1)
    pairs = q.reshape(*q.shape[:-1], 32, 2)
    rot = torch.stack([-pairs[..., 1], pairs[..., 0]], -1).reshape(q.shape)
    return q * f.cos() + rot * f.sin()


class Block(nn.Module):
    def __init__(self):
        super().__init__()
        self.ada, self.q, self.k, self.v, self.o = nn.Linear(D, 6 * D), *[nn.Linear(D, D) for _ in range(4)]
        self.ff1, self.ff2 = nn.Linear(D, FF), nn.Linear(FF, D)

    def forward(self, h, t):
        sa, ca, ga, sf, cf, gf = self.ada(F.silu(t)).chunk(6, -1)
        b, n, _ = h.shape
        x = F.layer_norm(h, (D,), eps=1e-6) * (1 + ca[:, None]) + sa[:, None]
        q, k, v = (m(x).view(b, n, HEADS, 64).transpose(1, 2) for m in (self.q, self.k, self.v))
        q, k = rope(q), rope(k)
        a = F.scaled_dot_product_attention(q, k, v) if hasattr(F, "scaled_dot_product_attention") else \
            torch.softmax(q @ k.transpose(-1, -2) / 8.0, -1) @ v
        h = h + ga[:, None] * self.o(a.transpose(1, 2).reshape(b, n, D))
        x = F.layer_norm(h, (D,), eps=1e-6) * (1 + cf[:, None]) + sf[:, None]
        return h + gf[:, None] * self.ff2(F.gelu(self.ff1(x), approximate="tanh"))


time_mlp = nn.Sequential(nn.Linear(256, D), nn.SiLU(), nn.Linear(D, D))
proj = nn.Linear(2 * MEL + TEXT, D)
pos = nn.Sequential(nn.Conv1d(D, D, 31, padding=15, groups=16), nn.Mish(), nn.Conv1d(D, D, 31, padding=15, groups=16),
                    nn.Mish())
blocks = [Block() for _ in range(DEPTH)]
final, out = nn.Linear(D, 2 * D), nn.Linear(D, MEL)


def f5_step(x, cond, text, t):
    freq = torch.exp(torch.arange(128) * -(math.log(10000) / 127))
    temb = time_mlp(torch.cat([torch.sin(1000 * t * freq), torch.cos(1000 * t * freq)])[None])
    h = proj(torch.cat([x, cond, text], -1))
    h = h + pos(h.transpose(1, 2)).transpose(1, 2)
    for b in blocks:
        h = b(h, temb)
    scale, shift = final(F.silu(temb)).chunk(2, -1)
    return out(F.layer_norm(h, (D,), eps=1e-6) * (1 + scale[:, None]) + shift[:, None])


VD, VI = 512, 1536
embed = nn.Conv1d(MEL, VD, 7, padding=3)
norm, final_norm = nn.LayerNorm(VD, eps=1e-6), nn.LayerNorm(VD, eps=1e-6)
vblocks = [dict(dw=nn.Conv1d(VD, VD, 7, padding=3, groups=VD), ln=nn.LayerNorm(VD, eps=1e-6), p1=nn.Linear(VD, VI),
                p2=nn.Linear(VI, VD), g=torch.randn(VD) * 0.1) for _ in range(8)]
head = nn.Linear(VD, 1026)
window = torch.hann_window(1024)


def vocos(mel):
    x = norm(embed(mel.T[None]).transpose(1, 2))
    for b in vblocks:
        y = b["ln"](b["dw"](x.transpose(1, 2)).transpose(1, 2))
        x = x + b["g"] * b["p2"](F.gelu(b["p1"](y)))
    h = head(final_norm(x)).transpose(1, 2)
    mag, ph = h.chunk(2, 1)
    spec = torch.clip(torch.exp(mag), max=100) * (torch.cos(ph) + 1j * torch.sin(ph))
    T = spec.shape[-1]
    seg = torch.fft.irfft(spec, 1024, dim=1) * window[None, :, None]
    size = (T - 1) * 256 + 1024
    y = F.fold(seg, (1, size), (1, 1024), stride=(1, 256))[:, 0, 0, 384:-384]
    env = F.fold(window.square().expand(1, T, -1).transpose(1, 2), (1, size), (1, 1024), stride=(1, 256))
    return y / env.squeeze()[384:-384]


def best(fn):
    fn()
    times = []
    for _ in range(3):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


with torch.no_grad():
    x, cond, text = torch.randn(2, N, MEL), torch.randn(2, N, MEL), torch.randn(2, N, TEXT)
    print(f"f5_step {best(lambda: f5_step(x, cond, text, 0.5)):.4f}")
    mel = torch.randn(N, MEL)
    print(f"vocos {best(lambda: vocos(mel)):.4f}")
