#!/usr/bin/python3
"""Reads the B&G user channel messages of one sender out of a candump log.

usage: bandg_channels_decode.py LOG SOURCE

Fast packets of PGNs 130833 and 130824 from SOURCE are reassembled per
sequence number (the first frame holds the length, each following frame a
counter and seven bytes) and decoded from B&G's layout, independently of the
unit's database. Every message starts with the maker code (11 bits, 381 for
B&G), 2 reserved bits and the industry code (3 bits, 4 for marine).
  - 130833, a channel definition: data type (12 bits), 4 bits, a reserved
    byte, the decimals (8 bits), the short caption (8 bytes) and the long
    caption (16 bytes), padded;
  - 130824, channel values: any number of groups, each the data type (12
    bits), the length of the value in bytes (4 bits) and the value, a signed
    integer: 4 bytes of hundredths for a user channel, 2 bytes of
    thousandths for a remote one.
Data types (B&G's keys): 56 to 59 for "User1" to "User4", 16 to 27 for
"User5" to "User16", 239 to 248 for "Remote0" to "Remote9", 317 to 332 for
"User17" to "User32".

Prints one JSON object per message, in the order of the log, "t" being the
time of its last frame:
  {"t", "pgn": 130833, "maker", "industry", "channel", "decimals",
   "short", "long"} with the captions as hexadecimal text of their bytes up
   to the first padding byte (0x00 or 0xFF) and without trailing blanks;
  {"t", "pgn": 130824, "maker", "industry", "pairs": [[channel, length,
   value], ...], "rest": bytes left after the last whole group}, a value
   of another length given as the hexadecimal text of its bytes.
"""
import json
import re
import struct
import sys

LINE = re.compile(r"^\((\d+\.\d+)\)\s+\S+\s+([0-9A-Fa-f]{8})#([0-9A-Fa-f]*)")


def channel(code):
    if 56 <= code <= 59:
        return "User%d" % (code - 55)
    if 16 <= code <= 27:
        return "User%d" % (code - 11)
    if 239 <= code <= 248:
        return "Remote%d" % (code - 239)
    if 317 <= code <= 332:
        return "User%d" % (code - 300)
    return "?%d" % code


def header(payload):
    word = struct.unpack_from("<H", payload)[0]
    return word & 0x7FF, word >> 13


def caption(raw):
    end = len(raw)
    for pad in (0x00, 0xFF):
        at = raw.find(bytes([pad]))
        if 0 <= at < end:
            end = at
    return raw[:end].rstrip(b" ").hex()


def decode(pgn, payload):
    if len(payload) < 2:
        return None
    maker, industry = header(payload)
    out = {"pgn": pgn, "maker": maker, "industry": industry}
    if pgn == 130833:
        if len(payload) < 30:
            return None
        out["channel"] = channel(struct.unpack_from("<H", payload, 2)[0] & 0xFFF)
        out["decimals"] = payload[5]
        out["short"] = caption(payload[6:14])
        out["long"] = caption(payload[14:30])
        return out
    pairs, at = [], 2
    while at + 2 <= len(payload):
        word = struct.unpack_from("<H", payload, at)[0]
        length = word >> 12
        if at + 2 + length > len(payload):
            break
        raw = payload[at + 2:at + 2 + length]
        if length == 4:
            value = struct.unpack("<i", raw)[0] / 100
        elif length == 2:
            value = struct.unpack("<h", raw)[0] / 1000
        else:
            value = raw.hex()
        pairs.append([channel(word & 0xFFF), length, value])
        at += 2 + length
    out["pairs"] = pairs
    out["rest"] = len(payload) - at
    return out


def main():
    log, source = sys.argv[1], int(sys.argv[2])
    open_messages = {}  # (pgn, sequence) -> [length, bytearray]
    with open(log) as lines:
        for line in lines:
            m = LINE.match(line)
            if not m:
                continue
            ident, data = int(m.group(2), 16), bytes.fromhex(m.group(3))
            pgn = (ident >> 8) & 0x3FFFF
            if ident & 0xFF != source or pgn not in (130833, 130824) or len(data) < 2:
                continue
            key = (pgn, data[0] >> 5)
            if data[0] & 0x1F == 0:
                open_messages[key] = [data[1], bytearray(data[2:])]
            elif key in open_messages:
                open_messages[key][1] += data[1:]
            else:
                continue
            length, got = open_messages[key]
            if len(got) < length:
                continue
            del open_messages[key]
            message = decode(pgn, bytes(got[:length]))
            if message is not None:
                message["t"] = float(m.group(1))
                print(json.dumps(message), flush=True)


if __name__ == "__main__":
    main()
