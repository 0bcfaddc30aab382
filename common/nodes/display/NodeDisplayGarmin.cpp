/*
 * Turns incoming graph values into display messages in two steps that run apart from each other.
 * onInput() converts a value by its variable's format and keeps only the latest result, and the
 * timer's tick() later walks the table and sends what it finds there, one variable at a time. The
 * table is what the two sides share; an atomic flag beside it makes everything go out as invalid
 * after an input time-out. The constructor must accept the whole configuration before connect()
 * creates the timer, which onStart() and onStop() then run and halt.
 */
#include "nodes/display/NodeDisplayGarmin.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeSettings.h"
#include "nodes/TopologyFile.h"
#include "nodes/display/DisplaySettings.h"
#include "utils/math/MathUtils.h"
#include "utils/system/MutexAttr.h"

#include <cmath>

CORVANE_NODE_KIND(NodeDisplayGarmin, "display_garmin");

namespace {

// The largest time-out in seconds: the display takes it in milliseconds in
// three base-128 groups (21 bits).
constexpr double MAX_TIMEOUT_S = 2097.151;
// The flex value fields are three base-128 groups too; a signed value is
// zigzag-coded (0, -1, 1, -2...) into them.
constexpr int32_t MAX_FLEX_UINT = 2097151;
// The zigzag code of -1048576 is 2097151, the last one three groups hold, and that of 1048575 is
// 2097150, so the signed range is lopsided by one.
constexpr int32_t MIN_FLEX_SINT = -1048576;
constexpr int32_t MAX_FLEX_SINT = 1048575;

using Shown = NodeDisplayGarmin::Shown;

// A float shown as a float: not a number (nor an infinity) is invalid.
Shown asFloat(float v)
{
    Shown s;
    s.type = std::isfinite(v) ? NodeDisplayGarmin::t_FLOAT : NodeDisplayGarmin::t_INV;
    s.dataFloat = v;
    return s;
}

// An integer result; a value that no int holds is invalid, and so is a
// negative one on an unsigned field.
Shown asInt(NodeDisplayGarmin::Type type, bool ok, int32_t v)
{
    Shown s;
    // A failed conversion and -5 on an unsigned field both end as t_INV with the number 0, so no
    // leftover integer is kept with an invalid type.
    s.type = ok && !(type == NodeDisplayGarmin::t_UINT && v < 0) ? type : NodeDisplayGarmin::t_INV;
    s.dataInt = s.type == NodeDisplayGarmin::t_INV ? 0 : v;
    return s;
}

Shown roundedAs(NodeDisplayGarmin::Type type, float v)
{
    int32_t r = 0;
    const bool ok = DisplaySettings::rounded(v, r);
    return asInt(type, ok, r);
}

} // namespace

NodeDisplayGarmin::NodeDisplayGarmin(const Json::Value& object) : Node(object)
{
    // "revision" is not used: whatever it holds is left alone.
    const DisplaySettings::Settings settings = DisplaySettings::read(object);
    m_name = settings.name;
    m_period = settings.period;
    // A period below one tick sweeps without pause.
    m_nbCycle = settings.nbCycle ? settings.nbCycle : 1;
    if (!settings.error.empty()) {
        configError(settings.error);
        // Leaving early here or in the loop keeps m_configured false, even when some variables
        // were already added.
        return;
    }
    for (const DisplaySettings::Entry& e : settings.entries) {
        VariableInfo info;
        info.name = e.name;
        info.channel = int(e.channel);
        info.displayName = e.label;
        // A fraction ("2.5") or text after the digits is no format at all.
        long long format = 0;
        std::string notWhole;
        if (!NodeSettings::integer(e.json, "format", format, notWhole))
            format = -1;
        // -1 stands for an unreadable format, so one range check refuses both that and a number
        // past the last format. It must come before the cast to Format below.
        if (format < 0 || format > FORMAT_LAST) {
            configError("Configuration error: Format '" + TopologyFile::member(e.json, "format") + "' of '" + e.name +
                        "' is not a known format.");
            return;
        }
        info.format = Format(format);
        double timeout = 0;
        std::string error;
        if (!NodeSettings::number(e.json, "timeout", 0.0, timeout, error) || timeout < 0 || timeout > MAX_TIMEOUT_S) {
            configError("Configuration error: \"timeout\" of '" + e.name +
                        "' must be a number of seconds from 0 to 2097.151");
            return;
        }
        // To the nearest millisecond: 2097.151 s times 1000 is a hair below 2097151.
        info.timeout = int(std::lround(timeout * 1000.0));
        m_variables.add(info);
    }
    // Reached only when every entry was accepted. connect(), onInput() and timerCallback() test
    // this flag, so a node with a faulty configuration takes no values and sends nothing.
    m_configured = true;
}

// The timer calls back with a bare pointer to this node, so it is stopped before the members it
// uses are destroyed.
NodeDisplayGarmin::~NodeDisplayGarmin() { m_timer.stop(); }

void NodeDisplayGarmin::configError(const std::string& text)
{
    Log << getName() << ": " << text << std::endl;
    setState(ERROR, text, true);
}

bool NodeDisplayGarmin::connect()
{
    // The callback receives `this` as its argument. The timer is only created here; ticks begin
    // with the start() in onStart().
    if (m_configured && !disabled() && getState() != ERROR)
        m_timer.create("Timer-" + getName(), TICK_US, timerCallback, this);
    return Node::connect();
}

void NodeDisplayGarmin::onStart()
{
    Node::onStart();
    m_timer.start();
}

void NodeDisplayGarmin::onStop()
{
    Node::onStop();
    m_timer.stop();
}

bool NodeDisplayGarmin::convert(Format format, bool integer, int32_t i, float v, unsigned unit, Shown& out)
{
    using namespace PhysicalUnit;
    // Each case brings the number to the one unit its format shows, then picks the type that
    // decides the output. A unit that a case does not name falls to the last branch of its
    // expression, so an unset unit is treated like the format's default.
    switch (format) {
    case UINT:
    case PERCENT:
        // An Integer value is taken as it is, because a float no longer holds every integer above
        // 16777216. A negative one still becomes invalid on the unsigned field.
        out = integer ? asInt(t_UINT, true, i) : roundedAs(t_UINT, v);
        return true;
    case SINT:
        out = integer ? asInt(t_SINT, true, i) : roundedAs(t_SINT, v);
        return true;
    case FLOAT:
        out = asFloat(v);
        return true;
    case INV:
        out = Shown();
        return true;
    case UANGLE:
    case UANGLE_LZ_3: {
        int32_t r = 0;
        // The angle is wrapped first and rounded after: 372.4 wraps to 12.4 and shows 12.
        const bool ok = DisplaySettings::plusHalfTruncated(MathUtils::modulo360(v), r);
        out = asInt(t_UINT, ok, r);
        return true;
    }
    case SANGLE:
    case SANGLE_PS:
        out = roundedAs(t_SINT, MathUtils::modulo180(v));
        return true;
    case TEMP:
        // Degrees Celsius are shown: 300 K gives 26.85 and 212 Fahrenheit gives 100. Other units
        // pass unchanged, as if already Celsius.
        out = asFloat(unit == KELVIN ? v - 273.15f : unit == FARENHEIT ? (v - 32.0f) * 5.0f / 9.0f : v);
        return true;
    case LENGTH:
    case DEPTH:
        // Metres are shown: 2 nautical miles give 3704, and 1500 mm give 1.5.
        out = asFloat(unit == NAUTICAL_MILES ? v * 1852.0f
                      : unit == FEET         ? v / 3.28084f
                      : unit == MILLIMETERS  ? v / 1000.0f
                                             : v);
        return true;
    case SPEED:
        // Metres per second are shown. Whatever is neither m/s nor km/h is scaled as knots, so 10
        // gives about 5.14.
        out = asFloat(unit == METERS_PER_SECOND ? v : unit == KILOMETERS_PER_HOUR ? v / 3.6f : v * 0.5144445f);
        return true;
    case PRESSURE:
        // Pascals are shown. Units other than pascal and bar are multiplied by 100, so 1013.25
        // gives 101325.
        out = asFloat(unit == PASCAL ? v : unit == BAR ? v * 100000.0f : v * 100.0f);
        return true;
    case VOLUME:
        out = asFloat(unit == LITERS ? v * 0.001f : v);
        return true;
    case FLOW:
        out = asFloat(unit == LITERS_PER_SECOND ? v * 3.6f : v);
        return true;
    case VOLTAGE:
        out = asFloat(unit == MILLIVOLTS ? v * 0.001f : v);
        return true;
    case TIME_S:
        // Seconds are shown, rounded to whole ones: 1.5 hours give 5400. A negative duration
        // becomes invalid, since the field is unsigned.
        out = roundedAs(t_UINT, unit == HOURS ? v * 3600.0f : unit == MINUTES ? v * 60.0f : v);
        return true;
    case BOOL:
    case PORT_STAR:
    case ON_OFF:
    case YES_NO:
        // These formats show booleans only. With false the caller stores nothing, and the variable
        // keeps its last value and type.
        return false;
    }
    return false;
}

void NodeDisplayGarmin::onInput(const NodeData* data, uint8_t, uint8_t channel)
{
    if (!m_configured || !data)
        return;
    m_variables.forEachConfigured(*this, *data, channel, [&](VariableInfo& info, const NodeDataValue& value) {
        if (value.isScalar()) {
            // One flag serves the whole node: a value for a single configured variable ends the
            // time-out for all, and the others go out again with what they last stored. It is
            // cleared even if the value itself is then ignored by the format.
            m_onTimeout.store(false, std::memory_order_release);
            Shown shown;
            const bool integer = value.isInteger();
            if (!convert(info.format, integer, integer ? value.asInteger() : 0, value.asFloat(), value.getUnit(),
                         shown))
                return;
            store(info, shown);
        } else if (value.isBoolean()) {
            m_onTimeout.store(false, std::memory_order_release);
            // A boolean is sent as t_BOOL whatever the format, except for INV, which stays
            // invalid. It bypasses store(), as the range checks there concern integers only.
            info.type = info.format == INV ? t_INV : t_BOOL;
            info.dataBool = value.asBoolean();
            info.initialized = true;
        } else if (value.isString()) {
            m_onTimeout.store(false, std::memory_order_release);
            // Text has a meaning only as a time of day. At most 86399 seconds come out of it, well
            // inside the unsigned field.
            if (info.format != TIME_S)
                return;
            int32_t seconds = 0;
            if (!DisplaySettings::timeValue(*this, value, seconds))
                return;
            Shown shown;
            shown.type = t_UINT;
            shown.dataInt = seconds;
            store(info, shown);
        } else {
            setState(ERROR, "Configuration error: '" + info.name + "' is not bool, scalar or time", true);
        }
    });
}

void NodeDisplayGarmin::store(VariableInfo& info, const Shown& shown)
{
    info.type = shown.type;
    info.dataInt = shown.dataInt;
    info.dataFloat = shown.dataFloat;
    info.initialized = true;
    const bool unsignedField = shown.type == t_UINT;
    // A duration of 600 hours gives 2160000 seconds, past 2097151. The number is kept as it is and
    // only flagged, so sendVariable() can send "not available" instead.
    info.pastField = (unsignedField && shown.dataInt > MAX_FLEX_UINT) ||
                     (shown.type == t_SINT && (shown.dataInt < MIN_FLEX_SINT || shown.dataInt > MAX_FLEX_SINT));
    // Cut to the field, the number would read as another one. Said once per
    // variable: the value may stay there for hours.
    if (info.pastField && !info.pastFieldLogged) {
        info.pastFieldLogged = true;
        Log << getName() << ": WARNING, variable " << info.name << " = " << shown.dataInt
            << " does not fit the display's field ("
            << (unsignedField ? "0 to " + std::to_string(MAX_FLEX_UINT)
                              : std::to_string(MIN_FLEX_SINT) + " to " + std::to_string(MAX_FLEX_SINT))
            << "): sent as not available" << std::endl;
    }
}

bool NodeDisplayGarmin::variable(const std::string& name, VariableInfo& out)
{
    MutexLock lock(m_nodeMutex);
    const VariableInfo* info = m_variables.find(name);
    if (info)
        out = *info;
    return info != nullptr;
}

void NodeDisplayGarmin::onTimeoutTriggerCb(bool input, uint16_t port)
{
    // Only an input time-out invalidates the display; the base class is told of both kinds.
    if (input)
        m_onTimeout.store(true, std::memory_order_release);
    Node::onTimeoutTriggerCb(input, port);
}

void NodeDisplayGarmin::timerCallback(void* arg)
{
    auto* self = static_cast<NodeDisplayGarmin*>(arg);
    if (self && self->m_configured)
        self->tick();
}

void NodeDisplayGarmin::tick()
{
    // The counter does two jobs: below m_nbCycle it measures the pause, and from there on it keeps
    // growing while the sweep advances. The pause ticks return before the mutex is taken.
    if (++m_cycleCount < m_nbCycle)
        return;
    MutexLock lock(m_nodeMutex);
    // With m_nbCycle 10 and two variables, tick 10 sends index 0, tick 11 index 1, and tick 12
    // finds index 2 past the end and resets the counter.
    if (m_cycleCount == m_nbCycle)
        m_itVar = 0;
    else
        ++m_itVar;
    if (m_itVar >= m_variables.items().size()) {
        m_cycleCount = 0;
        // The node turns OPERATIONAL once, at the end of its first sweep, even if no variable had
        // a value to send by then.
        if (!m_sentOnce) {
            m_sentOnce = true;
            setState(OPERATIONAL, "", false);
        }
        return;
    }
    const VariableInfo& info = m_variables.items()[m_itVar];
    // A variable that never got a value still uses up its tick, so the sweep's length depends on
    // the configuration alone.
    if (info.initialized)
        sendVariable(info);
}

void NodeDisplayGarmin::sendVariable(const VariableInfo& info)
{
    // The time-out overrides the type for this message only. The stored value stays, ready to be
    // sent once the flag is cleared.
    const Type type = m_onTimeout.load(std::memory_order_acquire) ? t_INV : info.type;
    const uint8_t output = type == t_UINT    ? OUT_126720_UINT
                           : type == t_SINT  ? OUT_126720_SINT
                           : type == t_FLOAT ? OUT_126720_FLOAT
                           : type == t_BOOL  ? OUT_126720_BOOL
                                             : OUT_126720_INV;
    NodeData* out = getOutput(output);
    if (!out)
        return;
    NodeData& o = *out;
    // The field names differ by type, since the boolean and invalid messages carry their own
    // suffixes. A name must match the output chosen above.
    o["FlexMsgId"] = info.channel;
    switch (type) {
    case t_UINT:
    case t_SINT:
    case t_FLOAT:
        // Not a number is the field's "not available" for the NMEA 2000
        // output.
        if (type == t_UINT && info.pastField)
            o["FlexMsgValUint"] = float(NAN);
        else if (type == t_UINT)
            o["FlexMsgValUint"] = info.dataInt;
        else if (type == t_SINT && info.pastField)
            o["FlexMsgValSint"] = float(NAN);
        else if (type == t_SINT)
            o["FlexMsgValSint"] = info.dataInt;
        else
            o["FlexMsgValFloat"] = info.dataFloat;
        o["FlexMsgDisplayFmt"] = int(info.format);
        o["FlexMsgLabel"] = info.displayName;
        o["FlexMsgTimeout"] = info.timeout;
        break;
    case t_BOOL:
        o["FlexMsgValBool"] = info.dataBool;
        o["FlexMsgDisplayFmtBool"] = int(info.format);
        o["FlexMsgLabelBool"] = info.displayName;
        o["FlexMsgTimeoutBool"] = info.timeout;
        break;
    case t_INV:
        // An invalid message has no value field; the configured format and time-out are replaced
        // by 0, and only the channel and label remain.
        o["FlexMsgDisplayFmtInv"] = 0;
        o["FlexMsgLabelInv"] = info.displayName;
        o["FlexMsgTimeoutInv"] = 0;
        break;
    }
    send(out, output);
}
