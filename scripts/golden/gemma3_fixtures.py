#!/usr/bin/python3
"""Tiny Gemma 3 model folders in the real layout, with an independent PyTorch reference.

    /usr/bin/python3 scripts/golden/gemma3_fixtures.py [OUT_DIR] [--install-into APPDATA] [--real-vocab]
    /usr/bin/python3 scripts/golden/gemma3_fixtures.py --greedy DIR --ids 2,5,9 --max 16

Writes, seeded and deterministic, one folder per variant under OUT_DIR: config.json,
model.safetensors (the published key names, no lm_head unless the variant has one),
tokenizer.json (a small BPE with the 256 byte tokens and the turn tokens), tokenizer_config.json,
chat_template.jinja and generation_config.json. Variants: bf16 (tied, the catalogue's form),
separate_head, affine4, affine8 and mxfp4 (packed by the NumPy code below). Each folder also gets
reference.safetensors: 40 token ids and the reference's f32 logits [40, 512] at every position,
computed from the weights as stored (bf16 rounded, or dequantised by the code below), with
whole-sequence explicit window masks. job_reference.json holds the greedy continuation of the
job's prompt (the bf16 folder) and how many of its steps keep a margin above bf16 rounding.

--install-into APPDATA also (or, without OUT_DIR, only) writes the bf16 folder to APPDATA/models/gemma-3-270m-it-bf16 with its
revision file, for the chapter command's tests. --real-vocab adds real_vocab/: vocabulary 262144
(for the real tokenizer), tied, bf16. --greedy prints the reference's greedy ids after --ids.
"""
import argparse
import json
import math
import os
import struct
import sys

import numpy as np
import torch

HIDDEN, INTER, LAYERS, HEADS, KV, HEAD_DIM, WINDOW, PATTERN, VOCAB = 64, 128, 6, 4, 2, 16, 8, 3, 512
SPECIALS = ["<pad>", "<eos>", "<bos>", "<unk>", "<start_of_turn>", "<end_of_turn>"]
SPACE = "\u2581"
CORPUS = (
    "Write chapters for this video. Each chapter has a start time and a short title. "
    "Hello there, welcome to the show. Today we talk about recording the screen with the camera "
    "and the microphone, then we edit the video through its transcript and export it. "
    "The quick brown fox jumps over the lazy dog. Chapters: Introduction, Setup, Recording, "
    "Editing, Export, Summary. 00:00 Intro\n00:42 Setup\n01:30 Recording the screen\n"
)
JOB_PROMPT = "Write chapters."
JOB_APPEND = "1\n00:00:00,000 --> 00:00:02,000\nHello there, welcome to the show.\n"
REVISION = "1"


# ---- tokenizer --------------------------------------------------------------------------------

def base_symbols():
    chars = [SPACE, "\n"] + [chr(c) for c in range(ord("a"), ord("z") + 1)]
    chars += [chr(c) for c in range(ord("A"), ord("Z") + 1)] + [str(d) for d in range(10)] + list(".,:!?'->")
    return chars


def build_tokenizer(vocab_size):
    vocab = {}
    for i, s in enumerate(SPECIALS):
        vocab[s] = i
    for b in range(256):
        vocab["<0x%02X>" % b] = len(vocab)
    for c in base_symbols():
        vocab[c] = len(vocab)
    # Plain BPE training over the corpus as one unit (spaces as U+2581), ties by the pair's text.
    seq = list(CORPUS.replace(" ", SPACE))
    merges = []
    target = min(vocab_size, 512)
    while len(vocab) < target:
        counts = {}
        for a, b in zip(seq, seq[1:]):
            counts[(a, b)] = counts.get((a, b), 0) + 1
        if not counts:
            break
        best = min(counts.items(), key=lambda kv: (-kv[1], kv[0]))
        if best[1] < 2:
            break
        (a, b), _ = best
        merges.append([a, b])
        if a + b not in vocab:
            vocab[a + b] = len(vocab)
        out, i = [], 0
        while i < len(seq):
            if i + 1 < len(seq) and seq[i] == a and seq[i + 1] == b:
                out.append(a + b)
                i += 2
            else:
                out.append(seq[i])
                i += 1
        seq = out
    # Fill the table to the model's vocabulary with tokens no text reaches.
    n = 0
    while len(vocab) < vocab_size:
        vocab["<unused%d>" % n] = len(vocab)
        n += 1
    return vocab, merges


def tokenizer_files(folder, vocab, merges):
    added = [{"id": i, "content": s, "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": False, "special": True} for i, s in enumerate(SPECIALS)]
    tok = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": added,
        "normalizer": {"type": "Replace", "pattern": {"String": " "}, "content": SPACE},
        "pre_tokenizer": None,
        "post_processor": {"type": "TemplateProcessing",
                           "single": [{"SpecialToken": {"id": "<bos>", "type_id": 0}},
                                      {"Sequence": {"id": "A", "type_id": 0}}],
                           "pair": [{"SpecialToken": {"id": "<bos>", "type_id": 0}},
                                    {"Sequence": {"id": "A", "type_id": 0}},
                                    {"Sequence": {"id": "B", "type_id": 1}}],
                           "special_tokens": {"<bos>": {"id": "<bos>", "ids": [2], "tokens": ["<bos>"]}}},
        "decoder": {"type": "Sequence", "decoders": [
            {"type": "Replace", "pattern": {"String": SPACE}, "content": " "},
            {"type": "ByteFallback"}, {"type": "Fuse"}]},
        "model": {"type": "BPE", "dropout": None, "unk_token": "<unk>", "continuing_subword_prefix": None,
                  "end_of_word_suffix": None, "fuse_unk": True, "byte_fallback": True, "ignore_merges": False,
                  "vocab": vocab, "merges": merges},
    }
    with open(os.path.join(folder, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tok, f, ensure_ascii=False)
    config = {
        "add_bos_token": True,
        "add_eos_token": False,
        "added_tokens_decoder": {str(i): {"content": s, "lstrip": False, "normalized": False, "rstrip": False,
                                          "single_word": False, "special": True} for i, s in enumerate(SPECIALS)},
        "bos_token": "<bos>",
        "eos_token": "<eos>",
        "pad_token": "<pad>",
        "unk_token": "<unk>",
        "model_max_length": 32768,
        "tokenizer_class": "GemmaTokenizer",
    }
    with open(os.path.join(folder, "tokenizer_config.json"), "w", encoding="utf-8") as f:
        json.dump(config, f, ensure_ascii=False, indent=1)
    with open(os.path.join(folder, "chat_template.jinja"), "w", encoding="utf-8") as f:
        f.write("{{ bos_token }}{% for message in messages %}<start_of_turn>{{ message['role'] }}\n"
                "{{ message['content'] | trim }}<end_of_turn>\n{% endfor %}"
                "{% if add_generation_prompt %}<start_of_turn>model\n{% endif %}")
    with open(os.path.join(folder, "generation_config.json"), "w", encoding="utf-8") as f:
        json.dump({"bos_token_id": 2, "eos_token_id": [1, 5], "pad_token_id": 0, "do_sample": False}, f)


def bpe_encode_unit(unit, vocab, ranks):
    syms = list(unit)
    while len(syms) > 1:
        best = None
        for i in range(len(syms) - 1):
            r = ranks.get((syms[i], syms[i + 1]))
            if r is not None and (best is None or r < best[0]):
                best = (r, i)
        if best is None:
            break
        i = best[1]
        syms[i:i + 2] = [syms[i] + syms[i + 1]]
    ids = []
    for s in syms:
        if s in vocab:
            ids.append(vocab[s])
        else:
            ids.extend(vocab["<0x%02X>" % b] for b in s.encode("utf-8"))
    return ids


def encode(text, vocab, merges):
    ranks = {}
    for i, (a, b) in enumerate(merges):
        ranks[(a, b)] = i
    ids, pending, i = [], "", 0
    while i < len(text):
        match = None
        for s in SPECIALS:
            if text.startswith(s, i) and (match is None or len(s) > len(match)):
                match = s
        if match:
            if pending:
                ids += bpe_encode_unit(pending.replace(" ", SPACE), vocab, ranks)
                pending = ""
            ids.append(vocab[match])
            i += len(match)
        else:
            pending += text[i]
            i += 1
    if pending:
        ids += bpe_encode_unit(pending.replace(" ", SPACE), vocab, ranks)
    return ids


def decode(ids, vocab):
    inv = {v: k for k, v in vocab.items()}
    out, buf = "", b""
    for i in ids:
        t = inv.get(i)
        if t is None:
            continue
        if len(t) == 6 and t.startswith("<0x") and t.endswith(">"):
            buf += bytes([int(t[3:5], 16)])
            continue
        out += buf.decode("utf-8", errors="replace")
        buf = b""
        out += t.replace(SPACE, " ")
    return out + buf.decode("utf-8", errors="replace")


def job_prompt_text():
    user = (JOB_PROMPT + "\n\n" + JOB_APPEND).strip(" \t\n\r")
    return "<bos><start_of_turn>user\n" + user + "<end_of_turn>\n<start_of_turn>model\n"


# ---- weights ----------------------------------------------------------------------------------

def weight_names(layers, head):
    names = {"model.embed_tokens.weight": None, "model.norm.weight": None}
    if head:
        names["lm_head.weight"] = None
    for i in range(layers):
        p = "model.layers.%d." % i
        for n in ["input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm",
                  "post_feedforward_layernorm", "self_attn.q_norm", "self_attn.k_norm"]:
            names[p + n + ".weight"] = None
        for n in ["self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.o_proj",
                  "mlp.gate_proj", "mlp.up_proj", "mlp.down_proj"]:
            names[p + n + ".weight"] = None
    return list(names)


def make_weights(rng, vocab, head):
    w = {}
    shapes = {
        "self_attn.q_proj": (HEADS * HEAD_DIM, HIDDEN), "self_attn.k_proj": (KV * HEAD_DIM, HIDDEN),
        "self_attn.v_proj": (KV * HEAD_DIM, HIDDEN), "self_attn.o_proj": (HIDDEN, HEADS * HEAD_DIM),
        "mlp.gate_proj": (INTER, HIDDEN), "mlp.up_proj": (INTER, HIDDEN), "mlp.down_proj": (HIDDEN, INTER),
    }
    for name in weight_names(LAYERS, head):
        if name == "model.embed_tokens.weight" or name == "lm_head.weight":
            w[name] = rng.normal(0, 0.2, (vocab, HIDDEN))
        elif name == "model.norm.weight":
            # A wide final norm spreads the logits, so greedy choices keep clear margins.
            w[name] = rng.normal(0.0, 3.0, (HIDDEN,))
        elif name.endswith("norm.weight") or "layernorm" in name:
            dim = HEAD_DIM if ("q_norm" in name or "k_norm" in name) else HIDDEN
            w[name] = rng.normal(0, 0.15, (dim,))
        else:
            key = name.split(".", 3)[3].rsplit(".", 1)[0]
            out, inp = shapes[key]
            w[name] = rng.normal(0, 1.0 / math.sqrt(inp), (out, inp))
    return {k: v.astype(np.float32) for k, v in w.items()}


def bf16_round(a):
    t = torch.from_numpy(np.ascontiguousarray(a, dtype=np.float32)).to(torch.bfloat16)
    return t.to(torch.float32).numpy()


def bf16_bytes(a):
    t = torch.from_numpy(np.ascontiguousarray(a, dtype=np.float32)).to(torch.bfloat16)
    return t.view(torch.int16).numpy().tobytes()


def pack(codes, bits):
    """Codes [rows, n] (uint) -> uint32 [rows, n * bits / 32], element j of a word at bits j * bits."""
    per = 32 // bits
    rows, n = codes.shape
    c = codes.astype(np.uint64).reshape(rows, n // per, per)
    shifts = (np.arange(per, dtype=np.uint64) * bits)
    return (c << shifts).sum(axis=2).astype(np.uint32)


def quantize_affine(w, group, bits):
    rows, n = w.shape
    g = w.reshape(rows, n // group, group)
    lo, hi = g.min(axis=2), g.max(axis=2)
    levels = 2 ** bits - 1
    scale = bf16_round(np.maximum(hi - lo, 1e-8) / levels)
    bias = bf16_round(lo)
    q = np.clip(np.rint((g - bias[..., None]) / scale[..., None]), 0, levels).astype(np.uint32)
    deq = (q * scale[..., None] + bias[..., None]).reshape(rows, n)
    return pack(q.reshape(rows, n), bits), scale, bias, deq.astype(np.float32)


E2M1 = np.array([0.0, 0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 6.0], dtype=np.float32)


def quantize_mxfp4(w):
    rows, n = w.shape
    g = w.reshape(rows, n // 32, 32)
    amax = np.abs(g).max(axis=2)
    e = np.where(amax > 0, np.ceil(np.log2(np.maximum(amax, 1e-30) / 6.0)), -127).clip(-127, 127).astype(np.int32)
    scale = np.ldexp(np.float32(1.0), e).astype(np.float32)
    x = g / scale[..., None]
    mag = np.abs(x)
    idx = np.abs(mag[..., None] - E2M1).argmin(axis=-1).astype(np.uint32)
    codes = idx | np.where(x < 0, 8, 0).astype(np.uint32)
    vals = np.where(codes >= 8, -1.0, 1.0) * E2M1[codes & 7]
    deq = (vals * scale[..., None]).reshape(rows, n).astype(np.float32)
    return pack(codes.reshape(rows, n), 4), (e + 127).astype(np.uint8), deq


def write_safetensors(path, tensors):
    """tensors: name -> (dtype string, shape, bytes)."""
    header, offset, blobs = {}, 0, []
    for name in sorted(tensors):
        dt, shape, data = tensors[name]
        header[name] = {"dtype": dt, "shape": list(shape), "data_offsets": [offset, offset + len(data)]}
        offset += len(data)
        blobs.append(data)
    h = json.dumps(header, separators=(",", ":")).encode()
    h += b" " * ((8 - len(h) % 8) % 8)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(struct.pack("<Q", len(h)))
        f.write(h)
        for b in blobs:
            f.write(b)
    os.replace(tmp, path)


QUANT_FAMILIES = ["self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.o_proj",
                  "mlp.gate_proj", "mlp.up_proj", "mlp.down_proj"]


def store(weights, variant):
    """The file's tensors and the f32 weights the reference computes with."""
    tensors, ref = {}, {}
    quant = variant in ("affine4", "affine8", "mxfp4")
    for name, a in weights.items():
        base = name[:-len(".weight")]
        is_family = base == "model.embed_tokens" or any(base.endswith(f) for f in QUANT_FAMILIES)
        if quant and is_family:
            if variant == "mxfp4":
                packed, scales, deq = quantize_mxfp4(a)
                tensors[base + ".scales"] = ("U8", scales.shape, scales.tobytes())
            else:
                bits = 4 if variant == "affine4" else 8
                packed, scales, biases, deq = quantize_affine(a, 32, bits)
                tensors[base + ".scales"] = ("BF16", scales.shape, bf16_bytes(scales))
                tensors[base + ".biases"] = ("BF16", biases.shape, bf16_bytes(biases))
            tensors[base + ".weight"] = ("U32", packed.shape, packed.tobytes())
            ref[name] = deq
        else:
            tensors[name] = ("BF16", a.shape, bf16_bytes(a))
            ref[name] = bf16_round(a)
    return tensors, ref


# ---- the reference forward ----------------------------------------------------------------------

def rms(x, w, eps=1e-6):
    return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + eps) * (1.0 + w)


def rope(x, base, positions):
    d = x.shape[-1]
    inv = base ** (-torch.arange(0, d // 2, dtype=torch.float64) * 2.0 / d)
    ang = positions[:, None].double() * inv[None, :]
    cos, sin = torch.cos(ang).float(), torch.sin(ang).float()
    x1, x2 = x[..., : d // 2], x[..., d // 2:]
    return torch.cat([x1 * cos - x2 * sin, x1 * sin + x2 * cos], dim=-1)


def reference_logits(ref, cfg, ids):
    t = {k: torch.from_numpy(v) for k, v in ref.items()}
    n = len(ids)
    hidden = cfg["hidden_size"]
    scale_emb = float(torch.tensor(math.sqrt(hidden), dtype=torch.float32).to(torch.bfloat16).float())
    h = t["model.embed_tokens.weight"][torch.tensor(ids)] * scale_emb
    pos = torch.arange(n)
    qi, kj = pos[:, None], pos[None, :]
    causal = kj <= qi
    windowed = causal & (qi - kj < cfg["sliding_window"])
    heads, kv, hd = cfg["num_attention_heads"], cfg["num_key_value_heads"], cfg["head_dim"]
    scale = cfg["query_pre_attn_scalar"] ** -0.5
    for i in range(cfg["num_hidden_layers"]):
        p = "model.layers.%d." % i
        sliding = (i + 1) % cfg["sliding_window_pattern"] != 0
        base = cfg["rope_local_base_freq"] if sliding else cfg["rope_theta"]
        x = rms(h, t[p + "input_layernorm.weight"])
        q = (x @ t[p + "self_attn.q_proj.weight"].T).reshape(n, heads, hd).transpose(0, 1)
        k = (x @ t[p + "self_attn.k_proj.weight"].T).reshape(n, kv, hd).transpose(0, 1)
        v = (x @ t[p + "self_attn.v_proj.weight"].T).reshape(n, kv, hd).transpose(0, 1)
        q, k = rms(q, t[p + "self_attn.q_norm.weight"]), rms(k, t[p + "self_attn.k_norm.weight"])
        q, k = rope(q, base, pos), rope(k, base, pos)
        k = k.repeat_interleave(heads // kv, dim=0)
        v = v.repeat_interleave(heads // kv, dim=0)
        s = (q @ k.transpose(1, 2)) * scale
        s = s.masked_fill(~(windowed if sliding else causal), float("-inf"))
        o = (torch.softmax(s, dim=-1) @ v).transpose(0, 1).reshape(n, heads * hd)
        o = o @ t[p + "self_attn.o_proj.weight"].T
        h = h + rms(o, t[p + "post_attention_layernorm.weight"])
        x = rms(h, t[p + "pre_feedforward_layernorm.weight"])
        g = torch.nn.functional.gelu(x @ t[p + "mlp.gate_proj.weight"].T, approximate="tanh")
        m = (g * (x @ t[p + "mlp.up_proj.weight"].T)) @ t[p + "mlp.down_proj.weight"].T
        h = h + rms(m, t[p + "post_feedforward_layernorm.weight"])
    h = rms(h, t["model.norm.weight"])
    head = t["lm_head.weight"] if "lm_head.weight" in t else t["model.embed_tokens.weight"]
    return h @ head.T


def greedy(ref, cfg, ids, max_new, eos):
    ids = list(ids)
    new, margins = [], []
    for _ in range(max_new):
        logits = reference_logits(ref, cfg, ids)[-1]
        top = torch.topk(logits, 2)
        nxt = int(top.indices[0])
        margins.append(float(top.values[0] - top.values[1]))
        if nxt in eos:
            break
        new.append(nxt)
        ids.append(nxt)
    return new, margins


# ---- folders ----------------------------------------------------------------------------------

def config_json(vocab, quant):
    c = {
        "architectures": ["Gemma3ForCausalLM"], "model_type": "gemma3_text", "hidden_size": HIDDEN,
        "intermediate_size": INTER, "num_hidden_layers": LAYERS, "num_attention_heads": HEADS,
        "num_key_value_heads": KV, "head_dim": HEAD_DIM, "sliding_window": WINDOW,
        "sliding_window_pattern": PATTERN, "rope_theta": 1000000.0, "rope_local_base_freq": 10000.0,
        "rms_norm_eps": 1e-6, "vocab_size": vocab, "query_pre_attn_scalar": HEAD_DIM,
        "hidden_activation": "gelu_pytorch_tanh", "max_position_embeddings": 32768,
        "tie_word_embeddings": True, "torch_dtype": "bfloat16",
    }
    if quant:
        c["quantization"] = quant
    return c


def write_folder(folder, variant, vocab_size, seed, reference=True):
    os.makedirs(folder, exist_ok=True)
    rng = np.random.default_rng(seed)
    weights = make_weights(rng, vocab_size, head=(variant == "separate_head"))
    quant = {"affine4": {"group_size": 32, "bits": 4}, "affine8": {"group_size": 32, "bits": 8},
             "mxfp4": {"group_size": 32, "bits": 4, "mode": "mxfp4"}}.get(variant)
    cfg = config_json(vocab_size, quant)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f, indent=1)
    tensors, ref = store(weights, variant)
    write_safetensors(os.path.join(folder, "model.safetensors"), tensors)
    if vocab_size == VOCAB:
        vocab, merges = build_tokenizer(vocab_size)
        tokenizer_files(folder, vocab, merges)
    if not reference:
        return cfg, ref
    ids = [int(x) for x in np.random.default_rng(seed + 1000).integers(0, vocab_size, 40)]
    with torch.no_grad():
        logits = reference_logits(ref, cfg, ids).numpy().astype(np.float32)
    write_safetensors(os.path.join(folder, "reference.safetensors"), {
        "ids": ("I32", (40,), np.array(ids, dtype=np.int32).tobytes()),
        "logits": ("F32", logits.shape, logits.tobytes()),
    })
    return cfg, ref


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out", nargs="?")
    ap.add_argument("--install-into")
    ap.add_argument("--real-vocab", action="store_true")
    ap.add_argument("--greedy")
    ap.add_argument("--ids")
    ap.add_argument("--max", type=int, default=16)
    args = ap.parse_args()
    torch.set_num_threads(4)
    if args.greedy:
        folder = args.greedy
        cfg = json.load(open(os.path.join(folder, "config.json")))
        variant = "bf16"
        seed = 1 if cfg["vocab_size"] == VOCAB else 2
        weights = make_weights(np.random.default_rng(seed), cfg["vocab_size"], head=False)
        _, ref = store(weights, variant)
        eos = set()
        gen = os.path.join(folder, "generation_config.json")
        if os.path.exists(gen):
            e = json.load(open(gen)).get("eos_token_id", [])
            eos = set(e if isinstance(e, list) else [e])
        with torch.no_grad():
            new, margins = greedy(ref, cfg, [int(x) for x in args.ids.split(",")], args.max, eos)
        print(json.dumps({"ids": new, "margins": margins}))
        return
    seeds = {"bf16": 1, "separate_head": 3, "affine4": 4, "affine8": 5, "mxfp4": 6}
    for variant, seed in seeds.items() if args.out else []:
        cfg, ref = write_folder(os.path.join(args.out, variant), variant, VOCAB, seed)
        if variant == "bf16":
            vocab, merges = build_tokenizer(VOCAB)
            prompt_ids = encode(job_prompt_text(), vocab, merges)
            with torch.no_grad():
                new, margins = greedy(ref, cfg, prompt_ids, 24, {1, 5})
            # Steps whose top two logits are close could flip under bf16 arithmetic: the test
            # compares only the steps before the first one.
            safe = next((i for i, m in enumerate(margins) if m < 0.25), len(margins))
            with open(os.path.join(args.out, "job_reference.json"), "w", encoding="utf-8") as f:
                json.dump({"prompt": JOB_PROMPT, "append": JOB_APPEND, "prompt_ids": prompt_ids, "ids": new,
                           "margins": margins, "safe_steps": safe, "text": decode(new[:safe], vocab)}, f,
                          ensure_ascii=False, indent=1)
    if args.real_vocab and args.out:
        write_folder(os.path.join(args.out, "real_vocab"), "bf16", 262144, 2, reference=False)
        with open(os.path.join(args.out, "real_vocab", "generation_config.json"), "w") as f:
            json.dump({"eos_token_id": [1, 106]}, f)
    if args.install_into:
        dest = os.path.join(args.install_into, "models", "gemma-3-270m-it-bf16")
        write_folder(dest, "bf16", VOCAB, seeds["bf16"], reference=False)
        with open(os.path.join(dest, "revision.fen.txt"), "w") as f:
            f.write(REVISION + "\n")


if __name__ == "__main__":
    main()
