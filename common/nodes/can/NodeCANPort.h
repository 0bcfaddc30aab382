#pragma once
// "canbus-port": configures one CAN interface when the topology is deployed
// (bit rate, control mode, restart), refuses a set-up that contradicts an
// earlier port node or NMEA 2000 handle node on the same interface, tells the
// system node the bit rate, and is the reference through which the raw CAN
// nodes find their interface. No data inputs or outputs.

#include "nodes/Node.h"

#include <cstdint>
#include <string>

class NodeCANPort : public Node
{
public:
    static constexpr uint8_t MAX_CANPORT_CONFIG = 4;

    // Whether a handle node built earlier drives `itf` at another bit rate.
    // The NMEA 2000 handle node kind installs it; none installed: no conflict.
    typedef bool (*HandleConflictFn)(const std::string& itf, uint32_t bitrate);
    static void setHandleConflictCheck(HandleConflictFn check);

    explicit NodeCANPort(const Json::Value& value);
    ~NodeCANPort() override;

    void onCycleTick() override;
    void onInput(const NodeData*, uint8_t, uint8_t) override {}

    // Empty when the set-up was refused as conflicting.
    const std::string& getItfName() const { return m_itfname; }
    uint32_t getBaudrate() const { return m_baudrate; }
    bool initSucceeded() const { return m_initSuccess; }
    bool isConflicting() const { return m_conflict; }

    // The port nodes registered so far (at most MAX_CANPORT_CONFIG).
    static NodeCANPort* const* getInstances();
    static uint8_t getInstanceNb();

private:
    bool readSettings(const Json::Value& value, std::string& itf);
    std::string findConflict(const std::string& itf);
    bool configure(const std::string& itf);
    void fail(const std::string& message);

    bool m_initSuccess = true;
    uint32_t m_baudrate = 0;
    std::string m_itfname;
    bool m_once = false;
    bool m_conflict = false;
    // Set once the interface was brought down by this node: only then does
    // deleting the node stop it again.
    bool m_configured = false;
};
