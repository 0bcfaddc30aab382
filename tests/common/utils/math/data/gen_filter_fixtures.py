#!/usr/bin/python3
"""Writes filters.txt: reference outputs of second-order Butterworth filters and
of a fourth-order linear model, computed with scipy.signal as an independent
oracle. Run once with /usr/bin/python3 (python3-scipy) from this directory."""
import numpy as np
from scipy import signal

k = np.arange(80)
x = 3.0 + np.sin(2 * np.pi * 0.07 * k) + 0.5 * np.sin(2 * np.pi * 0.31 * k) + np.where(k >= 40, 2.0, 0.0)

lines = []


def emit(header, inputs, outputs):
    lines.append(header)
    lines.append(" ".join("%.17g" % v for v in inputs))
    lines.append(" ".join("%.17g" % v for v in outputs))


# Filters: the first sample fills both input and output histories with itself.
for name, btype in (("btwlowpass", "low"), ("btwhighpass", "high")):
    for cutoff, rate in ((1.0, 10.0), (0.5, 25.0), (4.0, 10.0)):
        b, a = signal.butter(2, cutoff / (rate / 2.0), btype=btype)
        zi = signal.lfiltic(b, a, y=[x[0], x[0]], x=[x[0], x[0]])
        y, _ = signal.lfilter(b, a, x, zi=zi)
        emit("filter %s,%g,%g,%.17g" % (name, cutoff, rate, np.sqrt(2.0)), x, y)

# Linear model: starts from the steady state of its first input.
b, a = signal.butter(4, 0.2)
zi = signal.lfilter_zi(b, a) * x[0]
y, _ = signal.lfilter(b, a, x, zi=zi)
emit("lti " + " ".join("%.17g" % v for v in b) + " " + " ".join("%.17g" % v for v in a), x, y)

with open("filters.txt", "w") as f:
    f.write("\n".join(lines) + "\n")
