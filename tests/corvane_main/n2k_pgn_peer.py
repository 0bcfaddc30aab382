#!/usr/bin/python3
"""A device that repeats a few PGNs on a test bus hub.

usage: n2k_pgn_peer.py HUB_SOCKET SOURCE_ADDRESS [PAYLOAD_FILE]
Reads lines "<pgn> <payload hex>" from standard input until it ends (or from
PAYLOAD_FILE, read again whenever it changes: a test changes what the device
says), joins the hub (a Unix sequenced-packet socket, one 16-byte Linux
can_frame per datagram), prints "sending", then sends every message to the
whole bus with priority 2 every 200 ms (payloads above 8 bytes as fast
packets) until the hub goes.
"""
import os
import socket
import struct
import sys
import time

CAN_EFF_FLAG = 0x80000000


def frames(pgn, source, payload, seq):
    can_id = CAN_EFF_FLAG | (2 << 26) | (pgn << 8) | source
    if len(payload) <= 8:
        chunks = [payload]
    else:
        chunks = [bytes([(seq << 5) & 0xE0, len(payload)]) + payload[:6]]
        rest, n = payload[6:], 1
        while rest:
            chunks.append(bytes([((seq << 5) & 0xE0) | n]) + rest[:7])
            rest, n = rest[7:], n + 1
    for c in chunks:
        data = c.ljust(8, b"\xff")
        yield struct.pack("<IB3x8s", can_id, len(c) if len(payload) <= 8 else 8, data)


def read(lines):
    messages = []
    for line in lines:
        parts = line.split()
        if len(parts) == 2:
            messages.append((int(parts[0]), bytes.fromhex(parts[1])))
    return messages


def main():
    path, source = sys.argv[1], int(sys.argv[2])
    follow = sys.argv[3] if len(sys.argv) > 3 else None
    stamp = None
    messages = [] if follow else read(sys.stdin)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    sock.connect(path)
    sock.setblocking(False)
    print("sending", flush=True)
    seq = 0
    while True:
        if follow:
            try:
                st = os.stat(follow)
                now = (st.st_ino, st.st_mtime_ns, st.st_size)
                if now != stamp:
                    with open(follow) as f:
                        messages, stamp = read(f), now
            except OSError:
                pass
        try:
            for pgn, payload in messages:
                for f in frames(pgn, source, payload, seq):
                    sock.send(f)
            seq = (seq + 1) & 7
            try:
                while True:  # drop what the bus says; an empty read: the hub is gone
                    if not sock.recv(16):
                        return
            except BlockingIOError:
                pass
        except OSError:
            return
        time.sleep(0.2)


if __name__ == "__main__":
    main()
