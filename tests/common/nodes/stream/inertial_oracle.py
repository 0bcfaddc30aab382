#!/usr/bin/python3
"""Independent oracle of the SBG and KVH decoders.

Builds SBG logs and KVH packets byte by byte with struct from random fields
(CRCs by crcmod: "kermit" for SBG, "crc-ccitt-false" for KVH) and computes,
in float32 arithmetic with numpy, every value the decoder must publish;
latitudes and longitudes in double.

usage: inertial_oracle.py sbg|kvh SEED ROUNDS

Prints one JSON object per line: {"id": log or packet id, "output": output
number, "frame": hex bytes, "values": {name: [kind, value, unit]}} with kind
"b" (boolean), "i" (integer), "f" (float32), "d" (double), "nan" (a float
not a number), "s" (text) and the unit's number. Every log/packet kind comes
once per round, in id order; odd rounds give SBG payloads a few extra bytes,
as newer firmware appends fields.
"""

import json
import math
import random
import struct
import sys

import crcmod.predefined
import numpy as np

KERMIT = crcmod.predefined.mkCrcFun("kermit")
CCITT_FALSE = crcmod.predefined.mkCrcFun("crc-ccitt-false")

F = np.float32
RAD_TO_DEG = F(57.29578)
MS_TO_KNOTS = F(1.9438444)

UNSET, KNOTS, METERS, MPS, MPS2, G = 0, 1, 3, 8, 9, 10
DEG, DEG180, DEG360, DEGPS, DEGTRUE = 14, 15, 16, 17, 19
PASCAL, CELSIUS, SECONDS, TIME, DATE = 21, 25, 33, 34, 35
PERCENT, MILLISECONDS, TESLA = 49, 64, 66


def mod360(a):
    a = F(a)
    r = F(np.fmod(a, F(360)))
    if a < 0:
        r = F(r + F(360))
    return F(0) if (r >= F(360) or r == F(0)) else r


def mod180(a):
    r = mod360(a)
    return F(r - F(360)) if r >= F(180) else r


def pos180(a):
    """A latitude or longitude in double, wrapped only outside [-180, 180)."""
    if -180.0 <= a < 180.0:
        return a
    r = math.fmod(a, 360.0)
    if r < 0:
        r += 360.0
    return r - 360.0 if r >= 180.0 else r


def signed32(v):
    return v - (1 << 32) if v >= (1 << 31) else v


class Frame:
    def __init__(self, ident, output):
        self.ident = ident
        self.output = output
        self.values = {}

    def b(self, name, v):
        self.values[name] = ["b", bool(v), UNSET]

    def i(self, name, v, unit=UNSET):
        self.values[name] = ["i", int(v), unit]

    def f(self, name, v, unit=UNSET):
        self.values[name] = ["f", float(F(v)), unit]

    def d(self, name, v, unit=UNSET):
        self.values[name] = ["d", float(v), unit]

    def nan(self, name, unit=UNSET):
        self.values[name] = ["nan", None, unit]

    def s(self, name, v, unit=UNSET):
        self.values[name] = ["s", v, unit]

    def bits(self, word, names):
        for k, name in enumerate(names):
            self.b(name, (word >> k) & 1)


class Fields:
    """Random fields, kept with the bytes they pack to."""

    def __init__(self, rng):
        self.rng = rng
        self.fmt = "<"
        self.items = []

    def u(self, code, bits):
        v = self.rng.getrandbits(bits)
        self.fmt += code
        self.items.append(v)
        return v

    def u8(self):
        return self.u("B", 8)

    def u16(self):
        return self.u("H", 16)

    def u32(self):
        return self.u("I", 32)

    def f32(self, lo=-1000.0, hi=1000.0):
        v = F(self.rng.uniform(lo, hi))
        self.fmt += "f"
        self.items.append(float(v))
        return v

    def f64(self, lo, hi):
        v = self.rng.uniform(lo, hi)
        self.fmt += "d"
        self.items.append(v)
        return v

    def pack(self):
        return struct.pack(self.fmt, *self.items)


SOLUTION = ["EKF_AttitudeValid", "EKF_HeadingValid", "EKF_VelocityValid", "EKF_PositionValid"]


def solution(fr, status):
    fr.i("EKF_SolutionStatus", signed32(status))
    fr.i("EKF_SolutionMode", status & 0x0F)
    fr.bits(status >> 4, SOLUTION)
    fr.b("EKF_AlignValid", (status >> 27) & 1)


def sog(n, e):
    return F(F(np.hypot(F(n), F(e))) * MS_TO_KNOTS)


def position(fr, name, degrees):
    fr.d(name, pos180(degrees), DEG180)


def sbg_status(x, fr):
    ts = x.u32()
    general = x.u16()
    x.u16()
    com = x.u32()
    aiding = x.u32()
    x.u32()
    x.u16()
    up = x.u32()
    fr.bits(general, ["Main_PowerOk", "IMU_PowerOK", "GPS_PowerOk", "SettingsOk", "TemperatureOk", "DataLogOk",
                      "CPU_Ok"])
    fr.i("ComStatus", signed32(com))
    fr.bits(aiding, ["GPS1_POS_rcv", "GPS1_VEL_rcv", "GPS1_HDT_rcv", "GPS1_UTC_rcv", "GPS2_POS_rcv", "GPS2_VEL_rcv",
                     "GPS2_HDT_rcv", "GPS2_UTC_rcv", "Mag_rcv", "Odo_rcv", "DVL_rcv", "USBL_rcv", "Depth_rcv",
                     "Air_data_rcv"])
    fr.i("UpTime", signed32(up), SECONDS)
    return ts


def sbg_utc(x, fr):
    ts = x.u32()
    clock = x.u16()
    year, month, day, hour, minute, sec = x.u16(), x.u8(), x.u8(), x.u8(), x.u8(), x.u8()
    nanosec = x.u32()
    tow = x.u32()
    fr.b("Clk_StableInput", clock & 1)
    fr.i("Clk_Status", (clock >> 1) & 0x0F)
    fr.b("Clk_UTC_Sync", (clock >> 5) & 1)
    fr.i("Clk_UTC_Status", (clock >> 6) & 0x0F)
    fr.s("UTC_Date", ("%04u-%02u-%02u" % (year, month, day))[:10], DATE)
    fr.s("UTC_Time", ("%02u:%02u:%02u.%03u" % (hour, minute, sec, nanosec // 1000000))[:12], TIME)
    fr.i("GPS_TimeOfWeek", signed32(tow), MILLISECONDS)
    return ts


def sbg_imu(x, fr):
    ts = x.u32()
    fr.bits(x.u16(), ["IMU_ComOk", "IMU_Ok", "IMU_accX_Ok", "IMU_accY_Ok", "IMU_accZ_Ok", "IMU_gyroX_Ok",
                      "IMU_gyroY_Ok", "IMU_gyroZ_Ok", "IMU_accInRange", "IMU_gyroInRange"])
    for a in "XYZ":
        fr.f("IMU_acc" + a, x.f32(), MPS2)
    for a in "XYZ":
        fr.f("IMU_gyro" + a, x.f32(-10, 10) * RAD_TO_DEG, DEGPS)
    fr.f("Temp_Internal", x.f32(-40, 80), CELSIUS)
    for a in "XYZ":
        fr.f("IMU_deltaVel_" + a, x.f32(), MPS2)
    for a in "XYZ":
        fr.f("IMU_deltaAngle_" + a, x.f32(-10, 10) * RAD_TO_DEG, DEGPS)
    return ts


def sbg_euler(x, fr):
    ts = x.u32()
    fr.f("EKF_Roll", mod180(x.f32(-10, 10) * RAD_TO_DEG), DEG180)
    fr.f("EKF_Pitch", mod180(x.f32(-10, 10) * RAD_TO_DEG), DEG180)
    fr.f("EKF_Yaw", mod360(x.f32(-10, 10) * RAD_TO_DEG), DEG360)
    for name in ("EKF_Roll_accuracy", "EKF_Pitch_accuracy", "EKF_Yaw_accuracy"):
        fr.f(name, x.f32(0, 1) * RAD_TO_DEG, DEG)
    solution(fr, x.u32())
    return ts


def sbg_nav(x, fr):
    ts = x.u32()
    vel = []
    for name in ("EKF_VelocityNorth", "EKF_VelocityEast", "EKF_VelocityDown"):
        vel.append(x.f32(-30, 30))
        fr.f(name, vel[-1], MPS)
    for name in ("EKF_VelocityN_accuracy", "EKF_VelocityE_accuracy", "EKF_VelocityD_accuracy"):
        fr.f(name, x.f32(0, 5), MPS)
    position(fr, "EKF_Latitude", x.f64(-400, 400))
    position(fr, "EKF_Longitude", x.f64(-400, 400))
    fr.d("EKF_Altitude", x.f64(-100, 5000), METERS)
    fr.f("EKF_Undulation", x.f32(-100, 100), METERS)
    for name in ("EKF_Latitude_accuracy", "EKF_Longitude_accuracy", "EKF_Altitude_accuracy"):
        fr.f(name, x.f32(0, 50), METERS)
    solution(fr, x.u32())
    fr.f("EKF_SOG", sog(vel[0], vel[1]), KNOTS)
    return ts


def sbg_ship(x, fr):
    ts = x.u32()
    fr.f("ship_HeavePeriod", x.f32(0, 20), SECONDS)
    for name in ("ship_Surge", "ship_Sway", "ship_Heave"):
        fr.f(name, x.f32(-10, 10), METERS)
    for a in "XYZ":
        fr.f("ship_acc" + a, x.f32(), MPS2)
    for a in "XYZ":
        fr.f("ship_vel" + a, x.f32(), MPS)
    fr.bits(x.u16(), ["ship_HeaveValid", "ship_HeaveVelAided", "ship_SurgeSwayIncluded", "ship_PeriodIncluded",
                      "ship_PeriodValid", "ship_SwellMode"])
    return ts


def sbg_gps_vel(x, fr):
    ts = x.u32()
    status = x.u32()
    fr.bits(status, ["GPS_VelSolComputed", "GPS_VelInsuffObs", "GPS_VelInternalErr", "GPS_VelLimit"])
    fr.i("GPS_VelocityType", (status >> 6) & 0x3F)
    fr.i("GPS_TimeOfWeek", signed32(x.u32()), MILLISECONDS)
    vel = []
    for name in ("GPS_VelocityNorth", "GPS_VelocityEast", "GPS_VelocityDown"):
        vel.append(x.f32(-30, 30))
        fr.f(name, vel[-1], MPS)
    for name in ("GPS_VelocityN_accuracy", "GPS_VelocityE_accuracy", "GPS_VelocityD_accuracy"):
        fr.f(name, x.f32(0, 5), MPS)
    course = mod360(x.f32(-720, 720))
    fr.f("GPS_Course", course, DEG360)
    fr.f("GPS_COG", course, DEG360)
    fr.f("GPS_Course_accuracy", x.f32(0, 10), DEG)
    fr.f("GPS_SOG", sog(vel[0], vel[1]), KNOTS)
    return ts


def sbg_gps_pos(x, fr):
    ts = x.u32()
    status = x.u32()
    fr.i("GPS_Pos_Status", signed32(status))
    fr.bits(status, ["GPS_PosSolComputed", "GPS_PosInsuffObs", "GPS_PosInternalErr", "GPS_PosHeightLimit"])
    fr.i("GPS_PositionType", (status >> 6) & 0x3F)
    fr.i("GPS_TimeOfWeek", signed32(x.u32()), MILLISECONDS)
    position(fr, "GPS_Latitude", x.f64(-400, 400))
    position(fr, "GPS_Longitude", x.f64(-400, 400))
    fr.d("GPS_Altitude", x.f64(-100, 5000), METERS)
    fr.f("GPS_Undulation", x.f32(-100, 100), METERS)
    for name in ("GPS_Latitude_accuracy", "GPS_Longitude_accuracy", "GPS_Altitude_accuracy"):
        fr.f(name, x.f32(0, 50), METERS)
    fr.i("GPS_SV_used", x.u8())
    fr.i("GPS_BaseStationId", x.u16())
    fr.f("GPS_DiffDataAge", F(x.u16()) * F(0.01), SECONDS)
    return ts


def sbg_gps_hdt(x, fr, baseline):
    ts = x.u32()
    fr.bits(x.u16(), ["GPS_HdtSolComputed", "GPS_HdtInsuffObs", "GPS_HdtInternalErr", "GPS_HdtHeightLimit"])
    fr.i("GPS_TimeOfWeek", signed32(x.u32()), MILLISECONDS)
    fr.f("GPS_HeadingTrue", mod360(x.f32(-720, 720)), DEGTRUE)
    fr.f("GPS_HdtAccu", x.f32(0, 10), DEG)
    fr.f("GPS_Pitch", mod180(x.f32(-400, 400)), DEG180)
    fr.f("GPS_PitchAccu", x.f32(0, 10), DEG)
    if baseline:
        fr.f("GPS_Baseline", x.f32(0, 10), METERS)
    else:
        fr.nan("GPS_Baseline", METERS)  # no longer measured
    return ts


SBG_LOGS = [(1, 0, sbg_status), (2, 1, sbg_utc), (3, 2, sbg_imu), (6, 3, sbg_euler), (8, 4, sbg_nav),
            (9, 5, sbg_ship), (13, 6, sbg_gps_vel), (14, 7, sbg_gps_pos), (15, 8, None)]


def sbg_frame(ident, payload, cls=0):
    body = struct.pack("<BBH", ident, cls, len(payload)) + payload
    return b"\xff\x5a" + body + struct.pack("<H", KERMIT(body)) + b"\x33"


def sbg_round(rng, rnd):
    for ident, output, build in SBG_LOGS:
        x = Fields(rng)
        fr = Frame(ident, output)
        # Heading logs of older firmware end before the baseline.
        baseline = rnd % 3 != 1
        ts = sbg_gps_hdt(x, fr, baseline) if build is None else build(x, fr)
        fr.i("TimeStamp", ts // 1000, MILLISECONDS)
        payload = x.pack()
        if rnd % 2 and (build is not None or baseline):
            payload += bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 8)))
        yield fr, sbg_frame(ident, payload)


def kvh_packet(ident, payload):
    header = struct.pack("<BBH", ident, len(payload), CCITT_FALSE(payload))
    return bytes([(-sum(header)) & 0xFF]) + header + payload


def kvh_system_state(x, fr):
    fr.bits(x.u16(), ["Sys_SystemFailure", "Sys_AccSensorFailure", "Sys_GyroSensorFailure",
                      "Sys_MagnetoSensorFailure", "Sys_PressureSensorFailure", "Sys_GnssFailure", "Sys_AccOverRange",
                      "Sys_GyroOverRange", "Sys_MagnetoOverRange", "Sys_PressureOverRange", "Sys_MinTempAlarm",
                      "Sys_MaxTempAlarm", "Sys_LowVoltageAlarm", "Sys_HighVoltageAlarm",
                      "Sys_GnssAntennaShortCircuit", "Sys_DataOutputOverflow"])
    filt = x.u16()
    fr.bits(filt, ["Sys_OrientationFilterInitialized", "Sys_NavigationFilterInitialized", "Sys_HeadingInitialized",
                   "Sys_UtcTimeInitialized"])
    fr.i("Sys_GnssFixStatus", (filt >> 4) & 7)
    fr.bits(filt >> 7, ["Sys_Event1_Occured", "Sys_Event2_Occured", "Sys_InternalGnssEnabled",
                        "Sys_DualAntennaHeadingActive", "Sys_VelocityHeadingActive", "Sys_AtmosphericAltitudeEnabled",
                        "Sys_ExternalPositionActive", "Sys_ExternalVelocityActive", "Sys_ExternalHeadingActive"])
    fr.i("Sys_UnixTimeSeconds", signed32(x.u32()), SECONDS)
    fr.i("Sys_Milliseconds", x.u32() // 1000, MILLISECONDS)
    position(fr, "Sys_Latitude", math.degrees(x.f64(-7, 7)))
    position(fr, "Sys_Longitude", math.degrees(x.f64(-7, 7)))
    fr.d("Sys_Height", x.f64(-100, 5000), METERS)
    for name in ("Sys_VelocityNorth", "Sys_VelocityEast", "Sys_VelocityDown"):
        fr.f(name, x.f32(-30, 30), MPS)
    for a in "XYZ":
        fr.f("Sys_BodyAcc" + a, x.f32(), MPS2)
    fr.f("Sys_ForceG", x.f32(-5, 5), G)
    fr.f("Sys_Roll", mod180(x.f32(-10, 10) * RAD_TO_DEG), DEG180)
    fr.f("Sys_Pitch", mod180(x.f32(-10, 10) * RAD_TO_DEG), DEG180)
    fr.f("Sys_Heading", mod360(x.f32(-10, 10) * RAD_TO_DEG), DEG360)
    for a in "XYZ":
        fr.f("Sys_AngularVelocity" + a, x.f32(-10, 10) * RAD_TO_DEG, DEGPS)
    for name in ("Sys_LatitudeStdDev", "Sys_LongitudeStdDev", "Sys_HeightStdDev"):
        fr.f(name, x.f32(0, 50), METERS)


def kvh_raw(x, fr):
    for a in "XYZ":
        fr.f("Raw_Acc" + a, x.f32(), MPS2)
    for a in "XYZ":
        fr.f("Raw_Gyro" + a, x.f32(-10, 10) * RAD_TO_DEG, DEGPS)
    for a in "XYZ":
        fr.f("Raw_Magneto" + a, x.f32() * F(1e-7), TESLA)
    fr.f("Raw_IMUTemp", x.f32(-40, 80), CELSIUS)
    fr.f("Raw_Pressure", x.f32(90000, 110000), PASCAL)
    fr.f("Raw_PressureTemp", x.f32(-40, 80), CELSIUS)


def kvh_body(x, fr):
    for a in "XYZ":
        fr.f("Body_Velocity" + a, x.f32(-30, 30), MPS)


def kvh_ext_body(x, fr, full):
    for a in "XYZ":
        fr.f("ExtBody_Velocity" + a, x.f32(-30, 30), MPS)
    for a in ("XYZ" if full else "X"):
        fr.f("ExtBody_Velocity" + a + "StdDev", x.f32(0, 5), MPS)


def kvh_ext_heading(x, fr):
    fr.f("ExtHdg_Heading", mod360(x.f32(-10, 10) * RAD_TO_DEG), DEG360)
    fr.f("ExtHdg_HeadingStdDev", x.f32(0, 1) * RAD_TO_DEG, DEG)


def kvh_heave(x, fr):
    for k in range(1, 5):
        fr.f("Heave_Point%d" % k, x.f32(-10, 10), METERS)


def kvh_north_seeking(x, fr):
    fr.bits(x.u16(), ["NorthSeek_InitComplete", "NorthSeek_PositionNotReady", "NorthSeek_ExcessiveRoll",
                      "NorthSeek_ExcessivePitch", "NorthSeek_ExcessiveMovement"])
    x.u16()
    for k in range(1, 5):
        fr.i("NorthSeek_Quad%dProgress" % k, x.u8(), PERCENT)
    fr.f("NorthSeek_CurRotationAngle", x.f32(-10, 10) * RAD_TO_DEG, DEG)
    for a in "XYZ":
        fr.f("NorthSeek_CurGyroBiasSol" + a, x.f32(-1, 1), DEGPS)
    fr.f("NorthSeek_CurGyroBiasSolErr", x.f32(0, 100), PERCENT)


def kvh_automotive(x, fr):
    fr.f("Auto_VirtualOdometerDistance", x.f32(0, 1e5), METERS)
    fr.f("Auto_SlipAngle", x.f32(-1, 1) * RAD_TO_DEG, DEG)
    fr.f("Auto_VelocityX", x.f32(-30, 30), MPS)
    fr.f("Auto_VelocityY", x.f32(-30, 30), MPS)
    fr.f("Auto_DistanceStdDev", x.f32(0, 50), METERS)
    x.u32()


KVH_PACKETS = [(20, 0, kvh_system_state), (28, 1, kvh_raw), (36, 2, kvh_body), (47, 3, None),
               (48, 4, kvh_ext_heading), (58, 5, kvh_heave), (71, 6, kvh_north_seeking), (73, 7, kvh_automotive)]


def kvh_round(rng, rnd):
    for ident, output, build in KVH_PACKETS:
        x = Fields(rng)
        fr = Frame(ident, output)
        if build is None:
            kvh_ext_body(x, fr, full=rnd % 2 == 0)
        else:
            build(x, fr)
        yield fr, kvh_packet(ident, x.pack())


def main():
    kind, seed, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rng = random.Random(seed)
    make = sbg_round if kind == "sbg" else kvh_round
    for rnd in range(rounds):
        for fr, frame in make(rng, rnd):
            print(json.dumps({"id": fr.ident, "output": fr.output, "frame": frame.hex(), "values": fr.values}))


if __name__ == "__main__":
    main()
