#!/usr/bin/python3
"""What the krf add-on is expected to return for a recording, read from the
published layout alone (struct): the information object, with "vars" when
asked. A later version than 4 is read with the version-4 layout; a missing
file, a wrong magic or a header cut short give {}.

Usage: krf_info.py FILE [vars]
"""
import json
import struct
import sys

MAX_VARS = 20000


def ms(data, off):
    sec, nsec = struct.unpack_from('<QI', data, off)
    return sec * 1000 + nsec // 1000000


def main(path, with_vars):
    try:
        data = open(path, 'rb').read()
    except OSError:
        return {}
    if len(data) < 1093 or data[:4] != b'OVLK':
        return {}
    version, = struct.unpack_from('<I', data, 1089)
    info_end = 1173 if version > 2 else 1093
    groups = 2048 if version >= 4 else 1024
    names = info_end + groups * 32
    units = names + MAX_VARS * 32
    table = units + 128 * 32
    end = table + MAX_VARS * 7
    if len(data) < (end if with_vars else info_end):
        return {}
    start_mono, end_mono, end_real = ms(data, 28), ms(data, 40), ms(data, 16)
    maxfreq, closed, size = struct.unpack_from('<fBI', data, 1080)
    out = {
        'closed': closed != 0,
        'end_monotonic': end_mono,
        'end_real': end_real,
        'maxFreq': int(maxfreq) if maxfreq.is_integer() else maxfreq,  # as JSON.stringify writes it
        'note': data[52:1076].split(b'\0', 1)[0].decode('utf-8', 'replace'),
        'start_monotonic': start_mono,
        'start_real': max(0, end_real - max(0, end_mono - start_mono)),
        'uncompressedSize': size,
        'version': version,
    }
    if with_vars:
        out['vars'] = []
        for vid in range(MAX_VARS):
            _, gid, typ = struct.unpack_from('<HHB', data, table + 7 * vid)
            if typ == 0:
                continue
            group = data[info_end + 32 * gid:info_end + 32 * gid + 32].split(b'\0', 1)[0] if gid < groups else b''
            name = data[names + 32 * vid:names + 32 * vid + 32].split(b'\0', 1)[0]
            out['vars'].append({str(gid * 65536 + vid): (group + b'.' + name).decode('utf-8', 'replace')})
    return out


if __name__ == '__main__':
    json.dump(main(sys.argv[1], len(sys.argv) > 2), sys.stdout)
