/*
 * Gives a worker thread a wait that another thread can cut short, and converts IPv4 addresses to
 * and from text. A push puts a byte in the pipe, the wait polls that pipe along with the socket
 * and reports Woken, and the worker then drains the pipe. The wait itself does not drain: skipping
 * that step makes the next wait return at once.
 */
#include "utils/network/SocketUtils.h"

#include "application_logger/ApplicationLogger.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace SocketUtils {

WakePipe::WakePipe()
{
    // Non-blocking on both ends: a push to a full pipe and a drain of an empty one return EAGAIN
    // instead of hanging. Close-on-exec keeps the pipe out of programs the process starts.
    if (pipe2(m_fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        m_error = errno;
        m_fds[0] = m_fds[1] = -1;
    }
}

WakePipe::~WakePipe()
{
    for (int& fd : m_fds) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

bool WakePipe::push()
{
    if (m_fds[1] < 0) {
        errno = EBADF;
        return false;
    }
    const char bomb = 'B';
    for (;;) {
        ssize_t n = write(m_fds[1], &bomb, 1);
        if (n == 1)
            return true;
        // A signal arrived before the byte was written: try again, or the wake-up would be lost.
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

void WakePipe::drain()
{
    if (m_fds[0] < 0)
        return;
    char buf[256];
    // The pipe is non-blocking: the loop ends on EAGAIN. Bounded anyway in
    // case another thread keeps pushing.
    for (int i = 0; i < 64; ++i) {
        ssize_t n = read(m_fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // A short read means that the pipe held no more at that moment. A full one may have left
        // bytes behind, so the loop goes on, up to 64 x 256 = 16384 bytes.
        if (n < static_cast<ssize_t>(sizeof buf))
            return;
    }
}

// Watched descriptors are packed at the front of the array, and the indices remember where each
// one went. With neither watched, poll simply sleeps for the timeout.
static WaitResult waitFor(int fd, short events, int wakeFd, int timeoutMs)
{
    pollfd fds[2];
    nfds_t n = 0;
    int fdIndex = -1, wakeIndex = -1;
    if (wakeFd >= 0) {
        wakeIndex = int(n);
        fds[n++] = {wakeFd, POLLIN, 0};
    }
    if (fd >= 0) {
        fdIndex = int(n);
        fds[n++] = {fd, events, 0};
    }
    int r = poll(fds, n, timeoutMs);
    if (r == 0 || (r < 0 && errno == EINTR))
        return WaitResult::Timeout;
    if (r < 0)
        return WaitResult::Failed;
    // Tested before the socket, so that a busy socket cannot hide a wake-up.
    if (wakeIndex >= 0 && fds[wakeIndex].revents != 0)
        return WaitResult::Woken;
    if (fdIndex >= 0 && (fds[fdIndex].revents & POLLNVAL))
        return WaitResult::Failed;
    // POLLERR or POLLHUP on the socket also ends here: the caller learns the cause from its next
    // call on it.
    return WaitResult::Ready;
}

WaitResult waitReadable(int fd, int wakeFd, int timeoutMs)
{
    return waitFor(fd, POLLIN, wakeFd, timeoutMs);
}

WaitResult waitWritable(int fd, int wakeFd, int timeoutMs)
{
    return waitFor(fd, POLLOUT, wakeFd, timeoutMs);
}

sockaddr_in serverAddress(const std::string& name, const std::string& ip, uint16_t port, const char* what)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (parseIPv4(ip, addr.sin_addr))
        Log << name << what << port << ", IP=" << ip << std::endl;
    else
        Log << name << ": Bad server IP address" << std::endl;
    return addr;
}

bool parseIPv4(const std::string& text, in_addr& out)
{
    if (inet_pton(AF_INET, text.c_str(), &out) == 1)
        return true;
    out.s_addr = htonl(INADDR_ANY);
    return false;
}

std::string ipToString(const in_addr& addr)
{
    char buf[INET_ADDRSTRLEN] = {0};
    if (!inet_ntop(AF_INET, &addr, buf, sizeof buf))
        return std::string();
    return buf;
}

std::string endpointToString(const sockaddr_in& addr)
{
    // The port is stored in network byte order: on a little-endian machine, 8080 (0x1F90) would
    // print as 36895 (0x901F) without ntohs.
    return ipToString(addr.sin_addr) + ":" + std::to_string(ntohs(addr.sin_port));
}

uint16_t boundPort(int fd)
{
    if (fd < 0)
        return 0;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // The port field has this meaning for an IPv4 address; a socket of another family gives 0.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET)
        return 0;
    return ntohs(a.sin_port);
}

std::string errorText(int err)
{
    char buf[128];
    // GNU strerror_r returns the text, which may not be buf.
    const char* s = strerror_r(err, buf, sizeof buf);
    return s ? std::string(s) : std::string("Unknown error");
}

} // namespace SocketUtils
