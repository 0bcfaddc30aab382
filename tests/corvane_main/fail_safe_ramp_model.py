#!/usr/bin/python3
"""What the forwarded heading of a fail-safe switch-over must be, written apart
from the node.

usage: fail_safe_ramp_model.py SLOPE_DEG_PER_S < RECORDS
RECORDS: one forwarded message a line, "t heading raw source": t in seconds,
heading the forwarded (ramped) value, raw the new input's own value, source
which input it came from. Prints, for each line, the heading the model
wants.

When the source changes, the gap between the last forwarded heading and the
new input's value (the short way round, within +-180) is closed at SLOPE
degrees a second from that message on; the result wraps into [0, 360). Once
the ramp would pass the new value, or would take the output further from
the last forwarded value than the new value itself, the input's own value
is forwarded.
"""
import sys


def wrap180(a):
    a = (a + 180.0) % 360.0 - 180.0
    return a


def main():
    slope = float(sys.argv[1])
    last_out = None
    last_source = None
    gap, t0 = 0.0, 0.0
    for line in sys.stdin:
        parts = line.split()
        if len(parts) != 4:
            continue
        t, out, raw, source = float(parts[0]), float(parts[1]), float(parts[2]), parts[3]
        if last_source is not None and source != last_source:
            gap, t0 = wrap180(last_out - raw), t
        want = raw
        if gap != 0.0:
            d = slope * (t - t0)
            c = raw + gap - d if gap >= 0 else raw + gap + d
            if d < abs(gap) and abs(wrap180(c - last_out)) < abs(wrap180(raw - last_out)):
                want = c % 360.0
            else:
                gap = 0.0
        print("%.4f" % want)
        last_out, last_source = out, source


if __name__ == "__main__":
    main()
