#!/usr/bin/python3
"""PyTorch CPU peer of bench_morvel_transcribe: the reference network of
scripts/golden/morvel_whisper_reference.py in float32 doing the work our transcription did, read
from a plan file: per window the log-mel input of 30 s of audio, the encoder, the cross-attention
keys and values, the prefill of the initial tokens, the greedy steps against a key/value cache and
the pass that returns the cross-attention weights over the whole sequence. Prints
"torch_seconds S", "torch_windows N" and "torch_steps K" for the windows it ran.

    OMP_NUM_THREADS=8 /usr/bin/python3 bench/morvel_transcribe/torch_peer.py MODEL_DIR THREADS PLAN [MAX_WINDOWS]
"""

import json
import os
import sys
import time

import numpy as np
import torch

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "morvel_whisper"))
sys.path.insert(0, os.path.join(here, "..", "..", "scripts", "golden"))
import morvel_whisper_reference as ref  # noqa: E402
from torch_peer import Weights, step  # noqa: E402


def log_mel(samples, filters, n_fft, hop):
    window = torch.hann_window(n_fft)
    spec = torch.stft(samples, n_fft, hop, window=window, center=True, pad_mode="reflect", return_complex=True)
    power = spec[:, :-1].abs() ** 2
    mel = torch.clamp(filters @ power, min=1e-10).log10()
    mel = torch.maximum(mel, mel.max() - 8.0)
    mel = (mel + 4.0) / 4.0
    if mel.shape[1] < 3000:
        mel = torch.nn.functional.pad(mel, (0, 3000 - mel.shape[1]))
    return mel[:, :3000].unsqueeze(0)


def attention_pass(w, cfg, tokens, xa):
    table = w("model.decoder.embed_tokens.weight")
    t = tokens.shape[1]
    x = table[tokens] + w("model.decoder.embed_positions.weight")[:t]
    mask = torch.triu(torch.ones(t, t), 1) * -10000.0
    crosses = []
    for i in range(cfg["decoder_layers"]):
        x, cross = ref.block(w, f"model.decoder.layers.{i}.", x, cfg["decoder_attention_heads"], xa, mask)
        crosses.append(cross)
    return crosses


def main():
    model, threads, plan_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    limit = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    torch.set_num_threads(threads)
    with open(os.path.join(model, "config.json")) as f:
        cfg = json.load(f)
    with open(os.path.join(model, "preprocessor_config.json")) as f:
        pre = json.load(f)
    with open(plan_path) as f:
        plan = json.load(f)
    windows = plan["steps"][:limit] if limit > 0 else plan["steps"]
    w = Weights(os.path.join(model, "model.safetensors"))
    filters = torch.tensor(np.array(pre["mel_filters"], dtype=np.float32))
    d, h, n = cfg["d_model"], cfg["decoder_attention_heads"], 448
    rng = np.random.default_rng(3)
    start = time.perf_counter()
    steps = 0
    with torch.no_grad():
        for generated in windows:
            samples = torch.from_numpy(rng.standard_normal(480000).astype(np.float32) * 0.1)
            mel = log_mel(samples, filters, pre["n_fft"], pre["hop_length"])
            xa = ref.encoder(w, cfg, mel)
            cross = []
            for i in range(cfg["decoder_layers"]):
                p = f"model.decoder.layers.{i}.encoder_attn"
                cross.append(ref.linear(w, p + ".k_proj", xa, bias=False).view(1, -1, h, d // h).permute(0, 2, 1, 3))
                cross.append(ref.linear(w, p + ".v_proj", xa).view(1, -1, h, d // h).permute(0, 2, 1, 3))
            caches = [(torch.zeros(1, h, n, d // h), torch.zeros(1, h, n, d // h)) for _ in range(cfg["decoder_layers"])]
            tokens = list(plan["initial"])
            logits = None
            for o, t in enumerate(tokens):
                logits = step(w, cfg, t, o, caches, cross)
            for _ in range(generated):
                t = int(torch.argmax(logits))
                tokens.append(t)
                logits = step(w, cfg, t, len(tokens) - 1, caches, cross)
                steps += 1
            attention_pass(w, cfg, torch.tensor([tokens]), xa)
    print("torch_seconds", time.perf_counter() - start, flush=True)
    print("torch_windows", len(windows), flush=True)
    print("torch_steps", steps, flush=True)


if __name__ == "__main__":
    main()
