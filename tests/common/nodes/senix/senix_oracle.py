#!/usr/bin/python3
"""Oracle of the ultrasonic distance decoder.

Prints one JSON object a line: {"type", "count", "distance" (float32, null
for NaN), "status"} for the counts on both sides of every range limit of each
sensor model, plus 0 and 99999, computed in numpy float32.
"""
import json
import math

import numpy as np

# scale, minimum (extreme and optimal), optimal maximum, extreme maximum
MODELS = {
    "T3": (8.59540087e-05, 0.04445, 0.6096, 0.9144),
    "T12": (8.59540087e-05, 0.0762, 2.4384, 3.6576),
    "T14": (8.59540087e-05, 0.1016, 3.048, 4.2672),
    "T30": (1.71907e-04, 0.254, 6.096, 9.144),
    "T50": (3.43814e-04, 0.3048, 10.0584, 15.24),
}

for name, model in MODELS.items():
    scale, low, optim, extrem = (np.float32(x) for x in model)
    counts = {0, 1, 99999}
    for limit in (low, optim, extrem):
        c = int(math.floor(float(limit) / float(scale)))
        counts.update(c + d for d in (-1, 0, 1, 2) if 0 < c + d < 100000)
    for count in sorted(counts):
        d = np.float32("nan") if count == 0 else np.float32(count) * scale
        if np.isnan(d) or d < low or d > extrem:
            status = 7
        elif d < low or d > optim:
            status = 3
        else:
            status = 1
        print(json.dumps({"type": name, "count": count,
                          "distance": None if np.isnan(d) else float(d), "status": status}))
