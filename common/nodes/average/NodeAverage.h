#pragma once
// "average" (deprecated, replaced by "moving_mean"): the element-wise mean of
// the last N messages, their values taken as floats and paired by name,
// written back into output 0's numeric values of the same names.

#include "nodes/Node.h"
#include "utils/math/FloatVector.h"

#include <deque>
#include <json/value.h>
#include <string>
#include <vector>

class NodeAverage : public Node
{
public:
    explicit NodeAverage(const Json::Value& object);
    ~NodeAverage() override = default;

    void onInput(const NodeData* message, uint8_t input, uint8_t channel) override;

private:
    // The sum of one position over the buffered vectors: the finite values
    // in double, the others counted, so that a NaN or an infinity spoils the
    // average only while its message is buffered.
    struct Sum {
        double finite = 0;
        uint32_t nan = 0, positiveInf = 0, negativeInf = 0;
        void add(float v, int sign);
        double mean(size_t count) const;
    };

    uint32_t m_nbSamples = 0;
    bool m_secondWireLogged = false;
    std::deque<FloatVector> m_dataBuffer;
    std::vector<Sum> m_dataSum;
    std::vector<std::string> m_names; // of the buffer's elements
};
