#pragma once
// Node kinds "udp_in" (datagrams received on a local port, optionally only
// from one source, sent as the opaque value "data") and "udp_out" (the byte
// and text values of each input message sent to one address, optionally
// broadcast). Each owns one ThreadUdp. With "webapp" the local port
// ("udp_in") or the destination ("udp_out") is also a saved dashboard value
// (see PortDashboard).

#include "nodes/ThreadedNode.h"

#include <cstdint>
#include <string>

class PortDashboard;
class ThreadUdp;

class NodeUdp : public ThreadedNode
{
public:
    static constexpr const char* TYPE_IN = "udp_in";
    static constexpr const char* TYPE_OUT = "udp_out";

    explicit NodeUdp(const Json::Value& value);
    ~NodeUdp() override;

    bool connect() override;
    void onStart() override;
    void onStop() override;
    void onInput(const NodeData* message, uint8_t input, uint8_t channel) override;
    // With "webapp": takes the dashboard's port or address every 20th tick.
    void onCycleTick() override;

    ThreadUdp* getThread() const { return m_pThreadUdp; }

private:
    void readPort(const Json::Value& value, const char* key, uint16_t& port);

    ThreadUdp* m_pThreadUdp = nullptr;
    // "LocalPort", "RemoteIp" and "RemotePort" (with "webapp" only).
    PortDashboard* m_pDashboard = nullptr;
    bool m_directionIn;
    uint16_t m_localPort = 0;
    uint16_t m_remotePort = 0;
    std::string m_remoteIP;
    std::string m_filterIP;
    bool m_broadcast;
    bool m_webApp;
    bool m_addTs;
};
