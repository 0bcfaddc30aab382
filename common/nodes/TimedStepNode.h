#pragma once
// A node that works in steps at the rate of its "frequency" setting (Hz), a
// 20 ms "Timer-" thread divided down: a step every round((1 / f) / 20 ms)
// ticks, every tick above 50 Hz. A frequency that is absent, not a number,
// not positive, or so low that the tick count leaves 32 bits is refused with
// a permanent ERROR naming "frequency", and no timer runs.

#include "nodes/Node.h"
#include "utils/system/ThreadTimer.h"

#include <cstdint>
#include <json/value.h>
#include <string>

class TimedStepNode : public Node
{
public:
    static constexpr uint32_t TIMER_PERIOD_US = 20000;

    explicit TimedStepNode(const Json::Value& object);
    ~TimedStepNode() override;

    bool connect() override;
    void onStart() override;
    void onStop() override;
    static void timerCallback(void* self);

    bool validFrequency() const { return m_validFrequency; }
    uint32_t ticksPerStep() const { return m_nbCycle; }
    bool hasTimer() const { return m_pThreadTimer != nullptr; }
    struct Counts {
        uint64_t ticks = 0;    // timer ticks since the start
        uint64_t sends = 0;    // steps that sent
        uint64_t lastSend = 0; // the tick of the last send, 0 before any
    };
    // Read together, under the node mutex.
    Counts counts();

protected:
    // One step, under the node mutex; true when it sent.
    virtual bool step() = 0;

    float m_frequency = 0;
    float m_period = 0;

private:
    bool m_validFrequency = false;
    uint32_t m_cycleCount = 0;
    uint32_t m_nbCycle = 0;
    Counts m_counts;
    ThreadTimer* m_pThreadTimer = nullptr;
};
