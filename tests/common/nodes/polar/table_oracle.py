#!/usr/bin/python3
"""Independent answers for the wind table tests, one request per input line.

prepare <method> <keep180> x1,y1 x2,y2 ...
    181 prepared values (degrees 0..180) of one speed line: knot (0, 0), the
    given knots, and a knot at 180 when the last one is not within 0.05 of it
    (value: the last one's when keep180 is 1, else 0). Methods: linear
    (numpy.interp), spline (scipy natural CubicSpline, held at the end values
    outside the knots), eased (first interval sine, last interval shifted
    sine, inner intervals raised cosine).
vmg <twa> <tws> <line>;<line>;...   each line "tws:x1,y1 x2,y2 ..."
    Best VMG by brute force over whole degrees on a linear polar:
    "vmg tgtTWA tgtBSP" ("nan" when the angle is out of range, "-" for a
    boat speed never written).
read <format> <path>
    The raw table of a polar (wtp, h5000, nke, sailperf) or upwash (dup,
    h5000up) file as written by the unit, one row per line.
"""
import math
import sys


def knots_of(method, keep, pairs):
    xs = [0.0] + [p[0] for p in pairs]
    ys = [0.0] + [p[1] for p in pairs]
    if abs(xs[-1] - 180.0) >= 0.05:
        ys.append(ys[-1] if keep else 0.0)
        xs.append(180.0)
    return xs, ys


def prepare(method, keep, pairs):
    # Imported here: reading files back needs neither, and they are slow to load.
    import numpy as np
    from scipy.interpolate import CubicSpline

    xs, ys = knots_of(method, keep, pairs)
    d = np.arange(181, dtype=float)
    if method == "linear":
        return np.interp(d, xs, ys)
    if method == "spline":
        v = CubicSpline(xs, ys, bc_type="natural")(d)
        v[d <= xs[0]] = ys[0]
        v[d >= xs[-1]] = ys[-1]
        return v
    n = len(xs) - 1
    out = []
    for x in d:
        if x <= xs[0]:
            out.append(ys[0])
            continue
        if x >= xs[n]:
            out.append(ys[n])
            continue
        i = next(k for k in range(1, n + 1) if x <= xs[k] or k == n)
        t = (x - xs[i - 1]) / (xs[i] - xs[i - 1])
        if i == 1:
            f = math.sin(t * math.pi / 2)
        elif i == n:
            f = math.sin(3 * math.pi / 2 + t * math.pi / 2) + 1
        else:
            f = (1 - math.cos(t * math.pi)) / 2
        out.append(ys[i - 1] + f * (ys[i] - ys[i - 1]))
    return np.array(out)


def parse_pairs(words):
    return [tuple(float(v) for v in w.split(",")) for w in words]


def look_up(table, tws, a):
    """The value at whole degree a and speed tws of prepared lines
    [(tws, values)]: linear between the lines around tws, held beyond them."""
    if tws <= table[0][0]:
        return table[0][1][a]
    if tws >= table[-1][0]:
        return table[-1][1][a]
    for i in range(1, len(table)):
        if tws <= table[i][0]:
            t0, v0 = table[i - 1][0], table[i - 1][1][a]
            t1, v1 = table[i][0], table[i][1][a]
            return v0 + (tws - t0) * (v1 - v0) / (t1 - t0)


def vmg(twa, tws, lines):
    table = [(t, prepare("linear", True, pairs)) for t, pairs in lines]

    def target(a):
        return look_up(table, tws, a)

    side = -1 if (twa < 0 or twa > 180) else 1
    t = 0 if math.isnan(twa) else int(twa)
    m = abs(t)
    if m > 360:
        return "nan - -"
    a = m if m <= 180 else 360 - m
    degrees = range(0, 91) if a <= 90 else range(91, 181)
    best, best_angle, best_bsp = 0.0, 0, None
    for i in degrees:
        b = target(i)
        v = b * math.cos(math.radians(i))
        if a > 90:
            v = abs(v)
        if v > best:
            best, best_angle, best_bsp = v, i, b
    return "%.6f %.1f %s" % (best, best_angle * side, "-" if best_bsp is None else "%.6f" % best_bsp)


def numbers(text, sep):
    out = []
    for w in text.replace("\r", "").replace("\n", "").split(sep):
        w = w.strip()
        if w:
            out.append(w)
    return out


def read(fmt, path):
    with open(path, "rb") as f:
        lines = f.read().decode("utf-8").split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    rows = []
    if fmt == "nke":
        first = numbers(lines[0], "\t")
        assert first[0] == "TWA", first
        rows.append([0.0] + [float(v) for v in first[1:]])
        body = lines[1:]
    else:
        body = lines[1:]
    for line in body:
        if fmt in ("h5000", "h5000up"):
            cells = [float(v) for v in numbers(line, ",")]
            if fmt == "h5000":
                assert cells[18:] == [0, 0, 0, 0], cells
                cells = cells[:18]
        else:
            cells = [float(v) for v in numbers(line, "\t")]
        rows.append(cells)
    return "\n".join(" ".join(repr(c) for c in r) for r in rows)


def main():
    for request in sys.stdin:
        words = request.split()
        if not words:
            continue
        if words[0] == "prepare":
            v = prepare(words[1], words[2] == "1", parse_pairs(words[3:]))
            print(" ".join("%.6f" % x for x in v))
        elif words[0] == "vmg":
            twa = float(words[1])
            tws = float(words[2])
            lines = []
            for part in " ".join(words[3:]).split(";"):
                speed, knots = part.split(":")
                lines.append((float(speed), parse_pairs(knots.split())))
            print(vmg(twa, tws, lines))
        elif words[0] == "read":
            print(read(words[1], words[2]))
            print("end")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
