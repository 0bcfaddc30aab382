#!/usr/bin/python3
"""Independent oracle of the attitude correction, with scipy's Rotation.

The corrected attitude is raw · misalignmentᵀ, each built as Euler "ZYX"
(heading, trim, heel); the corrected rates are misalignment · w, where a
NaN rate spoils its own axis only. Degrees in and out.

usage: ahrs_oracle.py SEED COUNT

Prints one JSON object per line: "in" (misroll, mispitch, misyaw, heel,
trim, heading, rollRate, pitchRate, yawRate, deviation, declination; null
for NaN or absent) and "out": heel, trim, heading (with the declination),
the three rates, the six corrections and "P", the corrected matrix.
"""

import json
import math
import random
import sys

import numpy as np
from scipy.spatial.transform import Rotation


def wrap180(a):
    return (a + 180.0) % 360.0 - 180.0


def case(rnd, i):
    # The dashboard keeps tenths of a degree.
    mis = [round(rnd.uniform(-3, 3), 1) for _ in range(3)]
    trims = [89.99, -89.99, 90.0, -90.0]
    trim = trims[i % 4] if i % 3 == 0 else rnd.uniform(-60, 60)
    heading = rnd.choice([rnd.uniform(355, 360), rnd.uniform(0, 5), rnd.uniform(0, 360)])
    heel = rnd.uniform(-45, 45)
    if i % 3 == 0:
        # Corrected trim at or next to the vertical: the heel matches the
        # misroll and the trim the mispitch plus ±90 or ±89.99.
        heel = mis[0]
        mis[2] = 0.0
        trim += mis[1]
    rates = [rnd.uniform(-20, 20) for _ in range(3)]
    if i % 5 == 1:
        rates[1] = None
    dev = rnd.uniform(-5, 5) if i % 2 else None
    decl = rnd.uniform(-10, 10) if i % 4 == 1 else None
    return mis + [heel, trim, heading] + rates + [dev, decl]


def solve(v):
    misroll, mispitch, misyaw, heel, trim, heading, rr, pr, yr, dev, decl = v
    raw_heading = heading + (dev or 0.0)
    A = Rotation.from_euler("ZYX", [raw_heading, trim, heel], degrees=True)
    M = Rotation.from_euler("ZYX", [misyaw, mispitch, misroll], degrees=True)
    P = A * M.inv()
    with np.errstate(all="ignore"):
        import warnings
        warnings.simplefilter("ignore")
        yaw, pitch, roll = P.as_euler("ZYX", degrees=True)
    m = M.as_matrix()
    w = [rr, pr, yr]
    rates = []
    for row in range(3):
        s = 0.0
        for k in range(3):
            if k == row:
                s += m[row][k] * (float("nan") if w[k] is None else w[k])
            elif w[k] is not None:
                s += m[row][k] * w[k]
        rates.append(s)
    nan = float("nan")
    out = {"heel": roll, "trim": pitch, "heading": (yaw + (decl or 0.0)) % 360.0,
           "rollRate": rates[0], "pitchRate": rates[1], "yawRate": rates[2],
           "heelCorr": wrap180(roll - heel), "trimCorr": wrap180(pitch - trim),
           "headingCorr": wrap180(yaw - raw_heading),
           "rollRateCorr": rates[0] - rr, "pitchRateCorr": rates[1] - pr if pr is not None else nan,
           "yawRateCorr": rates[2] - yr, "P": P.as_matrix().tolist()}
    return {k: (None if isinstance(x, float) and math.isnan(x) else x) for k, x in out.items()}


def main():
    seed, count = int(sys.argv[1]), int(sys.argv[2])
    rnd = random.Random(seed)
    for i in range(count):
        v = case(rnd, i)
        print(json.dumps({"in": v, "out": solve(v)}))


main()
