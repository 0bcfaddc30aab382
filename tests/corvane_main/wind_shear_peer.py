#!/usr/bin/python3
"""Instruments and listener for the end-to-end test of the wind chain's
sentence output: sends rounds of NMEA 0183 sentences (masthead wind, boat
speed, and one XDR with leeway, course, mast rotation, heel and trim) to the
unit over UDP and listens for the MWV/MWD datagrams it sends back. Every
datagram must be two sentences, MWV then MWD, each ended by CR LF, that
python3-nmea2 parses with checksum checking; once one datagram carries the
values worked out here, every later one must too.

usage: wind_shear_peer.py <unit's udp port> <listening udp port>
Prints a JSON report: datagrams, matched, errors, expected.
"""
import json
import os
import select
import socket
import sys
import time

import pynmea2

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "common", "nodes", "wind"))
import motion_oracle as m  # noqa: E402
import wind_oracle as w  # noqa: E402

# The calibration, boat and shear of the test topology.
ANGLE_OFFSET, SPEED_OFFSET, SPEED_GAIN = 2.0, 0.2, 1.05
LEEWAY, COURSE, MAST, HEEL, TRIM = -3.5, 215.0, 8.0, 9.0, 2.5
BOAT = 6.2
SHEAR = 3.0
MASTHEAD_ANGLE, MASTHEAD_SPEED = 62.0, 14.0
WANTED = 4


def sentence(body):
    check = 0
    for c in body.encode("ascii"):
        check ^= c
    return ("$%s*%02X\r\n" % (body, check)).encode("ascii")


def expected():
    cal_angle = w.wrap180(MASTHEAD_ANGLE + ANGLE_OFFSET)
    cal_speed = SPEED_OFFSET + MASTHEAD_SPEED * SPEED_GAIN
    mw_angle = w.wrap180(cal_angle + MAST)
    cmw_angle, cmw_speed, _, _ = m.correct(0, HEEL, TRIM, 0, 0, 0, 0, 0, 0, 0, mw_angle, cal_speed,
                                           lever=(0.0, 0.0, 0.0))
    to_course, _, tws, twd = w.true_wind(cmw_angle, cmw_speed, LEEWAY, BOAT, COURSE)
    angle = w.wrap180(to_course + SHEAR)
    return {"mwv_angle": w.wrap360(angle), "speed": tws, "direction": w.wrap360(twd + SHEAR)}


def check(datagram, want):
    """Error text, or None when the datagram is right; also whether it matches."""
    text = datagram.decode("ascii", "replace")
    if not text.endswith("\r\n") or text.count("\r\n") != 2:
        return "not two CR LF lines: %r" % text, False
    lines = text.split("\r\n")[:2]
    try:
        mwv = pynmea2.parse(lines[0], check=True)
        mwd = pynmea2.parse(lines[1], check=True)
    except Exception as e:  # any parse or checksum failure is reported
        return "%r: %s" % (text, e), False
    if mwv.sentence_type != "MWV" or mwd.sentence_type != "MWD":
        return "not MWV then MWD: %r" % text, False
    if (mwv.reference, mwv.wind_speed_units, mwv.status, mwd.true, mwd.magnetic, mwd.knots, mwd.meters) != \
            ("T", "N", "A", "T", "M", "N", "M") or mwd.direction_magnetic is not None or \
            mwd.wind_speed_meters is not None:
        return "fixed fields wrong: %r" % text, False
    # One more unit in the last printed decimal for the single precision of the unit.
    def near(a, b, tol, period=None):
        d = abs(float(a) - b)
        if period:
            d = min(d, period - d)
        return d <= tol
    matches = (near(mwv.wind_angle, want["mwv_angle"], 0.011, 360.0) and
               near(mwv.wind_speed, want["speed"], 0.011) and
               near(mwd.wind_speed_knots, want["speed"], 0.011) and
               near(mwd.direction_true, want["direction"], 0.11, 360.0) and
               0.0 <= float(mwv.wind_angle) < 360.0 and 0.0 <= float(mwd.direction_true) < 360.0)
    return None, matches


def main():
    unit_port, listen_port = int(sys.argv[1]), int(sys.argv[2])
    want = expected()
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.bind(("127.0.0.1", listen_port))
    tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    round_ = [
        sentence("IIXDR,A,%.2f,D,LEEWAY,A,%.2f,D,COURSE,A,%.2f,D,MASTROT,A,%.2f,D,HEEL,A,%.2f,D,TRIM"
                 % (LEEWAY, COURSE, MAST, HEEL, TRIM)),
        sentence("VWVHW,,T,,M,%.2f,N,,K" % BOAT),
        sentence("WIMWV,%.1f,R,%.1f,N,A" % (MASTHEAD_ANGLE, MASTHEAD_SPEED)),
    ]
    report = {"datagrams": 0, "matched": 0, "errors": [], "expected": want}
    deadline = time.monotonic() + 40.0
    while report["matched"] < WANTED and time.monotonic() < deadline and len(report["errors"]) < 10:
        for s in round_:
            tx.sendto(s, ("127.0.0.1", unit_port))
        end = time.monotonic() + 0.2
        while True:
            left = end - time.monotonic()
            if left <= 0 or not select.select([rx], [], [], left)[0]:
                break
            data = rx.recv(4096)
            report["datagrams"] += 1
            error, matches = check(data, want)
            if error:
                report["errors"].append(error)
            elif matches:
                report["matched"] += 1
            elif report["matched"]:
                report["errors"].append("after a match: %r" % data)
    json.dump(report, sys.stdout)


if __name__ == "__main__":
    main()
