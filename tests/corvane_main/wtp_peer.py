#!/usr/bin/python3
"""A B&G WTP processor on a test bus hub, as far as its serial ports go.

usage: wtp_peer.py HUB_SOCKET SOURCE_ADDRESS MODEL_ID SERIAL [CONFIRM_COM1 [CONFIRM_COM2]]

Joins the hub (a Unix sequenced-packet socket, one 16-byte Linux can_frame
per datagram), prints "joined", then until the hub goes:
  - claims SOURCE_ADDRESS (PGN 60928: manufacturer 381, class 25,
    function 130) and sends its product information (126996, MODEL_ID and
    SERIAL) every 0.5 s;
  - hears the port configuration requests (130823, B&G layout) addressed to
    it or to 255 and prints "request PORT DEST BAUD DATA STOP PARITY
    PROTOCOL MODE FROM TIME"; the CONFIRM_COM1-th request of COM1 (and from
    then on every one; 0 never) is answered with a port report (65280: "Port"
    and its settings), printed "report PORT TIME"; CONFIRM_COM2 likewise;
  - sends serial data received on COM1 (130822 to 255, port 0): "line N\\r\\n"
    every 0.2 s, printed "sent N TIME";
  - hears serial data for its ports (130822 addressed to it or to 255) and
    prints "serial PORT DEST MODE LENGTH HEX FROM TIME".
"SerialData" is a byte count followed by the bytes.
TIME is monotonic seconds. Fast packets are reassembled per source and PGN.
"""
import socket
import struct
import sys
import time

CAN_EFF_FLAG = 0x80000000
CAN_EFF_MASK = 0x1FFFFFFF
BANDG = bytes([0x7D, 0x99])  # manufacturer 381, industry 4 (marine)


def say(text):
    print(text, flush=True)


def can_id(priority, pgn, source, dest=255):
    if (pgn >> 8) & 0xFF < 240:
        pgn = (pgn & 0x3FF00) | dest
    return CAN_EFF_FLAG | (priority << 26) | (pgn << 8) | source


def single(priority, pgn, source, payload):
    return [struct.pack("<IB3x8s", can_id(priority, pgn, source), len(payload), payload.ljust(8, b"\xff"))]


def fast(priority, pgn, source, payload, seq):
    ident = can_id(priority, pgn, source)
    chunks = [bytes([(seq << 5) & 0xE0, len(payload)]) + payload[:6]]
    rest, n = payload[6:], 1
    while rest:
        chunks.append(bytes([((seq << 5) & 0xE0) | n]) + rest[:7])
        rest, n = rest[7:], n + 1
    return [struct.pack("<IB3x8s", ident, 8, c.ljust(8, b"\xff")) for c in chunks]


def name(unique):
    value = (unique & 0x1FFFFF) | (381 << 21) | (130 << 40) | (25 << 49) | (4 << 60) | (1 << 63)
    return struct.pack("<Q", value)


def text32(s):
    return s.encode("ascii")[:32].ljust(32, b" ")


class Reassembly:
    def __init__(self):
        self.parts = {}

    def add(self, key, data):
        """The whole payload once its last frame is in, else None."""
        counter = data[0] & 0x1F
        if counter == 0:
            self.parts[key] = [data[1], bytearray(data[2:8])]
        elif key in self.parts:
            self.parts[key][1] += data[1:8]
        else:
            return None
        length, got = self.parts[key]
        if len(got) >= length:
            del self.parts[key]
            return bytes(got[:length])
        return None


def main():
    path, source, model, serial = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    confirm = [int(sys.argv[5]) if len(sys.argv) > 5 else 1, int(sys.argv[6]) if len(sys.argv) > 6 else 1]
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    sock.connect(path)
    sock.settimeout(0.05)
    say("joined")
    product = (struct.pack("<HH", 2100, 4242) + text32(model) + text32("1.0") + text32("A") + text32(serial) +
               bytes([1, 2]))
    requests = [0, 0]
    seq = 0
    announce = 0.0
    line_at, line = 0.0, 0
    fp = Reassembly()
    while True:
        try:
            now = time.monotonic()
            out = []
            if now >= announce:
                out += single(6, 60928, source, name(4711))
                out += fast(6, 126996, source, product, seq)
                seq = (seq + 1) & 7
                announce = now + 0.5
            if now >= line_at:
                line += 1
                data = ("line %d\r\n" % line).encode()
                out += fast(3, 130822, source, BANDG + bytes([255, 0, 0, 0, len(data)]) + data, seq)
                seq = (seq + 1) & 7
                say("sent %d %.3f" % (line, now))
                line_at = now + 0.2
            for f in out:
                sock.send(f)
            try:
                raw = sock.recv(16)
            except socket.timeout:
                continue
            if not raw:
                return
            if len(raw) != 16:
                continue
            ident, dlc = struct.unpack("<IB", raw[:5])
            if not ident & CAN_EFF_FLAG:
                continue
            ident &= CAN_EFF_MASK
            pgn, sender = (ident >> 8) & 0x3FFFF, ident & 0xFF
            if pgn not in (130822, 130823):
                continue
            payload = fp.add((sender, pgn), raw[8:8 + dlc])
            if payload is None or payload[:2] != BANDG or payload[2] not in (source, 255):
                continue
            t = time.monotonic()
            if pgn == 130823 and len(payload) >= 11:
                port = payload[4]
                say("request %d %d %s %d %.3f" % (port, payload[2], " ".join(str(b) for b in payload[5:11]), sender, t))
                if port > 1:
                    continue
                requests[port] += 1
                if confirm[port] and requests[port] >= confirm[port]:
                    sock.send(single(6, 65280, source, BANDG + payload[4:10])[0])
                    say("report %d %.3f" % (port, time.monotonic()))
            elif pgn == 130822 and len(payload) >= 7:
                data = payload[7:7 + payload[6]]
                say("serial %d %d %d %d %s %d %.3f" % (payload[4], payload[2], payload[5], len(data), data.hex(),
                                                        sender, t))
        except InterruptedError:
            continue
        except OSError:  # the hub is gone
            return


if __name__ == "__main__":
    main()
