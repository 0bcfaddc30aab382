#pragma once
// "quenta-config": the address of one Quenta processor ("ip", and "port"
// for TCP and UDP alike), which the "quenta in" and "quenta out" nodes name
// by its id. A second configuration of the same address and port is a
// conflict: it stays in a permanent ERROR and gives its nodes no address.
// The first eight valid configurations are registered for that comparison;
// a destroyed node leaves the registry.

#include "nodes/Node.h"

#include <cstdint>
#include <json/value.h>
#include <string>

class NodeQuentaConfig : public Node
{
public:
    static constexpr uint8_t MAX_CONFIGS = 8;

    explicit NodeQuentaConfig(const Json::Value& object);
    ~NodeQuentaConfig() override;

    void onCycleTick() override;
    void onInput(const NodeData*, uint8_t, uint8_t) override {}

    // Empty when the node has no address or conflicts with an earlier one.
    std::string getIP() const { return m_ip; }
    // 0 when "port" is not a port number.
    uint16_t getPort() const { return m_port; }

    static uint8_t registeredCount();

private:
    uint16_t m_port = 0;
    std::string m_ip;
    bool m_once = false;
};
