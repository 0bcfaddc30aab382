#pragma once
// "eta": the CAN frames of an ETA power module turned into values. The
// frames come as a CAN-frame value (from a "canbus in" node); every element
// of "variables" is published on the output of its own index: the currents
// of measured outputs ("current8", "current25"), the voltages of analog
// inputs ("analog010"), and for "current1" outputs a constant current while
// their status bit is set, 0 otherwise.
//
// Frames: identifier (extended) | "multid"; 8 data bytes. Measured and
// analog frames: byte 0 the id, byte 1 zero, bytes 4 to 7 a big-endian
// fraction of full scale (× 2^-32). Status frames: byte 0 the group (1 to
// 6), bytes 2 to 7 a 48-bit little-endian field, one bit per output.

#include "nodes/Node.h"
#include "physical_unit_c.h"

#include <cstdint>
#include <map>
#include <string>

struct can_frame;

class NodeEta : public Node
{
public:
    static constexpr uint32_t CURRENTFRAME = 0x98FF1800;
    static constexpr uint32_t ANALOGFRAME = 0x98FF2000;
    static constexpr uint32_t DIGSTATUSOFMEMFLAG = 0x98FF2900;
    static constexpr uint8_t MAX_STATUS_GROUP = 6;
    static constexpr uint8_t STATUS_BITS = 48;
    static constexpr int8_t DECIMALS = 3;

    struct ETAOutputDef {
        uint8_t ix = 0;
        std::string name;
        float maxorconst = 0.0f;
        uint8_t dataindex = 0;
        uint64_t valmask = 0;
    };

    explicit NodeEta(const Json::Value& value);
    ~NodeEta() override;

    void onInput(const NodeData* message, uint8_t input, uint8_t channel) override;

    // Status group (1 to 6) and bit mask of a "current1" output's id; id 0
    // stands for 48.
    static uint8_t statusGroup(uint8_t id);
    static uint64_t statusMask(uint8_t id);
    // The fraction of full scale in data bytes 4 to 7 times `scale`.
    static float scaled(const uint8_t* data, float scale);

    const std::map<uint8_t, ETAOutputDef>& analogDefs() const { return m_analogOutMap; }
    const std::map<uint8_t, ETAOutputDef>& currentDefs() const { return m_currentOutMap; }
    const std::map<uint8_t, ETAOutputDef>& statusDefs() const { return m_digStatOfmemoryFlagsMap; }

private:
    void readVariables(const Json::Value& variables);
    void decode(const can_frame& frame);
    void operational();
    void publish(const ETAOutputDef& def, float value, PhysicalUnit::UNIT unit);

    bool m_once = false;
    uint32_t m_id = 0;
    // Ordered by id: a status frame publishes its outputs in that order.
    std::map<uint8_t, ETAOutputDef> m_analogOutMap;
    std::map<uint8_t, ETAOutputDef> m_currentOutMap;
    std::map<uint8_t, ETAOutputDef> m_digStatOfmemoryFlagsMap;
};
