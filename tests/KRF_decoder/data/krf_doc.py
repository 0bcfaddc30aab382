#!/usr/bin/python3
"""The information document that "KRF_decoder --info" is expected to print for
a recording of versions 1 to 4, read from the published layout alone (struct).

Usage: krf_doc.py FILE
"""
import json
import struct
import sys

MAX_VARS = 20000


def ms(data, off):
    sec, nsec = struct.unpack_from('<QI', data, off)
    return sec * 1000 + nsec // 1000000


def text(raw):
    return raw.split(b'\0', 1)[0].decode('utf-8', 'replace')


def main(path):
    data = open(path, 'rb').read()
    version, = struct.unpack_from('<I', data, 1089)
    info_end = 1173 if version > 2 else 1093
    groups = 2048 if version >= 4 else 1024
    names = info_end + groups * 32
    units = names + MAX_VARS * 32
    table = units + 128 * 32
    end_real, start_mono, end_mono = ms(data, 16), ms(data, 28), ms(data, 40)
    doc = {
        'start': end_real - max(0, end_mono - start_mono),
        'end': end_real,
        'krfversion': version,
        'size': struct.unpack_from('<I', data, 1085)[0],
        'note': text(data[52:1076]),
    }
    if version > 2:
        doc['serial'] = text(data[1093:1125])
        u = data[1125:1141].hex()
        doc['uid'] = '-'.join([u[0:8], u[8:12], u[12:16], u[16:20], u[20:32]])
        doc['firmware'] = text(data[1141:1173])
    # Columns: by group name, then variable name, as bytes; equal pairs once.
    columns = {}
    for vid in range(MAX_VARS):
        _, gid, typ, unit = struct.unpack_from('<HHBB', data, table + 7 * vid)
        if typ == 0:
            continue
        group = data[info_end + 32 * gid:info_end + 32 * gid + 32].split(b'\0', 1)[0] if gid < groups else b''
        name = data[names + 32 * vid:names + 32 * vid + 32].split(b'\0', 1)[0]
        symbol = text(data[units + 32 * unit:units + 32 * unit + 32]) if unit < 128 else ''
        columns.setdefault((group, name), {'name': (group + b'.' + name).decode('utf-8', 'replace'),
                                           'type': typ, 'unintsymb': symbol})
    doc['data'] = [columns[k] for k in sorted(columns)]
    return doc


if __name__ == '__main__':
    json.dump(main(sys.argv[1]), sys.stdout)
