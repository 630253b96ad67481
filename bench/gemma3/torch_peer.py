#!/usr/bin/python3
"""PyTorch CPU peer of bench_gemma3: the same 270M-shape folder's weights (model.safetensors read
here), in f32 or bf16, through a plain Gemma 3 forward built from PyTorch's own operations
(explicit causal and window masks, a list-of-tensors cache). Prints "<name> <seconds>" for
decode_512, decode_2048 (one step after that many cached positions), prompt_1024 and prompt_4096
(the full-sequence forward without the vocabulary projection).
Usage: torch_peer.py MODEL_DIR THREADS float32|bfloat16
"""
import json
import math
import os
import struct
import sys
import time

import numpy as np
import torch

folder, threads, dtype_name = sys.argv[1], int(sys.argv[2]), sys.argv[3]
torch.set_num_threads(threads)
dtype = getattr(torch, dtype_name)
cfg = json.load(open(os.path.join(folder, "config.json")))
H, L, NH, KV, HD = cfg["hidden_size"], cfg["num_hidden_layers"], cfg["num_attention_heads"], cfg["num_key_value_heads"], cfg["head_dim"]
WINDOW, PATTERN, EPS = cfg["sliding_window"], cfg["sliding_window_pattern"], cfg["rms_norm_eps"]


def read_safetensors(path):
    raw = np.memmap(path, dtype=np.uint8, mode="r")
    n = struct.unpack("<Q", bytes(raw[:8]))[0]
    header = json.loads(bytes(raw[8:8 + n]))
    out = {}
    for name, e in header.items():
        if name == "__metadata__":
            continue
        a, b = e["data_offsets"]
        assert e["dtype"] == "BF16"
        u16 = np.frombuffer(raw[8 + n + a:8 + n + b], dtype=np.uint16).reshape(e["shape"])
        f32 = (u16.astype(np.uint32) << 16).view(np.float32)
        out[name] = torch.from_numpy(f32).to(dtype)
    return out


W = read_safetensors(os.path.join(folder, "model.safetensors"))


def rms(x, w):
    xf = x.float()
    return (xf * torch.rsqrt(xf.pow(2).mean(-1, keepdim=True) + EPS) * (1.0 + w.float())).to(dtype)


def rope(x, base, positions):
    inv = base ** (-torch.arange(0, HD // 2, dtype=torch.float32) * 2.0 / HD)
    ang = positions[:, None].float() * inv[None, :]
    cos, sin = torch.cos(ang).to(dtype), torch.sin(ang).to(dtype)
    x1, x2 = x[..., : HD // 2], x[..., HD // 2:]
    return torch.cat([x1 * cos - x2 * sin, x1 * sin + x2 * cos], dim=-1)


def forward(ids, cache, start):
    """ids [n] after `start` cached positions; cache: per layer [k, v] or None (no cache)."""
    n = len(ids)
    h = W["model.embed_tokens.weight"][torch.tensor(ids)] * math.sqrt(H)
    pos = torch.arange(start, start + n)
    for i in range(L):
        p = "model.layers.%d." % i
        sliding = (i + 1) % PATTERN != 0
        base = cfg["rope_local_base_freq"] if sliding else cfg["rope_theta"]
        x = rms(h, W[p + "input_layernorm.weight"])
        q = (x @ W[p + "self_attn.q_proj.weight"].T).view(n, NH, HD).transpose(0, 1)
        k = (x @ W[p + "self_attn.k_proj.weight"].T).view(n, KV, HD).transpose(0, 1)
        v = (x @ W[p + "self_attn.v_proj.weight"].T).view(n, KV, HD).transpose(0, 1)
        q, k = rms(q, W[p + "self_attn.q_norm.weight"]), rms(k, W[p + "self_attn.k_norm.weight"])
        q, k = rope(q, base, pos), rope(k, base, pos)
        if cache is not None:
            if cache[i] is not None:
                k = torch.cat([cache[i][0], k], dim=1)
                v = torch.cat([cache[i][1], v], dim=1)
            cache[i] = [k, v]
        s_len = k.shape[1]
        kpos = torch.arange(s_len) + (start + n - s_len)
        allowed = kpos[None, :] <= pos[:, None]
        if sliding:
            allowed = allowed & (pos[:, None] - kpos[None, :] < WINDOW)
        kk = k.repeat_interleave(NH // KV, dim=0)
        vv = v.repeat_interleave(NH // KV, dim=0)
        s = (q @ kk.transpose(1, 2)) * (cfg["query_pre_attn_scalar"] ** -0.5)
        s = s.masked_fill(~allowed, float("-inf"))
        o = (torch.softmax(s.float(), dim=-1).to(dtype) @ vv).transpose(0, 1).reshape(n, NH * HD)
        h = h + rms(o @ W[p + "self_attn.o_proj.weight"].T, W[p + "post_attention_layernorm.weight"])
        x = rms(h, W[p + "pre_feedforward_layernorm.weight"])
        g = torch.nn.functional.gelu(x @ W[p + "mlp.gate_proj.weight"].T, approximate="tanh")
        h = h + rms((g * (x @ W[p + "mlp.up_proj.weight"].T)) @ W[p + "mlp.down_proj.weight"].T,
                    W[p + "post_feedforward_layernorm.weight"])
    return rms(h, W["model.norm.weight"])


def ids(n):
    return [(i * 7919 + 13) % cfg["vocab_size"] for i in range(n)]


with torch.no_grad():
    for cached in (512, 2048):
        cache = [None] * L
        forward(ids(cached), cache, 0)
        best = 1e9
        for r in range(3):
            t0 = time.perf_counter()
            step_cache = [list(c) for c in cache]
            hidden = forward([100 + r], step_cache, cached)
            hidden @ W["model.embed_tokens.weight"].T
            best = min(best, time.perf_counter() - t0)
        print("decode_%d %.6f" % (cached, best), flush=True)
    for n in (1024, 4096):
        t0 = time.perf_counter()
        forward(ids(n), None, 0)
        print("prompt_%d %.6f" % (n, time.perf_counter() - t0), flush=True)
