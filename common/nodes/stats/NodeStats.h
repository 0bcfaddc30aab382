#pragma once
// "stats": statistics across the numeric values of each message, as if the
// message were one sample of a population: up to 16 processes (mean,
// standard deviation, mean deviation, variance, minimum, maximum, median,
// percentile, range, largest absolute value, sum), each one output value,
// and for the extremes the names of the values holding them. No history:
// each message is computed and sent on its own.

#include "nodes/Node.h"
#include "utils/math/Statistic.h"

#include <json/value.h>
#include <string>
#include <vector>

class NodeStats : public Node
{
public:
    typedef Statistic::Kind ProcessType;
    static constexpr uint8_t MAX_STATS = 16;

    explicit NodeStats(const Json::Value& object);
    ~NodeStats() override = default;

    void onInput(const NodeData* message, uint8_t input, uint8_t channel) override;

private:
    struct ProInfo {
        ProcessType processType = Statistic::AVERAGE;
        std::string outName;
        double centile = 0.5;
    };
    struct Entry {
        double x;
        const std::string* name; // into the message being handled
    };

    void readList(const Json::Value& list);
    void writeResult(const ProInfo& p, const std::vector<Entry>& values, PhysicalUnit::UNIT unit);

    std::vector<ProInfo> m_proInfo;
    bool m_needOrderedList = false;
    bool m_once = false;
    std::vector<double> m_sorted;
};
