#pragma once
// Plain loopback sockets for tests and benchmarks: an address, a bound UDP
// socket, a TCP client, the port a socket is bound to, and a port free now.

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

inline sockaddr_in loopback(uint16_t port, const char* ip = "127.0.0.1")
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// The port `fd` is bound to (0 when unbound).
inline uint16_t portOf(int fd)
{
    sockaddr_in a{};
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
}

// A UDP socket bound to ip:port (port 0: any); -1 on failure.
inline int udpSocket(const char* ip = "127.0.0.1", uint16_t port = 0)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port, ip);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A TCP connection to 127.0.0.1:port; -1 on failure.
inline int connectTo(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A port free right now on loopback (TCP and UDP).
inline uint16_t freePort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    uint16_t p = portOf(fd);
    close(fd);
    return p;
}

} // namespace testsupport
