#!/usr/bin/python3
"""Runs the optimised corvane (one unsupervised working process) on
topologies at the size limits of corvane.json and prints, per shape, the
peak resident memory of the process (VmHWM), its resident memory (VmRSS) and
threads once every node has started, with the file's size and value count.
A last list one value past the limit checks that the file is refused.

usage: run.py [--build DIR] [--shapes list,text,both,nodes] [--nodes 2000]
              [--runs 1]

Shapes:
  list   one comment node whose "info" is a list of 499,994 numbers: 500,000
         values
  text   one comment node whose "info" is one text: 16 MiB
  both   one list of 499,994 texts of 30 characters: 500,000 values in 16.5 MB
  nodes  a page and --nodes comment nodes of nine values each, for the cost
         of a node. Every node made gets its input thread, so the 55,555
         nodes that 500,000 values allow would make as many threads: beyond
         what most machines allow a process (ulimit -u, the control group's
         pids.max), and the whole machine then fails to start any process.
         Keep --nodes to a few thousand.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TREE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "race_graph"))
from run import free_port, kib, status  # noqa: E402  (the race graph bench's helpers)

MAX_BYTES = 16 * 1024 * 1024
MAX_VALUES = 500000


def comment(info):
    return {"id": "big", "type": "comment", "name": "big", "info": info}


def shape(name, count=0):
    """The topology's text for shape `name` (`count` nodes for "nodes")."""
    # A list of one comment node: the root list, the object and its four
    # members are 6 values; the rest fill "info".
    if name == "list":
        return json.dumps([comment([0] * (MAX_VALUES - 6))], separators=(",", ":"))
    if name == "nodes":
        # A page of four values, then comments on it.
        nodes = [{"id": "t", "type": "tab", "label": "t"}]
        nodes += [{"id": "c%d" % i, "type": "comment", "z": "t", "name": "n", "info": "", "x": 1, "y": 2,
                   "wires": []} for i in range(count)]
        return json.dumps(nodes, separators=(",", ":"))
    if name == "text":
        empty = json.dumps([comment("")], separators=(",", ":"))
        return json.dumps([comment("x" * (MAX_BYTES - len(empty)))], separators=(",", ":"))
    if name == "both":
        return json.dumps([comment(["x" * 30] * (MAX_VALUES - 6))], separators=(",", ":"))
    raise ValueError(name)


def value_count(text):
    """Values of a JSON text as the unit counts them: every number, text,
    list, object and member value."""
    def walk(v):
        if isinstance(v, list):
            return 1 + sum(walk(e) for e in v)
        if isinstance(v, dict):
            return 1 + sum(walk(e) for e in v.values())
        return 1
    return walk(json.loads(text))


def one_run(build, text):
    d = tempfile.mkdtemp(prefix="corvane-limits-")
    try:
        for sub in ("conf", "dev", "var/log", "tmp"):
            os.makedirs(os.path.join(d, sub))
        with open(d + "/conf/corvane.json", "w") as f:
            f.write(text)
        with open(d + "/conf/corvane.conf", "w") as f:
            f.write("{}")
        open(d + "/dev/ttyprintk", "w").close()
        env = dict(os.environ)
        env.update({"CORVANE_CONF": d + "/conf", "CORVANE_ROOT": TREE, "CORVANE_DEVICE_ROOT": d,
                    "CORVANE_NMEA_PLUGIN_DIR": os.path.join(build, "plugins"), "CORVANEAPP_PORT": str(free_port())})
        for k in ("HARDWARE_JSON", "HARDWARE_DATALOGGER", "HALT_IF_LOW_BATT"):
            env.pop(k, None)
        log_path = d + "/stderr"
        with open(log_path, "w") as log:
            unit = subprocess.Popen([os.path.join(build, "corvane_main/corvane"), "--debug", "--console"], env=env,
                                    cwd=d, stdout=log, stderr=subprocess.STDOUT)
        try:
            end = time.monotonic() + 300
            started = refused = False
            while time.monotonic() < end and unit.poll() is None:
                out = open(log_path, errors="replace").read()
                started = "APPLICATION STARTED" in out
                refused = "is refused" in out
                if started or refused:
                    break
                time.sleep(0.2)
            # The peak so far: deployment is over once the start is logged.
            st = status(unit.pid) if unit.poll() is None else {}
        finally:
            if unit.poll() is None:
                unit.terminate()
            try:
                unit.wait(timeout=120)
            except subprocess.TimeoutExpired:
                unit.kill()
                unit.wait()
        def mb(key):
            return round(kib(st.get(key, "0")) / 1024.0, 1)
        return {"started": started, "refused": refused, "VmHWM_MB": mb("VmHWM"), "VmRSS_MB": mb("VmRSS"),
                "threads": int(st.get("Threads", 0))}
    finally:
        shutil.rmtree(d, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(TREE, "build"))
    parser.add_argument("--shapes", default="list,text,both,nodes")
    parser.add_argument("--nodes", type=int, default=2000)
    parser.add_argument("--runs", type=int, default=1)
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    for name in args.shapes.split(","):
        text = shape(name, args.nodes)
        values = value_count(text)
        for run in range(args.runs):
            result = {"shape": name, "bytes": len(text), "values": values}
            result.update(one_run(args.build, text))
            print(json.dumps(result), flush=True)
    # Past the limits: refused before anything is made.
    past = json.dumps([comment([0] * (MAX_VALUES - 5))], separators=(",", ":"))
    result = {"shape": "list + 1 value", "bytes": len(past), "values": value_count(past)}
    result.update(one_run(args.build, past))
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
