#pragma once
// The thread of a "tick" node with a short period: wakes every period (each
// deadline counted from the actual wake-up) and sends one tick.

#include "nodes/Companion.h"
#include "utils/system/Thread.h"

#include <cstdint>
#include <string>

class ThreadTick : public Companion, public Thread
{
public:
    static constexpr int PRIORITY = 7;

    ThreadTick(ThreadedNode* owner, const std::string& name, uint32_t periodMs);

    uint32_t getCount() const { return m_count; }

protected:
    void exec() override;

private:
    std::string m_name;
    uint32_t m_count = 0;
    // Period in microseconds, less the usual wake-up latency.
    uint32_t m_period;
};
