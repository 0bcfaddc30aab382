#pragma once
// "button": a boolean switch on the dashboard. Input 0 sets it (booleans
// only), input 1 restores the initial value on a rising edge.

#include "nodes/dashboard/NodeCDashboard.h"

class BooleanUcDataValue;

class NodeCButton : public NodeCDashboard
{
public:
    explicit NodeCButton(const Json::Value& object);
    ~NodeCButton() override;

protected:
    bool declareValue() override;
    void handleInput(const NodeData* message, uint8_t input) override;
    bool differsFromLastSent() override;
    void storeOutput() override;

private:
    BooleanUcDataValue* m_sbooleanUcData = nullptr;
    bool m_lastSentVal = false;
    bool m_initial = false;
};
