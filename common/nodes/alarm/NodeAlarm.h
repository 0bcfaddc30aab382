#pragma once
// "alarm": the program-wide counts of values in alarm and in warning for one
// severity ("severity", 0 for all of them) as wire values, and their
// acknowledgement by a rising edge of a boolean input.
//
// Output 0: "alarm" (any in alarm) and "alarmNb"; output 1: "warning" and
// "warningNb". The node publishes every second engine cycle; its node index
// staggers the first publication. A severity outside 0 to 12 is a permanent
// configuration error: such a node publishes and acknowledges nothing.

#include "nodes/AlarmInfo.h"
#include "nodes/Node.h"

#include <cstdint>

class NodeAlarm : public Node
{
public:
    static constexpr const char* BAD_SEVERITY = "Configuration error: severity must be 0 to 12";
    static constexpr const char* NOT_BOOLEAN = "Only boolean are allowed at Acknowledge input";

    explicit NodeAlarm(const Json::Value& object);
    ~NodeAlarm() override;

    void onCycleTick() override;
    void onInput(const NodeData* message, uint8_t input, uint8_t channel) override;

    AlarmInfo::SEVERITY severity() const { return m_severity; }

private:
    void publish();

    bool m_configured = false;
    bool m_once = false;
    bool m_prevAckVal = false;
    uint8_t m_cycleCount = 0;
    AlarmInfo::SEVERITY m_severity = AlarmInfo::ANY;
};
