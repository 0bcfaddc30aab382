#!/usr/bin/python3
"""Runs the examples of a page of the docs (README.md, docs/...) against a
running unit, or the tools they call, and checks that each answers as the
page says.

    api_examples.py DOC [--port P] [--map DEMO_PORT=PORT ...] [--kind NAME]
                    [--with-key] [--root DIR] [--cwd DIR] [--path DIR ...]
                    [--replace OLD=NEW ...] [--list]

An example is a ```console block: lines starting with "$ " are commands
(lines starting with "> " continue the command above, as a shell shows
them), the lines after each command (up to the next one) the output the page
shows. Blocks right after a line "<!-- example: NAME -->" run only with
--kind NAME (--with-key is --kind api-key: a unit whose corvane.conf has
"WebServer": {"ApiKey": "s3cret"}); the others only without --kind. Commands
run with bash in DIR (--cwd; else the tree's root), with Debian's python3
and /usr/bin first on PATH (after the --path folders), with each --replace
made in their text, and with "127.0.0.1:9000" (and each mapped demo port,
also as a socat UDP-RECV, UDP-LISTEN or TCP-LISTEN address) replaced by the
port of the unit under test.

A command ending in " &" runs in the background until the end of its block:
what it prints shows with the output of the commands that follow, as on a
terminal.

The output shown is checked this way:
- a first line "HTTP/...": the reply's first line is that line;
- JSON (the whole text, or one JSON text a line): the reply is JSON of the
  same shape: objects have at least the members shown, each matching; an array
  shown with elements has, for each, a matching element; texts are equal ("..."
  stands for any characters); numbers are numbers; true, false, null equal;
- other text: equal line for line, "..." standing for any characters; after
  a background command, those lines in a row among what the command and the
  background ones printed;
- nothing shown: the command succeeds.
Commands that only read are tried again for up to 30 s until they match (a
value may not be there yet); those that change something run once.
"""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

KIND_MARK = re.compile(r"^<!-- example: ([A-Za-z0-9_.-]+) -->$")
# What a bare ... (outside texts) of a JSON answer on the page becomes: it
# matches any value.
ANY = "\u2026any\u2026"
TRY_FOR_S = 30.0


def examples(doc):
    """(line number, command, expected output, kind or None) of the page."""
    out = []
    lines = open(doc, encoding="utf-8").read().split("\n")
    i = 0
    previous = ""
    while i < len(lines):
        line = lines[i]
        if line.strip() == "```console":
            mark = KIND_MARK.match(previous.strip())
            kind = mark.group(1) if mark else None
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
                    current = [number, text[2:], [], kind]
                elif current and text.startswith("> ") and not current[2]:
                    current[1] += "\n" + text[2:]
                elif current:
                    current[2].append(text)
            if current:
                out.append(current)
            # The end of a block: its background commands stop there.
            out.append(None)
        if line.strip():
            previous = line
        i += 1
    return [None if e is None else (e[0], e[1], "\n".join(e[2]).strip("\n"), e[3]) for e in out]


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


def lines_within(expected, actual):
    """None when the lines of `expected` stand in a row in `actual`."""
    want = [w.rstrip() for w in expected.split("\n")]
    got = [g.rstrip() for g in actual.rstrip("\n").split("\n")]
    for start in range(len(got) - len(want) + 1):
        if all(wildcard(w, g) for w, g in zip(want, got[start:])):
            return None
    return f"the lines shown are not among the {len(got)} printed"


def is_plain_text(expected):
    return bool(expected) and expected != "..." and not expected.startswith("HTTP/") and not (
        expected.lstrip()[:1] in "[{" and parse_json(expected.split("\n")[0], page=True)[0])


class Background:
    """The commands of a block that run in the background, and what they
    printed."""

    def __init__(self):
        self.procs = []
        self.folder = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.folder.name, "printed")
        open(self.path, "wb").close()

    def start(self, command, cwd, env):
        # Appended to by every command; read through descriptors of its own,
        # so no reading moves where they write.
        with open(self.path, "ab") as out:
            self.procs.append(subprocess.Popen(["bash", "-c", command], cwd=cwd, env=env, stdout=out,
                                               stderr=subprocess.DEVNULL, start_new_session=True))

    def printed(self, since=0):
        with open(self.path, "rb") as f:
            f.seek(since)
            return f.read().decode("utf-8", "replace")

    def size(self):
        return os.path.getsize(self.path)

    def stop(self):
        """Ends each command with what it started (its own session)."""
        def signal_group(p, sig):
            try:
                os.killpg(p.pid, sig)
            except ProcessLookupError:
                pass

        for p in self.procs:
            signal_group(p, signal.SIGTERM)
        for p in self.procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                signal_group(p, signal.SIGKILL)
                p.wait()
        self.procs = []


def tree_root(doc):
    """The folder above the page that holds scripts/run-demo.sh."""
    d = os.path.dirname(os.path.abspath(doc))
    while d != os.path.dirname(d):
        if os.path.exists(os.path.join(d, "scripts", "run-demo.sh")):
            return d
        d = os.path.dirname(d)
    return os.path.dirname(os.path.dirname(os.path.abspath(doc)))


def with_ports(command, ports):
    """Each demo port of `ports` in an address of `command` made the unit's,
    in one pass (a port given may be another demo port)."""
    if not ports:
        return command
    pattern = r"(127\.0\.0\.1:|UDP-RECV:|UDP-LISTEN:|TCP-LISTEN:)(" + "|".join(map(re.escape, ports)) + r")\b"
    return re.sub(pattern, lambda m: m.group(1) + ports[m.group(2)], command)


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
    parser.add_argument("--port", type=int, help="the unit's web port (without it: no unit)")
    parser.add_argument("--map", action="append", default=[], help="DEMO_PORT=PORT")
    parser.add_argument("--kind", help="run the blocks marked <!-- example: KIND -->")
    parser.add_argument("--with-key", action="store_true", help="the same as --kind api-key")
    parser.add_argument("--root", help="the tree's root (found from the page)")
    parser.add_argument("--cwd", help="where the commands run (the tree's root)")
    parser.add_argument("--path", action="append", default=[], help="a folder put first on PATH")
    parser.add_argument("--replace", action="append", default=[], help="OLD=NEW in the commands")
    parser.add_argument("--list", action="store_true", help="list the examples and exit")
    args = parser.parse_args()
    kind = "api-key" if args.with_key else args.kind

    ports = {"9000": str(args.port)} if args.port else {}
    for m in args.map:
        demo, port = m.split("=", 1)
        ports[demo] = port
    root = args.root or tree_root(args.doc)
    cwd = args.cwd or root
    env = dict(os.environ)
    env["PATH"] = ":".join(args.path + ["/usr/bin", "/bin", env.get("PATH", "")])
    replacements = [r.split("=", 1) for r in args.replace]

    chosen = [e for e in examples(args.doc) if e is None or e[3] == kind]
    # Block ends without a command of the chosen kind before them go.
    chosen = [e for i, e in enumerate(chosen) if e is not None or (i > 0 and chosen[i - 1] is not None)]
    if args.list:
        for e in chosen:
            if e:
                print(f"{e[0]}: {e[1]}\n{e[2]}\n")
        return 0
    if not any(chosen):
        print("no examples found", file=sys.stderr)
        return 1
    failed = 0
    count = 0
    background = Background()
    try:
        for e in chosen:
            if e is None:
                background.stop()
                continue
            number, command, expected, _ = e
            count += 1
            run = with_ports(command, ports)
            for old, new in replacements:
                run = run.replace(old, new)
            if args.port and not wait_for_unit(args.port):
                print(f"FAIL line {number}: the unit does not answer before: {command}")
                return 1
            if run.rstrip().endswith("&"):
                background.start(run.rstrip()[:-1], cwd, env)
                print(f"ok   line {number}: {command}")
                continue
            end = time.monotonic() + (0 if changes_something(command) else TRY_FOR_S)
            since = background.size()
            while True:
                p = subprocess.run(["bash", "-c", run], cwd=cwd, env=env, capture_output=True, text=True,
                                   timeout=60)
                if background.procs and is_plain_text(expected):
                    why = lines_within(expected, p.stdout + background.printed(since))
                else:
                    why = check(expected, p.stdout)
                if why is None and not expected and p.returncode != 0:
                    why = f"exit status {p.returncode}"
                if why is None or time.monotonic() >= end:
                    break
                time.sleep(0.5)
            if args.port and "/api/v1/restart" in command and not wait_for_restart(args.port):
                why = why or "the unit did not come back after the restart"
            if why is None:
                print(f"ok   line {number}: {command}")
            else:
                failed += 1
                print(f"FAIL line {number}: {command}\n     {why}\n     output: {p.stdout[:600]!r}"
                      f"\n     errors: {p.stderr[:600]!r}")
    finally:
        background.stop()
    print(f"{count - failed} of {count} examples answer as the page says")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
