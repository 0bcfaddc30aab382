#pragma once
// "wind_apparent": the way back from true to apparent wind. The true wind
// angle and speed (input 0), the leeway (input 1) and the boat speed
// (input 2) give "AWA_undamp" and "AWS_undamp" on output 0 on every true wind
// message. "TwRefToCourse" (true when absent): the incoming angle is relative
// to the course through water; "WTPlike": the result is too.

#include "nodes/wind/WindStage.h"

#include <string>

class NodeWindApparent : public WindStage
{
public:
    explicit NodeWindApparent(const Json::Value& object);
    ~NodeWindApparent() override;

    void onInput(const NodeData* msg, uint8_t input, uint8_t channel) override;

private:
    void compute();

    float m_trueAngle = NAN;
    float m_trueSpeed = NAN;
    float m_leeway = NAN;
    float m_boatSpeed = NAN;
    std::string m_trueAngleName, m_trueSpeedName, m_leewayName, m_boatSpeedName;
    bool m_wtpLike = false;
    bool m_twRefToCourse = true;
};
