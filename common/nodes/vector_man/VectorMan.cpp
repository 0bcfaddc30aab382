/*
 * Rotates a vector, adds an offset and applies factors, keeping the result for the getters. Init
 * has to run before Process: the constructor leaves the factors at 0, which would turn finite
 * results into 0.
 */
#include "nodes/vector_man/VectorMan.h"

#include <cmath>
#include <cstdio>
#include <exception>

namespace {

constexpr float DEG2RAD = 0.017453292f;

std::string xyzText(const char* label, aUtilities::XYZPoint p)
{
    char b[160];
    snprintf(b, sizeof b, "\t%s : X=%f Y=%f Z=%f\n", label, double(p.x), double(p.y), double(p.z));
    return b;
}

// Positive angles turn y towards z: 90 degrees takes (0, 1, 0) to about (0, 0, 1).
aUtilities::XYZPoint rx(aUtilities::XYZPoint v, float deg)
{
    float c = std::cos(deg * DEG2RAD), s = std::sin(deg * DEG2RAD);
    return {v.x, c * v.y - s * v.z, s * v.y + c * v.z};
}

aUtilities::XYZPoint ry(aUtilities::XYZPoint v, float deg)
{
    float c = std::cos(deg * DEG2RAD), s = std::sin(deg * DEG2RAD);
    return {c * v.x + s * v.z, v.y, -s * v.x + c * v.z};
}

aUtilities::XYZPoint rz(aUtilities::XYZPoint v, float deg)
{
    float c = std::cos(deg * DEG2RAD), s = std::sin(deg * DEG2RAD);
    return {c * v.x - s * v.y, s * v.x + c * v.y, v.z};
}

} // namespace

VectorMan::VectorMan() : m_offset(0, 0, 0), m_mult(0, 0, 0), m_newVect(0, 0, 0) {}

VectorMan::~VectorMan() = default;

bool VectorMan::Init(aUtilities::XYZPoint offset, aUtilities::XYZPoint mult, std::string& msg)
{
    m_offset = offset;
    m_mult = mult;
    try {
        msg = "VectorMan Initialization SUCCESSFULL\n" + xyzText("Offset", offset) + xyzText("Mult", mult);
    } catch (const std::exception& e) {
        msg = std::string("VectorMan Initialization FAILED  : ") + e.what() + "\n";
        return false;
    }
    return true;
}

aUtilities::XYZPoint VectorMan::AttitudeTransform(aUtilities::XYZPoint v, float a, float b, float c)
{
    return rz(ry(rx(v, a), b), c);
}

aUtilities::XYZPoint VectorMan::AttitudeTransformREV(aUtilities::XYZPoint v, float a, float b, float c)
{
    return rx(ry(rz(v, a), b), c);
}

bool VectorMan::Process(int direction, aUtilities::XYZPoint v, aUtilities::AttitudeAngles a, std::string& msg)
{
    try {
        msg = "VectorMan procs : \n";
        // The inverse needs both the opposite signs and the opposite order, so yaw is undone first
        // and roll last. With yaw 90 alone, (1, 0, 0) becomes (0, 1, 0), and the other branch
        // brings it back.
        aUtilities::XYZPoint r = direction == 1 ? AttitudeTransform(v, a.roll, a.pitch, a.yaw)
                                                : AttitudeTransformREV(v, -a.yaw, -a.pitch, -a.roll);
        // Offset before factor: 2 with offset 1 and factor 10 gives 30, not 21.
        r = aUtilities::xyzSum(r, m_offset);
        m_newVect = aUtilities::xyzMult(r, m_mult);
    } catch (const std::exception&) {
        // Overwrites the previous result so that the getters cannot pass it off as new.
        m_newVect = aUtilities::XYZPoint(NAN, NAN, NAN);
        msg += "\tNew vector : NaN\n";
        return false;
    }
    return true;
}
