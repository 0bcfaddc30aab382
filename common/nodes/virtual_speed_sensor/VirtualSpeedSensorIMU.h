#pragma once
// The velocity at a point of the boat (a foil) from the velocity and the
// rotation rates an inertial unit measures at its own place, by the
// rigid-body lever-arm rule v_point = v + omega x arm, each of the six
// measured quantities first passing its own filter; and the angle of attack
// of the flow there, from that velocity, the foil's rake and the pitch.

#include "utils/math/Filters.h"
#include "utils/math/aUtilities.h"

#include <string>
#include <vector>

class VirtualSpeedSensorIMU
{
public:
    VirtualSpeedSensorIMU() = default;

    // `filtersDef`: "{x}{y}{z}{roll}{pitch}{yaw}", each a definition that
    // Filters::Init takes; one it refuses leaves its quantity unfiltered.
    // Other than six fields: false, with msgInit saying so, nothing set.
    bool Init(std::vector<float> translationVector, std::vector<int> rotationSign, float speedSwitch,
              std::string filtersDef, std::string& msgInit);
    // The velocity at the point; rates in deg/s.
    bool Process(aUtilities::VirtSpeedSensorInIMU inputData, std::string& msgResult);
    // Then the angle of attack (deg): from the velocity above "speedSwitch",
    // else rake + pitch.
    bool Process(aUtilities::VirtSpeedSensorInIMU inputData, float pitch, float foilRake, std::string& msgResult);

    aUtilities::VelocitiesIMU GetNewVel() const { return m_newVel; }
    float GetAoa() const { return m_foilAoa; }

private:
    aUtilities::XYZPoint m_translationVector;
    aUtilities::RotationSigns m_rotationSigns{1, 1, 1};
    float m_speedSwitch = 0;
    float m_foilAoa = 0;
    aUtilities::VelocitiesIMU m_newVel;
    Filters m_xVelFilter, m_yVelFilter, m_zVelFilter, m_rollVelFilter, m_pitchVelFilter, m_yawVelFilter;
};
