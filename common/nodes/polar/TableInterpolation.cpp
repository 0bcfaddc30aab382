#include "nodes/polar/TableInterpolation.h"

#include "application_logger/ApplicationLogger.h"
#include "utils/math/MathUtils.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace WindTable {

namespace {

constexpr float HALF_PI = MathUtils::PI / 2.0f;
constexpr float THREE_HALF_PI = 4.712389f;
constexpr float ONE_SIXTH = 0.16666667f;
constexpr float ONE_THIRD = 0.33333334f;
// Knots per line never exceed this (18 for the polar, 8 for the upwash).
constexpr int MAX_SPLINE_KNOTS = 32;

// Where x lies on the knots 0..n: -k when it is held at the value of knot k
// (0 at or before the first knot, n at or after the last), else the index i
// of the interval [x_(i-1), x_i] holding it, with *t its fraction of the way.
int positionOf(int n, float x, const float* fX, float* t)
{
    if (x <= fX[0])
        return 0;
    if (x >= fX[n])
        return -n;
    int i = 1;
    while (i < n && !(x <= fX[i]))
        ++i;
    *t = (x - fX[i - 1]) / (fX[i] - fX[i - 1]);
    return i;
}

std::string number(const char* format, double v)
{
    char text[64];
    snprintf(text, sizeof text, format, v);
    return text;
}

std::string number(int v)
{
    char text[16];
    snprintf(text, sizeof text, "%d", v);
    return text;
}

} // namespace

float calculLinear(int n, float x, const float* fX, const float* fY)
{
    float t = 0.0f;
    int i = positionOf(n, x, fX, &t);
    if (i <= 0)
        return fY[-i];
    return fY[i - 1] + t * (fY[i] - fY[i - 1]);
}

float calculTrigo(int n, float x, const float* fX, const float* fY)
{
    float t = 0.0f;
    int i = positionOf(n, x, fX, &t);
    if (i <= 0)
        return fY[-i];
    float f;
    if (i == 1) // leaves knot 0 steeply, flattens into knot 1
        f = sinf(t * MathUtils::PI / 2.0f);
    else if (i == n) // arrives steeply at the last knot
        f = sinf(THREE_HALF_PI + t * HALF_PI) + 1.0f;
    else // eases in and out between inner knots
        f = (1.0f - cosf(t * MathUtils::PI)) / 2.0f;
    return fY[i - 1] + f * (fY[i] - fY[i - 1]);
}

float calculSpline(int n, float x, const float* fX, const float* fY, const float* fM)
{
    // Held at the end values outside the knots, like the other methods: a
    // last knot just short of 180° must not give 0 at 180°.
    if (x <= fX[0])
        return fY[0];
    if (x >= fX[n])
        return fY[n];
    float result = 0;
    for (int i = 1; i <= n; ++i) {
        if (fX[i - 1] <= x && x <= fX[i]) {
            float h = fX[i] - fX[i - 1];
            float a = x - fX[i - 1];
            float b = fX[i] - x;
            result = (a * fY[i] + b * fY[i - 1] +
                      (a * fM[i] * (a * a - h * h) + b * fM[i - 1] * (b * b - h * h)) * ONE_SIXTH) /
                     h;
        }
    }
    return result;
}

int initCoefSpline(uint8_t n, const float* fX, const float* fY, float* fM)
{
    fM[0] = 0;
    fM[n] = 0;
    if (n < 2 || n >= MAX_SPLINE_KNOTS)
        return 0;
    float low[MAX_SPLINE_KNOTS + 1] = {};
    float diag[MAX_SPLINE_KNOTS] = {};
    float gam[MAX_SPLINE_KNOTS] = {};
    float rho[MAX_SPLINE_KNOTS] = {};
    for (int i = 1; i < n; ++i) {
        low[i] = (fX[i] - fX[i - 1]) * ONE_SIXTH;
        diag[i] = (fX[i + 1] - fX[i - 1]) * ONE_THIRD;
        fM[i] = (fY[i + 1] - fY[i]) / (fX[i + 1] - fX[i]) - (fY[i] - fY[i - 1]) / (fX[i] - fX[i - 1]);
    }
    low[n] = 0;
    if (diag[1] == 0)
        return 0;
    gam[1] = low[2] / diag[1];
    rho[1] = fM[1] / diag[1];
    for (int i = 2; i < n; ++i) {
        float q = diag[i] - low[i] * gam[i - 1];
        if (q == 0)
            return 0;
        if (i < n - 1)
            gam[i] = low[i + 1] / q;
        rho[i] = (fM[i] - low[i] * rho[i - 1]) / q;
    }
    fM[n - 1] = rho[n - 1];
    for (int i = n - 2; i >= 1; --i)
        fM[i] = rho[i] - gam[i] * fM[i + 1];
    return 1;
}

float calculate(int type, int n, float x, const float* fX, const float* fY, const float* fM)
{
    switch (type) {
    case SPLINE:
        return calculSpline(n, x, fX, fY, fM);
    case LINEAR:
        return calculLinear(n, x, fX, fY);
    default:
        return calculTrigo(n, x, fX, fY);
    }
}

std::string prepareLine(int type, const PrepareRule& rule, const std::string& ownerName, int index, int nbCorCols,
                        float fTWS, float* fX, float* fY, float* fM, int maxKnots, float* out, bool& valid)
{
    std::string err;
    int n = nbCorCols;
    if (n < 0 || n >= maxKnots) {
        err = "Too many knots in line " + number(index);
    } else {
        for (int k = 1; k <= n; ++k)
            if (!MathUtils::float_equals(fY[k], 0, 1))
                valid = true;
        if (!MathUtils::float_equals(fX[n], 180, 1) && n + 1 < maxKnots) {
            fX[n + 1] = 180;
            fY[n + 1] = rule.knot180KeepsLast ? fY[n] : 0;
            ++n;
        }
        if (type == SPLINE)
            initCoefSpline(uint8_t(n), fX, fY, fM);
        for (int d = 0; d < NB_DEGREES && err.empty(); ++d) {
            float v = calculate(type, n, float(d), fX, fY, fM);
            if (v >= rule.low && v <= rule.high) {
                out[d] = v;
                continue;
            }
            std::string where = "Line=" + number(index) + " TWS=" + number("%f", fTWS) + " TWA=" + number(d);
            std::string value = std::string(" ") + rule.valueName + "=" + number("%f", v);
            if (std::isnan(v))
                err = rule.nanPrefix + where + (rule.nanShowsValue ? value : "");
            else
                err = rule.rangePrefix + where + value;
        }
    }
    if (!err.empty()) {
        Log << rule.logName << ownerName << " Error: " << err << std::endl;
        valid = false;
    }
    return err;
}

int lookUpDegree(float TWA)
{
    // Tested as floats first: converting NaN or a huge angle to int is undefined.
    if (std::isnan(TWA))
        return 0;
    if (!(std::fabs(TWA) < 361.0f))
        return -1;
    int m = std::abs(int(TWA));
    return m <= 180 ? m : 360 - m;
}

} // namespace WindTable
