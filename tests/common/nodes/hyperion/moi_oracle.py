#!/usr/bin/python3
"""Transducer values of an interrogator configuration file, worked out
independently of the unit: the file is read with Python's own XML parser,
the peaks of each scan are assigned to the sensors and the formulas are
evaluated in double precision with Python's arithmetic.

usage: moi_oracle.py <MOI file> < scans

Each input line is one scan: "channel.port=peak,peak,..." groups separated
by blanks (a port missing from the line reports no peak). Each output line
gives the values of the loaded transducers in file order ("nan" for NaN).

Rules: only enabled ports of enabled channels; a transducer only when
IsActive is exactly "true"; each peak, in order, goes to the first sensor of
its port (file order) that has no peak yet and whose window holds it, bounds
included; a sensor constant "<base>XX" feeds <base>_D = peak - constant and
<base>_N = (peak - constant) / constant (NaN for a constant of 0) from every
sensor named <base>; names are looked up in the shared table (sensors, then
transducers, first binding wins) before the transducer's own (constants,
sensor constants with their _D/_N/_F, sub-expressions); a transducer naming
a later one reads its value from the previous scan.
"""
import math
import sys
import xml.etree.ElementTree as ET

NAN = float("nan")


def text(node, path):
    found = node.find(path)
    return found.text if found is not None and found.text is not None else ""


def main():
    root = ET.parse(sys.argv[1]).getroot()
    ports = []  # (channel, port, [sensor dicts])
    for ch in root.findall("ModuleConfiguration/Channels/ChannelConfiguration"):
        if text(ch, "Enabled") != "true":
            continue
        for p in ch.findall("Ports/PortConfiguration"):
            if text(p, "Enabled") != "true":
                continue
            sensors = [{"name": text(s, "Name"), "min": float(text(s, "WavelengthMinimum")),
                        "max": float(text(s, "WavelengthMaximum")), "value": NAN}
                       for s in p.findall("Sensors/SensorConfiguration")]
            ports.append((int(text(ch, "ChannelNumber")), int(text(p, "PortNumber")), sensors))

    transducers = []
    for t in root.findall("Transducers/Transducer"):
        if text(t, "IsActive") != "true":
            continue
        own = {}
        formulas = {}
        for c in t.findall("ExpressionConstants/TransducerConstant"):
            own.setdefault(text(c, "Name"), float(text(c, "Value")))
        for c in t.findall("SensorConstants/TransducerConstant"):
            name = text(c, "Name")
            base = name if len(name) < 2 else name[:-2]
            f = formulas.setdefault(base, {})
            f.update({"0": float(text(c, "Value")), "D": NAN, "N": NAN, "F": NAN})
            own.setdefault(name, f["0"])
            for suffix in "DNF":
                own.setdefault(base + "_" + suffix, (f, suffix))
        subs = [(text(s, "ID"), text(s, "Expression")) for s in t.findall("SubExpressions/SubExpression")]
        for sid, _ in subs:
            own.setdefault(sid, (None, sid))
        transducers.append({"id": text(t, "ID"), "expr": text(t, "Expression"), "own": own,
                            "formulas": formulas, "subs": subs, "subvalues": {}, "value": NAN})

    shared = {}
    for _, _, sensors in ports:
        for s in sensors:
            shared.setdefault(s["name"], ("sensor", s))
    for t in transducers:
        shared.setdefault(t["id"], ("transducer", t))

    class Names(dict):
        def __init__(self, t):
            super().__init__()
            self.t = t

        def __missing__(self, name):
            if name in shared:
                kind, obj = shared[name]
                return obj["value"]
            v = self.t["own"][name]
            if isinstance(v, tuple):
                f, key = v
                return self.t["subvalues"].get(key, NAN) if f is None else f[key]
            return v

    for line in sys.stdin:
        peaks = {}
        for group in line.split():
            where, values = group.split("=")
            c, p = where.split(".")
            peaks[(int(c), int(p))] = [float(v) for v in values.split(",") if v]
        for c, p, sensors in ports:
            taken = [False] * len(sensors)
            for s in sensors:
                s["value"] = NAN
            for peak in peaks.get((c, p), []):
                for i, s in enumerate(sensors):
                    if not taken[i] and s["min"] <= peak <= s["max"]:
                        taken[i] = True
                        s["value"] = peak
                        for t in transducers:
                            f = t["formulas"].get(s["name"])
                            if f is not None:
                                f["D"] = peak - f["0"]
                                f["N"] = (peak - f["0"]) / f["0"] if f["0"] != 0 else NAN
                        break
            for i, s in enumerate(sensors):
                if not taken[i]:
                    for t in transducers:
                        f = t["formulas"].get(s["name"])
                        if f is not None:
                            f["D"] = f["N"] = NAN
        for t in transducers:
            for sid, expr in t["subs"]:
                t["subvalues"][sid] = float(eval(expr, {"__builtins__": {}}, Names(t)))
            t["value"] = float(eval(t["expr"], {"__builtins__": {}}, Names(t)))
        print(" ".join("nan" if math.isnan(t["value"]) else repr(t["value"]) for t in transducers))


main()
