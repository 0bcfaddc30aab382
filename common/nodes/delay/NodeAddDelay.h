#pragma once
// "add_delay": re-sends each message of data input i on output i once the
// delay has passed since its sender stamped it. n = "nbio" data ports; input
// n takes a new "Delay" (s), input n + 1 a "Reset" (Boolean) back to the
// configured delay; output n publishes "Delay" with "isexportparams".
// Messages are copied by value into a queue that the "Consumer-" thread
// empties one per received message; a full queue (nbio x 60000) lets the
// waiting message leave early rather than dropping any.

#include "nodes/Node.h"
#include "nodes/OwnedConsumer.h"
#include "nodes/NodeDataValue.h"
#include "utils/system/InterruptibleSleeper.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <json/value.h>
#include <string>
#include <vector>

class ScalarUcDataValue;

class NodeAddDelay : public Node
{
public:
    static constexpr uint32_t m_FIFO_MAX_SIZE_PER_INPUT = 60000;
    // The control and reset inputs n and n + 1 are 8-bit port numbers.
    static constexpr int MAX_NBIO = 254;

    struct InputElement {
        std::string m_name;
        DataValue::DataType m_type;
        ValueUnion m_value;
        PhysicalUnit::UNIT m_unit;
    };
    struct ArchivedInput {
        uint8_t inputIdx;
        timespec receptionTime;
        std::vector<InputElement> inputElements;
    };

    explicit NodeAddDelay(const Json::Value& object);
    ~NodeAddDelay() override;

    bool connect() override;
    void onStop() override;
    void onInput(const NodeData* msg, uint8_t input, uint8_t channel) override;
    void onCycleTick() override;

    // Seconds to whole microseconds, saturated: NaN and negatives give 0,
    // anything past 32 bits the 32-bit maximum.
    static uint32_t secondsToUs(double seconds);

    // Read under the node mutex.
    uint32_t getDelayUs();
    size_t queued();
    int getNbio() const { return m_nbio; }
    bool hasConsumer() const { return m_consumer.exists(); }
    // Messages sent on data outputs, and messages consumed in all.
    uint64_t sentCount() const { return m_sent.load(std::memory_order_acquire); }
    uint64_t consumedCount() const { return m_consumed.load(std::memory_order_acquire); }

private:
    void delaySend();
    // With the node mutex held; releases it while sleeping.
    void sleepUntilSend(const timespec& receptionTime);
    bool sendData(const std::vector<InputElement>& elements, uint8_t output);
    void sendParams();
    void setDelayUs(uint32_t us);
    void resetDelay();
    void updateDelayFromWebApp();
    bool isFifoFull() const;
    static bool copyIn(const NodeDataValue& value, InputElement& element);

    OwnedConsumer m_consumer;
    bool m_once = false;
    uint32_t m_fifoMaxSize = 0;
    uint32_t m_initialDelayUs = 0;
    uint32_t m_delayUs = 0;
    int m_nbio = 0;
    bool m_validNbio = false;
    bool m_isWebApp = false;
    float m_webAppMin = 0, m_webAppMax = 0, m_webAppStep = 0;
    bool m_isParamsOutput = false;
    uint8_t m_cycleCount = 0;
    std::deque<ArchivedInput> m_fifoData;
    ScalarUcDataValue* m_scalarUcDataValue = nullptr;
    InterruptibleSleeper m_sleeper;
    // The waiting message must leave at once (queue overflow).
    bool m_sendNow = false;
    std::atomic<bool> m_stopping{false};
    std::atomic<uint64_t> m_sent{0};
    std::atomic<uint64_t> m_consumed{0};
};
