#!/usr/bin/python3
"""Independent KRF reader of the recording tests: decodes a recording from the
published layout alone (struct and zlib) and prints what it holds as JSON.

Usage: krf_read.py FILE
"""
import gzip
import json
import struct
import sys
import zlib

HEADER_V4 = 850805
MAX_VARS = 20000


def text(raw):
    return raw.split(b'\0', 1)[0].decode('utf-8', 'replace')


def stamp(raw, off):
    sec, nsec = struct.unpack_from('<QI', raw, off)
    return [sec, nsec]


def main(path):
    data = open(path, 'rb').read()
    out = {'magic': data[0:4].decode('latin-1')}
    if data[0:4] != b'OVLK':
        out['error'] = 'not a KRF file'
        return out
    version, = struct.unpack_from('<I', data, 1089)
    out['version'] = version
    if version > 4:
        out['error'] = 'version above 4'
        return out
    if version >= 3:
        out['serial'] = text(data[1093:1125])
        out['uid'] = data[1125:1141].hex()
        out['firmware'] = text(data[1141:1173])
    groups_at = 1173 if version >= 3 else 1093
    ngroups = 2048 if version == 4 else 1024
    varname_at = groups_at + ngroups * 32
    units_at = varname_at + MAX_VARS * 32
    vars_at = units_at + 128 * 32
    header_size = vars_at + MAX_VARS * 7
    out['headerSize'] = header_size
    out['startReal'] = stamp(data, 4)
    out['endReal'] = stamp(data, 16)
    out['startMono'] = stamp(data, 28)
    out['endMono'] = stamp(data, 40)
    out['note'] = text(data[52:1076])
    out['cycleMS'], out['maxFreq'], out['closed'], out['uncompressedSize'] = \
        struct.unpack_from('<IfBI', data, 1076)
    out['units'] = [text(data[units_at + 32 * u:units_at + 32 * (u + 1)]) for u in range(128)]

    types = {}
    out['vars'] = {}
    for vid in range(MAX_VARS):
        var_id, group_id, typ, unit, nbdec = struct.unpack_from('<HHBBB', data, vars_at + 7 * vid)
        if typ == 0:
            continue
        types[vid] = typ
        out['vars'][str(vid)] = {
            'varId': var_id, 'groupId': group_id, 'type': typ, 'unit': unit, 'nbDec': nbdec,
            'name': text(data[groups_at + 32 * group_id:groups_at + 32 * (group_id + 1)]) + '.' +
            text(data[varname_at + 32 * vid:varname_at + 32 * (vid + 1)]),
        }

    stream = data[header_size:]
    # Whatever decompresses, trailer or not.
    d = zlib.decompressobj(zlib.MAX_WBITS | 16)
    plain = d.decompress(stream)
    out['streamComplete'] = d.eof
    out['uncompressedLen'] = len(plain)
    try:
        out['gzipCrcOk'] = gzip.decompress(stream) == plain
    except Exception:
        out['gzipCrcOk'] = False

    blocks = []
    pos = 0
    fixed = {1: ('<B', 1), 2: ('<i', 4), 3: ('<f', 4), 4: ('<d', 8), 7: ('<Q', 8)}
    block_fmt = '<q' if version == 4 else '<I'
    block_len = 8 if version == 4 else 4
    out['cut'] = False
    while pos < len(plain):
        if pos + 2 > len(plain):
            out['cut'] = True
            break
        rid, = struct.unpack_from('<H', plain, pos)
        p = pos + 2
        if rid == 0xFFFF:
            if p + block_len > len(plain):
                out['cut'] = True
                break
            ms, = struct.unpack_from(block_fmt, plain, p)
            blocks.append({'t': ms, 'values': []})
            pos = p + block_len
            continue
        typ = types.get(rid)
        if typ is None or not blocks:
            out['error'] = 'undeclared id %d in the stream' % rid
            break
        try:
            if typ in fixed:
                fmt, n = fixed[typ]
                v, = struct.unpack_from(fmt, plain, p)
                if typ == 1:
                    v = bool(v)
                p += n
            elif typ == 5:
                n = plain[p]
                if n > 32:
                    out['error'] = 'string of %d bytes' % n
                    break
                if p + 1 + n > len(plain):
                    raise struct.error('cut')
                v = plain[p + 1:p + 1 + n].decode('utf-8', 'replace')
                p += 1 + n
            elif typ == 6:
                n = plain[p]
                if n > 8:
                    out['error'] = 'CAN frame of %d bytes' % n
                    break
                can_id, = struct.unpack_from('<I', plain, p + 1)
                if p + 5 + n > len(plain):
                    raise struct.error('cut')
                v = {'canId': can_id, 'data': plain[p + 5:p + 5 + n].hex()}
                p += 5 + n
            else:
                out['error'] = 'type %d' % typ
                break
        except (struct.error, IndexError):
            out['cut'] = True
            break
        if isinstance(v, float) and v != v:
            v = None  # NaN has no JSON form
        blocks[-1]['values'].append([rid, v])
        pos = p
    out['blocks'] = blocks
    return out


if __name__ == '__main__':
    json.dump(main(sys.argv[1]), sys.stdout)
