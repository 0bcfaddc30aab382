#!/usr/bin/python3
"""Moving statistics computed with numpy, as an independent check.

stdin: a first line "WINDOW_MS HEADING", then one "TIME_MS VALUE" line per
sample (times never go back). For each sample, the window is every sample
at most WINDOW_MS older than it, itself included. With HEADING 1 the values
are degrees: every statistic but the minimum and the maximum is taken over
the stream unwrapped with numpy.unwrap(period=360).

stdout, one line per sample: mean var std meandev min max median p90 ptp maxabs
"""
import sys

import numpy as np


def main():
    lines = sys.stdin.read().split("\n")
    window, heading = lines[0].split()
    window, heading = int(window), heading == "1"
    pairs = [line.split() for line in lines[1:] if line.strip()]
    t = np.array([int(p[0]) for p in pairs], dtype=np.int64)
    raw = np.array([float(p[1]) for p in pairs], dtype=np.float64)
    unwrapped = np.unwrap(raw, period=360) if heading else raw
    start = 0
    out = []
    with np.errstate(invalid="ignore"):
        for k in range(len(t)):
            while t[k] - t[start] > window:
                start += 1
            x = unwrapped[start:k + 1]
            r = raw[start:k + 1]
            m = np.mean(x)
            row = [m, np.var(x), np.std(x), np.mean(np.abs(x - m)), np.min(r), np.max(r),
                   np.median(x), np.percentile(x, 90), np.ptp(x), np.max(np.abs(x))]
            out.append(" ".join(repr(float(v)) for v in row))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
