#!/usr/bin/python3
# Independent answers for the damping filter tests, from scipy.signal.
# One request per input line, one answer line each:
#   butter <btype> <f0> [<f1>]            -> b0..b4 a0..a4 of butter(2, f/50)
#   cheby2 <btype> <dbmin> <f0> [<f1>]    -> b0..b4 a0..a4 of cheb2ap(2, dbmin)
#        moved to the pre-warped natural corner, bilinear_zpk(fs=2), zpk2tf
#   response <btype> <fc> <fn> b0..b4 a0..a4
#        -> gain in dB at fc, and the highest gain in dB past fn (towards
#           Nyquist for a low-pass, towards 0 for a high-pass)
#   lfilter b0..b4 a0..a4 x0 x1 ...      -> y0 y1 ... started from lfilter_zi * x0
# Frequencies in Hz at a 100 Hz sampling rate; btype low, high, bandpass, bandstop.
import sys

import numpy as np
from scipy import signal

FS = 100.0


def five(v):
    v = list(np.real(v))
    return v + [0.0] * (5 - len(v))


def cheby2(btype, dbmin, f):
    e = np.sqrt(10 ** (0.1 * dbmin) - 1)
    h = np.real(np.cosh(np.arccosh(complex(e)) / 2))
    if btype == "low":
        ratio = [h]
    elif btype == "high":
        ratio = [1 / h]
    elif btype == "bandpass":
        ratio = [1 / h, h]
    else:
        ratio = [h, 1 / h]
    # Pre-warped at the cut-off, applied to the natural frequency.
    W = [4 * np.tan(np.pi * (fc / (FS / 2)) / 2) * r for fc, r in zip(f, ratio)]
    z, p, k = signal.cheb2ap(2, dbmin)
    if btype == "low":
        z, p, k = signal.lp2lp_zpk(z, p, k, W[0])
    elif btype == "high":
        z, p, k = signal.lp2hp_zpk(z, p, k, W[0])
    elif btype == "bandpass":
        z, p, k = signal.lp2bp_zpk(z, p, k, np.sqrt(W[0] * W[1]), W[1] - W[0])
    else:
        z, p, k = signal.lp2bs_zpk(z, p, k, np.sqrt(W[0] * W[1]), W[1] - W[0])
    z, p, k = signal.bilinear_zpk(z, p, k, fs=2)
    return signal.zpk2tf(z, p, k)


def answer(words):
    kind = words[0]
    if kind == "butter":
        f = [float(x) / (FS / 2) for x in words[2:]]
        b, a = signal.butter(2, f if len(f) > 1 else f[0], btype=words[1])
        return five(b) + five(a)
    if kind == "cheby2":
        b, a = cheby2(words[1], float(words[2]), [float(x) for x in words[3:]])
        return five(b) + five(a)
    if kind == "response":
        btype, fc, fn = words[1], float(words[2]), float(words[3])
        c = [float(x) for x in words[4:14]]
        _, hc = signal.freqz(c[:5], c[5:], worN=[fc], fs=FS)
        band = np.linspace(fn, FS / 2, 400) if btype == "low" else np.linspace(1e-3, fn, 400)
        _, hb = signal.freqz(c[:5], c[5:], worN=band, fs=FS)
        return [20 * np.log10(abs(hc[0])), 20 * np.log10(max(abs(hb)))]
    if kind == "lfilter":
        c = [float(x) for x in words[1:11]]
        x = np.array([float(v) for v in words[11:]])
        b, a = np.array(c[:5]), np.array(c[5:])
        zi = signal.lfilter_zi(b, a) * x[0]
        y, _ = signal.lfilter(b, a, x, zi=zi)
        return list(y)
    raise ValueError(kind)


for line in sys.stdin:
    words = line.split()
    if words:
        print(" ".join("%.17g" % v for v in answer(words)), flush=True)
