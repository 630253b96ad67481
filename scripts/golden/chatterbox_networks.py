#!/usr/bin/python3
"""Reference outputs of the Chatterbox speech tokenizer and voice encoder, written with NumPy from
their definitions (not from our C++), with torch.nn.LSTM as the peer of the LSTM stack.

  chatterbox_networks.py s3tok TOKENIZER_DIR INPUTS.safetensors OUT.npz
      INPUTS: "audio" [B, N] f32 at 16 kHz, "lengths" [B] i32 (samples of each row)
      OUT: "mel" [B, 128, F], "proj" [B, T2, 8] (before rounding), "codes" [B, T2], "code_len" [B]
  chatterbox_networks.py ve MODEL_DIR INPUTS.safetensors OUT.npz HIDDEN
      INPUTS: "wav" [N] f32 at "rate" (i32 [1]) Hz, "partials" [P, 160, 40]
      OUT: "embed" [1, 256] (embedsFromWavs as the conditioning calls it), "lstm_h" [P, 160, H] and
      "lstm_last" [P, H] from torch.nn.LSTM, "mel" [40, F]
"""
import os
import sys

import numpy as np
import scipy.signal
from scipy.special import erf

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chatterbox_frontend as fe  # noqa: E402
from safetensors_io import read_safetensors, write_atomic  # noqa: E402

F = np.float32


def linear(x, w, b=None):
    y = x @ w.T
    return y + b if b is not None else y


def gelu(x):
    return (0.5 * x * (1.0 + erf(x / np.sqrt(2.0)))).astype(F)


def layer_norm(x, w, b, eps):
    m = x.mean(-1, keepdims=True)
    v = ((x - m) ** 2).mean(-1, keepdims=True)
    return ((x - m) / np.sqrt(v + eps) * w + b).astype(F)


def conv1d(x, w, b=None, stride=1, pad=0, groups=1):
    """x [B, T, Cin], w [Cout, K, Cin/groups] -> [B, T', Cout]."""
    bsz, t, cin = x.shape
    cout, k, cpg = w.shape
    xp = np.pad(x, [(0, 0), (pad, pad), (0, 0)])
    tout = (t + 2 * pad - k) // stride + 1
    out = np.zeros((bsz, tout, cout), np.float64)
    opg = cout // groups
    for g in range(groups):
        wg = w[g * opg:(g + 1) * opg]
        xg = xp[:, :, g * cpg:(g + 1) * cpg]
        for j in range(k):
            seg = xg[:, j:j + stride * (tout - 1) + 1:stride, :]
            out[:, :, g * opg:(g + 1) * opg] += seg @ wg[:, j, :].T
    if b is not None:
        out += b
    return out.astype(F)


def depthwise(x, w):
    """x [B, T + 30, C], w [C, 31, 1] -> [B, T, C]."""
    k = w.shape[1]
    t = x.shape[1] - k + 1
    out = np.zeros((x.shape[0], t, x.shape[2]), np.float64)
    for j in range(k):
        out += x[:, j:j + t, :] * w[:, j, 0]
    return out.astype(F)


def s3_logmel(audio):
    x = audio.astype(F)
    n = x.shape[1]
    xp = np.pad(x, [(0, 0), (200, 200)], mode="reflect")
    frames = n // 160 + 1
    idx = np.arange(frames)[:, None] * 160 + np.arange(400)[None, :]
    spec = np.fft.rfft(xp[:, idx] * fe.hanning(400, False), axis=-1)[:, :-1]
    power = (np.abs(spec) ** 2).astype(F)
    mel = (power @ fe.mel_filters(16000, 400, 128, 0.0, None, "slaney", "slaney").T).transpose(0, 2, 1)
    logm = np.log10(np.maximum(mel, F(1e-10)))
    logm = np.maximum(logm, logm.max() - 8.0)
    return ((logm + 4.0) / 4.0).astype(F)


def s3_tokenizer(w, mel, lengths, heads):
    def mask(lens, t):
        return (np.arange(t)[None, :] < np.asarray(lens)[:, None]).astype(F)[:, :, None]

    x = mel.transpose(0, 2, 1)
    l1 = [(l - 1) // 2 + 1 for l in lengths]
    l2 = [(l - 1) // 2 + 1 for l in l1]
    x = gelu(conv1d(x * mask(lengths, x.shape[1]), w["encoder.conv1.weight"], w["encoder.conv1.bias"], 2, 1))
    x = gelu(conv1d(x * mask(l1, x.shape[1]), w["encoder.conv2.weight"], w["encoder.conv2.bias"], 2, 1))
    b, t, c = x.shape
    d = c // heads
    pad = mask(l2, t)
    bias = ((1.0 - pad[:, :, 0]) * -1e10)[:, None, None, :]
    inv = 1.0 / np.power(F(10000.0), np.arange(0, 64, 2, dtype=F) / F(64))
    ang = np.outer(np.arange(2048, dtype=F), inv.astype(F)).astype(F)
    cos = np.concatenate([np.cos(ang), np.cos(ang)], -1)[:t, :d][None, :, None, :]
    sin = np.concatenate([np.sin(ang), np.sin(ang)], -1)[:t, :d][None, :, None, :]

    def rot(z):
        z1, z2 = z[..., :d // 2], z[..., d // 2:]
        return z * cos + np.concatenate([-z2, z1], -1) * sin

    i = 0
    while f"encoder.blocks.{i}.attn.query.weight" in w:
        p = f"encoder.blocks.{i}."
        h = layer_norm(x, w[p + "attn_ln.weight"], w[p + "attn_ln.bias"], 1e-6)
        q = linear(h, w[p + "attn.query.weight"], w[p + "attn.query.bias"]).reshape(b, t, heads, d)
        k = linear(h, w[p + "attn.key.weight"]).reshape(b, t, heads, d)
        v = linear(h, w[p + "attn.value.weight"], w[p + "attn.value.bias"]).reshape(b, t, heads, d)
        q, k = rot(q), rot(k)
        xv = v.reshape(b, t, c) * pad
        mem = (depthwise(np.pad(xv, [(0, 0), (15, 15), (0, 0)]), w[p + "attn.fsmn_block.weight"]) + xv) * pad
        scale = F(d) ** F(-0.25)
        qh, kh, vh = (z.transpose(0, 2, 1, 3) for z in (q * scale, k * scale, v))
        s = qh @ kh.transpose(0, 1, 3, 2) + bias
        s = np.exp(s - s.max(-1, keepdims=True))
        a = (s / s.sum(-1, keepdims=True)) @ vh
        a = a.transpose(0, 2, 1, 3).reshape(b, t, c)
        x = (x + linear(a, w[p + "attn.out.weight"], w[p + "attn.out.bias"]) + mem).astype(F)
        h = layer_norm(x, w[p + "mlp_ln.weight"], w[p + "mlp_ln.bias"], 1e-5)
        h = gelu(linear(h, w[p + "mlp.layers.0.weight"], w[p + "mlp.layers.0.bias"]))
        x = (x + linear(h, w[p + "mlp.layers.2.weight"], w[p + "mlp.layers.2.bias"])).astype(F)
        i += 1
    proj = linear(x, w["quantizer.fsq_codebook.project_down.weight"], w["quantizer.fsq_codebook.project_down.bias"]).astype(F)
    digits = np.round(np.tanh(proj) * F(0.999)) + 1
    codes = (digits * (3 ** np.arange(8))).sum(-1).astype(np.int32)
    return proj, codes, np.array(l2, np.int32)


def trim_silence(x, top_db):
    n = 1 + int((len(x) - 2048) / 512)
    if n <= 0:
        return x
    lv = np.array([np.sqrt(np.mean(x[k * 512:min(k * 512 + 2048, len(x))] ** 2)) for k in range(n)])
    ref = lv.max()
    ref_db = -200.0 if ref <= 1e-10 else 20 * np.log10(ref)
    voiced = np.nonzero(20 * np.log10(np.maximum(lv, 1e-10)) >= ref_db - top_db)[0]
    if len(voiced) == 0:
        return x
    b, e = voiced[0] * 512, min(voiced[-1] * 512 + 2560, len(x))
    return x[b:e] if e > b else x


def ve_mel(x):
    xp = np.pad(x.astype(F), (200, 200), mode="reflect")
    frames = 1 + (len(xp) - 400) // 160
    idx = np.arange(frames)[:, None] * 160 + np.arange(400)[None, :]
    spec = (np.abs(np.fft.rfft(xp[idx] * fe.hanning(400, False), axis=-1)) ** 2).astype(F)
    return (spec @ fe.mel_filters(16000, 400, 40, 0.0, 8000.0, "slaney", "slaney").T).T.astype(F)


def lstm_numpy(x, w, layers):
    for i in range(layers):
        wx, wh, b = w[f"ve.lstm.layers.{i}.Wx"], w[f"ve.lstm.layers.{i}.Wh"], w[f"ve.lstm.layers.{i}.bias"]
        hsz = wh.shape[1]
        h = np.zeros((x.shape[0], hsz), F)
        c = np.zeros((x.shape[0], hsz), F)
        outs = []
        sig = lambda z: 1 / (1 + np.exp(-z))
        for t in range(x.shape[1]):
            g = x[:, t] @ wx.T + h @ wh.T + b
            gi, gf, gg, go = np.split(g, 4, axis=-1)
            c = sig(gf) * c + sig(gi) * np.tanh(gg)
            h = sig(go) * np.tanh(c)
            outs.append(h)
        x = np.stack(outs, 1).astype(F)
    return x


def unit(v):
    return v / np.maximum(np.linalg.norm(v, axis=-1, keepdims=True), 1e-12)


def ve_embed(w, wav, rate):
    x = wav.astype(F).astype(np.float64)
    if rate != 16000:
        g = np.gcd(rate, 16000)
        x = scipy.signal.resample_poly(x, 16000 // g, rate // g, window=("kaiser", 5.0), padtype="constant")
    x = trim_silence(x, 20.0)
    mel = ve_mel(x.astype(F)).T  # [frames, 40]
    wsz, step = 160, int(np.round(F(16000) / F(1.3) / F(160)))
    n, r = divmod(max(len(mel) - wsz + step, 0), step)
    if n == 0 or F(r + wsz - step) / F(wsz) >= F(0.8):
        n += 1
    target = wsz + step * (n - 1)
    mel = np.pad(mel, [(0, max(0, target - len(mel))), (0, 0)])
    partials = np.stack([mel[j * step:j * step + wsz] for j in range(n)])
    h = lstm_numpy(partials, w, 3)[:, -1]
    e = np.maximum(linear(h, w["ve.proj.weight"], w["ve.proj.bias"]), 0)
    utt = unit(unit(e).mean(0, keepdims=True))
    return utt.mean(0, keepdims=True).astype(F)


def main():
    mode = sys.argv[1]
    if mode == "s3tok":
        w = read_safetensors(os.path.join(sys.argv[2], "model.safetensors"))
        inputs = read_safetensors(sys.argv[3])
        audio, lengths = inputs["audio"], inputs["lengths"]
        mel = s3_logmel(audio)
        frames = [int(n) // 160 for n in lengths]
        heads = int(inputs["heads"][0])
        proj, codes, code_len = s3_tokenizer(w, mel, frames, heads)
        np.savez(sys.argv[4], mel=mel, proj=proj, codes=codes, code_len=code_len)
    elif mode == "ve":
        import torch
        w = read_safetensors(os.path.join(sys.argv[2], "model.safetensors"))
        inputs = read_safetensors(sys.argv[3])
        hidden = int(sys.argv[5])
        embed = ve_embed(w, inputs["wav"], int(inputs["rate"][0]))
        lstm = torch.nn.LSTM(40, hidden, num_layers=3, batch_first=True)
        with torch.no_grad():
            for i in range(3):
                getattr(lstm, f"weight_ih_l{i}").copy_(torch.from_numpy(w[f"ve.lstm.layers.{i}.Wx"]))
                getattr(lstm, f"weight_hh_l{i}").copy_(torch.from_numpy(w[f"ve.lstm.layers.{i}.Wh"]))
                getattr(lstm, f"bias_ih_l{i}").copy_(torch.from_numpy(w[f"ve.lstm.layers.{i}.bias"]))
                getattr(lstm, f"bias_hh_l{i}").zero_()
            out, (hn, _) = lstm(torch.from_numpy(inputs["partials"]))
        np.savez(sys.argv[4], embed=embed, lstm_h=out.numpy(), lstm_last=hn[-1].numpy(),
                 mel=ve_mel(inputs["wav"].astype(F)))
    else:
        raise SystemExit(f"unknown mode {mode}")


if __name__ == "__main__":
    main()
