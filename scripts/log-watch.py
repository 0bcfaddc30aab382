#!/usr/bin/env python3
"""Reads the unit's log in the place of the local log collector: the lines
that corvane sends when it runs without --console.

    log-watch.py [--count N] [--match TEXT] [--then COMMAND] [--timeout S]

Listens on UDP 127.0.0.1:4660 and prints each line as --console shows it,
"[hh:mm:ss.mmm] - text" (the time of day in UTC). Each line comes as one
datagram: the 4 bytes "EVLK", the seconds and nanoseconds of the line's first
piece (two little-endian signed 32-bit numbers, real-time clock), the sender
symbol "-", the text, a zero byte and 7 bytes that carry nothing. What a
library writes on the working process's standard error comes as written,
without that header, and is printed as it is.

COMMAND (a shell command, its output thrown away) runs once the port is
bound. Without --count it prints until Ctrl-C. With --count it exits 0 after
N lines (only those holding TEXT with --match), 1 when they do not come
within S seconds (30). Exits 2 when the port is taken (another collector).
"""

import argparse
import socket
import struct
import subprocess
import sys
import time

COLLECTOR = ("127.0.0.1", 4660)
HEADER = struct.Struct("<4siic")


def line_of(datagram):
    if len(datagram) >= HEADER.size and datagram[:4] == b"EVLK":
        _, seconds, nanoseconds, symbol = HEADER.unpack_from(datagram)
        text = datagram[HEADER.size:].split(b"\0", 1)[0].decode("utf-8", "replace")
        day = time.strftime("%H:%M:%S", time.gmtime(seconds))
        return f"[{day}.{nanoseconds // 1000000:03d}] {symbol.decode('ascii', 'replace')} {text}"
    return datagram.decode("utf-8", "replace").rstrip("\n")


def main():
    parser = argparse.ArgumentParser(description="Reads the unit's log sent to the local log collector.")
    parser.add_argument("--count", type=int, help="lines to print, then exit (default: until Ctrl-C)")
    parser.add_argument("--match", help="print only lines that hold this")
    parser.add_argument("--then", help="shell command run once the collector's port is bound")
    parser.add_argument("--timeout", type=float, default=30.0, help="seconds to wait for --count lines (30)")
    args = parser.parse_args()

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        sock.bind(COLLECTOR)
    except OSError as e:
        print(f"cannot listen on {COLLECTOR[0]}:{COLLECTOR[1]}: {e}", file=sys.stderr)
        return 2
    if args.then:
        subprocess.run(args.then, shell=True, stdout=subprocess.DEVNULL)
    deadline = time.monotonic() + args.timeout
    printed = 0
    try:
        while args.count is None or printed < args.count:
            if args.count is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    print(f"{printed} of {args.count} lines in {args.timeout} s", file=sys.stderr)
                    return 1
                sock.settimeout(left)
            try:
                datagram = sock.recv(65565)
            except socket.timeout:
                continue
            for line in line_of(datagram).split("\n"):
                if args.match and args.match not in line or printed == args.count:
                    continue
                print(line, flush=True)
                printed += 1
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
