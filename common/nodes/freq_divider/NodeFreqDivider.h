#pragma once
// "freq_divider": of the messages arriving on each input it forwards the
// first and then every "divider"-th one (messages 1, N + 1, 2N + 1 ...),
// unchanged, on the output of the same number. Each input counts on its own.

#include "nodes/Node.h"

#include <cstdint>
#include <json/value.h>

class NodeFreqDivider : public Node
{
public:
    explicit NodeFreqDivider(const Json::Value& object);

    void onInput(const NodeData* msg, uint8_t input, uint8_t channel) override;

    uint32_t getDivider() const { return m_divider; }
    // "divider" as a count: a decimal integer, 1 in place of 0, of a
    // negative number or of anything that is not a number.
    static uint32_t readDivider(const Json::Value& object);

private:
    uint32_t m_cpt[MAX_OUTPUTS] = {};
    bool m_once[MAX_OUTPUTS] = {};
    uint32_t m_divider = 1;
};
