#!/usr/bin/python3
# Model of the fail-safe node's outlier estimator and failure-rate filter in
# numpy float32, written apart from the node. Prints the cases and, for every
# message, what the node must give.
#   outlier <unit> <maxnoise> <maxevo>      then   m <t_ms> <value> <flags> <estim>
#   rate <coef> <limit %>                   then   r <bad> <rate> <state>
import numpy as np

f32 = np.float32


def modulo180(a):
    r = f32(np.fmod(a, f32(360)))
    if a < 0:
        r = f32(r + f32(360))
    if r >= 360 or r == 0:
        r = f32(0)
    return f32(r - f32(360)) if r >= 180 else r


def outlier(unit, maxnoise, maxevo, messages):
    print("outlier", unit, maxnoise, maxevo)
    noise = f32(maxnoise)
    nv = f32(f32(noise * noise) / f32(9))
    me = f32(f32(maxevo) / f32(1000))
    estim = f32(0)
    sd = f32(f32(10000) * max(f32(1), f32(np.sqrt(nv))))
    last = 0
    for t, v in messages:
        v = f32(v)
        dt = f32((t - last) & 0xFFFFFFFF)
        last = t
        x = f32(f32(f32(dt * me) / f32(3)) + sd)
        sd = x
        inn = f32(v - estim)
        if unit == "180":
            inn = modulo180(inn)
        s = f32(f32(x * x) + nv)
        flags = 0
        if f32(f32(inn * inn) / s) > 9:
            flags = 64
        else:
            k = f32(f32(x * x) / s)
            estim = f32(estim + f32(k * inn))
            sd = f32(x * f32(np.sqrt(f32(f32(1) - k))))
        print("m", t, repr(float(v)), flags, repr(float(estim)))


def rate(coef, limit, bads):
    print("rate", coef, limit)
    hi = f32(f32(limit) / f32(100))
    lo = f32(f32(0.75) * hi)
    c = f32(coef)
    r = f32(0)
    was = False
    for b in bads:
        r = f32(f32(f32(b) + f32(f32(c - f32(1)) * r)) / c)
        if r > hi or (was and r > lo):
            was = True
            state = 7
        else:
            was = False
            state = 1
        print("r", b, repr(float(r)), state)


# A steady value, then a lasting step: rejected until the deviation has grown.
steady = [(1000 + 100 * i, 10.0 + 0.1 * (i % 3)) for i in range(20)]
step = [(3000 + 100 * i, 40.0) for i in range(25)]
outlier("none", 0.3, 20.0, steady + step)
# A heading turning through +-180 at 10 degrees per second.
turn = [(1000 + 100 * i, ((170.0 + i + 180.0) % 360.0) - 180.0) for i in range(30)]
outlier("180", 1.5, 20.0, turn)
# A wild value in the middle of a turn is still rejected.
outlier("180", 1.5, 20.0, turn[:12] + [(2200, 0.0)] + [(2300 + 100 * i, -177.0 + i) for i in range(5)])

seq = [1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]
rate(10, 10, seq)
rate(4, 30, seq)
