#!/usr/bin/python3
"""Independent model of the pilot's yaw-rate guidance.

Reads lines "rMax aMax dt x v steps" on stdin. For each, prints one line per
step "x v": the guided heading's distance to the target and its yaw rate
after the step. Time-optimal profile: accelerate at the highest yaw
acceleration, cruise at the highest yaw rate, brake to reach the target at
rest; a step that would pass the next switching point ends on it.
Double precision, written from the profile's description only.
"""
import math
import sys

EPS = 1e-3


def step(r_max, a_max, dt, x, v):
    a = -a_max if v >= 0 else a_max
    d = x - 0.5 * v * v / a  # where the boat stops when braking now
    if abs(d) < EPS:
        xc, vc, tc = 0.0, 0.0, -v / a
    else:
        direction = -1.0 if d >= 0 else 1.0  # move towards the target
        vc = direction * r_max
        if abs(v - vc) < EPS:
            # cruising: the switching point is where braking starts
            xc = -direction * vc * vc / (2 * a_max)
            tc = (xc - x) / vc
            a = 0.0
        else:
            peak2 = v * v / 2 - direction * a_max * x
            if peak2 <= r_max * r_max:
                vc = direction * math.sqrt(peak2)
                a = direction * a_max
                xc = -direction * peak2 / (2 * a_max)
                tc = (vc - v) / a
            else:
                a = a_max if vc - v >= 0 else -a_max
                tc = (vc - v) / a
                xc = x + v * tc + a * tc * tc / 2
    if tc > dt:
        return x + v * dt + a * dt * dt / 2, v + a * dt
    return xc, vc


for line in sys.stdin:
    words = line.split()
    if len(words) != 6:
        continue
    r_max, a_max, dt, x, v = (float(w) for w in words[:5])
    for _ in range(int(words[5])):
        x, v = step(r_max, a_max, dt, x, v)
        print("%.9g %.9g" % (x, v))
