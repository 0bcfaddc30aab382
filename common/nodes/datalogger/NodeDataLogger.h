#pragma once
// "datalogger": the entry of recording. Every value reaching input 0 is
// declared once to the recording thread (again after each start of
// recording) and then recorded whenever it moved, at its acquisition
// decimals, from the last value of that variable queued for recording. With
// "freq_limit" the latest values of each group are kept and pushed once per
// period by a "Timer-" thread. A boolean on input 1 starts and stops
// recording for the whole unit. Output 0 holds the recording statistics
// (never sent on wires); the node lists the variables it declared for the
// web pages (/api/v1/datalogger).
//
// The first datalogger built also drives the periodic flush of the
// recording and, on every engine tick, the pace of the cloud export.
//
// With "enable_cloud" the same values (those named in "vars", else all) also
// go to the cloud export with the periods of the "cloud-config" node named in
// "cloudconfig"; output 0 then also holds "Buffer usage cloud" and "Nb
// Variables cloud".

#include "nodes/KnownVariables.h"
#include "nodes/Node.h"
#include "nodes/OwnedTimer.h"
#include "nodes/cloud/ThreadCloud.h"
#include "nodes/datalogger/ThreadDataLogger.h"
#include "physical_unit_c.h"

#include <cstdint>
#include <ctime>
#include <json/value.h>
#include <linux/can.h>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class NodeDataLogger : public Node
{
public:
    static constexpr uint8_t DATA_INPUT = 0;
    static constexpr uint8_t ENABLE_INPUT = 1;
    static constexpr uint8_t DEFAULT_DECIMALS = 5;
    static constexpr uint16_t NB_CHANNELS = 256;
    static constexpr uint8_t STATS_TICKS = 20; // engine ticks of 100 ms
    static constexpr uint8_t RATE_WINDOW = 100; // messages per rate estimate

    explicit NodeDataLogger(const Json::Value& object);
    ~NodeDataLogger() override;

    bool connect() override;
    void onStart() override;
    void onStop() override;
    void onInput(const NodeData* data, uint8_t input, uint8_t channel) override;
    void onCycleTick() override;

    // [{"name": group.variable, "unit": symbol}] for every declaration made,
    // newest first; from any thread (the web server's workers).
    Json::Value getKnownVariables() { return m_knownData.toJson(); }

    // Registered with the recording thread: runs before each start of
    // recording, so that every variable is declared again into the new file.
    static void resetAction(void* node);
    // Rate-limited mode: pushes the groups that received values.
    static void timerCallback(void* node);

    uint8_t dataloggerId() const { return m_nodeDataLoggerId; }

private:
    // What the node remembers of one variable (by global variable id).
    union RawValue {
        bool b;
        int32_t i;
        float f;
        double d;
        char s[32];
        can_frame cf;
        timespec ts;
    };
    struct VarRef {
        uint32_t epoch = 0; // declared in this recording epoch (0: never)
        uint8_t declaredType = 0;
        uint8_t decimals = 0;
        bool hasValue = false; // a value was queued for recording
        uint8_t valueType = 0; // type of that value as it arrived
        RawValue value{};
    };
    // A value or declaration of the batch being built, applied to its
    // reference once the batch is queued.
    struct PendingValue {
        uint16_t varId;
        uint8_t type;
        RawValue value;
    };
    struct PendingDecl {
        uint16_t varId;
        uint8_t type;
        uint8_t decimals;
        PhysicalUnit::UNIT unit;
        std::string fullName;
    };
    struct IncomingFreqData {
        timespec ts_last{0, 0};
        float estimate = 0.0f;
        uint8_t cpt = 0;
    };

    void readSettings(const Json::Value& object);
    void onEnableInput(const NodeData* data);
    // Builds the batches of one group's message against the references.
    void groupProcedure(const NodeData& msg, const timespec& batchTime);
    void addValue(const NodeDataValue& v, uint16_t varId, uint16_t groupId, uint8_t declaredType);
    bool pushBatches();
    void commitBatches(bool declared, bool valuesQueued);
    void clearBatches();
    uint8_t decimalsOf(const std::string& name) const;
    // The cloud export's value of `v` (its own type) and, for a variable
    // seen for the first time, its definition.
    bool wantedByCloud(const std::string& groupName, const std::string& varName) const;
    bool addCloudValue(const NodeDataValue& v, uint16_t varId, uint16_t groupId);
    void addCloudDef(const NodeDataValue& v, uint16_t varId, uint16_t groupId, const std::string& groupName,
                     const std::string& varName, uint8_t decimals);
    void incomingMaxFreqEstimate(uint8_t channel, const timespec& now);
    void statistics();

    // Settings.
    bool m_fullLog = true;
    uint8_t m_defaultDecAcquisition = DEFAULT_DECIMALS;
    std::map<std::string, uint8_t> m_specificDecAcqMap;
    uint16_t m_elapseLimitMs = 0;

    bool m_datalogEnabled = true;
    uint8_t m_cycleCount = 0;
    uint64_t m_lastWritten = 0;
    timespec m_lastStats{0, 0};

    // Change detection; the epoch moves on at each reset action.
    uint32_t m_epoch = 1;
    std::vector<VarRef> m_refs;
    // Rate-limited mode: the latest values of each group, and which groups
    // have some waiting.
    std::vector<std::unique_ptr<NodeData>> m_dataToSend;
    std::vector<bool> m_grIdToSend;

    IncomingFreqData m_incomingFreqData[NB_CHANNELS];

    // The batches being built, sized for the most a message can hold.
    std::unique_ptr<ThreadDataLogger::VarDeclarationArray> m_tmpDefArray;
    std::unique_ptr<ThreadDataLogger::SingleDataArray> m_tmpDataArray;
    std::vector<PendingValue> m_pendingValues;
    std::vector<PendingDecl> m_pendingDecls;
    // The cloud export's, beside them.
    std::unique_ptr<ThreadCloud::PackedDefArray> m_tmpCloudDefArray;
    std::unique_ptr<ThreadCloud::PackedValuesArray> m_tmpCloudValuesArray;

    // Cloud export.
    bool m_cloudActivated = false;
    std::string m_cloudConfName;
    bool m_cloudWantedAllVars = true;
    std::set<std::string> m_cloudWantedVars; // full names: group "." variable

    KnownVariables m_knownData{"NodeDataLogger"};

    OwnedTimer m_timer;
    bool m_resetRegistered = false;

    uint8_t m_nodeDataLoggerId = 0;
    static uint8_t m_nodeDataLoggerCnt;
    static unsigned m_liveNodes;
};
