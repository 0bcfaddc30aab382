#pragma once
// "pid": regulates one quantity with a Pid. Target on input 0, measured
// value on input 1, optional command feedback, tuning, reset and feedforward
// ports; a "Timer-" thread steps the regulator at "frequency" and sends the
// command (output 0) and the observables (output 1); a "TimerParams-" thread
// polls the dashboard every 100 ms and sends the parameters (output 2).
// Gains, limits and deadbands can be changed at run time, as raw values or as
// levels (factors of the configured gains), from the tuning port and from
// saved dashboard values.

#include "nodes/NodeInputManager.h"
#include "nodes/PID/Pid.h"
#include "nodes/StateManagement.h"
#include "nodes/ThreadedNode.h"
#include "physical_unit_c.h"

#include <json/value.h>
#include <memory>
#include <string>
#include <vector>

class ThreadTimer;

class NodePid : public ThreadedNode
{
public:
    enum PidType { Parallel = 0, Standard = 1, ZeroPlacement = 2 };
    static const float m_levels[10];

    explicit NodePid(const Json::Value& object);
    ~NodePid() override;

    bool connect() override;
    void onStart() override;
    void onStop() override;
    void onInput(const NodeData* data, uint8_t input, uint8_t channel) override;
    void onTimeoutTriggerCb(bool isInput, uint16_t n) override;
    void onTimeoutExitCb(bool isInput, uint16_t n) override;

    // Levels 1 to 9 applied to the configured gains; false, nothing changed,
    // when refused.
    bool setLevels(float p, float i, float d);
    static bool isModuloDegrees(PhysicalUnit::UNIT unit);

    // For checks: the regulator (null when the node refused its settings) and
    // the input numbers of the optional ports (-1 when absent).
    const Pid* pid() const { return m_pPid.get(); }
    struct Ports {
        int ref, fb, cmdFeedback, tuning, reset, feedforward;
    };
    Ports ports() const;
    float period() const { return m_period; }
    struct Counts {
        uint64_t cycles = 0;   // regulation cycles run
        uint64_t commands = 0; // commands sent
    };
    // Read together, under the node mutex.
    Counts counts();

private:
    using FloatMgr = std::shared_ptr<NodeInputManagerFloat>;
    using BoolMgr = std::shared_ptr<NodeInputManagerBool>;
    struct FloatParam {
        std::string name;
        float initial;
        FloatMgr mgr;
    };
    struct BoolParam {
        std::string name;
        bool initial;
        BoolMgr mgr;
    };
    struct Connectors {
        std::vector<FloatMgr> reference, feedback, commandFeedback;
        std::vector<FloatParam> tuning;
        std::vector<BoolParam> tuningEnable;
    };
    struct Inputs {
        Connectors connectors;
        FloatMgr pRef, pRefDot, pFeedback, pFeedbackDot, pCommandFeedback;
        BoolMgr pEnableP, pEnableI, pEnableD, pSetIntegral;
        FloatMgr pIntegralValue, pKb, pN, pOutMin, pOutMax, pErrMin, pErrMax, pErrDotMin, pErrDotMax;
        FloatMgr pPLevel, pILevel, pDLevel, pKp, pKi, pKd, pKs, pTi, pTd, pKz, pTaui, pTaud;
        BoolMgr pReset;
        FloatMgr pFeedforward;
    };
    struct Mapping {
        std::string ref, refDot, feedback, feedbackDot, command, commandFeedback, feedforward;
    };
    struct Checks {
        std::shared_ptr<StateCheck> freshFeedback, freshCmdFeedback, velFilterRatioOk, errLimitsOk, errDotLimitsOk,
            outLimitsOk, pidGainsOk, finiteCommand, kbOk;
    };

    bool readPeriod(const Json::Value& object);
    Pid::Options readOptions(const Json::Value& object);
    void makeInputs();
    void makeTuning(const Json::Value& object, const Pid::Options& options);
    // A float tuning parameter: input of the tuning port with "isgaincontrol",
    // saved dashboard value with "iswebapp" (range from minKey/maxKey, or the
    // fixed level range when minKey is null). Without either key the range
    // is derived from the initial value and the name is added to `rangeless`.
    void floatParam(const Json::Value& object, FloatMgr& mgr, const std::string& name, float initial,
                    const char* minKey, const char* maxKey, bool raiseMax, std::string* rangeless = nullptr);
    void boolParam(BoolMgr& mgr, const std::string& name, bool initial, bool isEnable);

    static void pidUpdateCb(void* self);
    static void paramsCb(void* self);
    void pidUpdate();
    void timerParamsCallback();
    void updatePidTuning();
    void updatePair(const FloatMgr& a, const FloatMgr& b, bool (Pid::*setter)(float, float),
                    StateCheck& check, const char* reason);
    void updateGainIfChanged();
    void applyReset();
    void sendCommandAndObservables();
    void sendParameters();

    PidType m_pidType = Parallel;
    std::unique_ptr<Pid> m_pPid;
    float m_pLevel = 5, m_iLevel = 5, m_dLevel = 5;
    bool m_isTables = false, m_isGainControl = false, m_isFeedforward = false, m_isWebApp = false;
    bool m_isCmdFeedback = false, m_isExportParams = false;
    int m_refInputIdx = -1, m_fbInputIdx = -1, m_cmdFeedbackInputIdx = -1, m_tuningInputIdx = -1,
        m_resetInputIdx = -1, m_feedforwardInputIdx = -1;
    ThreadTimer* m_pThreadTimer = nullptr;
    ThreadTimer* m_pThreadTimerParams = nullptr;
    StateManagement m_stateManagement;
    Checks m_checks;
    Inputs m_inputs;
    Mapping m_mapping;
    bool m_valid = false;
    float m_period = 1;
    // The configured gains in the node's form, for levels and "Reset".
    float m_confGains[3] = {0, 0, 0};
    Counts m_counts;
    bool m_hasUnitCommand = false;
    PhysicalUnit::UNIT m_unitCommand = PhysicalUnit::UNSET;
};
