#!/usr/bin/python3
"""Independent NumPy implementation of the preview frame composition rules (placement in fit or
fill layout with nearest scaling, zoom crop, click rings, camera bubble, pixel blending), used to
check the C++ compositor byte for byte.

  compose_reference.py CASES.json   (writes each case's "out" file next to its inputs)
"""
import json
import math
import os
import sys

import numpy as np

F = np.float32


def round_away(x):
    """Halves away from zero, for non-negative values of any float type."""
    fl = np.floor(x)
    return np.where(x - fl >= x.dtype.type(0.5), fl + 1, fl)


def round_away_scalar(x):
    fl = math.floor(x)
    return fl + 1 if x - fl >= 0.5 else fl


def place(src, W, H, layout):
    sh, sw = src.shape[:2]
    canvas = np.zeros((H, W, 4), np.uint8)
    canvas[..., 3] = 255
    if sw == 0 or sh == 0 or W == 0 or H == 0:
        return canvas
    x = y = 0
    dw, dh = W, H
    cx = cy = F(0)
    cw, ch = F(sw), F(sh)
    if layout == "fill":
        s = max(W / sw, H / sh)
        cwd = max(min(W / s, sw), 1.0)
        chd = max(min(H / s, sh), 1.0)
        cw, ch = F(cwd), F(chd)
        cx, cy = F(max((sw - cwd) * 0.5, 0.0)), F(max((sh - chd) * 0.5, 0.0))
    else:
        s = min(W / sw, H / sh)
        dw = int(max(round_away_scalar(s * sw), 1))
        dh = int(max(round_away_scalar(s * sh), 1))
        x = max((W - dw) // 2, 0)
        y = max((H - dh) // 2, 0)
    nrows = min(H - y, dh)
    ncols = min(W - x, dw)
    exact = not (cx > 0) and not (cy > 0) and abs(cw - F(sw)) < 0.01 and abs(ch - F(sh)) < 0.01 and dw == sw and dh == sh
    if exact:
        canvas[y:y + nrows, x:x + ncols] = src[:nrows, :ncols]
        return canvas
    c = np.arange(ncols, dtype=F)
    sx = cx + (c + F(0.5)) * cw / F(dw) - F(0.5)
    sx = round_away(np.clip(sx, F(0), F(sw - 1))).astype(np.int64)
    r = np.arange(nrows, dtype=F)
    sy = cy + (r + F(0.5)) * ch / F(dh) - F(0.5)
    sy = round_away(np.clip(sy, F(0), F(sh - 1))).astype(np.int64)
    canvas[y:y + nrows, x:x + ncols] = src[sy][:, sx]
    return canvas


def viewport(amount, ax, ay):
    scale = amount if math.isfinite(amount) else 1.0
    scale = max(scale, 1.0)
    if scale <= 1.001:
        return 0.0, 0.0, 1.0, 1.0
    size = min(1.0 / scale, 1.0)

    def origin(a):
        a = a if math.isfinite(a) else 0.5
        a = min(max(a, 0.0), 1.0)
        a = min(max(a, size / 2), 1 - size / 2)
        return min(max(a - size / 2, 0.0), 1 - size)

    return origin(ax), origin(ay), size, size


def zoom(frame, z):
    H, W = frame.shape[:2]
    vx, vy, vw, vh = viewport(float(F(z["scale"])), float(F(z["anchorX"])), float(F(z["anchorY"])))
    if vw >= 1 and vh >= 1:
        return frame
    sx0, sy0 = vx * W, vy * H
    sw, sh = max(vw * W, 1.0), max(vh * H, 1.0)
    c = np.arange(W, dtype=np.float64)
    cols = np.floor(np.clip(sx0 + (c + 0.5) * sw / W, 0, W - 1)).astype(np.int64)
    r = np.arange(H, dtype=np.float64)
    rows = np.floor(np.clip(sy0 + (r + 0.5) * sh / H, 0, H - 1)).astype(np.int64)
    return frame[rows][:, cols].copy()


def blend(frame, ys, xs, rgb, opacity):
    """Blends colour rgb (per pixel arrays or constants) into frame at (ys, xs) with f32 opacity."""
    o = np.clip(opacity.astype(F), F(0), F(1))
    keep = o != F(0)
    ys, xs, o = ys[keep], xs[keep], o[keep]
    rgb = [c[keep] if isinstance(c, np.ndarray) else c for c in rgb]
    for k in range(3):
        old = frame[ys, xs, k].astype(F)
        new = rgb[k].astype(F) if isinstance(rgb[k], np.ndarray) else F(rgb[k])
        v = (F(1) - o) * old + o * new
        frame[ys, xs, k] = np.clip(round_away(np.maximum(v, F(0))), 0, 255).astype(np.uint8)
    frame[ys, xs, 3] = 255


def rings(frame, samples):
    H, W = frame.shape[:2]
    m = float(max(min(W, H), 1))
    for s in samples:
        p = min(max(s["progress"], 0.0), 1.0)
        R = min(max(0.03 * m + 0.09 * m * p, 10.0), 70.0)
        h = min(max(4.0 - 2.0 * p, 1.5), 4.0)
        a = min(max(0.9 - 0.8 * p, 0.0), 1.0)
        cx, cy = s["x"] * W, s["y"] * H
        # Every pixel of the frame is tested; only those within h of the circle are touched.
        yy, xx = np.mgrid[0:H, 0:W]
        dx = xx.astype(np.float64) + 0.5 - cx
        dy = yy.astype(np.float64) + 0.5 - cy
        e = np.abs(np.sqrt(dx * dx + dy * dy) - R)
        hit = e <= h
        o = (np.clip(1.0 - e[hit] / h, 0.0, 1.0) * a).astype(F)
        blend(frame, yy[hit], xx[hit], (255, 255, 255), o)


def corner(text):
    t = text.strip().lower().replace("-", "")
    return ("bottom" in t), ("right" in t)


def bubble(frame, cam_src, b):
    H, W = frame.shape[:2]
    S = F(max(min(W, H), 2))
    d = F(round_away(np.array([F(b["size"]) * S]))[0])
    d = int(max(d, F(24)))
    pad = int(max(round_away(np.array([F(b["padding"]) * S]))[0], F(0)))
    cam = place(cam_src, d, d, "fill")
    bottom, right = corner(b["position"])
    X = max(W - (pad + d) if right else pad, 0)
    Y = max(H - (pad + d) if bottom else pad, 0)
    if X >= W or Y >= H:
        return
    nrows = min(H - Y, d)
    ncols = min(W - X, d)
    half = F(d) / F(2)
    rr, cc = np.mgrid[0:nrows, 0:ncols]
    dx = cc.astype(F) + F(0.5) - half
    dy = rr.astype(F) + F(0.5) - half
    inside = np.sqrt(dx * dx + dy * dy) <= half
    rr, cc = rr[inside], cc[inside]
    px = cam[rr, cc]
    o = np.minimum(px[:, 3].astype(F) / F(255), F(1))
    blend(frame, rr + Y, cc + X, (px[:, 0], px[:, 1], px[:, 2]), o)


def load(path, w, h):
    return np.fromfile(path, np.uint8).reshape(h, w, 4)


def main():
    cases_path = sys.argv[1]
    base = os.path.dirname(cases_path)
    with open(cases_path) as f:
        cases = json.load(f)
    for c in cases:
        src = load(os.path.join(base, c["source"]), c["sw"], c["sh"])
        frame = place(src, c["W"], c["H"], c["layout"])
        if c.get("zoom"):
            frame = zoom(frame, c["zoom"])
        if c.get("rings"):
            rings(frame, c["rings"])
        if c.get("bubble"):
            b = c["bubble"]
            cam = load(os.path.join(base, b["camera"]), b["cw"], b["ch"])
            bubble(frame, cam, b)
        frame.tofile(os.path.join(base, c["out"]))


if __name__ == "__main__":
    main()
