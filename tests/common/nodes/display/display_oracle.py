#!/usr/bin/python3
# Independent single-precision model of what the display kinds show, for
# the conversion tables of test_node_display. One case per input line:
#   garmin <format> <unit name> <i|f> <value as a hex float>
#   nke <format name> <value as a hex float>
# and one answer per output line:
#   garmin: "<type> <integer> <float32 bits>" (type 0 invalid .. 4 bool),
#           or "keep" when the format ignores numbers
#   nke:    "<data>", or "none" when no integer holds the result
import math
import sys

import numpy as np

f32 = np.float32
INT_MIN, INT_MAX = -2**31, 2**31 - 1


def fits(r):
    return r is not None and INT_MIN <= r <= INT_MAX


def rounded(x):
    x = f32(x)
    if not np.isfinite(x):
        return None
    r = math.copysign(math.floor(abs(float(x)) + 0.5), float(x))
    return int(r) if fits(r) else None


def plus_half_truncated(x):
    s = f32(f32(x) + f32(0.5))
    if not np.isfinite(s):
        return None
    r = math.trunc(float(s))
    return r if fits(r) else None


def mod360(a):
    a = f32(a)
    with np.errstate(invalid='ignore'):
        r = f32(np.fmod(a, f32(360)))
    if a < 0:
        r = f32(r + f32(360))
    return f32(0) if (r >= 360 or r == 0) else r


def mod180(a):
    r = mod360(a)
    return f32(r - f32(360)) if r >= 180 else r


def bits(x):
    return int(np.array([x], dtype=np.float32).view(np.uint32)[0])


INV, UINT, SINT, FLOAT, BOOL = 0, 1, 2, 3, 4


def as_int(kind, r):
    if r is None or (kind == UINT and r < 0):
        return (INV, 0, 0.0)
    return (kind, r, 0.0)


def as_float(x):
    x = f32(x)
    return (FLOAT, 0, x) if np.isfinite(x) else (INV, 0, 0.0)


def garmin(fmt, unit, integer, v):
    i = int(v) if integer else 0
    v = f32(v)
    with np.errstate(over='ignore', invalid='ignore'):
        if fmt in (1, 17):
            return as_int(UINT, i if integer else rounded(v))
        if fmt == 2:
            return as_int(SINT, i if integer else rounded(v))
        if fmt == 3:
            return as_float(v)
        if fmt == 0:
            return (INV, 0, 0.0)
        if fmt in (5, 7):
            return as_int(UINT, plus_half_truncated(mod360(v)))
        if fmt in (6, 8):
            return as_int(SINT, rounded(mod180(v)))
        if fmt == 9:
            if unit == 'KELVIN':
                return as_float(v - f32(273.15))
            if unit == 'FARENHEIT':
                return as_float(f32(f32(f32(v - f32(32)) * f32(5)) / f32(9)))
            return as_float(v)
        if fmt in (10, 11):
            return as_float({'NAUTICAL_MILES': lambda: v * f32(1852), 'FEET': lambda: v / f32(3.28084),
                             'MILLIMETERS': lambda: v / f32(1000)}.get(unit, lambda: v)())
        if fmt == 12:
            return as_float({'METERS_PER_SECOND': lambda: v, 'KILOMETERS_PER_HOUR': lambda: v / f32(3.6)}
                            .get(unit, lambda: v * f32(0.5144445))())
        if fmt == 13:
            return as_float({'PASCAL': lambda: v, 'BAR': lambda: v * f32(100000)}.get(unit, lambda: v * f32(100))())
        if fmt == 14:
            return as_float(v * f32(0.001) if unit == 'LITERS' else v)
        if fmt == 15:
            return as_float(v * f32(3.6) if unit == 'LITERS_PER_SECOND' else v)
        if fmt == 16:
            return as_float(v * f32(0.001) if unit == 'MILLIVOLTS' else v)
        if fmt == 21:
            return as_int(UINT, rounded({'HOURS': lambda: v * f32(3600), 'MINUTES': lambda: v * f32(60)}
                                        .get(unit, lambda: v)()))
    return None


NKE = {'XX_XX': (100, 'half'), 'XXXX': (1, 'half'), 'XX': (1, 'half'), 'XXX_X': (10, 'half'),
       'XDIR': (1, 'wrap'), 'XANG': (1, 'wrap'), 'X_XXX': (1000, 'half'), 'XCHRONO': (1, 'half'),
       'XX_X': (10, 'half'), 'SXXX': (1, 's'), 'SXX_X': (10, 's'), 'SX_XX': (100, 's'), 'XXPC': (1, 'half'),
       'XREND': (1, 'half'), 'XLONG': (1, 'half')}


def nke(fmt, v):
    scale, rule = NKE[fmt]
    v = f32(v)
    with np.errstate(over='ignore', invalid='ignore'):
        if rule == 'wrap':
            return plus_half_truncated(mod360(v))
        x = f32(v * f32(scale))
        if rule == 'half':
            return plus_half_truncated(x)
        r = rounded(x)
        return None if r is None or r > INT_MAX - 999 else r + 999


def main():
    for line in sys.stdin:
        p = line.split()
        if not p:
            continue
        if p[0] == 'garmin':
            integer = p[3] == 'i'
            v = float.fromhex(p[4])
            g = garmin(int(p[1]), p[2], integer, v)
            print('keep' if g is None else '%d %d %d' % (g[0], g[1], bits(g[2])))
        else:
            d = nke(p[1], float.fromhex(p[2]))
            print('none' if d is None else d)


if __name__ == '__main__':
    main()
