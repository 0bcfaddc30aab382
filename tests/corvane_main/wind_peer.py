#!/usr/bin/python3
"""NMEA 0183 instruments of a sailing boat for the wind chain's end-to-end
test: sends one round of sentences over UDP (leeway, course and mast rotation
in one XDR, the tidal stream in another, boat speed in VHW, the masthead wind
in MWV) and prints, as JSON by node id, what each wind stage must show.

usage: wind_peer.py <udp port> <knots|mps>
"""
import json
import os
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common", "nodes", "wind"))
import wind_oracle as w  # noqa: E402

# The calibration and boat of the test topology.
ANGLE_OFFSET, SPEED_OFFSET, SPEED_GAIN = 2.0, 0.2, 1.05
LEEWAY, COURSE, MAST = -3.5, 215.0, 8.0
BOAT = 6.2
TIDE_SET, TIDE_RATE = 40.0, 1.3
MASTHEAD = {"knots": (62.0, 14.0, "N"), "mps": (300.0, 7.5, "M")}


def sentence(body):
    check = 0
    for c in body.encode("ascii"):
        check ^= c
    return ("$%s*%02X\r\n" % (body, check)).encode("ascii")


def main():
    port, unit = int(sys.argv[1]), sys.argv[2]
    angle, speed, letter = MASTHEAD[unit]
    sentences = [
        "IIXDR,A,%.2f,D,LEEWAY,A,%.2f,D,COURSE,A,%.2f,D,MASTROT" % (LEEWAY, COURSE, MAST),
        "IIXDR,A,%.2f,D,TIDESET,G,%.2f,,TIDERATE" % (TIDE_SET, TIDE_RATE),
        "VWVHW,,T,,M,%.2f,N,,K" % BOAT,
        "WIMWV,%.1f,R,%.1f,%s,A" % (angle, speed, letter),
    ]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for body in sentences:
        s.sendto(sentence(body), ("127.0.0.1", port))
    s.close()

    knots = speed if letter == "N" else speed * 3600.0 / 1852.0
    cal_angle = w.wrap180(w.wrap180(angle) + ANGLE_OFFSET)
    cal_speed = max(0.0, SPEED_OFFSET + knots * SPEED_GAIN)
    mw_angle = w.wrap180(cal_angle + MAST)
    to_course, to_bow, tws, twd = w.true_wind(mw_angle, cal_speed, LEEWAY, BOAT, COURSE)
    awa, aws = w.apparent_wind(to_bow, tws, LEEWAY, BOAT)
    gwd, gws = w.ground_wind(twd, tws, TIDE_SET, TIDE_RATE)
    json.dump({
        "cal": {"Angle": cal_angle, "Speed": cal_speed},
        "rot": {"MW_angle": mw_angle, "MW_speed": cal_speed},
        "tw": {"TWA_orig": to_course, "TWS_orig": tws, "TWD_orig": twd},
        "aw": {"AWA_undamp": awa, "AWS_undamp": aws},
        "gw": {"GW_direction": gwd, "GW_speed": gws},
    }, sys.stdout)


if __name__ == "__main__":
    main()
