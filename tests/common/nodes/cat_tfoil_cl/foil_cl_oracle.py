#!/usr/bin/python3
"""Lift coefficients of two T-foils from the physics, the reference for the
foil lift tests.

Each input line: kind coord unit portMode stbdMode roll pitch liftFraction
portSpeed stbdSpeed portRake stbdRake area dihedral density displacement
heelLimit risingForce dropingForce. Modes are words: off, on, rising,
droping, helping, undefined. Prints the port and starboard coefficients.

Both foils on: the weight is shared by the heel, evenly without heel, and
from the heel limit on all of it on the foil of the side the roll points to,
through cos(heel / limit * pi/3 - pi/3). Otherwise, kind "cl": the weight
times the lift fraction, all of it on a foil that is on, and the given force
on one being raised or lowered while the other is on, nothing else; kind
"lift": the whole weight, each foil by its own mode (on all, a moving foil
its force, else nothing). Each force is that load over cos(dihedral +/-
heel) and cos(pitch + rake); CL = 2F / (rho A V^2), capped at 1.5.
"""
import sys

import numpy as np

PI = 3.1415927
FACTOR = {"KNT": 0.5144445, "KMH": 0.2777778}


def share(mode, other, rising, droping, weight, kind):
    if mode == "on":
        return 1.0
    if kind == "cl" and other != "on":
        return 0.0
    if mode == "rising":
        return rising / weight
    if mode in ("droping", "helping"):
        return droping / weight
    return 0.0


for line in sys.stdin:
    w = line.split()
    if not w:
        continue
    kind, coord, unit, pm, sm = w[:5]
    (roll, pitch, lf, vp, vs, rp, rs_, area, dih, rho, disp, lim, rising,
     droping) = map(float, w[5:19])
    factor = FACTOR.get(unit, 1.0)
    pitch_s = -pitch if coord == "RH" else pitch
    if pm == "on" and sm == "on":
        heel = min(abs(roll), lim)
        c = np.cos(heel / lim * PI / 3 - PI / 3)
        stbd, port = (c, 1 - c) if roll >= 0 else (1 - c, c)
    elif kind == "cl" and (pm == "undefined" or sm == "undefined"):
        port = stbd = 0.0
    else:
        port = share(pm, sm, rising, droping, disp, kind)
        stbd = share(sm, pm, rising, droping, disp, kind)
    weight = disp * (lf if kind == "cl" else 1.0)
    out = []
    for s, sign, rake, v in ((port, 1, rp, vp), (stbd, -1, rs_, vs)):
        f = s * weight / np.cos(np.radians(dih + sign * roll)) / np.cos(np.radians(pitch_s + rake))
        with np.errstate(divide="ignore", invalid="ignore"):
            cl = np.float64(2 * f) / (rho * area * (v * factor) ** 2)
        out.append(min(cl, 1.5) if not np.isnan(cl) else cl)
    print("%.12g %.12g" % tuple(out))
