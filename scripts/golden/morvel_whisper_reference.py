#!/usr/bin/python3
"""The Whisper networks in PyTorch (float64), written from the model's description and the
checkpoint key names, run on a model folder: the reference the engine's networks are checked
against.

    /usr/bin/python3 scripts/golden/morvel_whisper_reference.py MODEL_DIR OUT.safetensors \
        [--seed 7] [--tokens 8] [--frames 3000]

Writes "mel" [1, M, frames] and "tokens" [1, T] (the inputs, random with the seed) and, computed
from them, "features" [1, 1500, D], "logits" [1, T, V] and "cross.{layer}" [1, H, T, 1500] (the
cross-attention weights of each decoder block), all F32 except the I32 tokens.
"""

import argparse
import json
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from morvel_whisper_fixtures import read_safetensors, write_safetensors  # noqa: E402

C = float(np.float32(0.7978845))


def gelu(x):
    return 0.5 * x * (1 + torch.tanh(C * (x + 0.044715 * x ** 3)))


class Weights:
    def __init__(self, path):
        self.raw = read_safetensors(path)

    def __call__(self, key):
        return torch.from_numpy(self.raw[key].astype(np.float64))


def layer_norm(w, prefix, x):
    return torch.nn.functional.layer_norm(x, (x.shape[-1],), w(prefix + ".weight"), w(prefix + ".bias"), 1e-5)


def linear(w, prefix, x, bias=True):
    y = x @ w(prefix + ".weight").T
    return y + w(prefix + ".bias") if bias else y


def attention(w, prefix, x, source, heads, mask=None):
    b, t, d = x.shape
    s = source.shape[1]
    scale = float(np.float32(np.float32(d) / np.float32(heads)) ** np.float32(-0.25))
    q = linear(w, prefix + ".q_proj", x).view(b, t, heads, d // heads).permute(0, 2, 1, 3) * scale
    k = linear(w, prefix + ".k_proj", source, bias=False).view(b, s, heads, d // heads).permute(0, 2, 1, 3) * scale
    v = linear(w, prefix + ".v_proj", source).view(b, s, heads, d // heads).permute(0, 2, 1, 3)
    scores = q @ k.transpose(-1, -2)
    if mask is not None:
        scores = scores + mask[:t, :s]
    weights = torch.softmax(scores, dim=-1)
    out = (weights @ v).permute(0, 2, 1, 3).reshape(b, t, d)
    return linear(w, prefix + ".out_proj", out), weights


def block(w, prefix, x, heads, xa=None, mask=None):
    x = x + attention(w, prefix + "self_attn", layer_norm(w, prefix + "self_attn_layer_norm", x),
                      layer_norm(w, prefix + "self_attn_layer_norm", x), heads, mask)[0]
    cross = None
    if xa is not None:
        out, cross = attention(w, prefix + "encoder_attn", layer_norm(w, prefix + "encoder_attn_layer_norm", x), xa,
                               heads)
        x = x + out
    h = layer_norm(w, prefix + "final_layer_norm", x)
    x = x + linear(w, prefix + "fc2", gelu(linear(w, prefix + "fc1", h)))
    return x, cross


def encoder(w, cfg, mel):
    x = gelu(torch.nn.functional.conv1d(mel, w("model.encoder.conv1.weight"), w("model.encoder.conv1.bias"), 1, 1))
    x = gelu(torch.nn.functional.conv1d(x, w("model.encoder.conv2.weight"), w("model.encoder.conv2.bias"), 2, 1))
    x = x.permute(0, 2, 1) + w("model.encoder.embed_positions.weight")
    for i in range(cfg["encoder_layers"]):
        x, _ = block(w, f"model.encoder.layers.{i}.", x, cfg["encoder_attention_heads"])
    return layer_norm(w, "model.encoder.layer_norm", x)


def decoder(w, cfg, tokens, xa):
    table = w("model.decoder.embed_tokens.weight")
    t = tokens.shape[1]
    x = table[tokens] + w("model.decoder.embed_positions.weight")[:t]
    n = cfg["max_target_positions"]
    mask = torch.triu(torch.ones(n, n, dtype=torch.float64), 1) * -10000.0
    crosses = []
    for i in range(cfg["decoder_layers"]):
        x, cross = block(w, f"model.decoder.layers.{i}.", x, cfg["decoder_attention_heads"], xa, mask)
        crosses.append(cross)
    x = layer_norm(w, "model.decoder.layer_norm", x)
    return x @ table.T, crosses


def main():
    p = argparse.ArgumentParser()
    p.add_argument("model")
    p.add_argument("out")
    p.add_argument("--seed", type=int, default=7)
    p.add_argument("--tokens", type=int, default=8)
    p.add_argument("--frames", type=int, default=3000)
    a = p.parse_args()
    with open(os.path.join(a.model, "config.json")) as f:
        cfg = json.load(f)
    w = Weights(os.path.join(a.model, "model.safetensors"))
    rng = np.random.default_rng(a.seed)
    mel = (rng.standard_normal((1, cfg["num_mel_bins"], a.frames)) * 0.5).astype("<f4")
    tokens = rng.integers(0, 50000, size=(1, a.tokens)).astype("<i4")
    tokens[0, 0] = 50257  # the start token of the fixtures' vocabularies
    with torch.no_grad():
        features = encoder(w, cfg, torch.from_numpy(mel.astype(np.float64)))
        logits, crosses = decoder(w, cfg, torch.from_numpy(tokens.astype(np.int64)), features)
    out = {"mel": ("F32", mel), "tokens": ("I32", tokens), "features": ("F32", features.numpy().astype("<f4")),
           "logits": ("F32", logits.numpy().astype("<f4"))}
    for i, c in enumerate(crosses):
        out[f"cross.{i}"] = ("F32", c.numpy().astype("<f4"))
    write_safetensors(a.out, out)


if __name__ == "__main__":
    main()
