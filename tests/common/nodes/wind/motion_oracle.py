#!/usr/bin/python3
"""Motion correction of the masthead wind in double precision, for the five
correction sources, worked out apart from the node code.

Run alone, prints a grid of cases, one per line: the values as a sensor sends
them, each followed by its unit letter (d degrees or degrees per second,
r radians or radians per second, k knots, m metres per second), then for
sources 0 to 4 the corrected angle, speed, altitude and altitude ratio.
Input order: heel trim p q r u v rake cant awa aws.
"""
import sys

import numpy as np

K = 0.033926487  # knots of a point 1 m from an axis turning at 1 degree/s
KNOT = 1852.0 / 3600.0  # metres per second
LEVER = (2.0, -1.5, -20.0)  # x, y, z of the masthead unit from the sensor, metres


def correct(source, heel, trim, p, q, r, u, v, rake, cant, awa, aws, lever=LEVER):
    """Angles in degrees, rates in degrees per second, speeds in knots."""
    mx, my, mz = lever
    heel, trim, rake, cant, a = np.radians([heel, trim, rake, cant, awa])
    x, y = aws * np.cos(a), aws * np.sin(a)
    if source != 1:
        # The mast's lean tips the sensor.
        x, y = x / np.cos(rake), (y - x * np.tan(rake) * np.sin(cant)) / np.cos(cant)
    if source >= 1:
        # Roll and pitch move the masthead around the sensor.
        x, y = x - q * mz * K, y + p * mz * K
    if source >= 3:
        x, y = x + r * my * K, y - r * mx * K
    if source == 4:
        x, y = x - u, y - v
    if source == 1:
        altitude, ratio = -mz, 100.0
    else:
        x, y = x / np.cos(trim), (y - x * np.tan(trim) * np.sin(heel)) / np.cos(heel)
        upright = np.cos(rake + trim) * np.cos(cant + heel)
        altitude, ratio = -mz * upright, 100.0 * upright
    angle = (np.degrees(np.arctan2(y, x)) + 180.0) % 360.0 - 180.0
    return float(angle), float(np.hypot(x, y)), float(altitude), float(ratio)


def sent(value, kind, rng):
    """The value as a sensor may send it, with its unit letter."""
    if kind == "angle" or kind == "rate":
        return (np.radians(value), "r") if rng.random() < 0.5 else (value, "d")
    if kind == "speed":
        return (value * KNOT, "m") if rng.random() < 0.5 else (value, "k")
    return value, "k"


def grid():
    rng = np.random.default_rng(31)
    attitudes = (-30.0, -12.0, 0.0, 12.0, 30.0)
    masts = (-5.0, 0.0, 5.0)
    rates = (-20.0, -7.5, 0.0, 7.5, 20.0)
    for heel in attitudes:
        for trim in attitudes:
            for _ in range(8):
                yield dict(heel=heel, trim=trim,
                           p=float(rng.choice(rates)), q=float(rng.choice(rates)), r=float(rng.choice(rates)),
                           u=float(rng.uniform(-1.0, 12.0)), v=float(rng.uniform(-2.0, 2.0)),
                           rake=float(rng.choice(masts)), cant=float(rng.choice(masts)),
                           awa=float(rng.uniform(-180.0, 180.0)), aws=float(rng.uniform(4.0, 30.0))), rng


KINDS = (("heel", "angle"), ("trim", "angle"), ("p", "rate"), ("q", "rate"), ("r", "rate"), ("u", "speed"),
         ("v", "speed"), ("rake", "angle"), ("cant", "angle"), ("awa", "angle"), ("aws", "knots"))


def main():
    out = sys.stdout
    for case, rng in grid():
        fields = []
        for name, kind in KINDS:
            value, letter = sent(case[name], kind, rng)
            fields.append("%.9f %s" % (value, letter))
        for source in range(5):
            fields.append("%.9f %.9f %.9f %.9f" % correct(source, **case))
        out.write(" ".join(fields) + "\n")


if __name__ == "__main__":
    main()
