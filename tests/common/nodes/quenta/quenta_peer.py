# A Quenta processor on loopback. argv: address.
# UDP: a socket on a port of the address that the system gives, which
# checks every sentence with its own XOR, acknowledges clears and
# declarations at once to the source address, and prints
#   RX <ok|bad> <source port> <text without the line end>
# TCP: a listener on the same address and port that accepts (the processor
# is reachable) and closes (it is lost). A bound socket that never listens
# holds the TCP port while the listener is down, so no other program takes it.
# Prints "PORT <control port> <processor port>" once both are bound.
# Control datagrams to the control port:
#   SEND <text>  the text framed with ',', checksum and LF, to the node
#   RAW <hex>    these bytes as they are
#   DROP         closes the accepted connections (the listener stays)
#   DOWN / UP    closes / reopens the listener and its connections
#   MUTE / TALK  stop / resume acknowledging
import select, socket, sys, time

addr = sys.argv[1]

def frame(text):
    body = (text + ',').encode()
    x = 0
    for b in body:
        x ^= b
    return body + ('%02X' % x).encode() + b'\n'

def tcp_socket(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, port))
    return s

def listener():
    s = tcp_socket(port)
    s.listen(4)
    return s

# The TCP port of the UDP port's number may be another program's: then
# another UDP port.
while True:
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind((addr, 0))
    port = udp.getsockname()[1]
    try:
        hold = tcp_socket(port)
        break
    except OSError:
        udp.close()
ctl = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
ctl.bind(('127.0.0.1', 0))
tcp = listener()
conns = []
node = None
mute = False
print('PORT', ctl.getsockname()[1], port, flush=True)

while True:
    socks = [udp, ctl] + ([tcp] if tcp else []) + conns
    ready, _, _ = select.select(socks, [], [])
    for s in ready:
        if s is tcp:
            c, _ = tcp.accept()
            conns.append(c)
            print('ACCEPT', flush=True)
        elif s in conns:
            if not s.recv(4096):
                conns.remove(s)
                s.close()
        elif s is udp:
            b, src = udp.recvfrom(4096)
            node = src
            ok = len(b) >= 4 and b[-1:] == b'\n' and b[-4:-3] == b','
            if ok:
                x = 0
                for c in b[:-3]:
                    x ^= c
                ok = b[-3:-1] == ('%02X' % x).encode()
            text = b[:-4].decode('latin-1') if ok else b.decode('latin-1').rstrip('\n')
            ack = None
            if ok and not mute:
                if text == '#CLEARREFRESHEDVARS':
                    ack = '#REFRESHEDVARSCLEAR'
                elif text == '#CLEARREMOTEVARS':
                    ack = '#REMOTEVARSCLEAR'
                elif text.startswith('#SETREFRESHEDVAR,'):
                    ack = '#REFRESHEDVARSSET,' + text.split(',')[1]
                elif text.startswith('#SETREMOTEVAR,'):
                    ack = '#REMOTEVARSET,' + text.split(',')[1]
            if ack:
                udp.sendto(frame(ack), src)
            print('RX', 'ok' if ok else 'bad', src[1], text, flush=True)
        elif s is ctl:
            b, _ = ctl.recvfrom(4096)
            cmd, _, arg = b.decode('latin-1').partition(' ')
            if cmd == 'SEND' and node:
                udp.sendto(frame(arg), node)
            elif cmd == 'RAW' and node:
                udp.sendto(bytes.fromhex(arg), node)
            elif cmd in ('DROP', 'DOWN'):
                for c in conns:
                    c.close()
                conns = []
                if cmd == 'DOWN' and tcp:
                    tcp.close()
                    tcp = None
            elif cmd == 'UP' and not tcp:
                tcp = listener()
            elif cmd == 'MUTE':
                mute = True
            elif cmd == 'TALK':
                mute = False
            print('DONE', cmd, flush=True)
