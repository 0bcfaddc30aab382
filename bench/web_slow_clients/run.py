#!/usr/bin/python3
"""Runs the optimised corvane on the demo configuration while clients that
never send a request, clients stalled inside their header block and
websocket subscribers hold connections, and prints how long the REST API
takes to answer and what the unit's memory did.

usage: run.py [--build DIR] [--idle 200] [--stalled 30] [--websockets 10]
              [--seconds 60] [--every 0.25] [--warmup 30] [--cpus 0,1]

Idle clients connect and send nothing; stalled ones send
"GET / HTTP/1.1\\r\\nHost: x\\r\\n" and nothing more. Both connect again as soon as
the unit drops them. The websockets subscribe to every value change of the
demo's 100 ms tick. Meanwhile GET /api/v1/version and GET /api/v1/data are
asked every --every seconds (each on a connection of its own, as a browser
without keep-alive does). Printed as JSON: per route the count, median, 90th
percentile and maximum latency in ms, and failures; per websocket the events
received in each tenth of the run (the fewest and the most); the resident
memory of the working process before the clients came (--warmup seconds
after the API first answered, as the demo's own memory grows at first) and
at the end; the drops of idle and stalled connections. Run it once with
--idle 0 --stalled 0 for the memory the demo takes meanwhile without them.
"""
import argparse
import asyncio
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TREE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "race_graph"))
from run import free_port, kib, status  # noqa: E402  (the race graph bench's helpers)


def rss_kib(pid):
    return kib(status(pid).get("VmRSS", "0 kB"))


def worker_pid(parent):
    """The working process: the parent's child."""
    for _ in range(200):
        try:
            with open("/proc/%d/task/%d/children" % (parent, parent)) as f:
                kids = f.read().split()
            if kids:
                return int(kids[0])
        except OSError:
            pass
        time.sleep(0.05)
    return parent


def exchange(port, target, timeout=60.0):
    """The reply to a GET of `target` on a connection of its own (b"" when
    none came), and the time it took in ms."""
    t0 = time.monotonic()
    data = b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % target).encode())
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
    except OSError:
        pass
    return data, (time.monotonic() - t0) * 1000.0


def get(port, target, timeout=60.0):
    data, ms = exchange(port, target, timeout)
    return data.startswith(b"HTTP/1.1 200"), ms


async def slow_client(port, start, counter, stop):
    while not stop.is_set():
        try:
            r, w = await asyncio.open_connection("127.0.0.1", port)
        except OSError:
            await asyncio.sleep(0.05)
            continue
        if start:
            w.write(start)
            await w.drain()
        try:
            await r.read()
        except OSError:
            pass
        w.close()
        counter[0] += 1


async def subscriber(port, var_ids, counts, stop):
    import websockets
    async with websockets.connect("ws://127.0.0.1:%d/api/v1/dataloggersock" % port, ping_interval=None,
                                  open_timeout=60) as ws:
        await ws.send(json.dumps({"subsc-data-value-changed": var_ids}))
        await ws.send(json.dumps({"subscribe": "data-value-changed"}))
        while not stop.is_set():
            try:
                m = await asyncio.wait_for(ws.recv(), 0.5)
            except asyncio.TimeoutError:
                continue
            if "data-value-changed" in m:
                counts.append(time.monotonic())


def tick_var_ids(port):
    data, _ = exchange(port, "/api/v1/data")
    values = json.loads(data.split(b"\r\n\r\n", 1)[1])
    return [v["id"] for v in values if "Tick" in v.get("groupName", "")][:4] or [0]


async def load(args, port, pid, report):
    stop = asyncio.Event()
    idle_drops, stalled_drops = [0], [0]
    ids = tick_var_ids(port)
    counts = [[] for _ in range(args.websockets)]
    tasks = [asyncio.create_task(subscriber(port, ids, counts[i], stop)) for i in range(args.websockets)]
    tasks += [asyncio.create_task(slow_client(port, b"", idle_drops, stop)) for _ in range(args.idle)]
    tasks += [asyncio.create_task(slow_client(port, b"GET / HTTP/1.1\r\nHost: x\r\n", stalled_drops, stop))
              for _ in range(args.stalled)]
    loop = asyncio.get_running_loop()
    latencies = {"/api/v1/version": [], "/api/v1/data": []}
    failures = {k: 0 for k in latencies}
    start = time.monotonic()
    end = start + args.seconds
    while time.monotonic() < end:
        t = time.monotonic()
        for target in latencies:
            ok, ms = await loop.run_in_executor(None, get, port, target)
            latencies[target].append(ms)
            failures[target] += not ok
        await asyncio.sleep(max(0.0, args.every - (time.monotonic() - t)))
    report["rss_end_kib"] = rss_kib(pid)
    stop.set()
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    for target, ms in latencies.items():
        ms_sorted = sorted(ms)
        report[target] = {"count": len(ms), "failed": failures[target],
                          "median_ms": round(statistics.median(ms), 1),
                          "p90_ms": round(ms_sorted[int(0.9 * (len(ms) - 1))], 1),
                          "max_ms": round(max(ms), 1)}
    tenth = args.seconds / 10.0
    per_tenth = [[sum(1 for s in c if start + k * tenth <= s < start + (k + 1) * tenth) for k in range(10)]
                 for c in counts]
    report["websocket_events_per_tenth"] = {"fewest": min(min(p) for p in per_tenth),
                                            "most": max(max(p) for p in per_tenth)}
    report["idle_drops"] = idle_drops[0]
    report["stalled_drops"] = stalled_drops[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(TREE, "build"))
    ap.add_argument("--idle", type=int, default=200)
    ap.add_argument("--stalled", type=int, default=30)
    ap.add_argument("--websockets", type=int, default=10)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--every", type=float, default=0.25)
    ap.add_argument("--warmup", type=float, default=30)
    ap.add_argument("--cpus", default="")
    args = ap.parse_args()

    d = tempfile.mkdtemp(prefix="corvane-webload-")
    try:
        shutil.copytree(os.path.join(TREE, "demo"), d + "/conf")
        for sub in ("dev", "var/log", "tmp"):
            os.makedirs(os.path.join(d, "device", sub), exist_ok=True)
        open(d + "/device/dev/ttyprintk", "w").close()
        port = free_port()
        with open(d + "/conf/corvane.conf") as f:
            conf = json.load(f)
        conf.setdefault("WebServer", {})["Port"] = str(port)
        with open(d + "/conf/corvane.conf", "w") as f:
            json.dump(conf, f)
        env = dict(os.environ, CORVANE_CONF=d + "/conf", CORVANE_ROOT=TREE,
                   CORVANE_NMEA_PLUGIN_DIR=os.path.join(args.build, "plugins"),
                   CORVANE_DEVICE_ROOT=d + "/device")
        cmd = [os.path.join(args.build, "corvane_main", "corvane"), "--console"]
        if args.cpus:
            cmd = ["taskset", "-c", args.cpus] + cmd
        log = open(d + "/corvane.log", "w")
        unit = subprocess.Popen(cmd, env=env, stdout=log, stderr=subprocess.STDOUT)
        try:
            pid = worker_pid(unit.pid)
            for _ in range(600):
                if get(port, "/api/v1/version", 1.0)[0]:
                    break
                time.sleep(0.1)
            time.sleep(args.warmup)
            report = {"rss_start_kib": rss_kib(pid), "idle": args.idle, "stalled": args.stalled,
                      "websockets": args.websockets, "seconds": args.seconds}
            asyncio.run(load(args, port, pid, report))
            report["rss_growth_mib"] = round((report["rss_end_kib"] - report["rss_start_kib"]) / 1024.0, 1)
            print(json.dumps(report, indent=1))
        finally:
            unit.send_signal(signal.SIGINT)
            try:
                unit.wait(30)
            except subprocess.TimeoutExpired:
                unit.kill()
    finally:
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
