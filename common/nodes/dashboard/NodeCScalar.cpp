/*
 * Holds one number, float or int32 as m_isFloat chooses, in two parallel sets of fields of which
 * one is used. The constructor reads and checks the settings and prepares output 0; m_settingsOk
 * tells declareValue() that it reached that point. From then on inputs act on the dashboard value,
 * and the base class compares that value with the last one sent and calls storeOutput() when it
 * has to go out.
 */
#include "nodes/dashboard/NodeCScalar.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/NodeDataValueAdd.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeSettings.h"
#include "nodes/TopologyFile.h"
#include "utils/math/MathUtils.h"

#include <cstdint>

CORVANE_NODE_KIND(NodeCScalar, "scalar");

namespace {

// An integer box's number: a whole number an int32 holds ("4294967297" must
// not read as 1), else `error` names the key and it reads 0.
int32_t toInt(const Json::Value& object, const char* key, std::string& error)
{
    return int32_t(NodeSettings::integer(object, key, INT32_MIN, INT32_MAX, 0, error));
}

} // namespace

// An error ends the constructor before m_settingsOk is set and before output 0 gets a value. The
// repeat period wraps at 256 s: 300 s becomes 44 s, and 256 s becomes 0, which means sending on
// change.
NodeCScalar::NodeCScalar(const Json::Value& object) : NodeCDashboard(object)
{
    m_isFloat = setting(object, "datatype") == "1";
    // The unit is one of the table's; the decimals are held to 0..255.
    std::string error;
    m_unit = PhysicalUnit::UNIT(NodeSettings::integer(object, "unit", 0, PhysicalUnit::LAST, 0, error));
    // The repeat period is kept on 8 bits of seconds.
    m_periodMs = (m_periodMs / 1000u % 256u) * 1000u;

    if (m_isFloat) {
        const long long decimals = NodeSettings::integer(object, "decimals", error);
        m_decimals = uint8_t(decimals < 0 ? 0 : decimals > 255 ? 255 : decimals);
    }
    // A list with at least one usable entry replaces the four settings read below: its first entry
    // is the initial value and its extremes are the bounds, while the step stays 1.
    if (error.empty())
        readPickList(TopologyFile::at(object, "values"), error);
    if (m_pdv.nbPv == 0 && error.empty()) {
        // Absent settings keep their defaults (initial 0, bounds 0, step 1).
        auto read = [&](const char* key, float& f, int32_t& i) {
            // The first error stops the later reads, so its message is the one reported.
            if (TopologyFile::at(object, key).isNull() || !error.empty())
                return;
            if (m_isFloat)
                NodeSettings::lenientNumber(object, key, f, error);
            else
                i = toInt(object, key, error);
        };
        read("initval", m_initial, m_initialInt);
        read("minval", m_min, m_minInt);
        read("maxval", m_max, m_maxInt);
        read("stepval", m_step, m_stepInt);
    }
    // A float that single precision cannot hold would be a bound or a value
    // no input can ever reach.
    if (!error.empty()) {
        Log << getName() << ": " << error << std::endl;
        setState(ERROR, error, true);
        return;
    }
    if (!checkSettings())
        return;
    m_settingsOk = true;

    NodeDataValue& out = m_nodeData[0][m_outdataname];
    if (m_isFloat) {
        out = m_initial;
        m_lastValDouble = m_initial;
        NodeDataValueAdd* add = out.getAdd();
        if (add && add->getDevicePreferedDecimals() != int8_t(m_decimals)) {
            add->setDevicePreferedDecimals(int8_t(m_decimals));
            add->notifyVarChanged();
        }
    } else {
        out = m_initialInt;
        m_lastValInt = m_initialInt;
    }
    out.setUnit(m_unit);
}

NodeCScalar::~NodeCScalar()
{
    delete m_sScalarUcData;
}

void NodeCScalar::readPickList(const Json::Value& values, std::string& error)
{
    if (!values.isArray())
        return;
    // The limit applies to positions in the array, so skipped entries use up places too.
    for (Json::ArrayIndex k = 0; k < values.size() && k < PredefValues::MAX_PREDEF_VALUES; ++k) {
        const Json::Value& entry = values[k];
        if (!entry.isObject() || !entry.isMember("value"))
            continue;
        std::string text = TopologyFile::member(entry, "value");
        std::string label = TopologyFile::member(entry, "desc");
        bool first = m_pdv.nbPv == 0;
        if (m_isFloat) {
            float v = 0;
            // The message is rewritten to give the entry's number, counted from 1, since the key
            // "value" is the same for each entry.
            if (!NodeSettings::lenientNumber(entry, "value", v, error)) {
                error = "Configuration error: \"value\" of \"values\" entry " + std::to_string(k + 1) +
                        " is not a finite number";
                return;
            }
            m_pdv.add(label, v);
            // The first entry seeds the initial value and both bounds; later ones only widen the
            // bounds. Values 5, 2, 9 give initial 5, minimum 2, maximum 9.
            if (first) {
                m_initial = m_min = m_max = v;
            } else {
                m_min = v < m_min ? v : m_min;
                m_max = v > m_max ? v : m_max;
            }
        } else {
            const int32_t v = toInt(entry, "value", error);
            // Without this return a bad number would enter the list as 0.
            if (!error.empty())
                return;
            m_pdv.add(label, v);
            if (first) {
                m_initialInt = m_minInt = m_maxInt = v;
            } else {
                m_minInt = v < m_minInt ? v : m_minInt;
                m_maxInt = v > m_maxInt ? v : m_maxInt;
            }
        }
    }
}

bool NodeCScalar::checkSettings()
{
    // A double holds each int32 and float exactly and keeps max - min from overflowing: INT32_MAX
    // - INT32_MIN is 4294967295.
    double min = m_isFloat ? m_min : m_minInt, max = m_isFloat ? m_max : m_maxInt;
    double initial = m_isFloat ? m_initial : m_initialInt, step = m_isFloat ? m_step : m_stepInt;
    const char* error = nullptr;
    // The first test that fails names the error. !(step > 0) also refuses a NaN step. With bounds
    // 0 and 10 a step of 10 passes and 11 fails; with bounds left at 0 and 0 the default step of 1
    // is refused.
    if (min > max)
        error = "Parameter error: Min > Max";
    else if (initial < min)
        error = "Parameter error: Initial < Min";
    else if (initial > max)
        error = "Parameter error: Initial > Max";
    else if (m_isFloat ? !(step > 0) : step < 1)
        error = "Parameter error: step <= 0";
    else if (step > max - min)
        error = "Parameter error: step > (Max - Min)";
    if (error)
        setState(ERROR, error, true);
    return error == nullptr;
}

bool NodeCScalar::declareValue()
{
    if (!m_settingsOk)
        return false;
    // The argument types pick the overload: floats with a number of decimals, or int32 without.
    if (m_isFloat)
        m_sScalarUcData = declareScalarUcDataValue(m_ucdataname, m_save, m_decimals, m_initial, m_min, m_max, m_step,
                                                   m_pdv);
    else
        m_sScalarUcData = declareScalarUcDataValue(m_ucdataname, m_save, m_initialInt, m_minInt, m_maxInt, m_stepInt,
                                                   m_pdv);
    return m_sScalarUcData != nullptr;
}

void NodeCScalar::handleInput(const NodeData* message, uint8_t input)
{
    const NodeDataValue& v = firstValue(message);
    switch (input) {
    case 0: {
        if (!v.isScalar()) {
            setState(ERROR, "Only scalar are allowed at Scalar input", false);
            return;
        }
        // Kinds are not converted: a float box refuses an integer, and an integer box refuses a
        // float or double.
        if ((v.isFloat() || v.isDouble()) != m_isFloat) {
            setState(ERROR, "Box and input type mismatch", false);
            return;
        }
        bool accepted = m_isFloat ? m_sScalarUcData->setVal(v.asFloat()) : m_sScalarUcData->setVal(int(v.asInteger()));
        if (!accepted)
            setState(WARNING, "Input probably out of range or unreachable", false);
        return;
    }
    case 1:
    case 2: {
        if (!v.isBoolean()) {
            setState(ERROR, "Only boolean are allowed at Plus and Minus input", false);
            return;
        }
        // The input number is tested first so that risingEdge() runs for the matching input alone.
        // Otherwise a Plus message would overwrite the level remembered for Minus, and the other
        // way round.
        if (input == 1 && risingEdge(v.asBoolean(), m_prevMinusVal))
            m_sScalarUcData->stepMinus();
        if (input == 2 && risingEdge(v.asBoolean(), m_prevPlusVal))
            m_sScalarUcData->stepPlus();
        return;
    }
    case 3:
        if (resetEdge(message)) {
            if (m_isFloat)
                m_sScalarUcData->setVal(m_initial);
            else
                m_sScalarUcData->setVal(int(m_initialInt));
        }
        return;
    default:
        return;
    }
}

bool NodeCScalar::differsFromLastSent()
{
    // Floats are compared by float_equals() with the box's decimals, integers exactly.
    if (m_isFloat)
        return !MathUtils::float_equals(m_sScalarUcData->asFloat(), m_lastValDouble, m_decimals);
    return m_sScalarUcData->asInteger() != m_lastValInt;
}

void NodeCScalar::storeOutput()
{
    NodeDataValue& out = m_nodeData[0][m_outdataname];
    if (m_isFloat) {
        m_lastValDouble = m_sScalarUcData->asFloat();
        out = m_lastValDouble;
    } else {
        m_lastValInt = m_sScalarUcData->asInteger();
        out = m_lastValInt;
    }
}
