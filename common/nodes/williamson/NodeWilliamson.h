#pragma once
// "williamson": one Williamson battery pack on a CAN bus. Every "refresh"
// seconds it sends two remote-request frames on output 1 (standard
// identifier 0xFF + "batid", length 8 then length 7 in the next 100 ms tick)
// for a "canbus out" node; the pack answers with two data frames of the same
// identifier and lengths, which come back on the input from a "canbus in".
// Once both answers of a period are in, output 0 gets the pack's voltages,
// temperatures, currents, fault byte, cycle count and charge level
// ("levelch"), every name prefixed "Bat<id>_" when "prefix" is set.

#include "nodes/Node.h"
#include "nodes/williamson/WilliamsonCharge.h"

#include <cstdint>
#include <string>

struct can_frame;

class NodeWilliamson : public Node
{
public:
    static constexpr uint16_t REFRESH_MIN = 1;
    static constexpr uint16_t REFRESH_MAX = 3600;
    static constexpr uint8_t MAX_BATS = 25;
    static constexpr uint32_t REQUEST_BASE_ID = 0xFF;
    static constexpr uint8_t ANSWER_MAIN = 8; // length of the request (and answer) of vbat...soc
    static constexpr uint8_t ANSWER_AUX = 7;  // length of the request (and answer) of vch...nbcycles
    static constexpr uint8_t TICKS_PER_SECOND = 10;

    struct WilliamsonData {
        uint8_t done;      // bit 0: 8-byte answer in, bit 1: 7-byte answer in
        float vbat;        // V
        int16_t tbat;      // degrees Celsius
        float ich;         // A
        float iload;       // A
        uint8_t fault;
        uint8_t soc;       // percent, the pack's own estimate
        float vch;         // V
        int16_t tmos;      // degrees Celsius
        float iequil;      // A
        uint16_t nbcycles;
    };

    explicit NodeWilliamson(const Json::Value& value);
    ~NodeWilliamson() override;

    void onCycleTick() override;
    void onInput(const NodeData* message, uint8_t input, uint8_t channel) override;

    // The charge level (percent) of corrected voltage `ufem` for this pack's reference.
    float getLoad(float ufem) const { return WilliamsonCharge::load(ufem, m_refid); }
    // True when `frame` is an answer of this pack.
    bool isOwnAnswer(const can_frame& frame) const;

    uint8_t batteryId() const { return m_batsel; }
    uint16_t refreshSeconds() const { return m_refresh; }

private:
    void sendRequest(uint8_t length);
    void storeAnswer(const can_frame& frame);
    void sendValues();
    std::string name(const char* value) const { return m_prefix + value; }

    uint32_t m_cycleCount = 0;
    uint16_t m_refresh = REFRESH_MIN;
    uint8_t m_batsel = 1;
    uint8_t m_refid = 0;
    std::string m_prefix;
    WilliamsonData m_data{};
};
