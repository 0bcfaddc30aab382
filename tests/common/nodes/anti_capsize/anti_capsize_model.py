#!/usr/bin/python3
"""The anti-capsize evaluation written out again, apart from the node code,
with the cases it is checked on.

A run picks the TWA range (the selector, else the first limit at or above
|TWA|; kept while the TWA is missing or beyond the last limit) and the tack
(the selector, else port for a TWA below 0), reports missing inputs, and
switches the actuator a passed threshold names for that tack. Values are
single precision, as the unit holds them.

usage: anti_capsize_model.py
Prints, per configuration, a line "config <JSON>" (limits, thresholds,
actuators, comparison sign, absolute value), then one line per run in order:
"<monitored> <twa> <range selector> <tack selector> <on> <error bits> <status>
<verdict> <actuators> <range statuses>|<reason>", numbers that are not
numbers as "nan", the actuators as a string of 0 and 1.
"""
import itertools
import json
import math
import struct


def f32(x):
    if x is None or math.isnan(x):
        return float("nan")
    return struct.unpack("f", struct.pack("f", x))[0]


COLOURS = {0: "dimgray", 1: "lime", 3: "orange", 7: "red"}


class Model:
    def __init__(self, sign, absolute, actuators, thresholds):
        self.sign, self.absolute, self.actuators = sign, absolute, actuators
        self.thresholds = thresholds
        self.range_id, self.tack_id = 0, 0

    def run(self, monitored, twa, range_sel, tack_sel, on, limits):
        nan_twa = math.isnan(twa)
        if range_sel % 256 != 0:
            self.range_id = range_sel % 256
        elif not nan_twa and len(limits) >= 2:
            for i in range(1, len(limits)):
                if limits[i] >= abs(twa):
                    self.range_id = i
                    break
        if tack_sel != 0:
            self.tack_id = tack_sel
        elif not nan_twa:
            self.tack_id = 1 if twa < 0 else 2
        ranges = len(self.thresholds)
        usable = 1 <= self.range_id <= ranges
        err, text = 0, ""
        if math.isnan(monitored):
            err |= 1
            text += '"Monitored Data" input error. '
        if not usable:
            err |= 2
            text += "No TWA Range selected. "
        if self.tack_id == 0:
            err |= 4
            text += "No Tack selected. "
        if err:
            status, verdict, reason = 7, "ERROR", text
        elif nan_twa:
            status, verdict, reason = 3, "WARNING", '"TWA" input error'
        else:
            status, verdict, reason = 1, "OPERATIONAL", ""
        if not on:
            status = 0
        act = [False] * self.actuators
        range_status = [0] * ranges
        if status in (1, 3):
            x = abs(monitored) if self.absolute else monitored
            for t in self.thresholds[self.range_id - 1]:
                value = t["value"]
                passed = (self.sign == 0 and x >= value) or (self.sign == 1 and x <= value)
                if passed:
                    a = t["port"] if self.tack_id == 1 else t["stbd"] if self.tack_id == 2 else 0
                    if 1 <= a <= self.actuators:
                        act[a - 1] = True
            range_status[self.range_id - 1] = 3 if any(act) else 1
        return {"error": err, "status": status, "colour": COLOURS[status], "verdict": verdict,
                "reason": reason, "actuators": act, "ranges": range_status}


def configuration(limits, thresholds, actuators, sign, absolute, inputs):
    th = [[{"value": f32(t[0]), "port": t[1], "stbd": t[2]} for t in r] for r in thresholds]
    m = Model(sign, absolute, actuators, th)
    head = {"limits": limits, "actuators": actuators, "sign": sign, "absolute": absolute,
            "thresholds": [[{"value": t["value"], "port": t["port"], "stbd": t["stbd"]} for t in r] for r in th]}
    lines = ["config " + json.dumps(head, separators=(",", ":"))]
    for (monitored, twa, rs, ts, on) in inputs:
        monitored, twa = f32(monitored), f32(twa)
        o = m.run(monitored, twa, rs, ts, on, limits)
        lines.append("%r %r %d %d %d %d %d %s %s %s|%s" % (
            monitored, twa, rs, ts, int(on), o["error"], o["status"], o["verdict"],
            "".join("1" if a else "0" for a in o["actuators"]), ",".join(str(r) for r in o["ranges"]),
            o["reason"]))
    return lines


def main():
    nan = float("nan")
    sweep = [i * 0.5 for i in range(-360, 361)] + [nan, 180.5, -200.0, nan]
    # Three ranges: 0-45, 45-100, 100-180; one threshold list each.
    three = ([0, 45, 100, 180],
             [[(15.0, 1, 2)], [(20.0, 1, 2), (10.0, 3, 4)], [(-5.0, 2, 1), (30.5, 4, 3)]])
    one = ([0, 180], [[(12.5, 2, 1), (25.0, 1, 2)]])
    # Just below, at and above every threshold, and beyond them all.
    monitored_three = [14.9, 15.0, 15.1, 9.9, 10.0, 10.1, 19.9, 20.0, 20.1, -5.1, -5.0, -4.9, -20.0, 30.5, nan]
    monitored_one = [12.4, 12.5, 12.6, 24.9, 25.0, 25.1, -12.5, -30.0, nan]
    # The whole TWA sweep with a value that passes some thresholds of each range.
    sweep_three = [-6.0, 15.0, 20.0]
    sweep_one = [12.5, -30.0]
    few_twa = [-170.0, -100.0, -60.0, -0.5, 0.0, 30.0, 45.0, 45.5, 100.0, 100.5, 180.0, nan]
    configs = []
    for (limits, thresholds), monitored, sweep_values in ((three, monitored_three, sweep_three),
                                                          (one, monitored_one, sweep_one)):
        n = len(thresholds)
        for sign, absolute in itertools.product((0, 1, 2), (False, True)):
            inputs = [(m, t, 0, 0, True) for t in sweep for m in sweep_values]
            # Forced range and tack, the switch off and on, including a range
            # past the last one.
            for rs, ts, on in itertools.product(range(0, n + 2), (0, 1, 2), (True, False)):
                inputs += [(m, t, rs, ts, on) for t in few_twa for m in monitored]
            configs += configuration(limits, thresholds, 4, sign, absolute, inputs)
    # Before any TWA: no range nor tack yet.
    configs += configuration(three[0], three[1], 4, 0, False,
                             [(20.0, nan, 0, 0, True), (20.0, nan, 0, 2, True), (20.0, nan, 2, 0, True),
                              (20.0, -50.0, 0, 0, True), (20.0, nan, 0, 0, True)])
    print("\n".join(configs))


if __name__ == "__main__":
    main()
