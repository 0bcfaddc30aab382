#!/usr/bin/python3
"""Independent oracle of the "nortek" decoder.

Builds AD2CP burst data records (record id 0x15, family 0x10) with struct
from random fields and block sets, frames them with their header and data
checksums, and computes every value each naming convention must publish:
single-precision steps in numpy float32, the others in double rounded to
float32 at the end.

usage: nortek_oracle.py SEED COUNT

Prints one JSON object per record: {"frame": hex bytes, "outputs": [sent
output numbers in order], "std" | "port" | "stbd": {name: [kind, value,
unit, output]}} with kind "b", "i", "f" or "o" (opaque, value in hex); the
values are those the record writes.
"""

import json
import math
import random
import struct
import sys

import numpy as np

F = np.float32
PI = F(3.1415927)

UNSET, METERS, MM, MPS, MPS2, G, RAD, RADPS = 0, 3, 4, 8, 9, 10, 12, 13
DEG, DEG180, DEG360, DEGPS, BAR, PASCAL, CELSIUS, VOLTS = 14, 15, 16, 17, 20, 21, 25, 28
HOURS, MINUTES, SECONDS, PERCENT, DB, MS, TESLA = 31, 32, 33, 49, 57, 64, 66


def checksum(data):
    s = 0xB58C
    for k in range(0, len(data) - 1, 2):
        s += data[k] | data[k + 1] << 8
    if len(data) % 2:
        s += data[-1] << 8
    return s & 0xFFFF


def frame(record):
    head = struct.pack("<BBBBHH", 0xA5, 10, 0x15, 0x10, len(record), checksum(record))
    return head + struct.pack("<H", checksum(head)) + record


def s32(v):
    return v - (1 << 32) if v >= (1 << 31) else v


def f32(x):
    return float(F(x))


class Out:
    def __init__(self, specific, side):
        self.specific = specific
        self.side = side
        self.values = {}

    def name(self, n):
        return n.replace("DVLP", "DVLS") if self.side == "stbd" else n

    def put(self, kind, std, stdout, specific, specificout, value, unit=UNSET):
        n, o = (self.name(specific), specificout) if self.specific else (std, stdout)
        if kind == "f":
            value = f32(value)
        elif kind == "i":
            value = int(value)
        elif kind == "b":
            value = bool(value)
        self.values[n] = [kind, value, unit, o]

    def same(self, kind, name, out, value, unit=UNSET):
        self.put(kind, name, out, name, out, value, unit)


def fields(o, word, prefix_std, prefix_specific, out, table):
    for suffix, shift, width in table:
        v = (word >> shift) & ((1 << width) - 1)
        kind = "b" if width == 1 else "i"
        o.put(kind, prefix_std + suffix, out, prefix_specific + suffix, out, v)


CONF = [("PressureValid", 0, 1), ("TemperatureValid", 1, 1), ("CompassValid", 2, 1), ("TiltValid", 3, 1),
        ("VelocityIncl", 5, 1), ("AmplitudeIncl", 6, 1), ("CorrelationIncl", 7, 1), ("AltimeterIncl", 8, 1),
        ("RawAltimeterIncl", 9, 1), ("AST_Incl", 10, 1), ("EchoSounderIncl", 11, 1), ("AHRS_Incl", 12, 1),
        ("PercentGoodIncl", 13, 1), ("StdDevIncl", 14, 1)]
ERROR = [("DataRetFIFO", 0, 1), ("DataRetOverflow", 1, 1), ("DataRetUnderrun", 2, 1),
         ("DataRetSampleMissing", 3, 1), ("MeasNotFinished", 4, 1), ("SensorReadFailure", 5, 1),
         ("Beam0InPhase", 8, 1), ("Beam0QuadraPhase", 9, 1), ("Beam1InPhase", 10, 1), ("Beam1QuadraPhase", 11, 1),
         ("Beam2InPhase", 12, 1), ("Beam2QuadraPhase", 13, 1), ("Beam3InPhase", 14, 1), ("Beam3QuadraPhase", 15, 1)]
STATUS0 = [("Status0_ProcIdleLess3", 0, 1), ("Status0_ProceIdleLess6", 1, 1), ("Status0_ProcIdleLess12", 2, 1),
           ("Status0_InUse", 15, 1)]
STATUS = [("bdScaling", 1, 1), ("EchoFreqBin", 5, 5), ("BoostRunning", 10, 1), ("TelemetryData", 11, 1),
          ("EchoIndex", 12, 4), ("ActiveConfig", 16, 1), ("LastMeasLowVoltSkip", 17, 1),
          ("PrevWakeUpState", 18, 4), ("AutoOrientation", 22, 3), ("Orientation", 25, 3), ("WakeUpState", 28, 4)]
DATASET = [("DataSetDesc_PhysicalBeam%d" % (k + 1), 4 * k, 4) for k in range(4)]
ALTI = [("AltiStatus_PitchRollSup5Deg", 0, 1), ("AltiStatus_PitchRollSup10Deg", 1, 1),
        ("AltiStatus_MultiBeamDataIncl", 2, 1), ("AltiStatus_NbrAltiBeams", 3, 4),
        ("AltiStatus_CurrentPwLvlIndex", 7, 3)]
AHRS = ["AHRS_M11", "AHRS_M12", "AHRS_M13", "AHRS_M21", "AHRS_M22", "AHRS_M23", "AHRS_M31", "AHRS_M32",
        "AHRS_M33", "AHRS_QuatW", "AHRS_QuatX", "AHRS_QuatY", "AHRS_QuatZ"]


def fixed_values(o, fx):
    (ver, off, conf, serial, year, month, day, hour, minute, sec, us100, sound, temp, press, heading, pitch, roll,
     beams, cell, blank, nomcor, tpress, batt, mx, my, mz, ax, ay, az, amb, dsd, energy, scaling, power, tmag, trtc,
     err, st0, st, ens) = fx
    sp = o.specific
    o.put("i", "Version", 0, "Version", 1, ver)
    o.put("i", "offsetOfData", 0, "offsetOfData", 1, off)
    o.put("i", "Conf", 0, "bConfigDVLP", 0, conf)
    o.put("i", "SerialNumber", 0, "SerialNumber", 1, s32(serial))
    o.put("i", "tm_Year", 0, "tm_Year", 1, year + 1900)
    o.put("i", "tm_Month", 0, "tm_Month", 1, month + 1)
    o.put("i", "tm_Day", 0, "tm_Day", 1, day)
    o.put("i", "tm_Hour", 0, "tm_Hour", 1, hour, HOURS)
    o.put("i", "tm_Minute", 0, "tm_Minute", 1, minute, MINUTES)
    o.put("i", "tm_Seconds", 0, "tm_Seconds", 1, sec, SECONDS)
    o.put("f", "tm_Microsec100", 0, "tm_Microsec100", 1, us100 * 0.1, MS)
    o.put("f", "SpeedOfSound", 0, "vSoundDVLP", 0, sound * 0.1, MPS)
    o.put("f", "Temperature", 0, "TDVLP", 0, temp * 0.01, CELSIUS)
    if sp:
        o.put("f", "", 0, "pDVLP", 0, press * 10.0, PASCAL)
        o.put("f", "", 0, "aBrgDVLP", 0, (F(heading) * F(0.01) - F(180)) * PI / F(180), RAD)
        o.put("f", "", 0, "aPitchDVLP", 0, F(pitch) * F(0.01) * PI / F(180), RAD)
        o.put("f", "", 0, "aRollDVLP", 0, F(roll) * F(0.01) * (-PI) / F(180), RAD)
    else:
        o.put("f", "Pressure", 0, "", 0, press * 0.0001, BAR)
        o.put("f", "Heading", 0, "", 0, heading * 0.01, DEG360)
        o.put("f", "Pitch", 0, "", 0, pitch * 0.01, DEG180)
        o.put("f", "Roll", 0, "", 0, roll * 0.01, DEG180)
    o.put("i", "BeamsAndCoord", 0, "BeamsAndCoordDVLP", 1, beams)
    o.put("i", "BeamsAndCoord_NC", 1, "NCellsDVLP", 0, beams & 0x3FF)
    o.put("i", "BeamsAndCoord_CoordSystem", 1, "NCSysDVLP", 0, (beams >> 10) & 3)
    o.put("i", "BeamsAndCoord_NB", 1, "NBeamsDVLP", 0, beams >> 12)
    if sp:
        o.put("f", "", 0, "xCellDVLP", 0, cell * 0.001, METERS)
        o.put("f", "", 0, "xBlankingDVLP", 0, blank * 0.01, METERS)
    else:
        o.put("i", "CellSize", 0, "", 0, cell, MM)
        o.put("i", "Blanking", 0, "", 0, blank * 10, MM)
    o.put("i", "NominalCorrelation", 0, "NominalCorrelation", 1, nomcor, PERCENT)
    o.put("f", "Temp_PressureSensor", 0, "Temp_PressureSensor", 1, tpress * 0.2 - 4.0, CELSIUS)
    o.put("f", "BatteryVoltage", 0, "VBatteryDVLP", 0, batt * 0.1, VOLTS)
    sign = -1.0 if sp else 1.0
    o.put("f", "MagnetometerRaw_X", 0, "UxMagnetometerDVLP", 0, mx * 0.0008 * sign, TESLA)
    o.put("f", "MagnetometerRaw_Y", 0, "UyMagnetometerDVLP", 0, my * 0.0008 * sign, TESLA)
    o.put("f", "MagnetometerRaw_Z", 0, "UzMagnetometerDVLP", 0, mz * 0.0008, TESLA)
    if sp:
        o.put("f", "", 0, "d2xDVLP", 0, ax * -9.80665 / 16384.0, MPS2)
        o.put("f", "", 0, "d2yDVLP", 0, ay * -9.80665 / 16384.0, MPS2)
        o.put("f", "", 0, "d2zDVLP", 0, az * 9.80665 / 16384.0, MPS2)
    else:
        o.put("f", "AccelerometerRaw_X", 0, "", 0, ax / 16384.0, G)
        o.put("f", "AccelerometerRaw_Y", 0, "", 0, ay / 16384.0, G)
        o.put("f", "AccelerometerRaw_Z", 0, "", 0, az / 16384.0, G)
    o.put("f", "AmbiguityVelocity", 0, "AmbiguityVelocity", 1, amb * math.pow(10.0, scaling), MPS)
    o.put("i", "DataSetDesc", 0, "DataSetDesc", 1, dsd)
    fields(o, dsd, "", "", 1, DATASET)
    o.put("i", "TransmitEnergy", 0, "TransmitEnergy", 1, energy)
    o.put("i", "VelocityScaling", 0, "rVelocityScalingDVLP", 0, scaling)
    o.put("i", "PowerLevel", 0, "PowerLevel", 1, power, DB)
    o.put("f", "Temp_Magnetometer", 0, "Temp_Magnetometer", 1, tmag * 0.01, CELSIUS)
    o.put("f", "Temp_RealTimeClock", 0, "Temp_RealTimeClock", 1, trtc * 0.01, CELSIUS)
    o.put("i", "Error", 0, "bErrorDVLP", 0, err)
    o.put("i", "Status0", 0, "Status0", 1, st0)
    o.put("i", "Status", 0, "bStatusDVLP", 0, s32(st))
    o.put("i", "EnsembleCounter", 0, "EnsembleCounter", 1, s32(ens))
    fields(o, conf, "Conf_", "bConfigDVLP_", 1, CONF)
    fields(o, err, "Error_", "bErrorDVLP_", 1, ERROR)
    fields(o, st0, "", "", 1, STATUS0)
    fields(o, st, "Status_", "bStatusDVLP_", 1, STATUS)


FIXED_FMT = "<BBHIBBBBBBHHhIHhhHHHBBHhhhhhhHHHbbhhHHII"


def record(rng):
    nc = rng.randint(5, 40)
    nb = 4
    conf = rng.getrandbits(4)
    for b in range(5, 15):
        if rng.random() < 0.6:
            conf |= 1 << b
    conf |= rng.getrandbits(1) << 15
    scaling = rng.randint(-5, -1)
    beams = nc | rng.getrandbits(2) << 10 | nb << 12
    fx = [rng.getrandbits(8), rng.getrandbits(8), conf, rng.getrandbits(32)]
    fx += [rng.getrandbits(8) for _ in range(6)]
    fx += [rng.getrandbits(16), rng.getrandbits(16), rng.randint(-32768, 32767), rng.getrandbits(32),
           rng.getrandbits(16), rng.randint(-32768, 32767), rng.randint(-32768, 32767), beams,
           rng.getrandbits(16), rng.getrandbits(16), rng.getrandbits(8), rng.getrandbits(8), rng.getrandbits(16)]
    fx += [rng.randint(-32768, 32767) for _ in range(6)]
    fx += [rng.getrandbits(16), rng.getrandbits(16), rng.getrandbits(16), scaling, rng.randint(-128, 127),
           rng.randint(-32768, 32767), rng.randint(-32768, 32767), rng.getrandbits(16), rng.getrandbits(16),
           rng.getrandbits(32), rng.getrandbits(32)]
    data = struct.pack(FIXED_FMT, *fx)
    assert len(data) == 76
    outs = {k: Out(k != "std", k) for k in ("std", "port", "stbd")}
    for o in outs.values():
        fixed_values(o, fx)
    sent = []

    def opaque(name, out, raw):
        for o in outs.values():
            o.same("o", name, out, raw[:2048].hex())

    def rf():
        return F(rng.uniform(-1000.0, 1000.0))

    if conf >> 5 & 1:
        vel = [rng.randint(-32768, 32767) for _ in range(nc * nb)]
        raw = struct.pack("<%dh" % len(vel), *vel)
        data += raw
        opaque("Velocity", 2, raw)
        beam = ["x", "y", "za", "zb"]
        specific = ["dxDVLP%d_RTwater", "dyDVLP%d_RTwater", "dzDVLP%dA_RTwater", "dzDVLP%dB_RTwater"]
        for b in range(4):
            for c in range(5):
                v = vel[b * nc + c] * math.pow(10.0, scaling)
                for o in outs.values():
                    o.put("f", "Vel_C%d%s" % (c + 1, beam[b]), 2, specific[b] % (c + 1), 0,
                          -v if (o.specific and b == 0) else v, MPS)
        sent.append(2)
    if conf >> 6 & 1:
        raw = bytes(rng.getrandbits(8) for _ in range(nc * nb))
        data += raw
        opaque("Amplitude", 3, raw)
        for b in range(4):
            for c in range(5):
                for o in outs.values():
                    o.put("f", "Amp_B%dC%d" % (b + 1, c + 1), 3, "rAmplitudeDVLP%d%d_UdB" % (b + 1, c + 1), 0,
                          raw[b * nc + c] * 0.5, DB)
        sent.append(3)
    if conf >> 7 & 1:
        raw = bytes(rng.getrandbits(8) for _ in range(nc * nb))
        data += raw
        opaque("Correlation", 4, raw)
        for b in range(4):
            for c in range(5):
                for o in outs.values():
                    o.put("i", "Cor_B%dC%d" % (b + 1, c + 1), 4, "rCorrelationDVLP%d%d" % (b + 1, c + 1), 0,
                          raw[b * nc + c], PERCENT)
        sent.append(4)
    if conf >> 8 & 1:
        d, q, s = rf(), rng.getrandbits(16), rng.getrandbits(16)
        data += struct.pack("<fHH", d, q, s)
        for o in outs.values():
            o.same("f", "Alti_Distance", 1, d, METERS)
            o.same("i", "Alti_Quality", 1, q)
            o.same("i", "Alti_Status", 1, s)
            fields(o, s, "", "", 1, ALTI)
    if conf >> 10 & 1:
        d, q, t, p = rf(), rng.getrandbits(16), rng.randint(-32768, 32767), rf()
        spare = [rng.getrandbits(8) for _ in range(8)]
        data += struct.pack("<fHhf8B", d, q, t, p, *spare)
        for o in outs.values():
            o.same("f", "AST_Distance", 1, d, METERS)
            o.same("i", "AST_Quality", 1, q)
            o.same("f", "AST_Offset100us", 1, t * 0.1, MS)
            o.same("f", "AST_Pressure", 1, float(p) * 0.1, BAR)
            for k in range(8):
                o.same("i", "AST_AltiSpare%d" % k, 1, spare[k])
    if conf >> 9 & 1:
        n = rng.randint(0, 60)
        dist = rng.getrandbits(16)
        samples = bytes(rng.getrandbits(8) for _ in range(2 * n))
        data += struct.pack("<IH", n, dist) + samples
        opaque("AltiRaw_samples", 5, samples)
        for o in outs.values():
            o.same("i", "AltiRaw_NbrOfSamples", 1, n)
            o.same("f", "AltiRaw_SampleDistance", 1, dist * 0.1, MM)
        sent.append(5)
    if conf >> 11 & 1:
        raw = bytes(rng.getrandbits(8) for _ in range(2 * nc))
        data += raw
        opaque("EchoSounderData", 6, raw)
        sent.append(6)
    if conf >> 12 & 1:
        vals = [rf() for _ in range(16)]
        data += struct.pack("<16f", *vals)
        for o in outs.values():
            for k, n in enumerate(AHRS):
                o.same("f", n, 1, vals[k])
            g = vals[13:]
            if o.specific:
                o.put("f", "", 0, "daxDVLP", 0, g[0] * (-PI) / F(180), RADPS)
                o.put("f", "", 0, "dayDVLP", 0, g[1] * (-PI) / F(180), RADPS)
                o.put("f", "", 0, "dazDVLP", 0, g[2] * PI / F(180), RADPS)
            else:
                for k, axis in enumerate("XYZ"):
                    o.put("f", "AHRS_Gyro" + axis, 1, "", 0, g[k], DEGPS)
    if conf >> 13 & 1:
        raw = bytes(rng.getrandbits(8) for _ in range(nc))
        data += raw
        opaque("PercentGood", 7, raw)
        sent.append(7)
    if conf >> 14 & 1:
        sd = [rng.randint(-32768, 32767) for _ in range(4)]
        data += struct.pack("<4h", *sd)
        for o in outs.values():
            o.same("f", "StdDev_Pitch", 1, sd[0] * 0.01, DEG)
            o.same("f", "StdDev_Roll", 1, sd[1] * 0.01, DEG)
            o.same("f", "StdDev_Heading", 1, sd[2] * 0.01, DEG)
            o.same("f", "StdDev_Pressure", 1, sd[3] * 0.001, BAR)
    sent += [0, 1]
    line = {"frame": frame(data).hex(), "outputs": sent}
    for k, o in outs.items():
        line[k] = o.values
    return line


def main():
    rng = random.Random(int(sys.argv[1]))
    for _ in range(int(sys.argv[2])):
        print(json.dumps(record(rng)))


if __name__ == "__main__":
    main()
