#pragma once
// "anti_capsize": watches one value (heel, say) against thresholds that
// depend on the true wind angle range and the tack, and switches actuator
// outputs on when a threshold is passed.
//
// Input 0 carries the monitored value, input 1 the TWA, input 2 commands
// (on/off, range, tack, TWA limits). Output 0: status values, output 1: the
// current parameters, output k + 1: "Trigger Actuator k". A "Timer-" thread
// evaluates at "frequency" Hz (1 to 20); outputs 0 and 1 go out on a change
// or once a second, the actuator outputs at every run. The limits, the
// thresholds, the on/off switch and the range and tack selectors are
// dashboard values, saved in the configuration.
//
// Every configuration error is logged and the first one is the node's
// permanent ERROR; such a node has no dashboard values, runs no timer and
// ignores its commands.

#include "nodes/Node.h"
#include "nodes/OwnedTimer.h"
#include "nodes/UcDataValue.h"
#include "nodes/anti_capsize/AntiCapsizeRun.h"

#include <cstdint>
#include <json/value.h>
#include <memory>
#include <string>
#include <vector>

class NodeAntiCapsize : public Node
{
public:
    // Actuator k goes out on output k + 1, and a node has 255 outputs.
    static constexpr unsigned MAX_ACTUATORS = 253;

    struct ThresholdInfo {
        std::string name;
        float initValue = 0;
        float step = 0;
        float minValue = 0;
        float maxValue = 0;
        uint8_t portActuator = 0;
        uint8_t stbdActuator = 0;
        ScalarUcDataValue* ucThreshold = nullptr;
    };

    explicit NodeAntiCapsize(const Json::Value& object);
    ~NodeAntiCapsize() override;

    bool connect() override;
    void onStart() override;
    void onStop() override;
    void onInput(const NodeData* msg, uint8_t input, uint8_t channel) override;
    void onTimeoutTriggerCb(bool input, uint16_t port) override;

    static void timerCallback(void* arg);

    uint32_t timerPeriodUs() const { return m_timerPeriodUs; }
    const std::vector<uint8_t>& initialLimits() const { return m_InitialTwaLimitList; }

private:
    void configError(const std::string& text);
    void readSettings(const Json::Value& object);
    void readThresholds(const Json::Value& object);
    void validate();
    void initialOutputs();
    void run();
    // A command of input 2: -1 when absent, an Integer, a Float rounded,
    // anything else logged and 0.
    int command(const NodeData& msg, const std::string& name) const;

    bool m_configured = false;
    OwnedTimer m_timer;
    uint32_t m_timerPeriodUs = 0;

    BooleanUcDataValue* m_ucAntiCapsizeOn = nullptr;
    ScalarUcDataValue* m_ucTwaRangeSelected = nullptr;
    ScalarUcDataValue* m_ucTackSelected = nullptr;
    std::vector<ScalarUcDataValue*> m_ucTwaLimitList;

    uint8_t m_statusCycleCounter = 0;
    uint8_t m_paramCycleCounter = 0;

    float m_frequency = 0;
    uint8_t m_comparisonSign = 0;
    bool m_absoluteValue = false;
    uint8_t m_actuatorsNumber = 0;
    std::vector<std::string> m_twaRangeList;
    std::vector<uint8_t> m_InitialTwaLimitList;
    // Full numbers as written, checked before they are kept in 8 bits.
    std::vector<long> m_limitSettings;
    long m_actuatorsSetting = 0;
    std::vector<std::vector<ThresholdInfo>> m_thresholdLists;
    std::vector<std::string> m_twaLimitMappingList;

    std::string m_monitoredData_str, m_twa_str, m_antiCapsizeOn_str, m_twaRangeSelected_str, m_tackSelected_str;
    float m_monitoredData;
    float m_twa;

    std::unique_ptr<AntiCapsize::Run> m_run;
};
