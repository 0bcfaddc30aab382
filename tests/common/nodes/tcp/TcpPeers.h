#pragma once
// python3 peers of the TCP tests, run with nettest::PeerProcess.

namespace tcptest {

// Connects to port argv[1], prints CONNECTED, sends argv[2], reads until it
// has argv[3] bytes and prints them as GOT <text>, holds the connection for
// argv[4] seconds (or until killed), closes and prints CLOSED.
inline const char* const CLIENT_PEER = R"(
import socket, sys, time
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=10)
print('CONNECTED', flush=True)
s.sendall(sys.argv[2].encode())
want = int(sys.argv[3]); got = b''
while len(got) < want:
    d = s.recv(4096)
    if not d: break
    got += d
print('GOT', got.decode(), flush=True)
time.sleep(float(sys.argv[4]))
s.close()
print('CLOSED', flush=True)
)";

// Listens on argv[1] (0: any), prints PORT <n>, accepts one client, sends
// argv[2], prints GOT <text> once it has argv[3] bytes, then closes
// everything and prints CLOSED.
inline const char* const SERVER_PEER = R"(
import socket, sys
l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(('127.0.0.1', int(sys.argv[1]))); l.listen(1)
print('PORT', l.getsockname()[1], flush=True)
l.settimeout(20)
c, a = l.accept()
c.settimeout(10)
c.sendall(sys.argv[2].encode())
want = int(sys.argv[3]); got = b''
while len(got) < want:
    d = c.recv(4096)
    if not d: break
    got += d
print('GOT', got.decode(), flush=True)
c.close(); l.close()
print('CLOSED', flush=True)
)";

} // namespace tcptest
