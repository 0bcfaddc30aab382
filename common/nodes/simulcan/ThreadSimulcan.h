#pragma once
// The thread of a "simulcan" node: one standard frame with the bytes 00 to 07
// every 20 ms on absolute deadlines, walking a fixed list of identifiers.

#include "nodes/Companion.h"
#include "utils/system/Thread.h"

#include <cstdint>
#include <string>

class ThreadSimulcan : public Companion, public Thread
{
public:
    static constexpr int PRIORITY = 7;
    static constexpr uint32_t PERIOD_US = 20000;

    ThreadSimulcan(ThreadedNode* owner, const std::string& name);

    // The identifier sent at step k of the list, and the step after it.
    static uint32_t identifier(uint8_t k, uint8_t& next);

protected:
    void exec() override;
};
