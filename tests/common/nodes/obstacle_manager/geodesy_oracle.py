#!/usr/bin/python3
# Independent geodesy for the obstacle tests: PROJ (pyproj, WGS-84 geodetic
# EPSG:4979 to geocentric EPSG:4978) and a numpy north-east-down rotation.
# One request per line, one answer line each:
#   ecef <lat> <lon> <h>                   -> X Y Z
#   geo <X> <Y> <Z>                        -> lat lon h
#   ned <lat> <lon> <h> <lat0> <lon0> <h0> -> n e d of the point seen from the reference
#   nedgeo <n> <e> <d> <lat0> <lon0> <h0>  -> lat lon h of the point at that offset
# "ned" and "nedgeo" take their degrees as the unit under test reads them (times
# the single-precision factor K), so they check the ellipsoid and the rotation
# rather than the factor, which "ecef" and "geo" measure against true degrees;
# "nedgeo" answers in the unit's degrees (radians times its factor), longitude
# in (-180, 180].
import math
import sys

import numpy as np
from pyproj import Transformer

K = 0.01745329238474369          # the unit's degrees-to-radians factor
RAD_TO_DEG = 57.295780181884766  # and its radians-to-degrees factor

TO_ECEF = Transformer.from_crs("EPSG:4979", "EPSG:4978", always_xy=True)
TO_GEO = Transformer.from_crs("EPSG:4978", "EPSG:4979", always_xy=True)


def unit_degrees(deg):
    """The true degrees of the angle the unit uses for `deg`."""
    return math.degrees(deg * K)


def ecef(lat, lon, h):
    return np.array(TO_ECEF.transform(lon, lat, h))


def rotation(lat0, lon0):
    phi, lam = lat0 * K, lon0 * K
    sp, cp, sl, cl = math.sin(phi), math.cos(phi), math.sin(lam), math.cos(lam)
    return np.array([[-sp * cl, -sp * sl, cp], [-sl, cl, 0.0], [-cp * cl, -cp * sl, -sp]])


def main():
    for line in sys.stdin:
        w = line.split()
        if not w:
            continue
        v = [float(x) for x in w[1:]]
        if w[0] == "ecef":
            out = ecef(*v)
        elif w[0] == "geo":
            lon, lat, h = TO_GEO.transform(*v)
            out = [lat, lon, h]
        elif w[0] == "ned":
            lat, lon, h, lat0, lon0, h0 = v
            d = ecef(unit_degrees(lat), unit_degrees(lon), h) - ecef(unit_degrees(lat0), unit_degrees(lon0), h0)
            out = rotation(lat0, lon0) @ d
        elif w[0] == "nedgeo":
            n, e, d, lat0, lon0, h0 = v
            p = ecef(unit_degrees(lat0), unit_degrees(lon0), h0) + rotation(lat0, lon0).T @ np.array([n, e, d])
            lon, lat, h = TO_GEO.transform(*p)
            lat = math.radians(lat) * RAD_TO_DEG
            lon = math.radians(lon) * RAD_TO_DEG
            if lon > 180.0:
                lon -= 360.0
            elif lon <= -180.0:
                lon += 360.0
            out = [lat, lon, h]
        else:
            out = []
        print(" ".join("%.17g" % x for x in out), flush=True)


main()
