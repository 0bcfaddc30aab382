/*
 * Checks number, angle, point, string and vector helpers against results worked out by hand.
 * Larger groups of cases sit in local tables that a loop walks; the rest are direct calls. The
 * tests share no state, so their order does not matter. Much of the effort goes to the edges: NaN,
 * division by zero, the ends of ranges, INT_MIN and malformed text.
 */
#include "utils/math/FloatVector.h"
#include "utils/math/MathUtils.h"
#include "utils/math/aUtilities.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

using namespace MathUtils;

TEST(MathUtils, FloatEquals)
{
    // The last argument is a number of decimals, and the tolerance is half a unit of the last one:
    // with 1 decimal it is 0.05, so 0.04 apart is equal and 0.06 is not.
    EXPECT_TRUE(float_equals(1.04f, 1.0f, 1));
    EXPECT_FALSE(float_equals(1.06f, 1.0f, 1));
    EXPECT_TRUE(float_equals(2.4f, 2.0f, 0));
    EXPECT_FALSE(float_equals(2.6f, 2.0f, 0));
    EXPECT_TRUE(float_equals(0.0f, 4e-13f, 12));
    EXPECT_FALSE(float_equals(0.0f, 6e-13f, 12));
    EXPECT_FALSE(float_equals(NAN, NAN, 3));
}

TEST(MathUtils, DoubleEqualsHoldsDecimalsAFloatCannot)
{
    // Longitudes 0.34 m apart near 180 degrees: one float apart at most.
    EXPECT_FALSE(double_equals(179.9833783, 179.9833752, 7));
    // Seven decimals allow 5e-8: this pair is 4e-8 apart, the one above 3.1e-6.
    EXPECT_TRUE(double_equals(179.9833783, 179.98337834, 7));
    EXPECT_TRUE(double_equals(1.04, 1.0, 1));
    EXPECT_FALSE(double_equals(1.06, 1.0, 1));
    EXPECT_FALSE(double_equals(NAN, NAN, 3));
}

TEST(MathUtils, Gcd)
{
    // The result takes no sign from its inputs, and a zero gives the size of the other value.
    // INT_MIN has no positive int counterpart, so its pair with 0 is expected to give 0 rather
    // than 2147483648.
    const struct {
        int a, b, gcd;
    } cases[] = {
        {12, 18, 6}, {7, 7, 7},  {17, 5, 1},  {0, 5, 5},       {5, 0, 5},         {0, 0, 0},
        {-12, 18, 6}, {12, -18, 6}, {INT_MAX, 1, 1}, {1, INT_MAX, 1}, {INT_MIN, 6, 2}, {INT_MIN, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gcd(c.a, c.b), c.gcd) << c.a << ", " << c.b;
}

TEST(MathUtils, AngleWrapping)
{
    // modulo360 runs from 0 up to but not including 360, modulo180 from -180 up to but not
    // including 180, hence 180 turns into -180. For -361 the remainder -1 becomes 359, or stays -1
    // when centred.
    const struct {
        int angle, m360, m180;
    } ints[] = {
        {0, 0, 0}, {359, 359, -1}, {360, 0, 0}, {-30, 330, -30}, {-360, 0, 0}, {-720, 0, 0}, {-361, 359, -1}, {180, 180, -180}, {179, 179, 179},
        {725, 5, 5},
    };
    for (const auto& c : ints) {
        EXPECT_EQ(modulo360(c.angle), c.m360) << c.angle;
        EXPECT_EQ(modulo180(c.angle), c.m180) << c.angle;
    }
    const struct {
        float angle, m360, m180;
    } floats[] = {
        {180.0f, 180.0f, -180.0f}, {-180.0f, 180.0f, -180.0f}, {-30.0f, 330.0f, -30.0f},
        {-360.0f, 0.0f, 0.0f},     {370.5f, 10.5f, 10.5f},     {179.5f, 179.5f, 179.5f},
        // Remainders too small to stay below 360 once 360 is added.
        {-0.00001f, 0.0f, 0.0f},   {-1e-30f, 0.0f, 0.0f},      {-720.0f, 0.0f, 0.0f},
    };
    for (const auto& c : floats) {
        EXPECT_FLOAT_EQ(modulo360(c.angle), c.m360) << c.angle;
        EXPECT_FLOAT_EQ(modulo180(c.angle), c.m180) << c.angle;
    }
    EXPECT_FLOAT_EQ(moduloCentered(190, 360), -170);
    EXPECT_FLOAT_EQ(moduloCentered(180, 360), -180);
    EXPECT_FLOAT_EQ(moduloCentered(-10, 360), -10);
    EXPECT_FLOAT_EQ(moduloPositive(-1, 4), 3);
    EXPECT_NEAR(modulo2Pi(-PI / 2), 3 * PI / 2, 1e-6);
    EXPECT_NEAR(modulo2Pi(5 * PI), PI, 1e-5);
}

TEST(MathUtils, LowPassStep)
{
    EXPECT_FLOAT_EQ(lowPassFilterFloat(10, 20, 0), 20);
    EXPECT_FLOAT_EQ(lowPassFilterFloat(10, 20, 1), 15);
    EXPECT_FLOAT_EQ(lowPassFilterFloat(10, 20, 9), 11);
    // The largest coefficient keeps the previous value instead of dividing by 0.
    EXPECT_FLOAT_EQ(lowPassFilterFloat(10, 20, UINT32_MAX), 10);
}

TEST(aUtilities, Points)
{
    using namespace aUtilities;
    XYZPoint a(1, 2, 3), b(4, 5, 6);
    auto same = [](XYZPoint p, float x, float y, float z) { return p.x == x && p.y == y && p.z == z; };
    EXPECT_TRUE(same(xyzSum(a, b), 5, 7, 9));
    EXPECT_TRUE(same(xyzDiff(a, b), -3, -3, -3));
    EXPECT_TRUE(same(xyzMultScalar(a, 2), 2, 4, 6));
    EXPECT_TRUE(same(xyzMult(a, b), 4, 10, 18));
    EXPECT_TRUE(same(xyzCrossProduct(a, b), -3, 6, -3));
    EXPECT_TRUE(same(xyzCrossProduct(XYZPoint(1, 0, 0), XYZPoint(0, 1, 0)), 0, 0, 1));
}

TEST(aUtilities, SplitKeepsEmptyFields)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(aUtilities::split("a,,b,", ','), (V{"a", "", "b", ""}));
    EXPECT_EQ(aUtilities::split("a,b,", ','), (V{"a", "b", ""}));
    // Elsewhere n separators give n + 1 fields; empty text gives none instead of one empty field.
    EXPECT_EQ(aUtilities::split("", ','), V{});
    EXPECT_EQ(aUtilities::split(",", ','), (V{"", ""}));
    EXPECT_EQ(aUtilities::split("abc", ','), V{"abc"});
}

TEST(aUtilities, BracketedLists)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(aUtilities::bracketedStr2strList("{1,2}{3}", '{', '}'), (V{"1,2", "3"}));
    // Here and in the next call the groups end in } although ] is passed, and they are still
    // found.
    EXPECT_EQ(aUtilities::bracketedStr2strList("{1,2} , {3}", '{', ']'), (V{"1,2", "3"}));
    EXPECT_EQ(aUtilities::bracketedStr2strList("[a}[b}", '[', ']'), (V{"a", "b"}));
    // Malformed text ends with the groups it could close.
    EXPECT_EQ(aUtilities::bracketedStr2strList("{1}{2", '{', '}'), V{"1"});
    EXPECT_EQ(aUtilities::bracketedStr2strList("no groups}", '{', '}'), V{});
    EXPECT_EQ(aUtilities::bracketedStr2strList("", '{', '}'), V{});
}

TEST(aUtilities, MedianIgnoresNaN)
{
    // count is the number of values left without NaN, but a lone NaN counts as 1. An even count
    // averages the two middle values: {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5.
    const struct {
        std::vector<float> values;
        float median; // NaN: expect NaN
        int count;
    } cases[] = {
        {{}, NAN, 0},           {{NAN}, NAN, 1},           {{NAN, NAN}, NAN, 0},  {{3, NAN, 1}, 2, 2},
        {{5}, 5, 1},            {{9, 1, 5}, 5, 3},         {{4, 1, 3, 2}, 2.5, 4}, {{1, 100, NAN, 2, 3}, 2.5, 4},
    };
    for (const auto& c : cases) {
        aUtilities::StatVal s = aUtilities::GetStatMedian(c.values);
        if (std::isnan(c.median))
            EXPECT_TRUE(std::isnan(s.value));
        else
            EXPECT_FLOAT_EQ(s.value, c.median);
        EXPECT_EQ(s.count, c.count);
    }
}

TEST(FloatVector, ElementWise)
{
    FloatVector a{1, 2, 3}, b{10, 20};
    // The left operand sets the length, and elements missing on the right count as 0: a + b ends
    // in 3 + 0, while b - a has two elements.
    EXPECT_EQ(a + b, (FloatVector{11, 22, 3}));
    EXPECT_EQ(a - b, (FloatVector{-9, -18, 3}));
    EXPECT_EQ(b - a, (FloatVector{9, 18}));
    EXPECT_EQ(a / 2, (FloatVector{0.5, 1, 1.5}));
    EXPECT_EQ(a / 0, a);
}
