#include "nodes/nmea0183/NodeNMEA0183.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeFactory.h"

CORVANE_NODE_KIND(NodeNMEA0183, "nmea0183_decoder");

namespace {
const char* NAMES_FULL_REASON = "Too many value names from the stream, new names ignored";
}

NodeNMEA0183::NodeNMEA0183(const Json::Value& value)
    : Node(value),
      m_decoder(
          getName(), [this](int pos) { return getNodeData(pos); },
          [this](int pos) {
              // The state first: whoever sees a sentence's values sees it served.
              showServed();
              send(getOutput(uint8_t(pos)), uint8_t(pos));
          })
{
    std::string reason = m_decoder.configure(m_value);
    // A sentence listed past the last output ("wires") would be parsed and
    // dropped: say which, for as long as the node runs.
    std::vector<std::string> unwired = m_decoder.listedFrom(getNbOutputs());
    for (size_t i = 0; i < unwired.size(); ++i)
        m_unwiredReason += (i ? ", " : "No output for NMEA sentences: ") + unwired[i];
    if (!reason.empty())
        setState(ERROR, reason, reason.rfind("Configuration error: ", 0) == 0);
    else if (!m_unwiredReason.empty())
        setState(WARNING, m_unwiredReason, false);
}

void NodeNMEA0183::onStart()
{
    Node::onStart();
    if (!m_unwiredReason.empty() && getState() != ERROR)
        setState(WARNING, m_unwiredReason, false);
}

void NodeNMEA0183::onInput(const NodeData* message, uint8_t, uint8_t)
{
    const NodeDataValue* opaque = nullptr;
    const NodeDataValue* time = nullptr;
    for (const auto& kv : *message) {
        if (kv.second->type() == DataValue::Opaque)
            opaque = kv.second;
        else if (kv.second->type() == DataValue::TimeStamp)
            time = kv.second;
    }
    if (!opaque) {
        setState(ERROR, "No opaque variable on input", false);
        return;
    }
    timespec ts{0, 0};
    if (time)
        ts = time->asTimeStamp();
    unsigned served = m_decoder.input(opaque->opaqueData(), opaque->opaqueSize(), time ? &ts : nullptr);
    noteNamesFull();
    if (served)
        showServed();
}

void NodeNMEA0183::noteNamesFull()
{
    if (m_decoder.values().takeStreamNamesFull()) {
        m_namesFull = true;
        Log << getName() << ": " << NAMES_FULL_REASON << std::endl;
    }
}

void NodeNMEA0183::showServed()
{
    noteNamesFull();
    // Once names were refused, or with sentences that have no output, the
    // node stays in warning.
    if (m_namesFull)
        setState(WARNING, NAMES_FULL_REASON, false);
    else if (!m_unwiredReason.empty())
        setState(WARNING, m_unwiredReason, false);
    else
        setState(OPERATIONAL, "", false);
}
