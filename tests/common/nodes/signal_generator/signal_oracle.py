#!/usr/bin/python3
"""Expected samples of the signal generator, from its formulas with numpy.

argv: one "shape,period_ms,amplitude,offset,count" per sequence. Prints
each sequence on a line of its own: c runs over 0 .. s-1 repeatedly,
s = min(period, 100).
argv "White noise" amplitude offset: reads samples from stdin and prints the
Kolmogorov-Smirnov p-value against the uniform law on
[offset - amplitude, offset + amplitude].
"""
import sys

import numpy as np


def sequence(shape, period, a, o, n):
    s = min(period, 100)
    c = np.arange(n) % s
    half = s // 2
    if shape == "Sinus":
        return o + a * np.sin(2 * c * np.pi / s)
    if shape == "Square":
        return np.where(c < half, o + a, o)
    if shape == "Triangle":
        return np.where(c < half, o + a * 2 * c / s, o + a * (2 - 2 * c / s))
    if shape == "Sawtooth":
        return o + a * c / s
    return np.full(n, o)


if sys.argv[1] == "White noise":
    from scipy import stats
    a, o = float(sys.argv[2]), float(sys.argv[3])
    x = np.loadtxt(sys.stdin)
    print(stats.kstest(x, "uniform", args=(o - a, 2 * a)).pvalue)
    sys.exit(0)

for request in sys.argv[1:]:
    shape, period, a, o, n = request.split(",")
    y = sequence(shape, int(period), float(a), float(o), int(n))
    print(" ".join("%.9g" % v for v in y))
