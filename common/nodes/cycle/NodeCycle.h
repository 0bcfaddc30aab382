#pragma once
// "cycle": a slow boolean pulse train. Once triggered (input 0) the signal on
// output 0 is true for "DutyCycle" % of each "Period" (s), for
// "MaxRepetition" periods (0: no end); idle, false is repeated every 10 s.
// The three are saved dashboard values, also set from input 1 and restored
// by a rising "Reset" on input 2, and published on output 1. A "Timer-"
// thread ticks every 100 ms, or 10 ms with "highres".

#include "nodes/Node.h"
#include "nodes/OwnedTimer.h"

#include <cstdint>
#include <json/value.h>
#include <string>
#include <vector>

class ScalarUcDataValue;

class NodeCycle : public Node
{
public:
    static constexpr uint8_t CYCLE_TRIGGER_INPUT = 0;
    static constexpr uint8_t CYCLE_EXT_CONTROL_INPUT = 1;
    static constexpr uint8_t CYCLE_RESET_INPUT = 2;
    static constexpr uint8_t CYCLE_SIGNAL_OUTPUT = 0;
    static constexpr uint8_t CYCLE_PARAMETERS_OUTPUT = 1;
    static constexpr uint32_t CYCLE_TIMER_PERIOD_MS = 100;
    static constexpr uint32_t CYCLE_TIMER_PERIOD_MS_HIGHRES = 10;
    static constexpr uint32_t IDLE_REPEAT_MS = 10000;

    explicit NodeCycle(const Json::Value& object);
    ~NodeCycle() override;

    bool connect() override;
    void onStart() override;
    void onStop() override;
    void onInput(const NodeData* msg, uint8_t input, uint8_t channel) override;
    static void timerCallback(void* node);

    bool hasTimer() const { return m_timer.exists(); }
    uint32_t timerPeriodMs() const { return m_highResolution ? CYCLE_TIMER_PERIOD_MS_HIGHRES : CYCLE_TIMER_PERIOD_MS; }
    // Timer ticks worked since the start, and the signal sends with the
    // tick that made them (the first 1000), read under the node mutex.
    struct Sent {
        uint64_t tick;
        bool on;
    };
    uint64_t ticks();
    std::vector<Sent> sends();

private:
    void tick();
    void sendSignal(bool on);
    void sendParameters();
    // A dashboard value as an integer; `fallback` when it was not declared.
    static int ucInt(const ScalarUcDataValue* uc, int fallback);

    uint16_t m_initialPeriodSec = 0;
    uint8_t m_initialDutyCycle = 0;
    uint8_t m_initialMaxRepetition = 0;
    bool m_highResolution = false;
    bool m_complete = false;
    std::string m_outdataname;
    ScalarUcDataValue* m_ucPeriodSec = nullptr;
    ScalarUcDataValue* m_ucDutyCycle = nullptr;
    ScalarUcDataValue* m_ucMaxRepetition = nullptr;
    OwnedTimer m_timer;
    bool m_once = false;
    bool m_prevTriggerVal = false;
    bool m_prevResetVal = false;
    bool m_execSignal = false;
    uint16_t m_activeCllbckCnt = 0;
    uint8_t m_nbRepetition = 0;
    uint16_t m_idleCllbckCnt = 0;
    bool m_prevOutputVal = false;
    uint64_t m_ticks = 0;
    std::vector<Sent> m_sends;
};
