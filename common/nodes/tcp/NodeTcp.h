#pragma once
// Node kinds "tcp_in" and "tcp_out": one TCP connection, as a server on a
// local port or as a client of one server. Both send the byte and text
// values of their input messages to the peer; "tcp_in" also sends what the
// peer writes as the opaque value "data" on output 0. Each owns one ThreadTcp.
// With "webapp" the local port (server) or the server address (client) is
// also a saved dashboard value (see PortDashboard).

#include "nodes/ThreadedNode.h"

#include <cstddef>
#include <cstdint>
#include <string>

class PortDashboard;
class ThreadTcp;

class NodeTcp : public ThreadedNode
{
public:
    static constexpr const char* TYPE_IN = "tcp_in";
    static constexpr const char* TYPE_OUT = "tcp_out";

    explicit NodeTcp(const Json::Value& value);
    ~NodeTcp() override;

    bool connect() override;
    void onStart() override;
    void onStop() override;
    void onInput(const NodeData* message, uint8_t input, uint8_t channel) override;
    // With "webapp": takes the dashboard's port or address every 20th tick.
    void onCycleTick() override;

    ThreadTcp* getThread() const { return m_pThreadTcp; }

private:
    static void onTcpInput(void* self, const char* bytes, size_t len);
    void readPort(const Json::Value& value, const char* key, uint16_t& port);

    ThreadTcp* m_pThreadTcp = nullptr;
    // "LocalPort" (server), "RemoteIp" and "RemotePort" (client), with
    // "webapp" only.
    PortDashboard* m_pDashboard = nullptr;
    bool m_directionIn;
    bool m_client;
    uint16_t m_localPort = 0;
    std::string m_remoteIP;
    uint16_t m_remotePort = 0;
    bool m_webApp;
    bool m_addTs;
};
