#!/usr/bin/python3
"""A UDP fibre-optic interrogator for the "sentea" end-to-end test: sends one
scenario's "202" datagrams (built with struct, little-endian) to the unit
and prints, as JSON, what the unit must show once it has decoded them.

The expected values are worked out here from the unit's own files, read
independently: the sensor CSV file (fields are the non-empty pieces between
";", a header line, name without blanks, fibre field 3, reference 5, window
6-7) and the equation file (tag lines "<Name>sensorname</Name>",
"equation input", "unit", "constant name", "value"; the value on the next
line from its sixth character up to the next "<"; braces dropped). Each peak
of a fibre, in order, goes to the first sensor of that fibre (file order)
without a peak whose window holds it, bounds included; the equations are
evaluated in file order in double precision, a transducer naming a later
one reading that one's value of the previous datagram.

usage: sentea_peer.py <udp port> <csv file> <equation file> <scenario>
"""
import json
import math
import socket
import struct
import sys

# Per scenario, the datagrams in order: [(fibre, [peaks...]), ...] with the
# two temperatures.
SCENARIOS = [
    [(21.5, 30.0, [(1, [1529.0, 1533.5]), (2, [1550.3]), (3, [1541.0, 1542.5])]),
     (21.75, 30.5, [(1, [1530.2, 1531.0, 1535.0]), (2, [1549.1]), (3, [1543.0])])],
    # Fibre 1 shrinks to one peak; fibre 3 has a peak outside its windows.
    [(22.0, 31.0, [(1, [1531.5, 1532.5]), (3, [1544.0, 1539.9])]),
     (22.25, 31.25, [(1, [1532.0]), (2, [1551.9]), (3, [1539.0, 1560.0])])],
    # Peaks on the window bounds, fibre 2 without a block.
    [(23.0, 32.0, [(1, [1528.0, 1536.0]), (3, [1545.0, 1538.0])]),
     (23.5, 32.5, [(1, [1534.0, 1531.0]), (3, [1538.0, 1545.0, 1540.0])])],
    # Eight fibres of 40 peaks: datagrams of 2720 bytes.
    [(24.0 + d, 33.0 + d, [(f, [1526.0 + 2.5 * f + 0.25 * k + 0.1 * d for k in range(40)]) for f in range(1, 9)])
     for d in range(2)],
]


def read_sensors(path):
    sensors = {f: [] for f in range(1, 9)}
    with open(path) as f:
        lines = f.read().splitlines()[1:]
    for number, line in enumerate(lines):
        fields = [p for p in line.split(";") if p]
        if len(fields) < 8:
            continue
        fibre = int(fields[3])
        if not 1 <= fibre <= 8:
            continue
        sensors[fibre].append({"name": "".join(fields[0].split()), "ref": float(fields[5]),
                               "min": float(fields[6]), "max": float(fields[7]), "value": math.nan, "line": number})
    return sensors


def read_equations(path):
    with open(path) as f:
        lines = f.read().splitlines()[1:]
    transducers, constants = [], {}
    current = None
    i = 0
    while i < len(lines):
        line = lines[i]
        value = lines[i + 1][5:].split("<")[0] if i + 1 < len(lines) else None
        if "<Name>sensorname</Name>" in line:
            current = {"id": value, "expr": "", "unit": ""}
            transducers.append(current)
            i += 1
        elif "<Name>equation input</Name>" in line:
            current["expr"] = value.replace("{", "").replace("}", "")
            i += 1
        elif "<Name>unit</Name>" in line:
            current["unit"] = value
            i += 1
        elif "<Name>constant name</Name>" in line:
            current = None
            name = value.replace("{", "").replace("}", "")
            i += 1
        elif "<Name>value</Name>" in line:
            constants.setdefault(name, float(value))
            i += 1
        i += 1
    return transducers, constants


def datagram(spectro, light, blocks):
    out = struct.pack("<3s12sddB", b"202", bytes(12), spectro, light, len(blocks))
    for fibre, peaks in blocks:
        out += struct.pack("<B14sB", fibre, bytes(14), len(peaks))
        out += struct.pack("<%dd" % len(peaks), *peaks)
    return out


def main():
    port, csv_path, ini_path, scenario = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
    sensors = read_sensors(csv_path)
    transducers, constants = read_equations(ini_path)
    values = {t["id"]: math.nan for t in transducers}

    # First binding wins: sensor names, then their references (file order),
    # constants, IDs.
    names = {}
    in_file_order = sorted((s for f in range(1, 9) for s in sensors[f]), key=lambda s: s["line"])
    for s in in_file_order:
        names.setdefault(s["name"], ("sensor", s))
    for s in in_file_order:
        names.setdefault(s["name"] + "_0", ("const", s["ref"]))
    for c, v in constants.items():
        names.setdefault(c, ("const", v))
    for t in transducers:
        names.setdefault(t["id"], ("transducer", t["id"]))

    class Scope(dict):
        def __missing__(self, name):
            kind, what = names[name]
            if kind == "sensor":
                return what["value"]
            if kind == "transducer":
                return values[what]
            return what

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    expected = {}
    max_peaks = {}
    for spectro, light, blocks in SCENARIOS[scenario]:
        sock.sendto(datagram(spectro, light, blocks), ("127.0.0.1", port))
        peaks = {f: [] for f in range(1, 9)}
        expected["TemperatureSpectro"] = spectro
        expected["TemperatureLightSource"] = light
        expected["NbFibers"] = len(blocks)
        for fibre, p in blocks:
            peaks[fibre] += p
            expected["NbPeaks_%d" % fibre] = len(p)
            for k, v in enumerate(p):
                expected["Peak_%d-%d" % (fibre, k)] = v
            for k in range(len(p), max_peaks.get(fibre, 0)):
                expected["Peak_%d-%d" % (fibre, k)] = math.nan
            max_peaks[fibre] = max(max_peaks.get(fibre, 0), len(p))
        for fibre in range(1, 9):
            taken = [False] * len(sensors[fibre])
            for s in sensors[fibre]:
                s["value"] = math.nan
            for peak in peaks[fibre]:
                for i, s in enumerate(sensors[fibre]):
                    if not taken[i] and s["min"] <= peak <= s["max"]:
                        taken[i] = True
                        s["value"] = peak
                        break
        for t in transducers:
            values[t["id"]] = float(eval(t["expr"], {"__builtins__": {}}, Scope()))
            expected[t["id"]] = values[t["id"]]
    # Earlier peak values of this run's fibres are only known when both
    # datagrams arrived, which is what the caller waits for.
    print(json.dumps({k: (None if math.isnan(v) else v) for k, v in expected.items()}))


main()
