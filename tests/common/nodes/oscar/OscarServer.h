#pragma once
// A camera detection server on loopback for the "oscar" tests, run as a
// python3-websockets peer. argv: websocket port, control port, mode:
//   serve  - accepts connections; every datagram to the control port is one
//            command for all open connections, run in order: "SEND <text>"
//            (a text frame), "BIN <bytes>" (a binary frame), "CLOSE";
//   close  - closes each connection right after the handshake;
//   stall  - accepts TCP connections and never answers the handshake.
// Prints READY, then "OPEN n <path> <ms>" per websocket connection (ms: the
// server's monotonic clock when it took the connection in, so that pauses
// between connections are measured where they happen, whenever the test gets
// to read the line), "CLOSED n <code> <reason>" when one ends, "ACCEPT n" per
// stalled connection and "DONE <command>" once a command ran.

#include "tests/common/utils/network/NetTestSupport.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace oscartest {

inline const char* const SERVER = R"(
import asyncio, sys, time, websockets
port, ctl, mode = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
clients = set()
count = 0
def out(*a):
    print(*a, flush=True)
async def handler(ws, path=None):
    global count
    count += 1
    n = count
    out('OPEN', n, path if path is not None else ws.path, int(time.monotonic() * 1000))
    if mode == 'close':
        return
    clients.add(ws)
    try:
        async for _ in ws:
            pass
    except websockets.ConnectionClosed:
        pass
    finally:
        clients.discard(ws)
        out('CLOSED', n, ws.close_code, ws.close_reason)
async def stall(reader, writer):
    global count
    count += 1
    out('ACCEPT', count)
    await reader.read()
queue = asyncio.Queue()
class Ctl(asyncio.DatagramProtocol):
    def datagram_received(self, data, addr):
        queue.put_nowait(data.decode())
async def worker():
    while True:
        text = await queue.get()
        cmd, _, arg = text.partition(' ')
        for ws in list(clients):
            try:
                if cmd == 'SEND':
                    await ws.send(arg)
                elif cmd == 'BIN':
                    await ws.send(arg.encode())
                elif cmd == 'CLOSE':
                    await ws.close()
            except websockets.ConnectionClosed:
                pass
        out('DONE', cmd)
async def main():
    loop = asyncio.get_running_loop()
    await loop.create_datagram_endpoint(Ctl, local_addr=('127.0.0.1', ctl))
    asyncio.ensure_future(worker())
    if mode == 'stall':
        server = await asyncio.start_server(stall, '127.0.0.1', port)
    else:
        server = await websockets.serve(handler, '127.0.0.1', port)
    out('READY')
    await asyncio.Future()
asyncio.run(main())
)";

// The server and its control socket.
class Server
{
public:
    explicit Server(const std::string& mode)
        : m_port(testsupport::freePort())
        , m_ctlPort(testsupport::freePort())
        , m_peer(new nettest::PeerProcess(SERVER, {std::to_string(m_port), std::to_string(m_ctlPort), mode}))
        , m_ctl(testsupport::udpSocket())
    {
        m_ready = m_peer->running() && m_peer->readLine(15000) == "READY";
    }
    ~Server()
    {
        if (m_ctl >= 0)
            close(m_ctl);
    }
    bool ready() const { return m_ready; }
    int port() const { return m_port; }
    nettest::PeerProcess& peer() { return *m_peer; }

    // Runs a command ("SEND {...}") and waits until the server did it.
    bool command(const std::string& text)
    {
        const std::string done = "DONE " + text.substr(0, text.find(' '));
        const size_t before = count(done);
        sockaddr_in to = testsupport::loopback(uint16_t(m_ctlPort));
        if (sendto(m_ctl, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
            return false;
        return waitLines(done, before + 1);
    }
    bool send(const std::string& json) { return command("SEND " + json); }

    // Lines printed so far that start with `prefix`, in order.
    std::vector<std::string> lines(const std::string& prefix)
    {
        for (const std::string& l : m_peer->readAvailableLines())
            m_lines.push_back(l);
        std::vector<std::string> out;
        for (const std::string& l : m_lines)
            if (l.compare(0, prefix.size(), prefix) == 0)
                out.push_back(l);
        return out;
    }
    size_t count(const std::string& prefix) { return lines(prefix).size(); }
    // Waits until `n` lines start with `prefix`.
    bool waitLines(const std::string& prefix, size_t n, int ms = 10000)
    {
        return testsupport::waitFor([&] { return count(prefix) >= n; }, ms);
    }

    // The line without its last field, and that field as a number: the
    // path and the time of an "OPEN" line.
    static std::string withoutStamp(const std::string& line) { return line.substr(0, line.rfind(' ')); }
    static uint64_t stampMs(const std::string& line) { return std::stoull(line.substr(line.rfind(' ') + 1)); }

private:
    int m_port;
    int m_ctlPort;
    std::unique_ptr<nettest::PeerProcess> m_peer;
    int m_ctl;
    bool m_ready = false;
    std::vector<std::string> m_lines;
};

} // namespace oscartest
