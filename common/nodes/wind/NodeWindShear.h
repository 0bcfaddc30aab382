#pragma once
// "wind_shear": the true wind angle, speed and direction (input 0), with the
// manual shear "ManWindShear" added to angle and direction when "ShearSource"
// is "Manual", go out on output 0 as "Angle", "Speed" and "Direction"; every
// other result (the first, third, ...) also goes out on output 1 as the NMEA
// 0183 sentences MWV (true angle and speed) and MWD (direction and speed) in
// one Opaque "Sentence", each line ended by CR LF. The shear and gradient
// models (inputs 1 and 2) are not built: choosing one is an ERROR on every
// wind message.

#include "nodes/wind/WindStage.h"

#include <cstdint>
#include <string>

class NodeWindShear : public WindNode
{
public:
    enum ShearSource_t : uint8_t { shear_Deactivated = 0, shear_Manual = 1, shear_External_measurement = 2 };
    enum GradientSource_t : uint8_t {
        Grad_Deactivated = 0,
        Grad_Manual = 1,
        Grad_Open_sea_model = 2,
        Grad_Near_shore_model = 3,
        Grad_External_measurement = 4,
    };
    // Room for the longest texts that 32-bit floats give, with their NUL.
    static constexpr size_t BODY_SIZE = 80;
    static constexpr size_t TEXT_SIZE = 160;

    explicit NodeWindShear(const Json::Value& object);
    ~NodeWindShear() override;

    void onInput(const NodeData* msg, uint8_t input, uint8_t channel) override;

    // The NMEA 0183 checksum of the text between "$" and "*": XOR of its bytes.
    static uint8_t checksum(const char* s);
    // The two sentences of a result, as output 1 carries them; empty when a
    // body does not fit its buffer.
    static std::string sentences(float angle, float speed, float direction);

private:
    void onWind(const NodeData* msg);

    float m_angle = NAN, m_speed = NAN, m_direction = NAN;
    std::string m_angleName, m_speedName, m_directionName, m_altitudeName, m_altitudeRatioName, m_roughnessName,
        m_windShearRateName;
    float m_altitude = NAN, m_altitudeRatio = NAN, m_roughness = NAN, m_windShearRate = NAN;
    ShearSource_t m_shearSource = shear_Deactivated;
    float m_manWindShear = 0.0f;
    GradientSource_t m_gradientSource = Grad_Deactivated;
    bool m_flipFlop = false;
    bool m_configured = true;
};
