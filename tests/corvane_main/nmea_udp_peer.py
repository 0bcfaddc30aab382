#!/usr/bin/python3
"""Sends one NMEA 0183 sentence kind over UDP to 127.0.0.1 at a fixed rate.

usage: nmea_udp_peer.py PORT RATE_HZ BODY [VALUES]
BODY is the sentence between "$" and "*" with "{}" where a value goes; the
value counts up by one per sentence, so every sentence carries a new value,
or, with VALUES (numbers separated by commas), takes those values in turn.
Runs until killed.
"""
import socket
import sys
import time


def sentence(body):
    checksum = 0
    for ch in body.encode("ascii"):
        checksum ^= ch
    return "$%s*%02X\r\n" % (body, checksum)


def main():
    port, rate, body = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
    values = [float(v) for v in sys.argv[4].split(",")] if len(sys.argv) > 4 else None
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    period = 1.0 / rate
    start = time.monotonic()
    n = 0
    while True:
        value = values[n % len(values)] if values else 10 + n % 300
        text = sentence(body.format("%.1f" % value))
        sock.sendto(text.encode("ascii"), ("127.0.0.1", port))
        print(text.strip(), flush=True)
        n += 1
        delay = start + n * period - time.monotonic()
        if delay > 0:
            time.sleep(delay)


if __name__ == "__main__":
    main()
