#!/usr/bin/python3
"""Reads a cloud export folder as the outside process that sends the files on
would: sets of three gzip files (".krfd", "_HD.krfv", "_LD.krfv"), each
perhaps still under its "_temp" name. Written from the published record
layouts only (little-endian, packed):

  definition: uptime u32, varId u16, groupId u16, type u8, unitId u8,
              groupName 32 bytes, varName 32 bytes, nbDecAcq u8   (75 bytes)
  value:      uptime u32, varId u16, groupId u16, type u8, then by type
              Boolean 1, Integer 4 (int32), Float 4, String 32,
              CanFrame 16 (id u32, length u8, 3 reserved, 8 data), TimeStamp 8

Prints one JSON object: {"sets": [{"base", "files": {"def"|"hd"|"ld": {...}}}]}.
Each file tells its name, whether it is a "_temp" file, whether its gzip
stream is complete (trailer and checksum), and its records, decoded up to the
last whole record.
"""
import json
import os
import struct
import sys
import zlib

DEF = struct.Struct('<IHHBB32s32sB')
INFO = struct.Struct('<IHHB')
VALUE_SIZES = {1: 1, 2: 4, 3: 4, 4: 32, 5: 16, 9: 8}
KINDS = (('.krfd', 'def'), ('_HD.krfv', 'hd'), ('_LD.krfv', 'ld'))


def inflate(path):
    """The bytes of a gzip file, and whether its stream ended properly."""
    with open(path, 'rb') as f:
        raw = f.read()
    d = zlib.decompressobj(16 + zlib.MAX_WBITS)
    try:
        data = d.decompress(raw)
    except zlib.error:
        return b'', False
    return data, d.eof and not d.unused_data


def text(field):
    return field.split(b'\0', 1)[0].decode('utf-8', 'replace')


def read_defs(data):
    out = []
    for off in range(0, len(data) - DEF.size + 1, DEF.size):
        up, var, grp, typ, unit, gname, vname, dec = DEF.unpack_from(data, off)
        out.append({'uptime': up, 'varId': var, 'groupId': grp, 'type': typ, 'unit': unit,
                    'group': text(gname), 'name': text(vname), 'nbDec': dec})
    return out, len(data) % DEF.size


def read_values(data):
    out = []
    off = 0
    error = None
    while off + INFO.size <= len(data):
        up, var, grp, typ = INFO.unpack_from(data, off)
        size = VALUE_SIZES.get(typ)
        if size is None:
            error = 'type %d at offset %d' % (typ, off)
            break
        if off + INFO.size + size > len(data):
            break
        body = data[off + INFO.size:off + INFO.size + size]
        rec = {'uptime': up, 'varId': var, 'groupId': grp, 'type': typ, 'size': INFO.size + size}
        if typ == 1:
            rec['value'] = body[0]
        elif typ == 2:
            rec['value'] = struct.unpack('<i', body)[0]
        elif typ == 3:
            rec['value'] = struct.unpack('<f', body)[0]
        elif typ == 4:
            rec['value'] = text(body)
            # What follows the terminator, which must not be an older value.
            rec['tail_zero'] = all(b == 0 for b in body[body.index(b'\0'):]) if b'\0' in body else False
        elif typ == 5:
            can_id, dlc = struct.unpack_from('<IB', body)
            rec['value'] = {'id': can_id, 'dlc': dlc, 'data': body[8:8 + min(dlc, 8)].hex()}
        else:
            rec['value'] = struct.unpack('<Q', body)[0]
        out.append(rec)
        off += INFO.size + size
    return out, len(data) - off, error


def main():
    folder = sys.argv[1]
    sets = {}
    for name in sorted(os.listdir(folder)):
        temp = name.endswith('_temp')
        stem = name[:-len('_temp')] if temp else name
        for ext, kind in KINDS:
            if stem.endswith(ext):
                base = stem[:-len(ext)]
                try:
                    data, complete = inflate(os.path.join(folder, name))
                except FileNotFoundError:
                    # Renamed from "_temp" as its set closed, after the
                    # listing: the folder is read while the export runs.
                    break
                entry = {'name': name, 'temp': temp, 'complete': complete, 'bytes': len(data)}
                if kind == 'def':
                    entry['records'], entry['left'] = read_defs(data)
                else:
                    entry['records'], entry['left'], entry['error'] = read_values(data)
                sets.setdefault(base, {})[kind] = entry
                break
    print(json.dumps({'sets': [{'base': b, 'files': sets[b]} for b in sorted(sets)]}))


if __name__ == '__main__':
    main()
