#pragma once
// Node kinds "canbus in" (every frame of a CAN interface, optionally only
// chosen identifiers, sent as the value "can", with "KLV_TS" when "addts")
// and "canbus out" (the first CanFrame value of each input message written
// unchanged to the interface; only can0 and can1, unless DISABLE_CAN0 or
// DISABLE_CAN1 is 1). The interface is named by a "canbus-port" node.

#include "nodes/ThreadedNode.h"
#include "nodes/can/ThreadSocketCAN.h"

#include <cstdint>
#include <string>

class NodeCANPort;

class NodeSocketCAN : public ThreadedNode
{
public:
    static constexpr const char* TYPE_IN = "canbus in";
    static constexpr const char* TYPE_OUT = "canbus out";

    explicit NodeSocketCAN(const Json::Value& value);
    ~NodeSocketCAN() override;

    bool connect() override;
    void onStart() override;
    void onStop() override;
    void onInput(const NodeData* message, uint8_t input, uint8_t channel) override;

    ThreadSocketCAN* getThread() const { return m_pThreadSocketCAN; }

private:
    uint32_t readCanId(const Json::Value& text);
    bool writable() const;

    ThreadSocketCAN* m_pThreadSocketCAN = nullptr;
    NodeCANPort* m_pNodeCANPort = nullptr;
    bool m_directionIn;
    bool m_addTs;
    bool m_disableCan0 = false;
    bool m_disableCan1 = false;
    std::string m_portname;
    std::string m_canName;
    ThreadSocketCAN::Filter m_filter;
};
