#!/usr/bin/python3
"""Watt&Sea frames and the values a decoder must give for them.

Prints one JSON object: name -> {"frame": hex, "output": n,
"values": {name: [kind, value, unit]}} with kind "f" (float32), "i", "b" or
"s" and the unit number of the unit table. The "Aero-v2" CRC is crcmod's
CRC-16/BUYPASS; scaled values are float32 of the double product; the servo
rounds halves away from zero.
"""
import json
import math
import struct
import sys

import crcmod.predefined
import numpy as np

CRC = crcmod.predefined.mkCrcFun("crc-16-buypass")
VOLTS, AMPERES, WATT, RPM, CELSIUS, BAR, DEGREES = 28, 29, 30, 22, 25, 20, 14


def f32(x):
    return float(np.float32(x))


def half_away(x):
    return math.floor(abs(x) + 0.5) * (1 if x >= 0 else -1)


def aerov2(device, body):
    """Header, device, length, 0x55, body, CRC: size L + 7."""
    length = 1 + len(body) + 2
    head = b"\xff\xff\xfd\x00" + bytes([device]) + struct.pack("<H", length) + b"\x55"
    frame = head + body
    return frame + struct.pack("<H", CRC(frame))


def converter(gen, vbat, ibat, rpm, default, charge, alarm):
    body = struct.pack("<x4HBBB", gen, vbat, ibat, rpm, default, charge, alarm)
    frame = aerov2(0, body)
    assert len(frame) == 22
    return {"frame": frame.hex(), "output": 0, "values": {
        "Vgene": ["f", f32(gen * 0.01), VOLTS], "Vbatt": ["f", f32(vbat * 0.001), VOLTS],
        "Ibatt": ["f", f32(ibat * 0.001), AMPERES], "RPM": ["i", rpm, RPM],
        "DefBatt": ["i", default, 0], "EtatCharge": ["i", charge, 0], "Alarme": ["i", alarm, 0]}}


def servo(current, velocity, position, voltage, temperature):
    body = struct.pack("<xHiH10xHB", current, velocity, position, voltage, temperature)
    frame = aerov2(1, body)
    assert len(frame) == 32
    return {"frame": frame.hex(), "output": 1, "values": {
        "Current": ["f", f32(half_away(current * 2.69) * 0.001), AMPERES], "Velocity": ["i", velocity, 0],
        "Position": ["f", f32(half_away(position * 0.8789) * 0.1), DEGREES],
        "Voltage": ["f", f32(voltage * 0.1), VOLTS], "Temperature": ["i", temperature, CELSIUS]}}


def hydro01(uin, uout, iout, temp, f1, f2):
    body = b"\x00\x01\x00\x00" + struct.pack(">3H2x3H", uin, uout, iout, temp, f1, f2)
    frame = body + struct.pack(">H", sum(body) & 0xFFFF)
    return {"frame": frame.hex(), "output": 0, "values": {
        "Uin": ["f", f32(uin * 0.1), VOLTS], "Uout": ["f", f32(uout * 0.1), VOLTS],
        "Iout": ["f", f32(iout * 0.1), AMPERES], "Temp": ["f", f32(temp * 0.1), CELSIUS],
        "F1": ["i", f1 * 15, RPM], "F2": ["i", f2 * 15, RPM]}}


def hydro12(pressure, mode, pitch, active):
    body = b"\x00\x12\x00\x00" + struct.pack(">4H", pressure, mode, pitch, active)
    frame = body + struct.pack(">H", sum(body) & 0xFFFF)
    words = {0xF0: "negative", 0x0F: "positive"}
    return {"frame": frame.hex(), "output": 1, "values": {
        "Pressure": ["f", f32(pressure * 0.01), BAR], "ModeAuto": ["b", mode == 0xFF, 0],
        "Pitch": ["s", words.get(pitch, "inactive"), 0], "Active": ["b", active == 0xFF, 0]}}


def main():
    out = {
        "converter": converter(1250, 12650, 3400, 820, 1, 2, 0),
        "converter2": converter(65535, 1, 65535, 65535, 255, 0, 7),
        "servo": servo(50, -123456, 2048, 245, 41),
        "servo2": servo(150, 2**31 - 1, 65535, 65535, 255),
        "hydro01": hydro01(245, 131, 87, 356, 100, 101),
        "hydro12": hydro12(155, 0xFF, 0x0F, 0x00),
        "hydro12b": hydro12(65535, 0x01, 0xF0, 0xFF),
        "hydro12c": hydro12(0, 0x00, 0x33, 0xFF),
        "check": {"frame": b"123456789".hex(), "output": 0, "values": {"crc": ["i", CRC(b"123456789"), 0]}},
    }
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
