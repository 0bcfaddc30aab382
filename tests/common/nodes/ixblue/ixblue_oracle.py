#!/usr/bin/python3
"""Independent oracle of the iXblue INS decoder.

Builds frames and sentences from random fields with struct (CRC-16/X-25 of
the 'q' frames by crcmod "x-25") and computes, in float32 arithmetic with
numpy, every value the decoder must publish; the latitudes and longitudes of
the sentences in double.

usage: ixblue_oracle.py seapath|longbin|control|ivf|indyn|pixse SEED COUNT

Prints one JSON object per line: {"frame": hex bytes, "send": whether the
frame ends in a send, "values": {name: [kind, value, unit]}} with kind "i",
"f" (float32), "d" (double) or "s" (text) and the unit's number. For
"pixse" every third sentence (SUBGP3) sends all values of the three groups.
"""

import json
import random
import struct
import sys

import os

import crcmod.predefined
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "stream"))
from inertial_oracle import mod180, mod360, pos180  # noqa: E402  (the wraps of the decoders)

X25 = crcmod.predefined.mkCrcFun("x-25")
F = np.float32
UNSET, METERS, MPS, MPS2 = 0, 3, 8, 9
DEG, DEG180, DEG360, DEGPS, DEGTRUE, SECONDS, TIME = 14, 15, 16, 17, 19, 33, 34


def f(v, unit):
    return ["f", float(F(v)), unit]


def d(v, unit):
    return ["d", float(v), unit]


def qframe(body):
    crc = X25(body)
    return b"q" + body + struct.pack("<H", crc)


def seapath(rnd):
    t, cs = rnd.randrange(0, 86400), rnd.randrange(0, 100)
    lat, lon, alt = rnd.randrange(-2**30, 2**30), rnd.randrange(-2**31, 2**31), rnd.randrange(-10**6, 10**6)
    heave, vn, ve, vd, roll, pitch, rr, pr, yr = [rnd.randrange(-32768, 32768) for _ in range(9)]
    hdg, status = rnd.randrange(0, 65536), rnd.randrange(0, 65536)
    body = struct.pack(">IBiiihhhhhhHhhhH", t, cs, lat, lon, alt, heave, vn, ve, vd, roll, pitch, hdg, rr, pr,
                       yr, status)
    k15 = F(5.493164e-3)
    v = {"Time": d(t + cs * 0.01, SECONDS),
         "Latitude": f(F(lat) * F(8.381903e-8), DEG180), "Longitude": f(F(lon) * F(8.381903e-8), DEG180),
         "Altitude": f(F(alt) * F(0.01), METERS), "Heave": f(F(heave) * F(0.01), METERS),
         "VelocityNorth": f(F(vn) * F(0.01), MPS), "VelocityEast": f(F(ve) * F(0.01), MPS),
         "VelocityDown": f(F(vd) * F(0.01), MPS), "Roll": f(F(roll) * k15, DEG180),
         "Pitch": f(F(pitch) * k15, DEG180), "Heading": f(F(hdg) * k15, DEG360),
         "RollRate": f(F(rr) * k15, DEGPS), "PitchRate": f(F(pr) * k15, DEGPS),
         "YawRate": f(F(yr) * -k15, DEGPS), "Status": ["i", status, UNSET]}
    return qframe(body), True, v


def int24(v):
    return struct.pack(">i", v)[1:]


def longbin(rnd):
    t, us = rnd.randrange(0, 86400), rnd.randrange(0, 65536)
    lat, lon, alt = rnd.randrange(-2**30, 2**30), rnd.randrange(-2**31, 2**31), rnd.randrange(-10**6, 10**6)
    s16 = [rnd.randrange(-32768, 32768) for _ in range(4)]
    s24 = [rnd.randrange(-2**23, 2**23) for _ in range(5)]
    hdg = rnd.randrange(0, 2**24)
    status = rnd.randrange(0, 2**31)
    u16 = [rnd.randrange(0, 65536) for _ in range(8)]
    body = struct.pack(">IHiii", t, us, lat, lon, alt) + struct.pack(">hhhh", *s16) + int24(s24[0]) + \
        int24(s24[1]) + struct.pack(">I", hdg)[1:] + int24(s24[2]) + int24(s24[3]) + int24(s24[4]) + \
        struct.pack(">I", status) + struct.pack(">8H", *u16)
    k23, k16, k31 = F(2.1457672e-5), F(2.746582e-3), F(8.381903e-8)
    v = {"Time": d(t + us * 1.526e-5, SECONDS),
         "Latitude": f(F(lat) * k31, DEG180), "Longitude": f(F(lon) * k31, DEG180),
         "Altitude": f(F(alt) * F(0.001), METERS), "Heave": f(F(s16[0]) * F(0.001), METERS),
         "VelocityNorth": f(F(s16[1]) * F(0.001), MPS), "VelocityEast": f(F(s16[2]) * F(0.001), MPS),
         "VelocityDown": f(F(s16[3]) * F(0.001), MPS), "Roll": f(F(s24[0]) * k23, DEG180),
         "Pitch": f(F(s24[1]) * k23, DEG180), "Heading": f(F(hdg) * k23, DEG360),
         "YawRate": f(F(s24[2]) * k23, DEGPS), "RollRate": f(F(s24[3]) * k23, DEGPS),
         "PitchRate": f(F(s24[4]) * -k23, DEGPS), "UserStatus": ["i", status, UNSET],
         "LatitudeStdDev": f(F(u16[0]) * F(0.01), METERS), "LongitudeStdDev": f(F(u16[1]) * F(0.01), METERS),
         "VelocityNorthStdDev": f(F(u16[2]) * F(0.001), MPS), "VelocityEastStdDev": f(F(u16[3]) * F(0.001), MPS),
         "VelocityDownStdDev": f(F(u16[4]) * F(0.001), MPS), "RollStdDev": f(F(u16[5]) * k16, DEG),
         "PitchStdDev": f(F(u16[6]) * k16, DEG), "HeadingStdDev": f(F(u16[7]) * k16, DEG)}
    return qframe(body), True, v


def control(rnd):
    ints = [rnd.randrange(-2**31, 2**31) for _ in range(6)]
    acc, rate = F(F(0.01397) * F(9.80665e-6)), F(4.6566e-8)
    names = ["AccXV1", "AccXV2", "AccXV3", "RotRateXV1", "RotRateXV2", "RotRateXV3"]
    k = [acc, -acc, -acc, rate, -rate, -rate]
    v = {names[i]: f(F(ints[i]) * k[i], MPS2 if i < 3 else DEGPS) for i in range(6)}
    return b"$" + struct.pack(">6i", *ints), True, v


def ivf(rnd):
    fl = [F(rnd.uniform(-3, 3)) for _ in range(10)]
    body = b"Q" + bytes([41, rnd.randrange(256)]) + struct.pack(">10f", *fl)
    frame = body + bytes([sum(body) % 256])
    r = F(57.29578)
    fields = [("Roll", r, DEG180), ("Pitch", -r, DEG180), ("Heading", r, DEG360), ("PitchRate", -r, DEGPS),
            ("YawRate", -r, DEGPS), ("RollRate", r, DEGPS), ("SwayAccel", F(-1), MPS2),
            ("HeaveAccel", F(-1), MPS2), ("SurgeAccel", F(1), MPS2), ("Heave", F(-1), METERS)]
    v = {n: f(fl[i] * k, u) for i, (n, k, u) in enumerate(fields)}
    return frame, True, v


def sentence(body):
    cs = 0
    for c in body.encode():
        cs ^= c
    return ("$%s*%02X\r\n" % (body, cs)).encode()


def num(rnd, lo, hi, places=3):
    text = "%.*f" % (places, rnd.uniform(lo, hi))
    return text, float(text)


def indyn(rnd):
    fields = [num(rnd, -100, 100, 7), num(rnd, -200, 200, 7), num(rnd, -50, 50), num(rnd, -30, 400),
              num(rnd, -200, 200), num(rnd, -200, 200), num(rnd, -9, 9), num(rnd, -9, 9), num(rnd, -9, 9),
              num(rnd, -5, 15)]
    x = [val for _, val in fields]
    v = {"Latitude": d(pos180(x[0]), DEG180), "Longitude": d(pos180(x[1]), DEG180),
         "Altitude": d(x[2], METERS), "Heading": f(mod360(x[3]), DEG360), "Roll": f(mod180(x[4]), DEG180),
         "Pitch": f(mod180(-x[5]), DEG180), "YawRate": d(x[6], DEGPS), "RollRate": d(x[7], DEGPS),
         "PitchRate": d(-x[8], DEGPS), "SurgeSpeed": d(x[9], MPS)}
    return sentence("INDYN," + ",".join(t for t, _ in fields)), True, v


PIXSE_STATE = {}


def pixse_time(text):
    t = list("  :  :  .000")
    for i, to in enumerate([0, 1, 3, 4, 6, 7, None, 9, 10, 11]):
        if i < len(text) and to is not None:
            t[to] = text[i]
    return "".join(t) if text else ""


def pixse(rnd, index):
    group = index % 3 + 1
    v = PIXSE_STATE
    if group == 1:
        time = rnd.choice(["123456.789", "000102.5", "235959", ""]) if index else "123456.7"
        x = [num(rnd, -89, 89, 7), num(rnd, -200, 200, 7)] + [num(rnd, -50, 50) for _ in range(6)] + \
            [num(rnd, -30, 400), num(rnd, -200, 200), num(rnd, -200, 200), num(rnd, -9, 9), num(rnd, -9, 9)]
        s1, s2 = "%08X" % rnd.randrange(2**32), "%08X" % rnd.randrange(2**32)
        y = [val for _, val in x]
        v.update({"Time": ["s", pixse_time(time), TIME], "Latitude": d(pos180(y[0]), DEG180),
                  "Longitude": d(pos180(y[1]), DEG180), "RangeToBottom": d(y[2], METERS),
                  "Altitude": d(y[3], METERS), "EastSpeed": d(y[4], MPS), "NorthSpeed": d(y[5], MPS),
                  "VerticalSpeed": d(y[6], MPS), "SpeedThWater": d(y[7], MPS),
                  "HeadingTrue": f(mod360(y[8]), DEGTRUE), "Roll": f(mod180(y[9]), DEG180),
                  "Pitch": f(mod180(-y[10]), DEG180), "LongVelocity": d(y[11], MPS),
                  "TransVelocity": d(y[12], MPS), "InsAlgoStatus": ["s", s1 + " " + s2, UNSET]})
        body = "PIXSE,SUBGP1," + time + "," + ",".join(t for t, _ in x) + "," + s1 + "," + s2
    elif group == 2:
        names = [("LatitudeStdDev", METERS), ("LongitudeStdDev", METERS), ("RangeToBottomStdDev", METERS),
                 ("DepthStdDev", METERS), ("EastSpeedStdDev", MPS), ("NorthSpeedStdDev", MPS),
                 ("VerticalSpeedStdDev", MPS), ("SpeedThWaterStdDev", MPS), ("HeadingStdDev", DEG),
                 ("RollStdDev", DEG), ("PitchStdDev", DEG), ("LongVelStdDev", MPS), ("TransVelStdDev", MPS)]
        x = [num(rnd, 0, 20, 2) for _ in names]
        for (n, u), (_, val) in zip(names, x):
            v[n] = d(val, u)
        body = "PIXSE,SUBGP2," + ",".join(t for t, _ in x)
    else:
        x = [num(rnd, -9, 9) for _ in range(6)]
        y = [val for _, val in x]
        v.update({"YawRate": d(y[0], DEGPS), "RollRate": d(y[1], DEGPS), "PitchRate": d(-y[2], DEGPS),
                  "LongitudinalAcc": d(y[3], MPS2), "TransverseAcc": d(y[4], MPS2),
                  "VerticalAcc": d(-y[5], MPS2)})
        body = "PIXSE,SUBGP3," + ",".join(t for t, _ in x)
    return sentence(body), group == 3, dict(v) if group == 3 else {}


def main():
    kind, seed, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rnd = random.Random(seed)
    makers = {"seapath": seapath, "longbin": longbin, "control": control, "ivf": ivf, "indyn": indyn}
    for i in range(count):
        frame, send, values = pixse(rnd, i) if kind == "pixse" else makers[kind](rnd)
        print(json.dumps({"frame": frame.hex(), "send": send, "values": values}))


main()
