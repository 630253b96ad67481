#!/usr/bin/python3
"""Tiny random Parakeet TDT folders in the published layout, and an independent PyTorch reference.

Usage: parakeet_reference.py OUT_DIR

Writes OUT_DIR/model/{config.json,model.safetensors} (fixed seed, channels-last convolution
weights, the MLX LSTM names), OUT_DIR/clip.wav (3 s of espeak-ng speech at 16 kHz mono, 16-bit)
and OUT_DIR/reference.safetensors with, in float64 arithmetic:
  features  [frames, features]  per-feature-normalised log-mel
  encoded   [steps, d_model]    encoder output
  tokens    [n, 3] int32        greedy TDT decoding: id, frame, frames
The reference follows the training framework's definitions (torch.stft, the pad-and-reshape
relative shift, torch.nn.LSTM), not the engine's code.
"""
import json
import math
import os
import struct
import subprocess
import sys
import wave

import numpy as np
import torch

torch.set_default_dtype(torch.float64)

CONFIG = {
    "target": "nemo.collections.asr.models.rnnt_bpe_models.EncDecRNNTBPEModel",
    "preprocessor": {"sample_rate": 16000, "normalize": "per_feature", "window_size": 0.025,
                     "window_stride": 0.01, "window": "hann", "features": 32, "n_fft": 512,
                     "log": True, "frame_splicing": 1, "dither": 1e-05, "pad_to": 0, "preemph": 0.97},
    "encoder": {"feat_in": 32, "n_layers": 2, "d_model": 64, "subsampling": "dw_striding",
                "subsampling_factor": 8, "subsampling_conv_channels": 16, "ff_expansion_factor": 4,
                "self_attention_model": "rel_pos", "n_heads": 4, "att_context_size": [-1, -1],
                "xscaling": True, "use_bias": True, "conv_kernel_size": 9, "conv_norm_type": "batch_norm"},
    "decoder": {"vocab_size": 40, "blank_as_pad": True, "prednet": {"pred_hidden": 32, "pred_rnn_layers": 2}},
    "joint": {"num_classes": 40, "num_extra_outputs": 5,
              "jointnet": {"joint_hidden": 48, "activation": "relu", "encoder_hidden": 64, "pred_hidden": 32}},
    "decoding": {"model_type": "tdt", "durations": [0, 1, 2, 3, 4], "greedy": {"max_symbols": 10}},
}
PIECES = ["<unk>", "\u2581the", "\u2581a", "s", "ing", "\u2581to", ".", ",", "\u2581of", "ed", "\u2581and", "er",
          "\u2581in", "\u2581is", "\u2581it", "?", "\u2581you", "ly", "\u2581that", "\u2581for", "e", "t", "o", "n",
          "\u2581", "\u2581was", "\u2581he", "\u2581on", "\u2581be", "\u2581with", "re", "al", "\u2581we", "!",
          "\u2581speech", "\u2581fox", "\u2581dog", "\u2581quick", "\u2581brown", "\u2581lazy"]
CONFIG["joint"]["vocabulary"] = PIECES
SENTENCE = "The quick brown fox jumps over the lazy dog."


def layout(c):
    e, d, p, j = c["encoder"], c["encoder"]["d_model"], c["decoder"]["prednet"], c["joint"]["jointnet"]
    ch, ff, H, K = e["subsampling_conv_channels"], d * e["ff_expansion_factor"], e["n_heads"], e["conv_kernel_size"]
    f = e["feat_in"]
    stages = int(math.log2(e["subsampling_factor"]))
    for _ in range(stages):
        f = (f - 1) // 2 + 1
    out = [("encoder.pre_encode.conv.0.weight", (ch, 3, 3, 1)), ("encoder.pre_encode.conv.0.bias", (ch,))]
    for s in range(1, stages):
        out += [(f"encoder.pre_encode.conv.{3*s-1}.weight", (ch, 3, 3, 1)), (f"encoder.pre_encode.conv.{3*s-1}.bias", (ch,)),
                (f"encoder.pre_encode.conv.{3*s}.weight", (ch, 1, 1, ch)), (f"encoder.pre_encode.conv.{3*s}.bias", (ch,))]
    out += [("encoder.pre_encode.out.weight", (d, ch * f)), ("encoder.pre_encode.out.bias", (d,))]
    for i in range(e["n_layers"]):
        L = f"encoder.layers.{i}."
        for n in ["norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"]:
            out += [(L + n + ".weight", (d,)), (L + n + ".bias", (d,))]
        for n in ["feed_forward1", "feed_forward2"]:
            out += [(L + n + ".linear1.weight", (ff, d)), (L + n + ".linear1.bias", (ff,)),
                    (L + n + ".linear2.weight", (d, ff)), (L + n + ".linear2.bias", (d,))]
        for n in ["linear_q", "linear_k", "linear_v", "linear_out"]:
            out += [(L + "self_attn." + n + ".weight", (d, d)), (L + "self_attn." + n + ".bias", (d,))]
        out += [(L + "self_attn.linear_pos.weight", (d, d)), (L + "self_attn.pos_bias_u", (H, d // H)),
                (L + "self_attn.pos_bias_v", (H, d // H)),
                (L + "conv.pointwise_conv1.weight", (2 * d, 1, d)), (L + "conv.pointwise_conv1.bias", (2 * d,)),
                (L + "conv.depthwise_conv.weight", (d, K, 1)), (L + "conv.depthwise_conv.bias", (d,)),
                (L + "conv.pointwise_conv2.weight", (d, 1, d)), (L + "conv.pointwise_conv2.bias", (d,))]
        out += [(L + "conv.batch_norm." + n, (d,)) for n in ["weight", "bias", "running_mean", "running_var"]]
    V, P, J, D = c["decoder"]["vocab_size"], p["pred_hidden"], j["joint_hidden"], len(c["decoding"]["durations"])
    out.append(("decoder.prediction.embed.weight", (V + 1, P)))
    for l in range(p["pred_rnn_layers"]):
        out += [(f"decoder.prediction.dec_rnn.lstm.{l}.Wx", (4 * P, P)), (f"decoder.prediction.dec_rnn.lstm.{l}.Wh", (4 * P, P)),
                (f"decoder.prediction.dec_rnn.lstm.{l}.bias", (4 * P,))]
    out += [("joint.enc.weight", (J, d)), ("joint.enc.bias", (J,)), ("joint.pred.weight", (J, P)), ("joint.pred.bias", (J,)),
            ("joint.joint_net.2.weight", (V + 1 + D, J)), ("joint.joint_net.2.bias", (V + 1 + D,))]
    return out


def random_weights(c, seed):
    g = np.random.default_rng(seed)
    w = {}
    for name, shape in layout(c):
        if name.endswith("running_var"):
            a = g.uniform(0.5, 1.5, shape)
        elif name.endswith("running_mean"):
            a = g.normal(0, 0.1, shape)
        elif name.split(".")[-2].startswith("norm") or name.endswith("batch_norm.weight"):
            a = 1.0 + g.normal(0, 0.1, shape) if name.endswith("weight") else g.normal(0, 0.1, shape)
        elif len(shape) == 1 or "pos_bias" in name:
            a = g.normal(0, 0.1, shape)
        else:
            fan_in = int(np.prod(shape[1:]))
            a = g.normal(0, 1.0 / math.sqrt(fan_in), shape)
        if name == "decoder.prediction.embed.weight":
            a[-1] = 0  # blank is the padding row
        w[name] = a.astype(np.float32)
    # Blank a little more likely and durations spread, so the decoding both emits and skips.
    V = c["decoder"]["vocab_size"]
    w["joint.joint_net.2.weight"] *= 4.0
    w["joint.joint_net.2.bias"][V] += 1.0
    w["joint.joint_net.2.bias"][V + 1] -= 1.0
    return w


def write_safetensors(path, tensors):
    header, offset, blobs = {}, 0, []
    for name, a in tensors.items():
        a = np.ascontiguousarray(a)
        dtype = {np.dtype("float32"): "F32", np.dtype("int32"): "I32"}[a.dtype]
        b = a.tobytes()
        header[name] = {"dtype": dtype, "shape": list(a.shape), "data_offsets": [offset, offset + len(b)]}
        offset += len(b)
        blobs.append(b)
    h = json.dumps(header).encode()
    h += b" " * ((8 - len(h) % 8) % 8)
    with open(path + ".tmp", "wb") as f:
        f.write(struct.pack("<Q", len(h)) + h + b"".join(blobs))
    os.replace(path + ".tmp", path)


def write_folder(dir, seed=31):
    os.makedirs(dir, exist_ok=True)
    with open(os.path.join(dir, "config.json"), "w") as f:
        json.dump(CONFIG, f, indent=2)
    w = random_weights(CONFIG, seed)
    write_safetensors(os.path.join(dir, "model.safetensors"), w)
    return w


def make_clip(path):
    raw = path + ".raw.wav"
    subprocess.run(["espeak-ng", "-w", raw, SENTENCE], check=True)
    subprocess.run(["sox", "-V1", raw, "-r", "16000", "-c", "1", "-b", "16", path, "pad", "0", "1", "trim", "0", "3"], check=True)
    os.remove(raw)
    with wave.open(path) as f:
        data = np.frombuffer(f.readframes(f.getnframes()), dtype="<i2")
    return data.astype(np.float64) / 32768.0


# ---- reference ---------------------------------------------------------------------------------

def mel_filters(sr, n_fft, n_mels):
    def hz_to_mel(f):
        f = np.asanyarray(f, dtype=np.float64)
        lin = f / (200.0 / 3)
        return np.where(f >= 1000.0, 15.0 + np.log(np.maximum(f, 1e-10) / 1000.0) / (np.log(6.4) / 27.0), lin)

    def mel_to_hz(m):
        m = np.asanyarray(m, dtype=np.float64)
        return np.where(m >= 15.0, 1000.0 * np.exp((np.log(6.4) / 27.0) * (m - 15.0)), (200.0 / 3) * m)

    freqs = np.linspace(0, sr / 2, 1 + n_fft // 2)
    mels = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(sr / 2), n_mels + 2))
    fdiff = np.diff(mels)
    ramps = mels[:, None] - freqs[None, :]
    lower = -ramps[:-2] / fdiff[:-1, None]
    upper = ramps[2:] / fdiff[1:, None]
    weights = np.maximum(0, np.minimum(lower, upper))
    return weights * (2.0 / (mels[2:] - mels[:-2]))[:, None]


def features(x, c):
    p = c["preprocessor"]
    sr = p["sample_rate"]
    win, hop, n_fft = round(p["window_size"] * sr), round(p["window_stride"] * sr), p["n_fft"]
    x = torch.tensor(x)
    x = torch.cat([x[:1], x[1:] - p["preemph"] * x[:-1]])
    spec = torch.stft(x, n_fft=n_fft, hop_length=hop, win_length=win, window=torch.hann_window(win, periodic=False),
                      center=True, pad_mode="constant", return_complex=True)
    power = spec.abs() ** 2
    mel = torch.tensor(mel_filters(sr, n_fft, p["features"])) @ power
    logmel = torch.log(mel + 2.0 ** -24)  # [features, frames]
    mean = logmel.mean(dim=1, keepdim=True)
    std = torch.sqrt(((logmel - mean) ** 2).sum(dim=1, keepdim=True) / (logmel.shape[1] - 1)) + 1e-5
    return ((logmel - mean) / std).T


def rel_shift(x):
    b, h, qlen, pos_len = x.size()
    x = torch.nn.functional.pad(x, pad=(1, 0))
    x = x.view(b, h, -1, qlen)
    return x[:, :, 1:].view(b, h, qlen, pos_len)


def encoder(feats, w, c):
    e = c["encoder"]
    d, H = e["d_model"], e["n_heads"]
    T = lambda n: torch.tensor(w[n], dtype=torch.float64)
    conv_w = lambda n: T(n).permute(0, 3, 1, 2)  # channels-last to [out, in, kh, kw]
    x = feats[None, None]  # [1, 1, frames, features]
    x = torch.relu(torch.nn.functional.conv2d(x, conv_w("encoder.pre_encode.conv.0.weight"),
                                              T("encoder.pre_encode.conv.0.bias"), stride=2, padding=1))
    ch = e["subsampling_conv_channels"]
    for s in range(1, int(math.log2(e["subsampling_factor"]))):
        x = torch.nn.functional.conv2d(x, conv_w(f"encoder.pre_encode.conv.{3*s-1}.weight"),
                                       T(f"encoder.pre_encode.conv.{3*s-1}.bias"), stride=2, padding=1, groups=ch)
        x = torch.relu(torch.nn.functional.conv2d(x, conv_w(f"encoder.pre_encode.conv.{3*s}.weight"),
                                                  T(f"encoder.pre_encode.conv.{3*s}.bias")))
    b, C, t, f = x.shape
    x = x.transpose(1, 2).reshape(b, t, C * f)
    x = torch.nn.functional.linear(x, T("encoder.pre_encode.out.weight"), T("encoder.pre_encode.out.bias"))
    if e["xscaling"]:
        x = x * math.sqrt(d)
    positions = torch.arange(t - 1, -t, -1, dtype=torch.float64)[:, None]
    div = torch.exp(torch.arange(0, d, 2, dtype=torch.float64) * -(math.log(10000.0) / d))
    pe = torch.zeros(2 * t - 1, d)
    pe[:, 0::2] = torch.sin(positions * div)
    pe[:, 1::2] = torch.cos(positions * div)
    pe = pe[None]
    lin = lambda x, n: torch.nn.functional.linear(x, T(n + ".weight"), T(n + ".bias") if n + ".bias" in w else None)
    ln = lambda x, n: torch.nn.functional.layer_norm(x, (d,), T(n + ".weight"), T(n + ".bias"), 1e-5)
    dk = d // H
    for i in range(e["n_layers"]):
        L = f"encoder.layers.{i}."
        ff = lambda x, n: lin(torch.nn.functional.silu(lin(x, L + n + ".linear1")), L + n + ".linear2")
        res = x
        res = res + 0.5 * ff(ln(res, L + "norm_feed_forward1"), "feed_forward1")
        y = ln(res, L + "norm_self_att")
        q = lin(y, L + "self_attn.linear_q").view(b, -1, H, dk)
        k = lin(y, L + "self_attn.linear_k").view(b, -1, H, dk).transpose(1, 2)
        v = lin(y, L + "self_attn.linear_v").view(b, -1, H, dk).transpose(1, 2)
        p = torch.nn.functional.linear(pe, T(L + "self_attn.linear_pos.weight")).view(1, -1, H, dk).transpose(1, 2)
        qu = (q + T(L + "self_attn.pos_bias_u")).transpose(1, 2)
        qv = (q + T(L + "self_attn.pos_bias_v")).transpose(1, 2)
        ac = qu @ k.transpose(-2, -1)
        bd = rel_shift(qv @ p.transpose(-2, -1))[:, :, :, :t]
        att = torch.softmax((ac + bd) / math.sqrt(dk), dim=-1) @ v
        res = res + lin(att.transpose(1, 2).reshape(b, t, d), L + "self_attn.linear_out")
        y = ln(res, L + "norm_conv").transpose(1, 2)  # [b, d, t]
        cw = lambda n: T(n).permute(0, 2, 1)
        y = torch.nn.functional.conv1d(y, cw(L + "conv.pointwise_conv1.weight"), T(L + "conv.pointwise_conv1.bias"))
        y = torch.nn.functional.glu(y, dim=1)
        K = e["conv_kernel_size"]
        y = torch.nn.functional.conv1d(y, cw(L + "conv.depthwise_conv.weight"), T(L + "conv.depthwise_conv.bias"),
                                       padding=(K - 1) // 2, groups=d)
        y = torch.nn.functional.batch_norm(y, T(L + "conv.batch_norm.running_mean"), T(L + "conv.batch_norm.running_var"),
                                           T(L + "conv.batch_norm.weight"), T(L + "conv.batch_norm.bias"), False, 0.0, 1e-5)
        y = torch.nn.functional.silu(y)
        y = torch.nn.functional.conv1d(y, cw(L + "conv.pointwise_conv2.weight"), T(L + "conv.pointwise_conv2.bias"))
        res = res + y.transpose(1, 2)
        res = res + 0.5 * ff(ln(res, L + "norm_feed_forward2"), "feed_forward2")
        x = ln(res, L + "norm_out")
    return x[0]


def tdt_greedy(enc, w, c):
    V = c["decoder"]["vocab_size"]
    P = c["decoder"]["prednet"]["pred_hidden"]
    layers = c["decoder"]["prednet"]["pred_rnn_layers"]
    durations = c["decoding"]["durations"]
    max_symbols = c["decoding"]["greedy"]["max_symbols"]
    T = lambda n: torch.tensor(w[n], dtype=torch.float64)
    lstm = torch.nn.LSTM(P, P, layers, batch_first=True).double()
    with torch.no_grad():
        for l in range(layers):
            getattr(lstm, f"weight_ih_l{l}").copy_(T(f"decoder.prediction.dec_rnn.lstm.{l}.Wx"))
            getattr(lstm, f"weight_hh_l{l}").copy_(T(f"decoder.prediction.dec_rnn.lstm.{l}.Wh"))
            getattr(lstm, f"bias_ih_l{l}").copy_(T(f"decoder.prediction.dec_rnn.lstm.{l}.bias"))
            getattr(lstm, f"bias_hh_l{l}").zero_()
    embed = torch.nn.Embedding(V + 1, P, padding_idx=V).double()
    with torch.no_grad():
        embed.weight.copy_(T("decoder.prediction.embed.weight"))
    f_proj = torch.nn.functional.linear(enc, T("joint.enc.weight"), T("joint.enc.bias"))

    def predict(label, state):
        y = torch.zeros(1, 1, P) if label is None else embed(torch.tensor([[label]]))
        g, state = lstm(y, state)
        return torch.nn.functional.linear(g[0, 0], T("joint.pred.weight"), T("joint.pred.bias")), state

    with torch.no_grad():
        g, state = predict(None, None)
        out, t, steps = [], 0, enc.shape[0]
        while t < steps:
            symbols, skip = 0, 0
            while True:
                z = torch.relu(f_proj[t] + g)
                logits = torch.nn.functional.linear(z, T("joint.joint_net.2.weight"), T("joint.joint_net.2.bias"))
                k = int(torch.argmax(logits[:V + 1]))
                skip = durations[int(torch.argmax(logits[V + 1:]))]
                if k != V:
                    out.append((k, t, skip))
                    g, state = predict(k, state)
                elif skip == 0:
                    skip = 1
                symbols += 1
                t += skip
                if skip != 0 or symbols >= max_symbols or t >= steps:
                    break
            if skip == 0:
                t += 1
    return out


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    w = write_folder(os.path.join(out, "model"))
    x = make_clip(os.path.join(out, "clip.wav"))
    with torch.no_grad():
        feats = features(x, CONFIG)
        enc = encoder(feats, w, CONFIG)
    tokens = tdt_greedy(enc, w, CONFIG)
    write_safetensors(os.path.join(out, "reference.safetensors"), {
        "features": feats.numpy().astype(np.float32), "encoded": enc.numpy().astype(np.float32),
        "tokens": np.array(tokens, dtype=np.int32).reshape(-1, 3)})
    print(f"{feats.shape[0]} frames, {enc.shape[0]} steps, {len(tokens)} tokens")


if __name__ == "__main__":
    main()
