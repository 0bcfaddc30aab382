#!/usr/bin/python3
"""Runs the examples of docs/api.md against a running unit and checks that
each answers as the page says.

    api_examples.py DOC --port P [--map DEMO_PORT=PORT ...] [--with-key] [--list]

An example is a ```console block: lines starting with "$ " are commands, the
lines after each command (up to the next one) the output the page shows.
Blocks right after a line "<!-- example: api-key -->" are for a unit whose
corvane.conf has "WebServer": {"ApiKey": "s3cret"} and run only with
--with-key; the others only without it. Commands run with bash from the tree's
root, with "127.0.0.1:9000" (and each mapped demo port) replaced by the port
of the unit under test.

The output shown is checked this way:
- a first line "HTTP/...": the reply's first line is that line;
- JSON (the whole text, or one JSON text a line): the reply is JSON of the
  same shape: objects have at least the members shown, each matching; an array
  shown with elements has, for each, a matching element; texts are equal ("..."
  stands for any characters); numbers are numbers; true, false, null equal;
- other text: equal line for line, "..." standing for any characters;
- nothing shown: the command succeeds.
Commands that only read are tried again for up to 30 s until they match (a
value may not be there yet); those that change something run once.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import time
import urllib.request

KEY_MARK = "<!-- example: api-key -->"
# What a bare ... (outside texts) of a JSON answer on the page becomes: it
# matches any value.
ANY = "\u2026any\u2026"
TRY_FOR_S = 30.0


def examples(doc):
    """(line number, command, expected output, needs key) of the page."""
    out = []
    lines = open(doc, encoding="utf-8").read().split("\n")
    i = 0
    previous = ""
    while i < len(lines):
        line = lines[i]
        if line.strip() == "```console":
            with_key = previous.strip() == KEY_MARK
            i += 1
            block = []
            while i < len(lines) and lines[i].strip() != "```":
                block.append((i + 1, lines[i]))
                i += 1
            current = None
            for number, text in block:
                if text.startswith("$ "):
                    if current:
                        out.append(current)
                    current = [number, text[2:], [], with_key]
                elif current:
                    current[2].append(text)
            if current:
                out.append(current)
        if line.strip():
            previous = line
        i += 1
    return [(n, c, "\n".join(e).strip("\n"), k) for n, c, e, k in out]


def wildcard(expected, actual):
    pattern = ".*".join(re.escape(part) for part in expected.split("..."))
    return re.fullmatch(pattern, actual, re.S) is not None


def same_shape(expected, actual):
    if expected == ANY:
        return True
    if isinstance(expected, dict):
        return isinstance(actual, dict) and all(
            k in actual and same_shape(v, actual[k]) for k, v in expected.items())
    if isinstance(expected, list):
        return isinstance(actual, list) and all(
            any(same_shape(e, a) for a in actual) for e in expected)
    if isinstance(expected, str):
        return isinstance(actual, str) and wildcard(expected, actual)
    if isinstance(expected, bool) or expected is None:
        return actual is expected
    return isinstance(actual, (int, float)) and not isinstance(actual, bool)


def bare_dots_to_any(text):
    """The page's JSON with each ... outside texts made a JSON text ANY."""
    out, in_text, i = [], False, 0
    while i < len(text):
        c = text[i]
        if in_text:
            out.append(c)
            if c == "\\" and i + 1 < len(text):
                out.append(text[i + 1])
                i += 1
            elif c == '"':
                in_text = False
        elif c == '"':
            in_text = True
            out.append(c)
        elif text.startswith("...", i):
            out.append(json.dumps(ANY))
            i += 2
        else:
            out.append(c)
        i += 1
    return "".join(out)


def parse_json(text, page=False):
    try:
        return True, json.loads(bare_dots_to_any(text) if page else text)
    except ValueError:
        return False, None


def check(expected, actual):
    """None when `actual` is what the page shows, else why not."""
    if not expected:
        return None
    if expected == "...":
        return None if actual.strip() else "no answer"
    if expected.startswith("HTTP/"):
        first = actual.split("\n", 1)[0].rstrip("\r").rstrip()
        want = expected.split("\n", 1)[0].rstrip()
        return None if first == want else f"status line {first!r}, the page shows {want!r}"
    ok, want = parse_json(expected, page=True)
    if ok and expected.lstrip()[:1] in "[{":
        got_ok, got = parse_json(actual)
        if not got_ok:
            return "the reply is not JSON"
        return None if same_shape(want, got) else "the reply's JSON differs from the page's"
    want_lines = expected.split("\n")
    got_lines = actual.rstrip("\n").split("\n")
    if all(w.lstrip()[:1] in "[{" and parse_json(w, page=True)[0] for w in want_lines):
        if len(got_lines) != len(want_lines):
            return f"{len(got_lines)} lines, the page shows {len(want_lines)}"
        for w, g in zip(want_lines, got_lines):
            got_ok, got = parse_json(g)
            if not got_ok or not same_shape(parse_json(w, page=True)[1], got):
                return f"line {g[:200]!r} differs from {w!r}"
        return None
    if len(got_lines) != len(want_lines):
        return f"{len(got_lines)} lines, the page shows {len(want_lines)}"
    for w, g in zip(want_lines, got_lines):
        if not wildcard(w.rstrip(), g.rstrip()):
            return f"line {g[:200]!r} differs from {w!r}"
    return None


def changes_something(command):
    return re.search(r"(^|\s)(-X|-d|--data\S*|--then)(\s|=)", command) is not None


def wait_for_unit(port, seconds=90):
    """The unit answers its version route (after a restart too)."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/v1/version", timeout=2) as r:
                if r.status == 200:
                    return True
        except OSError:
            pass
        time.sleep(0.2)
    return False


def wait_for_restart(port, seconds=30):
    """After a restart request: the unit goes away (if it does within
    `seconds`), then answers again."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/v1/version", timeout=2):
                pass
        except OSError:
            break
        time.sleep(0.05)
    return wait_for_unit(port)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("doc")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--map", action="append", default=[], help="DEMO_PORT=PORT")
    parser.add_argument("--with-key", action="store_true")
    parser.add_argument("--list", action="store_true", help="list the examples and exit")
    args = parser.parse_args()

    ports = {"9000": str(args.port)}
    for m in args.map:
        demo, port = m.split("=", 1)
        ports[demo] = port
    root = os.path.dirname(os.path.dirname(os.path.abspath(args.doc)))
    env = dict(os.environ)
    env["PATH"] = "/usr/bin:/bin:" + env.get("PATH", "")

    chosen = [e for e in examples(args.doc) if e[3] == args.with_key]
    if args.list:
        for number, command, expected, _ in chosen:
            print(f"{number}: {command}\n{expected}\n")
        return 0
    if not chosen:
        print("no examples found", file=sys.stderr)
        return 1
    failed = 0
    for number, command, expected, _ in chosen:
        run = command
        for demo, port in ports.items():
            run = run.replace(f"127.0.0.1:{demo}", f"127.0.0.1:{port}")
        if not wait_for_unit(args.port):
            print(f"FAIL line {number}: the unit does not answer before: {command}")
            return 1
        end = time.monotonic() + (0 if changes_something(command) else TRY_FOR_S)
        while True:
            p = subprocess.run(["bash", "-c", run], cwd=root, env=env, capture_output=True, text=True,
                               timeout=60)
            why = check(expected, p.stdout)
            if why is None and not expected and p.returncode != 0:
                why = f"exit status {p.returncode}"
            if why is None or time.monotonic() >= end:
                break
            time.sleep(0.5)
        if "/api/v1/restart" in command and not wait_for_restart(args.port):
            why = why or "the unit did not come back after the restart"
        if why is None:
            print(f"ok   line {number}: {command}")
        else:
            failed += 1
            print(f"FAIL line {number}: {command}\n     {why}\n     output: {p.stdout[:600]!r}"
                  f"\n     errors: {p.stderr[:600]!r}")
    print(f"{len(chosen) - failed} of {len(chosen)} examples answer as the page says")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
