"""The goldens' and fixtures' one safetensors reader and writer (NumPy; torch tensors accepted).

write_safetensors(path, tensors, raw=None): `tensors` maps names to NumPy arrays, torch tensors, or
(dtype text, array) pairs (a "BF16" pair takes the bfloat16 bits as uint16, or a float32 array that
is rounded to nearest even); `raw` maps names to (dtype text, shape, bytes). Keys are sorted, the
header is padded to 8 bytes, and the file is written through a temporary and a rename.
read_safetensors(path): name -> NumPy array (BF16 widened to float32).
"""
import json
import os
import struct

import numpy as np

_NAMES = {np.dtype("float32"): "F32", np.dtype("float16"): "F16", np.dtype("float64"): "F64",
          np.dtype("int8"): "I8", np.dtype("int16"): "I16", np.dtype("int32"): "I32", np.dtype("int64"): "I64",
          np.dtype("uint8"): "U8", np.dtype("uint16"): "U16", np.dtype("uint32"): "U32", np.dtype("bool"): "BOOL"}
_TYPES = {v: k for k, v in _NAMES.items()}


def _numpy(value):
    if hasattr(value, "detach"):  # a torch tensor
        t = value.detach().cpu().contiguous()
        if str(t.dtype) == "torch.bfloat16":
            return "BF16", t.view(dtype=__import__("torch").int16).numpy().view(np.uint16)
        return None, t.numpy()
    return None, np.asarray(value)


def bf16_bits(a):
    """float32 array -> bfloat16 bits (uint16), rounded to nearest even."""
    u = np.ascontiguousarray(a, dtype=np.float32).view(np.uint32).astype(np.uint64)
    return ((u + 0x7FFF + ((u >> 16) & 1)) >> 16).astype(np.uint16)


def safetensors_bytes(tensors, raw=None):
    items = {}
    for name, value in tensors.items():
        if isinstance(value, tuple):
            dtype, array = value[0], _numpy(value[1])[1]
            if dtype == "BF16" and array.dtype != np.uint16:
                array = bf16_bits(array)
        else:
            dtype, array = _numpy(value)
            dtype = dtype or _NAMES[array.dtype]
        items[name] = (dtype, list(array.shape), np.ascontiguousarray(array).tobytes())
    items.update(raw or {})
    header, blobs, at = {}, [], 0
    for name in sorted(items):
        dtype, shape, data = items[name]
        header[name] = {"dtype": dtype, "shape": list(shape), "data_offsets": [at, at + len(data)]}
        blobs.append(data)
        at += len(data)
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    return struct.pack("<Q", len(text)) + text + b"".join(blobs)


def write_atomic(path, data):
    tmp = f"{path}.tmp{os.getpid()}"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def write_safetensors(path, tensors, raw=None):
    write_atomic(path, safetensors_bytes(tensors, raw))


def read_safetensors(path):
    with open(path, "rb") as f:
        raw = f.read()
    n = struct.unpack("<Q", raw[:8])[0]
    header = json.loads(raw[8:8 + n])
    out = {}
    for name, e in header.items():
        if name == "__metadata__":
            continue
        a, b = e["data_offsets"]
        data = raw[8 + n + a:8 + n + b]
        if e["dtype"] == "BF16":
            bits = np.frombuffer(data, dtype="<u2").astype(np.uint32) << 16
            out[name] = bits.view(np.float32).reshape(e["shape"])
        else:
            out[name] = np.frombuffer(data, dtype=_TYPES[e["dtype"]].newbyteorder("<")).reshape(e["shape"])
    return out
