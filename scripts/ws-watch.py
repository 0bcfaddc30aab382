#!/usr/bin/env python3
"""Watches the unit's websocket events from a terminal.

    ws-watch.py [--key KEY] [--count N] [--event NAME] [--match TEXT]
                [--then COMMAND] [--timeout S] URL [MESSAGE ...]

Connects to URL (ws://<unit>:9000/api/v1/dataloggersock), sends each MESSAGE
(a JSON text such as '{"subscribe":"data-changed"}'), waits until the unit has
read them, runs COMMAND (a shell command, its output thrown away) if given,
then prints the first N events (one JSON text a line; only those named NAME
with --event, only those holding TEXT with --match) and exits 0. Exits 1 when they do not come within S seconds,
2 when the unit refuses the connection.

Needs python3-websockets (Debian) or `pip install websockets`.
"""

import argparse
import asyncio
import json
import subprocess
import sys

import websockets


def event_name(text):
    try:
        message = json.loads(text)
    except ValueError:
        return None
    if isinstance(message, dict) and len(message) == 1:
        return next(iter(message))
    return None


async def watch(args):
    headers = [("x-api-key", args.key)] if args.key else []
    try:
        ws = await websockets.connect(args.url, extra_headers=headers, max_size=None)
    except (OSError, websockets.exceptions.InvalidHandshake) as e:
        print(f"refused: {e}", file=sys.stderr)
        return 2
    try:
        return await talk(ws, args)
    finally:
        await ws.close()


async def talk(ws, args):
    for message in args.messages:
        await ws.send(message)
    # The unit reads one connection's messages in order and answers a ping
    # after them: once the pong is back, the subscriptions hold.
    pong = await ws.ping()
    await asyncio.wait_for(pong, args.timeout)
    loop = asyncio.get_running_loop()
    if args.then:
        await loop.run_in_executor(
            None, lambda: subprocess.run(args.then, shell=True, stdout=subprocess.DEVNULL))
    printed = 0
    deadline = loop.time() + args.timeout
    while printed < args.count:
        left = deadline - loop.time()
        if left <= 0:
            print(f"no more events after {printed} in {args.timeout} s", file=sys.stderr)
            return 1
        try:
            text = await asyncio.wait_for(ws.recv(), left)
        except asyncio.TimeoutError:
            continue
        if isinstance(text, bytes):
            text = text.decode("utf-8", "replace")
        if args.event and event_name(text) != args.event:
            continue
        if args.match and args.match not in text:
            continue
        print(text.rstrip("\n"), flush=True)
        printed += 1
    return 0


def main():
    parser = argparse.ArgumentParser(description="Watches the unit's websocket events.")
    parser.add_argument("url")
    parser.add_argument("messages", nargs="*", metavar="MESSAGE")
    parser.add_argument("--key", help="the API key (x-api-key header of the opening request)")
    parser.add_argument("--count", type=int, default=1, help="events to print (1)")
    parser.add_argument("--event", help="print only events of this name")
    parser.add_argument("--match", help="print only events whose text holds this")
    parser.add_argument("--then", help="shell command run once the messages are read")
    parser.add_argument("--timeout", type=float, default=10.0, help="seconds to wait for the events (10)")
    args = parser.parse_args()
    try:
        return asyncio.run(watch(args))
    except websockets.exceptions.ConnectionClosed as e:
        print(f"connection closed: {e}", file=sys.stderr)
        return 1
    except asyncio.TimeoutError:
        print("no answer from the unit", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
