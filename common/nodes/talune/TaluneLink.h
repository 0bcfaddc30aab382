#pragma once
// What the two ends of the unit link share: their settings, their UDP port
// thread with the dashboard values of "webapp", and the partner's address.

#include "nodes/network/SocketWorker.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <json/value.h>
#include <netinet/in.h>
#include <string>

class PortDashboard;
class ThreadedNode;
class ThreadUdp;

namespace TaluneLink {

// "frequency": an integer from 1 to 1000 (text or number).
bool readFrequency(const Json::Value& object, uint16_t& frequency, std::string& reason);
// The dotted address in network order; INADDR_NONE when it is none.
uint32_t address(const std::string& ip);
// Up to 64 bytes as hexadecimal pairs, then "..." when there were more.
std::string hexText(const uint8_t* bytes, size_t len);

// The UDP side of one end: "localport" and "remoteport" (1..65535),
// "remoteip" (dotted IPv4) and "webapp".
class Port
{
public:
    Port() = default;
    ~Port();
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    // False with `reason` ("Configuration error: ...") naming the first
    // wrong key.
    bool read(const Json::Value& object, std::string& reason);
    // The dashboard values (with "webapp", which then win) and the thread
    // "Udp-" + the node's name, receiving and sending to the partner; its
    // datagrams go to `cb`. Once.
    void open(ThreadedNode& node, SocketWorker::InputFromCallback cb, void* arg);
    void start();
    // Stops, wakes and joins the thread.
    void halt();
    // Every cycle: every 20th, what changed on the dashboard goes to the
    // thread (on the cycle thread, under whatever lock the node takes).
    void tick();

    ThreadUdp* udp() const { return m_pThreadUdp; }
    // The datagram comes from the partner's address (any thread).
    bool fromPartner(const sockaddr_in& from) const { return from.sin_addr.s_addr == m_partnerAddr.load(); }
    // One datagram to the partner; nothing without thread.
    void send(const std::string& datagram);

private:
    ThreadUdp* m_pThreadUdp = nullptr;
    PortDashboard* m_pDashboard = nullptr;
    bool m_webApp = false;
    uint16_t m_localPort = 0;
    uint16_t m_remotePort = 0;
    std::string m_remoteIp;
    // Tested on the UDP thread while the cycle thread may change it.
    std::atomic<uint32_t> m_partnerAddr{INADDR_NONE};
};

} // namespace TaluneLink
