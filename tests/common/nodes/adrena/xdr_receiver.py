# The navigation software's side: a UDP receiver on 127.0.0.1 that prints
# "PORT <n>", then for every datagram "XDR <json>": its length in bytes,
# whether it ends in CR LF, and its transducer groups as pynmea2 reads them
# (checksum checked over the bytes, decoded as Latin-1 so that each byte
# counts once; the unit symbols are given back in UTF-8), or "error".
import json, socket, sys
import pynmea2

s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('127.0.0.1', 0))
print('PORT', s.getsockname()[1], flush=True)
while True:
    b, _ = s.recvfrom(4096)
    out = {'length': len(b), 'crlf': b.endswith(b'\r\n')}
    try:
        m = pynmea2.parse(b.decode('latin-1').rstrip('\r\n'), check=True)
        d = [f.encode('latin-1').decode('utf-8') for f in m.data]
        out['talker'] = m.talker + m.sentence_type
        out['groups'] = [d[i:i + 4] for i in range(0, len(d), 4)]
    except Exception as e:
        out['error'] = str(e)
    print('XDR', json.dumps(out), flush=True)
