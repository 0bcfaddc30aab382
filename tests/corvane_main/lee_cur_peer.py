#!/usr/bin/python3
"""NMEA 0183 instruments of a boat in a current, for the leeway and current
end-to-end test: sends one round of sentences over UDP (leeway in XDR, boat
speed in VHW, course and speed over ground in RMC, heading in HDT, the
apparent wind in MWV) and prints, as JSON, the ground wind that "wind_ground"
must show.

The ground wind is worked out without the boat's speed or leeway: the wind
the masthead feels, turned to the earth by the heading, minus the boat's own
velocity over the ground.

usage: lee_cur_peer.py <udp port> <case 0..3>
"""
import json
import os
import socket
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "common", "nodes", "wind"))
sys.path.insert(0, HERE)
import wind_oracle as w  # noqa: E402
from wind_peer import sentence  # noqa: E402

# heading, leeway, boat speed, current set (bearing it runs toward) and
# rate, apparent wind angle and speed: one current in each quadrant.
CASES = [
    (20.0, -4.0, 6.0, 45.0, 1.5, 40.0, 15.0),
    (250.0, 3.0, 5.5, 135.0, 2.0, -60.0, 12.0),
    (100.0, 5.5, 7.0, 225.0, 1.2, 130.0, 9.0),
    (330.0, -2.0, 4.0, 315.0, 2.5, -150.0, 18.0),
]


def bearing_vector(deg, length):
    r = np.radians(deg)
    return length * np.array([np.cos(r), np.sin(r)])


def main():
    port, case = int(sys.argv[1]), int(sys.argv[2])
    heading, leeway, boat, cur_set, cur_rate, awa, aws = CASES[case]
    # The boat's motion through the water (its forward part is the log's
    # speed, its track the bow turned by the leeway) plus the current.
    water = bearing_vector(heading, boat) + bearing_vector(heading + 90.0, boat * np.tan(np.radians(leeway)))
    ground = water + bearing_vector(cur_set, cur_rate)
    cog = round(w.wrap360(float(np.degrees(np.arctan2(ground[1], ground[0])))), 2)
    sog = round(float(np.hypot(ground[0], ground[1])), 2)

    sentences = [
        "IIXDR,A,%.2f,D,LEEWAY" % leeway,
        "VWVHW,,T,,M,%.2f,N,,K" % boat,
        "GPRMC,123519,A,4807.038,N,01131.000,E,%.2f,%.2f,230394,003.1,W" % (sog, cog),
        "HEHDT,%.2f,T" % heading,
        "WIMWV,%.2f,R,%.2f,N,A" % (w.wrap360(awa), aws),
    ]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for body in sentences:
        s.sendto(sentence(body), ("127.0.0.1", port))
    s.close()

    # The wind's "from" vector over the ground: the felt one turned to the
    # earth, less the boat's own motion over the ground.
    g = bearing_vector(heading + awa, aws) - bearing_vector(cog, sog)
    json.dump({"GW_direction": w.wrap360(float(np.degrees(np.arctan2(g[1], g[0])))),
               "GW_speed": float(np.hypot(g[0], g[1]))}, sys.stdout)


if __name__ == "__main__":
    main()
