#!/usr/bin/python3
# Independent answers for the calibration tests. One request per line:
#   <kind> <extrapol 0|1> <n> <m> x1..xn y1..yn q1..qm   -> m values
#       kind: linear (numpy.interp held / interp1d extrapolate),
#             poly (scipy.interpolate.lagrange), spline (CubicSpline natural)
#   plane <extrapol> <R> <K> <m> X1..XR Y1..YK Z(1,1)..Z(R,K) qx1 qy1 ..   -> m values
#       (RegularGridInterpolator linear; points clipped without extrapol)
#   time <ms>       -> UTC time of day "HH:MM:SS.mmm"
#   date <days>     -> "YYYY-MM-DD" of that UTC day
#   days <Y-M-D>    -> days since 1970-01-01
import datetime
import sys

import numpy as np
from scipy.interpolate import CubicSpline, RegularGridInterpolator, interp1d, lagrange

EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


def one_d(kind, extrapol, xs, ys, qs):
    if not extrapol:
        qs = np.clip(qs, xs[0], xs[-1])
    if kind == "linear":
        if extrapol:
            return interp1d(xs, ys, fill_value="extrapolate")(qs)
        return np.interp(qs, xs, ys)
    if kind == "poly":
        return lagrange(xs, ys)(qs)
    if kind == "spline":
        return CubicSpline(xs, ys, bc_type="natural")(qs)
    raise ValueError(kind)


def plane(extrapol, X, Y, Z, pts):
    if not extrapol:
        pts = np.column_stack([np.clip(pts[:, 0], X[0], X[-1]), np.clip(pts[:, 1], Y[0], Y[-1])])
    f = RegularGridInterpolator((X, Y), Z, method="linear", bounds_error=False, fill_value=None)
    return f(pts)


for line in sys.stdin:
    w = line.split()
    if not w:
        continue
    if w[0] == "time":
        t = EPOCH + datetime.timedelta(milliseconds=int(w[1]))
        print(t.strftime("%H:%M:%S") + ".%03d" % (t.microsecond // 1000))
    elif w[0] == "date":
        print((EPOCH + datetime.timedelta(days=int(w[1]))).strftime("%Y-%m-%d"))
    elif w[0] == "days":
        y, m, d = (int(v) for v in w[1].split("-"))
        print((datetime.date(y, m, d) - datetime.date(1970, 1, 1)).days)
    elif w[0] == "plane":
        extrapol, R, K, m = int(w[1]), int(w[2]), int(w[3]), int(w[4])
        v = np.array([float(x) for x in w[5:]])
        X, Y = v[:R], v[R:R + K]
        Z = v[R + K:R + K + R * K].reshape(R, K)
        pts = v[R + K + R * K:].reshape(m, 2)
        print(" ".join("%.9g" % r for r in plane(extrapol, X, Y, Z, pts)))
    else:
        extrapol, n, m = int(w[1]), int(w[2]), int(w[3])
        v = np.array([float(x) for x in w[4:]])
        print(" ".join("%.9g" % r for r in one_d(w[0], extrapol, v[:n], v[n:2 * n], v[2 * n:2 * n + m])))
    sys.stdout.flush()
