#pragma once
// "wind_motion": removes from the masthead wind (input 0) what the boat's
// attitude and motion put into it: the tilt of the sensor by the mast's rake
// and cant (input 2) and by heel and trim, and the wind that the masthead's
// own movement makes when the boat rolls, pitches and yaws (rates times the
// lever arms "MHUx", "MHUy", "MHUz" to the inertial sensor) or moves sideways
// (input 1). "Source" chooses the corrections. Output 0: "CMW_angle",
// "CMW_speed", the masthead height "CMW_altitude" and "CMW_altRatio", on every
// wind message; warnings do not stop the computation.
//
// With "webapp" the lever arms are dashboard values: the height below the
// sensor "MHUz" (negative) and above it "MHUaltitude" (positive) follow each
// other, and with the yaw rate in use also "MHUx" and "MHUy"; they are taken
// every 20 engine cycles, under the node mutex.

#include "nodes/wind/WindStage.h"

#include <string>

class ScalarUcDataValue;

class NodeWindMotion : public WindStage
{
public:
    enum MotionSource : uint8_t {
        motion_AttitudeOnly = 0,
        motion_DualRotations = 1,
        motion_AttitudeDualRotations = 2,
        motion_AttitudeTripleRotations = 3,
        motion_FullMotion = 4,
    };
    // Knots of a point one metre from an axis turning at one degree per second.
    static constexpr float DEGS2KNOTS = 0.033926487f;
    static constexpr uint8_t SYNC_CYCLES = 20;

    explicit NodeWindMotion(const Json::Value& object);
    ~NodeWindMotion() override;

    bool connect() override;
    void onCycleTick() override;
    void onInput(const NodeData* msg, uint8_t input, uint8_t channel) override;

    MotionSource source() const { return m_source; }

private:
    // How a usable reading is turned into the unit the correction works in.
    enum class Conversion { Angle, Rate, Velocity, None };
    bool read(const NodeData* msg, const std::string& name, float& dst, const WindStatus::Value& value,
              Conversion conversion);
    void compute();
    // The current value of a dashboard value (NaN, logged, when not a number).
    static float dashboard(const ScalarUcDataValue* uc);
    // Dashboard to lever arms; under the node mutex.
    void syncLeverArms();

    float m_windAngle = NAN; // radians
    float m_windSpeed = NAN; // knots
    float m_heel = NAN, m_trim = NAN; // radians
    float m_p = NAN, m_q = NAN, m_r = NAN; // degrees per second
    float m_u = NAN, m_v = NAN; // knots
    float m_mastRake = NAN, m_mastCant = NAN; // radians
    std::string m_windAngleName, m_windSpeedName, m_heelName, m_trimName, m_pName, m_qName, m_rName, m_uName,
        m_vName, m_mastRakeName, m_mastCantName;
    float m_mhuX = 0.0f, m_mhuY = 0.0f, m_mhuZ = 0.0f; // metres, z downwards
    MotionSource m_source = motion_AttitudeOnly;
    bool m_webApp = false;
    ScalarUcDataValue* m_ucMHUx = nullptr;
    ScalarUcDataValue* m_ucMHUy = nullptr;
    ScalarUcDataValue* m_ucMHUz = nullptr;
    ScalarUcDataValue* m_ucMHUalt = nullptr;
    uint8_t m_cycleCount = 0;
};
