#!/usr/bin/python3
"""Sends the text of a file as one UDP datagram to 127.0.0.1 at a fixed rate,
as an instrument bus repeats its sensor and button states.

usage: foil_udp_peer.py PORT RATE_HZ FILE
FILE is read before each datagram; while it is missing or empty nothing is
sent. The test replaces it (write, then rename) to change the states.
Runs until killed.
"""
import socket
import sys
import time


def main():
    port, rate, path = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    period = 1.0 / rate
    start = time.monotonic()
    n = 0
    while True:
        try:
            with open(path, "rb") as f:
                text = f.read()
        except FileNotFoundError:
            text = b""
        if text:
            sock.sendto(text, ("127.0.0.1", port))
        n += 1
        delay = start + n * period - time.monotonic()
        if delay > 0:
            time.sleep(delay)


if __name__ == "__main__":
    main()
