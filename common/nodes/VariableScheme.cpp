/*
 * Reads the settings that variable-list nodes have in common, then routes the values of each data
 * message to the owning kind through Client and paces its sends and refreshes. Settings come
 * first: setDynamicInputs() relies on the "dynamic" switch that readSwitches() stored. At run time
 * role() tells what an input carries, walk() handles the data and resetEdge() detects resets,
 * remembering the last level between calls. Configuration errors go straight to the node as
 * permanent states.
 */
#include "nodes/VariableScheme.h"

#include "nodes/Node.h"
#include "nodes/NodeData.h"
#include "nodes/NodeDataValue.h"
#include "nodes/NodeSettings.h"
#include "nodes/TopologyFile.h"

#include <cmath>
#include <cstdint>

namespace {

bool flag(const Json::Value& object, const char* key)
{
    const Json::Value& v = TopologyFile::at(object, key);
    if (v.isBool())
        return v.asBool();
    // An editor that writes the switch as text.
    return TopologyFile::member(object, key) == "true";
}

bool present(const Json::Value& object, const char* key)
{
    // A JSON null counts as absent, so the setting keeps its default.
    return !TopologyFile::at(object, key).isNull();
}

// A bound read as a whole number or as strtod reads its text. A whole bound
// that is no whole number ("2.5", "1e3"), or a float bound that single
// precision cannot hold, puts its key in `refused` (the first one only).
float bound(const Json::Value& object, const char* key, bool integer, std::string& refused)
{
    if (integer)
        return float(NodeSettings::integer(object, key, refused));
    return NodeSettings::lenientNumber(object, key, refused);
}

} // namespace

VariableScheme::VariableScheme(Node* node, Bounds defaults) : m_node(node), m_bounds(defaults)
{
    // Starts between 0 and 9 so that neighbouring nodes do not refresh on the same tick: index 13
    // starts at 3 and is first due on its 17th tick.
    m_cycleCount = uint8_t(node->getNodeIndex() % 10);
}

bool VariableScheme::readSwitches(const Json::Value& object, bool integerBounds)
{
    if (present(object, "dynamic"))
        m_dynamic = flag(object, "dynamic");
    if (present(object, "webapp"))
        m_webApp = flag(object, "webapp");
    if (m_webApp && present(object, "webappmin")) {
        std::string refused;
        // Braced initialisers run left to right, so when several bounds are unreadable the one
        // reported is the first of min, max and step.
        Bounds b{bound(object, "webappmin", integerBounds, refused), bound(object, "webappmax", integerBounds, refused),
                 bound(object, "webappstep", integerBounds, refused)};
        if (!refused.empty()) {
            m_node->setState(Node::ERROR, refused, true);
            return false;
        }
        // Written as negations so that a NaN, which fails every comparison, is refused too. Equal
        // min and max are accepted.
        if (!(b.min <= b.max) || !(b.step > 0)) {
            m_node->setState(Node::ERROR, "Configuration error: incoherent WebApp parameters", true);
            return false;
        }
        // Stored only after the checks, so refused bounds leave the kind's defaults in place.
        m_bounds = b;
    }
    if (present(object, "exportparam"))
        m_exportParams = flag(object, "exportparam");
    return true;
}

void VariableScheme::readDivider(const Json::Value& object)
{
    // 0 (or none) is 1; one that an unsigned 32-bit count cannot hold, or
    // that is no whole number, is refused rather than cut.
    std::string refused;
    const long long d = NodeSettings::integer(object, "divider", 0, UINT32_MAX, 1, refused);
    // Must not be 0, since dividerStep() takes a remainder by it.
    m_divider = d == 0 ? 1 : uint32_t(d);
    if (!refused.empty())
        m_node->setState(Node::ERROR, refused, true);
}

void VariableScheme::readApplyAll(const Json::Value& object)
{
    if (present(object, "applyall"))
        m_applyAll = flag(object, "applyall");
}

void VariableScheme::readThrough(const Json::Value& object)
{
    m_through = flag(object, "through");
}

void VariableScheme::checkOutputNames(const std::vector<std::string>& configured,
                                      const std::vector<std::string>& slots)
{
    for (const std::string& name : configured) {
        for (const std::string& earlier : m_outputNames) {
            if (name == earlier) {
                m_node->setState(Node::ERROR, "Configuration error: output variable '" + name + "' is used twice.",
                                 true);
                // One report per name is enough; the remaining configured names are still checked.
                break;
            }
        }
    }
    // Recorded after the comparison, so that an entry is not compared with its own names.
    m_outputNames.insert(m_outputNames.end(), slots.begin(), slots.end());
}

void VariableScheme::reportTooManyVariables()
{
    m_node->setState(Node::ERROR,
                     "Configuration error: Maximum number of processed variables is reached (max " +
                         std::to_string(MAX_VARIABLES) + ").",
                     true);
}

void VariableScheme::setDynamicInputs(uint16_t dynamicInputs)
{
    // Needs readSwitches() to have run. With "dynamic" and 3 inputs, inputs 1 to 3 carry
    // parameters and input 4 is the reset; without "dynamic" the reset is input 1.
    m_dynamicInputs = m_dynamic ? dynamicInputs : 0;
    m_resetInput = uint16_t(m_dynamicInputs + 1);
}

VariableScheme::Role VariableScheme::role(uint8_t input, uint16_t* index) const
{
    if (input == 0)
        return Role::Data;
    if (input == m_resetInput)
        return Role::Reset;
    if (input <= m_dynamicInputs) {
        if (index)
            *index = uint16_t(input - 1);
        return Role::Dynamic;
    }
    return Role::None;
}

bool VariableScheme::isNumeric(const NodeDataValue& value)
{
    return value.isBoolean() || value.isInteger() || value.isFloat() || value.isDouble();
}

float VariableScheme::numeric(const NodeDataValue& value)
{
    if (value.isBoolean())
        return value.getValueUnion().b ? 1.0f : 0.0f;
    return float(value.asDouble());
}

bool VariableScheme::walk(const NodeData* message, NodeData& out, Client& client)
{
    bool copied = false;
    for (const auto& entry : *message) {
        const std::string& name = entry.first;
        const NodeDataValue& value = *entry.second;
        if (client.skip(value))
            continue;
        // Once every variable is served, the rest can only pass through: without "through" the
        // walk ends early, with it the remaining values are copied whatever their type. Apply-all
        // mode must go on, because a later name may need a new variable.
        if (!m_applyAll && client.allDone()) {
            if (!m_through)
                return copied;
            out[name] = value;
            copied = true;
            continue;
        }
        if (m_everyType || isNumeric(value)) {
            if (client.offer(name, value))
                continue;
            // In apply-all mode an untaken value either makes a variable or is reported as beyond
            // the maximum; both ways it is not passed through.
            if (m_applyAll) {
                if (client.variableCount() < MAX_VARIABLES)
                    client.addVariable(name, value);
                else
                    reportTooManyVariables();
                continue;
            }
        }
        if (m_through) {
            out[name] = value;
            copied = true;
        }
    }
    return copied;
}

bool VariableScheme::dividerStep()
{
    const uint32_t count = m_cpt++;
    if (count % m_divider != 0)
        return false;
    // Restarting at 1 counts the send just made. With divider 3 the counts run 0, 1, 2, 3, so the
    // first and fourth calls send.
    m_cpt = 1;
    return true;
}

bool VariableScheme::refreshDue()
{
    if (++m_cycleCount < REFRESH_TICKS)
        return false;
    m_cycleCount = 0;
    return true;
}

bool VariableScheme::resetEdge(const NodeData* message, bool& ok)
{
    auto first = message->begin();
    ok = first != message->end() && first->second->isBoolean();
    // An empty message or one starting with another type leaves the remembered level alone, so
    // true, a text, then true again is a single edge.
    if (!ok)
        return false;
    const bool v = first->second->getValueUnion().b;
    const bool rising = v && !m_prevResetVal;
    m_prevResetVal = v;
    return rising;
}

void VariableScheme::firstValues(const NodeData* message, float* values, size_t count)
{
    size_t i = 0;
    for (auto it = message->begin(); it != message->end() && i < count; ++it, ++i) {
        const NodeDataValue& v = *it->second;
        // A Boolean reads NaN here, unlike in numeric(). An unusable value still takes its
        // position: 1.5 then a text, with a count of 3, gives 1.5, NaN, NaN.
        values[i] = v.isInteger() || v.isFloat() || v.isDouble() ? float(v.asDouble()) : NAN;
    }
    for (; i < count; ++i)
        values[i] = NAN;
}
