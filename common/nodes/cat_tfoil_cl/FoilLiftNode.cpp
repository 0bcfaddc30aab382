/*
 * Turns text settings and incoming messages into checked numbers for a foil model, and runs that
 * model one step at a time. The constructor reads the settings and builds m_values, a table that
 * ties each input and value name to the member it fills. onInput writes through that table and
 * step reads the same members, so a step works with the latest value of each input, however long
 * ago it came. The derived kind's process has to fill m_nodeData[0] before step sends it.
 */
#include "nodes/cat_tfoil_cl/FoilLiftNode.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/IntegerInput.h"
#include "nodes/NodeData.h"
#include "nodes/TopologyFile.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

const float NaN = std::nanf("");

// In single precision; beyond its range the infinity of that sign.
float toFloat(double d)
{
    // Converting a double outside the float range is undefined behaviour, so it is caught before
    // the cast. A NaN fails the comparison and goes through the cast as NaN.
    if (std::fabs(d) > double(std::numeric_limits<float>::max()))
        return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    return float(d);
}

} // namespace

FoilLiftNode::FoilLiftNode(const Json::Value& object, int maxMode, bool withAoa)
    : TimedStepNode(object), m_boatLiftFraction(NaN), m_roll(NaN), m_pitch(NaN), m_maxMode(maxMode)
{
    // NaN stands for "nothing received yet", and step refuses to run on it. The angle of attack is
    // not among its checks, so that one can reach the kind as NaN.
    for (Foil* f : {&m_port, &m_stbd})
        f->rake = f->speed = f->aoa = NaN;
    Settings& s = m_settings;
    s.coordSys = TopologyFile::member(object, "coordSystem");
    s.speedUnit = TopologyFile::member(object, "speedUnit");
    s.filterDuration = number(object, "filterDuration");
    s.foilArea = number(object, "foilArea", true);
    s.foilDihedral = number(object, "foilDihedral");
    s.waterDensity = number(object, "waterDensity", true);
    s.boatSailingDisplacement = number(object, "boatSailingDisplacement", true);
    s.liftFractionSharingHeelLimit = number(object, "liftFractionSharingHeelLimit", true);
    s.foilRisingForce = number(object, "foilRisingForce");
    s.foilDropingForce = number(object, "foilDropingForce");

    auto name = [&object](const char* key) { return TopologyFile::member(object, key); };
    // The entries point into this object, so a copied node would keep writing to the members of
    // the one it came from. Exactly one of the two pointers is set, and it decides how read
    // converts the value.
    m_values = {
        {0, name("mappingBoatLiftFract"), &m_boatLiftFraction, nullptr},
        {1, name("mappingRoll"), &m_roll, nullptr},
        {1, name("mappingPitch"), &m_pitch, nullptr},
        {2, name("mappingPortFoilMode"), nullptr, &m_port.mode},
        {3, name("mappingPortFoilRake"), &m_port.rake, nullptr},
        {4, name("mappingPortFoilSpeed"), &m_port.speed, nullptr},
        {5, name("mappingStbdFoilMode"), nullptr, &m_stbd.mode},
        {6, name("mappingStbdFoilRake"), &m_stbd.rake, nullptr},
        {7, name("mappingStbdFoilSpeed"), &m_stbd.speed, nullptr},
    };
    if (withAoa) {
        m_values.push_back({4, name("mappingPortFoilAoa"), &m_port.aoa, nullptr});
        m_values.push_back({7, name("mappingStbdFoilAoa"), &m_stbd.aoa, nullptr});
    }
    m_portFoilCLName = name("mappingFoilPortCL");
    m_stbdFoilCLName = name("mappingFoilStbdCL");
}

void FoilLiftNode::configError(const std::string& what)
{
    setState(ERROR, "Configuration error: " + what, true);
}

float FoilLiftNode::number(const Json::Value& object, const char* key, bool divisor)
{
    const std::string text = TopologyFile::member(object, key);
    const char* begin = text.c_str();
    char* end = nullptr;
    const double value = strtod(begin, &end);
    // Blanks after the number are accepted. The cast is needed because isspace is undefined for
    // negative char values.
    while (*end && std::isspace(static_cast<unsigned char>(*end)))
        ++end;
    const bool empty = text.find_first_not_of(" \t\r\n") == std::string::npos;
    // The range is judged as a float: "1e39" fits a double but becomes infinity in toFloat and is
    // refused. Blank text must be excluded, since strtod converts nothing there and leaves end at
    // begin.
    if (!empty && (end == begin || *end || !std::isfinite(toFloat(value)))) {
        configError(std::string(key) + " '" + text + "' is not a finite number");
        return NaN;
    }
    const float f = empty ? 0.0f : float(value);
    // The float is tested, not the double, so a value that shrinks to 0, such as "1e-50", fails
    // here like an absent one.
    if (divisor && !(f > 0)) {
        configError(std::string(key) + " '" + text + "' must be a number above 0");
        return NaN;
    }
    return f;
}

void FoilLiftNode::read(const NodeData& msg, Value& v)
{
    const NodeDataValue& value = msg.get(v.name);
    const bool absent = &value == &NodeDataValue::NullNodeDataValue();
    bool scalar = true;
    if (v.real) {
        if (absent)
            *v.real = NaN;
        else if (value.isFloat() || value.isDouble() || value.isInteger())
            *v.real = toFloat(value.asDouble());
        else {
            *v.real = NaN;
            scalar = false;
        }
    } else if (absent) {
        *v.mode = 0;
    } else if (value.isFloat() || value.isDouble() || value.isInteger()) {
        // A number that cannot be read as a mode becomes -1, which fails the range check in step.
        // The 0 given for an absent value or a wrong type passes it.
        int mode = 0;
        *v.mode = IntegerInput::read(value, mode) == IntegerInput::Result::Value ? mode : -1;
    } else {
        *v.mode = 0;
        scalar = false;
    }
    // An absent value counts as scalar here, so it too allows the log line to appear again.
    if (scalar) {
        v.logged = false;
    } else if (!v.logged) {
        // Said once until a number comes again, not at every message.
        Log << getName() << ": " << value.getName() << " is not scalar" << std::endl;
        v.logged = true;
    }
}

void FoilLiftNode::onInput(const NodeData* msg, uint8_t input, uint8_t)
{
    for (Value& v : m_values)
        if (v.input == input)
            read(*msg, v);
}

bool FoilLiftNode::step()
{
    // Advanced before the checks, so refused steps go through the clock as well. Their readings do
    // not reach the model.
    const double now = m_clock.advance();
    auto badMode = [this](int m) { return m < 0 || m > m_maxMode; };
    // Only NaN counts as missing, so an infinite reading goes on to the model. The chain stops at
    // the first match, which makes its order the priority of the reasons.
    const char* reason = nullptr;
    if (std::isnan(m_boatLiftFraction))
        reason = "boat lift fraction not set";
    else if (std::isnan(m_roll) || std::isnan(m_pitch))
        reason = "roll/pitch vals not set";
    else if (badMode(m_port.mode))
        reason = "port foil mode not defined";
    else if (std::isnan(m_port.rake))
        reason = "port foil rake not set";
    else if (std::isnan(m_port.speed))
        reason = "port foil speed not set";
    else if (badMode(m_stbd.mode))
        reason = "stbd foil mode not defined";
    else if (std::isnan(m_stbd.rake))
        reason = "stbd foil rake not set";
    else if (std::isnan(m_stbd.speed))
        reason = "stbd foil speed not set";
    if (reason) {
        setState(WARNING, reason, false);
        return false;
    }
    const Outcome outcome = process(now);
    // The warning and the sending are independent: a kind can warn and still have its output sent.
    if (outcome.warning)
        setState(WARNING, outcome.warning, false);
    else
        setState(OPERATIONAL, "", false);
    if (!outcome.send)
        return false;
    send(&m_nodeData[0], 0);
    return true;
}
