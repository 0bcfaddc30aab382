#pragma once
// "scalar": an integer or float setting with bounds and a step, or a pick
// list. Input 0 sets it, inputs 1 and 2 step it down and up on a rising edge,
// input 3 restores the initial value. Inconsistent settings (bounds, initial
// value, step) put the node in permanent ERROR and nothing is declared.

#include "nodes/UcDataValue.h"
#include "nodes/dashboard/NodeCDashboard.h"
#include "physical_unit_c.h"

class NodeCScalar : public NodeCDashboard
{
public:
    explicit NodeCScalar(const Json::Value& object);
    ~NodeCScalar() override;

protected:
    bool declareValue() override;
    void handleInput(const NodeData* message, uint8_t input) override;
    bool differsFromLastSent() override;
    void storeOutput() override;

private:
    // The pick list of "values"; `error` gets a configuration error for a
    // float entry that single precision cannot hold.
    void readPickList(const Json::Value& values, std::string& error);
    bool checkSettings();

    ScalarUcDataValue* m_sScalarUcData = nullptr;
    bool m_isFloat = false;
    uint8_t m_decimals = 0;
    float m_initial = 0, m_min = 0, m_max = 0, m_step = 1;
    int32_t m_initialInt = 0, m_minInt = 0, m_maxInt = 0, m_stepInt = 1;
    PredefValues m_pdv;
    PhysicalUnit::UNIT m_unit = PhysicalUnit::UNSET;
    float m_lastValDouble = 0;
    int32_t m_lastValInt = 0;
    bool m_prevMinusVal = false;
    bool m_prevPlusVal = false;
    bool m_settingsOk = false;
};
