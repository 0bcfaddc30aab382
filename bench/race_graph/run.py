#!/usr/bin/python3
"""Runs the optimised corvane on the race graph (topology.py) fed by
feeder.py, pinned to two processors, and prints per run the processor time
in per cent of one core, VmRSS, VmHWM, threads, context switches per second
and the messages dropped (input queues and UDP sockets), for the loaded graph
and the almost idle one.

usage: run.py [--build DIR] [--cpus 2,3] [--feeder-cpu 4] [--modes race,idle]
              [--warmup 5] [--seconds 30] [--runs 3] [--chains 10]
              [--topology FILE] [--without KIND,...] [--threads N] [--keep]
--topology runs another graph (the feeder still sends to the chains' ports),
for instance the race graph without some kinds, to see what they cost.
--without leaves the nodes of those kinds (and the wires to them) out of the
graph, e.g. --without template shows the idle graph apart from the template
nodes, whose 10 ms thread sends its test values whatever comes in.
--threads N also prints, per run, the thread hand-overs (voluntary context
switches: the thread went to sleep and was woken) per second and processor
time by thread kind (the thread's name without the node's name or number),
and the N threads that sleep and wake most, so the cost of the graph can be
read as hand-overs/s times the cost of one (bench_handover).
"""
import argparse
import glob
import json
import os
import shutil
import signal
import statistics
import subprocess
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
TREE = os.path.dirname(os.path.dirname(HERE))
PYTHON = "/usr/bin/python3"
BASE_PORT = 20110
CLK_TCK = os.sysconf("SC_CLK_TCK")


def free_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def status(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            out[key] = value.strip()
    return out


def context_switches(pid):
    total = 0
    for path in glob.glob("/proc/%d/task/*/status" % pid):
        try:
            with open(path) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def thread_stats(pid):
    """{tid: (name, voluntary switches, involuntary switches, cpu ticks)}"""
    out = {}
    for task in glob.glob("/proc/%d/task/*" % pid):
        try:
            with open(task + "/comm") as f:
                name = f.read().strip()
            vol = invol = 0
            with open(task + "/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches"):
                        vol = int(line.split()[1])
                    elif line.startswith("nonvoluntary_ctxt_switches"):
                        invol = int(line.split()[1])
            with open(task + "/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            out[int(os.path.basename(task))] = (name, vol, invol, int(fields[11]) + int(fields[12]))
        except (OSError, ValueError, IndexError):
            pass  # a thread that ended meanwhile
    return out


def thread_kind(name, node_names):
    """A thread's kind: its name with the node's name (or a trailing number) taken out."""
    prefix, sep, rest = name.partition("-")
    if sep and rest:
        # "In-<node name>-<node id>", cut to 15 characters by the system.
        named = [n for n in node_names if rest.startswith(n) and not rest[len(n):len(n) + 1].isalnum()] or \
            [n for n in node_names if n.startswith(rest)]
        if named:
            return prefix + "-" + node_names[max(named, key=len)]
        return prefix + "-" + rest.rstrip("0123456789.")
    return name.rstrip("0123456789")


def thread_report(before, after, seconds, top, node_names):
    rows = []
    for tid, (name, vol, invol, ticks) in after.items():
        b = before.get(tid, (name, 0, 0, 0))
        rows.append((name, (vol - b[1]) / seconds, (invol - b[2]) / seconds,
                     100.0 * (ticks - b[3]) / CLK_TCK / seconds))
    kinds = {}
    for name, vol, invol, cpu in rows:
        k = kinds.setdefault(thread_kind(name, node_names), [0, 0.0, 0.0, 0.0])
        k[0] += 1
        k[1] += vol
        k[2] += invol
        k[3] += cpu
    # Kinds whose threads neither woke nor ran are left out.
    by_kind = [{"kind": k, "threads": v[0], "handovers_per_s": round(v[1], 1), "preempted_per_s": round(v[2], 1),
                "cpu_pct": round(v[3], 2)} for k, v in sorted(kinds.items(), key=lambda kv: -kv[1][1])
               if v[1] >= 0.1 or v[3] > 0]
    rows.sort(key=lambda r: -r[1])
    top_rows = [{"thread": r[0], "handovers_per_s": round(r[1], 1), "preempted_per_s": round(r[2], 1),
                 "cpu_pct": round(r[3], 2)} for r in rows[:top]]
    return {"handovers_per_s": round(sum(r[1] for r in rows)), "by_kind": by_kind, "top_threads": top_rows}


def topology_names(path):
    """{thread name part: node kind} for the nodes of a topology (names and ids)."""
    try:
        with open(path) as f:
            topo = json.load(f)
    except (OSError, ValueError):
        return {}
    names = {}
    for n in topo:
        if isinstance(n, dict) and n.get("type") and n.get("type") != "tab":
            for key in ("name", "id"):
                if n.get(key):
                    names[str(n[key])] = n["type"]
    return names


def udp_drops(ports):
    wanted = {"%04X" % p for p in ports}
    drops = 0
    with open("/proc/net/udp") as f:
        next(f)
        for line in f:
            cols = line.split()
            if cols[1].split(":")[1] in wanted:
                drops += int(cols[-1])
    return drops


def kib(text):
    return int(text.split()[0])


def node_states(port):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/api/v1/nodes" % port, timeout=10) as r:
            nodes = json.load(r)
    except Exception as e:  # the figures stand without the node list
        return {"unreadable": str(e)}
    counts = {}
    for n in nodes:
        counts[n.get("state", "?")] = counts.get(n.get("state", "?"), 0) + 1
    return counts


def without_kinds(path, kinds):
    with open(path) as f:
        topo = json.load(f)
    gone = {n["id"] for n in topo if n.get("type") in kinds}
    kept = [n for n in topo if n["id"] not in gone]
    for n in kept:
        if "wires" in n:
            n["wires"] = [[w for w in out if w.get("node") not in gone] for out in n["wires"]]
    with open(path, "w") as f:
        json.dump(kept, f, indent=1)


def unit_dir(chains, topology, without=()):
    d = tempfile.mkdtemp(prefix="corvane-race-")
    for sub in ("conf/userfiles", "dev", "root/web/public", "var/log", "rec"):
        os.makedirs(os.path.join(d, sub))
    if topology:
        shutil.copy(topology, d + "/conf/corvane.json")
    else:
        subprocess.check_call([PYTHON, os.path.join(HERE, "topology.py"), d + "/conf/corvane.json", str(chains),
                               str(BASE_PORT)])
    if without:
        without_kinds(d + "/conf/corvane.json", set(without))
    with open(d + "/conf/corvane.conf", "w") as f:
        f.write("{}")
    shutil.copy(os.path.join(TREE, "demo/userfiles/polar.d"), d + "/conf/userfiles/")
    open(d + "/dev/ttyprintk", "w").close()
    open(d + "/root/web/public/index.html", "w").close()
    return d


def wait_for(pred, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.1)
    return False


def one_run(args, mode):
    d = unit_dir(args.chains, args.topology, args.without)
    web = free_port()
    env = dict(os.environ)
    env.update({
        "CORVANE_CONF": d + "/conf", "CORVANE_ROOT": d + "/root", "CORVANE_DEVICE_ROOT": d,
        "CORVANE_NMEA_PLUGIN_DIR": os.path.join(args.build, "plugins"), "CORVANEAPP_PORT": str(web),
        "HARDWARE_DATALOGGER": "true", "CORVANE_RECORD_CURDIR": d + "/rec", "TALUNE_SERIAL": "TAL-BENCH",
    })
    for k in ("HARDWARE_JSON", "HALT_IF_LOW_BATT"):
        env.pop(k, None)
    log = open(d + "/stderr", "w")
    unit = subprocess.Popen(["taskset", "-c", args.cpus, os.path.join(args.build, "corvane_main/corvane"),
                             "--debug", "--console"], env=env, cwd=d, stdout=log, stderr=subprocess.STDOUT)
    with open(d + "/pid", "w") as f:  # for profilers attaching to the run
        f.write(str(unit.pid))
    feeder = None
    try:
        started = wait_for(lambda: "All nodes started" in open(d + "/stderr").read(), 60)
        if not started or unit.poll() is not None:
            raise RuntimeError("corvane did not start, see " + d + "/stderr")
        feeder = subprocess.Popen(["taskset", "-c", args.feeder_cpu, PYTHON, os.path.join(HERE, "feeder.py"),
                                   str(BASE_PORT), str(args.chains), mode], stdout=subprocess.PIPE, text=True)
        time.sleep(args.warmup)
        ports = [BASE_PORT + c for c in range(args.chains)]
        drops0 = open(d + "/stderr").read().count("Input FIFO full")
        udp0 = udp_drops(ports)
        cs0 = context_switches(unit.pid)
        th0 = thread_stats(unit.pid) if args.threads else None
        t0, c0 = time.monotonic(), cpu_ticks(unit.pid)
        time.sleep(args.seconds)
        t1, c1 = time.monotonic(), cpu_ticks(unit.pid)
        cs1 = context_switches(unit.pid)
        th1 = thread_stats(unit.pid) if args.threads else None
        st = status(unit.pid)
        states = node_states(web)
        feeder.send_signal(signal.SIGTERM)
        sent = feeder.communicate(timeout=10)[0].strip()
        feeder = None
        result = {
            "mode": mode,
            "cpu_pct_of_one_core": round(100.0 * (c1 - c0) / CLK_TCK / (t1 - t0), 2),
            "VmRSS_MB": round(kib(st["VmRSS"]) / 1024.0, 1),
            "VmHWM_MB": round(kib(st["VmHWM"]) / 1024.0, 1),
            "threads": int(st["Threads"]),
            "ctxt_switches_per_s": round((cs1 - cs0) / (t1 - t0)),
            "fifo_drops": open(d + "/stderr").read().count("Input FIFO full") - drops0,
            "udp_drops": udp_drops(ports) - udp0,
            "feeder": sent,
            "node_states": states,
        }
        if args.threads:
            result["threads_detail"] = thread_report(th0, th1, t1 - t0, args.threads,
                                                     topology_names(d + "/conf/corvane.json"))
    finally:
        if feeder:
            feeder.kill()
        unit.send_signal(signal.SIGTERM)
        try:
            unit.wait(timeout=60)
        except subprocess.TimeoutExpired:
            unit.kill()
            unit.wait()
        log.close()
    if args.keep:
        result["dir"] = d
    else:
        shutil.rmtree(d, ignore_errors=True)
    return result


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(TREE, "build"))
    p.add_argument("--cpus", default="2,3")
    p.add_argument("--feeder-cpu", default="4")
    p.add_argument("--modes", default="race,idle")
    p.add_argument("--warmup", type=float, default=5)
    p.add_argument("--seconds", type=float, default=30)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--chains", type=int, default=10)
    p.add_argument("--topology", help="a topology file to run instead of the generated race graph")
    p.add_argument("--without", default="", help="node kinds to leave out, comma-separated (e.g. template)")
    p.add_argument("--threads", type=int, default=0,
                   help="print hand-overs/s and processor time by thread kind and the N busiest threads")
    p.add_argument("--keep", action="store_true", help="keep each run's unit folder (log, recording)")
    args = p.parse_args()
    args.build = os.path.abspath(args.build)
    args.without = [k for k in args.without.split(",") if k]
    if args.topology:
        args.topology = os.path.abspath(args.topology)
    for mode in args.modes.split(","):
        runs = []
        for _ in range(args.runs):
            runs.append(one_run(args, mode))
            print(json.dumps(runs[-1]), flush=True)
        median = {"mode": mode, "median_of": len(runs)}
        if args.without:
            median["without"] = args.without
        for key in ("cpu_pct_of_one_core", "VmRSS_MB", "VmHWM_MB", "ctxt_switches_per_s"):
            median[key] = statistics.median(r[key] for r in runs)
        median["drops"] = sum(r["fifo_drops"] + r["udp_drops"] for r in runs)
        print(json.dumps(median), flush=True)


if __name__ == "__main__":
    main()
