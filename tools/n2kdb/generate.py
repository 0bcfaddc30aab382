#!/usr/bin/python3
"""Generates the unit's NMEA 2000 database and its source definitions file.

Reads the public canboat PGN database (JSON, Apache-2.0), our supplement of
layouts no public source holds and our naming overrides, writes the raw
database, then lets n2k_database_tool sort it into resources/ and write
n2k_sources.json from the sorted file.

usage: generate.py --tool <n2k_database_tool> --out <directory>
                   [--canboat <canboat.json>] [--raw <raw.xml>]
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import unicodedata
from xml.sax.saxutils import escape

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DEFAULT_CANBOAT = os.path.join(ROOT, "tools/npm/node_modules/@canboat/ts-pgns/canboat.json")

# Variable-length fast packets get the largest fast-packet payload.
FAST_MAX_BYTES = 223
# Room given to a text whose length the message carries.
TEXT_BYTES = 32
# Copies of a repeated set at most (fewer when they do not fit).
MAX_REPEAT = 16

TYPE_UNSIGNED = 0x10
TYPE_SIGNED = 0x12
TYPE_COUNTED_TEXT = 0x80000013
TYPE_COUNTED_BYTES = 0x13
TYPE_FLOAT = 0x20
TYPE_FIXED_TEXT = 0x30


def proprietary(pgn):
    return pgn == 61184 or 65280 <= pgn <= 65535 or pgn == 126720 or 130816 <= pgn <= 131071


def ascii_text(text):
    """Latin-1 only, and in practice plain ASCII; ", " separates items of a message name."""
    text = unicodedata.normalize("NFKD", str(text)).encode("ascii", "ignore").decode()
    text = text.replace(", ", " ").replace(",", " ")
    return re.sub(r"\s+", " ", text).strip()


def c_name(text):
    """The reader's program name of a display name."""
    if not text:
        return ""
    out = "_" if text[0].isdigit() else ""
    return out + "".join(c if c.isalnum() and c.isascii() or (not c.isascii() and c.isalnum()) else "_" for c in text)


def upper_camel(field_id):
    return field_id[:1].upper() + field_id[1:]


class Field:
    def __init__(self, **kw):
        self.name = kw["name"]
        self.fid = kw.get("fid", self.name)
        self.length = kw["length"]
        self.type = kw.get("type", TYPE_UNSIGNED)
        self.unit = kw.get("unit", "")
        self.scale = kw.get("scale", 1)
        self.offset = kw.get("offset", 0)
        self.minimum = kw.get("minimum", 0)
        self.maximum = kw.get("maximum", 0)
        self.default = kw.get("default", 0)
        self.states = kw.get("states", {})
        self.match = kw.get("match")
        self.lookup = kw.get("lookup")
        self.variable = kw.get("variable", False)
        # A count field: (first field of the first copy, fields per copy, copies).
        self.repeat = kw.get("repeat")

    def key(self):
        return (self.fid, self.length, self.type, self.match)


class Generator:
    def __init__(self, canboat, overrides, supplement):
        self.cb = canboat
        self.ov = overrides
        self.sup = supplement
        self.lookups = {l["Name"]: {e["Value"]: e["Name"] for e in l["EnumValues"]} for l in canboat["LookupEnumerations"]}
        for name, table in supplement.get("lookups", {}).items():
            if "from" in table:
                self.lookups[name] = {k["value"]: k["name"] for k in self.public_keys(table)}
            else:
                self.lookups[name] = {int(v): n for v, n in table.items()}

    def public_keys(self, selection):
        """The keys of a public key/value table ({"from": table, "names": pattern})
        whose names match, in code order: value, name without blanks (the
        unit's channel names), value bits and resolution."""
        for table in self.cb["LookupFieldTypeEnumerations"]:
            if table["Name"] == selection["from"]:
                keys = [dict(value=e["value"], name=e["name"].replace(" ", ""), bits=int(e["Bits"]),
                             resolution=e.get("Resolution", 1))
                        for e in table["EnumFieldTypeValues"] if re.match(selection["names"], e["name"])]
                if not keys:
                    raise SystemExit("no key of %s matches %s" % (selection["from"], selection["names"]))
                return sorted(keys, key=lambda k: k["value"])
        raise SystemExit("no key/value table " + selection["from"])

    # ---- fields -------------------------------------------------------
    def states_of(self, table_name, length):
        table = self.lookups.get(table_name, {})
        states, seen = {}, set()
        for value in sorted(table):
            if value >= (1 << min(length, 32)):
                continue
            name = ascii_text(table[value]) or "Value%d" % value
            # Each state gives one enumerator in the firmware headers.
            key = c_name(name).upper()
            if key in seen:
                name = "%s %d" % (name, value)
                key = c_name(name).upper()
            seen.add(key)
            states[value] = name
        return states

    def indirect_states(self, table_name):
        """States keyed by the first value times 1000 plus the second (device class and function)."""
        for table in self.cb["LookupIndirectEnumerations"]:
            if table["Name"] == table_name:
                states, seen = {}, set()
                for e in table["EnumValues"]:
                    key = e["Value1"] * 1000 + e["Value2"]
                    name = ascii_text(e["Name"])
                    if c_name(name).upper() in seen:
                        name = "%s %d" % (name, key)
                    seen.add(c_name(name).upper())
                    states[key] = name
                return states
        raise SystemExit("no indirect table " + table_name)

    def field_from_json(self, f):
        ftype = f["FieldType"]
        length = f.get("BitLength")
        fid = f["Id"]
        signed = f.get("Signed", False)
        res = f.get("Resolution", 1) or 1
        unit = f.get("Unit", "") or ""
        # A field that tells variants apart sends the value of its variant.
        kw = dict(name=upper_camel(fid), fid=fid, match=f.get("Match"), default=f.get("Match", 0))
        if ftype in ("RESERVED", "SPARE"):
            kw.update(name="_" + ("Reserved" if ftype == "RESERVED" else "Spare"), length=length,
                      default=(1 << length) - 1 if ftype == "RESERVED" and length <= 52 else 0)
            return Field(**kw)
        if ftype == "STRING_FIX":
            return Field(length=length, type=TYPE_FIXED_TEXT, **kw)
        if ftype == "STRING_LAU":
            return Field(length=TEXT_BYTES * 8, type=TYPE_COUNTED_TEXT, variable=True, **kw)
        if ftype in ("STRING_LZ", "STRING_VAR"):
            return Field(length=TEXT_BYTES * 8, type=TYPE_COUNTED_BYTES, variable=True, **kw)
        if ftype == "BINARY":
            if f.get("BitLengthVariable") or length is None:
                return Field(length=TEXT_BYTES * 8, type=TYPE_COUNTED_BYTES, variable=True, **kw)
            if length > 64:
                return Field(length=length, type=TYPE_FIXED_TEXT, **kw)
            return Field(length=length, **kw)
        if ftype in ("VARIABLE", "DYNAMIC_FIELD_VALUE", "DYNAMIC_FIELD_LENGTH") or length is None:
            return None
        if ftype == "DECIMAL":
            # Two decimal digits per byte (a binary 0..99), most significant first.
            return Field(length=length, unit="@decimal", **kw)
        if ftype == "FLOAT":
            return Field(length=length, type=TYPE_FLOAT, unit=self.unit_text(unit, signed, ftype, res), **kw)
        typ = TYPE_SIGNED if signed else TYPE_UNSIGNED
        out_unit = self.unit_text(unit, signed, ftype, res)
        scale = res
        if out_unit.startswith("@"):
            scale = 1
        offset = (f.get("Offset", 0) or 0) * res
        states = {}
        if ftype == "LOOKUP" and length <= 32:
            states = self.states_of(f.get("LookupEnumeration"), length)
        return Field(length=length, type=typ, unit=out_unit, scale=scale, offset=offset,
                     minimum=f.get("RangeMin", 0) or 0, maximum=f.get("RangeMax", 0) or 0,
                     states=states, lookup=f.get("LookupEnumeration"), **kw)

    @staticmethod
    def unit_text(unit, signed, ftype, res):
        if ftype == "DATE":
            return "@day"
        if ftype == "TIME":
            return {0.0001: "@100us", 0.001: "@ms"}.get(res, "s")
        return {"rad": "radPI" if signed else "rad2PI", "deg": "degGeo", "L": "l", "Cos Phi": "cos phi",
                "d": "@day"}.get(unit, ascii_text(unit))

    def fields_of(self, pgn_json):
        """The variant's fields in payload order, repeated sets as numbered copies,
        cut before the first value whose type another field decides."""
        raw = pgn_json["Fields"]
        start = pgn_json.get("RepeatingFieldSet1StartField")
        size = pgn_json.get("RepeatingFieldSet1Size", 0)
        out, cut = [], False
        fixed = [self.field_from_json(f) for f in raw]
        if None in fixed:
            cut = True
            fixed = fixed[:fixed.index(None)]
        if start and start - 1 < len(fixed) and start - 1 + size <= len(fixed) and not pgn_json.get("RepeatingFieldSet2Size"):
            head = fixed[:start - 1]
            body = fixed[start - 1:start - 1 + size]
            tail = fixed[start - 1 + size:]
            used = sum(f.length for f in head + tail)
            room = FAST_MAX_BYTES * 8 if pgn_json["Type"] != "Single" else 64
            per = sum(f.length for f in body)
            copies = max(1, min(MAX_REPEAT, (room - used) // per if per else 1))
            out = list(head)
            for i in range(1, copies + 1):
                for f in body:
                    g = Field(**vars(f))
                    g.fid = "%s%d" % (f.fid, i)
                    g.name = f.name + str(i) if not f.name.startswith("_") else f.name
                    out.append(g)
            count = pgn_json.get("RepeatingFieldSet1CountField")
            if count and count - 1 < len(head) and per:
                counter = Field(**vars(head[count - 1]))
                counter.repeat = (out[len(head)], size, copies)
                out[count - 1] = counter
            out += tail
        else:
            if start:
                cut = True
                fixed = fixed[:start - 1]
            out = fixed
        return out, cut

    # ---- messages -----------------------------------------------------
    def layout(self, variants, forced_mask, depth=0):
        """(signals, mask) of variants sharing everything before them; a mask
        on the first match field where they part, each value its own layout."""
        first = variants[0]
        i = 0
        signals = []
        while i < len(first):
            f = first[i]
            same = all(i < len(v) and v[i].key() == f.key() for v in variants)
            if same and not (forced_mask and f.match is not None and depth == 0 and i == 0):
                signals.append(f)
                i += 1
                continue
            break
        if i >= len(first):
            return signals, None
        # Variants without a value for the field that tells the others apart
        # are catch-alls of the public database: the specific ones stand.
        matching = [v for v in variants if i < len(v) and v[i].match is not None]
        f = matching[0][i] if matching else None
        if f is None or not all(v[i].length == f.length and v[i].fid == f.fid for v in matching):
            # Variants that part without a field telling them apart: the first one stands.
            signals += first[i:]
            return signals, None
        variants = matching
        groups = {}
        for v in variants:
            groups.setdefault(v[i].match, []).append(v)
        values = []
        for value in sorted(groups):
            sub = [v[i + 1:] for v in groups[value]]
            sig, nested = self.layout(sub, False, depth + 1)
            values.append((value, sig, nested))
        return signals, dict(field=f, values=values)

    def message_xml(self, pgn, name, priority, length, cycle, signals, mask, sources):
        used = set()
        lines = []
        pos = [0]
        # Start bit and length of the mask the reader has read last: the one
        # that decides how it reads the next layout name.
        last_mask = [None]

        def unique(display):
            base = display
            n = 2
            while c_name(display.replace("&", "")) in used:
                display = "%s%d" % (base, n)
                n += 1
            used.add(c_name(display.replace("&", "")))
            return display

        def fields(vector, out):
            for f in vector:
                var(f, out, repeat_unit(f, vector))

        def repeat_unit(f, vector):
            """A count field names its copies: "@count:<fields between it and
            the first copy>:<fields per copy>:<copies>"."""
            if not f.repeat:
                return f.unit
            first, size, copies = f.repeat
            here = next(i for i, x in enumerate(vector) if x is f)
            there = next((i for i, x in enumerate(vector) if x is first), None)
            if there is None or there <= here or there + size * copies > len(vector):
                return f.unit
            return "@count:%d:%d:%d" % (there - here - 1, size, copies)

        def var(f, out, unit):
            display = unique(f.name)
            out.append("<VARIABLE><VAR-DATA><VAR-NAME>%s</VAR-NAME><VAR-UNIT>%s</VAR-UNIT>"
                       "<VAR-STARTBIT>%X</VAR-STARTBIT><VAR-BITLENGTH>%X</VAR-BITLENGTH><VAR-TYPE>%X</VAR-TYPE>"
                       "<VAR-SCALE>%s</VAR-SCALE><VAR-OFFSET>%s</VAR-OFFSET><VAR-MINVAL>%s</VAR-MINVAL>"
                       "<VAR-MAXVAL>%s</VAR-MAXVAL><VAR-DEFVALUE>%s</VAR-DEFVALUE><VAR-STATUS>7</VAR-STATUS></VAR-DATA>"
                       % (escape(display), escape(unit), pos[0] + 32, f.length, f.type, num(f.scale), num(f.offset),
                          num(f.minimum), num(f.maximum), num(f.default)))
            for value in sorted(f.states):
                out.append("<STATE><STATE-DATA><STATE-MEANING>%s</STATE-MEANING><STATE-VALUE>%X</STATE-VALUE>"
                           "</STATE-DATA></STATE>" % (escape(f.states[value]), value))
            out.append("</VARIABLE>")
            pos[0] += f.length

        def muxmask(m, out):
            f = m["field"]
            out.append("<MUXMASK><MM-DATA><MM-NAME>%s</MM-NAME><MM-STARTBIT>%X</MM-STARTBIT>"
                       "<MM-BITLENGTH>%X</MM-BITLENGTH><MM-TYPE>0</MM-TYPE></MM-DATA>"
                       % (escape(unique(f.name)), pos[0] + 32, f.length))
            last_mask[0] = (pos[0], f.length)
            after = pos[0] + f.length
            names = set()
            for value, sig, nested in m["values"]:
                label = m.get("labels", {}).get(value) or f.states.get(value) or "%s %d" % (f.name, value)
                label = ascii_text(label)
                base, n = label, 2
                while c_name(label) in names:
                    label = "%s %d" % (base, n)
                    n += 1
                names.add(c_name(label))
                val_name = label
                # After an 11-bit mask that does not start the payload the
                # reader takes a layout name as "<name> <priority>".
                read_last = last_mask[0]
                if read_last[1] == 11 and read_last[0] != 0:
                    val_name = c_name(label) + " " + str(priority)
                out.append("<MUXVALUE><VAL-DATA><VAL-NAME>%s</VAL-NAME><VAL-VALUE>%X</VAL-VALUE>"
                           "<VAL-STATUS>0</VAL-STATUS></VAL-DATA>" % (escape(val_name), value))
                pos[0] = after
                fields(sig, out)
                if nested:
                    muxmask(nested, out)
                out.append("</MUXVALUE>")
            out.append("</MUXMASK>")

        fields(signals, lines)
        if mask:
            muxmask(mask, lines)
        head = "%d, %s, %d" % (pgn, name, priority)
        for s in sources:
            head += ", %d" % s
        if len(sources) == 1:
            # Exactly four items would make the source number the comment too.
            head += ", "
        return ("<MESSAGE><MSG-DATA><MSG-NAME>%s</MSG-NAME><MSG-FRAMEFORMAT>3</MSG-FRAMEFORMAT><MSG-ID>%X</MSG-ID>"
                "<MSG-LENGTH>%X</MSG-LENGTH><MSG-CYCLETIME>%X</MSG-CYCLETIME><MSG-STATUS>0</MSG-STATUS></MSG-DATA>"
                % (escape(head), pgn, length, cycle * 10000)) + "".join(lines) + "</MESSAGE>"


def num(v):
    if isinstance(v, float) and v.is_integer():
        v = int(v)
    return repr(v) if isinstance(v, float) else str(v)


def supplement_field(entry):
    """A field of the supplement: [name, bits] plus optional keys."""
    name, length = entry[0], entry[1]
    kw = dict(entry[2]) if len(entry) > 2 else {}
    kw["type"] = {"signed": TYPE_SIGNED, "float": TYPE_FLOAT, "text": TYPE_FIXED_TEXT,
                  "counted": TYPE_COUNTED_TEXT, "bytes": TYPE_COUNTED_BYTES}.get(kw.get("type"), TYPE_UNSIGNED)
    if "states" in kw:
        kw["states"] = {int(v): n for v, n in kw["states"].items()}
    if name.startswith("_Reserved") and "default" not in kw:
        kw["default"] = (1 << length) - 1
    return Field(name=name, length=length, **kw)


def keyed_values(selection, gen):
    """Layouts of a key/value selector taken from a public table: per key its
    length in bytes, then its value named by the key, of the table's width
    and resolution. The table leaves the sign open; "type" gives it."""
    return [dict(value=k["value"], name=k["name"],
                 fields=[["_Length", 4, {"default": k["bits"] // 8}],
                         [k["name"], k["bits"], {"type": selection.get("type"), "scale": k["resolution"]}]])
            for k in gen.public_keys(selection)]


def supplement_layout(entry, gen):
    """(signals, mask) of a supplement layout: {"fields": [...], "mux": {...}}."""
    signals = [supplement_field(f) for f in entry.get("fields", [])]
    mask = None
    if "mux" in entry:
        m = entry["mux"]
        field = supplement_field(m["field"])
        values, labels = [], {}
        for v in m["values"] if "values" in m else keyed_values(m["keyed"], gen):
            sig, nested = supplement_layout(v, gen)
            values.append((v["value"], sig, nested))
            labels[v["value"]] = v["name"]
        mask = dict(field=field, values=values, labels=labels)
    return signals, mask


def apply_field_overrides(signals, mask, overrides, gen):
    """Names, units and states a consumer relies on win over the public ones."""
    def fix(f):
        o = overrides.get(f.fid) or overrides.get(f.name)
        if not o:
            return
        if "name" in o:
            f.name = o["name"]
        if "unit" in o:
            f.unit = o["unit"]
        if "scale" in o:
            f.scale = o["scale"]
        if "states" in o:
            st = o["states"]
            if st is None:
                f.states = {}
            elif isinstance(st, dict) and "indirect" in st:
                f.states = gen.indirect_states(st["indirect"])
            elif isinstance(st, str):
                f.states = gen.states_of(st, f.length)
            else:
                f.states = {int(v): n for v, n in st.items()}

    for f in signals:
        fix(f)
    if mask:
        fix(mask["field"])
        for _, sig, nested in mask["values"]:
            apply_field_overrides(sig, nested, overrides, gen)


def fit_payload(signals, mask, room, pos, pgn):
    """Cuts a fixed text or bytes field that ends a layout past the payload to
    the whole bytes the payload holds: the public database gives a few of
    them more bits than a fast packet carries (130822 Navico "Data", 126720
    Lumishore "Data"), and the firmware's structure of a message must not be
    longer than the message. Any other field past the payload is an error."""
    for i, f in enumerate(signals):
        if pos + f.length > room:
            left = (room - pos) // 8 * 8
            if f.type != TYPE_FIXED_TEXT or left <= 0 or i != len(signals) - 1 or mask:
                raise SystemExit("PGN %d: field %s ends at bit %d, past the %d bits of its payload"
                                 % (pgn, f.name, pos + f.length, room))
            f = signals[i] = Field(**dict(vars(f), length=left))
        pos += f.length
    if mask:
        pos += mask["field"].length
        for _, sig, nested in mask["values"]:
            fit_payload(sig, nested, room, pos, pgn)


def build(canboat, overrides, supplement, sources):
    gen = Generator(canboat, overrides, supplement)
    named = set(overrides.get("include", []))
    by_pgn = {}
    for p in canboat["PGNs"]:
        by_pgn.setdefault(p["PGN"], []).append(p)
    messages = {}
    for pgn, entries in by_pgn.items():
        variants = [p for p in entries if not p.get("Fallback")]
        if not variants or (proprietary(pgn) and pgn not in named):
            continue
        fields = []
        variable = False
        for p in variants:
            f, cut = gen.fields_of(p)
            fields.append(f)
            variable |= cut or any(x.variable for x in f) or bool(p.get("RepeatingFieldSet1Size"))
        signals, mask = gen.layout(fields, proprietary(pgn))
        first = variants[0]
        single = all(p["Type"] == "Single" for p in variants)
        lengths = {p.get("Length") for p in variants}
        if single:
            length = 8
        elif variable or None in lengths or len(lengths) != 1:
            length = FAST_MAX_BYTES
        else:
            length = lengths.pop()
        messages[pgn] = dict(name=ascii_text(first["Description"]), priority=first.get("Priority", 6),
                             length=length, cycle=first.get("TransmissionInterval", 0) or 0,
                             signals=signals, mask=mask, provisional=False)
    for key, entry in supplement.get("messages", {}).items():
        pgn = int(key)
        signals, mask = supplement_layout(entry, gen)
        messages[pgn] = dict(name=entry["name"], priority=entry.get("priority", 6), length=entry["length"],
                             cycle=entry.get("cycle", 0), signals=signals, mask=mask,
                             provisional=entry.get("provisional", True))
    # Layouts of one maker added to a proprietary message of the public database.
    for key, layouts in supplement.get("layouts", {}).items():
        m = messages[int(key)]
        mask = m["mask"]
        if not mask or mask["field"].fid != "manufacturerCode":
            raise SystemExit("PGN %s has no manufacturer layouts to add to" % key)
        for entry in layouts:
            signals, nested = supplement_layout(entry, gen)
            mask["values"] = [v for v in mask["values"] if v[0] != entry["value"]]
            mask["values"].append((entry["value"], signals, nested))
            mask["values"].sort(key=lambda v: v[0])
            mask.setdefault("labels", {})[entry["value"]] = entry["name"]
            # The maker's fields after the 11-bit manufacturer code may need
            # more room than the public layouts: the encoder writes no further
            # than the message length.
            need = (11 + sum(f.length for f in signals) + 7) // 8
            m["length"] = max(m["length"], min(need, FAST_MAX_BYTES))
    for key, o in overrides.get("messages", {}).items():
        pgn = int(key)
        if pgn not in messages:
            raise SystemExit("override of PGN %d, which is not in the database" % pgn)
        m = messages[pgn]
        for k in ("name", "priority", "length", "cycle"):
            if k in o:
                m[k] = o[k]
        apply_field_overrides(m["signals"], m["mask"], o.get("fields", {}), gen)

    for pgn, m in messages.items():
        fit_payload(m["signals"], m["mask"], m["length"] * 8, 0, pgn)

    # Message names are unique: the firmware headers declare one type each.
    seen = set()
    for pgn in sorted(messages):
        m = messages[pgn]
        if c_name(m["name"]) in seen:
            m["name"] = "%s %d" % (m["name"], pgn)
        seen.add(c_name(m["name"]))

    senders = {}
    for s in sources:
        for pgn in s["pgns"]:
            if pgn not in messages:
                raise SystemExit("source %s sends PGN %d, which is not in the database" % (s["name"], pgn))
            senders.setdefault(pgn, []).append(s["number"])

    project = overrides["project"]
    out = ["<?xml version='1.0' encoding='ISO-8859-1'?>\n<DIM-PROJECT>\n<PRJ-DATA>"
           "<PRJ-NAME>%s</PRJ-NAME><PRJ-CUSTOMER>%s</PRJ-CUSTOMER><PRJ-USER>%s</PRJ-USER>"
           "<PRJ-VERSION>%s</PRJ-VERSION><PRJ-DATE>%X</PRJ-DATE><PRJ-COMMENT>%s</PRJ-COMMENT>"
           "<PRJ-FRAMEFORMAT>3</PRJ-FRAMEFORMAT><PRJ-NUMIDBITS>1D</PRJ-NUMIDBITS>"
           "<PRJ-NUMDATABITS>40</PRJ-NUMDATABITS></PRJ-DATA>\n"
           % (escape(project["name"]), escape(project["customer"]), escape(project["user"]),
              escape(project["version"]), filetime(project["date"]),
              escape(project["comment"] + " (canboat " + canboat.get("Version", "?") + ")"))]
    for s in sources:
        out.append("<MESSAGE><MSG-DATA><MSG-NAME>%d, %s, 0</MSG-NAME><MSG-FRAMEFORMAT>3</MSG-FRAMEFORMAT>"
                   "<MSG-ID>%X</MSG-ID><MSG-LENGTH>0</MSG-LENGTH><MSG-CYCLETIME>0</MSG-CYCLETIME>"
                   "<MSG-STATUS>0</MSG-STATUS></MSG-DATA></MESSAGE>\n"
                   % (s["number"], escape(ascii_text(s["name"])), s["number"]))
    # Raw order is the order of the Python dictionary; the sorter fixes it.
    for pgn, m in sorted(messages.items()):
        out.append(gen.message_xml(pgn, m["name"], m["priority"], m["length"], m["cycle"], m["signals"],
                                   m["mask"], senders.get(pgn, [])) + "\n")
    out.append("</DIM-PROJECT>\n")
    return "".join(out), messages


def filetime(date):
    """100 ns ticks since 1601-01-01 of a date at noon UTC."""
    import datetime
    d = datetime.datetime.strptime(date, "%Y-%m-%d").replace(hour=12, tzinfo=datetime.timezone.utc)
    epoch = datetime.datetime(1601, 1, 1, tzinfo=datetime.timezone.utc)
    return int((d - epoch).total_seconds()) * 10000000


def run(cmd):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       env=dict(os.environ, LC_ALL="C", TZ="UTC", QT_HASH_SEED="0"))
    if r.returncode != 0:
        sys.stderr.write(r.stdout)
        raise SystemExit("failed: " + " ".join(cmd))
    return r.stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--canboat", default=DEFAULT_CANBOAT)
    ap.add_argument("--raw")
    ap.add_argument("--compare", help="directory whose two files must equal the generated ones")
    a = ap.parse_args()

    def load(name):
        with open(os.path.join(HERE, name), encoding="utf-8") as f:
            return json.load(f)

    if not os.path.exists(a.canboat):
        print("canboat database not installed (run scripts/setup.sh: npm install in tools/npm): " + a.canboat)
        sys.exit(77)
    with open(a.canboat, encoding="utf-8") as f:
        canboat = json.load(f)
    raw, _ = build(canboat, load("overrides.json"), load("supplement.json"), load("sources.json")["sources"])
    os.makedirs(a.out, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        raw_path = a.raw or os.path.join(tmp, "raw.xml")
        with open(raw_path, "w", encoding="latin-1") as f:
            f.write(raw)
        db = os.path.join(a.out, "N2KdatabaseSorted.xml")
        run([a.tool, "sort", raw_path, db])
        if not a.compare:
            # The comparison's own test loads the committed file.
            run([a.tool, "check", db])
        run([a.tool, "sources", db, a.out])
    if a.compare:
        differ = []
        for name in ("N2KdatabaseSorted.xml", "n2k_sources.json"):
            with open(os.path.join(a.out, name), "rb") as x, open(os.path.join(a.compare, name), "rb") as y:
                if x.read() != y.read():
                    differ.append(name)
        if differ:
            raise SystemExit("generated files differ from the committed ones: " + ", ".join(differ) +
                             " (run tools/n2kdb/generate.py --tool <n2k_database_tool> --out resources)")


if __name__ == "__main__":
    main()
