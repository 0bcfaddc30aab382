#!/usr/bin/python3
"""Time from launching corvane to its application running, on the demo
configuration (or CORVANE_CONF): the supervisor is started, the time is taken
when the working process logs "APPLICATION STARTED", then SIGINT stops it.

usage: scripts/measure-startup.py [binary] [runs]"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
top = os.path.dirname(here)
binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(top, "build/corvane_main/corvane")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10

env = dict(os.environ)
env.setdefault("CORVANE_ROOT", top)
devices = tempfile.mkdtemp(prefix="corvane-startup-")
if "CORVANE_CONF" not in env:
    # A copy: the unit writes its settings back into the directory.
    env["CORVANE_CONF"] = os.path.join(devices, "conf")
    shutil.copytree(os.path.join(top, "demo"), env["CORVANE_CONF"])
os.makedirs(os.path.join(devices, "dev"), exist_ok=True)
open(os.path.join(devices, "dev/ttyprintk"), "w").close()
env.setdefault("CORVANE_DEVICE_ROOT", devices)

times = []
for _ in range(runs):
    start = time.monotonic()
    p = subprocess.Popen([binary, "--console"], env=env, stderr=subprocess.PIPE, text=True)
    started = None
    for line in p.stderr:
        if "APPLICATION STARTED" in line:
            started = time.monotonic() - start
            break
        if "APPLICATION ERROR" in line:
            break
    p.send_signal(signal.SIGINT)
    p.stderr.read()
    p.wait(timeout=30)
    if started is None:
        sys.exit("corvane did not start")
    times.append(started * 1000)

shutil.rmtree(devices, ignore_errors=True)
print("start-up to RUNNING over %d runs: min %.1f ms, median %.1f ms, max %.1f ms"
      % (runs, min(times), statistics.median(times), max(times)))
