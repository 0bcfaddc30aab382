#pragma once
// "cloud-config": the three periods of the cloud export, as saved dashboard
// values the user may change while the unit runs: "Sampling" (ms between two
// high-definition writes), "Div factor" (one low-definition write every that
// many) and "Sending" (s between two file sets). The export reads them when it
// starts and again at every new file set. No inputs in use, no outputs; a
// datalogger names it by its id in "cloudconfig". Only one may exist.
//
// Settings "samp_period", "divfactor" and "send_period" are decimal texts:
// missing, 0 or not a number is a permanent ERROR naming the key; a value
// outside the dashboard's range is clamped to it with a permanent WARNING.

#include "nodes/Node.h"

#include <atomic>
#include <cstdint>
#include <json/value.h>

class ScalarUcDataValue;

class NodeCloudConfig : public Node
{
public:
    static constexpr uint8_t MAX_CLOUD_CONFIG = 1;
    static constexpr const char* CONFLICT = "Conflicting Cloud config detected";

    // One period: its setting, its dashboard value and the dashboard's range.
    struct Period {
        const char* key;
        const char* ucName;
        int32_t min;
        int32_t max;
        int32_t step;
    };
    static const Period SAMPLING;   // ms
    static const Period DIV_FACTOR; // HD writes per LD write
    static const Period SENDING;    // s

    explicit NodeCloudConfig(const Json::Value& object);
    ~NodeCloudConfig() override;

    bool connect() override;
    void onInput(const NodeData*, uint8_t, uint8_t) override {}
    void onCycleTick() override;

    // The dashboard value when there is one and it lies in its range, else
    // the last good value (the setting at first). Any thread.
    uint16_t getSampPeriodMs();
    uint8_t getDivFactor();
    uint16_t getSendPeriodS();

    // Configured, and the one instance.
    bool isInitialised() const { return m_initSuccess; }
    static NodeCloudConfig* getInstance();

private:
    int32_t current(const Period& p, ScalarUcDataValue* uc, std::atomic<int32_t>& stored);

    std::atomic<int32_t> m_sampPeriodMsec{0};
    std::atomic<int32_t> m_divFactor{0};
    std::atomic<int32_t> m_sendPeriodS{0};
    bool m_initSuccess = false;
    bool m_once = false;
    ScalarUcDataValue* m_ucSampling = nullptr;
    ScalarUcDataValue* m_ucDivFactor = nullptr;
    ScalarUcDataValue* m_ucSending = nullptr;

    static std::atomic<uint8_t> m_nodeCloudConfigCnt;
    static std::atomic<NodeCloudConfig*> m_pInstance[MAX_CLOUD_CONFIG];
};
