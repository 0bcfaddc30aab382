#pragma once
// "tick": a clock source. Sends "count", "frequency" and "period" on output 0
// every "periodms" milliseconds: periods of 200 ms and below from a real-time
// thread of its own, longer ones on the engine's 100 ms cycle.

#include "nodes/ThreadedNode.h"

#include <cstdint>
#include <ctime>

class ThreadTick;

class NodeTick : public ThreadedNode
{
public:
    static constexpr uint32_t DEFAULT_PERIOD_MS = 20;
    // Longest period served by the node's own thread.
    static constexpr uint32_t MAX_THREAD_PERIOD_MS = 200;
    // The cycle path counts 100 ms cycles in 8 bits.
    static constexpr uint32_t MAX_PERIOD_MS = 25500;

    explicit NodeTick(const Json::Value& object);
    ~NodeTick() override;

    bool connect() override;
    void onStart() override;
    void onStop() override;
    void onCycleTick() override;
    void onInput(const NodeData*, uint8_t, uint8_t) override {}

    uint32_t getPeriod() const { return m_period; }
    bool hasThread() const { return m_pThreadTick != nullptr; }

    // One tick into `data`: `count` advanced (back to 0 past INT32_MAX) and
    // written as "count", with "frequency" (Hz) and "period" (ms) from the
    // measured interval since the previous tick.
    static void writeTick(NodeData& data, uint32_t& count, uint32_t intervalUs);

private:
    bool m_once = false;
    bool m_send_once = false;
    bool m_validPeriod = true;
    uint32_t m_period = DEFAULT_PERIOD_MS;
    ThreadTick* m_pThreadTick = nullptr;
    uint8_t m_cycleCount = 0;
    uint32_t m_count = 0;
    timespec m_lastNow{};
};
