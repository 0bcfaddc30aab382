#!/usr/bin/python3
"""Soaks the optimised corvane on the demo configuration under a sailor's
load, restarting it through the API at a fixed period, and prints what a
sailor would miss: cycle stalls, long input handling and values that never
reached the recording.

usage: run.py [--build DIR] [--minutes 40] [--restart-every 600] [--hz 25]
              [--websockets 10] [--rest 20] [--cpus LIST] [--keep DIR]
              [--backtraces] [--rec-root DIR --freeze-after S --freeze-for S]

The demo gets a "datalogger" node fed by the NMEA 0183 decoder and the true
wind, and the recording environment (HARDWARE_DATALOGGER true, current and
archive directories in a temporary tree; `mount` and `umount` are stand-ins
on PATH, so nothing of this machine is mounted); its listening ports are
moved to free ones. Meanwhile:
- the NMEA 0183 input gets MWV, VHW, HDT and XDR at --hz each and RMC at
  5 Hz; every VHW carries its own sequence number (speed in knots and km/h),
  so each one can be found again in the recording;
- the AIS input gets the reports of four vessels every 2 s;
- --websockets clients subscribe to every value change (again after each
  restart);
- --rest GET requests a second ask for values, nodes and status;
- POST /api/v1/restart every --restart-every seconds.
--cpus pins the unit (taskset). --rec-root puts the recordings on a
filesystem of its own (root only): --freeze-after S then freezes it
(fsfreeze) for --freeze-for seconds, S seconds after each start, as a flash
card that stops answering while it reorganises itself.

The cycle thread is watched from /proc: it sleeps once per cycle, so its
voluntary context switches count cycles, and when they stop for more than
300 ms that is a stall. Each stall is told apart by what the thread did
meanwhile: waiting for a processor (runqueue wait), its processor taken by
the hypervisor (steal time), or blocked outside its clock sleep (with
--backtraces, every thread's backtrace by gdb, once per start).

Printed as JSON: per start of the working process, the log's stall lines
("ThreadCycle is stuck", cycle ticks over 100 ms) with their time after
"APPLICATION STARTED", the stalls seen from /proc, the longest onInput and
script warnings, and the VHW sentences missing between the first and the
last one that start recorded, beside the datagrams its UDP socket dropped.
"""
import argparse
import asyncio
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
TREE = os.path.dirname(os.path.dirname(HERE))
PYTHON = "/usr/bin/python3"
sys.path.insert(0, os.path.join(TREE, "tests", "common", "nodes", "datalogger", "data"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "race_graph"))
import krf_read  # noqa: E402  (the recording tests' independent reader)
from feeder import sentence  # noqa: E402  (the race graph bench's helpers)
from run import CLK_TCK, free_port  # noqa: E402

VHW_WRAP = 500  # sequence numbers per step of the km/h field
STALL_MS = 300

LINE_TIME = re.compile(r"^\[(\d\d):(\d\d):(\d\d)\.(\d+)\]")


def vhw(seq):
    knots = 5.0 + (seq % VHW_WRAP) / 100.0
    kmh = float(seq // VHW_WRAP)
    return sentence("VWVHW,218.5,T,,M,%.2f,N,%.1f,K" % (knots, kmh))


def seq_of(knots, kmh):
    return int(round(kmh)) * VHW_WRAP + int(round((knots - 5.0) * 100.0))


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", 0))
    port = s.getsockname()[1]
    s.close()
    return port


# ---- the configuration ----

def make_conf(d, port, ports):
    """The demo with a recorder; the ports it listens on are `ports`
    (NMEA 0183, AIS, strain, bus sensors), free ones of this machine."""
    conf_dir = os.path.join(d, "conf")
    shutil.copytree(os.path.join(TREE, "demo"), conf_dir)
    with open(os.path.join(conf_dir, "corvane.json")) as f:
        topo = json.load(f)
    dl = {"node": "soak.dl", "targetPort": 0}
    listeners = {"demo.udp": ports["nmea"], "demo.aisudp": ports["ais"], "demo.sentea": ports["sentea"],
                 "demo.sirius": ports["sirius"]}
    for n in topo:
        if n.get("id") in listeners:
            n["localport"] = str(listeners[n["id"]])
        if n.get("id") in ("demo.decoder", "demo.wtrue"):
            for out in n["wires"]:
                out.append(dl)
    topo.append({"id": "soak.tab", "type": "tab", "label": "Soak", "disabled": False, "info": ""})
    topo.append({"id": "soak.dl", "type": "datalogger", "z": "soak.tab", "name": "Recorder", "revision": 20,
                 "wires": [[]]})
    with open(os.path.join(conf_dir, "corvane.json"), "w") as f:
        json.dump(topo, f)
    with open(os.path.join(conf_dir, "corvane.conf")) as f:
        conf = json.load(f)
    conf.setdefault("WebServer", {})["Port"] = str(port)
    with open(os.path.join(conf_dir, "corvane.conf"), "w") as f:
        json.dump(conf, f)
    return conf_dir


def stand_ins(d):
    """`mount` and `umount` that only say they cannot."""
    bin_dir = os.path.join(d, "bin")
    os.makedirs(bin_dir)
    for name in ("mount", "umount"):
        path = os.path.join(bin_dir, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\necho \"%s stand-in: $*\" >&2\nexit 32\n" % name)
        os.chmod(path, 0o755)
    return bin_dir


# ---- the load ----

def paced(rate, stop):
    """0, 1, 2... each at its time, `rate` a second, until `stop` is set."""
    start = time.monotonic()
    i = 0
    while not stop.is_set():
        delay = start + i / rate - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        yield i
        i += 1


class Feeder(threading.Thread):
    """NMEA 0183 at `hz` per kind, RMC at 5 Hz, AIS every 2 s."""

    def __init__(self, hz, ais_lines, ports):
        super().__init__(daemon=True)
        self.hz, self.ports = hz, ports
        self.ais = [line.encode() for line in ais_lines]
        self.stop = threading.Event()
        self.seq = 0

    def run(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        nmea = ("127.0.0.1", self.ports["nmea"])
        for tick in paced(self.hz, self.stop):
            sock.sendto(sentence("IIMWV,%.1f,R,%.1f,N,A" % (35.0 + 5.0 * ((tick % 40) / 40.0), 14.0)), nmea)
            sock.sendto(vhw(self.seq), nmea)
            self.seq += 1
            sock.sendto(sentence("IIHDT,%.1f,T" % (218.5 + (tick % 10) * 0.1)), nmea)
            sock.sendto(sentence("IIXDR,A,-3.5,D,LEEWAY,A,215.0,D,COURSE,A,8.0,D,MASTROT"), nmea)
            if tick % max(1, int(self.hz / 5)) == 0:
                secs = int(tick / self.hz) % 86400
                sock.sendto(sentence("GPRMC,%02d%02d%02d,A,4702.0000,N,00507.0000,W,6.5,212.0,010624,,,A" %
                                     (secs // 3600, secs // 60 % 60, secs % 60)), nmea)
            if tick % max(1, int(self.hz * 2)) == 0:
                for line in self.ais:
                    sock.sendto(line, ("127.0.0.1", self.ports["ais"]))


def http(port, method, target, timeout=5.0):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, target), method=method,
                                 data=b"" if method == "POST" else None)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read()
    except Exception:
        return 0, b""


class Rest(threading.Thread):
    TARGETS = ["/api/v1/data?gid=32", "/api/v1/data", "/api/v1/data?summary=true", "/api/v1/status",
               "/api/v1/nodes", "/api/v1/version"]

    def __init__(self, port, rate):
        super().__init__(daemon=True)
        self.port, self.rate = port, rate
        self.stop = threading.Event()
        self.ok = self.failed = 0

    def run(self):
        for i in paced(self.rate, self.stop):
            status, _ = http(self.port, "GET", self.TARGETS[i % len(self.TARGETS)], 2.0)
            if status == 200:
                self.ok += 1
            else:
                self.failed += 1


async def subscriber(port, stop, counts, i):
    """Subscribes to every value change, again after each restart, and counts
    the events until `stop` (a threading.Event) is set."""
    while not stop.is_set():
        try:
            status, body = await asyncio.get_running_loop().run_in_executor(None, http, port, "GET",
                                                                             "/api/v1/data", 2.0)
            ids = [v["id"] for v in json.loads(body)] if status == 200 else []
            if not ids:
                await asyncio.sleep(1.0)
                continue
            async with websockets.connect("ws://127.0.0.1:%d/api/v1/dataloggersock" % port,
                                          open_timeout=10, max_size=None) as ws:
                await ws.send(json.dumps({"subsc-data-value-changed": ids}))
                await ws.send(json.dumps({"subscribe": "data-value-changed"}))
                while not stop.is_set():
                    try:
                        await asyncio.wait_for(ws.recv(), 0.5)
                        counts[i] += 1
                    except asyncio.TimeoutError:
                        continue
        except Exception:
            await asyncio.sleep(1.0)


def websockets_thread(port, n, stop):
    """`n` subscribers on a thread of their own; their event counts."""
    counts = [0] * n

    async def main():
        await asyncio.gather(*(subscriber(port, stop, counts, i) for i in range(n)))

    threading.Thread(target=lambda: asyncio.run(main()), daemon=True).start()
    return counts


def freeze(mount_point, seconds):
    """The recording partition stops answering writes for `seconds`, as a
    flash card does while it reorganises itself."""
    subprocess.run(["fsfreeze", "--freeze", mount_point], check=True)
    try:
        time.sleep(seconds)
    finally:
        subprocess.run(["fsfreeze", "--unfreeze", mount_point], check=True)


# ---- watching the working process ----

def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def tasks(pid):
    """The thread ids of `pid`, in order; none once it has ended."""
    try:
        return sorted(os.listdir("/proc/%d/task" % pid), key=int)
    except OSError:
        return []


def thread_named(pid, name):
    for tid in tasks(pid):
        if read("/proc/%d/task/%s/comm" % (pid, tid)).strip() == name:
            return int(tid)
    return None


def snapshot(pid):
    """Every thread's name, state, kernel wait channel, system call and the
    top of its kernel stack."""
    out = []
    for tid in tasks(pid):
        base = "/proc/%d/task/%s/" % (pid, tid)
        stat = read(base + "stat")
        state = stat.rsplit(")", 1)[1].split()[0] if ")" in stat else "?"
        kernel = " < ".join(line.split()[-1].split("+")[0] for line in read(base + "stack").splitlines()[:4])
        out.append("%s %-16s %s %-24s %-40s %s" % (tid, read(base + "comm").strip(), state,
                                                  read(base + "wchan").strip(), read(base + "syscall").strip()[:40],
                                                  kernel))
    return out


def steal_ticks():
    """{cpu: steal ticks} from /proc/stat: time the hypervisor gave that
    virtual processor to someone else."""
    out = {}
    for line in read("/proc/stat").splitlines():
        f = line.split()
        if f and f[0].startswith("cpu") and f[0] != "cpu":
            out[int(f[0][3:])] = int(f[8])
    return out


class Watcher(threading.Thread):
    """Follows the working processes of the supervisor `parent`. The cycle
    thread sleeps once per cycle, so its voluntary context switches count its
    cycles: when they stop for more than STALL_MS, that is a stall. Each is
    told apart by what the thread did meanwhile: waiting for a processor
    (runqueue wait, from schedstat), its processor taken by the hypervisor
    (steal time), or blocked somewhere else than its clock sleep (state,
    system call and kernel stack, and with --backtraces every thread's stack)."""

    NANOSLEEP = "230"

    def __init__(self, parent, backtraces, out_dir, nmea_port):
        super().__init__(daemon=True)
        self.parent, self.backtraces, self.out_dir, self.nmea_port = parent, backtraces, out_dir, nmea_port
        self.stop = threading.Event()
        self.stalls = []
        self.udp_drops = {}  # pid -> drops of the NMEA 0183 socket
        self.first_seen = {}  # pid -> when its cycle thread was first seen

    def udp_drops_of(self, pid):
        inodes = set()
        try:
            for fd in os.listdir("/proc/%d/fd" % pid):
                link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
                if link.startswith("socket:["):
                    inodes.add(link[8:-1])
        except OSError:
            return None
        for line in read("/proc/net/udp").splitlines()[1:]:
            f = line.split()
            if len(f) > 12 and int(f[1].split(":")[1], 16) == self.nmea_port and f[9] in inodes:
                return int(f[12])
        return None

    def sample(self, pid, tid):
        base = "/proc/%d/task/%d/" % (pid, tid)
        status = read(base + "status")
        m = re.search(r"voluntary_ctxt_switches:\s+(\d+)", status)
        sched = read(base + "schedstat").split()
        stat = read(base + "stat")
        if not m or len(sched) < 2 or ")" not in stat:
            return None
        fields = stat.rsplit(")", 1)[1].split()
        return {"switches": int(m.group(1)), "wait_ns": int(sched[1]), "state": fields[0],
                "cpu": int(fields[36]), "syscall": read(base + "syscall").split()[:1]}

    def run(self):
        pid = tid = None
        last = None  # the sample where the cycle last moved
        stall = None
        backtraced = set()
        last_drops = 0.0
        while not self.stop.is_set():
            kids = children(self.parent)
            if not kids:
                pid = tid = None
                time.sleep(0.05)
                continue
            if kids[0] != pid:
                pid, tid, last, stall = kids[0], None, None, None
            if tid is None:
                tid = thread_named(pid, "ThreadCycle")
                if tid is None:
                    time.sleep(0.05)
                    continue
                self.first_seen.setdefault(pid, time.monotonic())
            now = time.monotonic()
            cur = self.sample(pid, tid)
            if cur is None:
                tid = None
                continue
            cur["t"], cur["steal"] = now, steal_ticks()
            if last is None or cur["switches"] != last["switches"]:
                if stall is not None:
                    ms = int((now - last["t"]) * 1000)
                    stall.update({"ms": ms, "runqueue_wait_ms": (cur["wait_ns"] - last["wait_ns"]) // 1000000,
                                  "steal_ms_on_its_cpu": int((cur["steal"].get(last["cpu"], 0) -
                                                              last["steal"].get(last["cpu"], 0)) * 1000 /
                                                             CLK_TCK),
                                  "steal_ms_max_cpu": int(max((cur["steal"][c] - last["steal"].get(c, 0))
                                                              for c in cur["steal"]) * 1000 / CLK_TCK)})
                    self.stalls.append(stall)
                last, stall = cur, None
            elif stall is None and (now - last["t"]) * 1000 > STALL_MS:
                stall = {"pid": pid, "after_start_s": round(last["t"] - self.first_seen.get(pid, last["t"]), 1),
                         "state": cur["state"], "syscall": cur["syscall"],
                         "in_clock_sleep": cur["syscall"] == [self.NANOSLEEP], "snapshot": snapshot(pid)}
                if self.backtraces and pid not in backtraced and cur["state"] in ("S", "D") \
                        and not stall["in_clock_sleep"]:
                    backtraced.add(pid)
                    path = os.path.join(self.out_dir, "backtrace-%d-%d.txt" % (pid, int(now)))
                    with open(path, "w") as f:
                        subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt"],
                                       stdout=f, stderr=subprocess.STDOUT, timeout=120)
                    stall["backtrace"] = path
            if now - last_drops > 1.0:
                d = self.udp_drops_of(pid)
                if d is not None:
                    self.udp_drops[pid] = d
                last_drops = now
            time.sleep(0.02)


# ---- reading the results ----

def log_events(path):
    """Per start of the working process: its pid, and the lines that tell a
    stall or a slow handler, with the seconds since APPLICATION STARTED; and
    {recording file: the pid that wrote "New current file" with its name}."""
    starts = []
    file_pid = {}
    cur = None
    started_at = None
    with open(path, errors="replace") as f:
        for line in f:
            m = LINE_TIME.match(line)
            t = None
            if m:
                h, mi, s, frac = m.groups()
                t = (int(h) * 3600 + int(mi) * 60 + int(s)) + float("0." + frac)
                if started_at is not None and t < started_at - 43200:
                    t += 86400  # past UTC midnight
            if "Corvane has pid" in line:
                cur = {"pid": int(line.rsplit(" ", 1)[1]), "stuck": [], "cycle_too_long": [],
                       "oninput_max_ms": 0, "oninput_over_1s": 0, "python_max_ms": 0, "fifo_full": 0}
                starts.append(cur)
                started_at = None
                continue
            if cur is None:
                continue
            m = re.search(r"New current file (\S+)", line)
            if m:
                file_pid[os.path.basename(m.group(1))] = cur["pid"]
            since = round(t - started_at, 1) if (t is not None and started_at is not None) else None
            if "APPLICATION STARTED" in line and t is not None:
                started_at = t
            elif "detected that ThreadCycle is stuck" in line:
                cur["stuck"].append(since)
            elif "ThreadCycle warning, too long, measured:" in line:
                ms = int(re.search(r"measured: (\d+)", line).group(1))
                cur["cycle_too_long"].append([since, ms])
            elif "too long onInput call" in line:
                m2 = re.search(r"(\d+) ms", line)
                if m2:
                    ms = int(m2.group(1))
                    cur["oninput_max_ms"] = max(cur["oninput_max_ms"], ms)
                    cur["oninput_over_1s"] += ms > 1000
            elif "python process too long" in line or "python script still running after" in line:
                m2 = re.search(r"(\d+) ms", line)
                if m2:
                    cur["python_max_ms"] = max(cur["python_max_ms"], int(m2.group(1)))
            elif "Input FIFO full" in line:
                cur["fifo_full"] += 1
    return starts, file_pid


def recorded_vhw(rec_dirs):
    """{file: sorted VHW sequence numbers recorded}."""
    out = {}
    for d in rec_dirs:
        for name in sorted(os.listdir(d)):
            if not name.endswith(".krf"):
                continue
            k = krf_read.main(os.path.join(d, name))
            ids = {}
            for vid, v in k.get("vars", {}).items():
                ids[v["name"].rsplit(".", 1)[-1]] = int(vid)
            kn, kmh = ids.get("VHW_Speed_kn"), ids.get("VHW_Speed_kmh")
            seqs = []
            for b in k.get("blocks", []):
                vals = dict((rid, v) for rid, v in b["values"])
                if kn in vals and kmh in vals and vals[kn] is not None and vals[kmh] is not None:
                    seqs.append(seq_of(vals[kn], vals[kmh]))
            out[name] = {"seqs": seqs, "error": k.get("error"), "closed": k.get("closed")}
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(TREE, "build"))
    ap.add_argument("--minutes", type=float, default=40)
    ap.add_argument("--restart-every", type=float, default=600)
    ap.add_argument("--hz", type=float, default=25)
    ap.add_argument("--websockets", type=int, default=10)
    ap.add_argument("--rest", type=float, default=20)
    ap.add_argument("--cpus", default="")
    ap.add_argument("--keep", default="")
    ap.add_argument("--backtraces", action="store_true")
    ap.add_argument("--rec-root", default="")
    ap.add_argument("--freeze-after", type=float, default=0)
    ap.add_argument("--freeze-for", type=float, default=5)
    args = ap.parse_args()
    if args.freeze_after > 0 and not args.rec_root:
        ap.error("--freeze-after needs --rec-root, the mount point of a filesystem of its own")

    d = tempfile.mkdtemp(prefix="corvane-soak-")
    port = free_port()
    ports = {k: free_udp_port() for k in ("nmea", "ais", "sentea", "sirius")}
    conf_dir = make_conf(d, port, ports)
    device = os.path.join(d, "device")
    for sub in ("dev", "var/log", "tmp"):
        os.makedirs(os.path.join(device, sub))
    open(os.path.join(device, "dev", "ttyprintk"), "w").close()
    rec = tempfile.mkdtemp(prefix="soak-", dir=args.rec_root) if args.rec_root else os.path.join(d, "rec")
    cur, arch = os.path.join(rec, "current"), os.path.join(rec, "archive")
    os.makedirs(cur)
    os.makedirs(arch)
    ais = json.loads(subprocess.check_output([PYTHON, os.path.join(TREE, "tests", "corvane_main", "ais_peer.py"),
                                              "targets"]))["sentences"]
    env = dict(os.environ, CORVANE_CONF=conf_dir, CORVANE_ROOT=TREE,
               CORVANE_NMEA_PLUGIN_DIR=os.path.join(args.build, "plugins"), CORVANE_DEVICE_ROOT=device,
               HARDWARE_DATALOGGER="true", CORVANE_RECORD_CURDIR=cur, CORVANE_RECORD_ARCHDIR=arch,
               TALUNE_SERIAL="SOAK001", PATH=stand_ins(d) + ":" + os.environ.get("PATH", ""))
    cmd = [os.path.join(args.build, "corvane_main", "corvane"), "--console"]
    if args.cpus:
        cmd = ["taskset", "-c", args.cpus] + cmd
    log_path = os.path.join(d, "corvane.log")
    log = open(log_path, "w")
    unit = subprocess.Popen(cmd, env=env, stdout=log, stderr=subprocess.STDOUT)
    feeder = Feeder(args.hz, ais, ports)
    rest = Rest(port, args.rest)
    ws_stop = threading.Event()
    watcher = Watcher(unit.pid, args.backtraces, d, ports["nmea"])
    restarts = 0
    try:
        for _ in range(6000):
            if http(port, "GET", "/api/v1/version", 1.0)[0] == 200:
                break
            time.sleep(0.1)
        watcher.start()
        feeder.start()
        rest.start()
        ws_counts = websockets_thread(port, args.websockets, ws_stop)
        end = time.monotonic() + args.minutes * 60
        next_restart = time.monotonic() + args.restart_every
        freeze_at = time.monotonic() + args.freeze_after if args.freeze_after > 0 else None
        while time.monotonic() < end:
            time.sleep(0.2)
            if freeze_at is not None and time.monotonic() >= freeze_at:
                freeze(args.rec_root, args.freeze_for)
                freeze_at = None
            if time.monotonic() >= next_restart and time.monotonic() < end - 60:
                http(port, "POST", "/api/v1/restart")
                restarts += 1
                next_restart = time.monotonic() + args.restart_every
                if args.freeze_after > 0:
                    freeze_at = time.monotonic() + args.freeze_after
        feeder.stop.set()
        time.sleep(1.0)  # the last sentences reach the recording
    finally:
        unit.send_signal(signal.SIGINT)
        try:
            unit.wait(60)
        except subprocess.TimeoutExpired:
            unit.kill()
            unit.wait()
        for t in (feeder, rest, watcher):
            t.stop.set()
        ws_stop.set()
        log.close()

    # A start's recording: the files its working process made.
    starts, file_pid = log_events(log_path)
    recs = recorded_vhw([cur, arch])
    report = {"minutes": args.minutes, "restart_every_s": args.restart_every, "restarts": restarts,
              "vhw_sent": feeder.seq, "rest_ok": rest.ok, "rest_failed": rest.failed,
              "ws_events": sum(ws_counts), "starts": []}
    for s in starts:
        seqs = sorted(q for name, r in recs.items() if file_pid.get(name) == s["pid"] for q in r["seqs"])
        lost = []
        for a, b in zip(seqs, seqs[1:]):
            if b - a > 1:
                lost.extend(range(a + 1, b))
        dup = len(seqs) - len(set(seqs))
        s["vhw_recorded"] = len(seqs)
        s["vhw_lost_inside"] = len(lost)
        s["vhw_lost_first"] = lost[:10]
        s["vhw_duplicated"] = dup
        s["udp_drops"] = watcher.udp_drops.get(s["pid"])
        s["proc_stalls"] = [dict((k, v) for k, v in st.items() if k != "pid")
                            for st in watcher.stalls if st["pid"] == s["pid"]]
        report["starts"].append(s)
    report["files"] = {name: {"vhw": len(r["seqs"]), "error": r["error"], "closed": r["closed"]}
                       for name, r in recs.items()}
    report["totals"] = {
        "starts": len(starts),
        "stuck_lines": sum(len(s["stuck"]) for s in starts),
        "cycle_over_1s": sum(1 for s in starts for _, ms in s["cycle_too_long"] if ms > 1000),
        "cycle_over_100ms": sum(len(s["cycle_too_long"]) for s in starts),
        "proc_stalls": len(watcher.stalls),
        # What kept the cycle thread: its processor taken by the hypervisor,
        # waiting for a processor, or blocked outside its clock sleep.
        "proc_stalls_stolen": sum(1 for st in watcher.stalls if st["steal_ms_on_its_cpu"] * 2 >= st["ms"]),
        "proc_stalls_runqueue": sum(1 for st in watcher.stalls if st["runqueue_wait_ms"] * 2 >= st["ms"]),
        "proc_stalls_blocked": sum(1 for st in watcher.stalls
                                   if st["state"] in ("S", "D") and not st["in_clock_sleep"]),
        "vhw_lost_inside": sum(s["vhw_lost_inside"] for s in starts),
        "udp_drops": sum(watcher.udp_drops.values()),
        "oninput_over_1s": sum(s["oninput_over_1s"] for s in starts),
    }
    print(json.dumps(report, indent=1))
    if args.keep:
        shutil.rmtree(args.keep, ignore_errors=True)
        shutil.copytree(d, args.keep, symlinks=True)
    shutil.rmtree(d, ignore_errors=True)
    if args.rec_root:
        shutil.rmtree(rec, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
