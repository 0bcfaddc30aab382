/*
 * Keeps a sliding-window statistic per variable and publishes the results as data messages come
 * in. onInput() clears the per-message state, then the scheme's walk hands values to offer(),
 * which picks a slot by name; sample() feeds that slot's window and writes the result into output
 * message 0. In apply-all mode addVariable() makes the slots on the way, instead of the configured
 * list. A window length changed by a dynamic input, a reset or the dashboard takes effect at the
 * variable's next sample. onCycleTick() takes over dashboard values and exports the lengths on
 * output 1.
 */
#include "nodes/movingmean/NodeMovingMean.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeSettings.h"
#include "nodes/TopologyFile.h"
#include "nodes/UcDataValue.h"
#include "utils/Utils.h"
#include "utils/math/MathUtils.h"
#include "utils/system/MutexAttr.h"

#include <climits>
#include <cmath>
#include <cstdint>

CORVANE_NODE_KIND(NodeMovingMean, "moving_mean");

using namespace Statistic;

namespace {

// The "alltype" words with the fixed output suffixes of "allautosuffix"
// (a percentile's suffix is made from its number).
struct AllType {
    const char* word;
    Kind kind;
    // Null for Percentile alone, so readApplyAll() must handle CENTILE before it assigns this to a
    // std::string.
    const char* suffix;
};
const AllType ALL_TYPES[] = {{"Average", AVERAGE, "_Mean"},
                             {"Variance", VARIANCE, "_Variance"},
                             {"StandardDeviation", STD_DEVIATION, "_StdDev"},
                             {"MeanDeviation", MEAN_DEVIATION, "_MeanDev"},
                             {"Minimum", MINIMUM, "_Min"},
                             {"Maximum", MAXIMUM, "_Max"},
                             {"Median", MEDIAN, "_Median"},
                             {"Percentile", CENTILE, nullptr},
                             {"Range", RANGE, "_Range"},
                             {"MaxOfAbs", MAX_OF_ABS, "_MaxOfAbs"}};

// The units that jump at a full turn. Plain ANGULAR_DEGREES is left out: sample() gives it to
// spreads, which shown() must not fold into a heading range.
bool angularDegrees(PhysicalUnit::UNIT u)
{
    return u == PhysicalUnit::ANGULAR_DEGREES_180 || u == PhysicalUnit::ANGULAR_DEGREES_360 ||
           u == PhysicalUnit::ANGULAR_MAGNETIC_DEGREES || u == PhysicalUnit::ANGULAR_TRUE_DEGREES;
}

bool dispersion(Kind k)
{
    return k == STD_DEVIATION || k == MEAN_DEVIATION || k == VARIANCE;
}


// The result as the output's unit shows it: headings in their range.
float shown(double r, PhysicalUnit::UNIT unit)
{
    // The reduction is done in double before the cast, because an unwrapped angle can be several
    // turns away: 725 becomes 5. fmod keeps the sign, so -370 becomes -10 and the modulo call does
    // the rest.
    if (unit == PhysicalUnit::ANGULAR_DEGREES_180)
        return MathUtils::modulo180(float(std::fmod(r, 360.0)));
    if (unit == PhysicalUnit::ANGULAR_DEGREES_360 || unit == PhysicalUnit::ANGULAR_MAGNETIC_DEGREES ||
        unit == PhysicalUnit::ANGULAR_TRUE_DEGREES)
        return MathUtils::modulo360(float(std::fmod(r, 360.0)));
    return float(r);
}

} // namespace

NodeMovingMean::NodeMovingMean(const Json::Value& object) : Node(object), m_scheme(this, {1.0f, 1800.0f, 1.0f})
{
    m_vars.reserve(MAX_MOVING_MEAN);
    // Must run before the next line, which needs both the mode and the number of slots.
    readSettings(object);
    // The shared window takes one dynamic input; in list mode there is one per slot, and its index
    // is the slot number in manageDynamicInput().
    m_scheme.setDynamicInputs(m_scheme.applyAll() ? 1 : uint16_t(m_vars.size()));
}

NodeMovingMean::~NodeMovingMean()
{
    // Slots hold a raw pointer that a move merely copies, so the dashboard entries are freed here
    // and not by MovProInfo.
    for (MovProInfo& v : m_vars)
        delete v.ucDuration;
    delete m_ucDurationAll;
}

bool NodeMovingMean::readSettings(const Json::Value& object)
{
    if (!m_scheme.readSwitches(object, true))
        return false;
    m_scheme.readDivider(object);
    m_scheme.readApplyAll(object);
    m_scheme.readThrough(object);
    if (m_scheme.applyAll())
        readApplyAll(object);
    else
        readList(TopologyFile::at(object, "items"));
    return true;
}

int NodeMovingMean::seconds(const Json::Value& object, const char* key)
{
    // Checked as written: "2.5" or "1e3" seconds are no window.
    long long n = 0;
    std::string error;
    // The upper bound is what makes the cast to int below lossless.
    if (!NodeSettings::integer(object, key, 0, INT32_MAX, 0, n, error))
        setState(ERROR, error, true);
    return int(n);
}

double NodeMovingMean::readPercentile(const Json::Value& object, const char* key, std::string* text)
{
    const std::string given = TopologyFile::member(object, key);
    long percent = 0;
    bool clamped = false;
    const double fraction = Statistic::percentFraction(given, percent, clamped);
    if (clamped)
        Log << getName() << ": " << key << " '" << given << "' is outside 0 to 100, " << int32_t(percent)
            << " is used" << std::endl;
    // The caller builds a suffix from this text, so it must name the percentile in use: '150' is
    // clamped and gives "100", while a value in range stays as written.
    if (text)
        *text = clamped ? std::to_string(percent) : given;
    return fraction;
}

void NodeMovingMean::readApplyAll(const Json::Value& object)
{
    const std::string word = TopologyFile::member(object, "alltype");
    const AllType* type = nullptr;
    for (const AllType& t : ALL_TYPES)
        if (word == t.word)
            type = &t;
    std::string suffix;
    if (!type) {
        // Reading goes on after the error, with the default AVERAGE and an empty automatic suffix.
        setState(ERROR, "Configuration error: Unknown process type", true);
    } else {
        m_processTypeAll = type->kind;
        if (type->kind == CENTILE) {
            std::string percent;
            m_centileAll = readPercentile(object, "allpercentile", &percent);
            // With "95" the variable "speed" is published as "speed_95%".
            suffix = "_" + percent + "%";
        } else {
            suffix = type->suffix;
        }
    }
    const Json::Value& autoSuffix = TopologyFile::at(object, "allautosuffix");
    // Only a JSON true selects the automatic suffix; a missing key or the string "true" falls back
    // to "allsuffix".
    m_suffixAll = autoSuffix.isBool() && autoSuffix.asBool() ? suffix : TopologyFile::member(object, "allsuffix");
    m_initialDurationAll = seconds(object, "allwindow");
    m_durationAll = float(m_initialDurationAll);
}

void NodeMovingMean::readList(const Json::Value& list)
{
    if (!list.isArray())
        return;
    for (const Json::Value& entry : list) {
        Kind kind = AVERAGE;
        // Skipped entries take no slot, so the dynamic input numbers count the accepted entries,
        // not the positions in the list.
        if (!Statistic::fromWord(TopologyFile::member(entry, "type"), kind) || kind == SUM)
            continue;
        if (m_vars.size() >= MAX_MOVING_MEAN) {
            m_scheme.reportTooManyVariables();
            return;
        }
        MovProInfo v;
        v.processType = kind;
        v.name = TopologyFile::member(entry, "variable");
        v.outName = TopologyFile::at(entry, "varout").isNull() ? v.name : TopologyFile::member(entry, "varout");
        m_scheme.checkOutputNames({v.outName}, {v.outName});
        v.initialDuration = seconds(entry, "elapse");
        v.duration = float(v.initialDuration);
        if (kind == CENTILE)
            v.centile = readPercentile(entry, "percentile", nullptr);
        addSlot(std::move(v));
    }
}

void NodeMovingMean::addSlot(MovProInfo&& v)
{
    v.window.reset(new MovingWindow(v.processType, v.centile));
    m_vars.push_back(std::move(v));
    // The slot must already be in m_vars, since its number is the last index, and its name is read
    // from there because v has been moved from. One name can lead to several slots, such as a mean
    // and a maximum of the same variable.
    m_byName[m_vars.back().name].push_back(uint16_t(m_vars.size() - 1));
}

// ---- Data ----

bool NodeMovingMean::skip(const NodeDataValue& value) const
{
    // The window must not receive NaN. The type is tested first so that asDouble() is called on
    // floating-point values alone.
    return (value.isFloat() || value.isDouble()) && std::isnan(value.asDouble());
}

bool NodeMovingMean::offer(const std::string& name, const NodeDataValue& value)
{
    auto it = m_byName.find(name);
    if (it == m_byName.end())
        return false;
    // Each call feeds the first slot of this name that the current message has not fed yet, so two
    // items on one variable need two calls. False means that the name is unknown or its slots are
    // all done.
    for (uint16_t slot : it->second) {
        MovProInfo& v = m_vars[slot];
        if (!v.done) {
            sample(v, value);
            return true;
        }
    }
    return false;
}

void NodeMovingMean::sample(MovProInfo& v, const NodeDataValue& value)
{
    const double x = value.isBoolean() ? double(VariableScheme::numeric(value)) : value.asDouble();
    const PhysicalUnit::UNIT unit = value.getUnit();
    MovingWindow& w = *v.window;
    // Unwrapping needs a previous sample. With 359 as the newest, a heading of 1 enters as 361, so
    // the mean is 360 and is shown as 0. MINIMUM and MAXIMUM compare the headings as received,
    // since added turns would change which one is the extreme.
    const bool unwrap = !w.empty() && angularDegrees(unit) && v.processType != MINIMUM && v.processType != MAXIMUM;
    w.add(m_nowMs, unwrap ? MovingWindow::unwrap(x, w.newest()) : x);
    // Done after the add, so that the sample just received is the one that cannot leave. A window
    // that has grown does not bring back samples already dropped.
    w.expire(m_nowMs, MovingWindow::windowMs(m_scheme.applyAll() ? m_durationAll : v.duration));
    // The first sample creates the output entry and fixes its unit. The pointer is kept for later
    // samples, so the entry must stay in place in m_nodeData[0].
    if (!v.pDstResult) {
        v.pDstResult = &m_nodeData[0][v.outName];
        v.pDstResult->setUnit(dispersion(v.processType) && angularDegrees(unit) ? PhysicalUnit::ANGULAR_DEGREES
                                                                                 : unit);
    }
    *v.pDstResult = shown(w.result(), v.pDstResult->getUnit());
    // Counts the samples held by the slots fed in this message: three windows of 10001 make 30003
    // and raise the warning. The samples are kept all the same.
    m_sampleTotal += w.size();
    if (m_sampleTotal > MAX_SAMPLES)
        setState(WARNING, "Too many samples: reduce Window, data stream frequency or variables number", false);
    m_sendData = true;
    // The flag and the count go together: allDone() compares the count with the number of slots.
    v.done = true;
    ++m_doneCount;
}

void NodeMovingMean::addVariable(const std::string& name, const NodeDataValue&)
{
    // The value that makes the variable is not sampled: the next one is.
    MovProInfo v;
    v.processType = m_processTypeAll;
    v.centile = m_centileAll;
    v.duration = m_durationAll;
    v.initialDuration = m_initialDurationAll;
    v.name = name;
    v.outName = name + m_suffixAll;
    // Keeps offer() from feeding the new slot during this message; onInput() clears it at the next
    // one.
    v.done = true;
    addSlot(std::move(v));
}

void NodeMovingMean::onInput(const NodeData* message, uint8_t input, uint8_t)
{
    uint16_t index = 0;
    switch (m_scheme.role(input, &index)) {
    case VariableScheme::Role::Data: {
        timespec now;
        Utils::now_monotonic(&now);
        // One date serves the whole message. The monotonic clock does not step back, which the
        // window's add() requires of its dates.
        m_nowMs = Utils::timespec2msec(&now);
        for (MovProInfo& v : m_vars)
            v.done = false;
        m_doneCount = 0;
        m_sampleTotal = 0;
        if (m_scheme.walk(message, m_nodeData[0], *this))
            m_sendData = true;
        // dividerStep() stands first so that it also counts messages with nothing to send. When it
        // holds a message back, m_sendData stays set and the results go out at a later step.
        if (m_scheme.dividerStep() && m_sendData) {
            // The state before the first send: whoever sees it sees the node working.
            if (!m_once) {
                m_once = true;
                // A first message that already holds too many samples keeps its warning.
                if (m_sampleTotal <= MAX_SAMPLES)
                    setState(OPERATIONAL, "", false);
            }
            send(&m_nodeData[0], 0);
            m_sendData = false;
        }
        break;
    }
    case VariableScheme::Role::Dynamic: manageDynamicInput(message, index); break;
    case VariableScheme::Role::Reset: manageResetInput(message); break;
    case VariableScheme::Role::None: break;
    }
}

// ---- Parameters ----

void NodeMovingMean::manageDynamicInput(const NodeData* message, uint16_t index)
{
    // Stays null in apply-all mode, which setWindow() and the dashboard branch take as the shared
    // window.
    MovProInfo* v = nullptr;
    if (!m_scheme.applyAll()) {
        if (index >= m_vars.size())
            return;
        v = &m_vars[index];
    }
    auto first = message->begin();
    if (first == message->end())
        return;
    const NodeDataValue& value = *first->second;
    if (!value.isInteger() && !value.isFloat() && !value.isDouble())
        return;
    double s = value.asDouble();
    // NaN would pass both lower limits below, as comparisons with it are false.
    if (std::isnan(s))
        return;
    if (m_scheme.webApp()) {
        // The dashboard holds whole seconds; the window follows it at the
        // next refresh.
        ScalarUcDataValue* uc = v ? v->ucDuration : m_ucDurationAll;
        if (s < 1)
            s = 1;
        // An integer left alone by the limit is taken as it is; a value beyond int is held at
        // INT_MAX because the cast would not fit; the rest is rounded, so 2.5 becomes 3.
        const int whole = value.isInteger() && s == value.asDouble() ? value.asInteger()
                          : s >= double(INT_MAX)                    ? INT_MAX
                                                                    : int(std::lround(s));
        // Null until connect() has declared the entry; the value is then dropped.
        if (uc)
            uc->setVal(whole);
        return;
    }
    // One millisecond is the resolution of the sample dates.
    if (s < 0.001)
        s = 0.001;
    setWindow(v, float(s));
}

void NodeMovingMean::setWindow(MovProInfo* v, float s)
{
    if (v)
        v->duration = s;
    else
        m_durationAll = s;
}

void NodeMovingMean::manageResetInput(const NodeData* message)
{
    bool ok = false;
    const bool rising = m_scheme.resetEdge(message, ok);
    if (!ok) {
        setState(ERROR, "Only boolean are allowed at Reset input", false);
        return;
    }
    // Only the change to true acts, so an input held at true does not undo later window changes.
    if (!rising)
        return;
    // The windows only: the samples stay.
    m_durationAll = float(m_initialDurationAll);
    // The dashboard value must go back as well, or updateFromUcData() would overwrite the reset at
    // the next refresh.
    if (m_ucDurationAll)
        m_ucDurationAll->setVal(m_initialDurationAll);
    for (MovProInfo& v : m_vars) {
        v.duration = float(v.initialDuration);
        if (v.ucDuration)
            v.ucDuration->setVal(v.initialDuration);
    }
}

void NodeMovingMean::updateFromUcData()
{
    if (m_ucDurationAll)
        m_durationAll = float(m_ucDurationAll->asInteger());
    for (MovProInfo& v : m_vars)
        if (v.ucDuration)
            v.duration = float(v.ucDuration->asInteger());
}

void NodeMovingMean::exportParams()
{
    NodeData& out = m_nodeData[1];
    if (m_scheme.applyAll())
        out["window(s)"] = m_durationAll;
    else
        for (const MovProInfo& v : m_vars)
            out[v.outName + "(s)"] = v.duration;
}

void NodeMovingMean::onCycleTick()
{
    if (!m_scheme.refreshDue())
        return;
    const bool exporting = m_scheme.exportParams() && getNbOutputs() >= 2;
    {
        // Dashboard values are taken over before the export, so that output 1 carries the windows
        // now in use. The lock ends with this block, before send().
        MutexLock lock(m_nodeMutex);
        if (m_scheme.webApp())
            updateFromUcData();
        if (exporting)
            exportParams();
    }
    if (exporting)
        send(&m_nodeData[1], 1);
}

bool NodeMovingMean::connect()
{
    if (!disabled() && getState() != ERROR && m_scheme.webApp()) {
        const VariableScheme::Bounds& b = m_scheme.bounds();
        const int min = int(b.min), max = int(b.max), step = int(b.step);
        if (m_scheme.applyAll()) {
            // The bounds are cut to whole numbers because the dashboard entry is an integer. The
            // node keeps the returned pointer and deletes it in its destructor.
            m_ucDurationAll = declareScalarUcDataValue("window(s)", true, int32_t(m_durationAll), min, max, step,
                                                       PredefValues());
        } else {
            for (MovProInfo& v : m_vars)
                v.ucDuration = declareScalarUcDataValue(v.outName + "(s)", true, int32_t(v.duration), min, max,
                                                        step, PredefValues());
        }
        // Saved dashboard values replace the configured windows from the start.
        updateFromUcData();
    }
    return Node::connect();
}

// ---- Read by tests ----

size_t NodeMovingMean::variables()
{
    MutexLock lock(m_nodeMutex);
    return m_vars.size();
}

float NodeMovingMean::window(size_t i)
{
    MutexLock lock(m_nodeMutex);
    // at() throws std::out_of_range for an index past the last slot; the shared window needs no
    // index.
    return m_scheme.applyAll() ? m_durationAll : m_vars.at(i).duration;
}

size_t NodeMovingMean::samples(size_t i)
{
    MutexLock lock(m_nodeMutex);
    return m_vars.at(i).window->size();
}
