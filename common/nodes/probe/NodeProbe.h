#pragma once
// "probe": a diagnostic tap that shows in the browser the messages arriving
// on it: group name, time stamp, arrival frequency and every value with its
// unit, as text. Nothing is recorded while no browser listens (no back end).
// By default ThreadProbes publishes each changed group every 300 ms;
// "fullspeed" publishes every message at once on the input thread.

#include "nodes/Node.h"
#include "nodes/NodeData.h"

#include <cstdint>
#include <ctime>
#include <json/value.h>
#include <pthread.h>
#include <string>
#include <unordered_map>

class NodeProbe : public Node
{
public:
    typedef void (*ProbeBackend)(const Json::Value& json);

    struct HistNodeData {
        NodeData nodeData;
        timespec old{0, 0};
        uint64_t elapse = 0; // us between the last two messages, 0 after the first
        bool sent = false;
    };
    // Keyed by the whole group identifier (groups without one by name), so
    // distinct groups never share an entry.
    typedef std::unordered_map<std::string, HistNodeData> HistNodeDataMap;

    explicit NodeProbe(const Json::Value& value);
    ~NodeProbe() override;

    void setBackend(ProbeBackend backend);
    void onInput(const NodeData* data, uint8_t input, uint8_t channel) override;
    // Hands the entries changed since the last call to the back end.
    void publish();
    bool logNodeInfo() override { return false; }
    bool isFullSpeed() const { return m_fullspeeed; }

    // The probe message for `data` with `elapse` us since the previous one.
    Json::Value buildMessage(const NodeData& data, uint64_t elapse) const;
    // "(<Hz> Hz)", or "(--.- Hz)" for 0.
    static std::string freqText(uint64_t elapse);
    // The value as text with its unit.
    static std::string valueText(const NodeDataValue& value);

private:
    static std::string keyOf(const NodeData& data);
    void callBackend(const Json::Value& message);

    bool m_once = false;
    bool m_fullspeeed = false;
    ProbeBackend m_probeBackend = nullptr;
    pthread_mutex_t m_backendMutex;
    HistNodeDataMap m_histNodeDataTable;
    pthread_mutex_t m_histNodeDataTableMutex;
};
