#pragma once
// "debounce": boolean-like input variables become boolean outputs that follow
// the input only once it has held its new value for a set time, one delay
// for rising and one for falling edges, optionally inverted. Up to 100
// variables; a 10 ms "Timer-" thread completes the delayed edges.

#include "nodes/Node.h"
#include "nodes/OwnedTimer.h"

#include <cstdint>
#include <ctime>
#include <json/value.h>
#include <map>
#include <string>

class NodeDataValue;

class NodeDebounce : public Node
{
public:
    static constexpr uint8_t MAX_DEBOUNCES = 100;
    static constexpr uint32_t TIMER_PERIOD_MS = 10;

    struct DebounceInfo {
        std::string varName;
        std::string outName;
        uint32_t risingDelay = 0;  // ms
        uint32_t fallingDelay = 0; // ms
        bool invert = false;
        bool initialized = false;
        bool done = false;
        bool lastInputValue = false;
        bool edgeInProcess = false;
        timespec endOfDelay{0, 0};
    };

    explicit NodeDebounce(const Json::Value& object);
    ~NodeDebounce() override;

    bool connect() override;
    void onStart() override;
    void onStop() override;
    void onInput(const NodeData* msg, uint8_t input, uint8_t channel) override;
    static void timerCallback(void* node);

    uint8_t getNbDebounceVars() const { return m_nbDebounceVars; }
    const DebounceInfo& getDebounceInfo(uint8_t i) const { return m_debounceInfo[i]; }
    bool hasTimer() const { return m_timer.exists(); }

    // A text read as a boolean: the whole text, trimmed and ignoring case, is
    // one of "yes", "on", "enabled", "1" or "true".
    static bool textIsTrue(const std::string& text);
    // A delay setting in ms: a whole number, a negative one 0 and one past
    // 32 bits the 32-bit maximum; one that is no whole number puts the error
    // naming the key in `refused` (the first one kept) and reads 0.
    static uint32_t readDelay(const Json::Value& item, const char* key, std::string& refused);

private:
    bool allDone() const;
    bool checkIfOutputVariableUsedTwice(const std::string& out);
    // The input as a boolean; false in `ok` for a type that has none.
    static bool inputValue(const NodeDataValue& value, bool& ok);
    void writeOutput(DebounceInfo& info, bool debounced);

    bool m_once = false;
    uint8_t m_nbDebounceVars = 0;
    DebounceInfo m_debounceInfo[MAX_DEBOUNCES];
    std::map<std::string, uint8_t> m_channelMap;
    OwnedTimer m_timer;
};
