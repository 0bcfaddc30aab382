#pragma once
// "varmux": gathers the variables of several upstream nodes into output 0,
// renamed through "variables" (or under their own names with "through"), and
// decides when output 0 is sent. Input 0 drives the sends, the other inputs
// only contribute values. "period" chooses the timing: "none", a number of
// milliseconds (a timer thread up to 200 ms, engine ticks above), "fastest"
// (every input-0 message) or "slowest"/"slowestsafe" (once every wire of
// input 0 delivered, with safety sends when a wire goes quiet); "policy"
// adds or withholds sends by whether values were refreshed or changed.
//
// Received values are held back until a send copies them to output 0, so
// output 0 (and what the web pages show of it) is always what was sent last.

#include "nodes/Node.h"
#include "nodes/NodeDataValue.h"
#include "nodes/VariableOrigins.h"
#include "utils/system/InterruptibleSleeper.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <json/value.h>
#include <string>
#include <unordered_map>

class ThreadConsumer;
class ThreadTimer;

class NodeVarMux : public Node
{
public:
    enum Policy : uint8_t { STD = 0, ONLY_IF_REFRESHED = 1, NOW_IF_REFRESHED = 2, ONLY_IF_CHANGED = 3, NOW_IF_CHANGED = 4 };
    enum class Mode : uint8_t { INVALID, NONE, FASTEST, SLOWEST, PERIODIC };
    // Longest period served by the node's own timer; longer ones count ticks.
    static constexpr uint32_t MAX_TIMER_PERIOD_MS = 200;
    static constexpr uint32_t CYCLE_MS = 100;

    explicit NodeVarMux(const Json::Value& object);
    ~NodeVarMux() override;

    bool connect() override;
    void onStart() override;
    void onStop() override;
    uint8_t reserveChannel(uint8_t input) override;
    void onInput(const NodeData* data, uint8_t input, uint8_t channel) override;
    void onCycleTick() override;
    void onTimeoutTriggerCb(bool input, uint16_t port) override;

    // The timer's callback: periodicSend of the node `arg` (nothing for null).
    static void timerCallback(void* arg);
    void periodicSend();
    // The safety net of the "slowest" modes, once per post to the consumer.
    void delaySend();

    Mode mode() const { return m_mode; }
    Policy policy() const { return m_policy; }
    uint32_t periodMs() const { return m_periodMs; }
    bool hasTimer() const { return m_pThreadTimer != nullptr; }
    bool hasConsumer() const { return m_pThreadConsumer != nullptr; }
    // Calls of periodicSend so far, sent or not.
    uint64_t periodicTurns() const { return m_periodicTurns.load(); }
    // Messages handled by onInput so far.
    uint64_t messagesHandled() const { return m_messagesHandled.load(); }

private:
    struct Held {
        NodeDataValue value;
        bool fresh = false; // received since the last send
    };

    void handleInput(const NodeData* data, uint8_t input, uint8_t channel);
    bool readPeriod(const std::string& text);
    bool readPolicy(const Json::Value& object, const std::string& period);
    void readMapping(const Json::Value& object);
    // Copies the values received since the last send to output 0 and sends it.
    void sendOutput();
    bool sentSince(const timespec& ts) const;
    void endThreads();

    Mode m_mode = Mode::INVALID;
    bool m_once = false;
    bool m_through = true;
    bool m_disableChecks = false;
    Policy m_policy = STD;
    bool m_checkChange = false;
    bool m_dataRefreshed = false;
    bool m_dataChanged = false;
    std::atomic<bool> m_onTimeout{false};
    uint32_t m_periodMs = 0;
    uint32_t m_cycleCount = 0;
    uint64_t m_waitMask = 0;
    uint64_t m_recvMask = 0;
    // Where each name first came from: input and channel.
    VariableOrigins m_origins;
    std::unordered_map<std::string, std::string> m_outNameMap;
    std::unordered_map<std::string, Held> m_held;

    ThreadTimer* m_pThreadTimer = nullptr;
    ThreadConsumer* m_pThreadConsumer = nullptr;
    InterruptibleSleeper m_sleeper;
    std::atomic<bool> m_stopping{false};
    bool m_delaySendInitialized = false;
    bool m_isLastSendStd = false;
    timespec m_lastTs{0, 0};
    uint64_t m_sendPeriodUs = 0;
    std::atomic<uint64_t> m_periodicTurns{0};
    std::atomic<uint64_t> m_messagesHandled{0};
};
