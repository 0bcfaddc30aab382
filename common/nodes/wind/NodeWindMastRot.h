#pragma once
// "wind_mastrot": the masthead unit's angle and speed (input 0) measured on
// a rotating mast, turned to the boat's centreline by the mast rotation angle
// (input 1, 0 until received) and, with "UseTwist", the mast twist (input 2,
// left out while that input is timed out). "Bypass" passes the angle through
// untouched. Output 0: "MW_angle" and "MW_speed", on every masthead message.

#include "nodes/wind/WindStage.h"

#include <string>

class NodeWindMastRot : public WindStage
{
public:
    explicit NodeWindMastRot(const Json::Value& object);
    ~NodeWindMastRot() override;

    void onInput(const NodeData* msg, uint8_t input, uint8_t channel) override;

private:
    void compute();

    float m_angle = NAN;
    float m_speed = NAN;
    float m_mastAngle = 0.0f;
    float m_mastTwist = 0.0f;
    std::string m_angleName, m_speedName, m_mastAngleName, m_mastTwistName;
    bool m_bypass = false;
    bool m_useTwist = false;
};
