#!/usr/bin/python3
"""Independent oracle of the Tavix bridge's frame encoding.

Reads from stdin one JSON object per line: {"kind": row kind, "fields":
[{"t": field type, "v": value, "o": offset, "s": slope}]}, value a number,
null (missing), "nan" or "text" (not a number); prints the frame's 8 data
bytes in hex, one line each. Arithmetic in numpy float32 as the bridge does.

Kinds: "interrogator" (fields "strain" or "temp"), "Fields16",
"CellConfiguration", "Status", "Fields32", "Fields8".
"""

import json
import struct
import sys

import numpy as np

F = np.float32


def value(f):
    v = f["v"]
    if v is None or v == "nan" or v == "text":
        return None
    v = F(v)
    return None if np.isnan(v) else v


def trunc(x):
    x = F(x)
    if not x > 0:
        return 0
    if x >= F(4294967296.0):
        return 0xFFFFFFFF
    return int(x)


def scaled(f):
    v = value(f)
    if v is None:
        return None
    return trunc((v - F(f["o"])) / F(f["s"]))


def raw(f, add=0.0):
    v = value(f)
    return None if v is None else trunc(v + F(add))


def encode(line):
    kind, fields = line["kind"], line["fields"]
    if kind == "interrogator":
        out = b""
        for f in fields:
            v = value(f)
            code = 0x7FFF
            if v is not None:
                if f["t"] == "temp" and F(-100) <= v <= F(100):
                    code = trunc((v + F(100)) * F(327.675))
                elif f["t"] == "strain" and F(-5000) <= v <= F(5000):
                    code = trunc((v + F(5000)) * F(6.5535))
            out += struct.pack(">H", code & 0xFFFF)
        return out + struct.pack(">H", 0x7FFF) * (4 - len(fields))
    if kind == "Fields16":
        return b"".join(struct.pack(">H", (c if c is not None else 0xFFFF) & 0xFFFF) for c in map(scaled, fields))
    if kind == "CellConfiguration":
        a, b, c = raw(fields[0]), raw(fields[1]), raw(fields[2])
        a = 0xFFFF if a is None else a
        b = 0xFF if b is None else b
        c = 0xF if c is None else c
        word = (a & 0x3FF) << 6 | (b & 3) << 4 | (c & 0xF)
        rest = [scaled(f) for f in fields[3:6]]
        return struct.pack(">H", word) + b"".join(struct.pack(">H", (c if c is not None else 0xFFFF) & 0xFFFF)
                                                  for c in rest)
    if kind == "Status":
        a, b, c = raw(fields[0], 127.0), raw(fields[1]), raw(fields[2])
        return (struct.pack(">B", 0xFF if a is None else a & 0xFF) +
                struct.pack(">H", 0xFFFF if b is None else b & 0xFFFF) +
                struct.pack(">I", 0xFFFFFFFF if c is None else c) + b"\xff")
    if kind == "Fields32":
        return b"".join(struct.pack(">I", 0xFFFFFFFF if c is None else c) for c in map(scaled, fields))
    if kind == "Fields8":
        return bytes(0xFF if c is None else c & 0xFF for c in map(scaled, fields))
    raise ValueError(kind)


for text in sys.stdin:
    if text.strip():
        print(encode(json.loads(text)).hex())
