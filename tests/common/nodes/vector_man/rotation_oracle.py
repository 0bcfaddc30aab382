#!/usr/bin/python3
# Attitude rotations by scipy, the independent reference for the vector
# transform tests. Each stdin line "roll pitch yaw x y z" (degrees) gives the
# line "fx fy fz ix iy iz": the vector turned body to earth (extrinsic x, then
# y, then z) and earth to body (the inverse rotation).
import sys

from scipy.spatial.transform import Rotation

for line in sys.stdin:
    roll, pitch, yaw, x, y, z = map(float, line.split())
    r = Rotation.from_euler("xyz", [roll, pitch, yaw], degrees=True)
    f = r.apply([x, y, z])
    i = r.inv().apply([x, y, z])
    print(" ".join("%.9g" % v for v in list(f) + list(i)))
