#pragma once
// "display_bandg": shows graph values on B&G displays as user data channels.
// Every configured variable gets a channel definition (data type, decimals,
// short and long caption) on output 0, one per cycle from the tenth cycle on,
// then a 15 s pause before the next pass; at the value period the current
// values go out on outputs 1 to 4, 13 channels each, named by their channel.
// NMEA 2000 output nodes encode them (130833 and 130824); the node never
// touches the bus itself. The variables are walked in configuration order.

#include "nodes/Node.h"
#include "nodes/VariableOrigins.h"

#include <atomic>
#include <cstdint>
#include <json/value.h>
#include <string>
#include <unordered_map>
#include <vector>

class NodeDisplayBandG : public Node
{
public:
    static constexpr unsigned DEF_PERIOD_S = 15;
    static constexpr uint8_t OUT_PGN_130833 = 0;
    static constexpr uint8_t OUT_PGN_130824_1 = 1;
    static constexpr uint8_t OUT_PGN_130824_4 = 4;
    static constexpr size_t CHANNELS_PER_OUTPUT = 13;
    static constexpr size_t SHORT_CAPTION_BYTES = 8;
    static constexpr size_t LONG_CAPTION_BYTES = 16;
    // The largest period whose cycle count fits 16 bits.
    static constexpr double MAX_PERIOD_S = 6553.0;

    struct VariableInfo {
        std::string name;
        std::string channel;
        std::string longCaption;
        std::string shortCaption;
        int decimals = 0;
        float data = 0;
        bool initialized = false;
        // Written in the value walk under way.
        bool written = false;
    };

    explicit NodeDisplayBandG(const Json::Value& object);
    ~NodeDisplayBandG() override;

    void onCycleTick() override;
    void onInput(const NodeData* data, uint8_t input, uint8_t channel) override;
    void onTimeoutTriggerCb(bool input, uint16_t port) override;

    // The first `bytes` bytes of `text`, cut back to the last whole UTF-8
    // character so a display never gets half of one.
    static std::string cutCaption(const std::string& text, size_t bytes);

private:
    void configure(const Json::Value& object);
    // Under the node's mutex: whether a permanent ERROR stopped the node.
    bool stopped() const;
    void sendNextDefinition();
    void sendValues();

    // Set by the time-out callback, cleared by onInput, read by the cycle.
    std::atomic<bool> m_onTimeout{false};
    bool m_defSentOnce = false;
    uint16_t m_valueCount = 0;
    uint16_t m_defCount = 140;
    uint16_t m_nbValueCycle = 0;
    uint16_t m_nbDefCycle = DEF_PERIOD_S * 10;
    bool m_configured = false;
    std::string m_name;
    float m_valuePeriod = 0;
    // Configuration order; m_index finds a variable by name.
    std::vector<VariableInfo> m_variables;
    std::unordered_map<std::string, size_t> m_index;
    VariableOrigins m_channelMap;
    size_t m_itVarDef = 0;
};
