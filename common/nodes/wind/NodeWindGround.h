#pragma once
// "wind_ground": the true wind over the water (direction and speed on
// input 0) and the tidal stream (set and rate on input 1) give the wind over
// the ground "GW_direction" and "GW_speed" on output 0, on every wind message.

#include "nodes/wind/WindStage.h"

#include <string>

class NodeWindGround : public WindStage
{
public:
    explicit NodeWindGround(const Json::Value& object);
    ~NodeWindGround() override;

    void onInput(const NodeData* msg, uint8_t input, uint8_t channel) override;

private:
    void compute();

    float m_windDirection = NAN;
    float m_windSpeed = NAN;
    float m_tideSet = NAN;
    float m_tideRate = NAN;
    std::string m_windDirectionName, m_windSpeedName, m_tideSetName, m_tideRateName;
};
