#pragma once
// "fail_safe": the same kind of data from several redundant sources, one
// per input port. Every message of an enabled input is judged with checks
// defined per variable (not a number, zero, empty, frozen, validity, range,
// outlier, presence, completeness); a filtered failure rate and those
// checks give each input a state (0 disabled, 1 valid, 7 on error). One
// active input, chosen automatically (the lowest valid one) or by hand
// through a selector, is forwarded on output 0, with a smooth ramp of chosen
// numeric values after a switch-over. Output 1 carries the status values,
// output 2 (with "debug") the failure rate and check flags of each input.
// With "addinput" the last port takes external selection and enable commands.
//
// A configuration error is the node's permanent ERROR: it deploys without
// dashboard values, so no input is ever enabled and nothing is forwarded.

#include "nodes/Node.h"
#include "nodes/UcDataValue.h"

#include <cstdint>
#include <ctime>
#include <json/value.h>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class NodeFailSafe : public Node
{
public:
    static constexpr uint16_t NAN_FLAG = 1;
    static constexpr uint16_t ZERO_FLAG = 2;
    static constexpr uint16_t EMPTY_FLAG = 4;
    static constexpr uint16_t FREEZE_FLAG = 8;
    static constexpr uint16_t VALIDITY_FLAG = 16;
    static constexpr uint16_t OOR_FLAG = 32;
    static constexpr uint16_t OUTLIER_FLAG = 64;
    static constexpr uint16_t IMCOMPLETE_FLAG = 128;
    static constexpr uint16_t PRESENCE_FLAG = 256;
    static constexpr uint16_t FILTER_MASK = 119;
    static constexpr uint16_t NON_FILTER_FLAGS = 392;
    // Data inputs at most: the per-port arrays hold them and the control port.
    static constexpr long MAX_DATA_INPUTS = 254;

    struct VarProperties {
        std::string outName;
        bool checkNan = false, checkZero = false, checkEmpty = false, checkFreeze = false, checkOor = false,
             checkOutlier = false, checkPresence = false, validityVar = false, validityInverted = false,
             smoothSwitching = false;
        float min = 0, max = 0, noiseVariance = 0, maxEvolution = 0, slope = 0, estim = 0, estimStdDev = 0;
    };

    explicit NodeFailSafe(const Json::Value& value);
    ~NodeFailSafe() override;

    bool connect() override;
    void onCycleTick() override;
    void onInput(const NodeData* pNodeData, uint8_t input, uint8_t channel) override;
    void onTimeoutTriggerCb(bool input, uint16_t port) override;
    void onTimeoutExitCb(bool, uint16_t) override {}

    // The check flags of one message of data port `input` stamped `now`;
    // feeds the outlier estimators. Under the node mutex.
    uint16_t checkInput(const NodeData* pNodeData, uint8_t input, const timespec& now);
    bool checkCompleteDictionnary(const NodeData* pNodeData) const;

    uint8_t nbInputs() const { return m_nbInputs; }
    const VarProperties* properties(const std::string& name) const
    {
        auto it = m_varPropMap.find(name);
        return it == m_varPropMap.end() ? nullptr : &it->second;
    }
    uint32_t freezeTimeMs() const { return m_freezeTimeMs; }
    float errRateLimHi() const { return m_errRateLimHi; }
    int errRateFilterCoef() const { return m_errRateFilterCoef; }

private:
    void configError(const std::string& text);
    // A number setting read as strtod reads its text; one that single
    // precision cannot hold is a configuration error naming the key (and
    // reads 0).
    float realSetting(const Json::Value& object, const char* key);
    void readChecks(const Json::Value& checks);
    void updateUserControllers(bool init, bool* pOneInputEnabled, bool* pOneInputSwitched);
    void updateStatus(bool oneInputEnabled, bool* pHasChanged = nullptr);
    void manageExtCtrlInput(const NodeData* pNodeData);
    void updateDataOutput(const NodeData* pNodeData, const timespec& now);
    void smoothSwitch(NodeDataValue& o, const NodeDataValue& v, float slope, const timespec& now);
    int readSelector() const;
    bool anyInputEnabled() const;

    bool m_configured = true;
    bool m_extControl = false;
    uint8_t m_extCtrlInput = 255;
    bool m_swMode = false, m_save = true, m_debug = false;
    uint32_t m_freezeTimeMs = 0;
    float m_errRateLimHi = 0.1f, m_errRateLimLo = 0.075f;
    int m_errRateFilterCoef = 10;
    bool m_rejectIncomplete = false;
    uint8_t m_nbInputs = 0;

    bool m_inputTimeOut[256] = {};
    std::string m_inputNames[256];
    uint8_t m_inputStates[256] = {};
    BooleanUcDataValue* m_ucEnableInputs[256] = {};
    bool m_enableInputs[256] = {};
    std::unique_ptr<NodeData[]> m_lastData;
    timespec m_lastTs[256] = {};
    float m_errRate[256] = {};
    bool m_errRateWasOnError[256] = {};

    std::vector<timespec> m_lastUnfreezedTs;
    std::vector<float> m_gap;

    std::unordered_map<std::string, VarProperties> m_varPropMap;
    std::string m_errMsg;

    ScalarUcDataValue* m_ucSelector = nullptr;
    std::string m_ucSelectorName;
    PredefValues m_ucSelectorPredefValues;
    uint8_t m_activeInput = 0;
    uint8_t m_firstInputEnabled = 0;
    bool m_once = false;
    uint8_t m_cycleCount = 0;
    bool m_wasAutoMode = true;
    bool m_filteringBadData = false;
    bool m_positionHasChanged = false;
    timespec m_lastPosChangeTs = {0, 0};
};
