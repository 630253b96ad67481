#!/usr/bin/python3
"""Random attention matrices and their alignment by dynamic time warping, in NumPy: the reference
of morvel/dtw. Prints one JSON object per line: {"rows": [[...], ...], "frames": F, "text": [...],
"time": [...], "times": [...]}.

    /usr/bin/python3 scripts/golden/morvel_dtw_reference.py [--cases 60] [--seed 3]
"""

import argparse
import json

import numpy as np


def dtw(x):
    n, m = x.shape
    cost = np.full((n + 1, m + 1), np.inf, dtype=np.float32)
    trace = -np.ones((n + 1, m + 1), dtype=np.int32)
    cost[0, 0] = 0
    for j in range(1, m + 1):
        for i in range(1, n + 1):
            c0, c1, c2 = cost[i - 1, j - 1], cost[i - 1, j], cost[i, j - 1]
            if c0 <= c1 and c0 <= c2:
                c, t = c0, 0
            elif c1 < c0 and c1 <= c2:
                c, t = c1, 1
            else:
                c, t = c2, 2
            cost[i, j] = np.float32(c - x[i - 1, j - 1])
            trace[i, j] = t
    trace[0, :] = 2
    trace[:, 0] = 1
    i, j = n, m
    text, time = [], []
    while i > 0 or j > 0:
        text.append(i - 1)
        time.append(j - 1)
        t = trace[i, j]
        if t == 0:
            i, j = i - 1, j - 1
        elif t == 1:
            i -= 1
        elif t == 2:
            j -= 1
        else:
            break
    return text[::-1], time[::-1]


def timestamps(text, time, frames, seconds):
    if not text:
        return []
    half = frames // 2
    top = half - 1 if half > 0 else 0

    def at(k):
        return 0.0 if frames < 2 else min(max(time[k], 0), top) * seconds

    out = [at(0)]
    for k in range(1, len(text)):
        if text[k] != text[k - 1]:
            out.append(at(k))
    for k in range(1, len(out)):
        out[k] = max(out[k], out[k - 1])
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cases", type=int, default=60)
    p.add_argument("--seed", type=int, default=3)
    a = p.parse_args()
    rng = np.random.default_rng(a.seed)
    for case in range(a.cases):
        n = int(rng.integers(1, 12))
        m = int(rng.integers(1, 40))
        x = rng.random((n, m)).astype(np.float32)
        if case % 5 == 0:
            x = np.round(x * 3).astype(np.float32)  # many ties
        text, time = dtw(x)
        frames = int(rng.choice([0, 1, 2, 7, 2 * m, 3000]))
        print(json.dumps({"rows": x.tolist(), "frames": frames, "text": [int(v) for v in text],
                          "time": [int(v) for v in time], "times": timestamps(text, time, frames, 0.02)}))


if __name__ == "__main__":
    main()
