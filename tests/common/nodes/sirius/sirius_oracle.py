#!/usr/bin/python3
"""Oracle of the SIRIUS frame decoder.

sirius_oracle.py SEED prints one JSON object a line: {"name", "frame" (hex of
the 813 bytes), "values" ({value name: [kind, value, unit]}, what the frame
sets when it is sent)}. Frames "good0" .. "good5" have random buses (bus 2
disabled in every other frame), contacts and temperatures with a scale of
0.1; "count200", "id64" and "badchar" are frames the decoder must abandon.
"""
import json
import random
import struct
import sys

import numpy as np

CELSIUS = 25
UNSET = 0
NAMES = ["PORT", "STBD", "FOILS", "MAST", "BOW1"]


def sensor_record(logical_id, detected, stype, raw):
    return struct.pack("<BBh", logical_id, (stype << 1) | int(detected), raw)


def bus_record(enabled, name, error, sensors, count=None):
    body = b"".join(sensors).ljust(256, b"\0")
    count = len(sensors) if count is None else count
    return struct.pack("<B8sBB", enabled, name, error, count) + body


def frame(scale, buses):
    f = b"SIRIUS\0" + struct.pack("<Bf", 1, scale) + b"".join(buses)
    assert len(f) == 813
    return f


def random_frame(rng, disable_last):
    scale = np.float32(0.1)
    values = {}
    buses = []
    names = rng.sample(NAMES, 3)
    for b in range(3):
        if disable_last and b == 2:
            buses.append(bus_record(0, names[b].encode(), 9, []))
            continue
        error = rng.randrange(256)
        values[names[b] + "_err"] = ["i", error, UNSET]
        ids = rng.sample(range(64), rng.randrange(1, 65))
        sensors = []
        for logical_id in ids:
            key = "%s_%2x" % (names[b], logical_id)
            kind = rng.randrange(4)
            if kind == 0:  # contact
                state = rng.randrange(256)
                sensors.append(struct.pack("<BBBB", logical_id, 1, state, rng.randrange(256)))
                values[key] = ["i", state, UNSET]
            elif kind == 1:  # temperature
                raw = rng.randrange(-32768, 32768)
                sensors.append(sensor_record(logical_id, True, 1, raw))
                values[key] = ["f", float(np.float32(raw) * scale), CELSIUS]
            elif kind == 2:  # not detected
                sensors.append(sensor_record(logical_id, False, rng.randrange(2), rng.randrange(-99, 99)))
                values[key] = ["i", 65535, UNSET]
            else:  # detected, unknown type
                sensors.append(sensor_record(logical_id, True, rng.randrange(2, 128), 7))
                values[key] = ["i", 65535, UNSET]
        buses.append(bus_record(1, names[b].encode(), error, sensors))
    return frame(scale, buses), values


def main():
    rng = random.Random(int(sys.argv[1]))
    out = []
    for n in range(6):
        f, values = random_frame(rng, n % 2 == 1)
        out.append(("good%d" % n, f, values))
    good_bus = bus_record(1, b"PORT", 2, [sensor_record(5, True, 0, 1)])
    out.append(("count200", frame(0.1, [good_bus, bus_record(1, b"STBD", 0, [], count=200),
                                        bus_record(0, b"X", 0, [])]), {}))
    out.append(("id64", frame(0.1, [good_bus, bus_record(1, b"STBD", 0, [sensor_record(64, True, 0, 1)]),
                                    bus_record(0, b"X", 0, [])]), {}))
    out.append(("badchar", frame(0.1, [bus_record(1, b"P\x01RT", 0, []), good_bus,
                                       bus_record(0, b"X", 0, [])]), {}))
    for name, f, values in out:
        print(json.dumps({"name": name, "frame": f.hex(), "values": values}))


main()
