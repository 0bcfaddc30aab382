/*
 * Turns graph values into text sentences for a display bus. onInput() converts each value to the
 * integer its format calls for, stores it in the variable table and marks the variable as updated.
 * onCycleTick() counts cycles up to the period and then has emit() send one line for each marked
 * variable, clearing the mark, so a value that changes several times within a period goes out
 * once, with its latest state. Conversion and sentence building are static and touch no node
 * state.
 */
#include "nodes/display/NodeDisplayNke.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/TopologyFile.h"
#include "nodes/display/DisplaySettings.h"
#include "utils/math/MathUtils.h"
#include "utils/system/MutexAttr.h"

#include <cmath>
#include <algorithm>
#include <cstdint>

CORVANE_NODE_KIND(NodeDisplayNke, "display_nke");

namespace {

constexpr size_t UNIT_BYTES = 7;

// How a number becomes the sentence's integer: scaled, plus a half and truncated; wrapped as an
// angle first, without using the scale; or scaled, rounded and shifted up by 999 so that negative
// numbers fit a field that starts at 0.
enum class Rule { PlusHalf, WrappedPlusHalf, RoundedPlus999 };

struct FormatInfo {
    const char* name;
    int code;
    float scale;
    Rule rule;
};

// The scale moves the wanted decimals into the integer: 12.34 as "XX_XX" becomes 1234. The codes
// are not consecutive, so a format's position in the table means nothing.
const FormatInfo FORMATS[] = {
    {"XX_XX", 0, 100.0f, Rule::PlusHalf},   {"XXXX", 1, 1.0f, Rule::PlusHalf},
    {"XX", 3, 1.0f, Rule::PlusHalf},        {"XXX_X", 4, 10.0f, Rule::PlusHalf},
    {"XDIR", 5, 1.0f, Rule::WrappedPlusHalf}, {"XANG", 6, 1.0f, Rule::WrappedPlusHalf},
    {"X_XXX", 7, 1000.0f, Rule::PlusHalf},  {"XCHRONO", 11, 1.0f, Rule::PlusHalf},
    {"XX_X", 12, 10.0f, Rule::PlusHalf},    {"SXXX", 16, 1.0f, Rule::RoundedPlus999},
    {"SXX_X", 17, 10.0f, Rule::RoundedPlus999}, {"SX_XX", 18, 100.0f, Rule::RoundedPlus999},
    {"XXPC", 34, 1.0f, Rule::PlusHalf},     {"XREND", 37, 1.0f, Rule::PlusHalf},
    {"XLONG", 39, 1.0f, Rule::PlusHalf},
};

const FormatInfo* findFormat(const std::string& name)
{
    for (const FormatInfo& f : FORMATS)
        if (name == f.name)
            return &f;
    return nullptr;
}

// A label or unit inside the sentence: a comma, "$", "*" or a control
// character would end a field or the line early, so each becomes a blank.
std::string field(const std::string& text)
{
    std::string out = text;
    for (char& c : out)
        if (c == ',' || c == '$' || c == '*' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    return out;
}

} // namespace

NodeDisplayNke::NodeDisplayNke(const Json::Value& object) : Node(object)
{
    // "revision" is not used: whatever it holds is left alone.
    m_cycleCount = uint16_t(m_nodeIndex % 10);
    const DisplaySettings::Settings settings = DisplaySettings::read(object);
    m_name = settings.name;
    m_period = settings.period;
    m_nbCycle = settings.nbCycle;
    if (!settings.error.empty()) {
        Log << getName() << ": " << settings.error << std::endl;
        setState(ERROR, settings.error, true);
        return;
    }
    for (const DisplaySettings::Entry& e : settings.entries) {
        VariableInfo info;
        info.name = e.name;
        info.channel = int(e.channel);
        info.displayName = e.label;
        info.format = TopologyFile::member(e.json, "format");
        const Json::Value& overwrite = TopologyFile::at(e.json, "overwriteUnit");
        // Both a JSON true and the text "true" switch the fixed unit on; anything else leaves it
        // off.
        info.overwriteUnit = overwrite.isBool() ? overwrite.asBool() : TopologyFile::member(e.json, "overwriteUnit") == "true";
        if (info.overwriteUnit)
            info.displayUnit = TopologyFile::member(e.json, "displayUnit");
        m_variables.add(info);
    }
    m_configured = true;
}

NodeDisplayNke::~NodeDisplayNke() = default;

bool NodeDisplayNke::variable(const std::string& name, VariableInfo& out)
{
    MutexLock lock(m_nodeMutex);
    const VariableInfo* info = m_variables.find(name);
    if (info)
        out = *info;
    return info != nullptr;
}

int NodeDisplayNke::code(const std::string& format)
{
    const FormatInfo* f = findFormat(format);
    return f ? f->code : -1;
}

NodeDisplayNke::Conversion NodeDisplayNke::convert(const std::string& format, float v, int32_t& data)
{
    const FormatInfo* f = findFormat(format);
    if (!f)
        return Conversion::UnknownFormat;
    bool ok = false;
    switch (f->rule) {
    case Rule::PlusHalf:
        ok = DisplaySettings::plusHalfTruncated(v * f->scale, data);
        break;
    case Rule::WrappedPlusHalf:
        ok = DisplaySettings::plusHalfTruncated(MathUtils::modulo360(v), data);
        break;
    case Rule::RoundedPlus999: {
        int32_t r = 0;
        // The limit on r keeps the addition below from overflowing. It is tested after rounded()
        // succeeds, as r is still 0 otherwise.
        ok = DisplaySettings::rounded(v * f->scale, r) && r <= INT32_MAX - 999;
        // -5.2 as "SXX_X" gives -52 + 999 = 947, and -99.9 gives 0, the lowest number that
        // sentence() writes as it is.
        data = ok ? r + 999 : 0;
        break;
    }
    }
    return ok ? Conversion::Done : Conversion::NotANumber;
}

std::string NodeDisplayNke::sentence(const VariableInfo& info, bool& inRange)
{
    // Negative results are not refused by convert(); they are caught here, together with values
    // past the maximum and those that had no integer.
    inRange = info.valid && info.data >= 0 && info.data <= MAX_DATA;
    const std::string unit =
        info.displayUnit.empty() ? " " : field(info.displayUnit.substr(0, std::min(UNIT_BYTES, info.displayUnit.size())));
    // Channel 5 with format "XX_XX", data 1234, label "AWS" and unit "kn" gives
    // "$PNKEA,aa,5,0,1234,AWS,kn". An empty unit is written as one blank, so its field is never
    // empty.
    return "$PNKEA,aa," + std::to_string(info.channel) + "," + std::to_string(code(info.format)) + "," +
           std::to_string(inRange ? info.data : OUT_OF_RANGE) + "," + field(info.displayName) + "," + unit + "\r\n";
}

void NodeDisplayNke::onInput(const NodeData* data, uint8_t, uint8_t channel)
{
    if (!m_configured || !data)
        return;
    m_variables.forEachConfigured(*this, *data, channel, [&](VariableInfo& info, const NodeDataValue& value) {
        if (value.isScalar()) {
            int32_t d = 0;
            const Conversion c = convert(info.format, value.asFloat(), d);
            // Format names are not checked by the constructor, so an unknown one shows up with the
            // first number. The variable is not marked and nothing is sent for it.
            if (c == Conversion::UnknownFormat) {
                setState(ERROR, "'" + info.format + "' is not a known format.", false);
                return;
            }
            // A number without an integer is still stored and marked, so the display gets the
            // out-of-range code rather than keeping the old value.
            info.valid = c == Conversion::Done;
            info.data = d;
        } else if (value.isString()) {
            if (info.format != "XCHRONO")
                return;
            int32_t seconds = 0;
            if (!DisplaySettings::timeValue(*this, value, seconds))
                return;
            info.valid = true;
            info.data = seconds;
        } else {
            setState(ERROR, "Configuration error: '" + info.name + "' is not a scalar", true);
            return;
        }
        // Reached only when the value was taken. The returns above leave the previous data and
        // mark as they were.
        info.updated = true;
        // The unit follows the latest value that has one; a value without a unit keeps the text
        // already there.
        if (!info.overwriteUnit && value.getUnit() != PhysicalUnit::UNSET)
            info.displayUnit = _unitName(value.getUnit());
    });
}

void NodeDisplayNke::onCycleTick()
{
    if (!m_configured)
        return;
    // A count of 0 or 1 emits on every cycle tick.
    if (++m_cycleCount < m_nbCycle)
        return;
    m_cycleCount = 0;
    // variable() copies entries under the same mutex, so it cannot read one while emit() changes
    // its mark.
    MutexLock lock(m_nodeMutex);
    emit();
}

void NodeDisplayNke::emit()
{
    NodeData* out = getOutput(0);
    // Without an output the marks stay set, and the values wait for a later call.
    if (!out)
        return;
    for (VariableInfo& info : m_variables.items()) {
        if (!info.updated)
            continue;
        info.updated = false;
        // OPERATIONAL is set before the range check, so a WARNING from the very first line is not
        // replaced by it.
        if (!m_once) {
            m_once = true;
            setState(OPERATIONAL, "", false);
        }
        bool inRange = true;
        const std::string line = sentence(info, inRange);
        if (!inRange)
            setState(WARNING, "'" + info.name + "' is outside the display range", false);
        (*out)["data"].setOpaque(line.data(), uint16_t(line.size()));
        // The same output object is filled again for the next variable, so each line has to be
        // sent inside the loop.
        send(out, 0);
    }
}
