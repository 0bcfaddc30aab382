#!/usr/bin/python3
"""One NMEA 0183 sentence per input line; prints python3-nmea2's verdict on
each: "ok" when it parses with its checksum checked, else "bad" (checksum)
or "error" (anything else) followed by the reason."""
import sys

import pynmea2

for line in sys.stdin:
    line = line.rstrip("\r\n")
    try:
        pynmea2.parse(line, check=True)
        print("ok")
    except pynmea2.ChecksumError as e:
        print("bad", e)
    except Exception as e:  # any other refusal is a wrong sentence too
        print("error", type(e).__name__, e)
    sys.stdout.flush()
