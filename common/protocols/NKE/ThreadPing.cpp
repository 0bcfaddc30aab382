/*
 * Watches one host by ICMP echo and turns the results into connect and disconnect callbacks.
 * exec() alternates probe() and report() on the thread itself, with a pause on m_sleeper after
 * each report. probe() resolves the address until that has succeeded once, takes a fresh socket
 * from the factory for every cycle, sends m_pckt and lets isAnswer() compare what arrives with
 * that same packet. Callbacks, factory and wait time are read by the loop without a lock, so they
 * must be set before start().
 */
#include "protocols/NKE/ThreadPing.h"

#include "Application.h"
#include "application_logger/ApplicationLogger.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

class RawPingSocket : public PingSocket
{
public:
    explicit RawPingSocket(int fd) : m_fd(fd) {}
    ~RawPingSocket() override
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool setTtl(int ttl) override { return setsockopt(m_fd, SOL_IP, IP_TTL, &ttl, sizeof ttl) == 0; }
    ssize_t sendTo(const void* bytes, size_t len, const sockaddr_in& to) override
    {
        return sendto(m_fd, bytes, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    ssize_t receiveFrom(void* bytes, size_t len, sockaddr_in& from) override
    {
        socklen_t l = sizeof from;
        return recvfrom(m_fd, bytes, len, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &l);
    }
    bool close() override
    {
        const int rc = ::close(m_fd);
        // Linux gives up the descriptor even when close reports an error, so it is forgotten
        // either way. Otherwise the destructor could close a number that has since been reused.
        m_fd = -1;
        return rc == 0;
    }

private:
    int m_fd;
};

// Datagrams read after one probe at most: the answer is among the first
// few; a flood of other ICMP traffic must not hold the probe.
constexpr int MAX_DATAGRAMS_PER_PROBE = 256;
constexpr size_t IPV4_MIN_HEADER = 20;
constexpr size_t ECHO_HEADER = 8;

} // namespace

ThreadPing::ThreadPing(const std::string& name, const std::string& host, uint32_t periodMs)
    : Thread(name, true, PRIORITY), m_serverIP(host), m_periodicity(periodMs), m_socketFactory(&ThreadPing::rawSocket)
{
}

ThreadPing::~ThreadPing() = default;

void ThreadPing::setConnectCallback(ConnectCallback cb, void* arg)
{
    m_connectCallback = cb;
    m_connectCallbackArg = arg;
}

void ThreadPing::setDisconnectCallback(DisconnectCallback cb, void* arg)
{
    m_disconnectCallback = cb;
    m_disconnectCallbackArg = arg;
}

void ThreadPing::start() { Thread::start(); }

void ThreadPing::stop()
{
    // The loop tests isStopped() after its waits, so the stop is requested before the sleep is
    // cut. In the other order the thread could wake, see no stop and go back to sleep.
    Thread::stop();
    m_sleeper.stopSleep();
}

std::unique_ptr<PingSocket> ThreadPing::rawSocket()
{
    const int fd = socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0)
        return nullptr;
    return std::unique_ptr<PingSocket>(new RawPingSocket(fd));
}

uint16_t ThreadPing::checksum(const void* bytes, int len)
{
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    uint32_t sum = 0;
    for (; len > 1; len -= 2, p += 2) {
        // Copying the word out avoids an unaligned read, since `bytes` may start at any address.
        uint16_t word;
        memcpy(&word, p, sizeof word);
        sum += word;
    }
    if (len == 1)
        sum += *p;
    // Folds the carries back in twice, because the first fold can carry again: 0x2FFFF gives
    // 0x10001, then 0x10002, whose low half 0x0002 is inverted to 0xFFFD.
    sum = (sum >> 16) + (sum & 0xFFFF);
    sum += sum >> 16;
    return uint16_t(~sum);
}

void ThreadPing::buildRequest(packet& p, uint16_t identifier, uint16_t sequence)
{
    // The checksum field must be zero while the sum is taken, so the packet is cleared first and
    // the checksum stored last.
    memset(&p, 0, sizeof p);
    p.hdr.type = ICMP_ECHO;
    p.hdr.code = 0;
    p.hdr.un.echo.id = identifier;
    p.hdr.un.echo.sequence = sequence;
    for (size_t i = 0; i < sizeof p.msg - 1; ++i)
        p.msg[i] = char(48 + i);
    p.msg[sizeof p.msg - 1] = 0;
    p.hdr.checksum = checksum(&p, sizeof p);
}

void ThreadPing::trouble(Trouble t, const std::string& text)
{
    if (m_logged & t)
        return;
    m_logged |= t;
    Log << text << std::endl;
}

bool ThreadPing::resolve()
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing each address once per type. AF_INET
    // makes the result a sockaddr_in, which the copy into m_addr relies on.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(m_serverIP.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) {
        trouble(T_ADDRESS, "ThreadPing: cannot resolve " + m_serverIP + ": " + gai_strerror(rc));
        if (res)
            freeaddrinfo(res);
        return false;
    }
    memcpy(&m_addr, res->ai_addr, sizeof m_addr);
    m_addr.sin_port = 0;
    freeaddrinfo(res);
    // Only a success is remembered: a failed lookup is tried again by the next probe, while a
    // found address is kept for the life of the object.
    m_resolved = true;
    return true;
}

bool ThreadPing::isAnswer(const uint8_t* datagram, size_t size, const sockaddr_in& from) const
{
    if (from.sin_addr.s_addr != m_addr.sin_addr.s_addr || size < IPV4_MIN_HEADER)
        return false;
    // The low four bits give the header length in 32-bit words: 0x45 means 20 bytes, 0x46 means 24
    // because of options.
    const size_t ipHeader = 4 * size_t(datagram[0] & 0x0F);
    if (ipHeader < IPV4_MIN_HEADER || size < ipHeader + ECHO_HEADER)
        return false;
    const uint8_t* icmp = datagram + ipHeader;
    // An echo reply to this very request: our identifier and the sequence
    // just sent (the probe's own request, seen on the unit's own address,
    // and any other ICMP message do not count).
    const uint8_t* sent = reinterpret_cast<const uint8_t*>(&m_pckt);
    return icmp[0] == ICMP_ECHOREPLY && memcmp(icmp + 4, sent + 4, 4) == 0;
}

bool ThreadPing::probe()
{
    if (!m_resolved && !resolve())
        return false;
    std::unique_ptr<PingSocket> sock = m_socketFactory ? m_socketFactory() : nullptr;
    if (!sock) {
        trouble(T_SOCKET, "ThreadPing: Unable to create Ping socket");
        return false;
    }
    if (!sock->setTtl(TTL)) {
        trouble(T_OPTION, "ThreadPing: Cannot set Ping socket option");
        return false;
    }
    // m_cnt starts at -1, so the first sequence is 65535, then 0, 1 and so on.
    buildRequest(m_pckt, m_identifier, uint16_t(m_cnt));
    ++m_cnt;
    if (sock->sendTo(&m_pckt, sizeof m_pckt, m_addr) <= 0)
        trouble(T_SEND, "ThreadPing: ERROR sending PING");

    // The socket does not block, so the whole wait happens here and the loop below only collects
    // what has queued up. stop() can cut it short.
    m_sleeper.sleepMs(m_replyWaitMs);
    bool answered = false;
    uint8_t buf[1500];
    sockaddr_in from{};
    for (int i = 0; i < MAX_DATAGRAMS_PER_PROBE; ++i) {
        const ssize_t n = sock->receiveFrom(buf, sizeof buf, from);
        if (n < 0)
            break;
        if (isAnswer(buf, size_t(n), from))
            answered = true;
    }
    if (!sock->close()) {
        trouble(T_CLOSE, "ThreadPing: Failed to close Ping socket");
        return false;
    }
    return answered;
}

void ThreadPing::report(bool answered)
{
    if (answered) {
        m_logged = 0;
        // With a threshold of 1, each answer also clears the failure count: fail, answer, fail
        // calls no disconnect, whereas fail, fail does. A higher threshold would let failures add
        // up across single answers.
        if (++m_ok_cnt >= SUCCESS_THRESHOLD) {
            m_ok_cnt = m_ko_cnt = 0;
            if (m_connectCallback)
                m_connectCallback(m_connectCallbackArg);
        }
    } else if (++m_ko_cnt >= FAILURE_THRESHOLD) {
        m_ok_cnt = m_ko_cnt = 0;
        if (m_disconnectCallback)
            m_disconnectCallback(m_disconnectCallbackArg);
    }
}

void ThreadPing::exec()
{
    m_identifier = uint16_t(getpid());
    while (!Application::theEnd() && !isStopped()) {
        const bool answered = probe();
        // A stop during the wait makes the probe look unanswered, so its result is dropped rather
        // than counted as a failure.
        if (Application::theEnd() || isStopped())
            break;
        report(answered);
        m_sleeper.sleepMs(m_periodicity);
    }
}
