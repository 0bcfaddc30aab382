# Independent checksums for the encoder tests: reads lines "<kind> <hex bytes>"
# and prints the checksum of each in upper-case hex (2 digits for LRC-8 and
# CRC-8-CCITT, 4 for CRC-16-CCITT).
import sys
import crcmod

crc8 = crcmod.mkCrcFun(0x107, initCrc=0x00, rev=False, xorOut=0x00)
crc16 = crcmod.mkCrcFun(0x11021, initCrc=0xFFFF, rev=False, xorOut=0x0000)

for line in sys.stdin:
    parts = line.split()
    if not parts:
        continue
    kind = parts[0]
    data = bytes.fromhex(parts[1]) if len(parts) > 1 else b""
    if kind == "LRC-8":
        x = 0
        for b in data:
            x ^= b
        print("%02X" % x)
    elif kind == "CRC-8-CCITT":
        print("%02X" % crc8(data))
    elif kind == "CRC-16-CCITT":
        print("%04X" % crc16(data))
    else:
        print("?")
