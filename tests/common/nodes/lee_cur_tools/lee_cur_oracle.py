#!/usr/bin/python3
"""Leeway and current as vector arithmetic in double precision, worked out
apart from the node code.

Frame: (north, east). A bearing is counted clockwise from north. The boat
moves over the ground with g = sog * u(cog) and through the water with w; a
current c is the water's own motion, so g = w + c. The leeway is the angle
from the bow (the heading) to w; the boat speed a log shows is the part of w
along the bow.

usage: lee_cur_oracle.py <cases.json>
Each case: {"settings": {...}, "inputs": {...}, "correction": bool}. Prints a
JSON array, per case the values each output must show ({"0": {...}, ...});
an output whose computation must not run is left out, and so is a value that
must keep its previous one.
"""
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "wind"))
from wind_oracle import unit as u, wrap180, wrap360  # noqa: E402

KNOTS = {"kn": 1.0, "mps": 3600.0 / 1852.0, "kmh": 1000.0 / 1852.0}


def bearing(v):
    return wrap360(float(np.degrees(np.arctan2(v[1], v[0]))))


def limit(a, m):
    m = abs(m)
    return max(-m, min(m, a))


def water_velocity(heading, leeway, boat):
    """Forward part `boat` along the bow, the track turned by the leeway."""
    return boat * u(heading) + boat * np.tan(np.radians(leeway)) * u(heading + 90.0)


def expected(case):
    s, i = case.get("settings", {}), case.get("inputs", {})
    on = lambda key: bool(s.get(key, False))
    max_leeway = float(s.get("MaxLeeway", 30.0))
    min_sog = float(s.get("MinSOG", 0.0))
    hsf = float(s.get("HullShapeFactor", 0.0))
    heading, heel, boat = i.get("heading"), i.get("heel"), i.get("boat")
    leeway = i.get("leeway", 0.0)
    cog, sog = i.get("cog"), i.get("sog")
    if "vn" in i:
        g = np.array([i["vn"], i["ve"]]) * KNOTS[case.get("unit", "kn")]
        cog, sog = bearing(g), float(np.linalg.norm(g))
    current = None
    if case.get("correction", True) and i.get("curs") and "curd" in i:
        current = i["curs"] * u(i["curd"])
    out = {}

    if on("CalcCourse") and heading is not None:
        o = {"Leeway": leeway, "Course": wrap360(heading + leeway)}
        if boat is not None:
            o["SpeedOverWater"] = float(np.linalg.norm(water_velocity(heading, leeway, boat)))
        out["0"] = o

    if on("CalcLeeway") and sog is not None:
        if heading is None:
            out["1"] = {"Leeway": 0.0, "Leeway_orig": 0.0, "Course": None, "BoatSpeed": sog,
                        "BoatSpeed_orig": sog, "SpeedOverWater": sog}
        else:
            g = sog * u(cog if cog is not None else heading)
            w = g - current if current is not None else g
            lw = wrap180(bearing(w) - heading)
            lw_orig = wrap180(bearing(g) - heading)
            o = {"BoatSpeed": float(np.dot(w, u(heading))), "BoatSpeed_orig": float(np.dot(g, u(heading))),
                 "SpeedOverWater": float(np.linalg.norm(w))}
            lw, lw_orig = limit(lw, max_leeway), limit(lw_orig, max_leeway)
            course = wrap360(heading + lw)
            if sog < min_sog:
                lw, lw_orig, course = 0.0, 0.0, heading
            o.update({"Leeway": lw, "Leeway_orig": lw_orig, "Course": course})
            out["1"] = o

    if on("HSFleeway") and heel is not None and boat is not None:
        b = max(boat, 1.0)
        out["2"] = {"Leeway": limit(wrap180(hsf * heel / (b * b)), max_leeway)}

    if "lon" in i and "tra" in i:
        v = np.array([i["lon"], i["tra"]])
        out["3"] = {"Leeway": float(np.degrees(np.arctan2(v[1], v[0]))), "BoatSpeed": i["lon"],
                    "SpeedOverWater": float(np.linalg.norm(v))}

    if on("CalcBoatspeed") and cog is not None and sog is not None:
        g = sog * u(cog)
        w = g - current if current is not None else g
        out["4"] = {"BoatSpeed": float(np.linalg.norm(w) * np.cos(np.radians(leeway))),
                    "SpeedOverWater": float(np.linalg.norm(w))}

    if on("CalcCurrent") and None not in (heading, boat, cog, sog):
        c = sog * u(cog) - water_velocity(heading, leeway, boat)
        out["5"] = {"CURD": bearing(c), "CURS": float(np.linalg.norm(c))}
    return out


def main():
    with open(sys.argv[1]) as f:
        cases = json.load(f)
    json.dump([expected(c) for c in cases], sys.stdout)


if __name__ == "__main__":
    main()
