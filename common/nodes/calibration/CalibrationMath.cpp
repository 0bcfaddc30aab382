// The evaluation functions of the calibration node and the spline set-up.
// Single precision throughout, as the values they calibrate; a NaN input
// gives NaN for every kind.
#include "nodes/calibration/NodeCalibration.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr float PI_F = 3.1415927f;
constexpr float THREE_HALF_PI_F = 4.712389f;
constexpr float SIXTH_F = 0.16666667f;

// First index k >= 1 with xs[k] >= x (x inside the table).
size_t segmentOf(float x, const NodeCalibration::Table1D_Vect& xs)
{
    // Since x lies strictly inside the table, xs[k - 1] < x <= xs[k] holds at the end and the
    // segment has a width above zero, even where two points share one x. In {0, 2, 4, 6}, x = 2.5
    // gives k = 2.
    size_t k = 1;
    while (k + 1 < xs.size() && xs[k] < x)
        ++k;
    return k;
}

// Where x falls in a table of n >= 2 points: outside it without
// extrapolation, the end value (`held`); otherwise the segment k (points k-1
// and k) to evaluate, the first or last one outside the table (`above` set
// beyond the last point).
struct Place {
    bool evaluate;
    size_t k;
    // Meaningful only when evaluate is false.
    float held;
    bool above;
};

Place locate(float x, const NodeCalibration::Table1D_Vect& xs, const NodeCalibration::Table1D_Vect& ys,
             bool extrapol)
{
    const size_t n = xs.size();
    // An x exactly on an end point counts as outside, so without extrapolation it returns the
    // table's own value.
    if (x <= xs[0])
        return {extrapol, 1, ys[0], false};
    if (x >= xs[n - 1])
        return {extrapol, n - 1, ys[n - 1], true};
    return {true, segmentOf(x, xs), 0.0f, false};
}

} // namespace

float NodeCalibration::calibCoefOff(float x, float slope, float offset)
{
    return slope * x + offset;
}

float NodeCalibration::linearize(float x, float X1, float Y1, float X2, float Y2)
{
    // Two points with the same X define no line; NaN avoids a division by zero.
    if (X1 == X2)
        return NAN;
    // The points (4, 0) and (20, 100) give slope 6.25 and offset -25, so x = 12 becomes 50.
    const float slope = (Y2 - Y1) / (X2 - X1);
    const float offset = Y1 - X1 * slope;
    return calibCoefOff(x, slope, offset);
}

float NodeCalibration::lagrange(int n, const Table1D_Vect& xs, const Table1D_Vect& ys, float x)
{
    // Term j equals ys[j] at its own point and 0 at the others, so the sum passes through all
    // points. The xs must differ, which buildLut1D() checks. For (0,0), (1,1), (2,4) at x = 3 the
    // terms are 0, -3 and 12, giving 9.
    float sum = 0;
    for (int j = 0; j < n; ++j) {
        float term = ys[size_t(j)];
        for (int i = 0; i < n; ++i)
            if (i != j)
                term *= (x - xs[size_t(i)]) / (xs[size_t(j)] - xs[size_t(i)]);
        sum += term;
    }
    return sum;
}

float NodeCalibration::curveFitPolynomial(float x, const Table1D_Vect& xs, const Table1D_Vect& ys, bool extrapol)
{
    const size_t n = xs.size();
    if (std::isnan(x) || n == 0)
        return NAN;
    if (!extrapol) {
        if (x <= xs[0])
            return ys[0];
        if (x >= xs[n - 1])
            return ys[n - 1];
    }
    return lagrange(int(n), xs, ys, x);
}

float NodeCalibration::curveFitLinear(float x, const Table1D_Vect& xs, const Table1D_Vect& ys, bool extrapol)
{
    // NaN has to be caught before locate(): it fails both end comparisons there and would be taken
    // as a point inside the table.
    if (std::isnan(x) || xs.size() < 2)
        return NAN;
    const Place at = locate(x, xs, ys, extrapol);
    if (!at.evaluate)
        return at.held;
    const size_t k = at.k;
    // The same line serves beyond the ends, where the fraction falls below 0 or above 1.
    return ys[k - 1] + (ys[k] - ys[k - 1]) * (x - xs[k - 1]) / (xs[k] - xs[k - 1]);
}

float NodeCalibration::curveFitTrigo(float x, const Table1D_Vect& xs, const Table1D_Vect& ys, bool extrapol)
{
    const size_t n = xs.size();
    if (std::isnan(x) || n < 2)
        return NAN;
    const Place at = locate(x, xs, ys, extrapol);
    if (!at.evaluate)
        return at.held;
    const size_t k = at.k;
    // Beyond the last point: the last segment's form, for a two-point table too.
    const bool forceLast = at.above;
    // Three shapes join with slope 0 at the inner points: a quarter sine rising to the second
    // point, half cosines between, and a quarter curve leaving the last but one. Halfway through a
    // segment they have covered about 0.71, 0.5 and 0.29 of delta.
    const float t = (x - xs[k - 1]) / (xs[k] - xs[k - 1]);
    const float delta = ys[k] - ys[k - 1];
    if (forceLast || (k == n - 1 && n >= 3))
        return ys[k - 1] + delta * (std::sin(THREE_HALF_PI_F + t * (PI_F / 2)) + 1);
    if (k == 1)
        return ys[0] + delta * std::sin(t * (PI_F / 2));
    return ys[k - 1] + delta * (1 - std::cos(t * PI_F)) / 2;
}

float NodeCalibration::curveFitSpline(float x, const Table1D_Vect& xs, const Table1D_Vect& ys,
                                      const Table1D_Vect& ms, bool extrapol)
{
    const size_t n = xs.size();
    // A missing value stays missing rather than becoming a plausible 0.
    if (std::isnan(x) || n < 2 || ms.size() != n)
        return NAN;
    const Place at = locate(x, xs, ys, extrapol);
    if (!at.evaluate)
        return at.held;
    // At a knot both neighbouring segments give the knot's value.
    const size_t i = at.k - 1;
    // ms holds the second derivatives at the knots. A and B are the distances to the right and
    // left knot; with both derivatives 0 the formula reduces to the straight line between the
    // points.
    const float h = xs[i + 1] - xs[i];
    const float A = xs[i + 1] - x;
    const float B = x - xs[i];
    return (B * ys[i + 1] + A * ys[i] + (B * ms[i + 1] * (B * B - h * h) + A * ms[i] * (A * A - h * h)) * SIXTH_F) /
           h;
}

bool NodeCalibration::InitCoefSpline(const Table1D_Vect& xs, const Table1D_Vect& ys, Table1D_Vect& ms)
{
    const size_t n = xs.size();
    // The two end values stay 0, which makes this a natural spline. Until the back substitution,
    // the inner places hold the right-hand side of the equations.
    ms.assign(n, 0.0f);
    if (n < 3 || ys.size() != n)
        return false;
    Table1D_Vect d(n, 0.0f), s(n, 0.0f), p(n, 0.0f), w(n, 0.0f), r(n, 0.0f);
    for (size_t i = 1; i + 1 < n; ++i) {
        d[i] = (xs[i + 1] - xs[i - 1]) / 3;
        s[i] = (xs[i] - xs[i - 1]) / 6;
        ms[i] = (ys[i + 1] - ys[i]) / (xs[i + 1] - xs[i]) - (ys[i] - ys[i - 1]) / (xs[i] - xs[i - 1]);
    }
    const size_t last = n - 2; // last unknown
    // Forward elimination of a tridiagonal system, one row for each inner point. With xs {0, 1, 2}
    // and ys {0, 1, 0} there is one row: d = 2/3, right-hand side -2, so ms[1] = -3.
    for (size_t i = 1; i <= last; ++i) {
        p[i] = i == 1 ? d[1] : d[i] - s[i] * w[i - 1];
        if (p[i] == 0)
            return false;
        if (i < last)
            w[i] = s[i + 1] / p[i];
        r[i] = (i == 1 ? ms[1] : ms[i] - s[i] * r[i - 1]) / p[i];
    }
    ms[last] = r[last];
    // Runs from last - 1 down to 1, and not at all for three points; each value needs its right
    // neighbour first.
    for (size_t i = last; i-- > 1;)
        ms[i] = r[i] - ms[i + 1] * w[i];
    return true;
}

float NodeCalibration::planeFitLinear(float x, float y, const Table2D_Vect& lut2D, bool extrapol)
{
    if (std::isnan(x) || std::isnan(y) || lut2D.size() < 3 || lut2D[0].size() < 3)
        return NAN;
    // Row 0 carries the y headings and column 0 the x headings, so values start at [1][1]. Three
    // rows and columns are the least that give one cell to interpolate in.
    const Table1D_Vect& top = lut2D[0];
    const size_t R = lut2D.size() - 1, K = top.size() - 1;
    auto X = [&](size_t r) { return lut2D[r][0]; };
    if (!extrapol) {
        x = std::min(std::max(x, X(1)), X(R));
        y = std::min(std::max(y, top[1]), top[K]);
    }
    size_t a;
    if (x <= X(1))
        a = 1;
    else if (x >= X(R))
        a = R - 1;
    else {
        // Finds the lower row of the cell holding x; the loop after it does the same for columns
        // and y.
        a = 1;
        while (a + 1 < R && !(x <= X(a + 1)))
            ++a;
    }
    size_t j;
    if (y <= top[1])
        j = 1;
    else if (y >= top[K])
        j = K - 1;
    else {
        j = 1;
        while (j + 1 < K && !(y <= top[j + 1]))
            ++j;
    }
    const size_t b = a + 1, m = j + 1;
    const float tx = (x - X(a)) / (X(b) - X(a));
    const float ty = (y - top[j]) / (top[m] - top[j]);
    const Table2D_Vect& Z = lut2D;
    // With corners 0, 10 (next x), 20 (next y) and 40, the middle of the cell gives 0 + 5 + 10 +
    // 2.5 = 17.5, the mean of the four.
    return Z[a][j] + (Z[b][j] - Z[a][j]) * tx + (Z[a][m] - Z[a][j]) * ty +
           (Z[a][j] + Z[b][m] - Z[b][j] - Z[a][m]) * tx * ty;
}
