/*
 * Keeps one boolean in a dashboard value and copies it to output 0. declareValue() must succeed
 * before the other overrides run, as they use the pointer unchecked. The base class calls
 * storeOutput() just before each send.
 */
#include "nodes/dashboard/NodeCButton.h"

#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/UcDataValue.h"

CORVANE_NODE_KIND(NodeCButton, "button");

NodeCButton::NodeCButton(const Json::Value& object) : NodeCDashboard(object)
{
    // Exact match with a capital T: the text "true" gives false.
    m_initial = setting(object, "initval") == "True";
    m_lastSentVal = m_initial;
    m_nodeData[0][m_outdataname] = m_initial;
}

NodeCButton::~NodeCButton()
{
    delete m_sbooleanUcData;
}

bool NodeCButton::declareValue()
{
    m_sbooleanUcData = declareBooleanUcDataValue(m_ucdataname, m_initial, m_save);
    return m_sbooleanUcData != nullptr;
}

void NodeCButton::handleInput(const NodeData* message, uint8_t input)
{
    const NodeDataValue& v = firstValue(message);
    if (input == 0) {
        if (v.isBoolean())
            m_sbooleanUcData->setVal(v.asBoolean());
        else
            setState(ERROR, "Only boolean are allowed as Bool input", false);
    } else if (input == 1) {
        if (resetEdge(message))
            m_sbooleanUcData->setVal(m_initial);
    }
}

bool NodeCButton::differsFromLastSent()
{
    return m_sbooleanUcData->asBoolean() != m_lastSentVal;
}

void NodeCButton::storeOutput()
{
    // Read once, so the value remembered is the value sent.
    m_lastSentVal = m_sbooleanUcData->asBoolean();
    m_nodeData[0][m_outdataname] = m_lastSentVal;
}
