#!/usr/bin/python3
"""Plays an inertial unit and an altimeter over UDP to 127.0.0.1.

usage: height_peer.py PORT
Sends JSON datagrams: {"k": "imu", "roll", "pitch" (degrees), "rollUnit",
"acc" [x, y, z] (m/s², what the unit reads at rest for that attitude),
"t" (monotonic seconds)} at 50 Hz and {"k": "alt", "h" (m)} at 10 Hz.
Each line of standard input is a JSON object that updates the stream's
settings: "roll", "pitch", "rollUnit", "h", "imu" (false stops the inertial
stream). Ends with its standard input.
"""
import json
import math
import socket
import sys
import threading
import time

REST = -9.802


def main():
    port = int(sys.argv[1])
    state = {"roll": 0.0, "pitch": 0.0, "rollUnit": "ANGULAR_DEGREES", "h": 1.2, "imu": True}
    lock = threading.Lock()
    done = threading.Event()

    def commands():
        for line in sys.stdin:
            if line.strip():
                with lock:
                    state.update(json.loads(line))
        done.set()

    threading.Thread(target=commands, daemon=True).start()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    start = time.monotonic()
    n = 0
    while not done.is_set():
        with lock:
            s = dict(state)
        now = time.monotonic()
        if s["imu"]:
            phi, theta = math.radians(s["roll"]), math.radians(s["pitch"])
            # At rest the unit reads REST along the vertical of the heading frame.
            up = [-math.sin(theta), math.cos(theta) * math.sin(phi), math.cos(theta) * math.cos(phi)]
            imu = {"k": "imu", "roll": s["roll"], "pitch": s["pitch"], "rollUnit": s["rollUnit"],
                   "acc": [REST * c for c in up], "t": now}
            sock.sendto(json.dumps(imu).encode(), ("127.0.0.1", port))
        if n % 5 == 0:
            sock.sendto(json.dumps({"k": "alt", "h": s["h"]}).encode(), ("127.0.0.1", port))
        n += 1
        time.sleep(max(0.0, start + n * 0.02 - time.monotonic()))


if __name__ == "__main__":
    main()
