#!/usr/bin/python3
"""Independent CSV rendering of a KRF recording for the decoder tests: reads the
recording from the published layout alone (struct and zlib) and writes, on
standard output, the CSV file that the decoder is expected to write for the
options given as a JSON object.

Usage: krf_csv.py FILE OPTIONS_JSON

Options (all optional): sep (";"), dec ("."), float ("7 decimals", "Talune",
"1 decimal", "3 decimals", "5 decimals"), ms (false), utc (true), units (false),
blank (false: fill holes), hz (0), aliases ([[name, alias]...]), filters
([[name, "minimum"|"maximum", threshold]...]), select (list of full names;
absent: every variable), start, end (ms since the epoch; 0: the file's).
"""
import json
import math
import struct
import sys
import time
import zlib

import numpy

MAX_VARS = 20000
FORMATS = {'Talune': None, '1 decimal': 1, '3 decimals': 3, '5 decimals': 5}
EFF, RTR, ERR = 0x80000000, 0x40000000, 0x20000000


def field(raw):
    return raw.split(b'\0', 1)[0]


def ms_of(data, off):
    sec, nsec = struct.unpack_from('<QI', data, off)
    return sec * 1000 + nsec // 1000000


def float_text(v, decimals, dec):
    # The unit's fixed-point text of a single-precision number: the integer
    # part truncated, then the fraction times 10^decimals, both computed in
    # single precision, rounded half away from zero (at most 9 digits are
    # significant, the rest zeros).
    if v != v:
        return 'nan'
    if v in (float('inf'), float('-inf')):
        return 'inf' if v > 0 else '-inf'
    f32 = numpy.float32
    n = f32(v)
    digits = min(decimals, 9)
    if abs(n) < f32(9.0e18):
        ipart = int(v)  # toward zero
        scale = f32(10.0 ** digits)
        frac = f32(abs(f32(n - f32(ipart))) * scale)
        frac = math.floor(float(frac) + 0.5)
        if frac >= float(scale):
            frac = 0
            ipart += 1 if v >= 0 else -1
        whole = str(abs(ipart))
    else:
        frac = 0
        whole = '%.0f' % abs(v)
    text = ('-' if v < 0 else '') + whole
    if decimals:
        text += dec + ('%0*d' % (digits, frac) if digits else '') + '0' * (decimals - digits)
    return text


def can_text(can_id, data):
    if can_id & ERR:
        head = '%08X' % (can_id & (0x1FFFFFFF | ERR))
    elif can_id & EFF:
        head = '%08X' % (can_id & 0x1FFFFFFF)
    else:
        head = '%03X' % (can_id & 0x7FF)
    if can_id & RTR:
        return head + '#R' + (str(len(data)) if 1 <= len(data) <= 8 else '')
    return head + '#' + ' '.join('%02X' % b for b in data)


def main(path, opts):
    data = open(path, 'rb').read()
    version, = struct.unpack_from('<I', data, 1089)
    groups_at = 1173 if version >= 3 else 1093
    ngroups = 2048 if version >= 4 else 1024
    names_at = groups_at + ngroups * 32
    units_at = names_at + MAX_VARS * 32
    vars_at = units_at + 128 * 32
    header = vars_at + MAX_VARS * 7

    end_real = ms_of(data, 16)
    start_mono, end_mono = ms_of(data, 28), ms_of(data, 40)
    start_real = end_real - max(0, end_mono - start_mono)

    def group_name(g):
        return field(data[groups_at + 32 * g:groups_at + 32 * g + 32]) if g < ngroups else b''

    def var_name(v):
        return field(data[names_at + 32 * v:names_at + 32 * v + 32])

    decl = {}
    for vid in range(MAX_VARS):
        _, gid, typ, unit, nbdec = struct.unpack_from('<HHBBB', data, vars_at + 7 * vid)
        if typ:
            decl[vid] = (gid, typ, unit, nbdec)

    # Columns by group name then variable name, as bytes; equal pairs share
    # the column of the lowest id.
    column_of = {}
    columns = {}
    for vid in sorted(decl):
        gid = decl[vid][0]
        key = (group_name(gid), var_name(vid))
        if key not in columns:
            columns[key] = vid
        column_of[vid] = columns[key]
    order = [columns[k] for k in sorted(columns)]

    full_names = {vid: k[0] + b'.' + k[1] for k, vid in columns.items()}

    def full(vid):
        return full_names[vid]

    sep = opts.get('sep', ';')
    sep = '\t' if sep == 'tab' else sep
    dec = opts.get('dec', '.')
    fmt = opts.get('float', '7 decimals')
    with_ms = opts.get('ms', False)
    utc = opts.get('utc', True)
    blank = opts.get('blank', False)
    hz = opts.get('hz', 0)
    period = 1000 // hz if hz else 0
    select = opts.get('select')
    chosen = [c for c in order if select is None or full(c).decode('utf-8', 'surrogateescape') in select]
    aliases = {}
    for a in opts.get('aliases', []):
        aliases[a[0]] = a[1]
    filters = {}
    for f in opts.get('filters', []):
        if f[1] in ('minimum', 'maximum'):
            filters.setdefault(f[0], []).append((f[1] == 'maximum', struct.unpack('<f', struct.pack('<f', float(f[2])))[0]))
    sel_start = opts.get('start') or start_real
    sel_end = opts.get('end') or end_real

    def quoted(text):
        if any(c in text for c in (sep, '"', '\n', '\r')):
            return '"' + text.replace('"', '""') + '"'
        return text

    def name_of(c):
        f = full(c).decode('utf-8', 'surrogateescape')
        if f in aliases:
            return aliases[f]
        return (group_name(decl[c][0]) + b'_' + var_name(c)).decode('utf-8', 'surrogateescape')

    out = [sep.join(['Date', 'Hour'] + [quoted(name_of(c)) for c in chosen]) + '\n']
    if opts.get('units'):
        syms = [field(data[units_at + 32 * decl[c][2]:units_at + 32 * decl[c][2] + 32]).decode('utf-8', 'surrogateescape')
                if decl[c][2] < 128 else '' for c in chosen]
        out.append(sep + sep + sep.join(quoted(s) for s in syms) + '\n' if chosen else sep + '\n')

    def text_of(c, v):
        if v is None:
            return ''
        typ, val = v
        nbdec = decl[c][3]
        decimals = nbdec if fmt == 'Talune' else FORMATS.get(fmt, 7)
        if typ == 1:
            return 'true' if val else 'false'
        if typ == 2:
            return str(val)
        if typ == 3:
            return float_text(val, decimals, dec)
        if typ == 4:
            return 'nan' if val != val else ('%.*f' % (decimals, val)).replace('.', dec)
        if typ == 5:
            return val
        if typ == 6:
            return can_text(*val)
        if typ == 7:
            return str(val)

    def date(t):
        s = t // 1000
        tm = time.gmtime(s) if utc else time.localtime(s)
        text = time.strftime('%d/%m/%Y', tm) + sep + time.strftime('%H:%M:%S', tm)
        return text + ('.%03d' % (t % 1000) if with_ms else '')

    cells, last, sample = {}, {}, {}
    state = {'cur': 0, 'start': False, 'end': False, 'last_sample': start_real}

    def started(t):
        if not state['start'] and sel_start <= t <= sel_start + 86399999:
            state['start'] = True
        return state['start']

    def row():
        t = state['cur']
        if not blank:
            for c in chosen:
                if c not in cells and c in last:
                    cells[c] = last[c]
        texts = [text_of(c, cells.get(c)) for c in chosen]
        valid = True
        for c, text in zip(chosen, texts):
            f = filters.get(full(c).decode('utf-8', 'surrogateescape'))
            if not f:
                continue
            number = text.replace(',', '.') if dec != '.' else text
            try:
                x = float(number)
            except ValueError:
                x = 0.0
            if x != x:
                continue
            if any(x >= thr if is_max else x <= thr for is_max, thr in f):
                valid = False
        cells.clear()
        if valid and any(texts):
            out.append(sep.join([date(t)] + [quoted(x) for x in texts]) + '\n')

    def end_block():
        t = state['cur']
        if not started(t) or state['end']:
            return
        if sel_end <= t <= sel_end + 86400000:
            state['end'] = True
        if not period:
            row()
        elif t > state['last_sample'] and t - state['last_sample'] >= period:
            for c, v in sample.items():
                cells[c] = v
                last[c] = v
            sample.clear()
            state['last_sample'] = t
            row()

    plain = zlib.decompressobj(zlib.MAX_WBITS | 16).decompress(data[header:])
    pos = 0
    fixed = {1: ('<B', 1), 2: ('<i', 4), 3: ('<f', 4), 4: ('<d', 8), 7: ('<Q', 8)}
    ok = True
    while True:
        if pos + 2 > len(plain):
            break
        rid, = struct.unpack_from('<H', plain, pos)
        p = pos + 2
        if rid == 0xFFFF:
            n = 8 if version >= 4 else 4
            if p + n > len(plain):
                break
            t = start_real + struct.unpack_from('<q' if version >= 4 else '<I', plain, p)[0]
            pos = p + n
            if state['cur'] == 0:
                state['cur'] = t
            elif state['cur'] != t:
                end_block()
                state['cur'] = t
            if state['end']:
                break
            continue
        typ = decl.get(rid, (0, 0))[1]
        if typ in fixed:
            fm, n = fixed[typ]
            if p + n > len(plain):
                break
            v, = struct.unpack_from(fm, plain, p)
            v = bool(v) if typ == 1 else v
            p += n
        elif typ == 5:
            if p + 1 > len(plain) or plain[p] > 32 or p + 1 + plain[p] > len(plain):
                ok = p + 1 > len(plain) or plain[p] <= 32
                break
            v = field(plain[p + 1:p + 1 + plain[p]]).decode('utf-8', 'surrogateescape')
            p += 1 + plain[p]
        elif typ == 6:
            if p + 1 > len(plain) or plain[p] > 8 or p + 5 + plain[p] > len(plain):
                ok = p + 1 > len(plain) or plain[p] <= 8
                break
            v = (struct.unpack_from('<I', plain, p + 1)[0], plain[p + 5:p + 5 + plain[p]])
            p += 5 + plain[p]
        else:
            ok = False
            break
        pos = p
        if state['cur'] and started(state['cur']) and rid in column_of and column_of[rid] in chosen:
            c = column_of[rid]
            if period:
                sample[c] = (typ, v)
            else:
                cells[c] = (typ, v)
                last[c] = (typ, v)
    if ok and not period and not state['end'] and state['cur'] and started(state['cur']):
        row()
    sys.stdout.buffer.write(b'\xef\xbb\xbf' + ''.join(out).encode('utf-8', 'surrogateescape'))


if __name__ == '__main__':
    main(sys.argv[1], json.loads(sys.argv[2]) if len(sys.argv) > 2 else {})
