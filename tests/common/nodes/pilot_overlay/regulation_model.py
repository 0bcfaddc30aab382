#!/usr/bin/python3
# Independent model of the wind-angle regulation law, run over what a
# "regulation_performance" node reported cycle by cycle.
#
# Input lines:
#   param <name> <value>                 dashboard values as the node sent them
#   setting <name> <value>               frequency, alarmTimer, rollRateSource, boatAccSource
#   cycle <name>=<value> ...             the node's variables output of one cycle
# Output: "OK <cycles compared>" or "MISMATCH <cycle> <name> <node> <model>"
# (first mismatch only), or "CHECK <what>" when a worked example of the law
# fails.
#
# Filters are built with scipy.signal.bilinear from their continuous forms:
# the low-pass 1/(T s + 1) and the filtered derivative s/(T s + 1).
import math
import sys

import numpy as np
from scipy import signal

TERMS = ("Awa", "Heel", "Speed")


class Filter:
    """First-order section with steady-state start, reset by a NaN output."""

    def __init__(self):
        self.y = 0.0
        self.u = 0.0
        self.fresh = True

    def step(self, b, a, u):
        # b, a from scipy: a[0] y[k] + a[1] y[k-1] = b[0] u[k] + b[1] u[k-1]
        if math.isnan(self.y):
            self.fresh = True
        if self.fresh:
            dc = (b[0] + b[1]) / (a[0] + a[1])
            self.u = u
            self.y = dc * u
            self.fresh = False
        y = (b[0] * u + b[1] * self.u - a[1] * self.y) / a[0]
        self.u, self.y = u, y
        return y


def lowpass(t, fs):
    return signal.bilinear([1.0], [t, 1.0], fs=fs)


def derivative(t, fs):
    return signal.bilinear([1.0, 0.0], [t, 1.0], fs=fs)


def mod180(x):
    r = math.fmod(x, 360.0)
    if x < 0:
        r += 360.0
    return r - 360.0 if r >= 180.0 else r


def deadband_error(e, lo, hi):
    x = -e
    if x > hi:
        return e + hi
    if x < lo:
        return e + lo
    return None


class Law:
    def __init__(self, fs, p):
        self.fs, self.p = fs, p
        self.zero()

    def zero(self):
        self.pd = {t: 0.0 for t in TERMS}
        self.integral = 0.0
        self.offset = 0.0
        self.on_twa = self.on_off = False

    def term(self, target, meas, rate, lo, hi, luff, bear, hist, anticip):
        out = 0.0
        e = deadband_error(target - (meas + rate * anticip), lo, hi)
        if e is not None:
            out = e * (luff if e < 0 else bear)
        e = deadband_error(target - meas, lo, hi)
        if e is not None and hist != 0:
            self.integral += e * (luff if e < 0 else bear) / (hist * self.fs)
        return out

    def limit(self, offset, omin, omax, low, high, a):
        o = min(max(offset, omin), omax) if not math.isnan(offset) else offset
        s = o + a
        if s >= high:
            o = high - a
        elif s <= low:
            o = low - a
        self.on_off = o >= omax or o <= omin
        self.on_twa = s >= high or s <= low
        return o

    def run(self, sector, twa_target, targets, meas, rates):
        p = self.p
        sfx = "_Up" if abs(sector) == 1 else "_Dw"
        hist, antic = [], []
        for t in TERMS:
            on = p[t + "_RegulationOn"] != 0
            h = p[t + "_HistTime" + sfx] if on else 0.0
            an = p[t + "_AnticipTime" + sfx] if on else 1.0
            hist.append(h)
            antic.append(an)
            vals = (targets[t], meas[t], rates[t])
            if not on or any(math.isnan(v) for v in vals):
                continue
            luff, bear = p[t + "_LuffGain" + sfx], p[t + "_BearGain" + sfx]
            if t != "Awa" and sfx == "_Dw":
                luff, bear = -bear, -luff
            self.pd[t] = self.term(*vals, p[t + "_DeadbandInf" + sfx], p[t + "_DeadbandSup" + sfx], luff, bear,
                                   h, an)
        total = self.pd["Awa"] + self.pd["Heel"] + self.pd["Speed"] + self.integral
        if sfx == "_Up":
            window = (p["TwaMin"], p["TwaLimitUpDw"])
        else:
            window = (p["TwaLimitUpDw"], p["TwaMax"])
        limited = self.limit(total, p["OffsetMin" + sfx], p["OffsetMax" + sfx], window[0], window[1],
                             abs(twa_target))
        if sum(hist) != 0:
            ti = min([100.0] + [h for h in hist if h != 0])
            td = max([1.0] + antic)
            self.integral += (limited - total) / (math.sqrt(ti * td) * self.fs)
        self.offset = limited


def worked_examples():
    """The law's own numbers: limits, anti-windup times."""
    p = {"TwaMin": 25, "TwaLimitUpDw": 100, "TwaMax": 160, "OffsetMin_Up": -3, "OffsetMax_Up": 3}
    law = Law(10.0, p)
    if law.limit(-20, -3, 3, 25, 100, 40) != -3 or not law.on_off or law.on_twa:
        return "limit-offset"
    if law.limit(-20, -3, 3, 25, 100, 27) != -2 or law.on_off or not law.on_twa:
        return "limit-twa"
    hist, antic = [30, 0, 20], [1, 2, 0.5]
    if min([100] + [h for h in hist if h]) != 20 or max([1] + antic) != 2:
        return "antiwindup-times"
    # The derivative filter's bilinear coefficients are the closed forms
    # 1/(T+h), -1/(T+h), (T-h)/(T+h) with h = 1/(2f).
    b, a = derivative(0.5, 10.0)
    h = 0.05
    if not np.allclose([b[0], b[1], -a[1]], [1 / (0.5 + h), -1 / (0.5 + h), (0.5 - h) / (0.5 + h)]):
        return "derivative-coefficients"
    return None


def close(x, y, tol=2e-3):
    if math.isnan(x) or math.isnan(y):
        return math.isnan(x) and math.isnan(y)
    return abs(x - y) <= tol * (1 + abs(y))


def main():
    p, s, cycles = {}, {}, []
    for line in sys.stdin:
        w = line.split()
        if not w:
            continue
        if w[0] == "param":
            p[w[1]] = float(w[2])
        elif w[0] == "setting":
            s[w[1]] = float(w[2])
        elif w[0] == "cycle":
            cycles.append({k: float(v) for k, v in (x.split("=") for x in w[1:])})
    bad = worked_examples()
    if bad:
        print("CHECK", bad)
        return
    fs = s["frequency"]
    law = Law(fs, p)
    awa_rate, roll_rate, acc = Filter(), Filter(), Filter()
    awa_old = 0.0
    t_twa = t_off = 0.0
    alarm_twa = alarm_off = False
    was_active = False
    compared = 0
    for k, c in enumerate(cycles):
        tack = c["TackSign"]
        rng = c["TwaRangeId"]
        sfx = "_Up" if rng == 1 else "_Dw"

        def tconst(term):
            return max(0.1, 0.25 * p[term + "_AnticipTime" + sfx])

        awa = c["AwaSigned"] * tack if tack else float("nan")
        heel = -c["HeelSigned"] * tack if tack else float("nan")
        speed = c["BoatSpeed"]
        d = mod180(awa - awa_old)
        awa_old = 0.0 if math.isnan(awa_old + d) else awa_old + d
        # No AWA, no rate: the filter restarts when the AWA comes back.
        r_awa = awa_rate.step(*derivative(tconst("Awa"), fs), awa_old if not math.isnan(awa) else float("nan"))
        if s["rollRateSource"] == 1:
            r_roll = roll_rate.step(*derivative(tconst("Heel"), fs), heel)
        else:
            r_roll = roll_rate.step(*lowpass(tconst("Heel"), fs), c["RollRateIn"])
        if s["boatAccSource"] == 1:
            r_acc = acc.step(*derivative(tconst("Speed"), fs), speed)
        else:
            r_acc = acc.step(*lowpass(tconst("Speed"), fs), c["BoatAccIn"])

        checks = [("AwaRateDampSigned", tack * r_awa), ("RollRateDampSigned", -tack * r_roll),
                  ("BoatAccDamp", r_acc * 0.5144445)]
        active = c["Activated"] != 0
        if active:
            if not was_active:
                law.zero()
            targets = {"Awa": c["AwaError"] + c["AwaSigned"], "Heel": c["HeelError"] + c["HeelSigned"],
                       "Speed": c["SpeedError"] + c["BoatSpeed"]}
            meas = {"Awa": c["AwaSigned"], "Heel": c["HeelSigned"], "Speed": speed}
            rates = {"Awa": tack * r_awa, "Heel": -tack * r_roll, "Speed": r_acc}
            sector = rng * tack
            law.run(sector, c["TWAUserTarget"], targets, meas, rates)
            checks += [("Offset_Awa", law.pd["Awa"]), ("Offset_Heel", law.pd["Heel"]),
                       ("Offset_Speed", law.pd["Speed"]), ("Offset_Historic", law.integral),
                       ("OffsetSigned", law.offset), ("OnTWALimit", float(law.on_twa)),
                       ("OnOffsetLimit", float(law.on_off))]
            compared += 1
        elif was_active:
            law.zero()
        was_active = active
        on_twa = law.on_twa if active else False
        on_off = law.on_off if active else False
        for flag, on in (("twa", on_twa), ("off", on_off)):
            tm = t_twa if flag == "twa" else t_off
            if on:
                tm += np.float32(1.0) / np.float32(fs)
                al = tm > s["alarmTimer"]
                if al:
                    tm = s["alarmTimer"] + 1
            else:
                tm, al = 0.0, False
            if flag == "twa":
                t_twa, alarm_twa = tm, al
            else:
                t_off, alarm_off = tm, al
        checks += [("AlarmTWALimit", float(alarm_twa)), ("AlarmOffsetLimit", float(alarm_off))]
        for name, model in checks:
            if not close(c[name], model):
                print("MISMATCH", k, name, c[name], model)
                return
    print("OK", compared)


main()
