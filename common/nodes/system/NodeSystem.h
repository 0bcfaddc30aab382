#pragma once
// "system": the unit's own node, added by the deployer when the topology has
// none. The board and system subsystem gives it its monitoring work; the
// engine relies only on the counters and the serial load figures kept here.

#include "nodes/Node.h"

#include <atomic>
#include <cstdint>
#include <string>

class NodeSystem : public Node
{
public:
    static constexpr int SERIAL_PORTS = 6;

    struct SerialLoad {
        float in = 0.0f;
        float out = 0.0f;
        bool hasInfo = false;
    };

    explicit NodeSystem(const Json::Value& object);
    void onInput(const NodeData*, uint8_t, uint8_t) override {}

    // Power cuts seen by this working process.
    static std::atomic<uint32_t> m_lowBatt;
    // Messages dropped by full node input queues (the queues keep the count).
    static uint32_t getInputOverflow();

    // Load of serial port "COM1".."COM6" (receive when `input`); other names
    // are ignored.
    static void setSerialLoad(float load, std::string portName, bool input);
    // The figures of port 1..6; empty for other numbers.
    static SerialLoad getSerialLoad(int port);

    // Bit rate in use on "can0" or "can1" (set by the CAN port nodes); other
    // names are ignored, and read 0.
    static void setCanBaudrate(unsigned int baudrate, std::string itfName);
    static unsigned int getCanBaudrate(const std::string& itfName);
};
