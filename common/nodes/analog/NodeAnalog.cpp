#include "nodes/analog/NodeAnalog.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/BoardCheck.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeRevision.h"
#include "nodes/NodeSettings.h"
#include "nodes/TopologyFile.h"
#include "utils/gpio/Gpio.h"

#include <cstdint>
#include <vector>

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
    long long filter = 0;
    std::string error;
    if (!NodeSettings::integer(object, "filter", filter, error)) {
        refuse(error);
        return;
    }
    if (filter < 1 || filter > FILTER_MAX_HZ) {
        refuse("Configuration error: \"filter\" must be between 1 and 1000 samples per second");
        return;
    }
    // The channel and the offset are checked as written: channel 65539 must
    // not read channel 3.
    long long whole = 0;
    if (!NodeSettings::integer(object, "smarcport", 0, UINT16_MAX, 0, whole, error) ||
        !NodeSettings::integer(object, "offset", INT32_MIN, INT32_MAX, 0, whole, error)) {
        refuse(error);
        return;
    }
    const Json::Value& pins = TopologyFile::at(TopologyFile::at(object, "gpios"), Json::ArrayIndex(0));
    for (const std::string& name : pins.isObject() ? pins.getMemberNames() : std::vector<std::string>()) {
        unsigned pin = 0;
        if (!Gpio::pin_number(name, pin)) {
            refuse("Configuration error: \"gpios\" names no GPIO number: \"" + NodeSettings::shown(Json::Value(name)) +
                   "\"");
            return;
        }
    }
    // Without its full-scale factor every sample would read 0 V.
    const Json::Value& vArray = TopologyFile::at(object, "Varray");
    if (vArray.isNull() || (vArray.isString() && vArray.asString().find_first_not_of(" \t") == std::string::npos)) {
        refuse("Configuration error: \"Varray\" is missing");
        return;
    }
    float factor = 0.0f;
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
