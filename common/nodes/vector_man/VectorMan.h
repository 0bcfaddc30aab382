#pragma once
// Rotates a three-component vector by an attitude (roll, pitch, yaw in
// degrees), from the body frame to the earth frame (direction 1:
// Rz(yaw)·Ry(pitch)·Rx(roll)) or back (any other direction, the exact
// inverse), then adds an offset and multiplies by factors, component-wise.

#include "utils/math/aUtilities.h"

#include <string>

class VectorMan
{
public:
    VectorMan();
    ~VectorMan();

    bool Init(aUtilities::XYZPoint offset, aUtilities::XYZPoint mult, std::string& msg);
    bool Process(int direction, aUtilities::XYZPoint v, aUtilities::AttitudeAngles a, std::string& msg);

    // Rz(c)·Ry(b)·Rx(a)·v, angles in degrees.
    static aUtilities::XYZPoint AttitudeTransform(aUtilities::XYZPoint v, float a, float b, float c);
    // Rx(c)·Ry(b)·Rz(a)·v, angles in degrees.
    static aUtilities::XYZPoint AttitudeTransformREV(aUtilities::XYZPoint v, float a, float b, float c);

    aUtilities::XYZPoint GetNewVect() const { return m_newVect; }
    float GetX() const { return m_newVect.x; }
    float GetY() const { return m_newVect.y; }
    float GetZ() const { return m_newVect.z; }

private:
    aUtilities::RotationSigns m_rotationSigns{1, 1, 1};
    aUtilities::XYZPoint m_offset;
    aUtilities::XYZPoint m_mult;
    aUtilities::XYZPoint m_newVect;
};
