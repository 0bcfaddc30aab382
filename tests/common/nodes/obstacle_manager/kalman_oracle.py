#!/usr/bin/python3
# Reference constant-velocity Kalman filter for the obstacle tracker tests,
# in numpy: one filter per scripted target, the association given by the
# script. Input lines:
#   N <ais position sigma m> <ais speed sigma m/s> <range sigma fraction> <bearing sigma rad> <q> <dt>
#   S <north m> <east m>          the boat moved: every track shifts the other way
#   P                             one prediction step of every track
#   A <target> <n> <e> <sog m/s> <cog rad>
#   R <target> <range m> <bearing rad>
#   C <checkpoint>                prints one line per track:
#                                 <checkpoint> <target> X(4) P(16, row by row)
import sys

import numpy as np

P0 = np.diag([1e6, 1e6, 100.0, 100.0])
H2 = np.hstack([np.eye(2), np.zeros((2, 2))])


def update(X, P, y, H, R):
    S = H @ P @ H.T + R
    K = np.linalg.solve(S, H @ P).T
    X = X + K @ (y - H @ X)
    I_KH = np.eye(4) - K @ H
    P = I_KH @ P @ I_KH.T + K @ R @ K.T
    return X, (P + P.T) / 2


def main():
    tracks = {}
    ais_r = rb = None
    A = Q = None
    for line in sys.stdin:
        w = line.split()
        if not w:
            continue
        kind, v = w[0], [float(x) for x in w[1:]]
        if kind == "N":
            ps, ss, rs, bs, q, dt = v
            ais_r = np.diag([ps**2, ps**2, ss**2, ss**2])
            rb = (rs**2, bs**2)
            A = np.array([[1, 0, dt, 0], [0, 1, 0, dt], [0, 0, 1, 0], [0, 0, 0, 1]], dtype=float)
            G = np.array([[dt**2 / 2, 0], [0, dt**2 / 2], [dt, 0], [0, dt]])
            Q = q * G @ G.T
        elif kind == "S":
            for t in tracks.values():
                t[0][:2] -= v
        elif kind == "P":
            for k, (X, P) in tracks.items():
                P = A @ P @ A.T + Q
                tracks[k] = (A @ X, (P + P.T) / 2)
        elif kind == "A":
            target = int(v[0])
            n, e, sog, cog = v[1:]
            y = np.array([n, e, sog * np.cos(cog), sog * np.sin(cog)])
            X, P = tracks.get(target, (y, P0))
            tracks[target] = update(X, P, y, np.eye(4), ais_r)
        elif kind == "R":
            target = int(v[0])
            r, b = v[1:]
            b = np.arctan2(np.sin(b), np.cos(b))
            y = np.array([r * np.cos(b), r * np.sin(b)])
            J = np.array([[np.cos(b), -r * np.sin(b)], [np.sin(b), r * np.cos(b)]])
            R = J @ np.diag([r**2 * rb[0], rb[1]]) @ J.T
            X, P = tracks.get(target, (np.concatenate([y, [0.0, 0.0]]), P0))
            tracks[target] = update(X, P, y, H2, R)
        elif kind == "C":
            for k in sorted(tracks):
                X, P = tracks[k]
                print(" ".join("%.17g" % x for x in [v[0], k, *X, *P.ravel()]))
    sys.stdout.flush()


main()
