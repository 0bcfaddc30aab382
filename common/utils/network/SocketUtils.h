#pragma once
// Pieces shared by the socket worker threads (UDP, TCP and the device links
// built on them): the wake-up pipe that cuts a worker's wait short, a bounded
// wait on one socket and that pipe, and IPv4 address texts.

#include <cstdint>
#include <netinet/in.h>
#include <string>

namespace SocketUtils {

// A non-blocking pipe: one byte pushed on the write end ends the owner's
// current wait. Both ends are closed at destruction.
class WakePipe
{
public:
    WakePipe();
    ~WakePipe();
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;

    // False when the pipe could not be made; error() then holds the errno.
    bool ok() const { return m_fds[0] >= 0; }
    int error() const { return m_error; }
    int readFd() const { return m_fds[0]; }
    // Writes one byte; false (errno set) when it could not. A full pipe
    // already holds a pending wake-up and counts as success.
    bool push();
    // Reads back every pending byte, so that the next wait blocks again.
    void drain();

private:
    int m_fds[2] = {-1, -1};
    int m_error = 0;
};

enum class WaitResult { Ready, Timeout, Woken, Failed };

// Waits at most timeoutMs for `fd` to be readable (or writable) or for a
// byte on `wakeFd`. fd or wakeFd may be -1 (not watched). A wake-up wins over
// a ready socket. An interrupted wait reads as Timeout.
WaitResult waitReadable(int fd, int wakeFd, int timeoutMs);
WaitResult waitWritable(int fd, int wakeFd, int timeoutMs);

// The address of a worker's server, logged as name + what + port + ", IP=" +
// address, or name + ": Bad server IP address" (the address is then 0.0.0.0).
sockaddr_in serverAddress(const std::string& name, const std::string& ip, uint16_t port, const char* what);

// Dotted IPv4 text to an address; false (address 0.0.0.0) when the text is
// not one.
bool parseIPv4(const std::string& text, in_addr& out);
std::string ipToString(const in_addr& addr);
// "a.b.c.d:port".
std::string endpointToString(const sockaddr_in& addr);
// The local port a socket is bound to, 0 when unknown.
uint16_t boundPort(int fd);
// strerror of errno, thread-safe.
std::string errorText(int err);

} // namespace SocketUtils
