#pragma once
// Plain loopback sockets for tests and benchmarks: an address, a bound UDP
// socket, a TCP listener and client, the port a socket is bound to, a port
// free now, and the hold of a device's fixed port on an address.

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <set>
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

// A TCP socket listening on ip:port (port 0: any); -1 on failure.
inline int tcpListener(const char* ip = "127.0.0.1", uint16_t port = 0)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port, ip);
    if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0)) {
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

// Whether a socket of `type` can bind 127.0.0.1:port right now.
inline bool bindableNow(uint16_t port, int type)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in a = loopback(port);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// The file on whose bytes the test processes of the machine hold their
// record locks on ports.
inline int portLockFile()
{
    static const int fd = open("/tmp/corvane-test-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    return fd;
}

// Reserves `port` for this process among the test processes of the machine:
// a record lock on the port's byte of one shared file, held until the
// process ends. Two tests running at once may otherwise both find a port
// free and both pick it, and the second to bind fails. The kernel drops the
// locks of a process when it exits, so nothing needs cleaning up. A process
// may lock again a byte it holds, so the ports it was given are also kept
// here: two picks of one test (one port for each end of a link) never get
// the same port before either is bound.
inline bool reservePort(uint16_t port)
{
    static std::mutex mutex;
    static std::set<uint16_t> given;
    std::lock_guard<std::mutex> lock(mutex);
    if (given.count(port))
        return false;
    const int fd = portLockFile();
    struct flock l{};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = port;
    l.l_len = 1;
    if (fd >= 0 && fcntl(fd, F_SETLK, &l) != 0)
        return false;
    given.insert(port);
    return true;
}

// Waits until this process alone among the test processes of the machine
// may bind the fixed port `port` of the loopback address `ip` (a device's
// own port, which the unit reaches at an address of the test's choosing),
// and holds that right until the process ends. Within one test run each
// test takes its own address, but two runs at once take the same ones.
// False when the lock cannot be had.
inline bool holdFixedPort(const char* ip, uint16_t port)
{
    in_addr a{};
    if (inet_pton(AF_INET, ip, &a) != 1)
        return false;
    // Above the bytes of the free ports: one 64 KiB range per address.
    struct flock l{};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = off_t((uint64_t(ntohl(a.s_addr)) + 1) << 16) + port;
    l.l_len = 1;
    const int fd = portLockFile();
    int rc;
    while ((rc = fcntl(fd, F_SETLKW, &l)) != 0 && errno == EINTR) {
    }
    return fd >= 0 && rc == 0;
}

// A port free right now on loopback (TCP and UDP), for a test to bind later.
// It is taken below the system's ephemeral range: the kernel hands ports of
// that range to every client socket and every bind to port 0 of the other
// tests running at once, so a port picked there could be gone by the time the
// test binds it; below it, only another test's own pick could take it, and
// each pick is reserved for the process that made it.
inline uint16_t freePort()
{
    static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    unsigned low = 32768;
    if (FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(f, "%u", &low) != 1)
            low = 32768;
        fclose(f);
    }
    if (low > 12000 + 1024) {
        std::uniform_int_distribution<unsigned> pick(low - 12000, low - 1);
        for (int i = 0; i < 1000; ++i) {
            const uint16_t p = static_cast<uint16_t>(pick(rng));
            if (bindableNow(p, SOCK_STREAM) && bindableNow(p, SOCK_DGRAM) && reservePort(p))
                return p;
        }
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    uint16_t p = portOf(fd);
    close(fd);
    return p;
}

} // namespace testsupport
