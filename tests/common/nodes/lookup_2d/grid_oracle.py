#!/usr/bin/python3
# Linear interpolation by scipy's RegularGridInterpolator, the independent
# reference for the look-up table tests. Reads on stdin a JSON list of cases
# {"x": [...], "y": [...], "grid": [[row per y]], "points": [[x, y], ...]} and
# prints one value per point and line, points outside the axes clipped to them.
import json
import sys

import numpy as np
from scipy.interpolate import RegularGridInterpolator

for case in json.load(sys.stdin):
    x = np.array(case["x"], dtype=float)
    y = np.array(case["y"], dtype=float)
    grid = np.array(case["grid"], dtype=float)  # grid[row = y][column = x]
    f = RegularGridInterpolator((y, x), grid, method="linear")
    for px, py in case["points"]:
        cx = min(max(px, x[0]), x[-1])
        cy = min(max(py, y[0]), y[-1])
        print("%.9g" % f([[cy, cx]])[0])
