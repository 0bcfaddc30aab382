#include "utils/math/MathUtils.h"

#include <climits>
#include <cmath>

namespace MathUtils {

bool float_equals(float a, float b, uint8_t nbdec)
{
    static const float tolerance[] = {0.5f, 0.05f, 0.005f, 0.0005f, 5e-5f, 5e-6f, 5e-7f, 5e-8f, 5e-9f, 5e-10f};
    float tol = nbdec < 10 ? tolerance[nbdec] : float(0.5 * std::pow(10.0, -double(nbdec)));
    return std::fabs(a - b) < tol;
}

bool double_equals(double a, double b, uint8_t nbdec)
{
    return std::fabs(a - b) < 0.5 * std::pow(10.0, -double(nbdec));
}

int gcd(int a, int b)
{
    // Euclid on the magnitudes: ends for zero and negative arguments too, and
    // in a few steps where repeated subtraction would take billions.
    uint64_t x = a < 0 ? uint64_t(-int64_t(a)) : uint64_t(a);
    uint64_t y = b < 0 ? uint64_t(-int64_t(b)) : uint64_t(b);
    while (y) {
        uint64_t r = x % y;
        x = y;
        y = r;
    }
    return x > uint64_t(INT_MAX) ? 0 : int(x);
}

int modulo360(int angle)
{
    int r = angle % 360;
    return r < 0 ? r + 360 : r;
}

int modulo180(int angle)
{
    int r = modulo360(angle);
    return r > 179 ? r - 360 : r;
}

float modulo360(float fAngle)
{
    float r = std::fmod(fAngle, 360.0f);
    if (fAngle < 0)
        r += 360.0f;
    // A remainder smaller than half a step below 0 rounds up to 360 when 360
    // is added: that is 0 in [0, 360), and so is -0.
    return r >= 360.0f || r == 0.0f ? 0.0f : r;
}

float modulo180(float fAngle)
{
    float r = modulo360(fAngle);
    return r >= 180.0f ? r - 360.0f : r;
}

double positionModulo180(double angle)
{
    if (!(angle < -180.0 || angle >= 180.0))
        return angle;
    double r = std::fmod(angle, 360.0);
    if (r < 0)
        r += 360.0;
    return r >= 180.0 ? r - 360.0 : r;
}

float modulo2Pi(float fAngle)
{
    float r = std::fmod(fAngle, TWO_PI);
    return fAngle < 0 ? r + TWO_PI : r;
}

float moduloPositive(float fAngle, float fRange)
{
    float r = std::fmod(fAngle, fRange);
    return fAngle < 0 ? r + fRange : r;
}

float moduloCentered(float fAngle, float fRange)
{
    float r = moduloPositive(fAngle, fRange);
    return r >= fRange * 0.5f ? r - fRange : r;
}

float lowPassFilterFloat(float filteredN_1, float ValueN, uint32_t coef)
{
    float c = float(coef);
    return (c * filteredN_1 + ValueN) / (c + 1.0f);
}

} // namespace MathUtils
