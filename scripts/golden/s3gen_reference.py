#!/usr/bin/python3
"""An independent PyTorch S3Gen (conformer encoder, flow estimator, Euler solver, F0 predictor, HiFT
decoding, STFT) for reference values, with seeded random weights in the runtime's key names and
layouts (linear [out, in], convolution [out, kernel, in], transposed convolution [out, kernel, in]).

    s3gen_reference.py --out DIR [--sizes tiny|full] [--seed N]
        writes DIR/weights.safetensors and DIR/cases.safetensors (inputs and outputs of each case)
    s3gen_reference.py --bench [--threads N] [--tokens 250] [--prompt-frames 500]
        times the flow (encoder plus ten guided Euler steps at batch 2) and the vocoder at full size
        and prints one JSON line of seconds

Everything is float32 and computed as the runtime's model description says; nothing here is shared
with the C++ code but the key names."""
import argparse
import json
import math
import os
import struct
import time

import torch
import torch.nn.functional as F

SIZES = {
    "full": dict(enc=512, heads=8, units=2048, est=256, est_heads=8, head_dim=64, hift=512, f0=512,
                 growth=32, bn_size=4, init=128, fcm=32),
    "tiny": dict(enc=32, heads=2, units=48, est=32, est_heads=2, head_dim=16, hift=32, f0=24,
                 growth=8, bn_size=2, init=16, fcm=8),
}
CAM_LAYERS = (12, 24, 16)
CAM_DIL = (1, 2, 2)
MEL = 80
VOCAB = 6561
SPK = 192
N_BLOCKS = 4
MID = 12
RATES = (8, 5, 3)
KERNELS = (16, 11, 7)
RES_K = (3, 7, 11)
DIL = (1, 3, 5)
SRC_K = (7, 7, 11)
NFFT, HOP = 16, 4


def write_safetensors(path, tensors):
    header, blobs, offset = {}, [], 0
    for name, t in tensors.items():
        t = t.detach().contiguous()
        dt = {torch.float32: "F32", torch.int32: "I32"}[t.dtype]
        data = t.numpy().tobytes()
        header[name] = {"dtype": dt, "shape": list(t.shape), "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for b in blobs:
            f.write(b)
    os.replace(tmp, path)


class Weights:
    """Seeded random parameters under the runtime's names."""

    def __init__(self, seed):
        self.g = torch.Generator().manual_seed(seed)
        self.p = {}

    def rnd(self, name, *shape, scale=None, base=0.0):
        if scale is None:
            fan_in = shape[-1] if len(shape) > 1 else 1
            if len(shape) == 3:
                fan_in = shape[1] * shape[2]
            scale = 1.0 / math.sqrt(fan_in)
        self.p[name] = base + torch.randn(*shape, generator=self.g) * scale
        return self.p[name]

    def linear(self, name, i, o, bias=True):
        self.rnd(name + ".weight", o, i)
        if bias:
            self.rnd(name + ".bias", o, scale=0.05)

    def conv(self, name, i, o, k, bias=True):
        self.rnd(name + ".weight", o, k, i)
        if bias:
            self.rnd(name + ".bias", o, scale=0.05)

    def norm(self, name, d):
        self.rnd(name + ".weight", d, scale=0.1, base=1.0)
        self.rnd(name + ".bias", d, scale=0.05)


def make_weights(sz, seed):
    w = Weights(seed)
    E, H = sz["enc"], sz["heads"]
    # flow
    w.rnd("flow.input_embedding.weight", VOCAB, E, scale=0.5)
    w.linear("flow.spk_embed_affine_layer", SPK, MEL)
    w.linear("flow.encoder_proj", E, MEL)
    enc = "flow.encoder."
    for emb in ("embed", "up_embed"):
        w.linear(enc + emb + ".linear", E, E)
        w.norm(enc + emb + ".norm", E)
    w.conv(enc + "pre_lookahead_layer.conv1", E, E, 4)
    w.conv(enc + "pre_lookahead_layer.conv2", E, E, 3)
    layers = ["encoders_%d" % i for i in range(6)] + ["up_encoders_%d" % i for i in range(4)]
    for l in layers:
        p = enc + l + "."
        for n in ("linear_q", "linear_k", "linear_v", "linear_out"):
            w.linear(p + "self_attn." + n, E, E)
        w.linear(p + "self_attn.linear_pos", E, E, bias=False)
        w.rnd(p + "self_attn.pos_bias_u", H, E // H, scale=0.1)
        w.rnd(p + "self_attn.pos_bias_v", H, E // H, scale=0.1)
        w.linear(p + "feed_forward.w_1", E, sz["units"])
        w.linear(p + "feed_forward.w_2", sz["units"], E)
        w.norm(p + "norm_mha", E)
        w.norm(p + "norm_ff", E)
    w.conv(enc + "up_layer.conv", E, E, 5)
    w.norm(enc + "after_norm", E)
    # estimator
    C = sz["est"]
    inner = sz["est_heads"] * sz["head_dim"]
    est = "flow.decoder.estimator."
    w.linear(est + "time_mlp.linear_1", 4 * MEL, 4 * C)
    w.linear(est + "time_mlp.linear_2", 4 * C, 4 * C)
    blocks = [("down_blocks.0", 4 * MEL)] + [("mid_blocks.%d" % m, C) for m in range(MID)] + [("up_blocks.0", 2 * C)]
    for name, cin in blocks:
        p = est + name + "."
        r = p + "resnet_causal."
        w.linear(r + "mlp_linear", 4 * C, C)
        w.conv(r + "block1.conv.conv", cin, C, 3)
        w.norm(r + "block1.norm", C)
        w.conv(r + "block2.conv.conv", C, C, 3)
        w.norm(r + "block2.norm", C)
        w.conv(r + "res_conv", cin, C, 1)
        for k in range(N_BLOCKS):
            t = p + "transformer_blocks.%d." % k
            w.norm(t + "norm1", C)
            for n in ("query_proj", "key_proj", "value_proj"):
                w.linear(t + "attn." + n, C, inner, bias=False)
            w.linear(t + "attn.out_proj", inner, C)
            w.norm(t + "norm3", C)
            w.linear(t + "ff.layers.0", C, 4 * C)
            w.linear(t + "ff.layers.1", 4 * C, C)
    w.conv(est + "down_blocks.0.downsample.conv", C, C, 3)
    w.conv(est + "up_blocks.0.upsample.conv", C, C, 3)
    w.conv(est + "final_block_causal.conv.conv", C, C, 3)
    w.norm(est + "final_block_causal.norm", C)
    w.conv(est + "final_proj", C, MEL, 1)
    # F0 predictor
    for i in range(5):
        w.conv("f0_predictor.condnet.%d" % i, MEL if i == 0 else sz["f0"], sz["f0"], 3)
    w.linear("f0_predictor.classifier", sz["f0"], 1)
    # vocoder
    B = sz["hift"]
    v = "mel2wav."
    w.conv(v + "conv_pre", MEL, B, 7)
    for i, (u, k) in enumerate(zip(RATES, KERNELS)):
        w.conv(v + "ups.%d" % i, B >> i, B >> (i + 1), k)
    for i, u in enumerate((15, 3, 1)):
        w.conv(v + "source_downs.%d" % i, 18, B >> (i + 1), 2 * u if u > 1 else 1)

    def resblock(p, c, k):
        for j in range(3):
            w.conv(p + "convs1.%d" % j, c, c, k)
            w.conv(p + "convs2.%d" % j, c, c, k)
            w.rnd(p + "activations1.%d.alpha" % j, c, scale=0.3, base=1.0)
            w.rnd(p + "activations2.%d.alpha" % j, c, scale=0.3, base=1.0)

    for i in range(3):
        resblock(v + "source_resblocks.%d." % i, B >> (i + 1), SRC_K[i])
        for j in range(3):
            resblock(v + "resblocks.%d." % (i * 3 + j), B >> (i + 1), RES_K[j])
    w.conv(v + "conv_post", B >> 3, 18, 7)
    w.p[v + "conv_post.weight"] *= 0.25  # log-magnitudes near 0 keep exp() well conditioned
    w.linear(v + "m_source.l_linear", 9, 1)
    make_campplus(w, sz)
    return w.p


def make_campplus(w, sz):
    """Speaker encoder weights; batch norms get running statistics away from 0 and 1."""
    pre = "speaker_encoder."

    def bn(name, c, affine=True):
        if affine:
            w.norm(name, c)
        w.rnd(name + ".running_mean", c, scale=0.1)
        w.p[name + ".running_var"] = 0.5 + torch.rand(c, generator=w.g)

    m = sz["fcm"]
    w.rnd(pre + "head.conv1.weight", m, 3, 3, 1, scale=0.5)
    bn(pre + "head.bn1", m)
    for layer in ("layer1", "layer2"):
        for b in (0, 1):
            p = pre + "head.%s.%d." % (layer, b)
            w.rnd(p + "conv1.weight", m, 3, 3, m, scale=1 / math.sqrt(9 * m))
            bn(p + "bn1", m)
            w.rnd(p + "conv2.weight", m, 3, 3, m, scale=1 / math.sqrt(9 * m))
            bn(p + "bn2", m)
            if b == 0:
                w.rnd(p + "shortcut.0.weight", m, 1, 1, m, scale=1 / math.sqrt(m))
                bn(p + "shortcut.1", m)
    w.rnd(pre + "head.conv2.weight", m, 3, 3, m, scale=1 / math.sqrt(9 * m))
    bn(pre + "head.bn2", m)
    c = m * 10
    w.conv(pre + "tdnn.linear", c, sz["init"], 5, bias=False)
    bn(pre + "tdnn.nonlinear.0", sz["init"])
    c = sz["init"]
    g, bott = sz["growth"], sz["growth"] * sz["bn_size"]
    for i, n in enumerate(CAM_LAYERS):
        for j in range(n):
            p = pre + "blocks.%d.layers.%d." % (i, j)
            bn(p + "nonlinear1.0", c + j * g)
            w.conv(p + "linear1", c + j * g, bott, 1, bias=False)
            bn(p + "nonlinear2.0", bott)
            w.conv(p + "cam_layer.linear_local", bott, g, 3, bias=False)
            w.conv(p + "cam_layer.linear1", bott, bott // 2, 1)
            w.conv(p + "cam_layer.linear2", bott // 2, g, 1)
        c += n * g
        bn(pre + "transits.%d.nonlinear.0" % i, c)
        w.conv(pre + "transits.%d.linear" % i, c, c // 2, 1, bias=False)
        c //= 2
    bn(pre + "out_nonlinear.0", c)
    w.conv(pre + "dense.linear", 2 * c, SPK, 1, bias=False)
    bn(pre + "dense.nonlinear.0", SPK, affine=False)


def campplus(P, feats, sz):
    """features [B, T, 80] -> [B, 192]; torch layouts (channels first) throughout."""
    pre = "speaker_encoder."

    def bn(name, x):
        return F.batch_norm(x, P[name + ".running_mean"], P[name + ".running_var"], P.get(name + ".weight"),
                            P.get(name + ".bias"), False, 0.0, 1e-5)

    def conv2(name, x, stride, padding):
        return F.conv2d(x, P[name + ".weight"].permute(0, 3, 1, 2), None, stride, padding)

    x = feats.transpose(1, 2).unsqueeze(1)  # [B, 1, F, T]
    x = F.relu(bn(pre + "head.bn1", conv2(pre + "head.conv1", x, 1, 1)))
    for layer in ("layer1", "layer2"):
        for b in (0, 1):
            p = pre + "head.%s.%d." % (layer, b)
            stride = (2, 1) if b == 0 else (1, 1)
            out = F.relu(bn(p + "bn1", conv2(p + "conv1", x, stride, 1)))
            out = bn(p + "bn2", conv2(p + "conv2", out, 1, 1))
            sc = bn(p + "shortcut.1", conv2(p + "shortcut.0", x, stride, 0)) if b == 0 else x
            x = F.relu(out + sc)
    x = F.relu(bn(pre + "head.bn2", conv2(pre + "head.conv2", x, (2, 1), 1)))
    B, C, Fq, T = x.shape
    x = x.reshape(B, C * Fq, T)
    x = F.relu(bn(pre + "tdnn.nonlinear.0", conv(P, pre + "tdnn.linear", x, stride=2, padding=2)))
    for i, n in enumerate(CAM_LAYERS):
        d = CAM_DIL[i]
        for j in range(n):
            p = pre + "blocks.%d.layers.%d." % (i, j)
            y = conv(P, p + "linear1", F.relu(bn(p + "nonlinear1.0", x)))
            y = F.relu(bn(p + "nonlinear2.0", y))
            local = conv(P, p + "cam_layer.linear_local", y, padding=d, dilation=d)
            Tn = y.shape[2]
            segs = -(-Tn // 100)
            padded = F.pad(y, (0, segs * 100 - Tn))
            seg = padded.reshape(B, y.shape[1], segs, 100).sum(-1, keepdim=True) / 100
            seg = seg.expand(-1, -1, -1, 100).reshape(B, y.shape[1], -1)[:, :, :Tn]
            ctx = y.mean(-1, keepdim=True) + seg
            ctx = F.relu(conv(P, p + "cam_layer.linear1", ctx))
            x = torch.cat([x, local * torch.sigmoid(conv(P, p + "cam_layer.linear2", ctx))], 1)
        p = pre + "transits.%d." % i
        x = conv(P, p + "linear", F.relu(bn(p + "nonlinear.0", x)))
    x = F.relu(bn(pre + "out_nonlinear.0", x))
    stats = torch.cat([x.mean(-1), torch.sqrt(x.var(-1, unbiased=False) + 1e-5)], -1)
    out = conv(P, pre + "dense.linear", stats.unsqueeze(-1))
    return bn(pre + "dense.nonlinear.0", out).squeeze(-1)


# ---- layers --------------------------------------------------------------------------------------

def lin(P, name, x):
    return F.linear(x, P[name + ".weight"], P.get(name + ".bias"))


def conv(P, name, x, stride=1, padding=0, dilation=1):
    """x [B, C, T]; the stored kernel is [out, k, in]."""
    return F.conv1d(x, P[name + ".weight"].permute(0, 2, 1), P.get(name + ".bias"), stride, padding, dilation)


def ln(P, name, x, eps):
    return F.layer_norm(x, (x.shape[-1],), P[name + ".weight"], P[name + ".bias"], eps)


def mish(x):
    return x * torch.tanh(F.softplus(x))


# ---- conformer encoder ---------------------------------------------------------------------------

def rel_pos_table(T, d):
    pos = torch.arange(T - 1, -T, -1, dtype=torch.float32).unsqueeze(1)  # relative positions T-1 … -(T-1)
    div = torch.exp(torch.arange(0, d, 2, dtype=torch.float32) * torch.tensor(-9.2103405 / d, dtype=torch.float32))
    pe = torch.zeros(2 * T - 1, d)
    pe[:, 0::2] = torch.sin(pos * div)
    pe[:, 1::2] = torch.cos(pos * div)
    return pe.unsqueeze(0)


def rel_shift_reference(x):
    """Brute force: out[..., i, j] = x[..., i, T - 1 - i + j]."""
    T = x.shape[2]
    i = torch.arange(T).unsqueeze(1)
    j = torch.arange(T).unsqueeze(0)
    idx = (T - 1 - i + j).expand(x.shape[0], x.shape[1], T, T)
    return torch.gather(x, 3, idx)


def rel_attention(P, p, x, mask, pos, heads):
    B, T, D = x.shape
    dk = D // heads
    q = lin(P, p + "linear_q", x).view(B, T, heads, dk)
    k = lin(P, p + "linear_k", x).view(B, T, heads, dk).transpose(1, 2)
    v = lin(P, p + "linear_v", x).view(B, T, heads, dk).transpose(1, 2)
    pp = lin(P, p + "linear_pos", pos).view(1, -1, heads, dk).transpose(1, 2)
    qu = (q + P[p + "pos_bias_u"]).transpose(1, 2)
    qv = (q + P[p + "pos_bias_v"]).transpose(1, 2)
    ac = qu @ k.transpose(-1, -2)
    bd = rel_shift_reference(qv @ pp.transpose(-1, -2))
    scores = (ac + bd) / math.sqrt(dk)
    m = mask.unsqueeze(1)  # [B, 1, 1, T]
    scores = scores.masked_fill(~m, float("-inf"))
    att = torch.softmax(scores, -1).masked_fill(~m, 0.0)
    out = (att @ v).transpose(1, 2).reshape(B, T, D)
    return lin(P, p + "linear_out", out)


def encoder(P, xs, lens, heads):
    pre = "flow.encoder."
    B, T, D = xs.shape
    mask = (torch.arange(T).unsqueeze(0) < lens.unsqueeze(1)).unsqueeze(1)

    def embed(name, x):
        x = ln(P, pre + name + ".norm", lin(P, pre + name + ".linear", x), 1e-5)
        return x * math.sqrt(D), rel_pos_table(x.shape[1], D)

    def layer(name, x, m, pos):
        p = pre + name + "."
        x = x + rel_attention(P, p + "self_attn.", ln(P, p + "norm_mha", x, 1e-12), m, pos, heads)
        y = ln(P, p + "norm_ff", x, 1e-12)
        return x + lin(P, p + "feed_forward.w_2", F.silu(lin(P, p + "feed_forward.w_1", y)))

    x, pos = embed("embed", xs)
    # look-ahead: frame t sees t … t+3, then a causal kernel-3 convolution
    h = F.pad(x.transpose(1, 2), (0, 3))
    h = F.leaky_relu(conv(P, pre + "pre_lookahead_layer.conv1", h), 0.01)
    h = conv(P, pre + "pre_lookahead_layer.conv2", F.pad(h, (2, 0)))
    x = h.transpose(1, 2) + x
    for i in range(6):
        x = layer("encoders_%d" % i, x, mask, pos)
    up = torch.repeat_interleave(x.transpose(1, 2), 2, dim=2)
    x = conv(P, pre + "up_layer.conv", F.pad(up, (4, 0))).transpose(1, 2)
    lens2 = lens * 2
    mask2 = (torch.arange(2 * T).unsqueeze(0) < lens2.unsqueeze(1)).unsqueeze(1)
    x, pos = embed("up_embed", x)
    for i in range(4):
        x = layer("up_encoders_%d" % i, x, mask2, pos)
    return ln(P, pre + "after_norm", x, 1e-5)


# ---- estimator -----------------------------------------------------------------------------------

def time_embedding(t, dim):
    half = dim // 2
    f = torch.exp(torch.arange(half, dtype=torch.float32) * torch.tensor(-9.2103405 / (half - 1), dtype=torch.float32))
    e = (1000.0 * t).unsqueeze(1) * f.unsqueeze(0)
    return torch.cat([torch.sin(e), torch.cos(e)], dim=-1)


def estimator(P, x, mask, mu, t, spks, cond, heads, head_dim):
    pre = "flow.decoder.estimator."

    def causal(name, h):
        return conv(P, name, F.pad(h, (2, 0)))

    def block1d(name, h, m):
        y = causal(name + ".conv.conv", h * m)
        y = ln(P, name + ".norm", y.transpose(1, 2), 1e-5).transpose(1, 2)
        return mish(y) * m

    def resnet(name, h, m, temb):
        y = block1d(name + ".block1", h, m)
        y = y + lin(P, name + ".mlp_linear", mish(temb)).unsqueeze(-1)
        y = block1d(name + ".block2", y, m)
        return y + conv(P, name + ".res_conv", h * m)

    def transformer(name, h, bias):
        B, T, C = h.shape
        y = ln(P, name + ".norm1", h, 1e-5)
        q = lin(P, name + ".attn.query_proj", y).view(B, T, heads, head_dim).transpose(1, 2)
        k = lin(P, name + ".attn.key_proj", y).view(B, T, heads, head_dim).transpose(1, 2)
        v = lin(P, name + ".attn.value_proj", y).view(B, T, heads, head_dim).transpose(1, 2)
        s = q @ k.transpose(-1, -2) * (head_dim ** -0.5) + bias.unsqueeze(1)
        a = (torch.softmax(s, -1) @ v).transpose(1, 2).reshape(B, T, heads * head_dim)
        h = h + lin(P, name + ".attn.out_proj", a)
        y = ln(P, name + ".norm3", h, 1e-5)
        return h + lin(P, name + ".ff.layers.1", F.gelu(lin(P, name + ".ff.layers.0", y)))

    def stack(name, h, m, bias):
        h = h.transpose(1, 2)
        for k in range(N_BLOCKS):
            h = transformer(name + ".transformer_blocks.%d" % k, h, bias)
        return h.transpose(1, 2)

    temb = time_embedding(t, 4 * MEL)
    temb = lin(P, pre + "time_mlp.linear_2", F.silu(lin(P, pre + "time_mlp.linear_1", temb)))
    h = torch.cat([x, mu, spks.unsqueeze(-1).expand(-1, -1, x.shape[2]), cond], dim=1)
    T = x.shape[2]
    allowed = (mask != 0).float().expand(-1, T, -1)  # [B, T, T]: key j valid
    bias = (1.0 - allowed) * -1.0e10
    n = pre + "down_blocks.0"
    h = stack(n, resnet(n + ".resnet_causal", h, mask, temb), mask, bias)
    skip = h
    h = causal(n + ".downsample.conv", h * mask)
    for m in range(MID):
        n = pre + "mid_blocks.%d" % m
        h = stack(n, resnet(n + ".resnet_causal", h, mask, temb), mask, bias)
    n = pre + "up_blocks.0"
    h = torch.cat([h[:, :, : skip.shape[2]], skip], dim=1)
    h = stack(n, resnet(n + ".resnet_causal", h, mask, temb), mask, bias)
    h = causal(n + ".upsample.conv", h * mask)
    h = block1d(pre + "final_block_causal", h, mask)
    return conv(P, pre + "final_proj", h * mask) * mask


def cosine_grid(n):
    t = torch.linspace(0, 1, n + 1, dtype=torch.float32)
    return 1 - torch.cos(t * torch.tensor(1.5707963, dtype=torch.float32))


def euler_cfg(velocity, x, t_span, mu, mask, spks, cond):
    t = t_span[0]
    dt = t_span[1] - t_span[0]
    n = len(t_span) - 1
    for k in range(1, n + 1):
        v = velocity(torch.cat([x, x]), torch.cat([mask, mask]), torch.cat([mu, torch.zeros_like(mu)]),
                     torch.stack([t, t]), torch.cat([spks, torch.zeros_like(spks)]),
                     torch.cat([cond, torch.zeros_like(cond)]))
        vc, vu = v[: x.shape[0]], v[x.shape[0]:]
        x = x + dt * (torch.tensor(1.7) * vc - torch.tensor(0.7) * vu)
        t = t + dt
        if k < n:
            dt = t_span[k + 1] - t
    return x


def flow_inference(P, sz, token, prompt_token, prompt_feat, embedding, noise, n_steps=10):
    emb = embedding / (torch.sqrt((embedding ** 2).sum(1, keepdim=True)) + 1e-8)
    spks = lin(P, "flow.spk_embed_affine_layer", emb)
    tokens = torch.cat([prompt_token, token], 1).clamp(0, VOCAB - 1).long()
    x = P["flow.input_embedding.weight"][tokens]
    L = tokens.shape[1]
    h = encoder(P, x, torch.tensor([L]), sz["heads"])
    Tp = prompt_feat.shape[1]
    T = h.shape[1]
    mu = lin(P, "flow.encoder_proj", h).transpose(1, 2)
    conds = torch.cat([prompt_feat, torch.zeros(1, T - Tp, MEL)], 1).transpose(1, 2)
    mask = torch.ones(1, 1, T)
    z = noise[:, :, :T]

    def velocity(x, m, mu_, t, s, c):
        return estimator(P, x, m, mu_, t, s, c, sz["est_heads"], sz["head_dim"])

    feat = euler_cfg(velocity, z, cosine_grid(n_steps), mu, mask, spks, conds)
    return feat[:, :, Tp:]


# ---- vocoder -------------------------------------------------------------------------------------

def hann(n):
    i = torch.arange(n, dtype=torch.float32)
    return (1 - torch.cos(torch.tensor(6.283185, dtype=torch.float32) * i / n)) / 2


def stft(x, window):
    spec = torch.stft(x, NFFT, HOP, NFFT, window=window, center=True, pad_mode="reflect", return_complex=True)
    return spec.real, spec.imag  # [B, 9, F]


def istft(mag, phase, window):
    mag = torch.clamp(mag, max=100.0)
    spec = torch.complex(mag * torch.cos(phase), mag * torch.sin(phase))
    return torch.istft(spec, NFFT, HOP, NFFT, window=window, center=True)


def f0_predictor(P, mel):
    x = mel
    for i in range(5):
        x = F.elu(conv(P, "f0_predictor.condnet.%d" % i, x, padding=1))
    return lin(P, "f0_predictor.classifier", x.transpose(1, 2)).squeeze(-1).abs()


def snake(x, alpha):
    a = alpha.view(1, -1, 1)
    safe = torch.where(a.abs() < 1e-9, torch.full_like(a, 1e-4), torch.sign(a) * torch.clamp(a.abs(), min=1e-4))
    return x + torch.sin(a * x) ** 2 / safe


def resblock(P, p, x, k):
    for j in range(3):
        t = snake(x, P[p + "activations1.%d.alpha" % j])
        t = conv(P, p + "convs1.%d" % j, t, padding=(k * DIL[j] - DIL[j]) // 2, dilation=DIL[j])
        t = snake(t, P[p + "activations2.%d.alpha" % j])
        t = conv(P, p + "convs2.%d" % j, t, padding=(k - 1) // 2)
        x = t + x
    return x


def decode(P, mel, s):
    v = "mel2wav."
    window = hann(NFFT)
    re, im = stft(s.squeeze(1), window)
    s_stft = torch.cat([re, im], 1)
    x = conv(P, v + "conv_pre", mel, padding=3)
    for i, (u, k) in enumerate(zip(RATES, KERNELS)):
        x = F.leaky_relu(x, 0.1)
        w = P[v + "ups.%d.weight" % i].permute(2, 0, 1)  # [in, out, k]
        x = F.conv_transpose1d(x, w, P[v + "ups.%d.bias" % i], stride=u, padding=(k - u) // 2)
        if i == 2:
            x = F.pad(x, (1, 0), mode="reflect")
        f = (15, 3, 1)[i]
        si = conv(P, v + "source_downs.%d" % i, s_stft, stride=f, padding=f // 2 if f > 1 else 0)
        x = x + resblock(P, v + "source_resblocks.%d." % i, si, SRC_K[i])
        x = sum(resblock(P, v + "resblocks.%d." % (i * 3 + j), x, RES_K[j]) for j in range(3)) / 3
    x = F.leaky_relu(x, 0.1)
    x = conv(P, v + "conv_post", x, padding=3)
    mag = torch.exp(x[:, :9])
    phase = torch.sin(x[:, 9:])
    return torch.clamp(istft(mag, phase, window), -0.99, 0.99)


# ---- cases ---------------------------------------------------------------------------------------

def make_cases(P, sz, seed):
    g = torch.Generator().manual_seed(seed + 1)
    out = {}
    # rel_shift against the brute-force index
    xr = torch.randn(2, 3, 5, 9, generator=g)
    out["rel_shift.in"] = xr
    out["rel_shift.out"] = rel_shift_reference(xr)
    # encoder on masked token embeddings, one padded item
    T = 7
    xs = torch.randn(2, T, sz["enc"], generator=g)
    lens = torch.tensor([7, 5], dtype=torch.int32)
    xs = xs * (torch.arange(T).unsqueeze(0) < lens.unsqueeze(1)).unsqueeze(-1)
    out["encoder.xs"] = xs
    out["encoder.lens"] = lens
    out["encoder.out"] = encoder(P, xs, lens.long(), sz["heads"])
    # one estimator pass at batch 2 with a shorter second mask
    Te = 11
    x = torch.randn(2, MEL, Te, generator=g)
    mask = torch.ones(2, 1, Te)
    mask[1, :, 8:] = 0
    mu = torch.randn(2, MEL, Te, generator=g)
    t = torch.tensor([0.3, 0.3])
    spks = torch.randn(2, MEL, generator=g)
    cond = torch.randn(2, MEL, Te, generator=g)
    for k, val in dict(x=x, mask=mask, mu=mu, t=t, spks=spks, cond=cond).items():
        out["estimator." + k] = val
    out["estimator.out"] = estimator(P, x, mask, mu, t, spks, cond, sz["est_heads"], sz["head_dim"])
    # the flow with its own noise and two Euler steps
    token = torch.randint(0, VOCAB, (1, 4), generator=g, dtype=torch.int32)
    prompt_token = torch.randint(0, VOCAB, (1, 3), generator=g, dtype=torch.int32)
    prompt_feat = torch.randn(1, 6, MEL, generator=g)
    embedding = torch.randn(1, SPK, generator=g)
    noise = torch.randn(1, MEL, 2 * 7, generator=g)
    for k, val in dict(token=token, prompt_token=prompt_token, prompt_feat=prompt_feat, embedding=embedding,
                       noise=noise).items():
        out["flow." + k] = val
    out["flow.out"] = flow_inference(P, sz, token, prompt_token, prompt_feat, embedding, noise, n_steps=2)
    # F0 predictor and decoding with a given excitation
    Tm = 3
    mel = torch.randn(1, MEL, Tm, generator=g)
    out["hift.mel"] = mel
    out["hift.f0"] = f0_predictor(P, mel)
    s = torch.tanh(torch.randn(1, 1, 480 * Tm, generator=g))
    out["hift.source"] = s
    out["hift.wave"] = decode(P, mel, s)
    # CAMPPlus on a filter bank: two items, the second padded with zero frames, over 100 frames
    feats = torch.randn(2, 230, MEL, generator=g)
    feats[1, 150:] = 0
    out["campplus.features"] = feats
    out["campplus.out"] = campplus(P, feats, sz)
    # STFT against torch.stft, and its inverse
    sig = torch.randn(2, 203, generator=g)
    re, im = stft(sig, hann(NFFT))
    out["stft.signal"] = sig
    out["stft.real"] = re
    out["stft.imag"] = im
    return out


def bench(threads, tokens, prompt_frames):
    torch.set_num_threads(threads)
    sz = SIZES["full"]
    P = make_weights(sz, 7)
    g = torch.Generator().manual_seed(3)
    prompt_tokens = prompt_frames // 2
    T = 2 * (prompt_tokens + tokens)
    x = torch.randn(1, prompt_tokens + tokens, sz["enc"], generator=g)
    res = {}
    with torch.no_grad():
        start = time.perf_counter()
        h = encoder(P, x, torch.tensor([prompt_tokens + tokens]), sz["heads"])
        res["encoder"] = time.perf_counter() - start
        mu = lin(P, "flow.encoder_proj", h).transpose(1, 2)
        z = torch.randn(1, MEL, T, generator=g)
        spks = torch.randn(1, MEL, generator=g)
        cond = torch.randn(1, MEL, T, generator=g)
        mask = torch.ones(1, 1, T)
        steps = []
        grid = cosine_grid(10)

        def velocity(x_, m, mu_, t, s, c):
            start_ = time.perf_counter()
            v = estimator(P, x_, m, mu_, t, s, c, sz["est_heads"], sz["head_dim"])
            steps.append(time.perf_counter() - start_)
            return v

        start = time.perf_counter()
        mel = euler_cfg(velocity, z, grid, mu, mask, spks, cond)[:, :, prompt_frames:]
        res["euler_total"] = time.perf_counter() - start
        res["steps"] = steps
        start = time.perf_counter()
        f0 = f0_predictor(P, mel)
        s = torch.tanh(torch.randn(1, 1, 480 * mel.shape[2], generator=g)) * (f0.mean() > -1)
        decode(P, mel, s)
        res["vocoder"] = time.perf_counter() - start
    res["total"] = res["encoder"] + res["euler_total"] + res["vocoder"]
    print(json.dumps(res))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out")
    ap.add_argument("--sizes", default="tiny", choices=sorted(SIZES))
    ap.add_argument("--seed", type=int, default=5)
    ap.add_argument("--bench", action="store_true")
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--tokens", type=int, default=250)
    ap.add_argument("--prompt-frames", type=int, default=500)
    a = ap.parse_args()
    torch.set_grad_enabled(False)
    if a.bench:
        bench(a.threads, a.tokens, a.prompt_frames)
        return
    # Tiny tensors: more threads only contend with the machine's other work.
    torch.set_num_threads(1)
    os.makedirs(a.out, exist_ok=True)
    sz = SIZES[a.sizes]
    P = make_weights(sz, a.seed)
    write_safetensors(os.path.join(a.out, "weights.safetensors"), P)
    write_safetensors(os.path.join(a.out, "cases.safetensors"), make_cases(P, sz, a.seed))


if __name__ == "__main__":
    main()
