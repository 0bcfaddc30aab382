#!/usr/bin/python3
"""Optical interrogator simulator for the "hyperion" node.

usage: hyperion_sim.py <address> <port> <scenario.json> <record file>

Listens on <address>:<port> (any 127.0.0.N works on Linux) and answers the
unit's line protocol over TCP. Every line ends with "\\n"; a request gets one
reply, "OK" (its payload after one blank) or "ERR <number> <message>":

  SERIAL            OK <serial number>
  VERSION           OK <firmware>\\t<FPGA version>
  SPEEDS            OK <speed> <speed> ...
  SPEED             OK <current scan speed>
  CHANNELS          OK <channel count>
  HARDWARE          OK <hardware text: "#"-separated fields, the model second>
  ACTIVE <p> ...    OK (the ports to acquire)
  STREAM <divider>  OK, then one line per peak set on this connection:
                    PEAKS <port>=<nm>,<nm>,...;<port>=...
  STOP              OK, after the last PEAKS line
  SPECTRUM <port>   OK <start nm> <increment nm> <sample> <sample> ...

The unit asks raw spectra on a second connection, so both can run at once.

The scenario file (JSON, read again whenever it changes) says what the
instrument is and does; every key is optional:
  "refuse": true        the listening socket is closed (connections refused)
  "serial", "fw", "fpga", "hardware" (default "HYP#SI155#A"), "speeds",
  "speed" (0 on request), "channels" (default 4)
  "peaks": [{"<port>": [nm, ...], ...}, ...]  peak sets, sent in turn
  "rate": peak sets per second (default 50)
  "dropAfter": n        a streaming connection is closed after n sets sent
                        since its ACTIVE request
  "spectrumLength": n, "spectrumStart", "spectrumIncr"   raw spectra
The divider of STREAM is recorded, not applied to the rate.

The record file gets one JSON object per line for what was asked and done,
with its time "t" (seconds, monotonic clock): listening, connect, stream
(with "divider"), active (with "ports"), stop, drop, closed, spectrum (with
"port").
"""
import ctypes
import json
import os
import select
import socket
import sys
import threading
import time

ADDRESS, PORT, SCENARIO, RECORD = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]

record_lock = threading.Lock()
scenario_lock = threading.Lock()
cached = {"text": None, "value": {}}


def record(event, **fields):
    fields["event"] = event
    fields["t"] = round(time.monotonic(), 4)
    with record_lock, open(RECORD, "a") as out:
        out.write(json.dumps(fields) + "\n")


def scenario():
    # Read whole each time: two scenarios written within one clock tick
    # carry the same modification time, so a time stamp would miss the second.
    with scenario_lock:
        try:
            with open(SCENARIO, "rb") as f:
                text = f.read()
            if text != cached["text"]:
                cached["value"] = json.loads(text)
                cached["text"] = text
        except (OSError, ValueError):
            pass  # a file being rewritten: the last one read holds
        return cached["value"]


def peaks_line(peak_set):
    groups = []
    for port, values in sorted(peak_set.items(), key=lambda kv: int(kv[0])):
        groups.append("%d=%s" % (int(port), ",".join(repr(float(v)) for v in values)))
    return "PEAKS " + ";".join(groups) if groups else "PEAKS"


class Client:
    def __init__(self, conn):
        self.conn = conn
        self.send_lock = threading.Lock()
        self.stream_stop = None
        self.stream_thread = None
        self.dropped = False
        self.active = threading.Event()

    def send(self, line):
        with self.send_lock:
            self.conn.sendall((line + "\n").encode())

    def stream(self, stop):
        sent = 0
        since_active = 0
        while not stop.is_set():
            sc = scenario()
            sets = sc.get("peaks", [])
            drop_after = sc.get("dropAfter", 0)
            if drop_after and since_active >= drop_after:
                record("drop")
                self.dropped = True
                try:
                    self.conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                return
            try:
                self.send(peaks_line(sets[sent % len(sets)]) if sets else "PEAKS")
            except OSError:
                return
            sent += 1
            since_active += self.active.is_set()
            stop.wait(1.0 / float(sc.get("rate", 50)))

    def end_stream(self):
        if self.stream_thread:
            self.stream_stop.set()
            self.stream_thread.join()
            self.stream_thread = None

    def answer(self, line):
        sc = scenario()
        words = line.split()
        cmd = words[0] if words else ""
        if cmd == "SERIAL":
            return "OK " + sc.get("serial", "SIM-0001")
        if cmd == "VERSION":
            return "OK %s\t%s" % (sc.get("fw", "2.4.1"), sc.get("fpga", "1.7"))
        if cmd == "SPEEDS":
            return "OK " + " ".join(str(s) for s in sc.get("speeds", [1000, 5000]))
        if cmd == "SPEED":
            return "OK %d" % sc.get("speed", 1000)
        if cmd == "CHANNELS":
            return "OK %d" % sc.get("channels", 4)
        if cmd == "HARDWARE":
            return "OK " + sc.get("hardware", "HYP#SI155#A")
        if cmd == "ACTIVE":
            record("active", ports=[int(w) for w in words[1:]])
            self.active.set()
            return "OK"
        if cmd == "STREAM" and len(words) == 2:
            record("stream", divider=int(words[1]))
            self.end_stream()
            self.send("OK")
            self.stream_stop = threading.Event()
            self.stream_thread = threading.Thread(target=self.stream, args=(self.stream_stop,), daemon=True)
            self.stream_thread.start()
            return None
        if cmd == "STOP":
            self.end_stream()
            record("stop")
            return "OK"
        if cmd == "SPECTRUM" and len(words) == 2:
            port = int(words[1])
            record("spectrum", port=port)
            n = sc.get("spectrumLength", 0)
            samples = " ".join(str((i * 7 + port * 1000) % 65536) for i in range(n))
            return "OK %r %r %s" % (float(sc.get("spectrumStart", 1510.0)), float(sc.get("spectrumIncr", 0.005)),
                                    samples)
        return "ERR 9 unknown request " + cmd

    def run(self):
        record("connect")
        reader = self.conn.makefile("rb")
        try:
            for raw in reader:
                reply = self.answer(raw.decode(errors="replace").strip())
                if reply is not None:
                    self.send(reply)
        except OSError:
            pass
        finally:
            self.end_stream()
            if not self.dropped:
                record("closed")
            self.conn.close()


def main():
    # Ends with whoever started it (a test that failed hard included).
    try:
        ctypes.CDLL("libc.so.6").prctl(1, 9)  # PR_SET_PDEATHSIG, SIGKILL
    except OSError:
        pass
    listener = None
    while True:
        if scenario().get("refuse"):
            if listener:
                listener.close()
                listener = None
            time.sleep(0.05)
            continue
        if listener is None:
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind((ADDRESS, PORT))
            listener.listen(8)
            record("listening")
        ready, _, _ = select.select([listener], [], [], 0.05)
        if ready:
            conn, _ = listener.accept()
            threading.Thread(target=Client(conn).run, daemon=True).start()


main()
