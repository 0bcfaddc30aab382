#!/usr/bin/python3
"""An Enlight sensing server on ADDRESS:1853 for the tests.

usage: enlight_peer.py ADDRESS [options]
Answers the text commands of a client (one per line) with replies framed
by the 6-byte little-endian header (int32 size, uint8 type, uint8 status),
prints "listening", then "CMD <command>" for every command it reads, and
after "#SET_STREAMING_SENSOR_ENABLED 1" streams a record every 50 ms: a
double time stamp and one float per streamed sensor (sensor i, from 1,
reads i * 1.25 plus the record number * 1000).

options:
  --sensors N         streamed sensors S1..SN (10)
  --module-after K    "#GET_MODULE_CONNECTED" answers "0" K times first (0)
  --no-measurement    the properties table has no "Measurement Type" column
  --stream MODE       normal | extra (two floats too many) | big (size
                      9000) | negative (size -4) | closebody (a body cut
                      by a close) | stallheader (the second record of the
                      first stream stops after 3 header bytes for 1.5 s,
                      then goes on)
  --split             every header goes out in two pieces
  --fail COMMAND      COMMAND is answered with the status InvalidCommand
  --long-version      the version text fills the largest body, 8192 bytes
"""
import argparse
import socket
import struct
import threading
import time

KINDS = ["Strain", "Temperature", "Pressure", "Acceleration", "Displacement",
         "Wavelength", "Angle", "Custom", "Humidity", ""]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("address")
    p.add_argument("--sensors", type=int, default=10)
    p.add_argument("--module-after", type=int, default=0)
    p.add_argument("--no-measurement", action="store_true")
    p.add_argument("--stream", default="normal")
    p.add_argument("--split", action="store_true")
    p.add_argument("--fail", default="")
    p.add_argument("--long-version", action="store_true")
    a = p.parse_args()
    names = ["S%d" % (i + 1) for i in range(a.sensors)]
    state = {"module_queries": 0, "stalled": False}

    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((a.address, 1853))
    srv.listen(4)
    print("listening", flush=True)

    def send_header(conn, size, kind, status=0):
        header = struct.pack("<iBB", size, kind, status)
        if a.split:
            conn.sendall(header[:3])
            time.sleep(0.02)
            conn.sendall(header[3:])
        else:
            conn.sendall(header)

    def reply(conn, text, status=0):
        body = text.encode()
        send_header(conn, len(body), 0, status)
        conn.sendall(body)

    def stream(conn, stop):
        n = 0
        while not stop.is_set():
            n += 1
            values = [(i + 1) * 1.25 + n * 1000 for i in range(len(names))]
            if a.stream == "extra":
                values += [0.0, 0.0]
            body = struct.pack("<d", time.time()) + struct.pack("<%df" % len(values), *values)
            try:
                if a.stream == "big":
                    send_header(conn, 9000, 1)
                    conn.sendall(body)
                elif a.stream == "negative":
                    send_header(conn, -4, 1)
                    conn.sendall(body)
                elif a.stream == "stallheader" and n == 2 and not state["stalled"]:
                    state["stalled"] = True
                    header = struct.pack("<iBB", len(body), 1, 0)
                    conn.sendall(header[:3])
                    print("STALL", flush=True)
                    time.sleep(1.5)
                    conn.sendall(header[3:] + body)
                elif a.stream == "closebody":
                    send_header(conn, len(body), 1)
                    conn.sendall(body[:10])
                    time.sleep(0.05)
                    conn.shutdown(socket.SHUT_RDWR)
                    return
                else:
                    send_header(conn, len(body), 1)
                    conn.sendall(body)
            except OSError:
                return
            time.sleep(0.05)

    def serve(conn):
        stop = threading.Event()
        buf = b""
        with conn:
            while True:
                try:
                    chunk = conn.recv(4096)
                except OSError:
                    break
                if not chunk:
                    break
                buf += chunk
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    cmd = line.decode(errors="replace")
                    print("CMD " + cmd, flush=True)
                    try:
                        if cmd == a.fail:
                            reply(conn, "refused", status=4)
                        elif cmd == "#GET_ENLIGHT_VERSION":
                            reply(conn, "V" * 8192 if a.long_version else "Enlight 1.10.2")
                        elif cmd == "#GET_MODULE_CONNECTED":
                            state["module_queries"] += 1
                            reply(conn, "1" if state["module_queries"] > a.module_after else "0")
                        elif cmd in ("#GET_STREAMING_SENSOR_IDS", "#GET_SENSOR_IDS"):
                            reply(conn, " ".join(names) + (" Spare" if cmd == "#GET_SENSOR_IDS" else ""))
                        elif cmd == "#GET_SENSOR_PROPERTIES":
                            if a.no_measurement:
                                rows = ["Name\tGroup"] + ["%s\tg" % n for n in names]
                            else:
                                rows = ["Name\tGroup\tMeasurement Type\tNote"] + [
                                    "%s\tg\t%s\t" % (n, KINDS[i % len(KINDS)]) for i, n in enumerate(names)]
                            reply(conn, "\r\n".join(rows) + "\r\n")
                        elif cmd == "#SET_STREAMING_SENSOR_ENABLED 1":
                            reply(conn, "")
                            stop.clear()
                            threading.Thread(target=stream, args=(conn, stop), daemon=True).start()
                        elif cmd == "#SET_STREAMING_SENSOR_ENABLED 0":
                            stop.set()
                            reply(conn, "")
                        elif cmd.startswith("#"):
                            reply(conn, "OK")
                        else:
                            reply(conn, "", status=4)
                    except OSError:
                        break
        stop.set()

    while True:
        conn, _ = srv.accept()
        print("ACCEPT", flush=True)
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
