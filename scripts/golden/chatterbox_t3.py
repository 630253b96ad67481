#!/usr/bin/python3
"""Reference of T3 (Llama backbone with the Llama-3 rotary table, perceiver, conditioning encoder,
guidance, repetition penalty, greedy choice), written with NumPy from its definition.

  chatterbox_t3.py MODEL_DIR INPUTS.safetensors OUT.npz
    INPUTS: "speaker_emb" [1, 256], "prompt_tokens" [1, P] i32, "emotion" [1, 1, 1], "text" [1, T] i32,
            "speech" [1, S] i32, "sizes" i32 [layers, heads, kv_heads, head_dim, steps]
    OUT: "text_logits" [1, T, Vt], "speech_logits" [1, S, Vs] (teacher forced, no guidance),
         "greedy" [1, N] (cfg 0.5, penalty 1.1, temperature 0, at most `steps` new tokens), "len_cond"
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from safetensors_io import read_safetensors  # noqa: E402

F = np.float32
START, STOP = 6561, 6562


def rms_norm(x, w, eps=1e-5):
    return (x / np.sqrt((x.astype(np.float64) ** 2).mean(-1, keepdims=True) + eps) * w).astype(F)


def layer_norm(x, w, b, eps=1e-5):
    m = x.mean(-1, keepdims=True)
    v = ((x - m) ** 2).mean(-1, keepdims=True)
    return ((x - m) / np.sqrt(v + eps) * w + b).astype(F)


def softmax(s):
    s = s - s.max(-1, keepdims=True)
    e = np.exp(s)
    return e / e.sum(-1, keepdims=True)


def llama3_periods(dims, base=500000.0, factor=8.0, low=1.0, high=4.0, old=8192.0):
    f = np.power(F(base), np.arange(0, dims, 2, dtype=F) / F(dims)).astype(F)
    wl = F(6.283185) * f
    f = np.where(wl > old / low, f * F(factor), f)
    mid = (wl > old / high) & (wl < old / low)
    s = (F(old) / wl - F(low)) / F(high - low)
    return np.where(mid, f / ((1 - s) / F(factor) + s), f).astype(F)


def rope(x, offset, periods):
    """x [B, H, L, d]: pairs (i, i + d/2), angle position / period."""
    d = x.shape[-1]
    pos = np.arange(offset, offset + x.shape[2], dtype=np.float64)[:, None]
    ang = pos / periods.astype(np.float64)[None, :]
    c, s = np.cos(ang).astype(F), np.sin(ang).astype(F)
    x1, x2 = x[..., :d // 2], x[..., d // 2:]
    return np.concatenate([x1 * c - x2 * s, x1 * s + x2 * c], -1).astype(F)


class Backbone:
    def __init__(self, w, layers, heads, kv_heads, head_dim):
        self.w, self.layers, self.h, self.hkv, self.d = w, layers, heads, kv_heads, head_dim
        self.periods = llama3_periods(head_dim)
        self.cache = None

    def run(self, x, use_cache):
        w, p = self.w, "t3.tfmr.model."
        b, l, _ = x.shape
        if use_cache and self.cache is None:
            self.cache = [(None, None)] * self.layers
        for i in range(self.layers):
            q_ = f"{p}layers.{i}."
            h = rms_norm(x, w[q_ + "input_layernorm.weight"])
            q = (h @ w[q_ + "self_attn.q_proj.weight"].T).reshape(b, l, self.h, self.d).transpose(0, 2, 1, 3)
            k = (h @ w[q_ + "self_attn.k_proj.weight"].T).reshape(b, l, self.hkv, self.d).transpose(0, 2, 1, 3)
            v = (h @ w[q_ + "self_attn.v_proj.weight"].T).reshape(b, l, self.hkv, self.d).transpose(0, 2, 1, 3)
            offset = 0 if not use_cache or self.cache[i][0] is None else self.cache[i][0].shape[2]
            q, k = rope(q, offset, self.periods), rope(k, offset, self.periods)
            if use_cache:
                ck, cv = self.cache[i]
                k = k if ck is None else np.concatenate([ck, k], 2)
                v = v if cv is None else np.concatenate([cv, v], 2)
                self.cache[i] = (k, v)
            rep = self.h // self.hkv
            kk, vv = np.repeat(k, rep, axis=1), np.repeat(v, rep, axis=1)
            s = q @ kk.transpose(0, 1, 3, 2) / np.sqrt(F(self.d))
            total = kk.shape[2]
            if l > 1:
                qi = np.arange(l)[:, None] + (total - l)
                s = np.where(np.arange(total)[None, :] <= qi, s, -np.inf)
            a = (softmax(s) @ vv).transpose(0, 2, 1, 3).reshape(b, l, self.h * self.d)
            x = (x + a @ w[q_ + "self_attn.o_proj.weight"].T).astype(F)
            h = rms_norm(x, w[q_ + "post_attention_layernorm.weight"])
            g = h @ w[q_ + "mlp.gate_proj.weight"].T
            u = h @ w[q_ + "mlp.up_proj.weight"].T
            x = (x + ((g / (1 + np.exp(-g))) * u) @ w[q_ + "mlp.down_proj.weight"].T).astype(F)
        return rms_norm(x, w[p + "norm.weight"])


def attn_block(w, x1, x2, heads=4):
    p = "t3.cond_enc.perceiver.attn."
    n1 = layer_norm(x1, w[p + "norm.weight"], w[p + "norm.bias"])
    n2 = layer_norm(x2, w[p + "norm.weight"], w[p + "norm.bias"])
    lin = lambda x, n: x @ w[p + n + ".weight"].T + w[p + n + ".bias"]
    b, t1, c = x1.shape
    d = c // heads
    split = lambda x: x.reshape(x.shape[0], x.shape[1], heads, d).transpose(0, 2, 1, 3)
    q, k, v = split(lin(n1, "to_q")), split(lin(n2, "to_k")), split(lin(n2, "to_v"))
    a = softmax(q @ k.transpose(0, 1, 3, 2) / np.sqrt(F(d))) @ v
    a = a.transpose(0, 2, 1, 3).reshape(b, t1, c)
    return (x1 + lin(a, "proj_out")).astype(F)


def conditioning(w, speaker, prompt_tokens, emotion):
    spk = (speaker @ w["t3.cond_enc.spkr_enc.weight"].T + w["t3.cond_enc.spkr_enc.bias"])[:, None, :]
    parts = [spk]
    if prompt_tokens is not None and prompt_tokens.shape[1] > 0:
        emb = w["t3.speech_emb.weight"][prompt_tokens] + w["t3.speech_pos_emb.emb.weight"][None, :prompt_tokens.shape[1]]
        q = np.broadcast_to(w["t3.cond_enc.perceiver.pre_attention_query"], (1,) + w["t3.cond_enc.perceiver.pre_attention_query"].shape[1:])
        h = attn_block(w, q, emb.astype(F))
        parts.append(attn_block(w, h, h))
    parts.append(emotion.reshape(1, 1, 1) @ w["t3.cond_enc.emotion_adv_fc.weight"].T)
    return np.concatenate(parts, 1).astype(F)


def main():
    w = read_safetensors(os.path.join(sys.argv[1], "model.safetensors"))
    w = {k: v.astype(F) for k, v in w.items()}
    inp = read_safetensors(sys.argv[2])
    layers, heads, kv_heads, head_dim, steps = [int(v) for v in inp["sizes"]]
    text, speech = inp["text"].astype(np.int64), inp["speech"].astype(np.int64)
    prefix = conditioning(w, inp["speaker_emb"].astype(F), inp["prompt_tokens"].astype(np.int64), inp["emotion"].astype(F))
    lc, t = prefix.shape[1], text.shape[1]
    text_e = w["t3.text_emb.weight"][text] + w["t3.text_pos_emb.emb.weight"][None, :t]
    speech_e = w["t3.speech_emb.weight"][speech] + w["t3.speech_pos_emb.emb.weight"][None, :speech.shape[1]]
    hidden = Backbone(w, layers, heads, kv_heads, head_dim).run(np.concatenate([prefix, text_e, speech_e], 1).astype(F), False)
    text_logits = hidden[:, lc:lc + t] @ w["t3.text_head.weight"].T
    speech_logits = hidden[:, lc + t:] @ w["t3.speech_head.weight"].T

    # Greedy generation with guidance: the unconditioned row has zero text embeddings (positions only).
    cfg, penalty = 0.5, 1.1
    text2 = np.concatenate([w["t3.text_emb.weight"][text], np.zeros_like(w["t3.text_emb.weight"][text])], 0)
    text2 = text2 + w["t3.text_pos_emb.emb.weight"][None, :t]
    start = w["t3.speech_emb.weight"][[[START]]] + w["t3.speech_pos_emb.emb.weight"][None, :1]
    prompt = np.concatenate([np.concatenate([prefix] * 2, 0), text2, np.concatenate([start] * 2, 0)], 1).astype(F)
    bb = Backbone(w, layers, heads, kv_heads, head_dim)
    h = bb.run(prompt, True)
    generated = [START]
    for i in range(steps):
        logits = h[:, -1] @ w["t3.speech_head.weight"].T
        c, u = logits[0:1], logits[1:2]
        logits = (c + cfg * (c - u)).astype(F)
        for tok in set(generated):
            x = logits[0, tok]
            logits[0, tok] = x * penalty if x < 0 else x / penalty
        tok = int(np.argmax(logits[0]))
        generated.append(tok)
        if tok == STOP:
            break
        step = w["t3.speech_emb.weight"][[[tok]]] + w["t3.speech_pos_emb.emb.weight"][None, i + 1:i + 2]
        h = bb.run(np.concatenate([step] * 2, 0).astype(F), True)
    np.savez(sys.argv[3], text_logits=text_logits.astype(F), speech_logits=speech_logits.astype(F),
             greedy=np.array([generated], np.int32), len_cond=np.array([lc], np.int32))


if __name__ == "__main__":
    main()
