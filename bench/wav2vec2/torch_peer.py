#!/usr/bin/python3
"""PyTorch CPU peer of bench_wav2vec2: the base wav2vec2 CTC shape with random f32 weights over the
same number of samples, built from PyTorch's own layers (group-norm feature encoder, post-norm
layers). Prints "<stage> <seconds>" for feature_encoder, positional_conv, transformer and total,
then "peak_mb <resident high-water mark>". Usage: torch_peer.py THREADS SAMPLES
"""
import math
import resource
import sys
import time

import torch
import torch.nn as nn
import torch.nn.functional as F

threads = int(sys.argv[1]) if len(sys.argv) > 1 else 8
samples = int(sys.argv[2]) if len(sys.argv) > 2 else 960000
torch.set_num_threads(threads)
torch.manual_seed(0)
H, LAYERS, HEADS, I, V, K, G = 768, 12, 12, 3072, 32, 128, 16
DIMS, KERNELS, STRIDES = [512] * 7, [10, 3, 3, 3, 3, 2, 2], [5, 2, 2, 2, 2, 2, 2]

convs = [nn.Conv1d(1 if i == 0 else 512, 512, k, stride=s, bias=False) for i, (k, s) in enumerate(zip(KERNELS, STRIDES))]
gn = nn.GroupNorm(512, 512)
fp_ln, fp = nn.LayerNorm(512), nn.Linear(512, H)
pos = nn.Conv1d(H, H, K, padding=K // 2, groups=G)
enc_ln = nn.LayerNorm(H)
layers = [dict(q=nn.Linear(H, H), k=nn.Linear(H, H), v=nn.Linear(H, H), o=nn.Linear(H, H), ln=nn.LayerNorm(H),
               fc1=nn.Linear(H, I), fc2=nn.Linear(I, H), fln=nn.LayerNorm(H)) for _ in range(LAYERS)]
head = nn.Linear(H, V)


def layer(x, L):
    b, t, _ = x.shape
    q, k, v = (L[n](x).view(b, t, HEADS, -1).transpose(1, 2) for n in "qkv")
    a = F.scaled_dot_product_attention(q, k, v) if hasattr(F, "scaled_dot_product_attention") else \
        torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(H // HEADS), -1) @ v
    h = L["ln"](L["o"](a.transpose(1, 2).reshape(b, t, H)) + x)
    return L["fln"](h + L["fc2"](F.gelu(L["fc1"](h))))


with torch.no_grad():
    x = torch.randn(1, 1, samples)
    t0 = time.perf_counter()
    for i, conv in enumerate(convs):
        x = conv(x)
        if i == 0:
            x = gn(x)
        x = F.gelu(x)
    h = fp(fp_ln(x.transpose(1, 2)))
    t1 = time.perf_counter()
    p = pos(h.transpose(1, 2))[:, :, :-1]
    h = enc_ln(h + F.gelu(p).transpose(1, 2))
    t2 = time.perf_counter()
    for L in layers:
        h = layer(h, L)
    logits = head(h)
    t3 = time.perf_counter()
print(f"feature_encoder {t1 - t0:.4f}")
print(f"positional_conv {t2 - t1:.4f}")
print(f"transformer {t3 - t2:.4f}")
print(f"total {t3 - t0:.4f}")
print(f"frames {logits.shape[1]}")
print(f"peak_mb {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.1f}")
