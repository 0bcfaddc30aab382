/*
 * Carries a measured velocity over to another point of a rigid body and works out a flow angle
 * there. Init must succeed before the first Process call, since it stores the arm, the rotation
 * signs, the speed threshold and six filter definitions. Each Process call runs the six inputs
 * through their filters, adds the rotation's share to the velocity and keeps the result in members
 * for the getters. The longer overload builds on the shorter one.
 */
#include "nodes/virtual_speed_sensor/VirtualSpeedSensorIMU.h"

#include <cmath>
#include <exception>
#include <sstream>

using aUtilities::filterType;
using aUtilities::XYZPoint;

namespace {

const float DEG2RAD = 0.017453292f;
const float PI_F = 3.1415927f;

// The filtered value, or the value itself when the filter has no kind.
float filtered(Filters& f, float value)
{
    if (f.getType() == filterType::none)
        return value;
    // The filter keeps state between samples, so each new sample must pass here just once.
    f.Process(value);
    return f.GetFilteredValue();
}

} // namespace

bool VirtualSpeedSensorIMU::Init(std::vector<float> translationVector, std::vector<int> rotationSign,
                                 float speedSwitch, std::string filtersDef, std::string& msgInit)
{
    try {
        const std::vector<std::string> defs = aUtilities::bracketedStr2strList(filtersDef, '{', '}');
        // An arm or sign vector without three entries also ends here, under the same message about
        // filters.
        if (defs.size() != 6 || translationVector.size() != 3 || rotationSign.size() != 3) {
            msgInit = "VirtualSpeedSensor Initialization FAILED\n";
            msgInit += "\tFilters not configured properly\n";
            return false;
        }
        // This order must match the order of the fields in filtersDef, because definition i goes
        // to filter i.
        Filters* filters[] = {&m_xVelFilter,    &m_yVelFilter,     &m_zVelFilter,
                              &m_rollVelFilter, &m_pitchVelFilter, &m_yawVelFilter};
        const char* const names[] = {"x velocity", "y velocity", "z velocity", "roll rate", "pitch rate", "yaw rate"};
        std::ostringstream report;
        report << "VirtualSpeedSensor Initialization SUCCESSFULL\n";
        for (int i = 0; i < 6; ++i) {
            const bool ok = filters[i]->Init(defs[size_t(i)]);
            report << "\t" << names[i] << " filter '" << defs[size_t(i)] << "': " << (ok ? "set" : "none") << "\n";
        }
        m_translationVector = XYZPoint(translationVector[0], translationVector[1], translationVector[2]);
        m_rotationSigns = aUtilities::RotationSigns(rotationSign[2], rotationSign[1], rotationSign[0]);
        m_speedSwitch = speedSwitch;
        report << "\tarm (" << m_translationVector.x << ", " << m_translationVector.y << ", "
               << m_translationVector.z << "), speed switch " << m_speedSwitch << "\n";
        msgInit = report.str();
        return true;
    } catch (const std::exception& e) {
        msgInit = std::string("VirtualSpeedSensor IMU Initialization FAILED  : ") + e.what();
        return false;
    }
}

bool VirtualSpeedSensorIMU::Process(aUtilities::VirtSpeedSensorInIMU in, std::string& msgResult)
{
    const float vx = filtered(m_xVelFilter, in.velX);
    const float vy = filtered(m_yVelFilter, in.velY);
    const float vz = filtered(m_zVelFilter, in.velZ);
    const float roll = filtered(m_rollVelFilter, in.rollVel);
    const float pitch = filtered(m_pitchVelFilter, in.pitchVel);
    const float yaw = filtered(m_yawVelFilter, in.yawVel);
    const XYZPoint omega(float(m_rotationSigns.roll) * roll * DEG2RAD, float(m_rotationSigns.pitch) * pitch * DEG2RAD,
                         float(m_rotationSigns.yaw) * yaw * DEG2RAD);
    // The operand order sets the sign. A yaw rate of 10 deg/s is 0.1745 rad/s, and with an arm of
    // 2 m along x it adds 0.349 m/s to y.
    const XYZPoint delta = aUtilities::xyzCrossProduct(omega, m_translationVector);
    m_newVel = aUtilities::VelocitiesIMU(vx + delta.x, vy + delta.y, vz + delta.z);
    msgResult.clear();
    return true;
}

bool VirtualSpeedSensorIMU::Process(aUtilities::VirtSpeedSensorInIMU in, float pitch, float foilRake,
                                    std::string& msgResult)
{
    // This feeds the filters and refreshes m_newVel, so calling both overloads for one sample
    // would filter it twice.
    Process(in, msgResult);
    const float s = std::sqrt(m_newVel.x * m_newVel.x + m_newVel.y * m_newVel.y + m_newVel.z * m_newVel.z);
    // The comparison is strict, so a zero velocity, which has no direction, takes the pitch branch
    // even with a threshold of 0. Above it, a velocity of (10, 0, 1) with a rake of 2 gives 5.71 +
    // 2 = 7.71 degrees.
    if (m_speedSwitch < s)
        m_foilAoa = std::atan2(m_newVel.z, m_newVel.x) * 180.0f / PI_F + foilRake;
    else
        m_foilAoa = foilRake + pitch;
    return true;
}
