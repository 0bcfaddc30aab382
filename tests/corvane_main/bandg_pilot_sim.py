#!/usr/bin/python3
"""A simulated B&G autopilot computer on a test bus hub.

usage: bandg_pilot_sim.py HUB_SOCKET [options]
  --address N        source address it claims (default 3)
  --unique N         unique number of its ISO name (default 4242)
  --heading DEG      heading to steer at start (default 100)
  --wind DEG         wind angle to steer at start (default 40)
  --mode M           heading | wind | standby at start (default heading)
  --period S         period of its 127237 and 65341 reports (default 0.2)
  --control FILE     a file of commands, read and removed when it appears:
                     "heading DEG", "wind DEG", "mode heading|wind|standby",
                     "silent", "talk", "param KEY VALUE"
  --modules DIR      node_modules holding @canboat/canboatjs
                     (default: tools/npm/node_modules of this tree)

Joins the hub (a Unix sequenced-packet socket, one 16-byte Linux can_frame
per datagram), claims its address (60928) and prints "claimed". Then it
reports, until the hub goes:
  127237 Heading/Track control: "Heading Control" while steering, with the
         heading to steer; "Main Steering" in standby (canboatjs encodes it);
  65341  its sailing mode and wind reference (B&G layout), every period;
  65305  its controller heartbeat, "AP group", "Autopilot B" and "Rudder B"
         in turn, every second.
It applies the 130850 events addressed to it or to everyone, in the B&G
layout (event 5 change reference, 1 standby, 2 heading, 3 wind, 6 tack,
4 Select_Me) and in the Simrad "AP command" layout that canboatjs decodes
(change course, standby, heading, wind): a change moves its target by the
event's angle, to starboard adding and to port subtracting; what reached it
before a report is in that report, as with a pilot on a real bus. It answers the
130845 parameter requests (B&G layout: 0x1nn request, 0x2nn set, 0x3nn
reply) from a small table, and prints a line per thing it did:
  "step Starboard 1.00268 -> 101.00268", "mode wind", "select_me 10",
  "request 0x1ff from 10", "reply 0x300 7.5 to 10", "silent", "talk".
SIGUSR1 makes it silent (it sends nothing, as a pilot that went off the
bus), SIGUSR2 makes it talk again; so do the "silent" and "talk" commands.
"""
import argparse
import json
import math
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import time

CAN_EFF_FLAG = 0x80000000
BANDG = 381
SIMRAD = 1857
MARINE = 4
FAST_PACKET_PGNS = {127237, 130845, 130850}  # sent as fast packets whatever their length

# Our own helper process: canboatjs encodes and decodes for us, one JSON line
# in, one line out.
CANBOAT_HELPER = r"""
const path = require('path')
const readline = require('readline')
const { toPgn, FromPgn } = require(path.join(process.argv[1], '@canboat/canboatjs'))
const parser = new FromPgn({ useCamel: true })
parser.on('warning', () => {})
parser.on('error', () => {})
const rl = readline.createInterface({ input: process.stdin })
rl.on('line', (line) => {
  let out = null
  try {
    const req = JSON.parse(line)
    if (req.op === 'enc') {
      out = Buffer.from(toPgn({ pgn: req.pgn, fields: req.fields })).toString('hex')
    } else {
      const m = parser.parseString(req.line)
      out = m && m.fields ? { id: m.id, fields: m.fields } : null
    }
  } catch (e) {
    out = null
  }
  process.stdout.write(JSON.stringify(out) + '\n')
})
rl.on('close', () => process.exit(0))
"""

PARAMETERS = {  # key of the reply (0x3nn) -> value
    0x300: 7.5,    # rudder gain
    0x301: 30.0,   # rudder limit
    0x302: 1.2,    # counter rudder
    0x308: 100.0,  # tack angle
    0x309: 8.0,    # tack time
    0x30A: 2,      # wind mode: true
}
BYTE_PARAMETERS = {0x30A, 0x30B, 0x30C, 0x30D, 0x30E, 0x30F, 0x310, 0x314}


def say(text):
    print(text, flush=True)


def proprietary_header(manufacturer):
    return struct.pack("<H", manufacturer | (3 << 11) | (MARINE << 13))


class Canboat:
    def __init__(self, modules):
        self.proc = subprocess.Popen(["node", "-e", CANBOAT_HELPER, modules], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)

    def ask(self, request):
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline() or "null")

    def encode(self, pgn, fields):
        out = self.ask({"op": "enc", "pgn": pgn, "fields": fields})
        return bytes.fromhex(out) if out else None

    def decode(self, pgn, source, dest, payload):
        line = "2026-01-01T00:00:00.000Z,2,%d,%d,%d,%d,%s" % (
            pgn, source, dest, len(payload), ",".join("%02x" % b for b in payload))
        return self.ask({"op": "dec", "line": line})


class Pilot:
    def __init__(self, args):
        self.address = args.address
        self.heading = args.heading % 360
        self.wind = args.wind
        self.auto = args.mode != "standby"
        self.wind_mode = args.mode == "wind"
        self.silent = False
        self.beat = 0
        self.seq = 0
        self.parameters = dict(PARAMETERS)
        self.partial = {}  # (source, pgn) -> [expected length, bytes, next frame]

    # ---- what it says ----
    def frames(self, pgn, payload, dest=255, prio=2):
        pf = (pgn >> 8) & 0xFF
        can_id = CAN_EFF_FLAG | (prio << 26) | (pgn << 8) | self.address
        if pf < 240:
            can_id = CAN_EFF_FLAG | (prio << 26) | ((pgn & 0x3FF00) << 8) | (dest << 8) | self.address
        if pgn not in FAST_PACKET_PGNS:
            yield struct.pack("<IB3x8s", can_id, len(payload), payload.ljust(8, b"\xff"))
            return
        seq = self.seq
        self.seq = (self.seq + 1) & 7
        chunks = [bytes([(seq << 5) & 0xE0, len(payload)]) + payload[:6]]
        rest, n = payload[6:], 1
        while rest:
            chunks.append(bytes([((seq << 5) & 0xE0) | n]) + rest[:7])
            rest, n = rest[7:], n + 1
        for c in chunks:
            yield struct.pack("<IB3x8s", can_id, 8, c.ljust(8, b"\xff"))

    def claim(self, unique):
        value = (unique & 0x1FFFFF) | (BANDG << 21) | (150 << 40) | (40 << 49) | (MARINE << 60) | (1 << 63)
        return self.frames(60928, struct.pack("<Q", value), prio=6)

    def heading_control(self, canboat):
        fields = {"steeringMode": "Heading Control" if self.auto else "Main Steering",
                  "turnMode": "Rudder limit controlled", "headingReference": "Magnetic",
                  "headingToSteerCourse": math.radians(self.heading)}
        payload = canboat.encode(127237, fields)
        return self.frames(127237, payload) if payload else iter(())

    def sailing_mode(self):
        angle = int(round(math.radians(self.wind) * 10000))
        payload = proprietary_header(BANDG) + b"\xff\xff" + bytes([1 if self.wind_mode else 0, 0xFF]) + \
            struct.pack("<h", max(-32768, min(32767, angle)))
        return self.frames(65341, payload, prio=6)

    def heartbeat(self):
        self.beat ^= 1
        payload = proprietary_header(BANDG) + bytes([100, 1 if self.beat else 2, 0]) + b"\xff\xff\xff"
        return self.frames(65305, payload, prio=6)

    def reply(self, key, dest):
        value = self.parameters.get(key, 0)
        body = bytes([value & 0xFF]) if key in BYTE_PARAMETERS else struct.pack("<f", float(value))
        payload = proprietary_header(BANDG) + bytes([dest]) + struct.pack("<H", key) + body
        say("reply 0x%x %g to %d" % (key, value, dest))
        return self.frames(130845, payload, prio=6)

    # ---- what it hears ----
    def change(self, direction, degrees):
        delta = degrees if direction == "Starboard" else -degrees
        if self.wind_mode:
            self.wind = (self.wind + delta + 180) % 360 - 180
            target = self.wind
        else:
            self.heading = (self.heading + delta) % 360
            target = self.heading
        say("step %s %.5f -> %.5f" % (direction, degrees, target))

    def set_mode(self, mode):
        self.auto = mode != "standby"
        if mode != "standby":
            self.wind_mode = mode == "wind"
        say("mode " + mode)

    def reassemble(self, source, pgn, data):
        if len(data) < 2:
            return None
        key = (source, pgn)
        if data[0] & 0x1F == 0:
            self.partial[key] = [data[1], bytearray(data[2:8]), 1]
        else:
            p = self.partial.get(key)
            if not p or data[0] & 0x1F != p[2]:
                return None
            p[1] += data[1:8]
            p[2] += 1
        p = self.partial[key]
        if len(p[1]) >= p[0]:
            del self.partial[key]
            return bytes(p[1][:p[0]])
        return None

    def bandg_event(self, payload, source):
        if len(payload) < 6 or payload[2] not in (self.address, 255) or payload[4] != 1:
            return
        event = payload[5]
        if event == 5 and len(payload) >= 9:
            direction = "Port" if payload[6] == 0 else "Starboard"
            self.change(direction, math.degrees(struct.unpack("<h", payload[7:9])[0] / 10000.0))
        elif event in (1, 2, 3):
            self.set_mode({1: "standby", 2: "heading", 3: "wind"}[event])
        elif event == 6:
            self.wind = -self.wind
            say("tack")
        elif event == 4:
            say("select_me %d" % source)

    def simrad_event(self, decoded, payload, source):
        if not decoded or len(payload) < 3 or payload[2] not in (self.address, 255):
            return
        ident, fields = decoded["id"], decoded["fields"]
        if ident == "simnetCommandApChangeCourse":
            self.change(fields.get("direction"), math.degrees(float(fields.get("angle", 0))))
        elif ident == "simnetCommandApStandby":
            self.set_mode("standby")
        elif ident == "simnetCommandApHeading":
            self.set_mode("heading")
        elif ident == "simnetCommandApWind":
            self.set_mode("wind")

    def parameter(self, payload, source):
        if len(payload) < 6 or payload[2] not in (self.address, 255):
            return iter(())
        key = struct.unpack("<H", payload[3:5])[0]
        say("request 0x%x from %d" % (key, source))
        if 0x200 <= key < 0x300 and len(payload) >= 6:
            rep = key + 0x100
            self.parameters[rep] = payload[5] if rep in BYTE_PARAMETERS else \
                struct.unpack("<f", payload[5:9])[0] if len(payload) >= 9 else 0
            return self.reply(rep, source)
        if 0x100 <= key < 0x1FF:
            return self.reply(key + 0x200, source)
        return iter(())

    def heard(self, frame, canboat):
        can_id, dlc, data = struct.unpack("<IB3x8s", frame)
        can_id &= 0x1FFFFFFF
        source = can_id & 0xFF
        pf = (can_id >> 16) & 0xFF
        pgn = (can_id >> 8) & (0x3FFFF if pf >= 240 else 0x3FF00)
        if pgn not in (130850, 130845):
            return iter(())
        payload = self.reassemble(source, pgn, data[:dlc])
        if payload is None or len(payload) < 2:
            return iter(())
        manufacturer = struct.unpack("<H", payload[:2])[0] & 0x7FF
        if pgn == 130845:
            return self.parameter(payload, source) if manufacturer == BANDG else iter(())
        if manufacturer == BANDG:
            self.bandg_event(payload, source)
        elif manufacturer == SIMRAD:
            self.simrad_event(canboat.decode(pgn, source, 255, payload), payload, source)
        return iter(())

    def command(self, line):
        words = line.split()
        try:
            if words[0] == "heading":
                self.heading = float(words[1]) % 360
            elif words[0] == "wind":
                self.wind = float(words[1])
            elif words[0] == "mode":
                self.set_mode(words[1])
            elif words[0] in ("silent", "talk"):
                self.silent = words[0] == "silent"
                say(words[0])
            elif words[0] == "param":
                self.parameters[int(words[1], 0)] = float(words[2])
        except (IndexError, ValueError):
            say("bad command " + line.strip())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("hub")
    ap.add_argument("--address", type=int, default=3)
    ap.add_argument("--unique", type=int, default=4242)
    ap.add_argument("--heading", type=float, default=100.0)
    ap.add_argument("--wind", type=float, default=40.0)
    ap.add_argument("--mode", default="heading", choices=["heading", "wind", "standby"])
    ap.add_argument("--period", type=float, default=0.2)
    ap.add_argument("--control")
    ap.add_argument("--modules", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                      "..", "..", "tools", "npm", "node_modules"))
    args = ap.parse_args()
    pilot = Pilot(args)
    canboat = Canboat(args.modules)

    def quiet(sig, _frame):
        pilot.silent = sig == signal.SIGUSR1
        say("silent" if pilot.silent else "talk")
    signal.signal(signal.SIGUSR1, quiet)
    signal.signal(signal.SIGUSR2, quiet)

    sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    sock.connect(args.hub)

    def put(frames):
        if pilot.silent:
            return
        for f in frames:
            sock.send(f)

    def hear(timeout):
        """Applies the frames waiting, or the first to come within `timeout`,
        and those behind it (a few hundred at most, so that a busy bus does
        not hold its reports back); False once the hub is gone."""
        for _ in range(500):
            if not select.select([sock], [], [], timeout)[0]:
                break
            frame = sock.recv(16)
            if not frame:
                return False
            if len(frame) == 16:
                put(pilot.heard(frame, canboat))
            timeout = 0
        return True

    put(pilot.claim(args.unique))
    say("claimed")
    next_report = next_beat = next_claim = time.monotonic()
    while True:
        now = time.monotonic()
        try:
            if args.control and os.path.exists(args.control):
                with open(args.control) as f:
                    lines = f.readlines()
                os.unlink(args.control)
                for line in lines:
                    if line.strip():
                        pilot.command(line)
            if now >= next_claim:
                put(pilot.claim(args.unique))
                next_claim = now + 5.0
            if now >= next_report:
                # What reached the pilot before it reports is in the report,
                # however late a loaded machine let it read.
                if not hear(0):
                    return
                put(pilot.heading_control(canboat))
                put(pilot.sailing_mode())
                next_report = now + args.period
            if now >= next_beat:
                put(pilot.heartbeat())
                next_beat = now + 1.0
            if not hear(max(0.0, min(next_report, next_beat) - time.monotonic())):
                return
        except InterruptedError:
            continue
        except (OSError, BrokenPipeError):  # the hub is gone
            return


if __name__ == "__main__":
    main()
