#include "nodes/analog/NodeAnalog.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/BoardCheck.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeRevision.h"
#include "nodes/NodeSettings.h"
#include "nodes/TopologyFile.h"

#include <cstdlib>

CORVANE_NODE_KIND(NodeAnalog, "analogue");

NodeAnalog::NodeAnalog(const Json::Value& object) : ThreadedNode(object)
{
    if (!NodeRevision::matches(object, 3)) {
        setState(ERROR, NodeRevision::MISMATCH, true);
        return;
    }
    const std::string refusal = BoardCheck::refusal(object);
    if (!refusal.empty()) {
        setState(ERROR, refusal, true);
        return;
    }
    auto refuse = [this](const std::string& text) {
        Log << getName() << ": " << text << std::endl;
        setState(ERROR, text, true);
    };
    // The sampling period is 1000 / "filter" ms: 0 divides by zero and above
    // 1000 the period is 0, a busy loop at real-time priority.
    const unsigned long filter = strtoul(TopologyFile::member(object, "filter").c_str(), nullptr, 10);
    if (filter == 0 || filter > FILTER_MAX_HZ) {
        refuse("Configuration error: \"filter\" must be between 1 and 1000 samples per second");
        return;
    }
    // Without its full-scale factor every sample would read 0 V.
    const Json::Value& vArray = TopologyFile::at(object, "Varray");
    if (vArray.isNull() || (vArray.isString() && vArray.asString().find_first_not_of(" \t") == std::string::npos)) {
        refuse("Configuration error: \"Varray\" is missing");
        return;
    }
    float factor = 0.0f;
    std::string error;
    if (!NodeSettings::number(object, "Varray", factor, factor, error)) {
        refuse(error);
        return;
    }
    // The scale goes to the converter's driver as written: an infinity or
    // NaN would be no scale at all.
    double scale = 0;
    if (!NodeSettings::lenientNumber(object, "scale", scale, error)) {
        refuse(error);
        return;
    }
    m_pThreadAnalog.reset(new ThreadAnalog(this, "Analog-" + getName(), object));
}

NodeAnalog::~NodeAnalog()
{
    if (m_pThreadAnalog) {
        m_pThreadAnalog->stop();
        m_pThreadAnalog->join();
    }
}

void NodeAnalog::onStart()
{
    Node::onStart();
    if (m_pThreadAnalog)
        m_pThreadAnalog->start();
}

void NodeAnalog::onStop()
{
    Node::onStop();
    if (m_pThreadAnalog) {
        m_pThreadAnalog->stop();
        m_pThreadAnalog->join();
    }
}
