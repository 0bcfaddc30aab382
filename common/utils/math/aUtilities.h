#pragma once
// 3-D point arithmetic, text-to-list splitting, a NaN-tolerant median and the
// point, record and mode types that the foil, motion and table nodes exchange.

#include <string>
#include <vector>

namespace aUtilities {

struct XYPoint {
    float x = 0, y = 0;
    XYPoint() = default;
    XYPoint(float x_, float y_) : x(x_), y(y_) {}
};

struct XYZPoint {
    float x = 0, y = 0, z = 0;
    XYZPoint() = default;
    XYZPoint(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}
};

struct Indices {
    int low;
    int high;
};

struct SquareIndices {
    Indices x;
    Indices y;
};

struct StatVal {
    float value;
    int count;
};

struct VirtSpeedSensorInIMU {
    float velX = 0, velY = 0, velZ = 0, rollVel = 0, pitchVel = 0, yawVel = 0;
    VirtSpeedSensorInIMU() = default;
    VirtSpeedSensorInIMU(float vx, float vy, float vz, float roll, float pitch, float yaw)
        : velX(vx), velY(vy), velZ(vz), rollVel(roll), pitchVel(pitch), yawVel(yaw)
    {
    }
};

struct VelocitiesIMU {
    float x = 0, y = 0, z = 0;
    VelocitiesIMU() = default;
    VelocitiesIMU(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}
};

struct AttitudeAngles {
    float yaw = 0, pitch = 0, roll = 0;
    AttitudeAngles() = default;
    AttitudeAngles(float yaw_, float pitch_, float roll_) : yaw(yaw_), pitch(pitch_), roll(roll_) {}
};

struct RotationSigns {
    int yaw = 0, pitch = 0, roll = 0;
    RotationSigns() = default;
    RotationSigns(int yaw_, int pitch_, int roll_) : yaw(yaw_), pitch(pitch_), roll(roll_) {}
};

enum class foilMode : unsigned { off = 0, on = 1, droping = 2, rising = 3, helping = 4, undefined = 5 };
enum class filterType : unsigned { none = 0, median = 1, bhp = 2, blp = 3, bhpm = 4, blpm = 5 };
enum class sailingMode : unsigned { H2 = 0, H1 = 1, H0 = 2 };
enum class activeFoil : int { none = 0, port = 1, stbd = 2, both = 3, undefined = 4 };

XYZPoint xyzSum(XYZPoint a, XYZPoint b);
XYZPoint xyzDiff(XYZPoint a, XYZPoint b);
XYZPoint xyzMultScalar(XYZPoint v, float val);
XYZPoint xyzMult(XYZPoint v, XYZPoint factors);
XYZPoint xyzCrossProduct(XYZPoint a, XYZPoint b);

// Fields between delimiters, empty ones kept ("a,,b," gives a, "", b, "");
// the empty text gives none.
std::vector<std::string> split(const std::string& str, char delim);
// The texts between each `start` and the next '}' ("{1,2}{3}" gives "1,2"
// and "3"). Text outside such groups, and a group never closed, are ignored.
// `stop` is not consulted: '}' always closes.
std::vector<std::string> bracketedStr2strList(std::string str, char start, char stop);
// Median of the values that are not NaN, with their count; a single value is
// returned as it is (even NaN, count 1); none gives {NaN, 0}.
StatVal GetStatMedian(std::vector<float> values);

} // namespace aUtilities
