#!/usr/bin/python3
"""Writes the Whisper mel filter tables used by the morvel audio tests and benchmark.

The table is the Slaney-style mel filter bank (mel scale linear below 1 kHz and logarithmic
above, each triangle normalised to unit area) for 16 kHz audio and a 400-sample FFT: the values a
Whisper model's preprocessor configuration carries as "mel_filters". Output: little-endian f32,
n_mels rows of 201 columns, row-major.

    /usr/bin/python3 scripts/golden/morvel_audio_mel_filters.py
"""

import os
import numpy as np

SR = 16000
N_FFT = 400


def hz_to_mel(f):
    f = np.asanyarray(f, dtype=np.float64)
    f_sp = 200.0 / 3
    mels = f / f_sp
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0
    return np.where(f >= min_log_hz, min_log_mel + np.log(np.maximum(f, 1e-10) / min_log_hz) / logstep, mels)


def mel_to_hz(m):
    m = np.asanyarray(m, dtype=np.float64)
    f_sp = 200.0 / 3
    freqs = f_sp * m
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0
    return np.where(m >= min_log_mel, min_log_hz * np.exp(logstep * (m - min_log_mel)), freqs)


def mel_filters(n_mels):
    n_bins = N_FFT // 2 + 1
    fftfreqs = np.linspace(0, SR / 2, n_bins)
    mel_pts = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(SR / 2), n_mels + 2))
    fdiff = np.diff(mel_pts)
    ramps = mel_pts[:, None] - fftfreqs[None, :]
    weights = np.zeros((n_mels, n_bins))
    for i in range(n_mels):
        lower = -ramps[i] / fdiff[i]
        upper = ramps[i + 2] / fdiff[i + 1]
        weights[i] = np.maximum(0, np.minimum(lower, upper))
    enorm = 2.0 / (mel_pts[2:n_mels + 2] - mel_pts[:n_mels])
    weights *= enorm[:, None]
    return weights.astype("<f4")


def main():
    out_dir = os.path.join(os.path.dirname(__file__), "..", "..", "testdata", "morvel_audio")
    for n_mels in (80, 128):
        path = os.path.join(out_dir, f"mel_filters_{n_mels}x201.f32")
        tmp = path + ".tmp"
        mel_filters(n_mels).tofile(tmp)
        os.replace(tmp, path)
        print(path)


if __name__ == "__main__":
    main()
