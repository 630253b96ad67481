#!/usr/bin/python3
"""The peers of bench/chatterbox_t3: one T3 token step in PyTorch CPU f32 (a Llama stack of the same
shapes written here: RMSNorm, grouped attention with rotary positions over a preallocated cache,
SwiGLU, the speech head; batch 2 for guidance; random weights), and scipy's resample_poly on 10 s of
44.1 kHz audio. Prints "name seconds" lines (best of the repeats).

  torch_peer.py THREADS REPEATS [CACHED=300]
"""
import sys
import time

import numpy as np
import scipy.signal
import torch

D, LAYERS, FF, HEADS, HEAD_DIM, VOCAB = 1024, 30, 4096, 16, 64, 8194


def best(fn, repeats):
    fn()
    t = []
    for _ in range(repeats):
        s = time.perf_counter()
        fn()
        t.append(time.perf_counter() - s)
    return min(t)


def main():
    threads, repeats = int(sys.argv[1]), int(sys.argv[2])
    cached = int(sys.argv[3]) if len(sys.argv) > 3 else 300
    torch.set_num_threads(threads)
    torch.manual_seed(0)
    g = lambda *s: torch.randn(*s) * 0.02
    layers = [dict(q=g(D, D), k=g(D, D), v=g(D, D), o=g(D, D), gate=g(FF, D), up=g(FF, D), down=g(D, FF),
                   n1=torch.ones(D), n2=torch.ones(D)) for _ in range(LAYERS)]
    head = g(VOCAB, D)
    norm = torch.ones(D)
    cap = cached + 256
    caches = [(torch.randn(2, HEADS, cap, HEAD_DIM), torch.randn(2, HEADS, cap, HEAD_DIM)) for _ in range(LAYERS)]
    inv = 1.0 / (500000.0 ** (torch.arange(0, HEAD_DIM, 2).float() / HEAD_DIM))

    def rms(x, w):
        return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + 1e-5) * w

    def rope(x, pos):
        ang = pos * inv
        c, s = torch.cos(ang), torch.sin(ang)
        x1, x2 = x[..., :HEAD_DIM // 2], x[..., HEAD_DIM // 2:]
        return torch.cat([x1 * c - x2 * s, x1 * s + x2 * c], -1)

    x0 = torch.randn(2, 1, D)

    lin = torch.nn.functional.linear

    @torch.no_grad()
    def step():
        x = x0
        for l, (ck, cv) in zip(layers, caches):
            h = rms(x, l["n1"])
            q = lin(h, l["q"]).view(2, 1, HEADS, HEAD_DIM).transpose(1, 2)
            k = lin(h, l["k"]).view(2, 1, HEADS, HEAD_DIM).transpose(1, 2)
            v = lin(h, l["v"]).view(2, 1, HEADS, HEAD_DIM).transpose(1, 2)
            q, k = rope(q, cached), rope(k, cached)
            ck[:, :, cached:cached + 1] = k
            cv[:, :, cached:cached + 1] = v
            a = torch.nn.functional.scaled_dot_product_attention(q, ck[:, :, :cached + 1], cv[:, :, :cached + 1]) \
                if hasattr(torch.nn.functional, "scaled_dot_product_attention") else \
                torch.softmax(q @ ck[:, :, :cached + 1].transpose(-1, -2) / HEAD_DIM ** 0.5, -1) @ cv[:, :, :cached + 1]
            x = x + lin(a.transpose(1, 2).reshape(2, 1, D), l["o"])
            h = rms(x, l["n2"])
            x = x + lin(torch.nn.functional.silu(lin(h, l["gate"])) * lin(h, l["up"]), l["down"])
        logits = lin(rms(x, norm)[:, -1], head)
        c, u = logits[0:1], logits[1:2]
        return c + 0.5 * (c - u)

    print(f"t3_step {best(step, repeats)}")
    audio = np.random.default_rng(0).standard_normal(441000)
    print(f"resample_44k_16k {best(lambda: scipy.signal.resample_poly(audio, 160, 441, window=('kaiser', 5.0), padtype='edge'), repeats)}")
    print(f"resample_44k_24k {best(lambda: scipy.signal.resample_poly(audio, 80, 147, window=('kaiser', 5.0), padtype='edge'), repeats)}")


if __name__ == "__main__":
    main()
