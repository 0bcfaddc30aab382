#!/usr/bin/python3
"""Statistics across the values of one message, computed with numpy.

stdin: one message per line, its numeric values separated by spaces (an
empty line for a message without any).
stdout, one line per message:
mean var std meandev min max median p50 p90 ptp maxabs sum (nan without values)
"""
import sys

import numpy as np


def main():
    for line in sys.stdin.read().split("\n")[:-1]:
        x = np.array([float(w) for w in line.split()], dtype=np.float64)
        if x.size == 0:
            print(" ".join(["nan"] * 12))
            continue
        m = np.mean(x)
        row = [m, np.var(x), np.std(x), np.mean(np.abs(x - m)), np.min(x), np.max(x), np.median(x),
               np.percentile(x, 50), np.percentile(x, 90), np.ptp(x), np.max(np.abs(x)), np.sum(x)]
        print(" ".join(repr(float(v)) for v in row))


if __name__ == "__main__":
    main()
