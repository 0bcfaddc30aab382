/*
 * Reads and checks the settings of the node, then evaluates at a fixed rate which actuators the
 * thresholds of the range and tack in use switch on. The constructor reads, validates and
 * pre-fills the outputs; connect() then creates the dashboard values, the evaluator and the timer,
 * but only for an enabled node without a configuration error. onInput() stores the two
 * measurements and writes commands into the dashboard values, without evaluating anything. Each
 * timer tick takes the node mutex and calls run(), which gathers measurements and dashboard
 * values, lets AntiCapsize::Run decide and sends the result. Ranges, threshold lists and limits
 * are matched by index.
 */
#include "nodes/anti_capsize/NodeAntiCapsize.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeRevision.h"
#include "nodes/NodeSettings.h"
#include "nodes/TopologyFile.h"
#include "utils/system/MutexAttr.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>

CORVANE_NODE_KIND(NodeAntiCapsize, "anti_capsize");

namespace {

// Outputs 0 and 1 are taken by these two, so actuator k goes out on k + 1 and the first actuator
// uses output 2.
constexpr uint8_t OUT_STATUS = 0;
constexpr uint8_t OUT_PARAMETERS = 1;
constexpr int TWA_LIMIT_MAX = 180;

std::string actuatorName(unsigned k) { return "Trigger Actuator " + std::to_string(k); }
// Serves both as the key in the parameters output and as the name of the dashboard value, so the
// two stay the same.
std::string limitName(size_t i) { return "Twa Limit " + std::to_string(i); }

// Sets `v` and tells whether it changed.
template <typename T>
bool update(NodeDataValue& v, T value)
{
    NodeDataValue next(value);
    // The types are compared first: a value held under another type counts as changed even if the
    // numbers agree.
    if (v.type() == next.type() && v == next)
        return false;
    v = value;
    return true;
}

// Two NaNs count as equal here. With a plain comparison a threshold that is not a number would
// look changed at every run, and the parameters would be sent each time instead of once a second.
bool updateFloat(NodeDataValue& v, float value)
{
    // Not a number never equals itself: compare the bits' meaning instead.
    if (v.isFloat()) {
        const float old = v.asFloat();
        if ((std::isnan(old) && std::isnan(value)) || old == value)
            return false;
    }
    v = value;
    return true;
}

} // namespace

// Both measurements start as NaN, so until the first messages arrive the evaluation sees them as
// missing rather than as 0.
NodeAntiCapsize::NodeAntiCapsize(const Json::Value& object)
    : Node(object), m_monitoredData(NAN), m_twa(NAN)
{
    if (!NodeRevision::matches(object, 1)) {
        setState(ERROR, NodeRevision::MISMATCH, true);
        return;
    }
    readSettings(object);
    m_configured = true;
    validate();
    initialOutputs();
}

NodeAntiCapsize::~NodeAntiCapsize()
{
    // The timer goes first because its callback reads the dashboard values deleted below. The node
    // owns these; in a node that was refused or never connected the pointers are null and the
    // lists of limits empty, so the deletes do nothing.
    m_timer.stop();
    for (auto& list : m_thresholdLists)
        for (ThresholdInfo& t : list)
            delete t.ucThreshold;
    for (ScalarUcDataValue* v : m_ucTwaLimitList)
        delete v;
    delete m_ucAntiCapsizeOn;
    delete m_ucTwaRangeSelected;
    delete m_ucTackSelected;
}

// Records the error and returns; it neither throws nor ends the reading. The code that follows in
// the constructor therefore still runs on refused settings and has to cope with them.
void NodeAntiCapsize::configError(const std::string& text)
{
    // The first error stays the node's state; every one goes to the log so
    // that a user fixes them all at once.
    Log << getName() << ": " << text << std::endl;
    m_configured = false;
    setState(ERROR, text, true);
}

void NodeAntiCapsize::readSettings(const Json::Value& object)
{
    std::string refused;
    if (!NodeSettings::lenientNumber(object, "frequency", m_frequency, refused))
        configError(refused);
    // Whole numbers are checked as written: a sign of 256 must not read as
    // 0, nor 2.5 actuators as 2. Out of their ranges the limits and the
    // actuator count are refused by validate().
    std::string notWhole;
    m_comparisonSign = uint8_t(NodeSettings::integer(object, "comparisonSign", 0, UINT8_MAX, 0, notWhole));
    auto whole = [&notWhole](const Json::Value& settings, const char* key) {
        return long(NodeSettings::integer(settings, key, notWhole));
    };
    const Json::Value& absolute = TopologyFile::at(object, "absoluteValue");
    m_absoluteValue = absolute.isBool() && absolute.asBool();

    // The number of ranges n fixes the rest of the layout: n threshold lists, n - 1 configurable
    // limits and as many limit mappings. Anything but an array leaves n at 0, which validate()
    // refuses.
    const Json::Value& ranges = TopologyFile::at(object, "twaRangeList");
    if (ranges.isArray())
        for (Json::ArrayIndex i = 0; i < ranges.size(); ++i)
            m_twaRangeList.push_back(TopologyFile::member(TopologyFile::at(ranges, i), "twaRangeName"));
    const size_t n = m_twaRangeList.size();

    // Builds n + 1 limits with fixed ends. Three ranges with twaLimit1 = 60 and twaLimit2 = 120
    // give 0, 60, 120, 180, and range i lies between limits i - 1 and i.
    m_limitSettings.push_back(0);
    for (size_t i = 1; i < n; ++i)
        m_limitSettings.push_back(whole(object, ("twaLimit" + std::to_string(i)).c_str()));
    m_limitSettings.push_back(TWA_LIMIT_MAX);
    // The narrowed copy is only meaningful once validate() has accepted the full numbers: a limit
    // of 300 would be kept as 44 here, which is why the checks read m_limitSettings instead.
    for (long limit : m_limitSettings)
        m_InitialTwaLimitList.push_back(uint8_t(limit));

    m_actuatorsSetting = whole(object, "actuatorsNumber");
    m_actuatorsNumber = uint8_t(m_actuatorsSetting);
    if (!notWhole.empty())
        configError(notWhole);

    readThresholds(object);

    m_monitoredData_str = TopologyFile::member(object, "monitoredData");
    m_twa_str = TopologyFile::member(object, "twa");
    m_antiCapsizeOn_str = TopologyFile::member(object, "antiCapsizeOn");
    m_twaRangeSelected_str = TopologyFile::member(object, "twaRangeSelected");
    m_tackSelected_str = TopologyFile::member(object, "tackSelected");
    // Entry i - 1 holds the mapping of limit i, as the fixed limit 0 has none; onInput() undoes
    // the same shift.
    for (size_t i = 1; i < n; ++i)
        m_twaLimitMappingList.push_back(
            TopologyFile::member(object, ("twaLimit" + std::to_string(i) + "Mapping").c_str()));
}

void NodeAntiCapsize::readThresholds(const Json::Value& object)
{
    // One list is pushed for each range, empty when the setting is absent or not an array, so that
    // index r means the same range in m_thresholdLists and m_twaRangeList.
    for (size_t k = 1; k <= m_twaRangeList.size(); ++k) {
        const Json::Value& list = TopologyFile::at(object, ("thresholdList" + std::to_string(k)).c_str());
        std::vector<ThresholdInfo> thresholds;
        // The unsigned index is tested before it is lowered: three entries are read as 2, 1, 0 and
        // an empty array is skipped without wrapping round.
        if (list.isArray()) {
            // Kept last first, as the evaluation has always walked them.
            for (Json::ArrayIndex i = list.size(); i-- > 0;) {
                const Json::Value& t = TopologyFile::at(list, i);
                ThresholdInfo info;
                info.name = TopologyFile::member(t, "name");
                // Not a number: NaN; beyond the single-precision range: an
                // infinity; the checks below refuse both.
                auto number = [&](const char* key) {
                    const Json::Value& v = TopologyFile::at(t, key);
                    if (!v.isNumeric() || v.isBool())
                        return float(NAN);
                    const double d = v.asDouble();
                    // The size is tested on the double, since converting a value beyond the range
                    // of float is undefined in C++. So 1e39 becomes infinity by choice.
                    if (std::fabs(d) > double(std::numeric_limits<float>::max()))
                        return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
                    return float(d);
                };
                info.initValue = number("value");
                info.step = number("step");
                info.minValue = number("minValue");
                info.maxValue = number("maxValue");
                // Out of 1 .. 255 (a text, a fraction, a negative) reads 0,
                // which the check below refuses.
                auto actuator = [&](const char* key) -> uint8_t {
                    const Json::Value& v = TopologyFile::at(t, key);
                    if (v.isBool() || !v.isNumeric())
                        return 0;
                    const double d = v.asDouble();
                    return d >= 1 && d <= 255 && d == std::floor(d) ? uint8_t(d) : 0;
                };
                info.portActuator = actuator("portActuator");
                info.stbdActuator = actuator("stbdActuator");
                thresholds.push_back(info);
            }
        }
        m_thresholdLists.push_back(thresholds);
    }
}

// Goes through all checks without stopping at a failure, so one start can log several errors. It
// tests the numbers as written, before their narrowing to 8 bits could hide a bad one.
void NodeAntiCapsize::validate()
{
    // Written as a negated range so that a frequency of NaN, for which both comparisons are false,
    // is refused as well.
    if (!(m_frequency >= 1 && m_frequency <= 20))
        configError("Configuration error: \"Frequency\" must be between 1 and 20 Hz.");
    if (m_twaRangeList.empty())
        configError("Configuration error: \"TWA Range List\" must hold at least one range.");
    for (size_t i = 0; i < m_limitSettings.size(); ++i) {
        const long limit = m_limitSettings[i];
        if (limit < 0 || limit > TWA_LIMIT_MAX)
            configError("Configuration error: \"TWA Limits\" must be between 1 and 180.");
        // Equal neighbours pass. With 0, 60, 60, 180 the automatic choice takes the first limit
        // that reaches the magnitude, so range 2 is then only reached through the selector.
        if (i > 0 && limit < m_limitSettings[i - 1])
            configError("Configuration error: \"TWA Limits\" must be set in ascending order.");
    }
    if (m_actuatorsSetting <= 0)
        configError("Configuration error: \"Number of Actuators\" must be over 0.");
    else if (m_actuatorsSetting > long(MAX_ACTUATORS))
        configError("Configuration error: \"Number of Actuators\" must be at most 253.");
    for (const auto& list : m_thresholdLists) {
        for (const ThresholdInfo& t : list) {
            if (t.name.empty())
                configError("Configuration error: Threshold Name must be defined.");
            if (std::isnan(t.initValue) || std::isnan(t.step) || std::isnan(t.minValue) || std::isnan(t.maxValue))
                configError("Configuration error: Threshold " + t.name + " values must be numbers.");
            // A threshold of infinity could never switch its actuator.
            for (const auto& number : {std::make_pair("value", t.initValue), std::make_pair("step", t.step),
                                       std::make_pair("minValue", t.minValue), std::make_pair("maxValue", t.maxValue)})
                if (std::isinf(number.second))
                    configError("Configuration error: Threshold " + t.name + " \"" + number.first +
                                "\" is not a finite number.");
            // Comparisons with NaN are false, so a value already reported as not a number does not
            // add misleading order errors here.
            if (t.minValue > t.maxValue)
                configError("Configuration error: Threshold MinValue > MaxValue.");
            if (t.initValue < t.minValue)
                configError("Configuration error: Threshold InitialValue < MinValue.");
            if (t.initValue > t.maxValue)
                configError("Configuration error: Threshold InitialValue > MaxValue.");
            if (!(t.step > 0))
                configError("Configuration error: Threshold Step must be over 0.");
            // At least one whole step must fit: with a minimum of 10 and a maximum of 20, a step
            // of 10 passes and a step of 15 is refused.
            if (t.maxValue - t.minValue < t.step)
                configError("Configuration error: Threshold StepValue > (MaxValue - MinValue).");
            // A negative count is taken as 0; converted directly it would become a huge unsigned
            // number and let any actuator through.
            const unsigned actuators = m_actuatorsSetting > 0 ? unsigned(m_actuatorsSetting) : 0;
            if (t.portActuator < 1 || t.portActuator > actuators || t.stbdActuator < 1 || t.stbdActuator > actuators)
                configError("Configuration error: Threshold " + t.name +
                            " actuators must be between 1 and \"Number of Actuators\".");
        }
    }
}

// Creates the keys, units and colours before the first run, with the same key names and integer
// types that run() uses later, so that update() compares like with like. It is also called after
// failed validation.
void NodeAntiCapsize::initialOutputs()
{
    NodeData& status = m_nodeData[OUT_STATUS];
    status["ErrorStatus"] = int32_t(0);
    status["ErrorStatus"].setUnit(PhysicalUnit::BITFIELD);
    status["Status"] = int32_t(0);
    status["Status"].setUnit(PhysicalUnit::BITFIELD);
    status["Status_display"] = AntiCapsize::colour(AntiCapsize::OFF);
    for (const std::string& range : m_twaRangeList) {
        status[range + "_Status"] = int32_t(0);
        status[range + "_Status"].setUnit(PhysicalUnit::BITFIELD);
        status[range + "_Status_display"] = AntiCapsize::colour(AntiCapsize::OFF);
    }

    NodeData& parameters = m_nodeData[OUT_PARAMETERS];
    parameters["TwaRangeSelected"] = int32_t(0);
    parameters["TackSelected"] = int32_t(0);
    for (size_t i = 0; i < m_InitialTwaLimitList.size(); ++i) {
        parameters[limitName(i)] = int32_t(m_InitialTwaLimitList[i]);
        parameters[limitName(i)].setUnit(PhysicalUnit::ANGULAR_DEGREES_180);
    }
    for (size_t r = 0; r < m_thresholdLists.size(); ++r)
        for (const ThresholdInfo& t : m_thresholdLists[r])
            parameters[m_twaRangeList[r] + "_" + t.name] = t.initValue;

    // The full count is checked again because this also runs for a refused node: 300 actuators
    // would have been narrowed to 44 and given outputs that the configuration never validly
    // described.
    if (m_actuatorsSetting > 0 && m_actuatorsSetting <= long(MAX_ACTUATORS))
        for (unsigned k = 1; k <= m_actuatorsNumber; ++k)
            m_nodeData[k + 1][actuatorName(k)] = false;
}

// The dashboard values, m_run and the timer are created together or not at all. For a disabled or
// refused node they stay null, which onInput() and run() test before using them.
bool NodeAntiCapsize::connect()
{
    if (!disabled() && getState() != ERROR && m_configured) {
        const size_t n = m_twaRangeList.size();
        m_ucAntiCapsizeOn = declareBooleanUcDataValue("AntiCapsizeOn", false, true);

        // The numbers are those the evaluation expects: 0 leaves the choice to the TWA, and i + 1
        // is the one-based number of the range.
        PredefValues ranges;
        ranges.add("Auto", int32_t(0));
        // A pick list holds 50 entries: later ranges are chosen by number only.
        for (size_t i = 0; i < n && ranges.add(m_twaRangeList[i], int32_t(i + 1)); ++i) {
        }
        m_ucTwaRangeSelected = declareScalarUcDataValue("TwaRangeSelected", true, 0, 0, int32_t(n), 1, ranges);
        // Port 1 and Starboard 2 must match the Tack values, because evaluate() takes a selector
        // other than 0 directly as the tack.
        PredefValues tacks;
        tacks.add("Auto", int32_t(0));
        tacks.add("Port", int32_t(1));
        tacks.add("Starboard", int32_t(2));
        m_ucTackSelected = declareScalarUcDataValue("TackSelected", true, 0, 0, 2, 1, tacks);

        const std::vector<uint8_t>& l = m_InitialTwaLimitList;
        for (size_t i = 0; i < l.size(); ++i) {
            // The ends are fixed; a limit moves between its neighbours.
            const bool end = i == 0 || i + 1 == l.size();
            // With 0, 60, 120, 180, limit 1 may move from 0 to 120 and limit 2 from 60 to 180,
            // while the ends have equal bounds. The bounds come from the configured limits and are
            // set once, here.
            const int32_t low = end ? l[i] : l[i - 1];
            const int32_t high = end ? l[i] : l[i + 1];
            m_ucTwaLimitList.push_back(declareScalarUcDataValue(limitName(i), true, l[i], low, high, 1, PredefValues()));
        }
        for (size_t r = 0; r < m_thresholdLists.size(); ++r)
            for (ThresholdInfo& t : m_thresholdLists[r])
                t.ucThreshold = declareScalarUcDataValue(m_twaRangeList[r] + "_" + t.name, true, 1, t.initValue,
                                                         t.minValue, t.maxValue, t.step, PredefValues());

        AntiCapsize::Settings settings;
        settings.comparisonSign = m_comparisonSign;
        settings.absoluteValue = m_absoluteValue;
        settings.actuators = m_actuatorsNumber;
        // Created once per connection and not per run, since it remembers the last range and tack
        // found for the time the TWA is missing.
        m_run.reset(new AntiCapsize::Run(settings));
        // Adding a half rounds to the nearest microsecond: 6 Hz gives 166667 instead of 166666.
        // The frequency has passed validate() by now, so the division is by 1 to 20.
        m_timerPeriodUs = uint32_t(1000000.0f / m_frequency + 0.5f);
        m_timer.create("Timer-" + getName(), m_timerPeriodUs, &NodeAntiCapsize::timerCallback, this);
    }
    return Node::connect();
}

void NodeAntiCapsize::onStart()
{
    Node::onStart();
    m_timer.start();
}

void NodeAntiCapsize::onStop()
{
    Node::onStop();
    m_timer.stop();
}

// Callers take any negative result as no command, so a NaN is ignored like an absent key. A 0 is a
// real command and puts a selector back to Auto.
int NodeAntiCapsize::command(const NodeData& msg, const std::string& name) const
{
    if (!msg.has(name))
        return -1;
    const NodeDataValue& v = msg.get(name);
    if (v.isInteger())
        return v.asInteger();
    if (v.isFloat() || v.isDouble()) {
        const double d = v.asDouble();
        if (std::isnan(d))
            return -1;
        // Values beyond int are held at its ends before rounding, as converting them would not
        // give a usable number. Halves round away from zero, so 2.5 selects 3.
        if (d >= double(INT_MAX))
            return INT_MAX;
        if (d <= double(INT_MIN))
            return INT_MIN;
        return int(std::lround(d));
    }
    v.asFloat(); // logs "<name> is not scalar"
    return 0;
}

void NodeAntiCapsize::onInput(const NodeData* msg, uint8_t input, uint8_t)
{
    // A node refused by its configuration has no dashboard values to command.
    if (!m_configured || !m_ucAntiCapsizeOn)
        return;
    switch (input) {
    case 0:
        // A message without the mapped key sets NaN instead of keeping the old value, so the next
        // run reports the input as missing.
        m_monitoredData = msg->has(m_monitoredData_str) ? msg->get(m_monitoredData_str).asFloat() : NAN;
        break;
    case 1:
        m_twa = msg->has(m_twa_str) ? msg->get(m_twa_str).asFloat() : NAN;
        break;
    case 2: {
        if (msg->has(m_antiCapsizeOn_str)) {
            const NodeDataValue& on = msg->get(m_antiCapsizeOn_str);
            // A value that is not a boolean leaves the switch as it was.
            if (on.isBoolean())
                m_ucAntiCapsizeOn->setVal(on.asBoolean());
        }
        const int range = command(*msg, m_twaRangeSelected_str);
        if (range >= 0)
            m_ucTwaRangeSelected->setVal(range);
        const int tack = command(*msg, m_tackSelected_str);
        if (tack >= 0)
            m_ucTackSelected->setVal(tack);
        // Only the inner limits can be commanded. A refused limit raises a passing warning, which
        // the next run() replaces with the state from its own verdict.
        for (size_t i = 1; i <= m_twaLimitMappingList.size() && i < m_ucTwaLimitList.size(); ++i) {
            const int limit = command(*msg, m_twaLimitMappingList[i - 1]);
            if (limit >= 0 && !m_ucTwaLimitList[i]->setVal(limit))
                setState(WARNING, "\"TWA Limit " + std::to_string(i) + "\" input out of range", false);
        }
        break;
    }
    default:
        break;
    }
}

// Turns a silent input into a missing one. Losing the monitored value makes the next evaluation an
// input error with all actuators off; losing the TWA gives a warning and goes on with the last
// range and tack, if there are any.
void NodeAntiCapsize::onTimeoutTriggerCb(bool input, uint16_t port)
{
    if (input && (port == 0 || port == 1)) {
        // The timer reads these under the node mutex.
        MutexLock lock(m_nodeMutex);
        (port == 0 ? m_monitoredData : m_twa) = NAN;
    }
    Node::onTimeoutTriggerCb(input, port);
}

// Static because the timer passes back a plain pointer, which connect() set to the node. run()
// takes no lock itself and relies on the one held here.
void NodeAntiCapsize::timerCallback(void* arg)
{
    auto* self = static_cast<NodeAntiCapsize*>(arg);
    if (!self)
        return;
    if (!OwnedTimer::mayRun(self->getState(), self->isStatePermanent()))
        return;
    MutexLock lock(self->m_nodeMutex);
    self->run();
}

void NodeAntiCapsize::run()
{
    // This test also covers the dashboard pointers used below, since connect() creates them in the
    // same branch as m_run.
    if (!m_run)
        return;
    AntiCapsize::Inputs in;
    in.monitored = m_monitoredData;
    in.twa = m_twa;
    in.rangeSelector = m_ucTwaRangeSelected->asInteger();
    in.tackSelector = m_ucTackSelected->asInteger();
    in.on = m_ucAntiCapsizeOn->asBoolean();
    for (const ScalarUcDataValue* limit : m_ucTwaLimitList)
        in.limits.push_back(limit->asInteger());
    // Copies the lists in their order, so in.thresholds[r2][j] further down is the current value
    // of m_thresholdLists[r2][j].
    for (const auto& list : m_thresholdLists) {
        std::vector<AntiCapsize::Threshold> thresholds;
        for (const ThresholdInfo& t : list)
            thresholds.push_back({t.ucThreshold->asFloat(), t.portActuator, t.stbdActuator});
        in.thresholds.push_back(thresholds);
    }
    const AntiCapsize::Result r = m_run->evaluate(in);

    // These states are not permanent, unlike configuration errors, so a later run can clear them
    // once the inputs are back.
    switch (r.verdict) {
    case AntiCapsize::NodeVerdict::Error: setState(ERROR, r.reason, false); break;
    case AntiCapsize::NodeVerdict::Warning: setState(WARNING, r.reason, false); break;
    case AntiCapsize::NodeVerdict::Operational: setState(OPERATIONAL, "", false); break;
    }

    NodeData& status = m_nodeData[OUT_STATUS];
    bool statusChanged = update(status["ErrorStatus"], int32_t(r.errorStatus));
    if (update(status["Status"], int32_t(r.status))) {
        status["Status_display"] = AntiCapsize::colour(r.status);
        statusChanged = true;
    }
    // A range status is 0 when not in use, 1 when in use and 3 when one of its thresholds has
    // switched an actuator on, which shows as orange.
    for (size_t i = 0; i < m_twaRangeList.size(); ++i) {
        if (update(status[m_twaRangeList[i] + "_Status"], int32_t(r.rangeStatus[i]))) {
            status[m_twaRangeList[i] + "_Status_display"] = AntiCapsize::colour(r.rangeStatus[i]);
            statusChanged = true;
        }
    }

    NodeData& parameters = m_nodeData[OUT_PARAMETERS];
    // This reports the selector and not the range found: it stays 0 while the choice is automatic.
    bool paramChanged = update(parameters["TwaRangeSelected"], int32_t(in.rangeSelector));
    // The |= makes every update() run; a short-circuiting || would skip the remaining values after
    // the first change.
    paramChanged |= update(parameters["TackSelected"], int32_t(in.tackSelector));
    for (size_t i = 0; i < in.limits.size(); ++i)
        paramChanged |= update(parameters[limitName(i)], int32_t(in.limits[i]));
    for (size_t r2 = 0; r2 < m_thresholdLists.size(); ++r2)
        for (size_t j = 0; j < m_thresholdLists[r2].size(); ++j)
            paramChanged |= updateFloat(parameters[m_twaRangeList[r2] + "_" + m_thresholdLists[r2][j].name],
                                        in.thresholds[r2][j].value);

    // The counter holds the runs since the last send. At 5 Hz without changes it is set to 0 on
    // sending, reaches 5 five runs later and triggers the next send, hence once a second. A change
    // sends at once and restarts the count.
    if (m_statusCycleCounter >= m_frequency || statusChanged) {
        send(&status, OUT_STATUS);
        m_statusCycleCounter = 0;
    }
    ++m_statusCycleCounter;
    if (m_paramCycleCounter >= m_frequency || paramChanged) {
        send(&parameters, OUT_PARAMETERS);
        m_paramCycleCounter = 0;
    }
    ++m_paramCycleCounter;

    // Sent at every run, changed or not, so receivers also get a steady false when the function is
    // off or an input error keeps the actuators from switching.
    for (unsigned k = 1; k <= m_actuatorsNumber; ++k) {
        NodeData& out = m_nodeData[k + 1];
        // The cast turns the proxy that std::vector<bool> returns into a plain bool before it is
        // stored.
        out[actuatorName(k)] = bool(r.actuators[k - 1]);
        send(&out, uint8_t(k + 1));
    }
}
