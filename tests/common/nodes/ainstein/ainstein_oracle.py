#!/usr/bin/python3
"""Oracle of the radar altimeter decoder's serial frames.

ainstein_oracle.py SEED COUNT UARTID prints one JSON object a line per frame:
{"frame": hex of the bytes written, "altitude": metres in float32, "snr": int,
"lost": true for the frame that lost a byte on the line}. Frame COUNT // 2
carries the data byte 0xFE as its altitude's low byte and loses its altitude's
high byte, so a stream walked at fixed steps would stay out of step after it.
"""
import json
import random
import struct
import sys

import numpy as np


def main():
    seed, count, uartid = (int(a) for a in sys.argv[1:4])
    rng = random.Random(seed)
    lost_at = count // 2
    for n in range(count):
        raw = rng.randrange(0, 65536)
        snr = rng.randrange(0, 256)
        if n == lost_at:
            raw = (raw & 0xFF00) | 0xFE
        if n == lost_at + 3:
            snr = 0xFE  # a data byte 0xFE in a good frame
        body = struct.pack("<BHB", uartid, raw, snr)
        frame = b"\xfe" + body + bytes([sum(body) % 256])
        lost = n == lost_at
        if lost:
            frame = frame[:3] + frame[4:]
        altitude = np.float32(raw) * np.float32(0.01)
        print(json.dumps({"frame": frame.hex(), "altitude": float(altitude), "snr": snr, "lost": lost}))


main()
