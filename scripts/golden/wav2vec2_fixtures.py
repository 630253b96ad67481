#!/usr/bin/python3
"""Writes two tiny wav2vec2 CTC model folders in the real layout, and reference logits for them.

testdata/wav2vec2/group_postnorm: "group" feature-encoder norm, post-norm layers, positional conv
K 16 over 4 groups. testdata/wav2vec2/layer_prenorm: "layer" norm, stable pre-norm layers, conv
biases, K 15 over 2 groups. Both: hidden 32, MLP 64, 2 layers, 4 heads, convs of 32 (kernels 10,
3, 3, strides 5, 2, 2), the 32-class English CTC vocabulary. Each folder holds config.json,
model-mlx.safetensors (public checkpoint names, MLX shapes: conv weights [out, k, in / groups],
stored as F16), vocab.json, tokenizer_config.json and special_tokens_map.json.

The logits in testdata/wav2vec2/goldens.safetensors come from a network written here with
PyTorch's own layers (nn.Conv1d with groups after transposing from the MLX layout), in float64.

Run: /usr/bin/python3 scripts/golden/wav2vec2_fixtures.py [--install-into APPDATA]
(--install-into copies the group-norm folder to APPDATA/models/wav2vec2-base-960h-mlx.)
"""
import json
import math
import os
import shutil
import sys

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from safetensors_io import write_safetensors  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testdata", "wav2vec2")
VOCAB = ["<pad>", "<s>", "</s>", "<unk>", "|", "E", "T", "A", "O", "N", "I", "H", "S", "R", "D", "L", "U", "M",
         "W", "C", "F", "G", "Y", "P", "B", "V", "K", "'", "X", "J", "Q", "Z"]
BASE = {"model_type": "wav2vec2", "vocab_size": 32, "hidden_size": 32, "num_hidden_layers": 2,
        "num_attention_heads": 4, "intermediate_size": 64, "hidden_act": "gelu", "feat_extract_activation": "gelu",
        "conv_dim": [32, 32, 32], "conv_kernel": [10, 3, 3], "conv_stride": [5, 2, 2], "layer_norm_eps": 1e-5,
        "pad_token_id": 0, "bos_token_id": 1, "eos_token_id": 2, "architectures": ["Wav2Vec2ForCTC"]}
FOLDERS = {
    "group_postnorm": dict(BASE, feat_extract_norm="group", do_stable_layer_norm=False, conv_bias=False,
                           num_conv_pos_embeddings=16, num_conv_pos_embedding_groups=4),
    "layer_prenorm": dict(BASE, feat_extract_norm="layer", do_stable_layer_norm=True, conv_bias=True,
                          num_conv_pos_embeddings=15, num_conv_pos_embedding_groups=2),
}
def make_weights(cfg, rng):
    """Checkpoint name -> float16 array, in the network's (MLX) shapes."""
    H, I, V = cfg["hidden_size"], cfg["intermediate_size"], cfg["vocab_size"]
    dims, kernels = cfg["conv_dim"], cfg["conv_kernel"]
    K, G = cfg["num_conv_pos_embeddings"], cfg["num_conv_pos_embedding_groups"]
    w = {}

    def rand(*shape, scale):
        return (rng.standard_normal(shape) * scale).astype(np.float16)

    def norm(prefix, n):
        w[prefix + ".weight"] = (1.0 + rng.standard_normal(n) * 0.1).astype(np.float16)
        w[prefix + ".bias"] = rand(n, scale=0.1)

    def linear(prefix, n_out, n_in):
        w[prefix + ".weight"] = rand(n_out, n_in, scale=1.0 / math.sqrt(n_in))
        w[prefix + ".bias"] = rand(n_out, scale=0.1)

    for i, (c, k) in enumerate(zip(dims, kernels)):
        cin = 1 if i == 0 else dims[i - 1]
        w[f"wav2vec2.feature_extractor.conv_layers.{i}.conv.weight"] = rand(c, k, cin, scale=1.0 / math.sqrt(k * cin))
        if cfg["conv_bias"]:
            w[f"wav2vec2.feature_extractor.conv_layers.{i}.conv.bias"] = rand(c, scale=0.1)
        if cfg["feat_extract_norm"] == "layer" or i == 0:
            norm(f"wav2vec2.feature_extractor.conv_layers.{i}.layer_norm", c)
    norm("wav2vec2.feature_projection.layer_norm", dims[-1])
    linear("wav2vec2.feature_projection.projection", H, dims[-1])
    w["wav2vec2.encoder.pos_conv_embed.conv.weight"] = rand(H, K, H // G, scale=1.0 / math.sqrt(K * H // G))
    w["wav2vec2.encoder.pos_conv_embed.conv.bias"] = rand(H, scale=0.1)
    norm("wav2vec2.encoder.layer_norm", H)
    for n in range(cfg["num_hidden_layers"]):
        p = f"wav2vec2.encoder.layers.{n}"
        for q in ("q_proj", "k_proj", "v_proj", "out_proj"):
            linear(f"{p}.attention.{q}", H, H)
        norm(f"{p}.layer_norm", H)
        linear(f"{p}.feed_forward.intermediate_dense", I, H)
        linear(f"{p}.feed_forward.output_dense", H, I)
        norm(f"{p}.final_layer_norm", H)
    linear("lm_head", V, H)
    # A checkpoint also carries tensors the CTC network has no place for.
    w["wav2vec2.masked_spec_embed"] = rand(H, scale=1.0)
    return w


class Reference(nn.Module):
    """The network from PyTorch's own layers, in float64."""

    def __init__(self, cfg, w):
        super().__init__()
        self.cfg = cfg
        t = {k: torch.tensor(v.astype(np.float64)) for k, v in w.items()}
        self.t = t
        self.convs = nn.ModuleList()
        for i, (c, k, s) in enumerate(zip(cfg["conv_dim"], cfg["conv_kernel"], cfg["conv_stride"])):
            cin = 1 if i == 0 else cfg["conv_dim"][i - 1]
            conv = nn.Conv1d(cin, c, k, stride=s, bias=cfg["conv_bias"]).double()
            with torch.no_grad():
                conv.weight.copy_(t[f"wav2vec2.feature_extractor.conv_layers.{i}.conv.weight"].permute(0, 2, 1))
                if cfg["conv_bias"]:
                    conv.bias.copy_(t[f"wav2vec2.feature_extractor.conv_layers.{i}.conv.bias"])
            self.convs.append(conv)
        H, K, G = cfg["hidden_size"], cfg["num_conv_pos_embeddings"], cfg["num_conv_pos_embedding_groups"]
        self.pos = nn.Conv1d(H, H, K, padding=K // 2, groups=G).double()
        with torch.no_grad():
            self.pos.weight.copy_(t["wav2vec2.encoder.pos_conv_embed.conv.weight"].permute(0, 2, 1))
            self.pos.bias.copy_(t["wav2vec2.encoder.pos_conv_embed.conv.bias"])

    def ln(self, x, prefix):
        return F.layer_norm(x, x.shape[-1:], self.t[prefix + ".weight"], self.t[prefix + ".bias"], self.cfg["layer_norm_eps"])

    def lin(self, x, prefix):
        return x @ self.t[prefix + ".weight"].T + self.t[prefix + ".bias"]

    def attention(self, x, prefix, key_mask):
        B, T, H = x.shape
        h = self.cfg["num_attention_heads"]
        d = H // h
        q, k, v = (self.lin(x, f"{prefix}.{n}").view(B, T, h, d).transpose(1, 2) for n in ("q_proj", "k_proj", "v_proj"))
        scores = q @ k.transpose(-1, -2) / math.sqrt(d)
        if key_mask is not None:
            scores = scores.masked_fill(~key_mask[:, None, None, :], float(np.finfo(np.float32).min))
        out = torch.softmax(scores, dim=-1) @ v
        return self.lin(out.transpose(1, 2).reshape(B, T, H), f"{prefix}.out_proj")

    def forward(self, samples, mask=None):
        cfg = self.cfg
        x = samples[:, None, :]  # [B, 1, N]
        for i, conv in enumerate(self.convs):
            x = conv(x)
            p = f"wav2vec2.feature_extractor.conv_layers.{i}.layer_norm"
            if cfg["feat_extract_norm"] == "group":
                if i == 0:
                    x = F.group_norm(x, x.shape[1], self.t[p + ".weight"], self.t[p + ".bias"], cfg["layer_norm_eps"])
            else:
                x = self.ln(x.transpose(1, 2), p).transpose(1, 2)
            x = F.gelu(x)
        x = x.transpose(1, 2)  # [B, T, C]
        x = self.lin(self.ln(x, "wav2vec2.feature_projection.layer_norm"), "wav2vec2.feature_projection.projection")
        T = x.shape[1]
        frame_mask = None
        if mask is not None:
            lengths = mask.sum(dim=1)
            for k, s in zip(cfg["conv_kernel"], cfg["conv_stride"]):
                lengths = torch.div(lengths - k, s, rounding_mode="floor") + 1
            frame_mask = torch.arange(T)[None, :] < lengths[:, None]
            x = x * frame_mask[:, :, None]
        pos = self.pos(x.transpose(1, 2))
        if cfg["num_conv_pos_embeddings"] % 2 == 0:
            pos = pos[:, :, :-1]
        x = x + F.gelu(pos).transpose(1, 2)
        x = self.ln(x, "wav2vec2.encoder.layer_norm")
        for n in range(cfg["num_hidden_layers"]):
            p = f"wav2vec2.encoder.layers.{n}"
            ff = lambda h: self.lin(F.gelu(self.lin(h, f"{p}.feed_forward.intermediate_dense")), f"{p}.feed_forward.output_dense")
            if cfg["do_stable_layer_norm"]:
                h = self.attention(self.ln(x, f"{p}.layer_norm"), f"{p}.attention", frame_mask) + x
                x = h + ff(self.ln(h, f"{p}.final_layer_norm"))
            else:
                h = self.ln(self.attention(x, f"{p}.attention", frame_mask) + x, f"{p}.layer_norm")
                x = self.ln(h + ff(h), f"{p}.final_layer_norm")
        return self.lin(x, "lm_head")


def write_folder(path, cfg, w):
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, "config.json"), "w") as f:
        json.dump(cfg, f, indent=2, sort_keys=True)
        f.write("\n")
    write_safetensors(os.path.join(path, "model-mlx.safetensors"), w)
    with open(os.path.join(path, "vocab.json"), "w") as f:
        json.dump({t: i for i, t in enumerate(VOCAB)}, f)
        f.write("\n")
    with open(os.path.join(path, "tokenizer_config.json"), "w") as f:
        json.dump({"do_lower_case": False, "word_delimiter_token": "|", "pad_token": "<pad>", "unk_token": "<unk>",
                   "bos_token": "<s>", "eos_token": "</s>", "tokenizer_class": "Wav2Vec2CTCTokenizer"}, f, indent=2)
        f.write("\n")
    with open(os.path.join(path, "special_tokens_map.json"), "w") as f:
        json.dump({"bos_token": "<s>", "eos_token": "</s>", "pad_token": "<pad>", "unk_token": "<unk>"}, f, indent=2)
        f.write("\n")


def main():
    args = sys.argv[1:]
    if args[:1] == ["--install-into"] and len(args) == 2:
        target = os.path.join(args[1], "models", "wav2vec2-base-960h-mlx")
        if os.path.exists(target):
            shutil.rmtree(target)
        shutil.copytree(os.path.join(ROOT, "group_postnorm"), target)
        return
    rng = np.random.default_rng(20261229)
    goldens = {}
    for name, cfg in FOLDERS.items():
        w = make_weights(cfg, rng)
        write_folder(os.path.join(ROOT, name), cfg, w)
        ref = Reference(cfg, w)
        # One item of 800 samples alone, then batched with its first 500 samples padded by zeros
        # (mask: 800 and 500 ones).
        one = rng.standard_normal((1, 800)).astype(np.float32)
        batch = np.concatenate([one, one], axis=0)
        batch[1, 500:] = 0.0
        mask = np.ones((2, 800), dtype=np.int32)
        mask[1, 500:] = 0
        with torch.no_grad():
            goldens[f"{name}.input"] = one
            goldens[f"{name}.logits"] = ref(torch.tensor(one, dtype=torch.float64)).numpy().astype(np.float32)
            goldens[f"{name}.batch_logits"] = ref(torch.tensor(batch, dtype=torch.float64),
                                                  torch.tensor(mask)).numpy().astype(np.float32)
    write_safetensors(os.path.join(ROOT, "goldens.safetensors"), goldens)


if __name__ == "__main__":
    main()
