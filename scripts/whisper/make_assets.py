#!/usr/bin/env python3
"""Writes the Whisper recogniser's asset folder (tarnik_tarnik.bundle/Contents/Resources):

- mel_filters.safetensors: "mel_80" and "mel_128" [bands, 201] f32, from the Slaney filter tables
  that scripts/golden/morvel_audio_mel_filters.py wrote into testdata/morvel_audio;
- gpt2.tiktoken: the GPT-2 byte-level ranks of the npm package js-tiktoken (in the test-data
  cache) as "<base64> <rank>" lines, checked by line count and checksum.

    scripts/whisper/make_assets.py OUT_DIR [OUT_DIR ...]

Standard library only. Files are written through a temporary and renamed.
"""

import hashlib
import json
import os
import re
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
GPT2_LINES = 50256
GPT2_SHA256 = "306cd27f03c1a714eca7108e03d66b7dc042abe8c258b44c199a7ed9838dd930"


def write_atomic(path, data):
    tmp = f"{path}.tmp{os.getpid()}"
    with open(tmp, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def mel_filters_safetensors():
    tensors = {}
    for bands in (80, 128):
        with open(os.path.join(ROOT, "testdata", "morvel_audio", f"mel_filters_{bands}x201.f32"), "rb") as f:
            data = f.read()
        if len(data) != bands * 201 * 4:
            sys.exit(f"make_assets: mel_filters_{bands}x201.f32 has {len(data)} bytes")
        tensors[f"mel_{bands}"] = data
    header, blob, offset = {}, b"", 0
    for name in sorted(tensors):
        data = tensors[name]
        header[name] = {"dtype": "F32", "shape": [int(name[4:]), 201], "data_offsets": [offset, offset + len(data)]}
        blob += data
        offset += len(data)
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    return struct.pack("<Q", len(text)) + text + blob


def gpt2_tiktoken():
    cache = os.environ.get("FENDRA_TESTDATA_CACHE", os.path.join(os.path.expanduser("~"), ".cache", "fendra-testdata"))
    source = os.path.join(cache, "npm", "node_modules", "js-tiktoken", "dist", "ranks", "gpt2.cjs")
    with open(source, encoding="utf-8") as f:
        js = f.read()
    match = re.search(r"\{.*\}", js, re.S)
    ranks = json.loads(match.group(0))["bpe_ranks"]
    by_rank = {}
    for line in ranks.split("\n"):
        if not line:
            continue
        _, offset, *encoded = line.split(" ")
        for i, b64 in enumerate(encoded):
            by_rank[int(offset) + i] = b64
    lines = [f"{by_rank[r]} {r}\n" for r in sorted(by_rank)]
    data = "".join(lines).encode()
    digest = hashlib.sha256(data).hexdigest()
    if len(lines) != GPT2_LINES or digest != GPT2_SHA256:
        sys.exit(f"make_assets: {source} gave {len(lines)} ranks with sha256 {digest}, "
                 f"expected {GPT2_LINES} and {GPT2_SHA256}")
    return data


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    mel = mel_filters_safetensors()
    gpt2 = gpt2_tiktoken()
    for out in sys.argv[1:]:
        os.makedirs(out, exist_ok=True)
        write_atomic(os.path.join(out, "mel_filters.safetensors"), mel)
        write_atomic(os.path.join(out, "gpt2.tiktoken"), gpt2)


if __name__ == "__main__":
    main()
