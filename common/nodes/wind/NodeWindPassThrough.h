#pragma once
// Places in the wind chain for corrections whose models are not built. Each
// passes the masthead wind angle (wrapped to [-180, 180)) and speed through
// on output 0 in its one working mode and is in ERROR otherwise:
// - "wind_density": with "Bypass", angle, speed and the standard air density
//   "AirDensity" 1.225 kg/m3; the air data of input 1 only have to be present.
// - "wind_mmhu_prediction": with "Bypass", angle and speed.
// - "wind_failsafe" (deprecated, a permanent WARNING): the wind of the unit
//   forced by "ForcedMHU" ("MHU 1" to "MHU 3", on inputs 0 to 2) with its
//   number "MHU_selected".

#include "nodes/wind/WindStage.h"

#include <cstdint>
#include <string>

class NodeWindDensity : public WindNode
{
public:
    static constexpr float STANDARD_AIR_DENSITY = 1.225f;

    explicit NodeWindDensity(const Json::Value& object);
    ~NodeWindDensity() override;

    void onInput(const NodeData* msg, uint8_t input, uint8_t channel) override;

private:
    void onWind(const NodeData* msg);

    float m_angle = NAN, m_speed = NAN;
    float m_barometricPressure = NAN, m_airTemperature = NAN, m_hygrometer = NAN;
    std::string m_angleName, m_speedName, m_barometricPressureName, m_airTemperatureName, m_hygrometerName;
    bool m_bypass = false;
    bool m_configured = true;
};

class NodeWindMMHUprediction : public WindNode
{
public:
    explicit NodeWindMMHUprediction(const Json::Value& object);
    ~NodeWindMMHUprediction() override;

    void onInput(const NodeData* msg, uint8_t input, uint8_t channel) override;

private:
    bool m_bypass = false;
    std::string m_angleLabel, m_speedLabel;
    bool m_configured = true;
};

// "MHU 1" 1, "MHU 2" 2, "MHU 3" 3, any other text 0.
uint8_t readPriority(const std::string& text);

class NodeWindFailSafe : public WindNode
{
public:
    explicit NodeWindFailSafe(const Json::Value& object);
    ~NodeWindFailSafe() override;

    void onInput(const NodeData* msg, uint8_t input, uint8_t channel) override;

private:
    std::string m_angleLabel, m_speedLabel;
    uint8_t m_forcedMHU = 0;
    uint8_t m_highPriority = 0;
    uint8_t m_selected = 0;
};
