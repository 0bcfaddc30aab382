#pragma once
// "string": a short text on the dashboard, or ("boxtype" "list") a pick list
// of texts whose selection is an integer position. Input 0 sets the text or
// selects an entry by its label, input 1 resets, inputs 2 and 3 add and
// remove list entries (list mode).

#include "nodes/UcDataValue.h"
#include "nodes/dashboard/NodeCDashboard.h"

#include <string>

class NodeCString : public NodeCDashboard
{
public:
    explicit NodeCString(const Json::Value& object);
    ~NodeCString() override;

protected:
    bool declareValue() override;
    void handleInput(const NodeData* message, uint8_t input) override;
    bool differsFromLastSent() override;
    void storeOutput() override;

private:
    // The text sent: the value in text mode, the selected label in list mode.
    std::string currentText() const;
    void addOptions(const NodeData* message);
    void removeOptions(const NodeData* message);
    int findLabel(const std::string& label) const;

    StringUcDataValue* m_stringUcData = nullptr;
    ScalarUcDataValue* m_scalarUcData = nullptr;
    std::string m_initial;
    std::string m_lastSentVal;
    bool m_typeList = false;
    PredefValues m_pdv;
    PredefValues m_initialPdv;
};
