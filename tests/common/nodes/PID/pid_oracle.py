#!/usr/bin/env python3
"""Independent discrete PID: reads a list of cases (options, gains, input
series) as JSON on stdin, writes for each a line "case", then one line per step: output P I D error rateError satMin
satMax. Written from the regulator's equations in single precision."""
import json
import sys

import numpy as np

f32 = np.float32


def centered(x, rng):
    # into [-rng/2, rng/2)
    r = f32(rng)
    y = f32(np.fmod(f32(x) + r / f32(2), r))
    if y < 0:
        y = f32(y + r)
    return f32(y - r / f32(2))


def run(case):
    print("case")
    o = case["options"]
    T = f32(o["period"])
    isP, isI, isD = o["P"], o["I"], o["D"]
    kp, ki, kd, kb = (f32(case.get(k, 0)) for k in ("kp", "ki", "kd", "kb"))
    emin, emax = f32(case.get("errMin", -1)), f32(case.get("errMax", 1))
    vmin, vmax = f32(case.get("errDotMin", -1)), f32(case.get("errDotMax", 1))
    omin, omax = f32(case.get("outMin", -1)), f32(case.get("outMax", 1))
    N = f32(case.get("N", 6))
    angle = o.get("angle", False)

    # derivative of the position: first-order filtered difference or plain
    b0, b1, a1 = f32(1) / T, -f32(1) / T, f32(0)
    if o.get("velFilter", False) and isD:
        if isI:
            r = kp / ki
            disc = r * r - f32(4) * kd / ki
            fz = f32(2) / (r - np.sqrt(disc)) if disc >= 0 else f32(2) / r
        elif isP:
            fz = kp / kd
        else:
            fz = f32(0)
        fc = N * fz
        if fc > 0 and f32(2) / T > fc:
            b0 = f32(1) / (f32(1) / fc + T / f32(2))
            a1 = max(f32(0), (f32(1) / fc - T / f32(2)) * b0)
            b1 = -b0

    class Diff:
        def __init__(self, b0, b1, a1):
            self.b0, self.b1, self.a1 = b0, b1, a1
            self.started = False

        def step(self, u):
            u = f32(u)
            if not self.started:
                self.u1 = u
                g = f32(1) - self.a1
                self.y1 = (self.b0 + self.b1) / g * u if abs(g) > f32(1.1920929e-7) else f32(0)
                self.started = True
            y = f32(self.b0 * u + self.b1 * self.u1 + self.a1 * self.y1)
            self.u1, self.y1 = u, y
            return y

    posDiff = Diff(b0, b1, a1)
    tgtDiff = Diff(f32(1) / T, -f32(1) / T, f32(0))
    integ_prev_x = None
    integ = f32(0)
    posU = f32(0)
    tgtU = f32(0)
    prevSum = f32(0)
    satMin = satMax = False
    Iprev_enabled = True
    vel = velT = f32(0)
    rateErr = f32(0)
    for s in case["steps"]:
        tgt, pos = f32(s["target"]), f32(s["pos"])
        e = tgt - pos
        if angle:
            e = centered(e, 360)
        if isD:
            if o.get("velFromPos", True):
                posU = posU + centered(pos - posU, 360) if angle else pos
                vel = posDiff.step(posU)
            else:
                vel = f32(s.get("vel", 0))
            if o.get("velTargetFromPos", True):
                tgtU = tgtU + centered(tgt - tgtU, 360) if angle else tgt
                velT = tgtDiff.step(tgtU)
            else:
                velT = f32(s.get("velTarget", 0))
            rateErr = velT - vel
        coef = f32(1)
        if o.get("deadband", False):
            h = (emax - emin) / f32(2)
            if h != 0:
                d = abs((e - (emin + emax) / f32(2)) / h)
                one = False
                if isD:
                    hv = (vmax - vmin) / f32(2)
                    if hv == 0:
                        one = True
                    else:
                        dv = abs((rateErr - (vmin + vmax) / f32(2)) / hv)
                        if dv > d:
                            d = dv
                if not one:
                    coef = f32(0) if d <= 1 else (d - f32(1)) / d
        P = coef * kp * e if isP else f32(0)
        D = coef * kd * rateErr if isD else f32(0)
        I = f32(0)
        fb = f32(s.get("cmdFeedback", 0))
        if isI:
            enabled = s.get("enableI", True)
            restart = enabled and not Iprev_enabled
            Iprev_enabled = enabled
            if enabled:
                x = e * ki
                if o.get("backCalc", False):
                    x = x + (fb - prevSum) * kb
                x = x * coef
                if o.get("clamping", False):
                    if satMin and x < 0:
                        x = f32(0)
                    elif satMax and x > 0:
                        x = f32(0)
                if integ_prev_x is None:
                    integ_prev_x = x  # starts from the steady state of its first input
                integ = f32(integ + T / f32(2) * (x + integ_prev_x))
                integ_prev_x = x
                if restart:
                    integ = fb
                if s.get("setIntegral") is not None:
                    integ = f32(s["setIntegral"])
                I = integ
        ff = f32(s.get("feedforward", 0))
        total = ((P + I) + D) + ff
        prevSum = total
        out = total
        satMin = satMax = False
        if o.get("saturation", False):
            if total <= omin:
                out, satMin = omin, True
            if total >= omax:
                out, satMax = omax, True
        print("%.9g %.9g %.9g %.9g %.9g %.9g %d %d" % (out, P, I, D, e, rateErr, satMin, satMax))


for c in json.load(sys.stdin):
    run(c)
