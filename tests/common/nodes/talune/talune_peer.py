# One end of the unit-to-unit link played with struct, for the tests of
# "talune_out" and "talune_in".
#
# argv: the port to bind on 127.0.0.1, the unit's port. Prints "PORT <n>"
# (its control port), then one JSON line per datagram the unit sends it:
# {"len", "hex", "ok" (framing and checksum), "type", and by type "ids",
# "defs" [{id, group, name, type, unit, dec, acq, fullPrec}] or "values"
# [{type, id, value}] ("cut": true when a record ran past the '*'), or
# "version"}. Each JSON command on the control port sends one datagram:
#   {"raw": hex} as given; {"hello": "3"}; {"alive": 1};
#   {"defrq": [ids]} / {"valrq": [ids]};
#   {"defs": [{id, group, name, type, unit}]};
#   {"values": [{type, id, value}]} (value: bool, int, float, text,
#     [can id, dlc, data hex] or microseconds).
import json
import select
import socket
import struct
import sys

DEF = struct.Struct('<I32s32si?BBi')
assert DEF.size == 79
PAYLOAD = {1: '<I?', 2: '<Ii', 3: '<Id', 4: '<I32s', 5: '<IIB3x8s', 9: '<IQ'}


def xor(data):
    x = 0
    for b in data:
        x ^= b
    return x


def close(body):
    body = b'#' + body + b'*'
    return body + bytes([xor(body)])


def text(raw):
    return raw.split(b'\0', 1)[0].decode('latin-1')


def decode(d):
    out = {'len': len(d), 'hex': d.hex()}
    out['ok'] = len(d) >= 4 and d[0] == 0x23 and d[-2] == 0x2A and d[-1] == xor(d[:-1])
    if len(d) < 2:
        return out
    t = chr(d[1])
    out['type'] = t
    body = d[2:-2]
    if t == '0':
        out['version'] = body.decode('latin-1')
    elif t in '13':
        out['ids'] = [struct.unpack_from('<i', body, p)[0] for p in range(0, len(body) - 3, 4)]
    elif t == '2':
        defs = []
        for p in range(0, len(body) - DEF.size + 1, DEF.size):
            i, g, n, ty, fp, dec, acq, unit = DEF.unpack_from(body, p)
            defs.append({'id': i, 'group': text(g), 'name': text(n), 'type': ty, 'unit': unit, 'dec': dec,
                         'acq': acq, 'fullPrec': fp})
        out['defs'] = defs
    elif t == '4':
        values = []
        p = 0
        while p < len(body):
            ty = body[p]
            fmt = PAYLOAD.get(ty)
            if fmt is None or p + 1 + struct.calcsize(fmt) > len(body):
                out['cut'] = True
                break
            f = struct.unpack_from(fmt, body, p + 1)
            if ty == 4:
                v = text(f[1])
            elif ty == 5:
                v = [f[1], f[2], f[3].hex()]
            else:
                v = f[1]
            if isinstance(v, float) and v != v:
                v = 'nan'
            values.append({'type': ty, 'id': f[0], 'value': v})
            p += 1 + struct.calcsize(fmt)
        out['values'] = values
    return out


def build(cmd):
    if 'raw' in cmd:
        return bytes.fromhex(cmd['raw'])
    if 'hello' in cmd:
        return close(b'0' + cmd['hello'].encode())
    if 'alive' in cmd:
        return close(b'5')
    if 'defrq' in cmd or 'valrq' in cmd:
        t = b'1' if 'defrq' in cmd else b'3'
        return close(t + b''.join(struct.pack('<i', i) for i in cmd.get('defrq', cmd.get('valrq'))))
    if 'defs' in cmd:
        return close(b'2' + b''.join(
            DEF.pack(d['id'], d['group'].encode(), d['name'].encode(), d['type'], False, 2, 5, d['unit'])
            for d in cmd['defs']))
    if 'values' in cmd:
        body = b''
        for v in cmd['values']:
            ty, i, x = v['type'], v['id'], v['value']
            if ty == 4:
                x = x.encode()
            if ty == 5:
                body += bytes([ty]) + struct.pack(PAYLOAD[ty], i, x[0], x[1], bytes.fromhex(x[2]))
            else:
                body += bytes([ty]) + struct.pack(PAYLOAD[ty], i, x)
        return close(b'4' + body)
    raise ValueError(cmd)


def main():
    data = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    data.bind(('127.0.0.1', int(sys.argv[1])))
    unit = ('127.0.0.1', int(sys.argv[2]))
    ctl = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ctl.bind(('127.0.0.1', 0))
    print('PORT', ctl.getsockname()[1], flush=True)
    while True:
        ready, _, _ = select.select([data, ctl], [], [])
        if data in ready:
            d, _ = data.recvfrom(4096)
            print(json.dumps(decode(d)), flush=True)
        if ctl in ready:
            c, _ = ctl.recvfrom(65536)
            data.sendto(build(json.loads(c)), unit)


main()
