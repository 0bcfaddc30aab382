#!/usr/bin/python3
"""Batteries on a test bus hub: Williamson packs and Brentronics smart batteries.

usage: can_battery_sim.py HUB_SOCKET CONFIG_JSON [--control FILE]

CONFIG_JSON:
  {"packs": [{"id": 3, "main": [8 bytes], "aux": [7 bytes]}, ...],
   "batteries": [{"address": 0x21, "serial": 1234, "firmware": [6 bytes],
                  "registers": {"9": 25100, ...}, "status_pgn": 0xFED0,
                  "status_delay": 0, "status_period": 0.3, "after": 0x21,
                  "unsolicited": false}, ...],
   "status_period": 0.3}

Joins the hub (a Unix sequenced-packet socket, one 16-byte Linux can_frame
per datagram) and prints "joined". Then, until the hub goes:
  - a pack answers a remote request of standard identifier 0xFF + its id:
    length 8 with its "main" bytes, length 7 with its "aux" bytes, as a data
    frame of the same identifier; it prints "rtr ID LENGTH TIME" for every
    remote request it sees (ID in hex, TIME monotonic seconds);
  - a battery broadcasts its status PGN (0xFED0 by default) from its address
    every status_period seconds (its own, or the common one), from
    status_delay seconds after its start, or only once the serial number of
    the battery at address "after" was asked, and answers the J1939 requests (PGN 0xEF00)
    addressed to it: "00 00 FF FF FF FF FF 00" with its firmware bytes (code
    0 in byte 7), "01 00 code 01 00 02 FF code" with the register's 16 bits
    (little-endian; 0 when it has none) and the code in byte 7, from its
    address to the requester with PDU format 0xEF; it prints
    "req ADDRESS CODE FROM TIME" for each such request and "claim FROM TIME"
    for each address claim request (PGN 0xEA00);
  - an "unsolicited" battery also sends its Voltage (code 9) answer to 0x40
    every status_period, asked or not.
A --control file, read and removed when it appears, holds JSON
{"address": A, "registers": {"code": value, ...}}: the battery at A takes the
new values and prints "changed A".
"""
import argparse
import json
import os
import select
import socket
import struct
import sys
import time

CAN_EFF_FLAG = 0x80000000
CAN_RTR_FLAG = 0x40000000
CAN_EFF_MASK = 0x1FFFFFFF


def say(text):
    print(text, flush=True)


def frame(can_id, data):
    return struct.pack("<IB3x8s", can_id, len(data), bytes(data).ljust(8, b"\x00"))


def answer(source, dest, code, payload6):
    """A 0xEF00 answer: priority 6, PDU format 0xEF to `dest`."""
    can_id = CAN_EFF_FLAG | (6 << 26) | (0xEF << 16) | (dest << 8) | source
    return frame(can_id, bytes(payload6[:7]).ljust(7, b"\xff") + bytes([code]))


class Battery:
    def __init__(self, cfg):
        self.address = int(cfg["address"])
        self.serial = int(cfg["serial"])
        self.firmware = bytes(cfg.get("firmware", [1, 0, 2, 0, 3, 0]))
        self.registers = {int(k): int(v) for k, v in cfg.get("registers", {}).items()}
        self.registers[28] = self.serial
        self.status_pgn = int(cfg.get("status_pgn", 0xFED0))
        self.unsolicited = bool(cfg.get("unsolicited", False))
        self.speaks_at = time.monotonic() + float(cfg.get("status_delay", 0))
        self.period = float(cfg.get("status_period", 0))
        self.after = cfg.get("after")  # address whose serial number must be asked first
        self.serial_asked = False

    def status(self):
        can_id = CAN_EFF_FLAG | (6 << 26) | (self.status_pgn << 8) | self.address
        return frame(can_id, b"\x00" * 8)

    def register(self, code, dest):
        value = self.registers.get(code, 0) & 0xFFFF
        return answer(self.address, dest, code, struct.pack("<H", value) + b"\xff" * 5)

    def heard(self, can_id, data):
        if not can_id & CAN_EFF_FLAG or len(data) != 8:
            return []
        can_id &= CAN_EFF_MASK
        pf, ps, source = (can_id >> 16) & 0xFF, (can_id >> 8) & 0xFF, can_id & 0xFF
        if pf != 0xEF or ps != self.address:
            return []
        now = time.monotonic()
        if data[:2] == b"\x00\x00" and data[7] == 0:
            say("req %d 0 %d %.3f" % (self.address, source, now))
            return [answer(self.address, source, 0, self.firmware)]
        if data[0] == 1 and data[1] == 0 and data[2] == data[7]:
            say("req %d %d %d %.3f" % (self.address, data[2], source, now))
            if data[2] == 28:
                self.serial_asked = True
            return [self.register(data[2], source)]
        return []


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("hub")
    ap.add_argument("config")
    ap.add_argument("--control")
    args = ap.parse_args()
    with open(args.config) as f:
        cfg = json.load(f)
    packs = {0xFF + int(p["id"]): p for p in cfg.get("packs", [])}
    batteries = [Battery(b) for b in cfg.get("batteries", [])]
    period = float(cfg.get("status_period", 0.3))

    sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    sock.connect(args.hub)
    say("joined")
    while True:
        try:
            now = time.monotonic()
            if args.control and os.path.exists(args.control):
                with open(args.control) as f:
                    change = json.load(f)
                os.unlink(args.control)
                for b in batteries:
                    if b.address == int(change["address"]):
                        b.registers.update({int(k): int(v) for k, v in change["registers"].items()})
                        say("changed %d" % b.address)
            asked = {b.address for b in batteries if b.serial_asked}
            for b in batteries:
                if b.after is not None and int(b.after) not in asked:
                    continue
                if now >= b.speaks_at:
                    sock.send(b.status())
                    if b.unsolicited:
                        sock.send(b.register(9, 0x40))
                    b.speaks_at = now + (b.period or period)
            wait = min(b.speaks_at for b in batteries) - time.monotonic() if batteries else 0.2
            wait = max(0.0, wait)
            ready, _, _ = select.select([sock], [], [], max(0.0, min(wait, 0.2)))
            if not ready:
                continue
            raw = sock.recv(16)
            if not raw:
                return
            if len(raw) != 16:
                continue
            can_id, dlc = struct.unpack("<IB", raw[:5])
            data = raw[8:8 + min(dlc, 8)]
            if can_id & CAN_RTR_FLAG and not can_id & CAN_EFF_FLAG:
                ident = can_id & 0x7FF
                say("rtr %x %d %.3f" % (ident, dlc, time.monotonic()))
                pack = packs.get(ident)
                if pack and dlc in (7, 8):
                    sock.send(frame(ident, pack["main"] if dlc == 8 else pack["aux"]))
                continue
            if can_id & CAN_EFF_FLAG and ((can_id >> 8) & 0x3FF00) == 0xEA00:
                say("claim %d %.3f" % (can_id & 0xFF, time.monotonic()))
                continue
            for b in batteries:
                for out in b.heard(can_id, data):
                    sock.send(out)
        except InterruptedError:
            continue
        except (OSError, BrokenPipeError):  # the hub is gone
            return


if __name__ == "__main__":
    sys.exit(main())
