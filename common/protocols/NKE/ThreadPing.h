#pragma once
// A thread that checks whether a host answers ICMP echo requests: one probe
// per cycle (send, wait one second, read what came, pause one period). Each
// answered probe calls the connect callback; every second failed probe in a
// row calls the disconnect callback, so a lasting outage is reported again
// and again. A probe that cannot even be made (no address, no socket) counts
// as failed, so the owner always hears of the trouble. Callbacks run on this
// thread.

#include "utils/system/InterruptibleSleeper.h"
#include "utils/system/Thread.h"

#include <netinet/in.h>
#include <netinet/ip_icmp.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

// The socket of one probe. The real one is a raw ICMP socket (the unit runs
// as root); tests script the peer behind it.
class PingSocket
{
public:
    virtual ~PingSocket() = default;
    virtual bool setTtl(int ttl) = 0;
    // Bytes sent, or -1.
    virtual ssize_t sendTo(const void* bytes, size_t len, const sockaddr_in& to) = 0;
    // One waiting datagram, IPv4 header included, without blocking: its
    // size, or -1 when none is waiting.
    virtual ssize_t receiveFrom(void* bytes, size_t len, sockaddr_in& from) = 0;
    virtual bool close() = 0;
};
// Makes the socket of one probe; null when it cannot be created.
typedef std::function<std::unique_ptr<PingSocket>()> PingSocketFactory;

class ThreadPing : public Thread
{
public:
    static constexpr uint8_t SUCCESS_THRESHOLD = 1;
    static constexpr uint8_t FAILURE_THRESHOLD = 2;
    static constexpr uint8_t PACKETSIZE = 64;
    static constexpr int PRIORITY = 3;
    static constexpr int TTL = 255;
    static constexpr uint32_t REPLY_WAIT_MS = 1000;

    typedef void (*ConnectCallback)(void* arg);
    typedef void (*DisconnectCallback)(void* arg);

    // The echo request.
    struct packet {
        icmphdr hdr;
        char msg[PACKETSIZE - sizeof(icmphdr)];
    };

    ThreadPing(const std::string& name, const std::string& host, uint32_t periodMs);
    ~ThreadPing() override;

    // These four before start().
    void setConnectCallback(ConnectCallback cb, void* arg);
    void setDisconnectCallback(DisconnectCallback cb, void* arg);
    void setSocketFactory(PingSocketFactory factory) { m_socketFactory = std::move(factory); }
    // How long a probe waits for its answer (the unit waits one second).
    void setReplyWaitMs(uint32_t ms) { m_replyWaitMs = ms; }

    void start() override;
    // Also cuts the current wait short; the cycle under way reports nothing.
    void stop() override;

    // The Internet checksum (RFC 1071).
    static uint16_t checksum(const void* bytes, int len);
    // The echo request with `identifier` and `sequence` (machine byte order).
    static void buildRequest(packet& p, uint16_t identifier, uint16_t sequence);
    // A raw ICMP socket (IPv4, non-blocking).
    static std::unique_ptr<PingSocket> rawSocket();

protected:
    void exec() override;

private:
    enum Trouble : unsigned {
        T_ADDRESS = 1,
        T_SOCKET = 2,
        T_OPTION = 4,
        T_SEND = 8,
        T_CLOSE = 16,
    };
    bool resolve();
    // One probe; true when its answer came.
    bool probe();
    bool isAnswer(const uint8_t* datagram, size_t size, const sockaddr_in& from) const;
    void report(bool answered);
    // Logs a trouble once until a probe is answered.
    void trouble(Trouble t, const std::string& text);

    ConnectCallback m_connectCallback = nullptr;
    void* m_connectCallbackArg = nullptr;
    DisconnectCallback m_disconnectCallback = nullptr;
    void* m_disconnectCallbackArg = nullptr;
    std::string m_serverIP;
    uint32_t m_periodicity;
    uint32_t m_replyWaitMs = REPLY_WAIT_MS;
    int m_cnt = -1;
    packet m_pckt{};
    sockaddr_in m_addr{};
    bool m_resolved = false;
    uint16_t m_identifier = 0;
    uint8_t m_ok_cnt = 0;
    uint8_t m_ko_cnt = 0;
    unsigned m_logged = 0;
    PingSocketFactory m_socketFactory;
    InterruptibleSleeper m_sleeper;
};
