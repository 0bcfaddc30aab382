#pragma once
// A raw-socket HTTP client for tests: one request/reply exchange read until
// the server closes.

#include "tests/common/support/LoopbackSocket.h"
#include "tests/common/support/TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <json/json.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

// Sends `request` as is and returns every byte the server writes until it
// closes the connection ("" when it closes without a reply).
// On a connection made already (closed afterwards).
inline std::string httpExchangeOn(int fd, const std::string& request, int timeoutMs = 10000)
{
    if (fd < 0)
        return "<no connection>";
    size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += size_t(n);
    }
    std::string out;
    char buf[65536];
    const uint64_t end = testsupport::nowMs() + uint64_t(timeoutMs);
    while (testsupport::nowMs() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        out.append(buf, size_t(n));
    }
    close(fd);
    return out;
}

inline std::string httpExchange(int port, const std::string& request, int timeoutMs = 10000)
{
    return httpExchangeOn(connectTo(port), request, timeoutMs);
}

// To 127.0.0.1 (AF_INET) or ::1 (AF_INET6).
inline std::string httpExchangeAt(int family, int port, const std::string& request, int timeoutMs = 10000)
{
    if (family == AF_INET)
        return httpExchange(port, request, timeoutMs);
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(uint16_t(port));
    a.sin6_addr = in6addr_loopback;
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        fd = -1;
    }
    return httpExchangeOn(fd, request, timeoutMs);
}

// The JSON body of the reply to a GET of `target`; null when there is none
// or it does not parse.
// The JSON body of an HTTP reply; null when there is none or it does not parse.
inline Json::Value replyJson(const std::string& reply)
{
    const size_t body = reply.find("\r\n\r\n");
    Json::Value v;
    if (body != std::string::npos) {
        Json::CharReaderBuilder b;
        std::string errors;
        std::istringstream s(reply.substr(body + 4));
        if (!Json::parseFromStream(b, s, &v, &errors))
            v = Json::Value();
    }
    return v;
}

inline Json::Value httpGetJson(int port, const std::string& target)
{
    return replyJson(httpExchange(port, "GET " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
}

} // namespace testsupport
