#!/usr/bin/python3
"""Runs the optimised corvane on the demo configuration while clients load
its web port, and prints how long the REST API takes to answer and what the
unit's memory did. Five shapes (--shape):

slow (the default): clients that never send a request, clients stalled
inside their header block and websocket subscribers hold connections.
  run.py [--idle 200] [--stalled 30] [--websockets 10] [--seconds 60]
Idle clients connect and send nothing; stalled ones send
"GET / HTTP/1.1\\r\\nHost: x\\r\\n" and nothing more. Both connect again as
soon as the unit drops them. The websockets subscribe to every value change
of the demo's 100 ms tick. Printed: per websocket the events received in
each tenth of the run (the fewest and the most); the drops of idle and
stalled connections. Run it once with --idle 0 --stalled 0 for the memory
the demo takes meanwhile without them.

framing: --stallers clients each send the header block of a POST and one
byte of its body, in one of the framings that servers may read differently
(Upgrade beside Content-Length, a chunked body, a signed Content-Length, two
Content-Length headers), then wait; each connects again as soon as the unit
answers or drops it. Printed: the answers they got (status lines, counted).
  run.py --shape framing [--stallers 25] [--seconds 30]

In both, GET /api/v1/version and GET /api/v1/data are asked every --every
seconds meanwhile (each on a connection of its own, as a browser without
keep-alive does): per route the count, median, 90th percentile and maximum
latency in ms, and failures.

burst: --burst clients connect at once and each send one GET
/api/v1/version, --rounds times; with --no-read they never read their
answers. Printed per round: the answers that came (when read) and when the
last came, and the time of a lone GET sent right after the burst's requests.
  run.py --shape burst [--burst 1000] [--rounds 3] [--no-read]

cycles: connections opened and closed at once (with a reset, so that the
client keeps no port waiting), --warm-cycles of them, then --cycles more.
Printed: the resident memory after the warm-up and after the cycles, and
the cycles per second.
  run.py --shape cycles [--cycles 300000] [--warm-cycles 30000]

frames: --clients websockets each announce one text frame of --frame-mib MiB
(a 64-bit length) and stream its payload as fast as the unit takes it, until
the unit closes the connection or the whole frame is sent (at most 10
websockets are open at once: more are refused). The working process's
resident memory is sampled every 0.1 s. Printed: its peak over the load, and
per client the status of the close it got (null: none) and the MiB of
payload it had sent by then.
  run.py --shape frames [--clients 4] [--frame-mib 100]

messages: for each shape of message (--kinds, default all: an array of
numbers, an array of texts, an object of many members, a text, a command
beside a large member, an identifier list), --rounds rounds of --clients
websockets at once (at most 10 are open at once) each send one message of
that shape of the largest size taken (262,144 bytes), wait until the unit
has read it (a ping answered) and close. The working process's resident
memory is sampled every 0.1 s. Printed per shape: the memory before, its
peak, after the rounds and --settle seconds later.
  run.py --shape messages --clients 10 [--rounds 3] [--settle 20] [--kinds numbers,ids]

Common: [--build DIR] [--warmup 30] (seconds after the API first answered,
as the demo's own memory grows at first) [--cpus 0,1] [--nofile N] (the
unit's limit on open files; the default is this process's). Printed as
JSON, with the resident memory of the working process when the load began
and at its end.
"""
import argparse
import asyncio
import json
import os
import resource
import shutil
import signal
import socket
import statistics
import struct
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


async def slow_client(port, start, answers, stop):
    """Connects, sends `start` and reads until the unit ends the connection,
    again and again; counts the answers by their status line."""
    while not stop.is_set():
        try:
            r, w = await asyncio.open_connection("127.0.0.1", port)
        except OSError:
            await asyncio.sleep(0.05)
            continue
        data = b""
        try:
            if start:
                w.write(start)
                await w.drain()
            data = await r.read()
        except OSError:
            pass
        w.close()
        line = data.split(b"\r\n", 1)[0].decode("latin-1") if data else "(closed without answer)"
        answers[line] = answers.get(line, 0) + 1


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


async def slow(args, port, pid, report):
    stop = asyncio.Event()
    idle_drops, stalled_drops = {}, {}
    ids = tick_var_ids(port)
    counts = [[] for _ in range(args.websockets)]
    tasks = [asyncio.create_task(subscriber(port, ids, counts[i], stop)) for i in range(args.websockets)]
    tasks += [asyncio.create_task(slow_client(port, b"", idle_drops, stop)) for _ in range(args.idle)]
    tasks += [asyncio.create_task(slow_client(port, b"GET / HTTP/1.1\r\nHost: x\r\n", stalled_drops, stop))
              for _ in range(args.stalled)]
    start = time.monotonic()
    report.update(await ask_meanwhile(args, port, start + args.seconds))
    report["rss_end_kib"] = rss_kib(pid)
    stop.set()
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    tenth = args.seconds / 10.0
    per_tenth = [[sum(1 for s in c if start + k * tenth <= s < start + (k + 1) * tenth) for k in range(10)]
                 for c in counts]
    report["websocket_events_per_tenth"] = {"fewest": min(min(p) for p in per_tenth),
                                            "most": max(max(p) for p in per_tenth)}
    report["idle_drops"] = sum(idle_drops.values())
    report["stalled_drops"] = sum(stalled_drops.values())


async def ask_meanwhile(args, port, stop_at):
    """GETs of the two routes every --every seconds until `stop_at`."""
    loop = asyncio.get_running_loop()
    latencies = {"/api/v1/version": [], "/api/v1/data": []}
    failures = {k: 0 for k in latencies}
    while time.monotonic() < stop_at:
        t = time.monotonic()
        for target in latencies:
            ok, ms = await loop.run_in_executor(None, get, port, target)
            latencies[target].append(ms)
            failures[target] += not ok
        await asyncio.sleep(max(0.0, args.every - (time.monotonic() - t)))
    out = {}
    for target, ms in latencies.items():
        ms_sorted = sorted(ms)
        out[target] = {"count": len(ms), "failed": failures[target],
                       "median_ms": round(statistics.median(ms), 1),
                       "p90_ms": round(ms_sorted[int(0.9 * (len(ms) - 1))], 1),
                       "max_ms": round(max(ms), 1)}
    return out


# A POST's header block and one byte of its body, in framings that servers
# may read differently.
FRAMINGS = [
    b"POST /api/v1/data HTTP/1.1\r\nHost: x\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n"
    b"Content-Length: 100\r\n\r\n{",
    b"POST /api/v1/data HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n{",
    b"POST /api/v1/data HTTP/1.1\r\nHost: x\r\nContent-Length: +100\r\n\r\n{",
    b"POST /api/v1/data HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\nContent-Length: 100\r\n\r\n{",
]


async def framing(args, port, pid, report):
    stop = asyncio.Event()
    answers = {}
    tasks = [asyncio.create_task(slow_client(port, FRAMINGS[i % len(FRAMINGS)], answers, stop))
             for i in range(args.stallers)]
    report.update(await ask_meanwhile(args, port, time.monotonic() + args.seconds))
    report["rss_end_kib"] = rss_kib(pid)
    stop.set()
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    report["staller_answers"] = answers


async def one_burst(args, port):
    """One round: the burst's clients connect at once and each send a GET;
    then a lone GET; then the burst's answers are read (unless --no-read)."""
    loop = asyncio.get_running_loop()
    request = b"GET /api/v1/version HTTP/1.1\r\nHost: x\r\n\r\n"
    t0 = time.monotonic()

    async def client():
        try:
            r, w = await asyncio.open_connection("127.0.0.1", port)
            w.write(request)
            await w.drain()
            return r, w
        except OSError:
            return None

    conns = await asyncio.gather(*[client() for _ in range(args.burst)])
    sent_ms = (time.monotonic() - t0) * 1000.0
    lone_ok, lone_ms = await loop.run_in_executor(None, get, port, "/api/v1/version")
    out = {"connected": sum(1 for c in conns if c), "sent_ms": round(sent_ms, 1),
           "lone_get_ok": lone_ok, "lone_get_ms": round(lone_ms, 1)}

    async def answer(c):
        if not c:
            return False, 0.0
        r, w = c
        try:
            data = await asyncio.wait_for(r.read(), 120)
        except (OSError, asyncio.TimeoutError):
            data = b""
        w.close()
        return data.startswith(b"HTTP/1.1 200"), time.monotonic()

    if args.no_read:
        await asyncio.sleep(5)
        for c in conns:
            if c:
                c[1].close()
        return out
    got = await asyncio.gather(*[answer(c) for c in conns])
    out["answered"] = sum(1 for ok, _ in got if ok)
    out["last_answer_ms"] = round((max(t for _, t in got) - t0) * 1000.0, 1)
    return out


async def burst(args, port, pid, report):
    report["rounds"] = []
    for _ in range(args.rounds):
        report["rounds"].append(await one_burst(args, port))
        await asyncio.sleep(3)
    report["rss_end_kib"] = rss_kib(pid)


def cycle(port, n):
    linger = struct.pack("ii", 1, 0)
    failed = 0
    for _ in range(n):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
        try:
            s.connect(("127.0.0.1", port))
        except OSError:
            failed += 1
        s.close()
    return failed


async def cycles(args, port, pid, report):
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, cycle, port, args.warm_cycles)
    await asyncio.sleep(3)  # the front's deadlines of the warm-up pass
    report["rss_after_warm_cycles_kib"] = rss_kib(pid)
    t0 = time.monotonic()
    report["failed_connects"] = await loop.run_in_executor(None, cycle, port, args.cycles)
    report["cycles_per_s"] = round(args.cycles / (time.monotonic() - t0))
    await asyncio.sleep(3)
    report["rss_end_kib"] = rss_kib(pid)
    report["rss_growth_over_cycles_kib"] = report["rss_end_kib"] - report["rss_after_warm_cycles_kib"]
    report["get_after"] = get(port, "/api/v1/version")[0]


HANDSHAKE = (b"GET /api/v1/dataloggersock HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")


async def read_frame(r):
    """The opcode and payload of the next frame the unit sends."""
    head = await r.readexactly(2)
    n = head[1] & 0x7f
    if n == 126:
        n = int.from_bytes(await r.readexactly(2), "big")
    elif n == 127:
        n = int.from_bytes(await r.readexactly(8), "big")
    return head[0] & 0x0f, await r.readexactly(n)


async def close_status(r):
    """The status of the first close frame the unit sends (None when the
    connection ends without one)."""
    try:
        while True:
            opcode, payload = await read_frame(r)
            if opcode == 0x8:
                return int.from_bytes(payload[:2], "big") if len(payload) >= 2 else None
    except (OSError, asyncio.IncompleteReadError):
        return None


async def huge_frame(port, size):
    """One websocket that announces a text frame of `size` bytes and streams
    its payload; the close status it got and the bytes it sent."""
    r, w = await asyncio.open_connection("127.0.0.1", port)
    w.write(HANDSHAKE)
    head = await r.readuntil(b"\r\n\r\n")
    if b" 101 " not in head.split(b"\r\n", 1)[0]:
        w.close()
        return {"refused": head.split(b"\r\n", 1)[0].decode("latin-1")}
    # Masked with a zero key: the payload goes as it is.
    w.write(bytes([0x81, 0x80 | 127]) + size.to_bytes(8, "big") + bytes(4))
    closed = asyncio.create_task(close_status(r))
    chunk = bytes(1 << 16)
    sent = 0
    try:
        while sent < size and not closed.done():
            n = min(len(chunk), size - sent)
            w.write(chunk[:n])
            await w.drain()
            sent += n
            await asyncio.sleep(0)  # the close is read as soon as it comes
    except OSError:
        pass
    try:
        status = await asyncio.wait_for(closed, 60)
    except asyncio.TimeoutError:
        status = None
    w.close()
    return {"close": status, "sent_mib": round(sent / 1048576.0, 2)}


class PeakRss:
    """The peak of the working process's resident memory, sampled every 0.1 s
    from its creation or its last reset() until stop()."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = rss_kib(pid)
        self.stopping = asyncio.Event()
        self.task = asyncio.create_task(self.sample())

    async def sample(self):
        while not self.stopping.is_set():
            self.peak = max(self.peak, rss_kib(self.pid))
            await asyncio.sleep(0.1)

    def reset(self):
        self.peak = rss_kib(self.pid)
        return self.peak

    async def stop(self):
        self.stopping.set()
        await self.task
        return max(self.peak, rss_kib(self.pid))


async def frames(args, port, pid, report):
    sampler = PeakRss(pid)
    size = args.frame_mib << 20
    report["clients"] = await asyncio.gather(*[huge_frame(port, size) for _ in range(args.clients)])
    report["rss_peak_kib"] = await sampler.stop()
    report["rss_peak_growth_mib"] = round((report["rss_peak_kib"] - report["rss_start_kib"]) / 1024.0, 1)
    await asyncio.sleep(3)
    report["rss_end_kib"] = rss_kib(pid)
    report["get_after"] = get(port, "/api/v1/version")[0]


LARGEST = 262144


def largest(head, item, tail):
    """The longest text of head, items separated by commas, and tail the unit
    takes as one message; item(i) is the i-th item."""
    parts, size, i = [head], len(head) + len(tail), 0
    while True:
        nxt = ("," if i else "") + item(i)
        if size + len(nxt) > LARGEST:
            break
        parts.append(nxt)
        size += len(nxt)
        i += 1
    return ("".join(parts) + tail).encode()


MESSAGES = {
    "numbers": lambda: largest("[", lambda i: "0", "]"),
    "texts": lambda: largest("[", lambda i: '"abc"', "]"),
    "members": lambda: largest("{", lambda i: '"k%d":0' % i, "}"),
    "text": lambda: b'"' + b"x" * (LARGEST - 2) + b'"',
    "beside": lambda: largest('{"subscribe":"decimals-changed","more":[', lambda i: "0", "]}"),
    "ids": lambda: largest('{"subsc-data-value-changed":[', lambda i: str(i % 20000), "]}"),
}


def ws_frame(opcode, payload):
    """A masked client frame (a zero key: the payload goes as it is)."""
    n = len(payload)
    if n < 126:
        head = bytes([0x80 | opcode, 0x80 | n])
    elif n < 65536:
        head = bytes([0x80 | opcode, 0x80 | 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([0x80 | opcode, 0x80 | 127]) + n.to_bytes(8, "big")
    return head + bytes(4) + payload


async def one_message(port, message):
    """A websocket that sends `message`, waits for the answer to a ping sent
    after it (the unit has then read the message) and closes. True when the
    pong came."""
    try:
        r, w = await asyncio.open_connection("127.0.0.1", port)
    except OSError:
        return False
    try:
        w.write(HANDSHAKE)
        head = await r.readuntil(b"\r\n\r\n")
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            return False
        w.write(ws_frame(0x1, message) + ws_frame(0x9, b"read"))
        await w.drain()
        while True:
            opcode, payload = await asyncio.wait_for(read_frame(r), 60)
            if opcode == 0xA and payload == b"read":
                break
            if opcode == 0x8:
                return False
        w.write(ws_frame(0x8, b"\x03\xe8"))
        await w.drain()
        await asyncio.wait_for(r.read(), 10)
        return True
    except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError):
        return False
    finally:
        w.close()


async def messages(args, port, pid, report):
    sampler = PeakRss(pid)
    report["kinds"] = {}
    for kind in args.kinds.split(","):
        message = MESSAGES[kind]()
        before = sampler.reset()
        read = 0
        for _ in range(args.rounds):
            got = await asyncio.gather(*[one_message(port, message) for _ in range(args.clients)])
            read += sum(got)
        after = rss_kib(pid)
        await asyncio.sleep(args.settle)
        settled = rss_kib(pid)
        report["kinds"][kind] = {"bytes": len(message), "read": read, "rss_before_kib": before,
                                 "peak_growth_mib": round((sampler.peak - before) / 1024.0, 1),
                                 "growth_after_mib": round((after - before) / 1024.0, 1),
                                 "growth_settled_mib": round((settled - before) / 1024.0, 1)}
    await sampler.stop()
    report["rss_end_kib"] = rss_kib(pid)
    report["get_after"] = get(port, "/api/v1/version")[0]


SHAPES = {"slow": slow, "framing": framing, "burst": burst, "cycles": cycles, "frames": frames,
          "messages": messages}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--shape", choices=sorted(SHAPES), default="slow")
    ap.add_argument("--build", default=os.path.join(TREE, "build"))
    ap.add_argument("--idle", type=int, default=200)
    ap.add_argument("--stalled", type=int, default=30)
    ap.add_argument("--websockets", type=int, default=10)
    ap.add_argument("--stallers", type=int, default=25)
    ap.add_argument("--burst", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--no-read", action="store_true")
    ap.add_argument("--cycles", type=int, default=300000)
    ap.add_argument("--warm-cycles", type=int, default=30000)
    ap.add_argument("--clients", type=int, default=4)
    ap.add_argument("--frame-mib", type=int, default=100)
    ap.add_argument("--kinds", default=",".join(MESSAGES))
    ap.add_argument("--settle", type=float, default=20)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--every", type=float, default=0.25)
    ap.add_argument("--warmup", type=float, default=30)
    ap.add_argument("--cpus", default="")
    ap.add_argument("--nofile", type=int, default=0)
    args = ap.parse_args()
    # The clients of a burst need descriptors of their own.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 2 * args.burst + 256)), hard))
    unit_limit = None
    if args.nofile:
        unit_limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (args.nofile, hard))  # noqa: E731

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
        unit = subprocess.Popen(cmd, env=env, stdout=log, stderr=subprocess.STDOUT, preexec_fn=unit_limit)
        try:
            pid = worker_pid(unit.pid)
            for _ in range(600):
                if get(port, "/api/v1/version", 1.0)[0]:
                    break
                time.sleep(0.1)
            time.sleep(args.warmup)
            report = {"shape": args.shape, "rss_start_kib": rss_kib(pid)}
            report.update({k: getattr(args, k) for k in {
                "slow": ("idle", "stalled", "websockets", "seconds"), "framing": ("stallers", "seconds"),
                "burst": ("burst", "rounds", "no_read"), "cycles": ("cycles", "warm_cycles"),
                "frames": ("clients", "frame_mib"), "messages": ("clients", "rounds", "settle")}[args.shape]})
            asyncio.run(SHAPES[args.shape](args, port, pid, report))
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
