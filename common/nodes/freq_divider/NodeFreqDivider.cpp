/*
 * Forwards one message out of m_divider on each input to the output of the same number, with a
 * separate count per input. Values of unknown type are left out of what is sent.
 */
#include "nodes/freq_divider/NodeFreqDivider.h"

#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/TopologyFile.h"

#include <cerrno>
#include <cstdlib>

CORVANE_NODE_KIND(NodeFreqDivider, "freq_divider");

uint32_t NodeFreqDivider::readDivider(const Json::Value& object)
{
    const std::string text = TopologyFile::member(object, "divider");
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    long long n = strtoll(begin, &end, 10);
    if (end == begin || n < 1)
        return 1; // dividing by 0 would forward nothing sound
    // On overflow strtoll returns its largest or smallest value; the negative case has already
    // given 1 above, so only huge positive text is capped here.
    if (errno == ERANGE || n > (long long)UINT32_MAX)
        return UINT32_MAX;
    return uint32_t(n);
}

NodeFreqDivider::NodeFreqDivider(const Json::Value& object) : Node(object), m_divider(readDivider(object)) {}

void NodeFreqDivider::onInput(const NodeData* msg, uint8_t input, uint8_t)
{
    const uint32_t k = m_cpt[input];
    m_cpt[input] = k + 1;
    if (k % m_divider != 0)
        return;
    // Restarting at 1 counts the message just taken. With a divider of 3, counts 1 and 2 are
    // dropped and 3 passes.
    m_cpt[input] = 1;
    if (input >= getNbOutputs())
        return; // no output of that number is wired
    if (!m_once[input]) {
        m_once[input] = true;
        setState(OPERATIONAL, "", false);
    }
    NodeData& out = m_nodeData[input];
    for (const auto& kv : *msg) {
        if (kv.second->isUnknownType())
            continue;
        NodeDataValue& v = out[kv.first];
        v = *kv.second;
        v.setUnit(kv.second->getUnit());
    }
    send(&out, input);
}
