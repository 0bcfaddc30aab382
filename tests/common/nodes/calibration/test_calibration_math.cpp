// The calibration evaluation functions against numpy and scipy on random
// tables (points inside, on the knots and outside, with and without
// extrapolation), and the values that have no library counterpart.
#include "nodes/calibration/NodeCalibration.h"
#include "tests/common/support/PythonOracle.h"

#include "corvane_test_paths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

using Vect = NodeCalibration::Table1D_Vect;

namespace {

// The script path is built from the source directory at compile time, so the tests do not depend
// on the working directory.
const std::string ORACLE = CORVANE_SOURCE_DIR "/tests/common/nodes/calibration/calib_oracle.py";

// Each value gets a leading blank, so several lists can be appended straight after the counts of a
// request. Nine significant digits are enough to give a float back unchanged, so the oracle works
// on the same numbers as the code under test.
std::string join(const Vect& v)
{
    std::ostringstream os;
    os.precision(9);
    for (float f : v)
        os << ' ' << f;
    return os.str();
}

// `kind` has two uses: it is the first word of the oracle request and it selects the function in
// ours(), so both sides must know the same word.
struct Case {
    std::string kind;
    bool extrapol;
    Vect xs, ys, qs;
};

// Strictly increasing X, queries on every knot, between knots and outside.
Case randomCase(std::mt19937& rng, const std::string& kind, size_t n, bool extrapol)
{
    // A step of at least 0.5 keeps X strictly increasing and keeps the divisors of the fits well
    // away from zero.
    std::uniform_real_distribution<float> step(0.5f, 2.0f), value(-10.0f, 10.0f), unit(0.0f, 1.0f);
    Case c{kind, extrapol, {}, {}, {}};
    float x = value(rng);
    for (size_t i = 0; i < n; ++i) {
        c.xs.push_back(x);
        c.ys.push_back(value(rng));
        x += step(rng);
    }
    // This gives n knots and n - 1 inner points. With the two outside points below, a case has 2n
    // + 1 queries, for example 5 for n = 2.
    for (size_t i = 0; i < n; ++i) {
        c.qs.push_back(c.xs[i]);
        if (i + 1 < n)
            c.qs.push_back(c.xs[i] + (c.xs[i + 1] - c.xs[i]) * unit(rng));
    }
    c.qs.push_back(c.xs[0] - 1.5f);
    c.qs.push_back(c.xs[n - 1] + 1.5f);
    return c;
}

// Evaluates one query with the function that belongs to the kind. Any word other than "linear" or
// "poly" ends in the spline branch, which computes its coefficients again for each query.
float ours(const Case& c, float q)
{
    if (c.kind == "linear")
        return NodeCalibration::curveFitLinear(q, c.xs, c.ys, c.extrapol);
    if (c.kind == "poly")
        return NodeCalibration::curveFitPolynomial(q, c.xs, c.ys, c.extrapol);
    Vect ms;
    EXPECT_TRUE(NodeCalibration::InitCoefSpline(c.xs, c.ys, ms));
    return NodeCalibration::curveFitSpline(q, c.xs, c.ys, ms, c.extrapol);
}

void expectNear(float got, double want, double scale, const std::string& what)
{
    EXPECT_NEAR(got, want, 2e-4 * std::max(1.0, std::fabs(want)) * scale) << what;
}

} // namespace

// Builds every case first and asks the oracle once for the whole batch, so answers[i] belongs to
// cases[i] and the order of both lists must stay the same. The fixed seed makes a failure
// repeatable.
TEST(CalibrationMath, OneDimensionalFitsMatchNumpyAndScipy)
{
    std::mt19937 rng(38);
    std::vector<Case> cases;
    for (const char* kind : {"linear", "poly", "spline"})
        for (bool extrapol : {false, true})
            for (size_t n : {2, 3, 5, 8, 12}) {
                // InitCoefSpline refuses two points, which would fail the expectation inside
                // ours().
                if (std::string(kind) == "spline" && n < 3)
                    continue;
                // One polynomial through every point: keep the degree sensible.
                if (std::string(kind) == "poly" && n > 8)
                    continue;
                for (int rep = 0; rep < 3; ++rep)
                    cases.push_back(randomCase(rng, kind, n, extrapol));
            }
    std::vector<std::string> requests;
    // A request reads: kind, extrapolation flag, number of points, number of queries, then the X,
    // Y and query values. The two counts tell the reader where each list ends.
    for (const Case& c : cases)
        requests.push_back(c.kind + " " + (c.extrapol ? "1 " : "0 ") + std::to_string(c.xs.size()) + " " +
                           std::to_string(c.qs.size()) + join(c.xs) + join(c.ys) + join(c.qs));
    const auto answers = testsupport::pythonOracle(ORACLE, requests);
    ASSERT_EQ(answers.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // The sizes are asserted before the loop below indexes the answers by query number.
        ASSERT_EQ(answers[i].size(), c.qs.size()) << requests[i];
        // A polynomial of degree 7 evaluated in floats amplifies rounding.
        const double scale = c.kind == "poly" ? 50.0 : 1.0;
        for (size_t q = 0; q < c.qs.size(); ++q)
            expectNear(ours(c, c.qs[q]), strtod(answers[i][q].c_str(), nullptr), scale,
                       requests[i] + " at " + std::to_string(c.qs[q]));
    }
}

TEST(CalibrationMath, TwoDimensionalFitMatchesRegularGridInterpolator)
{
    std::mt19937 rng(9108);
    std::uniform_real_distribution<float> step(0.5f, 3.0f), value(-20.0f, 20.0f);
    std::vector<std::string> requests;
    struct Plane {
        NodeCalibration::Table2D_Vect lut;
        bool extrapol;
        std::vector<std::pair<float, float>> pts;
    };
    std::vector<Plane> planes;
    for (bool extrapol : {false, true})
        for (size_t R : {2, 3, 6})
            for (size_t K : {2, 4, 7}) {
                // Row 0 of the table holds the Y axis and column 0 the X axis, hence R + 1 by K +
                // 1. The corner [0][0] belongs to neither axis and stays 0.
                Plane p{NodeCalibration::Table2D_Vect(R + 1, Vect(K + 1, 0.0f)), extrapol, {}};
                Vect X, Y, Z;
                float y = value(rng);
                for (size_t j = 1; j <= K; ++j, y += step(rng))
                    p.lut[0][j] = y, Y.push_back(y);
                float x = value(rng);
                for (size_t r = 1; r <= R; ++r, x += step(rng)) {
                    p.lut[r][0] = x;
                    X.push_back(x);
                    // Z is filled row by row, X outermost, and the same value goes into the table
                    // and the request, so both sides see one grid.
                    for (size_t j = 1; j <= K; ++j)
                        Z.push_back(p.lut[r][j] = value(rng));
                }
                // Knots, cell middles and points outside on every side.
                for (size_t r = 0; r < R; ++r)
                    for (size_t j = 0; j < K; ++j) {
                        p.pts.push_back({X[r], Y[j]});
                        // The inner point lies halfway in X but at 70 % in Y, so swapped axes or
                        // swapped weights would change the result.
                        if (r + 1 < R && j + 1 < K)
                            p.pts.push_back({(X[r] + X[r + 1]) / 2, Y[j] * 0.3f + Y[j + 1] * 0.7f});
                    }
                // The four points leave the grid below on both axes, above on both, below in X
                // with above in Y, and in Y alone with X inside.
                p.pts.push_back({X[0] - 2, Y[0] - 1});
                p.pts.push_back({X[R - 1] + 2, Y[K - 1] + 3});
                p.pts.push_back({X[0] - 1, Y[K - 1] + 1});
                p.pts.push_back({(X[0] + X[R - 1]) / 2, Y[0] - 4});
                Vect flat;
                for (auto& pt : p.pts)
                    flat.push_back(pt.first), flat.push_back(pt.second);
                requests.push_back(std::string("plane ") + (extrapol ? "1 " : "0 ") + std::to_string(R) + " " +
                                   std::to_string(K) + " " + std::to_string(p.pts.size()) + join(X) + join(Y) +
                                   join(Z) + join(flat));
                planes.push_back(p);
            }
    const auto answers = testsupport::pythonOracle(ORACLE, requests);
    ASSERT_EQ(answers.size(), planes.size());
    for (size_t i = 0; i < planes.size(); ++i) {
        ASSERT_EQ(answers[i].size(), planes[i].pts.size()) << requests[i];
        for (size_t q = 0; q < planes[i].pts.size(); ++q) {
            const auto& pt = planes[i].pts[q];
            expectNear(NodeCalibration::planeFitLinear(pt.first, pt.second, planes[i].lut, planes[i].extrapol),
                       strtod(answers[i][q].c_str(), nullptr), 1.0, requests[i] + " at point " + std::to_string(q));
        }
    }
}

TEST(CalibrationMath, ValuesWithoutALibraryCounterpart)
{
    // Three segments of width 1, rising, falling and rising, so each of the three trigonometric
    // forms is used once.
    const Vect x4{0, 1, 2, 3}, trig{0, 1, 0, 1};
    // Trigonometric steps: a quarter sine, a half cosine, a quarter cosine.
    EXPECT_FLOAT_EQ(NodeCalibration::curveFitTrigo(0.5f, x4, trig, false), 0.70710677f);
    // Halfway down from 1 to 0 the half cosine gives 0.5. Near is used because cos(pi/2) is not
    // exactly 0 in floating point.
    EXPECT_NEAR(NodeCalibration::curveFitTrigo(1.5f, x4, trig, false), 0.5f, 1e-6f);
    // Halfway through the last segment the value is 1 - cos(pi/4) = 0.2929.
    EXPECT_FLOAT_EQ(NodeCalibration::curveFitTrigo(2.5f, x4, trig, false), 0.29289311f);
    // Without extrapolation the ends hold: 0, the first Y, below the table and 1, the last Y,
    // above it.
    EXPECT_EQ(NodeCalibration::curveFitTrigo(-1.0f, x4, trig, false), 0.0f);
    EXPECT_EQ(NodeCalibration::curveFitTrigo(4.0f, x4, trig, false), 1.0f);
    // Extrapolated: the first segment's sine below, the last segment's form above.
    EXPECT_FLOAT_EQ(NodeCalibration::curveFitTrigo(-0.5f, x4, trig, true), -0.70710677f);
    EXPECT_NEAR(NodeCalibration::curveFitTrigo(4.0f, x4, trig, true), 2.0f, 1e-5f); // 1 - cos(pi) at t = 2
    const Vect x2{0, 2}, y2{0, 4};
    // With two points the single segment is a quarter sine inside the table, 4 * sin(pi/4). Above
    // it the last segment's form applies instead: at x = 4, t is 2 and 4 * (1 - cos(pi)) = 8,
    // where the sine would give 0.
    EXPECT_FLOAT_EQ(NodeCalibration::curveFitTrigo(1.0f, x2, y2, false), 4 * 0.70710677f);
    EXPECT_NEAR(NodeCalibration::curveFitTrigo(4.0f, x2, y2, true), 8.0f, 1e-5f);

    EXPECT_FLOAT_EQ(NodeCalibration::calibCoefOff(3, 2, 1), 7);
    // The arguments after the value are X1, Y1, X2, Y2: 10 + 5 * (30 - 10) / (10 - 0) = 20. In the
    // next line X1 equals X2, so no slope exists and the result is NaN.
    EXPECT_FLOAT_EQ(NodeCalibration::linearize(5, 0, 10, 10, 30), 20);
    EXPECT_TRUE(std::isnan(NodeCalibration::linearize(5, 1, 10, 1, 30)));
    EXPECT_EQ(NodeCalibration::lagrange(0, {}, {}, 1.0f), 0.0f);

    const Vect x3{0, 1, 2}, sq{0, 1, 4}, hat{0, 1, 0};
    // The points lie on x squared. At x = 3 the result holds at the last Y, 4, without
    // extrapolation and follows the parabola to 9 with it.
    EXPECT_EQ(NodeCalibration::curveFitPolynomial(3, x3, sq, false), 4);
    EXPECT_NEAR(NodeCalibration::curveFitPolynomial(3, x3, sq, true), 9, 1e-5);
    Vect ms;
    ASSERT_TRUE(NodeCalibration::InitCoefSpline(x3, hat, ms));
    // The natural spline through 0, 1, 0 has the second derivative -3 at the middle point. At 0.5
    // this adds 0.1875 to the straight line's 0.5, giving 0.6875.
    EXPECT_FLOAT_EQ(NodeCalibration::curveFitSpline(0.5f, x3, hat, ms, false), 0.6875f);
    // The refused call gets the same `ms`, which is why the coefficients are computed again before
    // their next use below.
    EXPECT_FALSE(NodeCalibration::InitCoefSpline(x2, y2, ms)) << "a spline needs 3 points";

    const NodeCalibration::Table2D_Vect lut{{0, 10, 20}, {1, 5, 6}, {2, 7, 8}};
    // At y = 15 the two rows give 5.5 and 7.5, and x = 1.5 takes their middle, 6.5. At x = 5 the
    // last row's 7.5 holds without extrapolation. With it, the slope of 2 per unit of X continues:
    // 7.5 + 3 * 2 = 13.5.
    EXPECT_FLOAT_EQ(NodeCalibration::planeFitLinear(1.5f, 15, lut, false), 6.5f);
    EXPECT_FLOAT_EQ(NodeCalibration::planeFitLinear(5, 15, lut, false), 7.5f);
    EXPECT_FLOAT_EQ(NodeCalibration::planeFitLinear(5, 15, lut, true), 13.5f);

    // A missing value stays missing for every kind, the spline included.
    ASSERT_TRUE(NodeCalibration::InitCoefSpline(x3, hat, ms));
    // NaN makes every ordered comparison false, so a range check can miss it. Both settings are
    // tried because they take different ways at the ends of the table.
    for (bool extrapol : {false, true}) {
        EXPECT_TRUE(std::isnan(NodeCalibration::curveFitSpline(NAN, x3, hat, ms, extrapol)));
        EXPECT_TRUE(std::isnan(NodeCalibration::curveFitLinear(NAN, x3, hat, extrapol)));
        EXPECT_TRUE(std::isnan(NodeCalibration::curveFitPolynomial(NAN, x3, hat, extrapol)));
        EXPECT_TRUE(std::isnan(NodeCalibration::curveFitTrigo(NAN, x3, hat, extrapol)));
        EXPECT_TRUE(std::isnan(NodeCalibration::planeFitLinear(NAN, 15, lut, extrapol)));
        EXPECT_TRUE(std::isnan(NodeCalibration::planeFitLinear(1.5f, NAN, lut, extrapol)));
    }
    EXPECT_TRUE(std::isnan(NodeCalibration::calibCoefOff(NAN, 2, 1)));
}

TEST(CalibrationMath, DashboardTableTexts)
{
    float grid[32 * 32];
    uint8_t rows = 0, columns = 0;
    struct Text {
        const char* text;
        bool ok;
        uint8_t rows, columns;
    };
    // Blanks, tabs, trailing separators and the line ends CR, LF and CRLF are accepted. An empty
    // text is valid and gives 0 x 0, while rows of unequal length are refused.
    const Text cases[] = {
        {"", true, 0, 0},
        {"1 2\r\n3 4\r\n", true, 2, 2},
        {"1\t2  \n3 4 \t\n", true, 2, 2},
        {"1 2\r3 4", true, 2, 2},
        {"1 2\n3\n", false, 0, 0},
    };
    for (const Text& t : cases) {
        EXPECT_EQ(NodeCalibration::strTableToFloatTable(t.text, grid, rows, columns), t.ok) << t.text;
        // The sizes are compared for accepted texts alone; for a refused one the test expects
        // nothing of them.
        if (t.ok) {
            EXPECT_EQ(rows, t.rows) << t.text;
            EXPECT_EQ(columns, t.columns) << t.text;
        }
    }
    // Reads a table and writes it back: tabs between values, no line end after the last row.
    // 123456.7 needs seven digits, so printing with six would give 123457.
    ASSERT_TRUE(NodeCalibration::strTableToFloatTable("0 0.5\n1 1e-07\n2 123456.7\n", grid, rows, columns));
    EXPECT_EQ(NodeCalibration::floatTableToStrTable(grid, rows, columns), "0\t0.5\n1\t1e-07\n2\t123456.7");
}
