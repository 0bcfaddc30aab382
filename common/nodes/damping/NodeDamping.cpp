/*
 * Filters chosen variables of incoming messages over time, either from a list of entries or with
 * one setting applied to every variable met. A message goes through the scheme's walk, and offer
 * finds the waiting slot by name while addVariable creates slots in apply-all mode. With the
 * first-order design the filter runs right there on the measured elapsed time and the result is
 * sent at once. With a second-order design the message only leaves its input in the slot's memory,
 * and a fixed-period timer steps the models and sends. The timer sleeps when nothing is waiting to
 * be sent, so catchUp runs the steps it owes before inputs, cut-offs or counters are touched. The
 * timer callback, the cycle tick and the read accessors share the slots under m_nodeMutex.
 */
#include "nodes/damping/NodeDamping.h"

#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeRevision.h"
#include "nodes/NodeSettings.h"
#include "nodes/TopologyFile.h"
#include "nodes/UcDataValue.h"
#include "utils/Utils.h"
#include "utils/math/MathUtils.h"
#include "utils/system/EngineRunFlag.h"
#include "utils/system/MutexAttr.h"
#include "utils/system/ThreadTimer.h"

#include <cmath>
#include <cstdlib>

CORVANE_NODE_KIND(NodeDamping, "damping");

using DampingFilter::Type;

namespace {

constexpr float DEG_TO_RAD = 0.017453292f;
constexpr float RAD_TO_DEG = 57.29578f;

// Read as strtod reads the text; a number single precision cannot hold
// puts its key in `refused` (the first one only) and reads NaN.
float number(const Json::Value& object, const char* key, std::string& refused)
{
    return NodeSettings::lenientNumber(object, key, refused, NAN);
}

// One row of a table that turns a configuration word into its enum value.
struct Word {
    const char* text;
    int value;
};

// The type words of a list entry and of the apply-all keys, with the
// apply-all output suffixes.
const Word ENTRY_TYPES[] = {{"Low Pass Filter", DampingFilter::LOWPASS},
                            {"High Pass Filter", DampingFilter::HIGHPASS},
                            {"Band Pass Filter", DampingFilter::BANDPASS},
                            {"Band Stop Filter", DampingFilter::BANDSTOP}};
// These words differ from those of the list entries, so the two tables cannot be swapped although
// they map to the same types.
const Word ALL_TYPES[] = {{"LowPassFilter", DampingFilter::LOWPASS},
                          {"HighPassFilter", DampingFilter::HIGHPASS},
                          {"BandPassFilter", DampingFilter::BANDPASS},
                          {"BandStopFilter", DampingFilter::BANDSTOP}};
// Indexed by the type value itself, so the order must follow the Type enum: type 2 (BANDPASS)
// picks "_Bpf".
const char* const ALL_SUFFIXES[] = {"_Lpf", "_Hpf", "_Bpf", "_Bsf"};
const Word DESIGNS[] = {{"ButterworthOrder1", DampingFilter::BUTTERWORTH_1},
                        {"ButterworthOrder2", DampingFilter::BUTTERWORTH_2},
                        {"ChebyshevT2Order2", DampingFilter::CHEBYSHEV_T2_2}};
const Word VAR_TYPES[] = {{"Scalar", NodeDamping::SCALAR}, {"Complex", NodeDamping::COMPLEX}};

// The table length is deduced from the array. The match is exact, and `value` keeps what it held
// when no row fits.
template <size_t N>
bool lookUp(const Word (&table)[N], const std::string& text, int& value)
{
    for (const Word& w : table) {
        if (text == w.text) {
            value = w.value;
            return true;
        }
    }
    return false;
}

// Units whose outputs are wrapped to [0, 360).
bool is360(PhysicalUnit::UNIT u)
{
    return u == PhysicalUnit::ANGULAR_DEGREES_360 || u == PhysicalUnit::ANGULAR_MAGNETIC_DEGREES ||
           u == PhysicalUnit::ANGULAR_TRUE_DEGREES;
}

bool sameCutoff(float a, float b)
{
    // NaN never equals itself, and the second cut-off of a low or high pass is NaN. Without the
    // second test such a pair would look changed at each comparison and the filter would be
    // designed again for nothing.
    return a == b || (std::isnan(a) && std::isnan(b));
}

// An infinite input would stay in the filter memory for good (inf, then
// inf - inf = NaN in the models): it counts as a missing value, as NaN does.
float filterInput(const NodeDataValue& value)
{
    const float v = VariableScheme::numeric(value);
    return std::isfinite(v) ? v : NAN;
}

uint64_t microseconds(const timespec& t)
{
    // The seconds are widened to 64 bits before the multiplication so that it cannot overflow a
    // 32-bit time. 2 s and 3500 ns give 2000003.
    return uint64_t(t.tv_sec) * 1000000u + uint64_t(t.tv_nsec) / 1000u;
}

uint64_t nowNs()
{
    timespec now;
    Utils::now_monotonic(&now);
    return Utils::timespec2nsec(&now);
}

} // namespace

NodeDamping::NodeDamping(const Json::Value& object) : Node(object), m_scheme(this, {0.0f, 100.0f, 0.01f})
{
    m_resetType = m_stateManagement.newStateCheck();
    // Space for the largest list is taken up front, so slots do not move in memory while the table
    // grows to that size.
    m_damps.reserve(MAX_DAMPS);
    Utils::now_monotonic(&m_old);
    // The number of dynamic inputs depends on what this reads: one shared input in apply-all mode,
    // otherwise one for each accepted entry.
    const bool ok = readSettings(object);
    m_scheme.setDynamicInputs(m_scheme.applyAll() ? 1 : uint16_t(m_damps.size()));
    // In apply-all mode the table is still empty here, which counts as success; those filters are
    // designed later, as addVariable creates them.
    if (ok && secondOrder() && !initCoefOrder2All())
        setState(ERROR, "Configuration error: Failed to init filter coefficients", true);
}

NodeDamping::~NodeDamping()
{
    // The timer thread works on this object's slots and models, so it must have ended before they
    // are destroyed.
    if (m_pThreadTimer) {
        m_pThreadTimer->stop();
        m_pThreadTimer->join();
        delete m_pThreadTimer;
    }
    for (DampingInfo& d : m_damps)
        for (ScalarUcDataValue* uc : d.ucCutoff)
            delete uc;
    for (ScalarUcDataValue* uc : m_ucCutoffAll)
        delete uc;
}

bool NodeDamping::readSettings(const Json::Value& object)
{
    unsigned revision = 0;
    // Revisions 20 to 29 are accepted, both ends included.
    if (!NodeRevision::low8(object, revision) || revision < 20 || revision > 29) {
        setState(ERROR, "Node revision mismatch, please replace this box", true);
        return false;
    }
    if (!m_scheme.readSwitches(object))
        return false;
    // A null design keeps the initial value of m_design, while a word outside the table is an
    // error.
    if (!TopologyFile::at(object, "design").isNull()) {
        int design = 0;
        if (!lookUp(DESIGNS, TopologyFile::member(object, "design"), design)) {
            setState(ERROR, "Configuration error: Unknown damping design", true);
            return false;
        }
        m_design = DampingFilter::Design(design);
    }
    if (m_design == DampingFilter::CHEBYSHEV_T2_2) {
        std::string refused; // NaN: refused below
        // The check that follows is written as a negated `> 0` because NaN fails each comparison,
        // so a number that could not be read is caught along with zero and negatives.
        m_dbMin = number(object, "dbmin", refused);
        // Without attenuation the design has no stop band at all (and NaN
        // coefficients): refuse it rather than output NaN for good.
        if (!(m_dbMin > 0) || !std::isfinite(m_dbMin)) {
            setState(ERROR, "Configuration error: \"dbmin\" must be a number of dB above 0", true);
            return false;
        }
    }
    m_scheme.readDivider(object);
    // The steps below branch on applyAll(), so the switch has to be read before them.
    m_scheme.readApplyAll(object);
    if (m_scheme.applyAll() && !readApplyAll(object))
        return false;
    m_scheme.readThrough(object);
    if (!m_scheme.applyAll())
        readList(TopologyFile::at(object, "damps"));
    // Entries that readList rejects do not change this result; the remaining entries still load.
    return true;
}

bool NodeDamping::readApplyAll(const Json::Value& object)
{
    int type = 0;
    if (!lookUp(ALL_TYPES, TopologyFile::member(object, "alltype"), type)) {
        setState(ERROR, "Configuration error: Unknown damping type", true);
        return false;
    }
    m_typeAll = Type(type);
    const std::string unit = TopologyFile::member(object, "allcutofftype");
    if (unit != "TimeConstant" && unit != "Frequency") {
        setState(ERROR, "Configuration error: Unknown cutoff type", true);
        return false;
    }
    m_unitTypeAll = unit == "Frequency" ? FREQUENCY : TIME;
    const Json::Value& autoSuffix = TopologyFile::at(object, "allautosuffix");
    // The automatic suffix follows the filter type: with "BandPassFilter" the variable "speed"
    // goes out as "speed_Bpf". Otherwise the configured suffix is used as written.
    m_suffixAll = autoSuffix.isBool() && autoSuffix.asBool() ? ALL_SUFFIXES[type]
                                                             : TopologyFile::member(object, "allsuffix");
    std::string refused;
    // A braced list is evaluated left to right, so when both band numbers are refused the message
    // carries the first key. The second number stays NaN for a low or high pass.
    const float numbers[2] = {number(object, band(m_typeAll) ? "allcutoff1" : "allcutoff", refused),
                              band(m_typeAll) ? number(object, "allcutoff2", refused) : NAN};
    if (!refused.empty()) {
        setState(ERROR, refused, true);
        return false;
    }
    setConfigured(m_typeAll, m_unitTypeAll, numbers, m_initialCutoffAll, m_cutoffAll);
    return true;
}

// Builds the slots from the configured list. Rejected entries take no slot, so the index of a
// dynamic input counts accepted entries, not positions in the configuration.
void NodeDamping::readList(const Json::Value& list)
{
    if (!list.isArray())
        return;
    for (const Json::Value& entry : list) {
        int type = 0, varType = 0;
        // An unknown filter or variable type drops the entry without setting a state.
        if (!lookUp(ENTRY_TYPES, TopologyFile::member(entry, "type"), type) ||
            !lookUp(VAR_TYPES, TopologyFile::member(entry, "vartype"), varType))
            continue;
        // Tested before the slot is built, so the table never grows past MAX_DAMPS from the list.
        if (m_damps.size() >= MAX_DAMPS) {
            m_scheme.reportTooManyVariables();
            return;
        }
        DampingInfo d;
        d.type = Type(type);
        d.varType = DampingVarType(varType);
        // Any word other than "Frequency (Hz)" is taken as a time constant.
        d.unitType = TopologyFile::member(entry, "cutofftype") == "Frequency (Hz)" ? FREQUENCY : TIME;
        std::string refused;
        const float numbers[2] = {number(entry, band(d.type) ? "cutoff1" : "cutoff", refused),
                                  band(d.type) ? number(entry, "cutoff2", refused) : NAN};
        // A cut-off that single precision cannot hold: the entry is refused.
        if (!refused.empty()) {
            setState(ERROR, refused, true);
            continue;
        }
        setConfigured(d.type, d.unitType, numbers, d.initialCutoff, d.cutoff);
        if (d.varType == SCALAR) {
            d.scalarStr = TopologyFile::member(entry, "variable");
            d.scalarOut = TopologyFile::member(entry, "varout");
            m_scheme.checkOutputNames({d.scalarOut}, {d.scalarOut, "", ""});
        } else {
            d.modulusStr = TopologyFile::member(entry, "modulus");
            d.argumentStr = TopologyFile::member(entry, "argument");
            d.modulusOut = TopologyFile::member(entry, "modout");
            d.argumentOut = TopologyFile::member(entry, "argout");
            m_scheme.checkOutputNames({d.modulusOut, d.argumentOut}, {"", d.modulusOut, d.argumentOut});
        }
        addChecks(d);
        m_damps.push_back(std::move(d));
        // Must follow the push, because indexVariable reads the names from the stored slot.
        indexVariable(uint16_t(m_damps.size() - 1));
    }
}

// Each variable gets its own checks, so one that recovers does not clear the warning of another.
// They must exist before the slot is first designed or fed, since both report through these
// pointers.
void NodeDamping::addChecks(DampingInfo& d)
{
    d.nanInput = m_stateManagement.newStateCheck();
    d.nyquistFreq = m_stateManagement.newStateCheck();
    d.cutoffFreqOrder = m_stateManagement.newStateCheck();
    d.cutoffFreqNotZero = m_stateManagement.newStateCheck();
}

// Converts a configured pair to time constants and orders it so that cutoff[0] is the larger one,
// whichever way round the numbers were given. A band of 2 Hz and 1 Hz gives 0.0796 s and 0.159 s,
// which are swapped to {0.159, 0.0796}, and initial becomes {1, 2}.
void NodeDamping::setConfigured(Type type, DampingUnitType unit, const float numbers[2], float initial[2],
                                float cutoff[2]) const
{
    initial[0] = numbers[0];
    initial[1] = band(type) ? numbers[1] : NAN;
    cutoff[0] = DampingFilter::toTimeConstant(unit == FREQUENCY, initial[0]);
    cutoff[1] = band(type) ? DampingFilter::toTimeConstant(unit == FREQUENCY, initial[1]) : NAN;
    // The configured numbers are swapped together with the time constants, so that each still
    // belongs to its partner. A NaN on either side makes the test false and leaves the order
    // alone.
    if (band(type) && cutoff[0] < cutoff[1]) {
        std::swap(cutoff[0], cutoff[1]);
        std::swap(initial[0], initial[1]);
    }
}

// Designs the filter of one slot and loads it into its models. The warnings follow the report even
// when the design fails, but the coefficients are replaced only on success, so a failed design
// leaves the previous ones working.
bool NodeDamping::initCoefOrder2(DampingInfo& d)
{
    DampingFilter::Report report;
    double a[5], b[5];
    const DampingFilter::Result r =
        DampingFilter::design(m_design, d.type, d.cutoff[0], d.cutoff[1], m_dbMin, m_samplingFreq, a, b, report);
    const std::string& name = d.varType == COMPLEX ? d.modulusOut : d.scalarOut;
    if (report.cutoffNotPositive)
        d.cutoffFreqNotZero->setState(WARNING, name + ": Cut-off frequency must be > 0 Hz.", false);
    else
        d.cutoffFreqNotZero->setState(OPERATIONAL, "", false);
    if (report.aboveNyquist)
        d.nyquistFreq->setState(WARNING, name + ": Cut-off frequency too high (must be less than 50Hz)", false);
    else
        d.nyquistFreq->setState(OPERATIONAL, "", false);
    // The order check has a meaning only for two corners; for a low or high pass it is left
    // untouched.
    if (band(d.type)) {
        switch (report.order) {
        case DampingFilter::Report::ORDER_OK: d.cutoffFreqOrder->setState(OPERATIONAL, "", false); break;
        case DampingFilter::Report::TOO_NARROW:
            d.cutoffFreqOrder->setState(WARNING,
                                        name + ": Band is too narrow. Consider enlarging the band, reducing "
                                               "attenuation or switching to Butterworth.",
                                        false);
            break;
        case DampingFilter::Report::WRONG_ORDER:
            d.cutoffFreqOrder->setState(WARNING, name + ": Cut-off frequency 1 must be lower than cut-off frequency 2",
                                        false);
            break;
        }
    }
    if (r == DampingFilter::Result::UNSUPPORTED_DEGREE)
        setState(ERROR, "Improper transfer function: unsupported degree", true);
    if (r != DampingFilter::Result::OK)
        return false;
    // A copy is kept with the design's own signs for coefficients(), because the models receive
    // the denominator negated.
    for (int i = 0; i < 5; ++i) {
        d.a[i] = a[i];
        d.b[i] = b[i];
    }
    // A complex variable runs two identical filters, one for each Cartesian component; a scalar
    // uses only the first.
    for (int c = 0; c < (d.varType == COMPLEX ? 2 : 1); ++c) {
        d.lti[c].reset();
        for (uint32_t i = 0; i < 5; ++i) {
            // The design is normalised to a[0] = 1, so index 0 has only a numerator coefficient. A
            // denominator term of -1.8 reaches the model as +1.8.
            d.lti[c].setNumCoef(i, b[i]);
            // The model adds its denominator terms.
            if (i > 0)
                d.lti[c].setDenCoef(i, -a[i]);
        }
    }
    return true;
}

// Succeeds when at least one slot could be designed, or when there is none, so a single bad entry
// does not put the whole node in error here.
bool NodeDamping::initCoefOrder2All()
{
    if (m_damps.empty())
        return true;
    bool any = false;
    // The call stands on the left of `||` so that it runs for each slot; the other way round, the
    // first success would skip the rest.
    for (DampingInfo& d : m_damps)
        any = initCoefOrder2(d) || any;
    return any;
}

// ---- Data ----

bool NodeDamping::allDone() const
{
    // Compares a running count instead of scanning the flags. An empty table counts as done.
    return m_doneCount >= m_damps.size();
}

// Lists a slot under each name it reads. Slots are indexed as they are appended, which keeps each
// list in slot order, as offer expects.
void NodeDamping::indexVariable(uint16_t slot)
{
    const DampingInfo& d = m_damps[slot];
    if (d.varType == SCALAR) {
        m_byName[d.scalarStr].push_back(slot);
        return;
    }
    m_byName[d.modulusStr].push_back(slot);
    // A slot whose modulus and argument read the same name is listed once; offer gives it the
    // first such value as modulus and the second as argument.
    if (d.argumentStr != d.modulusStr)
        m_byName[d.argumentStr].push_back(slot);
}

// Counts a slot once per message, so m_doneCount stays equal to the number of slots with `done`
// set.
void NodeDamping::markDone(DampingInfo& d)
{
    if (!d.done)
        ++m_doneCount;
    d.done = true;
}

// Gives one value to at most one slot. If slots 0 and 2 both read "speed", the first "speed" of a
// message goes to slot 0, the second to slot 2, and a third returns false.
bool NodeDamping::offer(const std::string& name, const NodeDataValue& value)
{
    // The slots that read this name, in slot order: the first one still
    // waiting for it takes the value.
    auto it = m_byName.find(name);
    if (it == m_byName.end())
        return false;
    for (uint16_t slot : it->second) {
        DampingInfo& d = m_damps[slot];
        if (d.done)
            continue;
        if (d.varType == SCALAR) {
            if (name == d.scalarStr) {
                takeScalar(d, value);
                return true;
            }
        } else if (name == d.modulusStr && !d.initModulus) {
            takeComplexPart(d, value, true);
            return true;
        } else if (name == d.argumentStr && !d.initArgument) {
            takeComplexPart(d, value, false);
            return true;
        }
    }
    return false;
}

// The second-order models run on angles that may have left the output range, so the wrap happens
// only here: 365 in a 0 to 360 unit goes out as 5.
float NodeDamping::angleOutput(const NodeDataValue* dst, float y) const
{
    const PhysicalUnit::UNIT u = dst->getUnit();
    if (u == PhysicalUnit::ANGULAR_DEGREES_180)
        return DampingFilter::wrap180(y);
    if (is360(u))
        return DampingFilter::wrap360(y);
    return y;
}

// Takes the value of a scalar slot. The first-order step is done here, while a second-order slot
// only records its input for the next timer step.
void NodeDamping::takeScalar(DampingInfo& d, const NodeDataValue& value)
{
    const float v = filterInput(value);
    DampingFilter::Memory& m = d.mem[0];
    // On the first value the output is created with the input's unit and the memory is filled with
    // that value, so the filter does not start from zero. The address is kept to avoid a lookup by
    // name at later messages.
    if (!d.pDstScalar) {
        d.pDstScalar = &m_nodeData[0][d.scalarOut];
        *d.pDstScalar = v;
        d.pDstScalar->setUnit(value.getUnit());
        m.set(v);
        d.init = true;
    }
    NodeDataValue& dst = *d.pDstScalar;
    if (std::isnan(v)) {
        d.nanInput->setState(WARNING, "NaN receveid on input", false);
        // lastY tells whether the slot is already in its NaN state. Second-order slots do not
        // update it on ordinary inputs, but it serves them as this flag too.
        if (!std::isnan(m.lastY)) {
            dst = NAN;
            m.set(NAN);
        }
    } else {
        d.nanInput->setState(OPERATIONAL, "", false);
        const PhysicalUnit::UNIT u = dst.getUnit();
        // First finite value after NaN: the output takes it unfiltered and the memory restarts
        // from it, since a step from a NaN memory would give NaN again.
        if (std::isnan(m.lastY)) {
            dst = v;
            m.set(v);
            if (secondOrder())
                d.lti[0].reset();
        } else if (secondOrder()) {
            const bool angle = u == PhysicalUnit::ANGULAR_DEGREES_180 || is360(u);
            // The held angle is moved by whole turns to stay near the previous one. After 350 an
            // input of 10 is held as 370, so the model sees a step of +20 and not of -340.
            m.lastX = angle ? DampingFilter::followAngle(m.lastX, v) : v;
        } else {
            // In apply-all mode the shared pair is read directly, so a change of cut-off acts from
            // the next message.
            const float tau0 = m_scheme.applyAll() ? m_cutoffAll[0] : d.cutoff[0];
            const float tau1 = m_scheme.applyAll() ? m_cutoffAll[1] : d.cutoff[1];
            if (u == PhysicalUnit::ANGULAR_DEGREES_180)
                dst = DampingFilter::step180(v, m, tau0, tau1, m_elapsedUs, d.type);
            else if (is360(u))
                dst = DampingFilter::step360(v, m, tau0, tau1, m_elapsedUs, d.type);
            else
                dst = DampingFilter::firstOrderStep(v, m, tau0, tau1, m_elapsedUs, d.type);
        }
    }
    // Set for NaN as well, so that receivers learn the value is missing.
    m_sendData = true;
    markDone(d);
}

// Stores one half of a complex variable. The halves may arrive in either order, and the second one
// starts the filter. If one is absent from a message, the variable is not filtered for that
// message.
void NodeDamping::takeComplexPart(DampingInfo& d, const NodeDataValue& value, bool isModulus)
{
    const float v = filterInput(value);
    // A reference to the pointer member, so the assignment below fills the slot's own field. Both
    // pointers are therefore set by the time filterComplex uses them.
    NodeDataValue*& dst = isModulus ? d.pDstModulus : d.pDstArgument;
    if (!dst) {
        dst = &m_nodeData[0][isModulus ? d.modulusOut : d.argumentOut];
        *dst = v;
        dst->setUnit(value.getUnit());
    }
    if (isModulus) {
        d.modulus = v;
        d.initModulus = true;
    } else {
        d.argument = v;
        d.initArgument = true;
        d.radUnit = value.getUnit() == PhysicalUnit::RADIANS;
        // The range convention is learned from the values. In degrees 270 selects 0 to 360, a
        // following 90 leaves that as it is, and -10 goes back to signed angles. NaN fails both
        // tests and changes nothing.
        if (v > (d.radUnit ? MathUtils::PI : 180.0f))
            d.modulo360 = true;
        else if (v < 0)
            d.modulo360 = false;
    }
    if (d.initModulus && d.initArgument)
        filterComplex(d);
}

// Turns filtered components back into an angle in the convention of the input. atan2 gives -180 to
// 180 degrees, so an argument of 200 comes back as -160 and the modulo restores 200.
float NodeDamping::argumentOutput(const DampingInfo& d, float x, float y) const
{
    const float r = std::atan2(y, x);
    if (d.radUnit)
        return d.modulo360 ? MathUtils::modulo2Pi(r) : r;
    const float deg = r * RAD_TO_DEG;
    const PhysicalUnit::UNIT u = d.pDstArgument->getUnit();
    if (u == PhysicalUnit::ANGULAR_DEGREES_180)
        return MathUtils::modulo180(deg);
    if (is360(u) || d.modulo360)
        return MathUtils::modulo360(deg);
    return deg;
}

// Filters the vector through its Cartesian components, which have no jump at the wrap. Equal
// vectors at 350 and 10 degrees average to 0, where averaging the angles would give 180. The
// modulus is rebuilt from the same components, so it shrinks while the direction turns.
void NodeDamping::filterComplex(DampingInfo& d)
{
    const float m = d.modulus, a = d.argument;
    const float ar = d.radUnit ? a : a * DEG_TO_RAD;
    const float x = m * std::cos(ar), y = m * std::sin(ar);
    if (!d.init) {
        d.mem[0].set(x);
        d.mem[1].set(y);
        d.init = true;
    }
    NodeDataValue& mod = *d.pDstModulus;
    NodeDataValue& arg = *d.pDstArgument;
    // Read before the outputs are overwritten; it tells whether the previous result was already
    // missing.
    const bool outNan = std::isnan(mod.asFloat()) || std::isnan(arg.asFloat());
    if (std::isnan(m) || std::isnan(a)) {
        d.nanInput->setState(WARNING, "NaN receveid on input", false);
        if (!outNan) {
            mod = NAN;
            arg = NAN;
            d.mem[0].set(NAN);
            d.mem[1].set(NAN);
        }
    } else {
        d.nanInput->setState(OPERATIONAL, "", false);
        // After a gap the input goes out unfiltered and both components restart from it, as for a
        // scalar.
        if (outNan) {
            mod = m;
            arg = a;
            d.mem[0].set(x);
            d.mem[1].set(y);
            if (secondOrder()) {
                d.lti[0].reset();
                d.lti[1].reset();
            }
        } else if (secondOrder()) {
            // Only the inputs are held here; the timer computes and writes the outputs.
            d.mem[0].lastX = x;
            d.mem[1].lastX = y;
        } else {
            const float tau0 = m_scheme.applyAll() ? m_cutoffAll[0] : d.cutoff[0];
            const float tau1 = m_scheme.applyAll() ? m_cutoffAll[1] : d.cutoff[1];
            const float xf = DampingFilter::firstOrderStep(x, d.mem[0], tau0, tau1, m_elapsedUs, d.type);
            const float yf = DampingFilter::firstOrderStep(y, d.mem[1], tau0, tau1, m_elapsedUs, d.type);
            mod = std::hypot(xf, yf);
            arg = argumentOutput(d, xf, yf);
        }
    }
    m_sendData = true;
    markDone(d);
}

// Creates a slot for a variable met in apply-all mode. Its first value goes out unfiltered and
// seeds the memory, and filtering begins with the next one.
void NodeDamping::addVariable(const std::string& name, const NodeDataValue& value)
{
    DampingInfo d;
    d.type = m_typeAll;
    d.unitType = m_unitTypeAll;
    d.cutoff[0] = m_cutoffAll[0];
    d.cutoff[1] = m_cutoffAll[1];
    d.initialCutoff[0] = m_initialCutoffAll[0];
    d.initialCutoff[1] = m_initialCutoffAll[1];
    d.scalarStr = name;
    d.scalarOut = name + m_suffixAll;
    const float v = filterInput(value);
    d.pDstScalar = &m_nodeData[0][d.scalarOut];
    *d.pDstScalar = v;
    d.pDstScalar->setUnit(value.getUnit());
    d.mem[0].set(v);
    d.init = true;
    // Marked done at once, so that offer does not feed this slot again within the same message.
    d.done = true;
    ++m_doneCount;
    addChecks(d);
    m_damps.push_back(std::move(d));
    indexVariable(uint16_t(m_damps.size() - 1));
    // The design comes after the push because it loads the models of the stored slot, and after
    // addChecks because it reports through those checks.
    if (secondOrder())
        initCoefOrder2(m_damps.back());
}

void NodeDamping::onInput(const NodeData* message, uint8_t input, uint8_t channel)
{
    // The steps the sleeping timer owes come before anything this message changes.
    catchUp(nowNs());
    uint16_t index = 0;
    switch (m_scheme.role(input, &index)) {
    case VariableScheme::Role::Data: {
        if (channel >= 1) {
            setState(ERROR, "Configuration error: At least 2 wires are connected on Data input", true);
            return;
        }
        timespec now;
        Utils::now_monotonic(&now);
        const uint64_t t = microseconds(now), old = microseconds(m_old);
        // Guards the unsigned subtraction, which would otherwise wrap to a huge time. The first
        // message is measured from the construction of the node.
        m_elapsedUs = t > old ? t - old : 0;
        m_old = now;
        // The flags and their counter are cleared together before the walk, otherwise slots filled
        // by the previous message would refuse new values.
        for (DampingInfo& d : m_damps)
            d.done = d.initModulus = d.initArgument = false;
        m_doneCount = 0;
        // Values passed through count as content to send.
        if (m_scheme.walk(message, m_nodeData[0], *this))
            m_sendData = true;
        if (!secondOrder())
            sendOutput();
        break;
    }
    case VariableScheme::Role::Dynamic: manageDynamicInput(message, index); break;
    case VariableScheme::Role::Reset: manageResetInput(message); break;
    case VariableScheme::Role::None: break;
    }
    // Also reached with the first-order design, where m_timerIdle is never set and wakeTimer
    // returns before it uses the absent timer.
    if (m_sendData)
        wakeTimer();
}

void NodeDamping::sendOutput()
{
    // The divider advances only when there is something to send. If it holds the output back,
    // m_sendData stays set and the next message or timer step tries again.
    if (m_sendData && m_scheme.dividerStep()) {
        send(&m_nodeData[0], 0);
        ++m_counts.sends;
        m_counts.lastSendTick = m_counts.ticks;
        m_sendData = false;
    }
}

// ---- Timer ----

void NodeDamping::catchUp(uint64_t nowNs)
{
    if (!m_timerIdle || !m_timerRunning || !EngineRunFlag::isRunning())
        return;
    const uint64_t period = uint64_t(m_pThreadTimer->getPeriodUs()) * 1000u;
    // This also covers a time before the last step, which would make the subtraction below wrap.
    if (nowNs < m_lastStepNs + period)
        return;
    // Only whole periods are consumed and the remainder is kept. With a 10 ms period and 37 ms
    // since the last step, 3 steps run and the last step time moves on by 30 ms.
    uint64_t steps = (nowNs - m_lastStepNs) / period;
    m_lastStepNs += steps * period;
    // All the periods are counted, even when the loop below stops early on a settled model.
    m_counts.ticks += steps;
    // On a held input the models settle: once no output has moved for more
    // steps than a model remembers, every further step gives the same state.
    constexpr unsigned SETTLED_STEPS = 16;
    for (unsigned held = 0; steps > 0 && held < SETTLED_STEPS; --steps)
        held = stepModels() ? 0 : held + 1;
}

void NodeDamping::wakeTimer()
{
    if (!m_timerIdle)
        return;
    // Both flags are set before the thread is woken, so its first tick already knows that it comes
    // back from sleep.
    m_timerIdle = false;
    m_timerResumed = true;
    m_pThreadTimer->wake();
}

// Advances each model that has a valid input by one period and tells whether an output moved.
// Slots whose held input is NaN are skipped, which keeps NaN out of the model state.
bool NodeDamping::stepModels()
{
    bool moved = false;
    auto step = [&moved](Model& model, float x) {
        const double before = model.getOutput();
        model.update(x);
        // Written as a negated equality so that a NaN output counts as movement; catchUp then
        // never takes it for a settled model.
        moved = moved || !(model.getOutput() == before);
    };
    for (DampingInfo& d : m_damps) {
        if (!d.init)
            continue;
        if (d.varType == SCALAR) {
            if (!std::isnan(d.mem[0].lastX))
                step(d.lti[0], d.mem[0].lastX);
        } else if (!std::isnan(d.mem[0].lastX) && !std::isnan(d.mem[1].lastX)) {
            step(d.lti[0], d.mem[0].lastX);
            step(d.lti[1], d.mem[1].lastX);
        }
    }
    return moved;
}

// One timer step, run with the node mutex held. The models step each time, but outputs are written
// only when something waits to be sent. Returning true lets the timer sleep.
bool NodeDamping::tick()
{
    const uint64_t now = nowNs();
    if (m_timerResumed && m_pThreadTimer) {
        // Back from sleep on the timer's period grid: the periods since the
        // last step not caught up yet step first.
        m_timerResumed = false;
        const uint64_t period = uint64_t(m_pThreadTimer->getPeriodUs()) * 1000u;
        // Rounded to the nearest period to absorb timer jitter. With 10 ms periods, 34 ms gives 3:
        // the loop runs two steps and the regular step below is the third.
        const uint64_t periods = now > m_lastStepNs ? (now - m_lastStepNs + period / 2) / period : 0;
        for (uint64_t i = 1; i < periods; ++i) {
            ++m_counts.ticks;
            stepModels();
        }
    }
    ++m_counts.ticks;
    stepModels();
    m_lastStepNs = now;
    if (!m_sendData)
        return true;
    for (DampingInfo& d : m_damps) {
        if (!d.init)
            continue;
        // A variable whose last input was NaN keeps its NaN output.
        if (d.varType == SCALAR) {
            if (d.pDstScalar && !std::isnan(d.mem[0].lastX))
                *d.pDstScalar = angleOutput(d.pDstScalar, float(d.lti[0].getOutput()));
        } else if (d.pDstModulus && d.pDstArgument && !std::isnan(d.mem[0].lastX) && !std::isnan(d.mem[1].lastX)) {
            const float x = float(d.lti[0].getOutput()), y = float(d.lti[1].getOutput());
            *d.pDstModulus = std::hypot(x, y);
            *d.pDstArgument = argumentOutput(d, x, y);
        }
    }
    sendOutput();
    // Stays awake when the divider held the output back, so that the next period tries again.
    return !m_sendData;
}

// ---- Parameters ----

void NodeDamping::setVariableCutoffs(DampingInfo& d, const float tau[2])
{
    d.cutoff[0] = tau[0];
    d.cutoff[1] = tau[1];
    if (secondOrder())
        initCoefOrder2(d);
}

// Applies cut-offs received on a dynamic input, to one slot or to all. The configured numbers are
// left alone, so a reset can still return to them.
void NodeDamping::manageDynamicInput(const NodeData* message, uint16_t index)
{
    DampingInfo* d = nullptr;
    if (!m_scheme.applyAll()) {
        if (index >= m_damps.size())
            return;
        d = &m_damps[index];
    }
    const Type type = d ? d->type : m_typeAll;
    const DampingUnitType unit = d ? d->unitType : m_unitTypeAll;
    float v[2];
    VariableScheme::firstValues(message, v, band(type) ? 2 : 1);
    // A band needs both numbers; if one is missing the message is ignored and the current pair
    // stays.
    if (std::isnan(v[0]) || (band(type) && std::isnan(v[1])))
        return;
    float initial[2], tau[2];
    setConfigured(type, unit, v, initial, tau);
    float* current = d ? d->cutoff : m_cutoffAll;
    // A new design resets the models, so repeating the same cut-offs must not trigger one.
    if (sameCutoff(current[0], tau[0]) && sameCutoff(current[1], tau[1]))
        return;
    applyToTarget(d, tau);
}

// Applies a pair to one slot, or to the shared setting and all slots when `d` is null. The
// dashboard is written too, since updateFromUcData would otherwise read the old number there and
// undo the change.
void NodeDamping::applyToTarget(DampingInfo* d, const float tau[2])
{
    if (d) {
        if (m_scheme.webApp())
            writeDashboard(d->type, d->unitType, tau, d->ucCutoff);
        setVariableCutoffs(*d, tau);
        return;
    }
    m_cutoffAll[0] = tau[0];
    m_cutoffAll[1] = tau[1];
    if (m_scheme.webApp())
        writeDashboard(m_typeAll, m_unitTypeAll, tau, m_ucCutoffAll);
    for (DampingInfo& v : m_damps)
        setVariableCutoffs(v, tau);
}

// Restores the configured cut-offs on a rising edge of the reset input; holding it high does
// nothing more.
void NodeDamping::manageResetInput(const NodeData* message)
{
    bool ok = false;
    const bool rising = m_scheme.resetEdge(message, ok);
    if (!ok) {
        m_resetType->setState(ERROR, "Only boolean are allowed at Reset input", false);
        return;
    }
    m_resetType->setState(OPERATIONAL, "", false);
    if (!rising)
        return;
    float initial[2], tau[2];
    if (m_scheme.applyAll()) {
        // The configured numbers are converted again from their own unit. They were already put in
        // order at loading, so no second swap occurs.
        setConfigured(m_typeAll, m_unitTypeAll, m_initialCutoffAll, initial, tau);
        if (!sameCutoff(m_cutoffAll[0], tau[0]) || !sameCutoff(m_cutoffAll[1], tau[1]))
            applyToTarget(nullptr, tau);
        return;
    }
    for (DampingInfo& d : m_damps) {
        setConfigured(d.type, d.unitType, d.initialCutoff, initial, tau);
        // Slots still at their configured cut-offs are skipped, which spares their models a
        // restart.
        if (!sameCutoff(d.cutoff[0], tau[0]) || !sameCutoff(d.cutoff[1], tau[1]))
            applyToTarget(&d, tau);
    }
}

namespace {

// Names of a pair: base + "(Hz)", or base + "1(Hz)" and base + "2(Hz)".
void pairNames(const std::string& base, bool isBand, bool frequency, std::string names[2])
{
    const char* unit = frequency ? "(Hz)" : "(s)";
    if (isBand) {
        names[0] = base + "1" + unit;
        names[1] = base + "2" + unit;
    } else {
        // The second name is left untouched, so callers loop over one name for a low or high pass.
        names[0] = base + unit;
    }
}

// The numbers shown for a pair of time constants: in Hz value 1 is the
// lower corner, in seconds value 1 is the shorter time constant.
void pairValues(bool isBand, bool frequency, const float tau[2], float values[2])
{
    if (frequency) {
        // tau[0] is the larger time constant and therefore the lower frequency: {0.159, 0.0796}
        // shows as 1 Hz and 2 Hz.
        values[0] = DampingFilter::toHertz(tau[0]);
        values[1] = isBand ? DampingFilter::toHertz(tau[1]) : NAN;
    } else if (isBand) {
        // In seconds the pair is shown in reverse order to put the shorter time first;
        // readDashboard has to undo exactly this.
        values[0] = tau[1];
        values[1] = tau[0];
    } else {
        values[0] = tau[0];
        values[1] = NAN;
    }
}

} // namespace

void NodeDamping::declareDashboard(const std::string& base, Type type, DampingUnitType unit, const float cutoff[2],
                                   ScalarUcDataValue* uc[2])
{
    std::string names[2];
    float values[2];
    pairNames(base, band(type), unit == FREQUENCY, names);
    pairValues(band(type), unit == FREQUENCY, cutoff, values);
    const VariableScheme::Bounds& b = m_scheme.bounds();
    // The slot or the shared pair keeps these pointers, and the destructor deletes them.
    for (int i = 0; i < (band(type) ? 2 : 1); ++i)
        uc[i] = declareScalarUcDataValue(names[i], true, 2, values[i], b.min, b.max, b.step, PredefValues());
}

void NodeDamping::writeDashboard(Type type, DampingUnitType unit, const float cutoff[2], ScalarUcDataValue* const uc[2])
{
    float values[2];
    pairValues(band(type), unit == FREQUENCY, cutoff, values);
    // A value that was not declared has a null pointer and is skipped, such as the second one of a
    // low or high pass.
    for (int i = 0; i < 2; ++i)
        if (uc[i])
            uc[i]->setVal(values[i]);
}

// The inverse of pairValues. It returns false when a value is undeclared or gives NaN, so the
// caller keeps its current pair. Unlike setConfigured it does not sort, so tau[0] follows the
// entry order.
bool NodeDamping::readDashboard(Type type, DampingUnitType unit, ScalarUcDataValue* const uc[2], float tau[2]) const
{
    if (!uc[0] || (band(type) && !uc[1]))
        return false;
    const bool f = unit == FREQUENCY;
    const float v1 = uc[0]->asFloat();
    if (!band(type)) {
        tau[0] = DampingFilter::toTimeConstant(f, v1);
        tau[1] = NAN;
    } else {
        const float v2 = uc[1]->asFloat();
        // In Hz the first value is the lower corner and gives the larger time constant; in seconds
        // the second value is the longer one.
        tau[0] = DampingFilter::toTimeConstant(f, f ? v1 : v2);
        tau[1] = DampingFilter::toTimeConstant(f, f ? v2 : v1);
    }
    return !std::isnan(tau[0]) && (!band(type) || !std::isnan(tau[1]));
}

// Takes over cut-offs edited on the dashboard. Unchanged pairs are left alone, because this runs
// at each refresh and a new design would keep restarting the models.
void NodeDamping::updateFromUcData()
{
    float tau[2];
    if (m_scheme.applyAll()) {
        if (readDashboard(m_typeAll, m_unitTypeAll, m_ucCutoffAll, tau) &&
            (!sameCutoff(tau[0], m_cutoffAll[0]) || !sameCutoff(tau[1], m_cutoffAll[1]))) {
            m_cutoffAll[0] = tau[0];
            m_cutoffAll[1] = tau[1];
            for (DampingInfo& d : m_damps)
                setVariableCutoffs(d, tau);
        }
        return;
    }
    for (DampingInfo& d : m_damps)
        if (readDashboard(d.type, d.unitType, d.ucCutoff, tau) &&
            (!sameCutoff(tau[0], d.cutoff[0]) || !sameCutoff(tau[1], d.cutoff[1])))
            setVariableCutoffs(d, tau);
}

void NodeDamping::exportPair(NodeData& out, const std::string& base, Type type, DampingUnitType unit,
                             const float cutoff[2])
{
    std::string names[2];
    float values[2];
    pairNames(base, band(type), unit == FREQUENCY, names);
    pairValues(band(type), unit == FREQUENCY, cutoff, values);
    for (int i = 0; i < (band(type) ? 2 : 1); ++i)
        out[names[i]] = values[i];
}

void NodeDamping::exportParams()
{
    // The second message is used only when the node has a second output to carry it.
    if (getNbOutputs() < 2)
        return;
    NodeData& out = m_nodeData[1];
    if (m_scheme.applyAll())
        exportPair(out, "Cutoff", m_typeAll, m_unitTypeAll, m_cutoffAll);
    else
        for (const DampingInfo& d : m_damps)
            exportPair(out, d.varType == COMPLEX ? d.modulusOut : d.scalarOut, d.type, d.unitType, d.cutoff);
    send(&out, 1);
}

void NodeDamping::onCycleTick()
{
    if (!m_scheme.refreshDue())
        return;
    MutexLock lock(m_nodeMutex);
    // The owed steps run with the coefficients that were valid during the sleep, so this comes
    // before the dashboard can change them. The export follows the dashboard so that it shows the
    // new values.
    catchUp(nowNs());
    if (m_scheme.webApp())
        updateFromUcData();
    if (m_scheme.exportParams())
        exportParams();
    m_stateManagement.updateNodeState(this);
}

// ---- Life cycle ----

bool NodeDamping::connect()
{
    // A disabled node or one in error gets neither timer nor dashboard values, but still connects.
    if (!disabled() && getState() != ERROR) {
        if (secondOrder()) {
            // The period in microseconds is rounded to the nearest integer: 100 Hz gives 10000.
            // Only second-order designs create the timer, so elsewhere a null pointer means there
            // is nothing to start or stop.
            m_pThreadTimer = new ThreadTimer("Timer-" + getName(), uint32_t(1000000.0f / m_samplingFreq + 0.5f));
            // The callback runs on the timer thread and takes the mutex before it touches the
            // models. The stored result tells catchUp and wakeTimer whether the timer is asleep.
            m_pThreadTimer->setIdleCallback([this] {
                MutexLock lock(m_nodeMutex);
                m_timerIdle = tick();
                return m_timerIdle;
            });
        }
        if (m_scheme.webApp()) {
            if (m_scheme.applyAll())
                declareDashboard("cutoff", m_typeAll, m_unitTypeAll, m_cutoffAll, m_ucCutoffAll);
            else
                for (DampingInfo& d : m_damps)
                    declareDashboard(d.varType == COMPLEX ? d.modulusOut : d.scalarOut, d.type, d.unitType,
                                     d.cutoff, d.ucCutoff);
            // Saved dashboard values replace the configured cut-offs from the start.
            updateFromUcData();
        }
    }
    return Node::connect();
}

void NodeDamping::onStart()
{
    Node::onStart();
    if (m_pThreadTimer) {
        {
            MutexLock lock(m_nodeMutex);
            // Set before the thread starts, so that steps are counted from this start and not from
            // an earlier run.
            m_timerRunning = true;
            m_lastStepNs = nowNs();
        }
        m_pThreadTimer->start();
    }
}

void NodeDamping::onStop()
{
    Node::onStop();
    if (m_pThreadTimer) {
        m_pThreadTimer->stop();
        // Joined before the mutex is taken: the callback locks the same mutex, so waiting for it
        // with the lock held could deadlock. With the thread gone, nothing can set m_timerIdle
        // again after it is cleared.
        m_pThreadTimer->join();
        MutexLock lock(m_nodeMutex);
        m_timerRunning = false;
        m_timerIdle = false;
    }
}

size_t NodeDamping::variables()
{
    MutexLock lock(m_nodeMutex);
    return m_damps.size();
}

NodeDamping::Counts NodeDamping::counts()
{
    MutexLock lock(m_nodeMutex);
    // The periods of a sleeping timer count as its steps.
    catchUp(nowNs());
    return m_counts;
}

void NodeDamping::cutoffs(size_t i, float& tau0, float& tau1)
{
    MutexLock lock(m_nodeMutex);
    // at() throws std::out_of_range for an index beyond the table.
    tau0 = m_damps.at(i).cutoff[0];
    tau1 = m_damps.at(i).cutoff[1];
}

void NodeDamping::coefficients(size_t i, double a[5], double b[5])
{
    MutexLock lock(m_nodeMutex);
    for (int k = 0; k < 5; ++k) {
        // These are the coefficients of the last successful design, which may be older than the
        // current cut-offs if a later design failed.
        a[k] = m_damps.at(i).a[k];
        b[k] = m_damps.at(i).b[k];
    }
}
