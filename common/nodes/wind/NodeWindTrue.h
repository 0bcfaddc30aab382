#pragma once
// "wind_true": the corrected masthead wind (input 0), leeway and course
// (input 1) and boat speed through water (input 2) give the true wind angle,
// speed and direction "TWA_orig", "TWS_orig", "TWD_orig" on output 0, on
// every wind message. "RefToCourse" (true when absent) gives the angle
// relative to the course through water rather than the bow; the direction is
// computed only once a course is known.

#include "nodes/wind/WindStage.h"

#include <string>

class NodeWindTrue : public WindStage
{
public:
    explicit NodeWindTrue(const Json::Value& object);
    ~NodeWindTrue() override;

    void onInput(const NodeData* msg, uint8_t input, uint8_t channel) override;

private:
    void compute();

    float m_windAngle = NAN;
    float m_windSpeed = NAN;
    float m_leeway = NAN;
    float m_course = NAN;
    float m_boatSpeed = NAN;
    std::string m_windAngleName, m_windSpeedName, m_leewayName, m_courseName, m_boatSpeedName;
    bool m_refToCourse = true;
};
