"""Independent numpy implementation of the seven-state height filter.

Reads a scenario file: a first line of JSON options, then one operation a
line ("imu", "heave", "height", "update"). After every "update" it prints one
line of numbers: the two update flags, every getter of the filter, the state
vector and the covariance matrix (row by row).
"""
import json
import math
import sys

import numpy as np

G = float(np.float32(9.80665))


class Filter:
    def __init__(self, o):
        self.o = o
        hs = o["hs"]
        self.w1 = math.sqrt(G / hs) * 0.4 * 0.8
        self.w2 = math.sqrt(G / hs) * 0.4 * 1.4
        self.sigma = hs * 0.25
        self.sigma_i = self.sigma / math.sqrt(self.w1 * self.w2)
        self.x = np.zeros(7)
        slope_var = o["slopeStd"] ** 2
        self.P = np.diag([o["maxHeaveStd"] ** 2, 1.0, self.sigma_i ** 2, self.sigma ** 2,
                          slope_var if o["slopeX"] else 0.0, slope_var if o["slopeY"] else 0.0,
                          o["accBiasStd"] ** 2])
        n = len(o["sensors"])
        self.ratio = [0.0] * n
        self.chi2 = [0.0] * n
        self.nmeas = [0] * n
        self.taken = [False] * n
        self.first = False
        self.last_ts = (0, 0)
        self.last_heave_speed = 0.0
        self.dv = 0.0
        self.dt = 0.0
        self.sp = self.cp = self.sr = self.cr = 0.0
        self.w = np.zeros(3)

    def attitude(self, roll, pitch, w):
        self.sp, self.cp = math.sin(pitch), math.cos(pitch)
        self.sr, self.cr = math.sin(roll), math.cos(roll)
        self.w = np.array(w)

    def heading(self, p):
        """Body vector to the heading frame (roll and pitch only)."""
        R = np.array([[self.cp, self.sp * self.sr, self.sp * self.cr],
                      [0.0, self.cr, -self.sr],
                      [-self.sp, self.cp * self.sr, self.cp * self.cr]])
        return R @ np.asarray(p)

    def elapsed(self, ts):
        return (ts[0] - self.last_ts[0]) + 1e-9 * (ts[1] - self.last_ts[1])

    def imu(self, ts, acc, roll, pitch, w):
        self.attitude(roll, pitch, w)
        if self.first:
            d = self.elapsed(ts)
            self.dt += d
            az = self.heading(acc)[2]
            self.dv += (az - self.o["noMotion"]) * d
        self.last_ts = ts
        self.first = True

    def heave(self, ts, speed, roll, pitch, w):
        self.attitude(roll, pitch, w)
        if self.first:
            self.dt += self.elapsed(ts)
            self.dv += speed - self.last_heave_speed
        self.last_ts = ts
        self.last_heave_speed = speed
        self.first = True

    def rel(self, pos):
        return np.asarray(pos) - np.asarray(self.o["hp"])

    def height_of(self, pos):
        xh, yh, zh = self.heading(self.rel(pos))
        x = self.x
        return (x[3] + x[4] * xh + x[5] * yh) - (x[0] + zh)

    def height_dot_of(self, pos):
        vz = self.heading(np.cross(self.w, self.rel(pos)))[2]
        return 0.0 - (self.x[1] + vz)

    def height(self, i, h, order):
        valid, chi2 = False, 0.0
        if self.taken[i]:
            return
        self.taken[i] = True
        if not self.first:
            return
        o = self.o
        sx, sy, sz, std, upd = o["sensors"][i]
        if not math.isnan(h) and o["min"] <= h <= o["max"]:
            xh, yh, _ = self.heading(self.rel([sx, sy, sz]))
            H = np.array([-1.0, 0, 0, 1.0, xh, yh, 0])
            innov = h - self.height_of([sx, sy, sz])
            S = H @ self.P @ H + std * std
            chi2 = innov * innov / S / o["thd"]
            valid = chi2 < 1
            if upd and (order == 2 or (order == 1 and valid)):
                K = self.P @ H / S
                self.x = self.x + K * innov
                self.P = (np.eye(7) - np.outer(K, H)) @ self.P
        self.nmeas[i] += 1
        self.chi2[i] = chi2
        self.ratio[i] = self.ratio[i] * 99 / 100 + (0.0 if valid else 0.01)

    def update(self):
        o = self.o
        dt, dv = self.dt, self.dv
        step_ok = True
        w1, w2 = self.w1, self.w2
        if dt < 0 or abs(w1 * dt) > 1:
            step_ok = False
        elif dt > 0:
            heave0, heave_std0 = self.x[0], math.sqrt(self.P[0, 0])
            Phi = np.zeros((7, 7))
            Phi[0, 0], Phi[0, 1] = 1, dt
            Phi[1, 1], Phi[1, 6] = 1, -dt
            Phi[2, 2], Phi[2, 3] = 1, dt
            Phi[3, 2], Phi[3, 3] = -w1 * w2 * dt, 1 - (w1 + w2) * dt
            Phi[4, 4] = Phi[5, 5] = 1 - w2 * dt
            Phi[6, 6] = 1 - dt / o["accBiasTimeCst"]
            B = np.array([0.5 * dt, 1.0])
            Phis = Phi.copy()
            if abs(heave0) > 3 * o["maxHeaveStd"]:
                Phis[0, 1] = Phis[1, 6] = 0
                B = np.zeros(2)
            nx = Phis @ self.x
            nx[6] = self.x[6]
            nx[0] += B[0] * dv
            nx[1] += B[1] * dv
            self.x = nx
            q = o["vrw"] ** 2
            qw = (1 / w1 + 1 / w2) * 2 * self.sigma ** 2 / (w1 * w2)
            Q = np.zeros((7, 7))
            Q[0, 0], Q[0, 1], Q[1, 0], Q[1, 1] = q * dt ** 3 / 4, q * dt ** 2 / 2, q * dt ** 2 / 2, q * dt
            Q[2, 2], Q[2, 3], Q[3, 2], Q[3, 3] = qw * dt ** 3 / 4, qw * dt ** 2 / 2, qw * dt ** 2 / 2, qw * dt
            sq = 2 * w2 * o["slopeStd"] ** 2 * dt
            Q[4, 4] = sq if o["slopeX"] else 0
            Q[5, 5] = sq if o["slopeY"] else 0
            Q[6, 6] = 2 * o["accBiasStd"] ** 2 * dt / o["accBiasTimeCst"]
            if heave_std0 > o["maxHeaveStd"]:
                Phi[0, 1] = Phi[1, 6] = 0
                Q[0:2, 0:2] = 0
            self.P = Phi @ self.P @ Phi.T + Q
        imu_rx = dt > 0
        if imu_rx:
            self.taken = [False] * len(self.taken)
        self.dt = self.dv = 0.0
        return imu_rx, step_ok

    def report(self, imu_rx, step_ok):
        x, P = self.x, self.P
        out = [float(imu_rx), float(step_ok)]
        out += [x[0], x[1], math.sqrt(P[0, 0]), math.sqrt(P[1, 1])]
        out += [x[3] - x[0], -x[1], math.sqrt(P[0, 0] + P[3, 3] - 2 * P[0, 3]), math.sqrt(P[1, 1])]
        out += [x[3], 0.0, x[4], x[5], math.sqrt(P[3, 3]), 10.0, math.sqrt(P[4, 4]), math.sqrt(P[5, 5])]
        out += [x[6], math.sqrt(P[6, 6])]
        for i, s in enumerate(self.o["sensors"]):
            out += [float(bool(s[4])), self.ratio[i], float(self.nmeas[i]), self.chi2[i]]
        for p in self.o["outputs"]:
            out += [self.height_of(p), self.height_dot_of(p)]
        out += list(x) + list(P.flatten())
        return " ".join(repr(float(v)) for v in out)


def main():
    with open(sys.argv[1]) as f:
        lines = f.read().splitlines()
    flt = Filter(json.loads(lines[0]))
    for line in lines[1:]:
        w = line.split()
        if not w:
            continue
        op, v = w[0], [float(t) for t in w[1:]]
        if op == "imu":
            flt.imu((int(v[0]), int(v[1])), v[2:5], v[5], v[7], v[9:12])
        elif op == "heave":
            flt.heave((int(v[0]), int(v[1])), v[2], v[3], v[5], v[7:10])
        elif op == "height":
            flt.height(int(v[0]), v[1], int(v[2]))
        elif op == "update":
            print(flt.report(*flt.update()))


if __name__ == "__main__":
    main()
