#!/usr/bin/python3
"""Conformance corpus of the formula language.

Each case is a formula, the values bound to it, and a hand-written Python
translation of the formula that computes the expected result and the bound
values after one evaluation. The translation is independent of the engine:
it follows the language's rules (precedence, short-circuits, NaN when no
branch runs, half-away rounding...), not the engine's code.

    make_corpus.py            writes data/corpus.json
    make_corpus.py --check    fails when data/corpus.json is out of date
"""

import json
import math
import os
import sys
from types import SimpleNamespace

NAN = float("nan")
INF = float("inf")
PI = 3.141592653589793
EPS = 1e-10


def b(cond):
    return 1.0 if cond else 0.0


def t(v):
    """Truth of a number: anything but zero (NaN included)."""
    return v != 0.0


def div(a, c):
    if c == 0.0:
        if a == 0.0 or a != a:
            return NAN
        return math.copysign(INF, a) * math.copysign(1.0, c)
    return a / c


def fmod(a, c):
    if c == 0.0 or math.isinf(a) or a != a or c != c:
        return NAN
    return math.fmod(a, c)


def pw(a, c):
    try:
        return math.pow(a, c)
    except (ValueError, OverflowError):
        return NAN if a < 0 else INF


def rnd(x):
    return math.ceil(x - 0.5) if x < 0 else math.floor(x + 0.5)


def roundn(x, n):
    p10 = 10.0 ** math.trunc(n)
    return math.ceil(x * p10 - 0.5) / p10 if x < 0 else math.floor(x * p10 + 0.5) / p10


def root(x, n):
    if x < 0 and n == math.trunc(n) and int(n) % 2 == 1:
        return -pw(-x, 1.0 / n)
    return pw(x, 1.0 / n)


def clamp(lo, x, hi):
    return lo if x < lo else hi if x > hi else x


def iclamp(lo, x, hi):
    if x <= lo or x >= hi:
        return x
    return lo if (x - lo) < (hi - x) else hi


def equal(a, c):
    return b(a == c or abs(a - c) <= max(1.0, max(abs(a), abs(c))) * EPS)


def sgn(x):
    return 1.0 if x > 0 else -1.0 if x < 0 else 0.0


def frac(x):
    return x - math.trunc(x)


def ncdf(x):
    return 0.5 * math.erfc(-x / math.sqrt(2.0))


def sinc(x):
    return math.sin(x) / x if abs(x) >= EPS else 1.0


def like(text, pattern, ignore_case=False):
    import fnmatch
    import re
    if ignore_case:
        text, pattern = text.lower(), pattern.lower()
    rx = "".join(".*" if ch == "*" else "." if ch == "?" else re.escape(ch) for ch in pattern)
    return b(re.fullmatch(rx, text, re.S) is not None)


def srange(s, r0, r1):
    """s[r0:r1], both ends included; outside the text: empty."""
    def ok(i):
        return i == i and 0 <= i < len(s)
    if not ok(r0) or not ok(r1) or int(r0) > int(r1):
        return ""
    return s[int(r0):int(r1) + 1]


def elem(vec, i):
    return vec[int(i)] if i == i and 0 <= i < len(vec) else NAN


CASES = []


def case(formula, f, scalars=None, strings=None, vectors=None):
    CASES.append((formula, f, scalars or {}, strings or {}, vectors or {}))


# ---------------------------------------------------------------- seeds
case("2x + 3(x+1)", lambda v: 2 * v.x + 3 * (v.x + 1), {"x": 2})
case("var a:=2; var b:=3; a + 1 b * 2", lambda v: 2 + 1 * 3 * 2, {"x": 2})
case("x = 2", lambda v: b(v.x == 2), {"x": 2})
case("if (x > 10) 1;", lambda v: 1 if v.x > 10 else NAN, {"x": 2})
case("0 & (y := 5)", lambda v: 0.0, {"x": 2, "y": 0})


def sum_loop(v):
    s = 0
    i = 0
    while i < 10:
        s += i
        i += 1
    return s


case("var s := 0; for (var i := 0; i < 10; i += 1) { s += i; }; s", sum_loop, {"x": 2})


def vec_seed(v):
    w = [1.0, 2.0, 3.0]
    w = [e + 1 for e in w]
    return sum(w) + len(w)


case("var v[3] := {1,2,3}; v += 1; sum(v) + v[]", vec_seed, {"x": 2})
case("round(-2.5)", lambda v: rnd(-2.5))
case("root(-8, 3)", lambda v: root(-8, 3))

# ---------------------------------------------------------------- numbers, precedence
case(".5 + 1. + 1.5e-3 + 2E2", lambda v: 0.5 + 1.0 + 1.5e-3 + 2e2)
case("2^3^2", lambda v: 2.0 ** (3.0 ** 2))
case("-2^4", lambda v: -(2.0 ** 4))
case("2^-1 + -x^2", lambda v: 2.0 ** -1 + -(v.x ** 2), {"x": 3})
case("1 + 2 * 3 - 4 / 8 % 3", lambda v: 1 + 2 * 3 - fmod(4 / 8, 3))
case("7 % 3 + -7 % 3", lambda v: fmod(7, 3) + fmod(-7, 3))
case("a*x^2 + b*x + c - sqrt(abs(y)) / (1 + z)",
     lambda v: v.a * v.x ** 2 + v.b * v.x + v.c - math.sqrt(abs(v.y)) / (1 + v.z),
     {"a": 1.5, "b": -2.25, "c": 0.125, "x": 3.5, "y": -9.61, "z": 0.3})
case("(x+1)(x-1)", lambda v: (v.x + 1) * (v.x - 1), {"x": 4})
case("(x+1)2 + 2(x)", lambda v: (v.x + 1) * 2 + 2 * v.x, {"x": 4})
case("2x^2", lambda v: 2 * v.x ** 2, {"x": 3})
case("1/0 + 0", lambda v: div(1, 0))
case("x / y", lambda v: div(v.x, v.y), {"x": 0, "y": 0})
case("x+x+x+x+x+x+x+x+x+x - x*x*x*x*x*x", lambda v: (v.x + v.x + v.x + v.x + v.x + v.x + v.x + v.x + v.x + v.x
                - v.x * v.x * v.x * v.x * v.x * v.x), {"x": 1.1})
case("1 - 2 - 3 - 4 - 5 - 6 - 7", lambda v: 1 - 2 - 3 - 4 - 5 - 6 - 7)
case("x / 2 / 2 / 2 / 2 / 2 / 2", lambda v: v.x / 64, {"x": 96})
case("# a comment\n x // another\n + /* inline */ 1", lambda v: v.x + 1, {"x": 5})
case("boat.speed * 2", lambda v: getattr(v, "boat.speed") * 2, {"boat.speed": 6.5})
case("X + Pi + PI", lambda v: v.x + 2 * PI, {"x": 1})
case("pi + epsilon + SQR(3) + sqr(x)", lambda v: PI + EPS + 9 + v.x * v.x, {"x": 1.5})
case("inf > 1e308", lambda v: b(INF > 1e308))
case("true + TRUE + false", lambda v: 2.0)

# ---------------------------------------------------------------- comparisons and logic
case("x == 2 and x != 3 and x <> 4", lambda v: b(v.x == 2 and v.x != 3 and v.x != 4), {"x": 2})
case("(x < 2) + (x <= 2) + (x > 2) + (x >= 2)", lambda v: b(v.x < 2) + b(v.x <= 2) + b(v.x > 2) + b(v.x >= 2), {"x": 2})
case("1 < 2 < 3", lambda v: b(b(1 < 2) < 3))
case("x and 0 or 1", lambda v: b(t(b(t(v.x) and False)) or True), {"x": 2})
case("1 or 0 and 0", lambda v: b(True or (False and False)))
case("(1 xor 1) + (1 xnor 1) + (1 nand 1) + (0 nor 0)", lambda v: 0 + 1 + 0 + 1)
case("not(x) + not(0)", lambda v: b(not t(v.x)) + 1, {"x": 2})
case("1 | (y := 5)", lambda v: 1.0, {"y": 0})


def sc_and_runs(v):
    v.y = 5
    return 1.0


case("1 & (y := 5)", sc_and_runs, {"y": 0})


def and_both(v):
    v.y = 5
    return 0.0


case("0 and (y := 5)", and_both, {"y": 0})
case("mand(x > 1, x < 3, 1) + mor(0, 0, x)", lambda v: b(v.x > 1 and v.x < 3) + b(t(v.x)), {"x": 2})


def mand_short(v):
    return 0.0


case("mand(0, y := 5)", mand_short, {"y": 0})
case("x > 1 ? 10 : 20", lambda v: 10 if v.x > 1 else 20, {"x": 2})
case("x > 5 ? 10 : x > 1 ? 30 : 20", lambda v: 10 if v.x > 5 else (30 if v.x > 1 else 20), {"x": 2})

# ---------------------------------------------------------------- assignments
def assign_ops(v):
    v.y = v.x
    v.y += 3
    v.y -= 1
    v.y *= 4
    v.y /= 2
    v.y = fmod(v.y, 5)
    return v.y


case("y := x; y += 3; y -= 1; y *= 4; y /= 2; y %= 5", assign_ops, {"x": 2, "y": 0})


def chained_assign(v):
    v.y = 7
    v.z = 7
    return 7


case("z := y := 7", chained_assign, {"y": 0, "z": 0})


def swap_case(v):
    v.x, v.y = v.y, v.x
    return v.y


case("swap(x, y)", swap_case, {"x": 1, "y": 2})

# ---------------------------------------------------------------- control
case("if (x > 1) 10 else 20", lambda v: 10 if v.x > 1 else 20, {"x": 2})
case("if (x > 5) { 1 } else if (x > 1) { 2 } else { 3 }", lambda v: 1 if v.x > 5 else 2 if v.x > 1 else 3, {"x": 2})
case("if (x > 5) 1 else if (x > 3) 2", lambda v: 1 if v.x > 5 else 2 if v.x > 3 else NAN, {"x": 2})
case("if (x > 1, 4, 5) + if (x < 1, 4, 5)", lambda v: (4 if v.x > 1 else 5) + (4 if v.x < 1 else 5), {"x": 2})
def if_stmt(v):
    v.y = 1 if v.x > 1 else 2
    return v.y * 10


case("If (X > 1) { y := 1; } ELSE { y := 2; }; y * 10", if_stmt, {"x": 2, "y": 0})


def switch_case(v):
    if v.x < 1:
        return 10
    if v.x < 3:
        return 20
    return 30


case("switch { case x < 1 : 10; case x < 3 : 20; default : 30; }", switch_case, {"x": 2})
case("switch { case x > 10 : 1; }", lambda v: NAN, {"x": 2})


def while_case(v):
    n = 0
    while v.x < 100:
        v.x *= 2
        n += 1
    return n


case("var n := 0; while (x < 100) { x *= 2; n += 1; }; n", while_case, {"x": 3})


def while_value(v):
    r = NAN
    while v.x < 5:
        v.x += 1
        r = v.x * 10
    return r


case("while (x < 5) { x += 1; x * 10 }", while_value, {"x": 2})
case("while (x > 5) { x += 1 }", lambda v: NAN, {"x": 2})


def repeat_case(v):
    while True:
        v.x += 1
        if v.x >= 5:
            break
    return v.x


case("repeat x += 1; until (x >= 5); x", repeat_case, {"x": 2})


def for_break(v):
    s = 0
    for i in range(100):
        if i == 5:
            break
        s += i
    return s


case("var s := 0; for (var i := 0; i < 100; i += 1) { if (i == 5) break; s += i; }; s", for_break)


def for_break_value(v):
    for i in range(100):
        if i * i > 50:
            return i * 10
    return NAN


case("for (var i := 0; i < 100; i += 1) { if (i * i > 50) break[i * 10]; }", for_break_value)


def for_continue(v):
    s = 0
    for i in range(10):
        if fmod(i, 2) == 0:
            continue
        s += i
    return s


case("var s := 0; for (var i := 0; i < 10; i += 1) { if (i % 2 == 0) continue; s += i; }; s", for_continue)


def nested_loops(v):
    s = 0
    for i in range(4):
        for j in range(4):
            if j > i:
                break
            s += 1
    return s


case("var s := 0; for (var i := 0; i < 4; i += 1) { for (var j := 0; j < 4; j += 1) { if (j > i) break; s += 1; } }; s",
     nested_loops)


def block_seq(v):
    v.x += 1
    v.y = v.x * 2
    return v.y + 1


case("~{ x += 1; y := x * 2; y + 1 }", block_seq, {"x": 1, "y": 0})
case("~(x += 1, x * 3)", lambda v: (setattr(v, "x", v.x + 1), v.x * 3)[1], {"x": 1})
case("{ var t := x; t * 2 } + 1", lambda v: v.x * 2 + 1, {"x": 4})
case("while (x < 5) { x += 1 } x", lambda v: (setattr(v, "x", max(v.x, 5)), v.x)[1], {"x": 2})


def return_case(v):
    v.y = 3
    return NAN


case("y := 3; return [y + 1]; y := 4", return_case, {"y": 0})


def loop_with_return(v):
    v.x = 2  # the loop sets x to 2 and returns there
    return NAN


case("for (var i := 0; i < 10; i += 1) { x := i; if (i == 2) return [i]; }", loop_with_return, {"x": 0})

# ---------------------------------------------------------------- var, strings
case("var q; q + 1", lambda v: 1.0)
case("var k := 5; { var k := 7; k } + k", lambda v: 7 + 5)


def string_ops(v):
    v.s = v.s + "cd"
    return len(v.s)


case("s += 'cd'; s[]", string_ops, strings={"s": "ab"})
case("s := 'hello world'; s[0:4] == 'hello'", lambda v: (setattr(v, "s", "hello world"), b(srange(v.s, 0, 4) == "hello"))[1],
     strings={"s": ""})
case("(s[2:] == 'rdvane') + (s[:2] == 'cor')", lambda v: b(v.s[2:] == "rdvane") + b(v.s[:3] == "cor"),
     strings={"s": "cordvane"})
case("var r := s[x:10]; r[] + (s[1:x] == 'bc')", lambda v: len(srange(v.s, v.x, 10)) + b(srange(v.s, 1, v.x) == "bc"),
     {"x": 3}, strings={"s": "abc"})
case("('ab' + 'cd') == 'abcd'", lambda v: 1.0)
case("('abc' < 'abd') + ('b' > 'abc') + ('x' <= 'x') + ('x' >= 'y') + ('a' != 'b')",
     lambda v: b("abc" < "abd") + b("b" > "abc") + b("x" <= "x") + b("x" >= "y") + b("a" != "b"))
case("('ell' in s) + ('z' in s)", lambda v: b("ell" in v.s) + b("z" in v.s), strings={"s": "hello"})
case("(s like 'h*o') + (s like 'h?llo') + (s like 'H*') + (s ilike 'H*')",
     lambda v: like(v.s, "h*o") + like(v.s, "h?llo") + like(v.s, "H*") + like(v.s, "H*", True),
     strings={"s": "hello"})


def local_string(v):
    w = "ab"
    w += "c"
    v.s = w + w
    return len(v.s)


case("var w := 'ab'; w += 'c'; s := w + w; s[]", local_string, strings={"s": ""})
case("s := 'it\\'s\\\\'; s[]", lambda v: (setattr(v, "s", "it's\\"), len(v.s))[1], strings={"s": ""})

# ---------------------------------------------------------------- vectors
case("sum(w) + avg(w) + min(w) + max(w) + mul(w)",
     lambda v: sum(v.w) + sum(v.w) / len(v.w) + min(v.w) + max(v.w) + math.prod(v.w),
     vectors={"w": [1.5, -2.0, 4.0, 0.25]})


def vector_assign(v):
    v.w = [e * 2 + 1 for e in v.w]
    return v.w[0]


case("w := w * 2 + 1", vector_assign, vectors={"w": [1.0, 2.0, 3.0]})


def vector_elements(v):
    v.w[1] = v.w[0] + v.w[2]
    v.w[2] += 10
    return v.w[1] * v.w[2]


case("w[1] := w[0] + w[2]; w[2] += 10; w[1] * w[2]", vector_elements, vectors={"w": [1.0, 2.0, 3.0]})


def vector_pair(v):
    n = min(len(v.u), len(v.w))
    return sum(v.u[i] * v.w[i] for i in range(n))


case("sum(u * w)", vector_pair, vectors={"u": [1.0, 2.0, 3.0], "w": [4.0, 5.0]})


def vector_fill(v):
    v.w = [7.0] * len(v.w)
    return sum(v.w)


case("w := 7; sum(w)", vector_fill, vectors={"w": [1.0, 2.0, 3.0]})


def vector_copy(v):
    for i in range(min(len(v.u), len(v.w))):
        v.w[i] = v.u[i]
    return v.w[0]


case("w := u", vector_copy, vectors={"u": [9.0, 8.0], "w": [1.0, 2.0, 3.0]})
case("w[x] + w[x - 5]", lambda v: elem(v.w, v.x) + elem(v.w, v.x - 5), {"x": 1}, vectors={"w": [1.0, 2.0]})


def vector_oob_write(v):
    return NAN


case("w[x + 5] := 4", vector_oob_write, {"x": 1}, vectors={"w": [1.0, 2.0]})


def local_vector(v):
    q = [1.0, 2.0, 0.0, 0.0]
    for i in range(len(q)):
        q[i] = q[i] + i
    return sum(q) * len(q)


case("var q[4] := {1, 2}; for (var i := 0; i < q[]; i += 1) { q[i] += i; }; sum(q) * q[]", local_vector)
case("sum(-w) + sum(w^2) + sum(1 - w) + sum(12 / w)",
     lambda v: sum(-e for e in v.w) + sum(e * e for e in v.w) + sum(1 - e for e in v.w) + sum(12 / e for e in v.w),
     vectors={"w": [1.0, 2.0, 3.0]})

# ---------------------------------------------------------------- functions
FUNCS1 = [
    ("abs", abs), ("ceil", math.ceil), ("floor", math.floor), ("exp", math.exp), ("expm1", math.expm1),
    ("erf", math.erf), ("erfc", math.erfc), ("frac", frac), ("log", math.log), ("log10", math.log10),
    ("log1p", math.log1p), ("log2", math.log2), ("ncdf", ncdf), ("round", rnd), ("sgn", sgn), ("sqrt", math.sqrt),
    ("trunc", math.trunc), ("sin", math.sin), ("cos", math.cos), ("tan", math.tan), ("asin", math.asin),
    ("acos", math.acos), ("atan", math.atan), ("sinh", math.sinh), ("cosh", math.cosh), ("tanh", math.tanh),
    ("asinh", math.asinh), ("atanh", math.atanh), ("cot", lambda x: 1 / math.tan(x)),
    ("csc", lambda x: 1 / math.sin(x)), ("sec", lambda x: 1 / math.cos(x)), ("sinc", sinc),
    ("deg2rad", lambda x: x * PI / 180), ("rad2deg", lambda x: x * 180 / PI),
    ("deg2grad", lambda x: x * 10 / 9), ("grad2deg", lambda x: x * 9 / 10),
]
for name, fn in FUNCS1:
    case("%s(x)" % name, (lambda fn: lambda v: float(fn(v.x)))(fn), {"x": 0.37})
case("acosh(x)", lambda v: math.acosh(v.x), {"x": 1.75})
case("round(x) + round(-x) + round(2.5)", lambda v: rnd(v.x) + rnd(-v.x) + rnd(2.5), {"x": 1.5})
case("sgn(-x) + sgn(0) + abs(-x) + frac(-x)", lambda v: sgn(-v.x) + 0 + v.x + frac(-v.x), {"x": 2.75})
case("sinc(0) + sqrt(-1)", lambda v: NAN)
case("atan2(y, x) + hypot(x, y) + pow(x, y) + logn(8, x) + root(27, 3)",
     lambda v: math.atan2(v.y, v.x) + math.hypot(v.x, v.y) + math.pow(v.x, v.y) + math.log(8) / math.log(v.x) + root(27, 3),
     {"x": 2, "y": 3})
case("roundn(x, 2) + roundn(-x, 1)", lambda v: roundn(v.x, 2) + roundn(-v.x, 1), {"x": 3.14159})
case("equal(0.1 + 0.2, 0.3) + not_equal(1, 1.1) + (0.1 + 0.2 == 0.3)",
     lambda v: equal(0.1 + 0.2, 0.3) + (1 - equal(1, 1.1)) + b(0.1 + 0.2 == 0.3))
case("clamp(0, x, 1) + clamp(0, -x, 1) + clamp(0, 0.5, 1)", lambda v: clamp(0, v.x, 1) + clamp(0, -v.x, 1) + 0.5, {"x": 3})
case("iclamp(0, 0.2, 1) + iclamp(0, 0.7, 1) + iclamp(0, x, 1)",
     lambda v: iclamp(0, 0.2, 1) + iclamp(0, 0.7, 1) + iclamp(0, v.x, 1), {"x": 3})
case("inrange(0, x, 5) + inrange(0, x, 1)", lambda v: b(0 <= v.x <= 5) + b(0 <= v.x <= 1), {"x": 3})
case("min(x, 3, -1) + max(x, 3, -1) + sum(x, 1) + avg(x, 1, 3) + mul(x, 2, 3)",
     lambda v: min(v.x, 3, -1) + max(v.x, 3, -1) + (v.x + 1) + (v.x + 1 + 3) / 3 + v.x * 2 * 3, {"x": 5})
case("root(16, 4) + root(-27, 3)", lambda v: root(16, 4) + root(-27, 3))
case("root(-16, 2)", lambda v: root(-16, 2))
case("sin(pi / 6) * 2 + cos(0)", lambda v: math.sin(PI / 6) * 2 + math.cos(0))


def write(path):
    out = []
    for formula, f, scalars, strings, vectors in CASES:
        state = SimpleNamespace(**{k.lower(): float(x) for k, x in scalars.items()})
        for k, s in strings.items():
            setattr(state, k, s)
        for k, vec in vectors.items():
            setattr(state, k, [float(e) for e in vec])
        result = float(f(state))
        after_scalars = {k: getattr(state, k.lower()) for k in scalars}
        out.append({
            "formula": formula,
            "scalars": {k: float(x) for k, x in scalars.items()},
            "strings": strings,
            "vectors": {k: [float(e) for e in vec] for k, vec in vectors.items()},
            "result": encode(result),
            "after": {
                "scalars": {k: encode(float(x)) for k, x in after_scalars.items()},
                "strings": {k: getattr(state, k) for k in strings},
                "vectors": {k: [encode(float(e)) for e in getattr(state, k)] for k in vectors},
            },
        })
    return json.dumps({"cases": out}, indent=1, ensure_ascii=True) + "\n"


def encode(x):
    if x != x:
        return "nan"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    return x


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.path.join(here, "data", "corpus.json")
    text = write(path)
    if len(sys.argv) > 1 and sys.argv[1] == "--check":
        with open(path) as f:
            if f.read() != text:
                print("data/corpus.json is out of date: run make_corpus.py")
                return 1
        return 0
    with open(path, "w") as f:
        f.write(text)
    print("%d cases" % len(CASES))
    return 0


if __name__ == "__main__":
    sys.exit(main())
