#!/usr/bin/python3
"""Reference values for the Chatterbox signal front ends, written from their definitions with
NumPy (float32 where the front ends compute in single precision), plus SciPy's resample_poly and
torchaudio's Kaldi filter bank as independent peers.

Inputs are closed-form test signals (test_signal) that the C++ tests rebuild, so only the
outputs are stored.

Usage: chatterbox_frontend.py OUT.npz   (tarnik/chatterbox/testdata/frontend_golden.npz)
"""
import sys

import numpy as np
import scipy.signal

F = np.float32
TWO_PI = F(6.283185)


def test_signal(n, k):
    """0.6 sin(0.013 (k + 1) i) + 0.3 sin(1.7 i + k) + 0.1 cos(0.0007 i^2), in double precision."""
    i = np.arange(n, dtype=np.float64)
    return 0.6 * np.sin(0.013 * (k + 1) * i) + 0.3 * np.sin(1.7 * i + k) + 0.1 * np.cos(0.0007 * i * i)


def hz_to_mel(f, scale):
    if scale == "htk":
        return 2595.0 * np.log10(1.0 + f / 700.0)
    if f < 1000.0:
        return f / (200.0 / 3.0)
    return 1000.0 / (200.0 / 3.0) + np.log(f / 1000.0) / (np.log(6.4) / 27.0)


def mel_to_hz(m, scale):
    m = m.astype(F)
    if scale == "htk":
        return (F(700.0) * (np.power(F(10.0), m / F(2595.0)) - F(1.0))).astype(F)
    return np.where(m >= F(15.0), F(1000.0) * np.exp(F(0.06875177) * (m - F(15.0))), F(66.666664) * m).astype(F)


def mel_filters(sr, n_fft, n_mels, f_min, f_max, norm, scale):
    bins = np.linspace(0, sr // 2, n_fft // 2 + 1).astype(F)
    m_min = F(hz_to_mel(f_min, scale))
    m_max = F(hz_to_mel(sr * 0.5 if f_max is None else f_max, scale))
    f_pts = mel_to_hz(np.linspace(m_min, m_max, n_mels + 2).astype(F), scale)
    f_diff = f_pts[1:] - f_pts[:-1]
    ramps = f_pts[None, :] - bins[:, None]
    lower = -ramps[:, :-2] / f_diff[:-1]
    upper = ramps[:, 2:] / f_diff[1:]
    w = np.maximum(F(0), np.minimum(lower, upper))
    if norm == "slaney":
        w = w * (F(2.0) / (f_pts[2:n_mels + 2] - f_pts[:n_mels]))[None, :]
    return w.T.astype(F)


def hanning(size, periodic):
    n = F(size if periodic else size - 1)
    i = np.arange(size, dtype=F)
    return ((F(1) - np.cos(i * TWO_PI / n)) * F(0.5)).astype(F)


def reflect(x, p):
    return np.pad(x, [(0, 0), (p, p)], mode="reflect") if p else x


def mel_spectrogram(y, n_fft, num_mels, sr, hop, win, fmin, fmax, center):
    y = reflect(y.astype(F)[None] if y.ndim == 1 else y.astype(F), (n_fft - hop) // 2)
    if center:
        y = reflect(y, n_fft // 2)
    window = np.zeros(n_fft, F)
    window[:win] = hanning(win, False)
    frames = (y.shape[1] - n_fft) // hop + 1
    idx = np.arange(frames)[:, None] * hop + np.arange(n_fft)[None, :]
    spec = np.abs(np.fft.rfft(y[:, idx] * window, axis=-1)).astype(F)
    mel = spec @ mel_filters(sr, n_fft, num_mels, float(fmin), float(fmax), "slaney", "slaney").T
    return np.log(np.maximum(mel.transpose(0, 2, 1), F(1e-5))).astype(F)


def povey(n):
    if n == 1:
        return np.ones(1, F)
    k = np.arange(n, dtype=F)
    return np.power(F(0.5) - F(0.5) * np.cos(TWO_PI * k / F(n - 1)), F(0.85)).astype(F)


def kaldi_fbank(x, sr=16000, bins=80, length_ms=25.0, shift_ms=10.0, kaldi_first_sample=False, mel_triangles=False):
    """kaldi_first_sample: pre-emphasise sample 0 against itself, as Kaldi does. mel_triangles:
    triangles linear in mel, as Kaldi builds them (ours are linear in hertz)."""
    x = x.astype(F)
    w = int(length_ms * sr / 1000)
    s = int(shift_ms * sr / 1000)
    p = 1
    while p < w:
        p *= 2
    n = len(x)
    frames = max(1 + int((n - w) / s), 1)
    padded = np.concatenate([x, np.zeros(max(0, (frames - 1) * s + w - n), F)])
    fr = np.stack([padded[f * s:f * s + w] for f in range(frames)]).astype(F)
    fr = fr - fr.mean(axis=1, keepdims=True, dtype=np.float64).astype(F)
    prev = np.concatenate([fr[:, :1] if kaldi_first_sample else np.zeros((frames, 1), F), fr[:, :-1]], axis=1)
    emph = fr - F(0.97) * prev
    if not kaldi_first_sample:
        emph[:, 0] = fr[:, 0]
    emph = emph * povey(w)
    emph = np.concatenate([emph, np.zeros((frames, p - w), F)], axis=1)
    power = (np.abs(np.fft.rfft(emph, axis=-1)) ** 2).astype(F)
    freqs = np.linspace(0, sr // 2, p // 2 + 1).astype(F)
    edges = mel_to_hz(np.linspace(F(hz_to_mel(20.0, "htk")), F(hz_to_mel(sr * 0.5, "htk")), bins + 2).astype(F), "htk")
    diff = edges[1:] - edges[:-1]
    r = edges[None, :] - freqs[:, None]
    fb = np.maximum(F(0), np.minimum(-r[:, :-2] / diff[:-1], r[:, 2:] / diff[1:])).astype(F)
    if mel_triangles:
        mel = lambda f: 1127.0 * np.log(1.0 + f / 700.0)
        lo, hi = mel(20.0), mel(sr * 0.5)
        step = (hi - lo) / (bins + 1)
        fm = mel(freqs.astype(np.float64))
        fb = np.zeros((p // 2 + 1, bins), F)
        for m in range(bins):
            left, centre, right = lo + m * step, lo + (m + 1) * step, lo + (m + 2) * step
            fb[:, m] = np.maximum(0.0, np.minimum((fm - left) / (centre - left), (right - fm) / (right - centre)))
        fb[-1, :] = 0  # Kaldi has no Nyquist bin

    return np.log(np.maximum(power @ fb, F(1.1920929e-07))).astype(F)


def main(out_path):
    out = {}
    for size, periodic in [(4, True), (4, False), (400, False), (1920, False), (7, True)]:
        out[f"hanning_{size}_{int(periodic)}"] = hanning(size, periodic)
    filter_cases = {
        "s3tok": (16000, 400, 128, 0.0, None, "slaney", "slaney"),
        "s3gen": (24000, 1920, 80, 0.0, 8000.0, "slaney", "slaney"),
        "htk": (16000, 400, 40, 0.0, 8000.0, None, "htk"),
        "odd": (22050, 1024, 64, 50.0, 7000.0, None, "slaney"),
    }
    for name, args in filter_cases.items():
        out[f"filters_{name}"] = mel_filters(*args)

    batch = np.stack([test_signal(4800, 0), 0.5 * test_signal(4800, 1)]).astype(F)
    out["mel_s3gen"] = mel_spectrogram(batch, 1920, 80, 24000, 480, 1920, 0, 8000, False)
    out["mel_center"] = mel_spectrogram(batch[0, :3000], 512, 40, 16000, 160, 400, 0, 8000, True)

    speech = (0.8 * test_signal(16000, 2)).astype(F)
    for n in [16000, 1000, 400, 300]:
        out[f"fbank_{n}"] = kaldi_fbank(speech[:n])
    # The peer check: Kaldi's own pre-emphasis and mel-linear triangles make our NumPy filter bank
    # torchaudio's; the hertz-linear triangles we use differ from it by about 1e-2 in log energy.
    try:
        import torch
        import torchaudio
        # Noise keeps every band well above the floor, where float32 rounding would dominate.
        noisy = (speech + 0.3 * np.random.default_rng(34).standard_normal(len(speech))).astype(F)
        theirs = torchaudio.compliance.kaldi.fbank(torch.from_numpy(noisy)[None], num_mel_bins=80, frame_length=25.0,
                                                   frame_shift=10.0, dither=0.0, window_type="povey",
                                                   use_energy=False, sample_frequency=16000).numpy()
        kaldi_rules = kaldi_fbank(noisy, kaldi_first_sample=True, mel_triangles=True)
        hz_rules = kaldi_fbank(noisy, kaldi_first_sample=True)
        out["fbank_torchaudio_diff"] = np.array([np.abs(kaldi_rules - theirs).max(), np.abs(hz_rules - theirs).max()], F)
    except ImportError:
        out["fbank_torchaudio_diff"] = np.array([-1.0, -1.0], F)

    rates = [(24000, 16000), (16000, 24000), (44100, 24000), (48000, 16000), (44100, 16000)]
    for k, (src, dst) in enumerate(rates):
        g = np.gcd(src, dst)
        up, down = dst // g, src // g
        for n in [1, 2, 7, 1000] + ([4410] if src == 44100 else []):
            x = test_signal(n, k) + 0.5
            for pad in ["constant", "edge"]:
                y = scipy.signal.resample_poly(x, up, down, window=("kaiser", 5.0), padtype=pad)
                out[f"rs_{pad}_{src}_{dst}_{n}"] = y.astype(F)
    for m, beta in [(1, 5.0), (8, 5.0), (61, 5.0), (9, 0.0), (64, 14.0)]:
        out[f"kaiser_{m}_{int(beta)}"] = scipy.signal.windows.kaiser(m, beta).astype(np.float64)
    for taps, cutoff in [(61, 1.0 / 3.0), (5, 0.5)]:
        out[f"firwin_{taps}"] = scipy.signal.firwin(taps, cutoff, window=("kaiser", 5.0)).astype(np.float64)
    np.savez_compressed(out_path, **out)


if __name__ == "__main__":
    main(sys.argv[1])
