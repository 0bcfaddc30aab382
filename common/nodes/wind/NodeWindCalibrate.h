#pragma once
// "wind_calibrate": the installation calibration of the masthead wind
// sensor, the first stage of the wind chain. Each message's angle (setting
// "Angle") gains the offset "MW_AngleOff" and is wrapped to [-180, 180); its
// speed (setting "Speed") becomes "MW_SpeedOff" + speed x "MW_SpeedGain",
// never below 0. Both go out as "Angle" and "Speed" on output 0. Only the
// "Linear" speed correction exists; tube compensation does not.

#include "nodes/NodeDataValue.h"
#include "nodes/wind/WindStage.h"

#include <string>

class NodeWindCalibrate : public WindNode
{
public:
    explicit NodeWindCalibrate(const Json::Value& object);
    ~NodeWindCalibrate() override;

    void onInput(const NodeData* msg, uint8_t input, uint8_t channel) override;

private:
    void calibrate(const NodeData* msg);

    std::string m_angleLabel;
    std::string m_speedLabel;
    float m_angleOffset = 0.0f;
    std::string m_speedLinType;
    float m_speedOffset = 0.0f;
    float m_speedGain = 1.0f;
    bool m_tubeCompensation = false;
    bool m_configured = true;
};
