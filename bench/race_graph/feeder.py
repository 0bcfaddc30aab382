#!/usr/bin/python3
"""Feeds the race graph over loopback UDP, one sentence per datagram.

usage: feeder.py BASE_PORT CHAINS MODE
MODE "race": every chain (port BASE_PORT + chain) gets MWV, HDT, VHW and XDR
(12 transducers) at 25 Hz each and RMC at 5 Hz, spread evenly in time:
105 datagrams and 505 values a second per chain.
MODE "idle": one datagram every 5 s in all (0.2/s), the chains and sentence
kinds in turn.
Runs until SIGTERM or SIGINT, then prints "sent N datagrams V values".
"""
import math
import signal
import socket
import sys
import time

XDR = [("A", "MASTROT", "D"), ("A", "LEEWAY", "D"), ("A", "COURSE", "D"), ("A", "HEEL", "D"), ("A", "TRIM", "D"),
       ("C", "AIRT", "C"), ("P", "BARO", "B"), ("C", "WATT", "C"), ("N", "FORE", "N"), ("N", "AFT", "N"),
       ("A", "RUDDER", "D"), ("A", "KEEL", "D")]
BASE = [8.0, 2.5, 130.0, 15.0, 1.0, 21.0, 1.013, 18.0, 1200.0, 800.0, 2.0, 10.0]


def sentence(body):
    checksum = 0
    for ch in body.encode("ascii"):
        checksum ^= ch
    return ("$%s*%02X\r\n" % (body, checksum)).encode("ascii")


def make(kind, t, c):
    """The sentence `kind` of chain c at time t (s) and the number of values it carries."""
    w = math.sin(0.3 * t + c)
    if kind == "MWV":
        return sentence("IIMWV,%.1f,R,%.1f,N,A" % ((40 + 5 * w) % 360, 14 + 2 * w)), 2
    if kind == "HDT":
        return sentence("IIHDT,%.1f,T" % ((125 + 3 * w) % 360)), 1
    if kind == "VHW":
        h = (125 + 3 * w) % 360
        return sentence("VWVHW,%.1f,T,%.1f,M,%.2f,N,%.2f,K" % (h, (h + 2) % 360, 7 + w, (7 + w) * 1.852)), 4
    if kind == "XDR":
        fields = []
        for (i, (typ, name, unit)) in enumerate(XDR):
            fields += [typ, "%.3f" % (BASE[i] * (1 + 0.02 * math.sin(0.7 * t + i + c))), unit, name]
        return sentence("IIXDR," + ",".join(fields)), 12
    lat = 4807.038 + 0.001 * t
    secs = int(t) % 86400
    return sentence("GPRMC,%02d%02d%02d.00,A,%.3f,N,00131.000,W,%.1f,%.1f,230394,003.1,W" %
                    (secs // 3600, secs // 60 % 60, secs % 60, lat, 6.5 + w, (130 + 2 * w) % 360)), 6


def main():
    base, chains, mode = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    # One schedule period: 200 ms, in which each chain sends 5 of each 25 Hz
    # kind and one RMC, every event at its own offset.
    if mode == "race":
        period = 0.2
        events = []
        for c in range(chains):
            for k, kind in enumerate(("MWV", "HDT", "VHW", "XDR")):
                for n in range(5):
                    events.append((n * 0.04 + (c * 4 + k) * 0.04 / (4 * chains), c, kind))
            events.append(((c + 0.5) * period / chains, c, "RMC"))
        events.sort()
    else:
        kinds = ("MWV", "HDT", "VHW", "XDR", "RMC")
        period = 5.0 * chains * len(kinds)
        events = [(i * 5.0, i % chains, kinds[(i // chains) % len(kinds)]) for i in range(chains * len(kinds))]
    stop = []
    signal.signal(signal.SIGTERM, lambda *a: stop.append(1))
    signal.signal(signal.SIGINT, lambda *a: stop.append(1))
    start = time.monotonic()
    sent = values = 0
    turn = 0
    while not stop:
        for (offset, c, kind) in events:
            at = start + turn * period + offset
            delay = at - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            if stop:
                break
            data, n = make(kind, at - start, c)
            sock.sendto(data, ("127.0.0.1", base + c))
            sent += 1
            values += n
        turn += 1
    print("sent %d datagrams %d values" % (sent, values), flush=True)


if __name__ == "__main__":
    main()
