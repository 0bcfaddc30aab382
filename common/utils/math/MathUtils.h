#pragma once
// Angle wrapping, float comparison to a number of decimals and a first-order
// low-pass step.

#include <cstdint>

namespace MathUtils {

constexpr float PI = 3.1415927f;
constexpr float TWO_PI = 6.2831855f;

// |a - b| < 0.5 * 10^-nbdec.
bool float_equals(float a, float b, uint8_t nbdec);
// The same in double precision (positions to 7 decimals and beyond).
bool double_equals(double a, double b, uint8_t nbdec);
// Greatest common divisor of |a| and |b|; gcd(0, x) is |x|, gcd(0, 0) is 0
// (and 0 when the result does not fit an int: gcd(INT_MIN, 0)).
int gcd(int a, int b);

// 0 .. 359 (a negative multiple of 360 gives 0).
int modulo360(int angle);
// -180 .. 179
int modulo180(int angle);
// [0, 360): a negative angle that rounds to 360 once wrapped gives 0.
float modulo360(float fAngle);
// [-180, 180)
float modulo180(float fAngle);
// [-180, 180) in double precision, for positions: a value already inside is
// returned as it is (wrapping through 360 would cost it its last digits);
// NaN stays NaN.
double positionModulo180(double angle);
float modulo2Pi(float fAngle);
float moduloPositive(float fAngle, float fRange);
// moduloPositive, minus fRange when >= fRange / 2.
float moduloCentered(float fAngle, float fRange);

// (coef * filteredN_1 + ValueN) / (coef + 1)
float lowPassFilterFloat(float filteredN_1, float ValueN, uint32_t coef);

} // namespace MathUtils
