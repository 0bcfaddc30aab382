#!/usr/bin/python3
"""Wind vectors in double precision, worked out apart from the node code.

Frame of the boat: x along the bow, y to starboard; an angle is measured from
the bow, positive to starboard. The wind a sensor shows is the air's "from"
vector; the boat's own motion through the water adds a wind from straight
along its track, so the apparent vector is the true one plus the boat's
velocity through the water, whose forward part is the measured boat speed and
whose direction is the bow turned by the leeway.

Run alone, prints the grid of true wind cases, one per line:
  awa aws leeway boat course twa_to_course twa_to_bow tws twd
"""
import sys

import numpy as np


def unit(deg):
    r = np.radians(deg)
    return np.array([np.cos(r), np.sin(r)])


def wrap180(a):
    return (a + 180.0) % 360.0 - 180.0


def wrap360(a):
    # Python's % rounds a tiny negative angle up to 360.0 itself.
    a = a % 360.0
    return 0.0 if a >= 360.0 else a


def boat_velocity(leeway, boat):
    # Forward part `boat`, direction the bow turned by the leeway.
    return boat * np.array([1.0, np.tan(np.radians(leeway))])


def true_wind(awa, aws, leeway, boat, course):
    """(twa to course, twa to bow, tws, twd) from the apparent wind."""
    t = aws * unit(awa) - boat_velocity(leeway, boat)
    tws = float(np.hypot(t[0], t[1]))
    to_bow = float(np.degrees(np.arctan2(t[1], t[0])))
    heading = course - leeway
    return wrap180(to_bow - leeway), wrap180(to_bow), tws, wrap360(heading + to_bow)


def apparent_wind(twa_to_bow, tws, leeway, boat):
    a = tws * unit(twa_to_bow) + boat_velocity(leeway, boat)
    return wrap180(float(np.degrees(np.arctan2(a[1], a[0])))), float(np.hypot(a[0], a[1]))


def ground_wind(twd, tws, tide_set, tide_rate):
    """Direction and speed of the wind over the ground. The wind blows from
    its direction, the stream runs towards its set: over the ground the air
    moves with the water's velocity added to its own."""
    air_over_water = -tws * unit(twd)
    air_over_ground = air_over_water + tide_rate * unit(tide_set)
    g = -air_over_ground
    return wrap360(float(np.degrees(np.arctan2(g[1], g[0])))), float(np.hypot(g[0], g[1]))


def grid():
    for course in (0.0, 350.0):
        for leeway in (-10.0, 0.0, 7.0):
            for boat in (0.0, 6.5, 20.0):
                for aws in (0.0, 5.0, 25.0):
                    for awa in np.arange(-180.0, 180.1, 15.0):
                        yield float(awa), aws, leeway, boat, course


def main():
    out = sys.stdout
    for awa, aws, leeway, boat, course in grid():
        to_course, to_bow, tws, twd = true_wind(awa, aws, leeway, boat, course)
        out.write("%.6f %.6f %.6f %.6f %.6f %.9f %.9f %.9f %.9f\n"
                  % (awa, aws, leeway, boat, course, to_course, to_bow, tws, twd))


if __name__ == "__main__":
    main()
