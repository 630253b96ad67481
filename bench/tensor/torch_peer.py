#!/usr/bin/python3
"""PyTorch CPU peer of bench_tensor: the same shapes with random weights, timed the same way.

Prints one line per case: "<name> <median seconds>". Usage: torch_peer.py THREADS REPEATS [ONNX_PATH]
With ONNX_PATH the encoder is also exported there (torch.onnx.export) for the ONNX Runtime peer.
"""
import sys
import time

import torch
import torch.nn.functional as F

threads = int(sys.argv[1]) if len(sys.argv) > 1 else 8
repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
torch.set_num_threads(threads)
torch.manual_seed(0)

D, HEADS, LAYERS, MLP, VOCAB, CTX = 512, 8, 6, 2048, 51865, 1500


def rand(*shape):
    return torch.randn(*shape) * 0.02


def block_weights(cross):
    w = {n: rand(D, D) for n in ("q", "k", "v", "o")}
    w.update({"qb": rand(D), "vb": rand(D), "ob": rand(D), "ln1w": torch.ones(D), "ln1b": torch.zeros(D),
              "ln2w": torch.ones(D), "ln2b": torch.zeros(D), "fc1": rand(MLP, D), "fc1b": rand(MLP),
              "fc2": rand(D, MLP), "fc2b": rand(D)})
    if cross:
        w.update({n: rand(D, D) for n in ("cq", "ck", "cv", "co")})
        w.update({"cqb": rand(D), "cvb": rand(D), "cob": rand(D), "ln3w": torch.ones(D), "ln3b": torch.zeros(D)})
    return w


def attention(q, k, v):
    # [B, L, D] -> heads, softmax(q k^T / sqrt(d)) v, back to [B, L, D].
    b, l, _ = q.shape
    s = k.shape[1]
    q = q.view(b, l, HEADS, -1).transpose(1, 2)
    k = k.view(b, s, HEADS, -1).transpose(1, 2)
    v = v.view(b, s, HEADS, -1).transpose(1, 2)
    w = torch.softmax(q @ k.transpose(-1, -2) * (D // HEADS) ** -0.5, dim=-1)
    return (w @ v).transpose(1, 2).reshape(b, l, D)


def encoder(mel, w):
    x = F.gelu(F.conv1d(mel, w["c1"], w["c1b"], padding=1))
    x = F.gelu(F.conv1d(x, w["c2"], w["c2b"], stride=2, padding=1))
    x = x.permute(0, 2, 1) + w["pos"]
    for blk in w["blocks"]:
        h = F.layer_norm(x, (D,), blk["ln1w"], blk["ln1b"])
        a = attention(F.linear(h, blk["q"], blk["qb"]), F.linear(h, blk["k"]), F.linear(h, blk["v"], blk["vb"]))
        x = x + F.linear(a, blk["o"], blk["ob"])
        h = F.layer_norm(x, (D,), blk["ln2w"], blk["ln2b"])
        x = x + F.linear(F.gelu(F.linear(h, blk["fc1"], blk["fc1b"])), blk["fc2"], blk["fc2b"])
    return F.layer_norm(x, (D,), w["lnw"], w["lnb"])


def decoder_step(tok, w, cache, pos):
    x = w["embed"][tok] + w["dpos"][pos]
    for i, blk in enumerate(w["dblocks"]):
        h = F.layer_norm(x, (D,), blk["ln1w"], blk["ln1b"])
        kc, vc, ck, cv = cache[i]
        kc[:, pos] = F.linear(h, blk["k"])[:, 0]
        vc[:, pos] = F.linear(h, blk["v"], blk["vb"])[:, 0]
        a = attention(F.linear(h, blk["q"], blk["qb"]), kc[:, :pos + 1], vc[:, :pos + 1])
        x = x + F.linear(a, blk["o"], blk["ob"])
        h = F.layer_norm(x, (D,), blk["ln3w"], blk["ln3b"])
        a = attention(F.linear(h, blk["cq"], blk["cqb"]), ck, cv)
        x = x + F.linear(a, blk["co"], blk["cob"])
        h = F.layer_norm(x, (D,), blk["ln2w"], blk["ln2b"])
        x = x + F.linear(F.gelu(F.linear(h, blk["fc1"], blk["fc1b"])), blk["fc2"], blk["fc2b"])
    x = F.layer_norm(x, (D,), w["dlnw"], w["dlnb"])
    return x @ w["embed"].T


def timeit(fn):
    fn()
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    times.sort()
    return times[len(times) // 2]


with torch.inference_mode():
    w = {"c1": rand(D, 80, 3), "c1b": rand(D), "c2": rand(D, D, 3), "c2b": rand(D), "pos": rand(CTX, D),
         "blocks": [block_weights(False) for _ in range(LAYERS)], "lnw": torch.ones(D), "lnb": torch.zeros(D),
         "embed": rand(VOCAB, D), "dpos": rand(448, D), "dblocks": [block_weights(True) for _ in range(LAYERS)],
         "dlnw": torch.ones(D), "dlnb": torch.zeros(D)}
    mel = torch.randn(1, 80, 3000)
    print("encoder", timeit(lambda: encoder(mel, w)), flush=True)
    if len(sys.argv) > 3 and sys.argv[3]:
        class Encoder(torch.nn.Module):
            def forward(self, m):
                return encoder(m, w)
        torch.onnx.export(Encoder(), (mel,), sys.argv[3], input_names=["mel"], output_names=["out"],
                          opset_version=17)
    enc = torch.randn(1, CTX, D)
    cache = []
    for blk in w["dblocks"]:
        cache.append((torch.randn(1, 448, D), torch.randn(1, 448, D), F.linear(enc, blk["ck"]),
                      F.linear(enc, blk["cv"])))
    tok = torch.tensor([[50257]])
    print("decoder_step", timeit(lambda: decoder_step(tok, w, cache, 100)), flush=True)
    wq = rand(4096, 4096)
    for m in (1, 32):
        x = torch.randn(m, 4096)
        print(f"matmul_f32_{m}x4096x4096", timeit(lambda: x @ wq.T), flush=True)
    # Head-shaped products on the stored half dtypes (PyTorch 1.13 CPU may lack some: skipped).
    for name, m, k, n, dt in (("bf16_1x1152x262144", 1, 1152, 262144, torch.bfloat16),
                              ("f16_1x512x51865", 1, 512, VOCAB, torch.float16)):
        wh = rand(n, k).to(dt)
        xh = torch.randn(m, k).to(dt)
        try:
            F.linear(xh, wh)
        except RuntimeError:
            del wh
            continue
        print(f"linear_{name}", timeit(lambda: F.linear(xh, wh)), flush=True)
        del wh
