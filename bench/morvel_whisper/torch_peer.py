#!/usr/bin/python3
"""PyTorch CPU peer of bench_morvel_whisper: the reference network of
scripts/golden/morvel_whisper_reference.py in float32 on the same model folder. Prints
"<case> <median seconds>" lines: torch_encoder (encoder pass plus cross-attention keys and
values), torch_step (one decoder step at offset 100 against a key/value cache), torch_load (the
weight file read into float32 tensors). With a third argument it also exports the encoder plus
cross keys and values as an ONNX graph (input "mel") for the ONNX Runtime peer.

    OMP_NUM_THREADS=8 /usr/bin/python3 bench/morvel_whisper/torch_peer.py MODEL_DIR THREADS REPEATS [ONNX_OUT]
"""

import json
import os
import sys
import time

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "golden"))
import morvel_whisper_reference as ref  # noqa: E402
from morvel_whisper_fixtures import read_safetensors  # noqa: E402


class Weights:
    def __init__(self, path):
        self.t = {k: torch.from_numpy(v.astype(np.float32)) for k, v in read_safetensors(path).items()}

    def __call__(self, key):
        return self.t[key]


def median(f, repeats):
    f()
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return sorted(times)[len(times) // 2]


class Encoder(torch.nn.Module):
    def __init__(self, w, cfg):
        super().__init__()
        self.w, self.cfg = w, cfg

    def forward(self, mel):
        x = ref.encoder(self.w, self.cfg, mel)
        kv = []
        d, h = self.cfg["d_model"], self.cfg["decoder_attention_heads"]
        for i in range(self.cfg["decoder_layers"]):
            p = f"model.decoder.layers.{i}.encoder_attn"
            kv.append(ref.linear(self.w, p + ".k_proj", x, bias=False).view(1, -1, h, d // h).permute(0, 2, 1, 3))
            kv.append(ref.linear(self.w, p + ".v_proj", x).view(1, -1, h, d // h).permute(0, 2, 1, 3))
        return tuple(kv)


def step(w, cfg, token, offset, caches, cross):
    d, h = cfg["d_model"], cfg["decoder_attention_heads"]
    x = w("model.decoder.embed_tokens.weight")[token].view(1, 1, d) + w("model.decoder.embed_positions.weight")[offset]
    scale = (d / h) ** -0.25
    for i in range(cfg["decoder_layers"]):
        p = f"model.decoder.layers.{i}."
        hh = ref.layer_norm(w, p + "self_attn_layer_norm", x)
        q = ref.linear(w, p + "self_attn.q_proj", hh).view(1, 1, h, d // h).permute(0, 2, 1, 3) * scale
        k = ref.linear(w, p + "self_attn.k_proj", hh, bias=False).view(1, 1, h, d // h).permute(0, 2, 1, 3) * scale
        v = ref.linear(w, p + "self_attn.v_proj", hh).view(1, 1, h, d // h).permute(0, 2, 1, 3)
        kc, vc = caches[i]
        kc[:, :, offset:offset + 1] = k
        vc[:, :, offset:offset + 1] = v
        a = torch.softmax(q @ kc[:, :, :offset + 1].transpose(-1, -2), -1) @ vc[:, :, :offset + 1]
        x = x + ref.linear(w, p + "self_attn.out_proj", a.permute(0, 2, 1, 3).reshape(1, 1, d))
        hh = ref.layer_norm(w, p + "encoder_attn_layer_norm", x)
        q = ref.linear(w, p + "encoder_attn.q_proj", hh).view(1, 1, h, d // h).permute(0, 2, 1, 3) * scale
        ck, cv = cross[2 * i], cross[2 * i + 1]
        a = torch.softmax(q @ (ck * scale).transpose(-1, -2), -1) @ cv
        x = x + ref.linear(w, p + "encoder_attn.out_proj", a.permute(0, 2, 1, 3).reshape(1, 1, d))
        hh = ref.layer_norm(w, p + "final_layer_norm", x)
        x = x + ref.linear(w, p + "fc2", ref.gelu(ref.linear(w, p + "fc1", hh)))
    x = ref.layer_norm(w, "model.decoder.layer_norm", x)
    return x.view(1, d) @ w("model.decoder.embed_tokens.weight").T


def main():
    model, threads, repeats = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    torch.set_num_threads(threads)
    with open(os.path.join(model, "config.json")) as f:
        cfg = json.load(f)
    path = os.path.join(model, "model.safetensors")
    print("torch_load", median(lambda: Weights(path), max(1, repeats // 2)), flush=True)
    w = Weights(path)
    mel = torch.randn(1, cfg["num_mel_bins"], 3000)
    enc = Encoder(w, cfg)
    with torch.no_grad():
        print("torch_encoder", median(lambda: enc(mel), repeats), flush=True)
        cross = enc(mel)
        d, h, n = cfg["d_model"], cfg["decoder_attention_heads"], 448
        caches = [(torch.zeros(1, h, n, d // h), torch.zeros(1, h, n, d // h)) for _ in range(cfg["decoder_layers"])]
        for o in range(100):
            step(w, cfg, 220, o, caches, cross)
        print("torch_step", median(lambda: step(w, cfg, 220, 100, caches, cross), repeats * 4), flush=True)
        if len(sys.argv) > 4:
            torch.onnx.export(enc, (mel,), sys.argv[4], input_names=["mel"], opset_version=14)


if __name__ == "__main__":
    main()
