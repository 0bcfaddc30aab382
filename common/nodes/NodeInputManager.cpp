/*
 * Runs the life of one node setting: it is set up once, then fed from messages, from the dashboard
 * or by hand. A candidate value takes the same route from each source: the kind's check may refuse
 * it, the new flag is decided against the value still held, and only then is it stored. Wired and
 * manual values are also pushed to the dashboard value when they differ. The template holds this
 * route, while the derived kinds supply conversion, checks, comparison and the typed dashboard
 * value. The new flag stays up until getValue() reads the setting.
 */
#include "nodes/NodeInputManager.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/UcDataValueHolder.h"

#include <cmath>

// ---- Template ----------------------------------------------------------------------

template <typename T>
NodeInputManager<T>::NodeInputManager(const T& initial, StateManagement& states)
    : NodeInputManager(initial, PhysicalUnit::UNSET, states)
{
}

// The initial value is kept twice, as the current value and as the one reset() returns to. The new
// flag stays down, so isNew() does not announce the initial value by itself. The two checks are
// separate so that an input problem and a dashboard problem can stand side by side.
template <typename T>
NodeInputManager<T>::NodeInputManager(const T& initial, PhysicalUnit::UNIT unit, StateManagement& states)
    : m_inputCheck(states.newStateCheck()), m_ucDataCheck(states.newStateCheck()), m_value(initial), m_unit(unit),
      m_resetValue(initial)
{
}

// Turns a message level into a node state and its permanence through reportLevelState(). When that
// function returns false the check keeps the state it had.
template <typename T>
void NodeInputManager<T>::setNodeState(StateCheck& check, const std::string& message, MsgType type)
{
    NodeBase::NodeState state;
    bool permanent = false;
    if (reportLevelState(int(type), state, permanent))
        check.setState(state, message, permanent);
}

template <typename T>
void NodeInputManager<T>::registerInput(const std::string& name, InputNotification notification, MsgType onMissing)
{
    m_inputName = name;
    m_inputNotif = notification;
    m_msgTypeOnMissingInput = onMissing;
    // The text is built once here and reused for each message that lacks the value.
    if (onMissing != NodeInputManagerEnum::None)
        m_missingInputMsg = "Input " + name + " missing in dictionnary.";
    m_isInput = true;
}

// The kind must have stored its dashboard value pointer before calling this, because getUcData()
// reads through it.
template <typename T>
void NodeInputManager<T>::registerUcData(InputNotification notification)
{
    m_value = getUcData(); // a setting saved in the configuration wins over the initial value
    m_ucDataInputNotif = notification;
    m_isUcData = true;
    // Raised whatever the notification mode, so that the node picks up the configured value at its
    // first look.
    m_isNew = true;
}

// Logs the refusal itself; on true the caller must stop before it declares anything.
template <typename T>
bool NodeInputManager<T>::refuseSecondUcData(const std::string& name) const
{
    if (!m_isUcData)
        return false;
    Log << "ERROR, dashboard value " << name << " refused: this input already has one" << std::endl;
    return true;
}

// Must run before m_value is overwritten, as OnChange compares the incoming value with the one
// held. With 5 held, another 5 leaves the flag alone under OnChange but raises it under OnInput.
// The flag is only raised here: 5, then 7, then 5 again before a read still counts as new.
template <typename T>
void NodeInputManager<T>::applyNotification(InputNotification notification, const T& incoming)
{
    if (notification == NodeInputManagerEnum::OnInput || !isEqual(m_value, incoming))
        m_isNew = true;
}

template <typename T>
void NodeInputManager<T>::setFromInput(const NodeData* message)
{
    if (!m_isInput || !message)
        return;
    // Clears what the previous message reported; the checks below may then set a problem again for
    // this one.
    m_inputCheck->setState(NodeBase::OPERATIONAL, std::string(), false);
    const NodeDataValue& value = message->get(m_inputName);
    // An absent or mistyped value leaves the current value, its unit and the new flag as they
    // were.
    if (!isMyType(value)) {
        setNodeState(*m_inputCheck, m_missingInputMsg, m_msgTypeOnMissingInput);
        return;
    }
    T incoming = toMyType(value);
    if (!checkInputValue(incoming))
        return;
    applyNotification(m_inputNotif, incoming);
    // Compared before m_value changes, otherwise the two would always match and the dashboard
    // would never follow. Repeats of the same value cause no write.
    if (m_isUcData && !isEqual(m_value, incoming))
        setUcData(incoming);
    m_value = incoming;
    // Only a wired value brings a unit; the dashboard and manual paths keep the last one.
    m_unit = value.getUnit();
}

template <typename T>
void NodeInputManager<T>::setFromDashboard()
{
    if (!m_isUcData)
        return;
    T fromDashboard = getUcData();
    m_ucDataCheck->setState(NodeBase::OPERATIONAL, std::string(), false);
    if (!checkUcDataValue(fromDashboard))
        return;
    // Nothing is written back, since the value was just read from the dashboard value.
    applyNotification(m_ucDataInputNotif, fromDashboard);
    m_value = fromDashboard;
}

// Treated like a wired value, with the input's check and notification mode, but it needs no
// registered input and leaves the unit alone.
template <typename T>
void NodeInputManager<T>::setManually(const T& value)
{
    if (!checkInputValue(value))
        return;
    applyNotification(m_inputNotif, value);
    if (m_isUcData && !isEqual(m_value, value))
        setUcData(value);
    m_value = value;
}

template <typename T>
void NodeInputManager<T>::reset()
{
    // Already at the reset value means no new flag and no dashboard write. For floats a NaN reset
    // value never compares equal, so each call then goes through.
    if (isEqual(m_value, m_resetValue))
        return;
    m_unit = PhysicalUnit::UNSET;
    m_value = m_resetValue;
    m_isNew = true;
    if (m_isUcData)
        setUcData(m_resetValue);
}

// Reading consumes the new flag, so a caller that needs isNew() must ask before calling this.
template <typename T>
T NodeInputManager<T>::getValue()
{
    m_isNew = false;
    return m_value;
}

// The template bodies live in this source file, so each type used elsewhere must be instantiated
// here; a new kind with another type needs its own line or it will not link.
template class NodeInputManager<bool>;
template class NodeInputManager<int>;
template class NodeInputManager<float>;
template class NodeInputManager<std::string>;
template class NodeInputManager<timespec>;

// ---- Boolean ----------------------------------------------------------------------

NodeInputManagerBool::~NodeInputManagerBool()
{
    // The manager owns the dashboard value that the node declared for it; deleting a null pointer
    // does nothing when there is none. The other kinds do the same.
    delete m_ucData;
}

bool NodeInputManagerBool::registerUcData(UcDataValueHolder* node, const std::string& name, bool save,
                                          InputNotification notification)
{
    // Tested before the declaration, which would otherwise overwrite m_ucData and lose the first
    // value's pointer.
    if (refuseSecondUcData(name)) {
        node->onUcDeclarationRefused("dashboard value " + name + " registered twice");
        return false;
    }
    m_ucData = node->declareBooleanUcDataValue(name, m_value, save);
    // A refused declaration leaves m_isUcData false, so hasUcData() stays false and
    // setFromDashboard() does nothing.
    if (!m_ucData)
        return false;
    NodeInputManager<bool>::registerUcData(notification);
    return true;
}

bool NodeInputManagerBool::getUcData() const
{
    return m_ucData ? m_ucData->asBoolean() : false;
}

void NodeInputManagerBool::setUcData(const bool& value)
{
    if (m_ucData)
        m_ucData->setVal(value);
}

bool NodeInputManagerBool::isMyType(const NodeDataValue& value) const
{
    return value.isBoolean();
}

bool NodeInputManagerBool::toMyType(const NodeDataValue& value) const
{
    return value.asBoolean();
}

// ---- Integer ----------------------------------------------------------------------

NodeInputManagerInt::~NodeInputManagerInt()
{
    delete m_ucData;
}

// Follows the same steps as the Boolean kind: refuse a second value, declare, then let the base
// adopt the stored setting.
bool NodeInputManagerInt::registerUcData(UcDataValueHolder* node, const std::string& name, bool save, int32_t min,
                                         int32_t max, int32_t step, const PredefValues& list,
                                         InputNotification notification)
{
    if (refuseSecondUcData(name)) {
        node->onUcDeclarationRefused("dashboard value " + name + " registered twice");
        return false;
    }
    m_ucData = node->declareScalarUcDataValue(name, save, int32_t(m_value), min, max, step, list);
    if (!m_ucData)
        return false;
    NodeInputManager<int>::registerUcData(notification);
    return true;
}

int NodeInputManagerInt::getUcData() const
{
    return m_ucData ? m_ucData->asInteger() : 0;
}

void NodeInputManagerInt::setUcData(const int& value)
{
    if (m_ucData)
        m_ucData->setVal(value);
}

// Any scalar is accepted, floating-point ones included; toMyType() does the rounding.
bool NodeInputManagerInt::isMyType(const NodeDataValue& value) const
{
    return value.isScalar();
}

int NodeInputManagerInt::toMyType(const NodeDataValue& value) const
{
    // Rounds to the nearest whole number, halves away from zero: 2.6 gives 3 and -2.5 gives -3,
    // where a plain cast would give 2 and -2.
    if (value.isFloat() || value.isDouble())
        return int(std::lround(value.asDouble()));
    return value.asInteger();
}

// ---- Float ------------------------------------------------------------------------

NodeInputManagerFloat::~NodeInputManagerFloat()
{
    delete m_ucData;
}

bool NodeInputManagerFloat::registerUcData(UcDataValueHolder* node, const std::string& name, bool save,
                                           uint8_t decimals, float min, float max, float step,
                                           const PredefValues& list, InputNotification notification,
                                           NanHandling nanHandling, MsgType onNanUcData)
{
    if (refuseSecondUcData(name)) {
        node->onUcDeclarationRefused("dashboard value " + name + " registered twice");
        return false;
    }
    m_ucData = node->declareScalarUcDataValue(name, save, decimals, m_value, min, max, step, list);
    if (!m_ucData)
        return false;
    m_ucDataNanHandling = nanHandling;
    m_msgOnNanUcData = onNanUcData;
    if (onNanUcData != NodeInputManagerEnum::None)
        m_nanUcDataMsg = "NaN received for UcData " + name;
    NodeInputManager<float>::registerUcData(notification);
    return true;
}

// The onNan level serves both NaN and refused infinities; only the message differs.
void NodeInputManagerFloat::registerInput(const std::string& name, InputNotification notification,
                                          NanHandling nanHandling, MsgType onNan, MsgType onMissing)
{
    NodeInputManager<float>::registerInput(name, notification, onMissing);
    m_inputNanHandling = nanHandling;
    m_msgTypeOnNanInput = onNan;
    if (onNan != NodeInputManagerEnum::None) {
        m_nanInputMsg = "NaN received for input " + name;
        m_infInputMsg = "Infinite value received for input " + name;
    }
}

float NodeInputManagerFloat::getUcData() const
{
    // NaN stands for no dashboard value here, since 0 would look like a real setting.
    return m_ucData ? m_ucData->asFloat() : NAN;
}

void NodeInputManagerFloat::setUcData(const float& value)
{
    if (m_ucData)
        m_ucData->setVal(value);
}

bool NodeInputManagerFloat::isMyType(const NodeDataValue& value) const
{
    return value.isScalar();
}

float NodeInputManagerFloat::toMyType(const NodeDataValue& value) const
{
    return value.asFloat();
}

// Reporting and accepting are independent: under Pass a NaN is still reported at the chosen level,
// then stored.
bool NodeInputManagerFloat::checkInputValue(const float& value)
{
    if (std::isnan(value)) {
        setNodeState(*m_inputCheck, m_nanInputMsg, m_msgTypeOnNanInput);
        return m_inputNanHandling == NodeInputManagerEnum::Pass;
    }
    // Plain FilterOut lets infinities through without a report; only FilterOutNonFinite stops
    // them.
    if (std::isinf(value) && m_inputNanHandling == NodeInputManagerEnum::FilterOutNonFinite) {
        setNodeState(*m_inputCheck, m_infInputMsg, m_msgTypeOnNanInput);
        return false;
    }
    return true;
}

bool NodeInputManagerFloat::checkUcDataValue(const float& value)
{
    if (!std::isnan(value))
        return true;
    // The report goes to the dashboard check, so the state of the wired input is untouched.
    setNodeState(*m_ucDataCheck, m_nanUcDataMsg, m_msgOnNanUcData);
    return m_ucDataNanHandling != NodeInputManagerEnum::FilterOut;
}

// ---- String -----------------------------------------------------------------------

NodeInputManagerString::~NodeInputManagerString()
{
    delete m_ucData;
}

bool NodeInputManagerString::registerUcData(UcDataValueHolder* node, const std::string& name, bool save,
                                            InputNotification notification, EmptyStringHandling emptyHandling,
                                            MsgType onEmptyUcData)
{
    if (refuseSecondUcData(name)) {
        node->onUcDeclarationRefused("dashboard value " + name + " registered twice");
        return false;
    }
    m_ucData = node->declareStringUcDataValue(name, m_value, save);
    if (!m_ucData)
        return false;
    m_ucDataEmptyStringHandling = emptyHandling;
    m_msgOnEmptyUcData = onEmptyUcData;
    if (onEmptyUcData != NodeInputManagerEnum::None)
        m_emptyUcDataMsg = "Empty string received for UcData " + name;
    NodeInputManager<std::string>::registerUcData(notification);
    return true;
}

// Sets the base registration first, then the rules that checkInputValue() applies to empty text.
void NodeInputManagerString::registerInput(const std::string& name, InputNotification notification,
                                           EmptyStringHandling emptyHandling, MsgType onEmpty, MsgType onMissing)
{
    NodeInputManager<std::string>::registerInput(name, notification, onMissing);
    m_inputEmptyStringHandling = emptyHandling;
    m_msgTypeOnEmptyInput = onEmpty;
    if (onEmpty != NodeInputManagerEnum::None)
        m_emptyInputMsg = "Empty string received for input " + name;
}

std::string NodeInputManagerString::getUcData() const
{
    return m_ucData ? m_ucData->asString() : std::string();
}

void NodeInputManagerString::setUcData(const std::string& value)
{
    if (m_ucData)
        m_ucData->setVal(value);
}

bool NodeInputManagerString::isMyType(const NodeDataValue& value) const
{
    return value.isString();
}

std::string NodeInputManagerString::toMyType(const NodeDataValue& value) const
{
    return value.asString();
}

// Only text of length zero counts as empty, so a single blank passes. An empty one is reported at
// the chosen level even when the handling lets it through.
bool NodeInputManagerString::checkInputValue(const std::string& value)
{
    if (!value.empty())
        return true;
    setNodeState(*m_inputCheck, m_emptyInputMsg, m_msgTypeOnEmptyInput);
    return m_inputEmptyStringHandling != NodeInputManagerEnum::FilterOut;
}

bool NodeInputManagerString::checkUcDataValue(const std::string& value)
{
    if (!value.empty())
        return true;
    // Reported whether or not the empty text is then kept.
    setNodeState(*m_ucDataCheck, m_emptyUcDataMsg, m_msgOnEmptyUcData);
    return m_ucDataEmptyStringHandling != NodeInputManagerEnum::FilterOut;
}

// ---- Time stamp -------------------------------------------------------------------

timespec NodeInputManagerTimespec::toMyType(const NodeDataValue& value) const
{
    // setFromInput() calls this only after isMyType() has confirmed a time stamp.
    return value.asTimeStamp();
}
