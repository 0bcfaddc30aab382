#pragma once
// "moving_mean": per chosen variable of its data input, one statistic (mean,
// variance, standard deviation, mean deviation, minimum, maximum, median,
// percentile, range, largest absolute value) over the values received in the
// last `window` seconds, dated by their arrival. Angles in degrees are
// unwrapped so that a heading near north averages near north. Variables,
// dynamic window inputs, the reset input, dashboard windows, export and
// apply-all mode follow VariableScheme.

#include "nodes/Node.h"
#include "nodes/VariableScheme.h"
#include "nodes/movingmean/MovingWindow.h"

#include <json/value.h>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class ScalarUcDataValue;

class NodeMovingMean : public Node, private VariableScheme::Client
{
public:
    typedef Statistic::Kind MovingModeType;
    static constexpr uint8_t DATA_INPUT = 0;
    static constexpr uint16_t MAX_MOVING_MEAN = VariableScheme::MAX_VARIABLES;
    static constexpr size_t MAX_SAMPLES = 30000;

    explicit NodeMovingMean(const Json::Value& object);
    ~NodeMovingMean() override;

    bool connect() override;
    void onInput(const NodeData* message, uint8_t input, uint8_t channel) override;
    void onCycleTick() override;

    // ---- Read by tests; each takes the node mutex ----
    size_t variables();
    // The current window of variable i, or the shared one in apply-all mode
    // (i ignored), in seconds.
    float window(size_t i);
    size_t samples(size_t i);
    uint16_t resetInput() const { return m_scheme.resetInput(); }

private:
    struct MovProInfo {
        MovingModeType processType = Statistic::AVERAGE;
        double centile = 0.5;
        float duration = 0;
        int initialDuration = 0;
        ScalarUcDataValue* ucDuration = nullptr;
        bool done = false;
        std::string name, outName;
        std::unique_ptr<MovingWindow> window;
        NodeDataValue* pDstResult = nullptr;
    };

    // ---- VariableScheme::Client ----
    size_t variableCount() const override { return m_vars.size(); }
    bool allDone() const override { return m_doneCount >= m_vars.size(); }
    bool offer(const std::string& name, const NodeDataValue& value) override;
    void addVariable(const std::string& name, const NodeDataValue& value) override;
    bool skip(const NodeDataValue& value) const override;

    bool readSettings(const Json::Value& object);
    void readApplyAll(const Json::Value& object);
    void readList(const Json::Value& list);
    // A window in whole seconds, 0 to 2147483647; another is the permanent
    // configuration error naming the key, and reads 0.
    int seconds(const Json::Value& object, const char* key);
    double readPercentile(const Json::Value& object, const char* key, std::string* text);
    void addSlot(MovProInfo&& v);

    void sample(MovProInfo& v, const NodeDataValue& value);
    void manageDynamicInput(const NodeData* message, uint16_t index);
    void manageResetInput(const NodeData* message);
    void setWindow(MovProInfo* v, float s);
    void updateFromUcData();
    void exportParams();

    VariableScheme m_scheme;
    std::vector<MovProInfo> m_vars;
    std::unordered_map<std::string, std::vector<uint16_t>> m_byName;
    size_t m_doneCount = 0;

    // The message being handled.
    uint64_t m_nowMs = 0;
    size_t m_sampleTotal = 0;
    bool m_sendData = false;
    bool m_once = false;

    // Apply-all set.
    MovingModeType m_processTypeAll = Statistic::AVERAGE;
    double m_centileAll = 0.5;
    float m_durationAll = 0;
    int m_initialDurationAll = 0;
    ScalarUcDataValue* m_ucDurationAll = nullptr;
    std::string m_suffixAll;
};
