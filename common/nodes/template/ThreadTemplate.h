#pragma once
// The thread of a "template" node: declares its test values, then changes and
// sends them every PERIOD_MS on a drift-free schedule.

#include "nodes/Companion.h"
#include "utils/system/Thread.h"

#include <cstdint>
#include <string>

class NodeData;
class NodeDataValue;

class ThreadTemplate : public Companion, public Thread
{
public:
    static constexpr uint32_t PERIOD_MS = 10;
    static constexpr int PRIORITY = 7;
    static constexpr size_t STACK_SIZE = 1024 * 1024;
    // Numbered values per type: "testFloat", "testFloat1" ... "testFloat20".
    static constexpr int NUMBERED_VALUES = 20;

    ThreadTemplate(ThreadedNode* owner, const std::string& name);

    static constexpr int UNIT_VALUES = 12;

    // The values a turn writes, found once by name rather than at every turn.
    struct Values {
        NodeDataValue* angle360 = nullptr;
        NodeDataValue* angle180 = nullptr;
        NodeDataValue* testFloat[NUMBERED_VALUES + 1] = {};
        NodeDataValue* testInteger[NUMBERED_VALUES + 1] = {};
        NodeDataValue* testString[NUMBERED_VALUES + 1] = {};
        NodeDataValue* toggling = nullptr;
        NodeDataValue* units[UNIT_VALUES] = {};
    };

    // The test values with their first contents and units.
    static Values declareValues(NodeData& data);
    // Turn `turn` of the pattern: every value moves, some only every 3rd or
    // 20th turn.
    static void updateValues(const Values& values, uint32_t turn);

protected:
    void exec() override;
};
