#!/usr/bin/python3
"""Instruments and file writer for the polar and upwash end-to-end tests.

table_peer.py send <polar udp port> <wind udp port> <userfiles dir> <polar file> <angle file> <speed file>
    Sends one round of NMEA 0183 sentences: the true wind (MWV, T) and the
    boat speed (VHW) to the polar's port; the masthead wind (MWV, R), leeway
    and course (XDR) and the boat speed to the wind chain's port. Prints as
    JSON by node id what the polar, the true wind and the upwash nodes must
    show, computed from the table files as they are on disk now (numpy and
    scipy through table_oracle.py).
table_peer.py write <mode> <path> <text>
    Replaces a table file the way programs do: "inplace" (truncate and
    write), "replace" (a temporary file, then os.replace) or "copy" (delete,
    then a new file). "\\n" and "\\t" in <text> stand for line end and tab.
table_peer.py rows <wtp|h5000up> <path>
    The rows of a table file as the unit wrote them, one per line.
"""
import json
import math
import os
import socket
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "common", "nodes", "polar"))
sys.path.insert(0, os.path.join(HERE, "..", "common", "nodes", "wind"))
import table_oracle as t  # noqa: E402
import wind_oracle as w  # noqa: E402

# The polar's wind and boat, and the wind chain's instruments.
POLAR_TWA, POLAR_TWS, POLAR_BSP = 52.0, 9.0, 5.6
AWA, AWS, LEEWAY, COURSE, BOAT = 38.0, 15.0, -2.0, 120.0, 6.0


def sentence(body):
    check = 0
    for c in body.encode("ascii"):
        check ^= c
    return ("$%s*%02X\r\n" % (body, check)).encode("ascii")


def wtp_lines(path):
    rows = [[float(v) for v in line.split()] for line in t.read("wtp", path).split("\n") if line]
    return [(r[0], [(r[2 * k], r[2 * k - 1]) for k in range(1, (len(r) - 1) // 2 + 1)]) for r in rows]


def h5000_lines(path):
    rows = [[float(v) for v in line.split()] for line in t.read("h5000up", path).split("\n") if line]
    return [(5.0 * j, [(r[0], r[1 + j]) for r in rows]) for j in range(7)]


def look_up(lines, keep, twa, tws):
    table = [(s, t.prepare("linear", keep, pairs)) for s, pairs in lines]
    m = abs(int(twa))
    return t.look_up(table, tws, m if m <= 180 else 360 - m)


def send(polar_port, wind_port, folder, polar_file, angle_file, speed_file):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for body in ["WIMWV,%.1f,T,%.1f,N,A" % (POLAR_TWA, POLAR_TWS), "VWVHW,,T,,M,%.2f,N,,K" % POLAR_BSP]:
        s.sendto(sentence(body), ("127.0.0.1", polar_port))
    for body in ["IIXDR,A,%.2f,D,LEEWAY,A,%.2f,D,COURSE" % (LEEWAY, COURSE), "VWVHW,,T,,M,%.2f,N,,K" % BOAT,
                 "WIMWV,%.1f,R,%.1f,N,A" % (AWA, AWS)]:
        s.sendto(sentence(body), ("127.0.0.1", wind_port))
    s.close()

    polar = wtp_lines(os.path.join(folder, polar_file))
    target = look_up(polar, True, POLAR_TWA, POLAR_TWS)
    best, tgt_twa, tgt_bsp = t.vmg(POLAR_TWA, POLAR_TWS, polar).split()
    vmg = abs(math.cos(math.radians(POLAR_TWA)) * POLAR_BSP)
    best = float(best)
    out = {"polar": {
        "VMG": vmg, "BSP_Polar": target, "BSP_PolarRatio": POLAR_BSP * 100 / target,
        "VMG_Polar": best, "VMG_PolarRatio": vmg * 100 / best, "TWA_PolarTgVmg": float(tgt_twa),
        "BSP_PolarTgVmg": float(tgt_bsp)}}

    to_course, _, tws, twd = w.true_wind(AWA, AWS, LEEWAY, BOAT, COURSE)
    angle = h5000_lines(os.path.join(folder, angle_file))
    speed = h5000_lines(os.path.join(folder, speed_file))
    side = -1 if (to_course < 0 or to_course > 180) else 1
    a = side * look_up(angle, False, to_course, tws)
    out["tw"] = {"TWA_orig": to_course, "TWS_orig": tws, "TWD_orig": twd}
    out["up"] = {"TWA_upwash": w.wrap180(to_course + a), "TWS_upwash": tws + look_up(speed, True, to_course, tws),
                 "TWD_upwash": (twd + a) % 360.0}
    json.dump(out, sys.stdout)


def write(mode, path, text):
    data = text.replace("\\n", "\n").replace("\\t", "\t")
    if mode == "inplace":
        with open(path, "w") as f:
            f.write(data)
    elif mode == "replace":
        tmp = path + ".editor-tmp"
        with open(tmp, "w") as f:
            f.write(data)
        os.replace(tmp, path)
    elif mode == "copy":
        os.remove(path)
        with open(path, "w") as f:
            f.write(data)
    else:
        raise SystemExit("unknown mode " + mode)


def main():
    if sys.argv[1] == "send":
        send(int(sys.argv[2]), int(sys.argv[3]), *sys.argv[4:8])
    elif sys.argv[1] == "write":
        write(sys.argv[2], sys.argv[3], sys.argv[4])
    elif sys.argv[1] == "rows":
        print(t.read(sys.argv[2], sys.argv[3]))


main()
