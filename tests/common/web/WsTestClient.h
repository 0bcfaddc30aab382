#pragma once
// A small websocket client over a raw loopback socket: handshake, masked text
// frames out, text frames in (pings answered). It reads only when asked, so
// a test can make it stall like a browser tab that stopped reading.

#include "tests/common/support/TestSupport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace wstest {

class WsTestClient
{
public:
    WsTestClient() = default;
    ~WsTestClient() { close(); }
    WsTestClient(const WsTestClient&) = delete;
    WsTestClient& operator=(const WsTestClient&) = delete;

    // rcvBuf > 0 shrinks the receive buffer (a stalled reader fills up sooner).
    bool connect(int port, int rcvBuf = 0, const std::string& path = "/api/v1/dataloggersock",
                 const std::string& extraHeaders = "")
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        if (m_fd < 0)
            return false;
        if (rcvBuf > 0) {
            setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof(rcvBuf));
            // Small segments keep the server's send buffer small too: it is
            // sized from the segment size, and would otherwise take megabytes
            // on loopback before a write blocks.
            int mss = 536;
            setsockopt(m_fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof(mss));
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
            return false;
        std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                          extraHeaders + "\r\n";
        if (!writeAll(req))
            return false;
        uint64_t end = testsupport::nowMs() + 5000;
        while (m_buf.find("\r\n\r\n") == std::string::npos) {
            if (testsupport::nowMs() > end || m_closed)
                return false;
            fill(100);
        }
        size_t h = m_buf.find("\r\n\r\n");
        std::string head = m_buf.substr(0, h);
        m_buf.erase(0, h + 4);
        m_status = head.substr(0, head.find("\r\n"));
        return head.find(" 101 ") != std::string::npos;
    }
    // The status line the handshake got ("" before an answer).
    const std::string& status() const { return m_status; }

    bool sendText(const std::string& text) { return sendFrame(0x1, text); }

    // One frame; without `fin`, one that a later frame continues.
    bool sendFrame(uint8_t opcode, const std::string& payload, bool fin = true)
    {
        return sendRaw(frame(uint8_t((fin ? 0x80 : 0) | opcode), payload));
    }

    // The bytes of a frame whose first byte is `first` (FIN, reserved bits,
    // opcode), masked unless `masked` is false, whose head announces
    // `announced` bytes (by default the payload's size) in the shortest form.
    static std::string frame(uint8_t first, const std::string& payload, bool masked = true,
                             uint64_t announced = UINT64_MAX)
    {
        const uint64_t n = announced == UINT64_MAX ? payload.size() : announced;
        const char maskBit = masked ? char(0x80) : 0;
        std::string f(1, char(first));
        if (n < 126) {
            f += char(maskBit | char(n));
        } else if (n < 65536) {
            f += char(maskBit | 126);
            f += char(n >> 8);
            f += char(n & 0xff);
        } else {
            f += char(maskBit | 127);
            for (int i = 7; i >= 0; --i)
                f += char((n >> (8 * i)) & 0xff);
        }
        if (!masked)
            return f + payload;
        const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
        f.append(reinterpret_cast<const char*>(mask), 4);
        for (size_t i = 0; i < payload.size(); ++i)
            f += char(payload[i] ^ mask[i % 4]);
        return f;
    }

    // Bytes as they are.
    bool sendRaw(const std::string& bytes) { return writeAll(bytes); }

    // The next text message within `ms`; false on time-out or close.
    bool recv(std::string& out, int ms = 3000)
    {
        if (!m_early.empty()) {
            out = m_early.front();
            m_early.pop_front();
            return true;
        }
        const uint64_t end = testsupport::nowMs() + uint64_t(ms);
        uint8_t op = 0;
        while (nextFrame(op, out, end))
            if (op == 0x1)
                return true;
        return false;
    }

    // True once the server has answered a ping sent now: the server reads a
    // connection's frames in order, so every message sent before has then
    // been handled. Text messages that come meanwhile are kept for recv().
    bool sync(int ms = 10000)
    {
        static const std::string token = "sync";
        if (!sendFrame(0x9, token))
            return false;
        const uint64_t end = testsupport::nowMs() + uint64_t(ms);
        uint8_t op = 0;
        std::string payload;
        while (nextFrame(op, payload, end)) {
            if (op == 0xA && payload == token)
                return true;
            if (op == 0x1)
                m_early.push_back(payload);
        }
        return false;
    }

    // Every text message arriving within `ms`.
    std::vector<std::string> drain(int ms)
    {
        std::vector<std::string> ret;
        uint64_t end = testsupport::nowMs() + uint64_t(ms);
        std::string m;
        for (int64_t left; (left = int64_t(end) - int64_t(testsupport::nowMs())) > 0;)
            if (recv(m, int(left)))
                ret.push_back(m);
        return ret;
    }

    // Waits for a message holding `needle`; the message, or "" on time-out.
    std::string waitFor(const std::string& needle, int ms = 5000)
    {
        uint64_t end = testsupport::nowMs() + uint64_t(ms);
        std::string m;
        for (int64_t left; (left = int64_t(end) - int64_t(testsupport::nowMs())) > 0;)
            if (recv(m, int(left)) && m.find(needle) != std::string::npos)
                return m;
        return "";
    }

    struct Frame {
        uint8_t opcode;
        std::string payload;
    };
    // Every frame that comes until the server ends the connection, close
    // frames included; false when it is still open after `ms`.
    bool framesToEnd(std::vector<Frame>& frames, int ms = 10000)
    {
        const uint64_t end = testsupport::nowMs() + uint64_t(ms);
        for (;;) {
            Frame f;
            while (parse(f.opcode, f.payload))
                frames.push_back(f);
            if (m_closed)
                return true;
            const int64_t left = int64_t(end) - int64_t(testsupport::nowMs());
            if (left <= 0)
                return false;
            fill(int(left));
        }
    }

    bool closed() const { return m_closed; }
    // The client's own port, as the server sees its peer.
    int localPort() const
    {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (m_fd < 0 || getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return 0;
        return ntohs(a.sin_port);
    }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    bool writeAll(const std::string& s)
    {
        size_t off = 0;
        while (off < s.size()) {
            ssize_t w = ::send(m_fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (w <= 0)
                return false;
            off += size_t(w);
        }
        return true;
    }
    bool fill(int ms)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, ms < 0 ? 0 : ms) <= 0)
            return false;
        char b[65536];
        ssize_t r = ::recv(m_fd, b, sizeof(b), 0);
        if (r <= 0) {
            m_closed = true;
            return false;
        }
        m_buf.append(b, size_t(r));
        return true;
    }
    // The next frame before `end` other than a ping (answered here) or a
    // close (which ends the connection); false on time-out or close.
    bool nextFrame(uint8_t& op, std::string& payload, uint64_t end)
    {
        for (;;) {
            while (!parse(op, payload)) {
                int64_t left = int64_t(end) - int64_t(testsupport::nowMs());
                if (left <= 0 || m_closed)
                    return false;
                fill(int(left));
            }
            if (op == 0x9) {
                sendFrame(0xA, payload);
                continue;
            }
            if (op == 0x8) {
                m_closed = true;
                return false;
            }
            return true;
        }
    }
    bool parse(uint8_t& op, std::string& payload)
    {
        if (m_buf.size() < 2)
            return false;
        const uint8_t* b = reinterpret_cast<const uint8_t*>(m_buf.data());
        op = b[0] & 0x0f;
        uint64_t n = b[1] & 0x7f;
        size_t off = 2;
        if (n == 126) {
            if (m_buf.size() < 4)
                return false;
            n = (uint64_t(b[2]) << 8) | b[3];
            off = 4;
        } else if (n == 127) {
            if (m_buf.size() < 10)
                return false;
            n = 0;
            for (int i = 0; i < 8; ++i)
                n = (n << 8) | b[2 + i];
            off = 10;
        }
        if (m_buf.size() < off + n)
            return false;
        payload = m_buf.substr(off, size_t(n));
        m_buf.erase(0, off + size_t(n));
        return true;
    }

    int m_fd = -1;
    std::string m_status;
    std::string m_buf;
    std::deque<std::string> m_early;
    bool m_closed = false;
};

} // namespace wstest
