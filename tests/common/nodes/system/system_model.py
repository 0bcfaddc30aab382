#!/usr/bin/python3
"""Independent model of the "system" node's board figures: builds scenarios
(file contents and the web server's longest publishing gap per evaluation) and
computes, from the formulas, what output 0 holds after each evaluation. Prints
one JSON document:
[{"name", "runs": [{"files": {path: text or null}, "refresh": ms,
"values": {...}, "state", "reason"}]}]. "refresh" is the longest gap between
two publishing passes since the previous evaluation, 0 when none ended.
Figures that depend on the clock or on the machine (traffic, partitions,
cycle, engine tables) are left to other tests: "System status" here folds the
statuses the model knows, and the test raises it by those of the machine's
figures."""
import json

W_A = {"CPU Temperature": (70, 80), "Mem Usage": (70, 85)}


def level(x, w, a):
    return 7 if x > a else 3 if x > w else 1


def stat_text(lines):
    out = []
    for label, act, idle in lines:
        # user nice system idle iowait irq softirq steal guest guest_nice:
        # spread the active ticks over the eight active columns, the idle
        # ones over idle and iowait.
        a = [act // 8] * 8
        a[0] += act - sum(a)
        i = [idle // 2, idle - idle // 2]
        cols = [a[0], a[1], a[2], i[0], i[1], a[3], a[4], a[5], a[6], a[7]]
        out.append(label + "  " + " ".join(str(c) for c in cols))
    out += ["intr 1234 0 0", "ctxt 98765", "btime 1700000000"]
    return "\n".join(out) + "\n"


def meminfo_text(total, avail):
    return ("MemTotal:       %d kB\nMemFree:          1000 kB\nMemAvailable:   %d kB\n"
            "Buffers:            0 kB\n" % (total, avail))


class Model:
    def __init__(self):
        self.out = {}
        self.once = False
        self.has_temp = False
        self.nb = 0
        self.usage = [0] * 12
        self.last = [(0, 0)] * 12
        self.has_mem = False
        self.mem = (0, 0, None)
        self.temp = None

    def read_temp(self, text):
        if text is None:
            return "Failed to open CPU Temp"
        line = text.split("\n")[0]
        if len(line) > 7:
            return "Failed to read CPU Temp"
        try:
            self.temp = int(line) / 1000.0
        except ValueError:
            return "Failed to read CPU Temp"
        return None

    def read_stat(self, lines):
        if lines is None:
            return None, "Failed to open CPU stat"
        return [(a, i) for _, a, i in lines[:12]], None

    def loads(self, cur, since_boot):
        for k in range(self.nb):
            a, i = cur[k]
            la, li = self.last[k]
            if since_boot:
                if a + i:
                    self.usage[k] = a * 100 // (a + i)
            elif a < la or i < li:
                self.usage[k] = 0
            elif (a + i) - (la + li):
                self.usage[k] = (a - la) * 100 // ((a + i) - (la + li))
            self.last[k] = (a, i)

    def read_mem(self, m):
        if m is None:
            return False, "Failed to open Mem info"
        total, avail = m
        if total == 0:
            return False, "Failed to read Mem info"
        used = total - avail if total > avail else 0
        self.mem = (total, avail, used / total * 100)
        return True, None

    def temp_values(self, st):
        self.out["CPU Temperature"] = self.temp
        s = level(self.temp, 70, 80)
        self.out["Status_CpuTemperature"] = s
        st.append(s)

    def mem_values(self, st):
        total, avail, usage = self.mem
        self.out["Mem Total"] = total
        self.out["Mem Available"] = avail
        self.out["Mem Usage"] = usage
        s = level(usage, 70, 85)
        self.out["Status_MemUsage"] = s
        st.append(s)

    def web_values(self, refresh, st):
        # 250 ms is the nominal gap: the figure is the delay beyond it. Only
        # the absence of a pass is an alarm by itself; a pass exactly on
        # time (figure 0) is normal.
        figure = refresh - 250 if refresh else 0
        self.out["Web refresh"] = figure
        s = 7 if not refresh or figure > 1250 else 1 if figure <= 750 else 3
        self.out["Status_WebRefresh"] = s
        st.append(s)
        self.out["Slowdown detected"] = not refresh or figure > 1000

    def run(self, temp, stat, mem, netdev, refresh):
        err = None
        st = []
        if not self.once:
            self.once = True
            e = self.read_temp(temp)
            self.has_temp = e is None
            err = e or err
            if self.has_temp:
                self.temp_values(st)
            cur, e = self.read_stat(stat)
            err = e or err
            self.nb = len(cur) if cur else 0
            if cur:
                self.loads(cur, True)
            ok, e = self.read_mem(mem)
            err = e or err
            self.has_mem = ok
            if ok:
                self.mem_values(st)
        else:
            if self.has_temp:
                err = self.read_temp(temp) or err
                self.temp_values(st)
            cur, e = self.read_stat(stat)
            err = e or err
            n = len(cur) if cur else 0
            if n == self.nb and n:
                self.loads(cur, False)
                self.out["Num CPU"] = self.nb - 1
                self.out["CPU Total"] = self.usage[0]
                s = level(self.usage[0], 70, 85)
                self.out["Status_CpuTotal"] = s
                st.append(s)
                for k in range(1, self.nb):
                    self.out["CPU %d" % k] = self.usage[k]
                    s = level(self.usage[k], 70, 85)
                    self.out["Status_Cpu%d" % k] = s
                    st.append(s)
            if self.has_mem:
                ok, e = self.read_mem(mem)
                err = e or err
                self.mem_values(st)
        self.web_values(refresh, st)
        if not netdev:
            err = "Failed to open io stat"
        self.out["System status"] = max(st) if st else 1
        return ("WARNING", err) if err else ("OPERATIONAL", "")


def scenario(name, runs):
    m = Model()
    done = []
    for r in runs:
        state, reason = m.run(r.get("temp"), r.get("stat"), r.get("mem"), not r.get("nonet"), r["refresh"])
        files = {
            "sys/class/thermal/thermal_zone0/temp": None if r.get("temp") is None else r["temp"],
            "proc/stat": None if r.get("stat") is None else stat_text(r["stat"]),
            "proc/meminfo": None if r.get("mem") is None else meminfo_text(*r["mem"]),
            "proc/net/dev": None if r.get("nonet") else NETDEV,
        }
        done.append({"files": files, "refresh": r["refresh"], "values": dict(m.out), "state": state, "reason": reason})
    return {"name": name, "runs": done}


NETDEV = ("Inter-|   Receive                                                |  Transmit\n"
          " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
          "    lo:    1000      10    0    0    0     0          0         0     1000      10    0    0    0     0       0          0\n")


def cores(ticks):
    return [("cpu" if k == 0 else "cpu%d" % (k - 1), a, i) for k, (a, i) in enumerate(ticks)]


def grow(base, deltas):
    return [(a + da, i + di) for (a, i), (da, di) in zip(base, deltas)]


# Five days of four cores at 100 Hz and more: far past 32-bit "ticks x 100".
B = [(4 * 3000000000, 4 * 1000000000), (3000000000, 1000000000), (3200000000, 800000000),
     (100000000, 900000000), (50000000, 50000000)]
R2 = grow(B, [(352, 48), (88, 12), (71, 29), (70, 30), (0, 0)])
R3 = grow(R2, [(300, 100), (86, 14), (85, 15), (0, 0), (1, 99)])
R3[3] = (R3[3][0] - 500, R3[3][1])  # core 3 reset: counted backwards
R5 = grow(R3, [(100, 300), (25, 75), (25, 75), (25, 75), (25, 75)])

board = scenario("board", [
    {"temp": "75500\n", "stat": cores(B), "mem": (1000000, 400000), "refresh": 250},
    {"temp": "80000\n", "stat": cores(R2), "mem": (1000000, 150000), "refresh": 1000},
    {"temp": "abc\n", "stat": cores(R3), "mem": (1000000, 149000), "refresh": 1500},
    {"temp": "81000", "stat": None, "mem": (1000000, 1200000), "refresh": 0},
    {"temp": "12345678\n", "stat": cores(R5), "mem": (1000000, 500000), "refresh": 1501},
])

S16 = [(1000 * (k + 1), 1000) for k in range(17)]
sixteen = scenario("sixteen cores", [
    {"temp": "50000", "stat": cores(S16), "mem": (2000000, 2000000), "refresh": 250},
    {"temp": "50000", "stat": cores(grow(S16, [(50, 50)] * 17)), "mem": (2000000, 2000000), "refresh": 1001},
])

no_sources = scenario("no sources", [
    {"nonet": True, "refresh": 0},
    {"stat": cores(B), "nonet": True, "refresh": 250},
])

# An idle board (45 C, 20 % of memory in use, cores hardly busy) whose web
# server publishes on time, late, very late and not at all.
IDLE = [(40, 4000), (10, 1000), (10, 1000), (10, 1000), (10, 1000)]
idle_runs = []
for k, refresh in enumerate([250, 250, 1, 1000, 1001, 1250, 1251, 1500, 1501, 0, 250]):
    IDLE = grow(IDLE, [(4, 400), (1, 100), (1, 100), (1, 100), (1, 100)]) if k else IDLE
    idle_runs.append({"temp": "45000\n", "stat": cores(IDLE), "mem": (1000000, 800000), "refresh": refresh})
idle = scenario("idle board", idle_runs)

print(json.dumps([board, sixteen, no_sources, idle]))
