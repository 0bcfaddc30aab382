#pragma once
// The port settings that a port node with "webapp" offers on the dashboard:
// its local port ("LocalPort"), or the address and port of its peer
// ("RemoteIp", "RemotePort"). The values are saved, so what the operator set
// overrides the topology at the next deployment; changes made while the
// graph runs are taken every CHECK_PERIOD_TICKS cycle ticks.
//
// A value that is no port number or no dotted IPv4 address is refused: it is
// logged, the node shows a WARNING, and the dashboard value goes back to the
// setting in use, which stays applied.

#include <cstdint>
#include <string>

class Node;
class ScalarUcDataValue;
class StringUcDataValue;

class PortDashboard
{
public:
    static constexpr uint8_t CHECK_PERIOD_TICKS = 20;

    // The tick counter starts at the node's index modulo 10, so that the
    // port nodes of a graph do not all check on the same tick.
    explicit PortDashboard(Node& node);
    ~PortDashboard();
    PortDashboard(const PortDashboard&) = delete;
    PortDashboard& operator=(const PortDashboard&) = delete;

    // Declares "LocalPort" (initial `port`); `port` becomes its value.
    void offerLocalPort(uint16_t& port);
    // Declares "RemoteIp" and "RemotePort" (initial `ip` and `port`); they
    // become their values.
    void offerRemote(std::string& ip, uint16_t& port);

    // Counts one cycle tick; true on every CHECK_PERIOD_TICKS-th.
    bool tick();
    // True when "LocalPort" holds an accepted port other than `port`, which
    // then takes it.
    bool localPortChanged(uint16_t& port);
    // True when "RemoteIp" or "RemotePort" hold an accepted address other
    // than `ip`:`port`, which then take it.
    bool remoteChanged(std::string& ip, uint16_t& port);

private:
    enum class Take { Same, Taken, Refused };
    Take takePort(ScalarUcDataValue* value, uint16_t& port);
    Take takeIp(std::string& ip);
    void refuse(const std::string& what);

    Node& m_node;
    ScalarUcDataValue* m_ucLocalPort = nullptr;
    StringUcDataValue* m_ucRemoteIp = nullptr;
    ScalarUcDataValue* m_ucRemotePort = nullptr;
    uint8_t m_cycleCount;
};
