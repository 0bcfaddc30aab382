#!/usr/bin/python3
"""A device that only claims an address on a test bus hub and then stays
silent: it answers no request.

usage: n2k_claim_peer.py HUB_SOCKET SOURCE_ADDRESS UNIQUE_NUMBER [REPEAT_S]
Joins the hub (a Unix sequenced-packet socket, one 16-byte Linux can_frame
per datagram), sends an ISO address claim (PGN 60928) to 255, prints
"claimed", then reads and drops whatever the hub sends until the hub goes.
With REPEAT_S the same claim goes again at that period, as a claim lost on
a busy machine would otherwise leave the device unseen; it changes nothing
for a listener that has it.
"""
import socket
import struct
import sys

CAN_EFF_FLAG = 0x80000000


def name(unique):
    # Manufacturer 2046, function 130, class 25, industry group 4, self-configurable.
    value = (unique & 0x1FFFFF) | (2046 << 21) | (130 << 40) | (25 << 49) | (4 << 60) | (1 << 63)
    return struct.pack("<Q", value)


def main():
    path, source, unique = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    repeat = float(sys.argv[4]) if len(sys.argv) > 4 else None
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    sock.connect(path)
    can_id = CAN_EFF_FLAG | (6 << 26) | (0xEEFF << 8) | source
    claim = struct.pack("<IB3x8s", can_id, 8, name(unique))
    sock.send(claim)
    print("claimed", flush=True)
    sock.settimeout(repeat)
    while True:
        try:
            try:
                if not sock.recv(16):
                    return
            except socket.timeout:
                sock.send(claim)
        except OSError:  # the hub is gone
            return


if __name__ == "__main__":
    main()
