#pragma once
// "min" and "max" (deprecated, replaced by "moving_mean"): the element-wise
// minimum or maximum of the messages of the last T seconds, their values
// taken as floats and paired by name, written back into output 0's numeric
// values of the same names.

#include "nodes/Node.h"
#include "utils/math/FloatVector.h"

#include <ctime>
#include <deque>
#include <json/value.h>
#include <string>
#include <vector>

class NodeMinMax : public Node
{
public:
    enum MODE { MAX = 0, MIN = 1 };

    explicit NodeMinMax(const Json::Value& object);
    ~NodeMinMax() override = default;

    void onInput(const NodeData* message, uint8_t input, uint8_t channel) override;

private:
    struct DoubleDatedVector {
        timespec date;
        FloatVector v;
    };

    // Drops the entries older than the time range and gives the extreme of
    // the others for each of m_names.
    FloatVector extrema(const timespec& now);

    std::deque<DoubleDatedVector> m_dataBuffer;
    std::vector<std::string> m_names; // of output 0, from the first message
    bool m_once = false;
    uint64_t m_timeRangeSec = 0;
    MODE m_mode = MIN;
    timespec m_start{0, 0};
};
