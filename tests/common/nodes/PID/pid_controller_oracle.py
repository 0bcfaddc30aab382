#!/usr/bin/python3
"""Step responses of the deprecated "pid_controller", written apart from the
node from the regulator's own formulas, in single precision (numpy float32).

One request a line, words "key=value":
  type      1 (discretised loop), 2 (main + secondary loop) or 3 (positional PID)
  hz        the "period" setting (regulations a second): T = 1 / hz
  kp ki kd  main loop gains; kp2 ki2 kd2 the secondary loop's
  dampd     damping factor of the damped derivative (0: the bilinear rule)
  gain over the gain and overshoot level indexes (5 by default)
  e e2      the step of the main and secondary errors (target - measured)
  rate      the measured rate (type 3)
  ff        a feedforward added to the command (speed correction 2)
  min max margin   actuator limits read from the wire (absent: no limits)
  n         how many regulations after the step to print
The regulator first runs a few regulations with both errors at 0, then the
errors step; the line printed holds the commands of the n regulations from
the step on.
"""
import sys

import numpy as np

F = np.float32
LEVELS = [F(x) for x in (0, 0.4096, 0.512, 0.64, 0.8, 1, 1.25, 1.5625, 1.953, 2.441)]


def coefficients(kg, kp, ki, kd, dampd, T):
    """(q0, q1, q2), (q0, q1, q2) without integral action, (p1, p2)."""
    if ki == 0 and kd == 0:
        q = (kg * kp, F(0), F(0))
        return q, q, (F(0), F(0))
    h = kg / F(2)
    if dampd == 0:
        # Tustin on the integral and on the derivative.
        two_kd_t = F(2) * kd / T
        half_ki_t = ki * T / F(2)
        with_i = ((kp + half_ki_t + two_kd_t) * h, (ki * T - F(4) * kd / T) * h, (half_ki_t - kp + two_kd_t) * h)
        without_i = ((kp + two_kd_t) * h, (-F(4) * kd / T) * h, (two_kd_t - kp) * h)
        return with_i, without_i, (F(-1), F(0))
    a = kd / (T * kp)
    d = a / dampd
    s = a + d
    n = ki * T / kp
    g = h * kp
    A = F(2) * s + F(1)
    M = F(2) * d + F(1)
    with_i = ((A + (d + F(0.5)) * n) * g / M, (F(0.5) * n - F(4) * s) * g / M,
              (F(2) * a + (F(2) - n) * d + F(0.5) * n - F(1)) * g / M)
    without_i = (g * A / M, -F(4) * s * g / M, (F(2) * s - F(1)) * g / M)
    return with_i, without_i, (-F(4) * d / M, (F(2) * d - F(1)) / M)


class Loops:
    """The two discretised loops sharing the main loop's output history."""

    def __init__(self, main, second, limits, ff):
        self.main, self.second = main, second
        self.limits, self.ff = limits, ff
        self.e = [[F(0)] * 3, [F(0)] * 3]  # e_k, e_k-1, e_k-2 of each loop
        self.u = [F(0)] * 3  # u_k, u_k-1, u_k-2 of the main loop
        self.first = True
        self.at_min = self.at_max = False

    def step(self, e1, e2, previous_command):
        if self.first:
            self.e[0][1] = self.e[0][2] = e1
            self.e[1][1] = self.e[1][2] = e2
            self.u[1] = self.u[2] = previous_command
            self.first = False
        self.e[0][0], self.e[1][0] = e1, e2
        self.at_min = self.at_max = False
        drop_integral = False
        if self.limits:
            lo, hi = self.limits
            if lo > self.u[0]:
                self.at_min = True
            elif hi < self.u[0]:
                self.at_max = True
            drop_integral = (self.at_min or self.at_max) and self.e[0][0] * self.u[0] > 0
        total = F(0)
        for (with_i, without_i, _), e in ((self.main, self.e[0]), (self.second, self.e[1])):
            q = without_i if drop_integral else with_i
            total = total + (q[0] * e[0] + q[1] * e[1] + q[2] * e[2])
        p1, p2 = self.main[2]
        u = total - p1 * self.u[1] - p2 * self.u[2]
        self.u[0] = u + self.ff
        for e in self.e:
            e[2], e[1] = e[1], e[0]
        if self.limits:
            lo, hi = self.limits
            self.at_min = bool(self.u[0] < lo)
            if self.at_min:
                self.u[0] = lo
            self.at_max = bool(self.u[0] > hi)
            if self.at_max:
                self.u[0] = hi
        self.u[2] = self.u[1]
        self.u[1] = self.u[0] - self.ff
        if self.at_min:
            return self.limits[0]
        if self.at_max:
            return self.limits[1]
        return self.u[0]


class Positional:
    def __init__(self, kg, kp, ki, kd, T, limits, ff, rate):
        self.kg, self.kp, self.ki, self.kd, self.T = kg, kp, ki, kd, T
        self.limits, self.ff, self.rate = limits, ff, rate
        self.integral = F(0)

    def step(self, e):
        u = self.kg * self.kp * e + self.integral + (-self.kg * self.kd * self.rate) + self.ff
        if self.limits:
            lo, hi = self.limits
            saturated = False
            if u < lo:
                u, saturated = lo, True
            elif u > hi:
                u, saturated = hi, True
            if saturated and e * u > 0:
                return u
        self.integral = self.integral + self.kg * self.ki * e * self.T
        return u


def responses(req):
    kind = int(req.get("type", 1))
    T = F(1) / F(float(req["hz"]))
    get = lambda k, d=0.0: F(float(req.get(k, d)))
    kg = LEVELS[int(req.get("gain", 5))]
    over = LEVELS[int(req.get("over", 5))]
    ff = get("ff")
    limits = None
    if "min" in req:
        margin = get("margin")
        limits = (margin + get("min"), get("max") - margin)
    n = int(req["n"])
    if kind == 3:
        reg = Positional(kg, get("kp"), get("ki"), get("kd"), T, limits, ff, get("rate"))
        step = lambda e1, e2, prev: reg.step(e1)
    else:
        main = coefficients(kg, get("kp"), get("ki"), get("kd") * over, get("dampd"), T)
        if kind == 2:
            second = coefficients(kg, get("kp2"), get("ki2"), get("kd2") * over, F(0), T)
        else:
            zero = (F(0), F(0), F(0))
            second = (zero, zero, (F(0), F(0)))
        reg = Loops(main, second, limits, ff)
        step = reg.step
    command = F(0)
    out = []
    for k in range(3 + n):
        stepped = k >= 3
        e1 = get("e") if stepped else F(0)
        e2 = get("e2") if stepped and kind == 2 else F(0)
        command = step(e1, e2, command)
        if limits:
            # The command itself is held within the limits, the maximum first.
            if limits[1] <= command:
                command = limits[1]
            elif limits[0] >= command:
                command = limits[0]
        if stepped:
            out.append(command)
    return out


def main():
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        req = dict(w.split("=", 1) for w in words)
        print(" ".join("%.9g" % float(v) for v in responses(req)))


if __name__ == "__main__":
    main()
