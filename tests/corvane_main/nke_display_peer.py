#!/usr/bin/python3
# A python3 peer of a unit whose "display_nke" writes to a "udp_out": it
# sends one JSON datagram of values to the unit's "udp_in" every 200 ms,
# receives the "$PNKEA" lines and builds each line itself with the numpy
# single-precision model of display_oracle.py. It prints one JSON object,
# {name: [line received, line built]}, once every channel was received, or
# what it has after 30 s.
#   nke_display_peer.py <udp_in port> <listen port>
import json
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'common', 'nodes', 'display'))
import display_oracle as model  # noqa: E402

VALUES = {'bsp': 12.34, 'heel': -1.25, 'dir': 370.4, 't': '12:30:15.250', 'big': 1e12, 'neg': -0.4}
CODES = {'XX_XX': 0, 'SXX_X': 17, 'XDIR': 5, 'XCHRONO': 11, 'XXXX': 1}
# name: channel, format, label, unit field (the first 7 characters of the
# unit name the function gives, of the fixed "deg", or a blank)
SHOWN = {'bsp': (3, 'XX_XX', 'BSP', 'NAUTICA'), 'heel': (4, 'SXX_X', 'heel', 'deg'),
         'dir': (5, 'XDIR', 'Directions', 'ANGULAR'), 't': (6, 'XCHRONO', 'Clock', ' '),
         'big': (7, 'XX_XX', 'Big', ' '), 'neg': (8, 'XXXX', 'Negative', ' ')}


def expected(name):
    channel, fmt, label, unit = SHOWN[name]
    v = VALUES[name]
    if isinstance(v, str):
        h, m, s = v.split(':')
        data = int(h) * 3600 + int(m) * 60 + int(float(s))
    else:
        data = model.nke(fmt, v)
    if data is None or not 0 <= data <= 64530:
        data = 65534
    return '$PNKEA,aa,%d,%d,%d,%s,%s\r\n' % (channel, CODES[fmt], data, label, unit)


def main():
    udp_in, listen = int(sys.argv[1]), int(sys.argv[2])
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.bind(('127.0.0.1', listen))
    rx.settimeout(0.2)
    tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    by_channel = {SHOWN[n][0]: n for n in SHOWN}
    got = {}
    deadline = time.monotonic() + 30
    while len(got) < len(SHOWN) and time.monotonic() < deadline:
        tx.sendto(json.dumps(VALUES).encode(), ('127.0.0.1', udp_in))
        try:
            line = rx.recv(4096).decode('latin-1')
        except socket.timeout:
            continue
        fields = line.split(',')
        if len(fields) > 2 and fields[2].isdigit() and int(fields[2]) in by_channel:
            got[by_channel[int(fields[2])]] = line
    print(json.dumps({n: [got.get(n, ''), expected(n)] for n in SHOWN}))


if __name__ == '__main__':
    main()
