#!/usr/bin/python3
"""AIS traffic for the "ais" and "obstacle_manager" tests.

An ITU-R M.1371 encoder of its own writes the messages 1, 2, 3, 5, 18, 19
and 24 as !AIVDM sentences. Every message is decoded again by gpsdecode -u
and by the python3-ais module; the expected values of the unit ("ais"
outputs, with their types and units) are made from those two decoders, which
must agree with each other and with what was encoded.

  ais_peer.py traffic        JSON list {"sentences", "group", "expect"}
  ais_peer.py faults         JSON list {"name", "sentences", "reason"}
  ais_peer.py targets        JSON {"sentences", "tracks"}: vessels around the
                             default boat position with their east-north
  ais_peer.py drops          JSON of messages dropped whole (see drops())
  ais_peer.py manoeuvres     JSON {"reports", "tracks"}: vessels that turn or
                             change speed (see manoeuvres())
  ais_peer.py stops          JSON {"reports", "tracks"}: vessels that stop
                             or slow to a crawl (see stops())
  ais_peer.py turns          JSON {"reports", "tracks"}: vessels that turn
                             with their course not available (see turns())
  ais_peer.py departures     JSON {"reports", "tracks"}: moored vessels that
                             leave (see departures())
  ais_peer.py uturn          JSON {"reports", "tracks"}: a vessel that turns
                             about with its course not available (see uturn())
  ais_peer.py payload TYPE   one armoured payload of that type (no sentence)
"""
import functools
import json
import math
import subprocess
import sys

import ais
import numpy
import pyproj

KNOTS, METERS, DEG360, DEG_PER_S, UNSET = 1, 3, 16, 17, 0
BOAT = (47.027689, -5.123743)


# ---- encoder ----

def field(value, width):
    return format(value & ((1 << width) - 1), "0%db" % width)


def sixbit_char(c):
    o = ord(c)
    return o - 64 if 64 <= o < 96 else o


def text(s, chars, pad="@"):
    s = s.ljust(chars, pad)[:chars]
    return "".join(field(sixbit_char(c), 6) for c in s)


def armour(bits):
    fill = (6 - len(bits) % 6) % 6
    bits += "0" * fill
    out = ""
    for i in range(0, len(bits), 6):
        v = int(bits[i:i + 6], 2)
        out += chr(v + 48 if v < 40 else v + 56)
    return out, fill


def pos(v):
    return int(round(v * 600000))


def msg_class_a(m):
    return "".join([
        field(m["type"], 6), field(m.get("repeat", 0), 2), field(m["mmsi"], 30), field(m.get("status", 0), 4),
        field(m.get("turn", 0), 8), field(m["sog"], 10), field(m.get("accuracy", 0), 1),
        field(m.get("lon_raw", pos(m.get("lon", 0))), 28), field(m.get("lat_raw", pos(m.get("lat", 0))), 27),
        field(m["cog"], 12), field(m["heading"], 9), field(m.get("second", 30), 6), field(m.get("maneuver", 0), 2),
        field(0, 3), field(m.get("raim", 0), 1), field(m.get("radio", 0), 19)])


def msg_static(m):
    return "".join([
        field(5, 6), field(m.get("repeat", 0), 2), field(m["mmsi"], 30), field(m.get("version", 0), 2),
        field(m["imo"], 30), text(m["callsign"], 7), text(m["name"], 20, m.get("pad", "@")),
        field(m["shiptype"], 8), field(m["bow"], 9), field(m["stern"], 9), field(m["port"], 6),
        field(m["starboard"], 6), field(m.get("epfd", 1), 4), field(m["month"], 4), field(m["day"], 5),
        field(m["hour"], 5), field(m["minute"], 6), field(m["draught"], 8),
        text(m["destination"], 20, m.get("pad", "@")), field(m.get("dte", 0), 1), field(0, 1)])


def msg_class_b(m):
    return "".join([
        field(18, 6), field(m.get("repeat", 0), 2), field(m["mmsi"], 30), field(0, 8), field(m["sog"], 10),
        field(m.get("accuracy", 0), 1), field(m.get("lon_raw", pos(m.get("lon", 0))), 28),
        field(m.get("lat_raw", pos(m.get("lat", 0))), 27), field(m["cog"], 12), field(m["heading"], 9),
        field(m.get("second", 30), 6), field(0, 2), field(m.get("cs", 1), 1), field(m.get("display", 0), 1),
        field(m.get("dsc", 1), 1), field(m.get("band", 1), 1), field(m.get("msg22", 0), 1),
        field(m.get("assigned", 0), 1), field(m.get("raim", 0), 1), field(m.get("selector", 1), 1),
        field(m.get("radio", 0), 19)])


def msg_class_b_ext(m):
    return "".join([
        field(19, 6), field(m.get("repeat", 0), 2), field(m["mmsi"], 30), field(0, 8), field(m["sog"], 10),
        field(m.get("accuracy", 0), 1), field(m.get("lon_raw", pos(m.get("lon", 0))), 28),
        field(m.get("lat_raw", pos(m.get("lat", 0))), 27), field(m["cog"], 12), field(m["heading"], 9),
        field(m.get("second", 30), 6), field(0, 4), text(m["name"], 20, m.get("pad", "@")),
        field(m["shiptype"], 8), field(m["bow"], 9), field(m["stern"], 9), field(m["port"], 6),
        field(m["starboard"], 6), field(m.get("epfd", 1), 4), field(m.get("raim", 0), 1),
        field(m.get("dte", 0), 1), field(m.get("assigned", 0), 1), field(0, 4)])


def msg_static_24(m):
    head = field(24, 6) + field(m.get("repeat", 0), 2) + field(m["mmsi"], 30)
    if m["part"] == "A":
        return head + field(0, 2) + text(m["name"], 20, m.get("pad", "@"))
    if m.get("mothership") is not None:
        tail = field(m["mothership"], 30)
    else:
        tail = field(m["bow"], 9) + field(m["stern"], 9) + field(m["port"], 6) + field(m["starboard"], 6)
    return (head + field(1, 2) + field(m["shiptype"], 8) + text(m["vendor"], 3) + field(m["model"], 4) +
            field(m["serial"], 20) + text(m["callsign"], 7) + tail + field(0, 6))


ENCODERS = {1: msg_class_a, 2: msg_class_a, 3: msg_class_a, 5: msg_static, 18: msg_class_b,
            19: msg_class_b_ext, 24: msg_static_24}


def bits_of(m):
    return ENCODERS[m["type"]](m)


def checksum(body):
    return functools.reduce(lambda a, c: a ^ ord(c), body, 0)


def sentences(payload, fill, seq="", per=60, talker="AIVDM"):
    parts = [payload[i:i + per] for i in range(0, len(payload), per)] or [""]
    out = []
    for k, part in enumerate(parts):
        f = fill if k == len(parts) - 1 else 0
        body = "%s,%d,%d,%s,A,%s,%d" % (talker, len(parts), k + 1, seq if len(parts) > 1 else seq, part, f)
        out.append("!%s*%02X\r\n" % (body, checksum(body)))
    return out


# ---- oracles ----

def gpsdecode(lines):
    r = subprocess.run(["/usr/bin/gpsdecode", "-u", "--split24"], input="".join(lines), capture_output=True, text=True,
                       check=True)
    return [json.loads(l) for l in r.stdout.splitlines() if l.strip()]


def f32(v):
    return float(numpy.float32(v))


def part_text(s):
    """The unit's text rule: '@' ends the text, two spaces end it unwritten.
    python3-ais shows the six-bit apostrophe (39) as '`'."""
    s = s.replace("`", "'").split("@")[0]
    i = s.find("  ")
    return s if i < 0 else s[:i]


def rot(turn):
    if turn == -128:
        return float("nan")
    v = (turn / 4.733) ** 2 / 60.0
    v = math.floor(v + 0.5)
    return f32(-v if turn < 0 else v)


def position(values, lon_raw, lat_raw):
    lon, lat = lon_raw / 600000.0, lat_raw / 600000.0
    values["Longitude"] = ["f", f32(lon), UNSET]
    values["Latitude"] = ["f", f32(lat), UNSET]
    values["PositionValid"] = ["b", abs(lon) <= 180 and abs(lat) <= 90, UNSET]


def expected(g, p):
    """Values of the unit from gpsdecode's raw record g and python3-ais's p."""
    t = g["type"]
    assert p["id"] == t and p["mmsi"] == g["mmsi"], (g, p)
    v = {"RepeatIndicator": ["i", g["repeat"], UNSET], "UserID": ["i", g["mmsi"], UNSET]}
    if t in (1, 2, 3):
        assert p["true_heading"] == g["heading"] and round(p["sog"] * 10) == g["speed"], (g, p)
        v.update({
            "NavigationalStatus": ["i", g["status"], UNSET], "RateOfTurn": ["f", rot(g["turn"]), DEG_PER_S],
            "SOG": ["f", f32(g["speed"] * 0.1), KNOTS], "COG": ["f", f32(g["course"] * 0.1), DEG360],
            "TrueHeading": ["f", float(g["heading"]), DEG360], "TimeStamp": ["i", g["second"], UNSET],
            "ManeuverIndicator": ["i", g["maneuver"], UNSET], "RAIMflag": ["i", int(g["raim"]), UNSET],
            "CommunicationState": ["i", g["radio"], UNSET], "MsgID": ["i", 1, UNSET]})
        position(v, g["lon"], g["lat"])
        assert abs(p["x"] - g["lon"] / 600000.0) < 1e-6 and abs(p["y"] - g["lat"] / 600000.0) < 1e-6, (g, p)
        return "ais#0", v
    if t == 5:
        assert part_text(p["name"]) == part_text(g["shipname"]), (g, p)
        assert part_text(p["callsign"]) == part_text(g["callsign"]), (g, p)
        assert part_text(p["destination"]) == part_text(g["destination"]), (g, p)
        v.update({
            "AisVersion": ["i", g["ais_version"], UNSET], "IMO": ["i", g["imo"], UNSET],
            "CallSign": ["s", part_text(p["callsign"]), UNSET], "Name": ["s", part_text(p["name"]), UNSET],
            "ShipCargoType": ["i", g["shiptype"], UNSET],
            "ShipLength": ["i", g["to_bow"] + g["to_stern"], METERS],
            "ShipBeam": ["i", g["to_port"] + g["to_starboard"], METERS],
            "RefPointPosAftOfShipsBow": ["i", g["to_bow"], METERS],
            "RefPointPosFromStarboard": ["i", g["to_starboard"], METERS],
            "TypeOfElecPositioningDevice": ["i", g["epfd"], UNSET],
            "ETAMonth": ["i", p["eta_month"], UNSET], "ETADay": ["i", p["eta_day"], UNSET],
            "ETAHour": ["i", p["eta_hour"], UNSET], "ETAMinute": ["i", p["eta_minute"], UNSET],
            "Draft": ["f", f32(g["draught"] * 0.1), METERS], "Destination": ["s", part_text(p["destination"]), UNSET],
            "DTE": ["i", int(g["dte"]), UNSET], "MsgID": ["i", 5, UNSET]})
        return "ais#1", v
    if t in (18, 19):
        assert p["true_heading"] == g["heading"], (g, p)
        v.update({
            "SOG": ["f", f32(g["speed"] * 0.1), KNOTS], "PositionAccuracy": ["i", int(g["accuracy"]), UNSET],
            "COG": ["f", f32(g["course"] * 0.1), DEG360], "TrueHeading": ["f", float(g["heading"]), DEG360],
            "TimeStamp": ["i", g["second"], UNSET], "RAIMflag": ["i", int(g["raim"]), UNSET],
            "MsgID": ["i", t, UNSET]})
        position(v, g["lon"], g["lat"])
        if t == 18:
            v.update({
                "ClassBunitFlag": ["i", int(g["cs"]), UNSET], "ClassBdisplayFlag": ["i", int(g["display"]), UNSET],
                "ClassB_DSC_Flag": ["i", int(g["dsc"]), UNSET], "ClassBbandFlag": ["i", int(g["band"]), UNSET],
                "ClassBmsg22Flag": ["i", int(g["msg22"]), UNSET], "ModeFlag": ["i", p["mode_flag"], UNSET],
                "CommunicationStateSelectorFlag": ["i", p["commstate_flag"], UNSET],
                "CommunicationState": ["i", g["radio"] & 0x7FFFF, UNSET]})
            assert g["radio"] >> 19 == p["commstate_flag"], (g, p)
            return "ais#2", v
        assert part_text(p["name"]) == part_text(g["shipname"]), (g, p)
        v.update({
            "Name": ["s", part_text(p["name"]), UNSET], "ShipCargoType": ["i", g["shiptype"], UNSET],
            "ShipLength": ["i", g["to_bow"] + g["to_stern"], METERS],
            "ShipBeam": ["i", g["to_port"] + g["to_starboard"], METERS],
            "RefPointPosAftOfShipsBow": ["i", g["to_bow"], METERS],
            "RefPointPosFromStarboard": ["i", g["to_starboard"], METERS],
            "TypeOfElecPositioningDevice": ["i", g["epfd"], UNSET]})
        return "ais#3", v
    if t == 24:
        v["MsgID"] = ["i", 24, UNSET]
        nan = ["f", float("nan"), UNSET]
        nanm = ["f", float("nan"), METERS]
        if g["part"] == "A":
            assert part_text(p["name"]) == part_text(g["shipname"]), (g, p)
            v.update({"Name": ["s", part_text(g["shipname"]), UNSET], "VendorID": ["s", "", UNSET],
                      "CallSign": ["s", "", UNSET], "ShipCargoType": nan, "UnitModelCode": nan,
                      "SerialNumber": nan, "MothershipMMSI": nan, "ShipLength": nanm, "ShipBeam": nanm,
                      "RefPointPosAftOfShipsBow": nanm, "RefPointPosFromStarboard": nanm})
            return "ais#4", v
        assert part_text(p["callsign"]) == part_text(g["callsign"]), (g, p)
        v.update({"Name": ["s", "", UNSET], "ShipCargoType": ["i", g["shiptype"], UNSET],
                  "VendorID": ["s", part_text(g["vendorid"][:3]), UNSET], "UnitModelCode": ["i", g["model"], UNSET],
                  "SerialNumber": ["i", g["serial"], UNSET], "CallSign": ["s", part_text(g["callsign"]), UNSET]})
        if "mothership_mmsi" in g:
            v.update({"MothershipMMSI": ["i", g["mothership_mmsi"], UNSET], "ShipLength": nanm, "ShipBeam": nanm,
                      "RefPointPosAftOfShipsBow": nanm, "RefPointPosFromStarboard": nanm})
        else:
            v.update({"ShipLength": ["i", g["to_bow"] + g["to_stern"], METERS],
                      "ShipBeam": ["i", g["to_port"] + g["to_starboard"], METERS],
                      "RefPointPosAftOfShipsBow": ["i", g["to_bow"], METERS],
                      "RefPointPosFromStarboard": ["i", g["to_starboard"], METERS], "MothershipMMSI": nan})
        return "ais#4", v
    raise ValueError(t)


def encode(m, seq=""):
    payload, fill = armour(bits_of(m))
    return payload, fill, sentences(payload, fill, seq)


def message(m, seq="", talker="AIVDM"):
    payload, fill = armour(bits_of(m))
    lines = sentences(payload, fill, seq, talker=talker)
    g = gpsdecode(lines)
    assert len(g) == 1, (m, g)
    p = ais.decode(payload, fill)
    group, values = expected(g[0], p)
    # Not a number travels as its own kind (JSON has no NaN).
    for k, (kind, value, unit) in values.items():
        if kind == "f" and math.isnan(value):
            values[k] = ["nan", None, unit]
    # The encoder's own numbers must come back from both decoders.
    assert g[0]["mmsi"] == m["mmsi"], (m, g)
    if "sog" in m:
        assert g[0]["speed"] == m["sog"] and g[0]["course"] == m["cog"], (m, g)
    return {"sentences": lines, "group": group, "expect": values}


# ---- the traffic ----

TRAFFIC = [
    # Class A in the four quadrants, turning both ways, one without rate of turn.
    dict(type=1, mmsi=227006760, status=0, turn=20, sog=123, lon=-4.48765, lat=48.38254, cog=2713, heading=270,
         second=12, maneuver=1, raim=1, radio=0x2A2B4, repeat=1),
    dict(type=2, mmsi=366053209, status=3, turn=236, sog=0, lon=-122.34161833, lat=37.80211833, cog=2193,
         heading=1, second=59, radio=2281),
    dict(type=3, mmsi=431000123, status=5, turn=128, sog=87, lon=139.7594, lat=35.6329, cog=450, heading=44,
         second=3, maneuver=2, repeat=3),
    dict(type=1, mmsi=503123456, status=7, turn=127, sog=250, lon=151.2093, lat=-33.8688, cog=3599, heading=359),
    dict(type=1, mmsi=710000111, status=1, turn=1, sog=33, lon=-43.1729, lat=-22.9068, cog=1800, heading=180),
    # Not available: speed, course, heading and position.
    dict(type=1, mmsi=244123000, status=15, turn=128, sog=1023, lon_raw=181 * 600000, lat_raw=91 * 600000,
         cog=3600, heading=511),
    # Static data, two sentences, names with apostrophes and spaces.
    dict(type=5, mmsi=227006760, version=1, imo=9074729, callsign="FNKQ", name="L'ESPRIT D'EQUIPE",
         shiptype=37, bow=12, stern=6, port=2, starboard=3, epfd=1, month=7, day=14, hour=18, minute=30,
         draught=32, destination="ST MALO", dte=0, repeat=2),
    dict(type=5, mmsi=503123456, imo=0, callsign="VJ2345", name="O'NEILL'S PRIDE", shiptype=70, bow=150,
         stern=45, port=16, starboard=16, epfd=3, month=12, day=31, hour=23, minute=59, draught=105,
         destination="SYDNEY", dte=1, pad=" "),
    # Class B.
    dict(type=18, mmsi=235009876, sog=64, accuracy=1, lon=-1.3015, lat=50.8050, cog=1234, heading=511,
         second=45, cs=1, display=0, dsc=1, band=1, msg22=1, assigned=0, raim=1, selector=1, radio=393222),
    dict(type=18, mmsi=538001234, sog=1023, lon=55.2708, lat=-21.1151, cog=3600, heading=88, second=60,
         cs=0, display=1, dsc=0, band=0, msg22=0, assigned=1, selector=0, radio=12345),
    dict(type=19, mmsi=316001234, sog=71, accuracy=0, lon=-63.5752, lat=44.6488, cog=901, heading=92,
         second=20, name="BLUE NOSE'S GHOST", shiptype=36, bow=10, stern=8, port=3, starboard=2, epfd=1, raim=1),
    dict(type=19, mmsi=512009999, sog=5, lon=174.7633, lat=-36.8485, cog=10, heading=7, name="KIA ORA",
         shiptype=37, bow=5, stern=4, port=1, starboard=2, epfd=7, pad=" "),
    # Static data report parts A and B, an auxiliary craft of a mother ship.
    dict(type=24, mmsi=235009876, part="A", name="SEA'S DELIGHT"),
    dict(type=24, mmsi=235009876, part="B", shiptype=36, vendor="ACM", model=3, serial=54321, callsign="MABC1",
         bow=7, stern=5, port=2, starboard=2),
    dict(type=24, mmsi=982350123, part="B", shiptype=36, vendor="XYZ", model=1, serial=77, callsign="TENDR",
         mothership=235009876),
    dict(type=24, mmsi=982350123, part="A", name="TENDER ONE"),
]


def traffic():
    out = []
    for i, m in enumerate(TRAFFIC):
        seq = str(i % 10) if m["type"] == 5 else ""
        # The first report is the own vessel's.
        out.append(message(m, seq, "AIVDO" if i == 0 else "AIVDM"))
    return out


def faults():
    """Sentences that must change no output, with the reason the unit shows."""
    a = dict(type=1, mmsi=999000111, status=0, turn=0, sog=50, lon=10.0, lat=50.0, cog=100, heading=10)
    s5 = dict(TRAFFIC[6], mmsi=999000555)
    p5, f5, two = encode(s5, "4")
    three = sentences(p5, f5, "5", per=30)
    # The continuation alone: its first six bits read as a message type 1.
    orphan_bits = "000001" + bits_of(dict(a, mmsi=999000222))[6:]
    orphan_payload, _ = armour(orphan_bits)
    orphan = sentences(p5[:60] + orphan_payload, 0, "6")
    pa, fa = armour(bits_of(dict(a, mmsi=999000333)))
    cases = [
        {"name": "lost first part", "sentences": [two[1]], "reason": "AIS sentence out of sequence"},
        {"name": "part twice", "sentences": [three[0], three[1], three[1], three[2]],
         "reason": "AIS sentence out of sequence"},
        {"name": "orphan read as type 1", "sentences": [orphan[1]], "reason": "AIS sentence out of sequence"},
    ]
    body = "AIVDM,2,3,7,A,%s,0" % pa[:20]
    cases.append({"name": "number above the total", "sentences": ["!%s*%02X\r\n" % (body, checksum(body))],
                  "reason": "Bad message parameters"})
    # Fill bits pad to a whole character: 0 to 5.
    body = "AIVDM,1,1,,A,%s,6" % pa
    cases.append({"name": "6 fill bits", "sentences": ["!%s*%02X\r\n" % (body, checksum(body))],
                  "reason": "Bad message parameters"})
    shortest = {1: 168, 2: 168, 3: 168, 5: 420, 18: 168, 19: 312}
    for t, need in sorted(shortest.items()):
        m = [x for x in TRAFFIC if x["type"] == t][0]
        m = dict(m, mmsi=999000000 + t)
        bits = bits_of(m)[:need - 6]
        payload, fill = armour(bits)
        cases.append({"name": "truncated type %d" % t, "sentences": sentences(payload, fill, "8"),
                      "reason": "AIS message too short"})
    for part, need in (("A", 160), ("B", 168)):
        m = [x for x in TRAFFIC if x["type"] == 24 and x["part"] == part][0]
        bits = bits_of(dict(m, mmsi=999000024))[:need - 6]
        payload, fill = armour(bits)
        cases.append({"name": "truncated type 24 " + part, "sentences": sentences(payload, fill),
                      "reason": "AIS message too short"})
    long_payload = (pa * 40)[:700]
    cases.append({"name": "700 characters", "sentences": sentences(long_payload, 0, "9", per=240),
                  "reason": "AIS message too long"})
    # A type 5 of 418 bits: 70 characters less the 2 fill bits of its last
    # sentence, under the 420 it needs. Both decoders refuse it.
    p418, f418 = armour(bits_of(dict(s5, mmsi=999000418))[:418])
    assert len(p418) == 70 and f418 == 2, (p418, f418)
    short5 = sentences(p418, f418, "3")
    assert gpsdecode(short5) == [], short5
    try:
        ais.decode(p418, f418)
        raise AssertionError("python3-ais decoded a type 5 of 418 bits")
    except ais.DecodeError:
        pass
    cases.append({"name": "type 5 of 418 bits", "sentences": short5, "reason": "AIS message too short"})
    # Sentences without payload: alone, and as the second part of a type 5.
    cases.append({"name": "empty payload", "sentences": [EMPTY], "reason": "AIS message too short"})
    cases.append({"name": "empty second part", "sentences": [two[0], empty_part(2, 2, "4")],
                  "reason": "AIS message too short"})
    return cases


# A sentence without payload.
EMPTY = "!AIVDM,1,1,,B,,0*25\r\n"


def empty_part(total, number, seq):
    body = "AIVDM,%d,%d,%s,A,,0" % (total, number, seq)
    return "!%s*%02X\r\n" % (body, checksum(body))


def drops():
    """Messages dropped whole, each followed by a report that shows it has
    gone through: a message of 9 parts of 80 characters (too long from its
    part 8), reports of three vessels with a sentence without payload between
    the second and the third, and a type 5 whose second part is empty; and a
    report alone ("marker")."""
    def report(mmsi):
        return encode(dict(type=1, mmsi=mmsi, sog=50, lon=-5.1, lat=47.0, cog=100, heading=10))[2]
    long_payload = (armour(bits_of(dict(type=1, mmsi=999000333, sog=50, lon=10.0, lat=50.0, cog=100,
                                        heading=10)))[0] * 40)[:720]
    overlong = sentences(long_payload, 0, "9", per=80)
    assert len(overlong) == 9
    _, _, two = encode(dict(TRAFFIC[6], mmsi=227000004), "4")
    return {"marker": report(227000010), "markerMmsi": 227000010, "overlong": overlong + report(227000009),
            "empty": report(227000001) + report(227000002) + [EMPTY] + report(227000003),
            "emptyPart": [two[0], empty_part(2, 2, "4")] + report(227000005)}


def targets():
    """Vessels within 1 km of the default boat position, their east-north by
    pyproj (geodetic to ECEF) and numpy (ECEF to the local frame)."""
    ecef = pyproj.Transformer.from_crs("EPSG:4979", "EPSG:4978", always_xy=True)
    lat0, lon0 = BOAT
    x0, y0, z0 = ecef.transform(lon0, lat0, 0.0)
    la, lo = math.radians(lat0), math.radians(lon0)
    rot = numpy.array([[-math.sin(la) * math.cos(lo), -math.sin(la) * math.sin(lo), math.cos(la)],
                       [-math.sin(lo), math.cos(lo), 0.0]])
    vessels = [
        dict(type=1, mmsi=227100001, north=400.0, east=300.0, sog=100, cog=900, heading=90),
        dict(type=18, mmsi=227100002, north=-600.0, east=-250.0, sog=0, cog=0, heading=0),
        dict(type=19, mmsi=227100003, north=150.0, east=-700.0, sog=0, cog=0, heading=45, name="SIZED",
             shiptype=36, bow=11, stern=8, port=2, starboard=2),
        # Speed, course and heading not available: placed, not moved.
        dict(type=1, mmsi=227100004, north=-300.0, east=500.0, sog=1023, cog=3600, heading=511),
    ]
    geod = pyproj.Geod(ellps="WGS84")
    lines, tracks = [], []
    for v in vessels:
        az = math.degrees(math.atan2(v["east"], v["north"]))
        lon, lat, _ = geod.fwd(lon0, lat0, az, math.hypot(v["north"], v["east"]))
        v["lon_raw"], v["lat_raw"] = pos(lon), pos(lat)
        # The unit receives single-precision degrees.
        flat, flon = f32(v["lat_raw"] / 600000.0), f32(v["lon_raw"] / 600000.0)
        x, y, z = ecef.transform(flon, flat, 0.0)
        n, e = rot @ numpy.array([x - x0, y - y0, z - z0])
        v.setdefault("name", "")
        lines += encode(v)[2]
        tracks.append({"mmsi": v["mmsi"], "north": float(n), "east": float(e), "sog": v["sog"] / 10.0,
                       "cog": v["cog"] / 10.0})
    # Sizes: message 5 and 24 B for two of them.
    lines += encode(dict(TRAFFIC[6], mmsi=227100001, bow=20, stern=13), "1")[2]
    lines += encode(dict(type=24, mmsi=227100002, part="B", shiptype=36, vendor="ACM", model=1, serial=1,
                         callsign="SZ", bow=4, stern=3, port=1, starboard=1))[2]
    far_lon, far_lat, _ = geod.fwd(lon0, lat0, 45.0, 1500.0)
    far = dict(type=1, mmsi=227100009, lon_raw=pos(far_lon), lat_raw=pos(far_lat), sog=0, cog=0, heading=0)
    nopos = dict(type=1, mmsi=227100008, lon_raw=181 * 600000, lat_raw=91 * 600000, sog=0, cog=0, heading=0)
    ignored = encode(far)[2] + encode(nopos)[2]
    sizes = {"227100001": 33, "227100002": 7, "227100003": 19}
    return {"sentences": lines, "ignored": ignored, "tracks": tracks, "sizes": sizes}


def manoeuvres():
    """Two vessels around the default boat position reporting every 2 s; at
    6 s one turns from north to east at 10 kn, the other speeds up from 10 to
    20 kn heading east. Each report is checked by both decoders; the tracks
    are the vessels' (north, east) in metres from the boat at time t:
    start + before * min(t, change) + after * max(t - change, 0). The tracks
    are checked until "end" at least; the reports go on until "spare", for a
    loaded machine that answers the checks slowly."""
    period, change, end, spare = 2.0, 6.0, 18.0, 60.0
    knot = 1852.0 / 3600.0
    vessels = [dict(mmsi=227000001, start=(300.0, 0.0), before=(100, 0), after=(100, 900)),
               dict(mmsi=227000002, start=(-300.0, -200.0), before=(100, 900), after=(200, 900))]
    geod = pyproj.Geod(ellps="WGS84")

    def velocity(sog, cog):
        c = math.radians(cog / 10.0)
        return [sog / 10.0 * knot * math.cos(c), sog / 10.0 * knot * math.sin(c)]

    tracks = [{"mmsi": v["mmsi"], "start": list(v["start"]), "before": velocity(*v["before"]),
               "after": velocity(*v["after"])} for v in vessels]
    reports = []
    t = 0.0
    while t <= spare + 1e-9:
        lines = []
        for v, tr in zip(vessels, tracks):
            a, b = min(t, change), max(t - change, 0.0)
            n = tr["start"][0] + tr["before"][0] * a + tr["after"][0] * b
            e = tr["start"][1] + tr["before"][1] * a + tr["after"][1] * b
            sog, cog = v["after"] if t >= change else v["before"]
            lon, lat, _ = geod.fwd(BOAT[1], BOAT[0], math.degrees(math.atan2(e, n)), math.hypot(n, e))
            lines += message(dict(type=1, mmsi=v["mmsi"], sog=sog, cog=cog, heading=cog // 10, lon=lon,
                                  lat=lat))["sentences"]
        reports.append({"t": t, "sentences": lines})
        t += period
    return {"change": change, "period": period, "end": end, "reports": reports, "tracks": tracks}


def stops():
    """Vessels around the default boat position that stop or slow to a crawl,
    reporting as transponders do then: their speed with the course code 360
    (not available). "A" goes north at 6 kn with a report every 2 s and stops
    at 12 s; "B" goes east at 10 kn with a report every 10 s and stops at
    30 s; "C" keeps going north at 6 kn, its speed and course not available
    from 12 s; "D" and "E" go north at 6 kn and from 12 s on at 0.1 and 2.0 kn,
    reporting every 2 s. Each report carries a heading of its own ("first":
    the heading of the first report after the change, one more at each later
    report), so that the tracker's output tells which report it has taken.
    Each report is checked by both decoders; the tracks are the vessels'
    (north, east) in metres from the boat at time t: start + before *
    min(t, change) + after * max(t - change, 0). "placedOnly" marks the
    vessel whose speed is not available: its reports place it only, and its
    track keeps its speed."""
    knot = 1852.0 / 3600.0
    end = 52.0
    vessels = [
        dict(name="A", mmsi=227000011, start=(-200.0, 100.0), sog=60, cog=0, period=2.0, change=12.0, first=101,
             after=0),
        dict(name="B", mmsi=227000012, start=(300.0, -400.0), sog=100, cog=900, period=10.0, change=30.0, first=201,
             after=0),
        dict(name="C", mmsi=227000013, start=(-100.0, -300.0), sog=60, cog=0, period=2.0, change=12.0, first=301,
             after=1023),
        dict(name="D", mmsi=227000014, start=(100.0, 300.0), sog=60, cog=0, period=2.0, change=12.0, first=11,
             after=1),
        dict(name="E", mmsi=227000015, start=(-300.0, 200.0), sog=60, cog=0, period=2.0, change=12.0, first=151,
             after=20),
    ]
    geod = pyproj.Geod(ellps="WGS84")
    tracks, timed = [], {}
    for v in vessels:
        c = math.radians(v["cog"] / 10.0)
        velocity = [v["sog"] / 10.0 * knot * math.cos(c), v["sog"] / 10.0 * knot * math.sin(c)]
        placed_only = v["after"] == 1023
        after = velocity if placed_only else [v["after"] / 10.0 * knot * math.cos(c),
                                             v["after"] / 10.0 * knot * math.sin(c)]
        tracks.append({"name": v["name"], "mmsi": v["mmsi"], "start": list(v["start"]), "before": velocity,
                       "after": after, "change": v["change"], "first": v["first"], "sog": v["sog"] / 10.0,
                       "placedOnly": placed_only})
        k = 0
        while k * v["period"] <= end + 1e-9:
            t = k * v["period"]
            a, b = min(t, v["change"]), max(t - v["change"], 0.0)
            n = v["start"][0] + velocity[0] * a + after[0] * b
            e = v["start"][1] + velocity[1] * a + after[1] * b
            lon, lat, _ = geod.fwd(BOAT[1], BOAT[0], math.degrees(math.atan2(e, n)), math.hypot(n, e))
            if t < v["change"]:
                sog, cog, heading = v["sog"], v["cog"], v["cog"] // 10
            else:
                sog, cog = v["after"], 3600
                heading = v["first"] + int(round((t - v["change"]) / v["period"]))
            m = message(dict(type=1, mmsi=v["mmsi"], sog=sog, cog=cog, heading=heading, lon=lon, lat=lat))
            timed.setdefault(t, []).extend(m["sentences"])
            k += 1
    reports = [{"t": t, "sentences": timed[t]} for t in sorted(timed)]
    return {"end": end, "reports": reports, "tracks": tracks}


def add_reports(timed, mmsi, period, end, where, what):
    """Adds to `timed` (time: sentences) the reports of vessel `mmsi` every
    `period` s up to `end`: where(t) gives its (north, east) in metres from
    the boat at t, what(t, k) the (sog, cog, heading) codes of its report
    number k. Each report is checked by both decoders."""
    geod = pyproj.Geod(ellps="WGS84")
    k = 0
    while k * period <= end + 1e-9:
        t = k * period
        n, e = where(t)
        lon, lat, _ = geod.fwd(BOAT[1], BOAT[0], math.degrees(math.atan2(e, n)), math.hypot(n, e))
        sog, cog, heading = what(t, k)
        m = message(dict(type=1, mmsi=mmsi, sog=sog, cog=cog, heading=heading, lon=lon, lat=lat))
        timed.setdefault(t, []).extend(m["sentences"])
        k += 1


def by_time(timed):
    return [{"t": t, "sentences": timed[t]} for t in sorted(timed)]


def turns():
    """Vessels around the default boat position that go north at 6 kn with a
    report every 4 s and change at 8 s: "east" and "west" turn 90 degrees,
    "slowing" turns east and slows to 2 kn, each of them sending its speed
    with the course code 360 (not available) from then on; "crawl" slows to
    0.1 kn on its course, also without a course; "reported" turns east and
    sends its course. The scenario runs on the tracker's own clock: the
    reports of time t go in after its prediction step 2t (two steps a
    second), and the track of each vessel at step k is compared with where
    the vessel is at k / 2 s, from "from" s on, within "within" m: start +
    before * min(t, change) + after * max(t - change, 0). Each report carries
    a heading of its own (first + its number), so that the tracker's output
    tells which report it has taken. Each report is checked by both
    decoders."""
    knot = 1852.0 / 3600.0
    period, change, end = 4.0, 8.0, 56.0
    north = [6.0 * knot, 0.0]
    vessels = [
        dict(name="east", mmsi=227000021, start=(-300.0, -300.0), sog=60, cog=900, course=False, first=10,
             settle=24.0, within=3.0),
        dict(name="west", mmsi=227000022, start=(-300.0, 300.0), sog=60, cog=2700, course=False, first=40,
             settle=24.0, within=3.0),
        dict(name="slowing", mmsi=227000023, start=(100.0, -400.0), sog=20, cog=900, course=False, first=70,
             settle=24.0, within=3.0),
        dict(name="crawl", mmsi=227000024, start=(200.0, 200.0), sog=1, cog=0, course=False, first=100,
             settle=8.0, within=2.0),
        dict(name="reported", mmsi=227000025, start=(-100.0, 400.0), sog=60, cog=900, course=True, first=130,
             settle=8.0, within=1.0),
    ]
    tracks, timed = [], {}
    for v in vessels:
        c = math.radians(v["cog"] / 10.0)
        after = [v["sog"] / 10.0 * knot * math.cos(c), v["sog"] / 10.0 * knot * math.sin(c)]
        tracks.append({"name": v["name"], "mmsi": v["mmsi"], "start": list(v["start"]), "before": north,
                       "after": after, "change": change, "from": change + v["settle"], "within": v["within"]})

        def where(t, v=v, after=after):
            a, b = min(t, change), max(t - change, 0.0)
            return v["start"][0] + north[0] * a + after[0] * b, v["start"][1] + north[1] * a + after[1] * b

        def what(t, k, v=v):
            if t < change:
                return 60, 0, v["first"] + k
            return v["sog"], v["cog"] if v["course"] else 3600, v["first"] + k

        add_reports(timed, v["mmsi"], period, end, where, what)
    return {"end": end, "stepsPerSecond": 2, "reports": by_time(timed), "tracks": tracks}


def departures():
    """Vessels moored around the default boat position that leave at 3, 6
    and 12 kn, one of each sending its course and one not (the course code
    360, as at the mooring), and one that leaves at 6 kn without its course
    at the moment of a report, which still places it at its mooring. Each
    reports every 10 s: 0.0 kn with the course code 360 while moored, its
    speed from then on. The scenario runs on the tracker's own clock, as
    turns() does; each track is compared with its vessel from "from" s on
    (its second report after it left), within "within" m, and its speed
    within 0.5 kn of the vessel's: start + before * min(t, change) + after *
    max(t - change, 0), "before" at rest. The check starts a second after
    that report went in, so that the tracker has taken it. Each report carries a heading of
    its own (first + its number). Each report is checked by both
    decoders."""
    knot = 1852.0 / 3600.0
    period, end = 10.0, 76.0
    vessels = [
        dict(name="3 kn", mmsi=227000031, start=(-300.0, -300.0), sog=30, cog=600, course=False, leave=33.0, first=10),
        dict(name="6 kn", mmsi=227000032, start=(-300.0, 300.0), sog=60, cog=1350, course=False, leave=33.0,
             first=40),
        dict(name="12 kn", mmsi=227000033, start=(300.0, -300.0), sog=120, cog=2400, course=False, leave=33.0,
             first=70),
        dict(name="3 kn with course", mmsi=227000034, start=(300.0, 300.0), sog=30, cog=600, course=True, leave=33.0,
             first=100),
        dict(name="6 kn with course", mmsi=227000035, start=(0.0, -400.0), sog=60, cog=1350, course=True, leave=33.0,
             first=130),
        dict(name="12 kn with course", mmsi=227000036, start=(0.0, 400.0), sog=120, cog=2400, course=True,
             leave=33.0, first=160),
        dict(name="6 kn at a report", mmsi=227000037, start=(-400.0, 0.0), sog=60, cog=3150, course=False,
             leave=30.0, first=190),
    ]
    tracks, timed = [], {}
    for v in vessels:
        c = math.radians(v["cog"] / 10.0)
        after = [v["sog"] / 10.0 * knot * math.cos(c), v["sog"] / 10.0 * knot * math.sin(c)]
        second = (math.ceil(v["leave"] / period - 1e-9) + 1) * period
        tracks.append({"name": v["name"], "mmsi": v["mmsi"], "start": list(v["start"]), "before": [0.0, 0.0],
                       "after": after, "change": v["leave"], "from": second + 1.0, "within": 3.0,
                       "sog": v["sog"] / 10.0})

        def where(t, v=v, after=after):
            b = max(t - v["leave"], 0.0)
            return v["start"][0] + after[0] * b, v["start"][1] + after[1] * b

        def what(t, k, v=v):
            if t < v["leave"]:
                return 0, 3600, v["first"] + k
            return v["sog"], v["cog"] if v["course"] else 3600, v["first"] + k

        add_reports(timed, v["mmsi"], period, end, where, what)
    return {"end": end, "stepsPerSecond": 2, "reports": by_time(timed), "tracks": tracks}


def uturn():
    """A vessel around the default boat position that goes north at 12 kn,
    reporting every 10 s, and from 10 s turns 180 degrees at 6 degrees a
    second, sending its speed with the course code 360 (not available) from
    then on. The scenario runs on the tracker's own clock, as turns() does;
    "path" gives where the vessel is (north, east) at each step of the
    tracker, from 0 s to "end". Each report carries a heading of its own
    (first + its number) and is checked by both decoders."""
    knot = 1852.0 / 3600.0
    period, change, rate, end, steps = 10.0, 10.0, math.radians(6.0), 80.0, 2
    speed = 12.0 * knot
    start = (-200.0, -100.0)
    turn = math.pi / rate
    radius = speed / rate

    def where(t):
        if t <= change:
            return start[0] + speed * t, start[1]
        h = rate * (min(t, change + turn) - change)
        n = start[0] + speed * change + radius * math.sin(h) - speed * max(t - change - turn, 0.0)
        return n, start[1] + radius * (1.0 - math.cos(h))

    def what(t, k):
        return 120, 0 if t < change else 3600, 10 + k

    timed = {}
    add_reports(timed, 227000041, period, end, where, what)
    path = [list(where(j / steps)) for j in range(int(end * steps) + 2)]
    track = {"name": "turning", "mmsi": 227000041, "path": path, "turnEnds": change + turn}
    return {"end": end, "stepsPerSecond": steps, "reports": by_time(timed), "tracks": [track]}


def main():
    what = sys.argv[1] if len(sys.argv) > 1 else "traffic"
    if what == "traffic":
        print(json.dumps(traffic()))
    elif what == "faults":
        print(json.dumps(faults()))
    elif what == "targets":
        print(json.dumps(targets()))
    elif what == "drops":
        print(json.dumps(drops()))
    elif what == "manoeuvres":
        print(json.dumps(manoeuvres()))
    elif what == "stops":
        print(json.dumps(stops()))
    elif what == "turns":
        print(json.dumps(turns()))
    elif what == "departures":
        print(json.dumps(departures()))
    elif what == "uturn":
        print(json.dumps(uturn()))
    elif what == "payload":
        t = int(sys.argv[2])
        m = [x for x in TRAFFIC if x["type"] == t][0]
        print(armour(bits_of(m))[0])
    else:
        sys.exit("unknown mode " + what)


if __name__ == "__main__":
    main()
