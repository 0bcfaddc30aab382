#pragma once
// Binds one node setting to a named value of incoming messages and,
// optionally, to a dashboard value. Both sources write the same current value
// (the later wins); an accepted wired value is pushed into the dashboard
// value so the dashboard shows what drives the node. Type, NaN and empty-text
// problems become StateCheck contributions of the node's StateManagement.
//
// No locks of their own: a node uses its managers under its node mutex. The
// dashboard value is shared with the web server under the value's own mutex.

#include "nodes/NodeDataValue.h"
#include "nodes/StateManagement.h"
#include "nodes/UcDataValue.h"
#include "physical_unit_c.h"

#include <ctime>
#include <memory>
#include <string>

class NodeData;
class UcDataValueHolder;

namespace NodeInputManagerEnum {
enum InputNotification { OnInput = 0, OnChange = 1 };
enum MsgType { None = 0, Warning = 1, PersistentWarning = 2, Error = 3, PersistentError = 4 };
// FilterOutNonFinite: infinities are filtered out (and reported) like NaN,
// for values that no computation of the node can take infinite.
enum NanHandling { Pass = 0, FilterOut = 1, FilterOutNonFinite = 2 };
typedef NanHandling EmptyStringHandling;
} // namespace NodeInputManagerEnum

template <typename T>
class NodeInputManager
{
public:
    using InputNotification = NodeInputManagerEnum::InputNotification;
    using MsgType = NodeInputManagerEnum::MsgType;

    NodeInputManager(const T& initial, StateManagement& states);
    NodeInputManager(const T& initial, PhysicalUnit::UNIT unit, StateManagement& states);
    virtual ~NodeInputManager() = default;
    NodeInputManager(const NodeInputManager&) = delete;
    NodeInputManager& operator=(const NodeInputManager&) = delete;

    // Names the value looked up in incoming messages; `onMissing` is the
    // state taken when it is absent or of another type.
    void registerInput(const std::string& name, InputNotification notification, MsgType onMissing);
    void setFromInput(const NodeData* message);
    void setFromDashboard();
    void setManually(const T& value);
    void reset();
    // The current value; clears the new flag.
    T getValue();
    PhysicalUnit::UNIT getUnit() const { return m_unit; }
    bool isNew() const { return m_isNew; }
    bool hasUcData() const { return m_isUcData; }
    const StateCheck& inputCheck() const { return *m_inputCheck; }
    const StateCheck& ucDataCheck() const { return *m_ucDataCheck; }

    static void setNodeState(StateCheck& check, const std::string& message, MsgType type);

protected:
    virtual T getUcData() const = 0;
    virtual void setUcData(const T& value) = 0;
    virtual bool isMyType(const NodeDataValue& value) const = 0;
    virtual T toMyType(const NodeDataValue& value) const = 0;
    virtual bool checkInputValue(const T& value) = 0;
    virtual bool checkUcDataValue(const T& value) = 0;
    virtual bool isEqual(const T& a, const T& b) const = 0;

    // Called by the kinds' registrations once their dashboard value exists.
    void registerUcData(InputNotification notification);
    // The kinds' registrations refuse a second dashboard value (the first one
    // stays in the node's list and the global index).
    bool refuseSecondUcData(const std::string& name) const;

    std::shared_ptr<StateCheck> m_inputCheck;
    std::shared_ptr<StateCheck> m_ucDataCheck;
    T m_value;
    PhysicalUnit::UNIT m_unit;
    bool m_isNew = false;
    T m_resetValue;
    bool m_isInput = false;
    bool m_isUcData = false;
    InputNotification m_inputNotif = NodeInputManagerEnum::OnInput;
    InputNotification m_ucDataInputNotif = NodeInputManagerEnum::OnInput;
    MsgType m_msgTypeOnMissingInput = NodeInputManagerEnum::None;
    std::string m_missingInputMsg;
    std::string m_inputName;

private:
    void applyNotification(InputNotification notification, const T& incoming);
};

class NodeInputManagerBool : public NodeInputManager<bool>
{
public:
    using NodeInputManager<bool>::NodeInputManager;
    ~NodeInputManagerBool() override;
    // Declares a boolean dashboard value on `node`; false when refused.
    bool registerUcData(UcDataValueHolder* node, const std::string& name, bool save, InputNotification notification);

protected:
    bool getUcData() const override;
    void setUcData(const bool& value) override;
    bool isMyType(const NodeDataValue& value) const override;
    bool toMyType(const NodeDataValue& value) const override;
    bool checkInputValue(const bool&) override { return true; }
    bool checkUcDataValue(const bool&) override { return true; }
    bool isEqual(const bool& a, const bool& b) const override { return a == b; }

private:
    BooleanUcDataValue* m_ucData = nullptr;
};

class NodeInputManagerInt : public NodeInputManager<int>
{
public:
    using NodeInputManager<int>::NodeInputManager;
    ~NodeInputManagerInt() override;
    bool registerUcData(UcDataValueHolder* node, const std::string& name, bool save, int32_t min, int32_t max,
                        int32_t step, const PredefValues& list, InputNotification notification);

protected:
    int getUcData() const override;
    void setUcData(const int& value) override;
    bool isMyType(const NodeDataValue& value) const override;
    int toMyType(const NodeDataValue& value) const override;
    bool checkInputValue(const int&) override { return true; }
    bool checkUcDataValue(const int&) override { return true; }
    bool isEqual(const int& a, const int& b) const override { return a == b; }

private:
    ScalarUcDataValue* m_ucData = nullptr;
};

class NodeInputManagerFloat : public NodeInputManager<float>
{
public:
    using NanHandling = NodeInputManagerEnum::NanHandling;
    using NodeInputManager<float>::NodeInputManager;
    using NodeInputManager<float>::registerInput;
    ~NodeInputManagerFloat() override;
    bool registerUcData(UcDataValueHolder* node, const std::string& name, bool save, uint8_t decimals, float min,
                        float max, float step, const PredefValues& list, InputNotification notification,
                        NanHandling nanHandling, MsgType onNanUcData);
    void registerInput(const std::string& name, InputNotification notification, NanHandling nanHandling,
                       MsgType onNan, MsgType onMissing);

protected:
    float getUcData() const override;
    void setUcData(const float& value) override;
    bool isMyType(const NodeDataValue& value) const override;
    float toMyType(const NodeDataValue& value) const override;
    bool checkInputValue(const float& value) override;
    bool checkUcDataValue(const float& value) override;
    // Exact: NaN never equals.
    bool isEqual(const float& a, const float& b) const override { return a == b; }

private:
    NanHandling m_inputNanHandling = NodeInputManagerEnum::Pass;
    NanHandling m_ucDataNanHandling = NodeInputManagerEnum::Pass;
    MsgType m_msgTypeOnNanInput = NodeInputManagerEnum::None;
    MsgType m_msgOnNanUcData = NodeInputManagerEnum::None;
    std::string m_nanInputMsg;
    std::string m_infInputMsg;
    std::string m_nanUcDataMsg;
    ScalarUcDataValue* m_ucData = nullptr;
};

class NodeInputManagerString : public NodeInputManager<std::string>
{
public:
    using EmptyStringHandling = NodeInputManagerEnum::EmptyStringHandling;
    using NodeInputManager<std::string>::NodeInputManager;
    using NodeInputManager<std::string>::registerInput;
    ~NodeInputManagerString() override;
    bool registerUcData(UcDataValueHolder* node, const std::string& name, bool save, InputNotification notification,
                        EmptyStringHandling emptyHandling, MsgType onEmptyUcData);
    void registerInput(const std::string& name, InputNotification notification, EmptyStringHandling emptyHandling,
                       MsgType onEmpty, MsgType onMissing);

protected:
    std::string getUcData() const override;
    void setUcData(const std::string& value) override;
    bool isMyType(const NodeDataValue& value) const override;
    std::string toMyType(const NodeDataValue& value) const override;
    bool checkInputValue(const std::string& value) override;
    bool checkUcDataValue(const std::string& value) override;
    bool isEqual(const std::string& a, const std::string& b) const override { return a == b; }

private:
    EmptyStringHandling m_inputEmptyStringHandling = NodeInputManagerEnum::Pass;
    EmptyStringHandling m_ucDataEmptyStringHandling = NodeInputManagerEnum::Pass;
    MsgType m_msgTypeOnEmptyInput = NodeInputManagerEnum::None;
    MsgType m_msgOnEmptyUcData = NodeInputManagerEnum::None;
    std::string m_emptyInputMsg;
    std::string m_emptyUcDataMsg;
    StringUcDataValue* m_ucData = nullptr;
};

// Time stamps have no dashboard value.
class NodeInputManagerTimespec : public NodeInputManager<timespec>
{
public:
    using NodeInputManager<timespec>::NodeInputManager;

protected:
    timespec getUcData() const override { return timespec{0, 0}; }
    void setUcData(const timespec&) override {}
    bool isMyType(const NodeDataValue& value) const override { return value.isTimeStamp(); }
    timespec toMyType(const NodeDataValue& value) const override;
    bool checkInputValue(const timespec&) override { return true; }
    bool checkUcDataValue(const timespec&) override { return true; }
    bool isEqual(const timespec& a, const timespec& b) const override
    {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    }
};
