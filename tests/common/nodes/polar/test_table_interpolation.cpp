// Preparation of speed lines against scipy/numpy, look-ups, and the VMG
// search against a brute force in python.

#include "WindTableTestEnv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <sstream>

namespace {

// As an expected value in the look-up cases it means that the result must be NaN.
const float NaN = std::numeric_limits<float>::quiet_NaN();

// Parallel arrays of angles in degrees and values at those angles. The start at 0° is not
// included.
struct Knots {
    std::vector<float> x, y;
};

// Random increasing knot angles (at least 3° apart) ending at `last`.
Knots randomKnots(std::mt19937& rng, int pairs, float last, float low, float high)
{
    Knots k;
    std::uniform_real_distribution<float> value(low, high);
    // Divides the range from 5° to last into equal slots, one knot per slot. The step must stay
    // above 3°, since step - 3 bounds the random shift: 16 pairs up to 150° give a step of about
    // 9.06° and shifts up to 6.06°.
    float step = (last - 5.0f) / float(pairs);
    for (int i = 0; i < pairs; ++i) {
        float base = 5.0f + step * float(i);
        // The last knot gets no shift, because the tests depend on its exact distance from 180°.
        float x = i == pairs - 1 ? last : base + std::uniform_real_distribution<float>(0, step - 3.0f)(rng);
        k.x.push_back(x);
        k.y.push_back(value(rng));
    }
    return k;
}

// Writes one speed line as a request for the oracle: a knot at 60° with value 6, linear and kept
// to 180°, becomes "prepare linear 1 60,6". The type indexes the method names, so their order must
// follow the m_type values.
std::string prepareRequest(int type, bool keep180, const Knots& k)
{
    static const char* methods[] = {"eased", "linear", "spline"};
    std::ostringstream s;
    // Nine significant digits identify a float exactly, so the oracle works on the same knots as
    // the table.
    s.precision(9);
    s << "prepare " << methods[type] << ' ' << (keep180 ? 1 : 0);
    for (size_t i = 0; i < k.x.size(); ++i)
        s << ' ' << k.x[i] << ',' << k.y[i];
    return s.str();
}

// Resets the whole line first, which drops old knots and prepared values. Knot i goes to index i +
// 1, leaving index 0 for the start at 0°. The caller still has to set the table's size.
template <class Line>
void fillLine(Line& line, float tws, const Knots& k)
{
    line = Line{};
    line.fTWS = tws;
    for (size_t i = 0; i < k.x.size(); ++i) {
        line.fX[i + 1] = k.x[i];
        line.fY[i + 1] = k.y[i];
    }
}

// The prepared values of every line against the oracle; a table whose
// preparation fails must have an oracle value outside the range.
template <class Table, class Line>
void checkAgainstOracle(Table& t, Line* lines, bool* valid, const std::vector<Knots>& knots,
                        const std::vector<std::string>& answers, size_t& next, int type, float low, float high,
                        std::string (Table::*prepare)())
{
    // The column count is one speed plus two cells per knot, so 3 knots give 7 columns. It is
    // taken from the first line, so there must be one and the others need as many knots.
    WindTable::sSizeTable size{uint8_t(knots.size()), uint8_t(1 + 2 * knots[0].x.size()), uint8_t(knots[0].x.size())};
    for (size_t l = 0; l < knots.size(); ++l)
        fillLine(lines[l], float(4 + 2 * l), knots[l]);
    t.m_type = type;
    *valid = false;
    std::string err;
    // The two classes have differently named size members, so the branch has to be chosen at
    // compile time. For upwash tables the lines pointer tells which of the two sizes to set.
    if constexpr (std::is_same_v<Table, PolarTable>) {
        t.m_rawSize = size;
    } else {
        if (lines == t.m_tabTWA)
            t.m_rawSizeTWA = size;
        else
            t.m_rawSizeTWS = size;
    }
    err = (t.*prepare)();
    // A failing preparation names its line; the lines before it are prepared.
    size_t failing = err.empty() ? knots.size() : size_t(atoi(err.c_str() + err.find("Line=") + 5));
    for (size_t l = 0; l < knots.size(); ++l) {
        ASSERT_LT(next, answers.size());
        // The answer is taken before the skips below, so next stays in step with the requests even
        // for lines that are not compared.
        std::vector<double> expected = windtest::numbersOf(answers[next++]);
        ASSERT_EQ(expected.size(), 181u);
        if (l > failing)
            continue;
        if (l == failing) {
            bool outside = false;
            // The small margin keeps rounding at a bound from counting as outside the range.
            for (double v : expected)
                outside = outside || v < low - 1e-6 || v > high + 1e-6;
            EXPECT_TRUE(outside) << err << " type " << type;
            continue;
        }
        for (int d = 0; d <= 180; ++d)
            ASSERT_NEAR(lines[l].values()[d], expected[size_t(d)], 1e-3)
                << "type " << type << " line " << l << " degree " << d;
    }
}

// Collects the requests of 144 cases, three lines each, and asks the oracle once. The answers are
// then used in the order the requests were pushed, so both loops must keep the same order.
TEST(TableInterpolation, PreparedValuesMatchScipyOnRandomKnots)
{
    std::mt19937 rng(20261214);
    // The ends leave a wide gap, two very narrow gaps and no gap before 180°, since the stretch
    // after the last knot has its own rules.
    const float lasts[] = {150.0f, 179.9f, 179.97f, 180.0f};
    struct Case {
        int kind; // 0 polar, 1 upwash angle, 2 upwash speed
        int type;
        std::vector<Knots> lines;
    };
    std::vector<Case> cases;
    std::vector<std::string> requests;
    for (int kind = 0; kind < 3; ++kind)
        for (int type = 0; type < 3; ++type)
            for (int rep = 0; rep < 16; ++rep) {
                int maxPairs = kind == 0 ? 16 : 6;
                // The 16 repetitions give a polar each count from 1 to 16 pairs once, while upwash
                // tables cycle through 1 to 6.
                int pairs = 1 + rep % maxPairs;
                float last = lasts[rep % 4];
                Case c{kind, type, {}};
                for (int l = 0; l < 3; ++l) {
                    Knots k = kind == 0 ? randomKnots(rng, pairs, last, 2.0f, 12.0f)
                                        : randomKnots(rng, pairs, last, -10.0f, 10.0f);
                    // The angle correction, kind 1, falls to 0 at 180°; the polar and the speed
                    // correction hold their last value.
                    requests.push_back(prepareRequest(type, kind != 1, k));
                    c.lines.push_back(k);
                }
                cases.push_back(c);
            }
    std::vector<std::string> answers = windtest::askOracle(requests);
    // checkAgainstOracle relies on one answer per request, so a mismatch has to stop the test
    // here.
    ASSERT_EQ(answers.size(), requests.size());
    size_t next = 0;
    int prepared = 0;
    for (const Case& c : cases) {
        if (c.kind == 0) {
            PolarTable t;
            checkAgainstOracle(t, t.m_tab, &t.m_tabValid, c.lines, answers, next, c.type, 0, 100,
                               &PolarTable::PrepareInterpol);
            // Counts valid polars out of 48 cases. A random curve can leave the range between its
            // knots, so some may be refused.
            prepared += t.m_tabValid;
        } else {
            UpwashTable t;
            // The lines, the valid flag and the prepare method passed together must belong to the
            // same one of the two upwash tables.
            if (c.kind == 1)
                checkAgainstOracle(t, t.m_tabTWA, &t.m_tabValidTWA, c.lines, answers, next,
                                   c.type, -90, 90, &UpwashTable::PrepareInterpolTWA);
            else
                checkAgainstOracle(t, t.m_tabTWS, &t.m_tabValidTWS, c.lines, answers, next,
                                   c.type, -90, 90, &UpwashTable::PrepareInterpolTWS);
        }
    }
    // Most random polars stay within range, so the comparison covered them.
    EXPECT_GT(prepared, 36);
}

// Knot sets of the faults: a last knot just short of 180° holds its value to
// 180° with every method, the spline included.
TEST(TableInterpolation, LastKnotJustShortOf180HoldsItsValue)
{
    // Degree 180 lies 0.03° after the last knot. Both the prepared cell and a look-up at the
    // line's own speed are checked.
    for (int type : {WindTable::TRIGO, WindTable::LINEAR, WindTable::SPLINE}) {
        PolarTable t;
        t.m_type = type;
        fillLine(t.m_tab[0], 8, Knots{{60, 120, 179.97f}, {6, 7, 5}});
        t.m_rawSize = {1, 7, 3};
        ASSERT_EQ(t.PrepareInterpol(), "");
        EXPECT_NEAR(t.m_tab[0].Bsp[180], 5.0f, 1e-4) << type;
        EXPECT_NEAR(t.CalculateTargetBSP(180, 8), 5.0f, 1e-4) << type;
    }
}

TEST(TableInterpolation, KnotAt180ByTable)
{
    // Expected values are worked by hand. The eased polar rising to 10 at 90° gives 10 times sin
    // 45°, about 7.07, at 45°. The linear angle table with 4 at 150° falls to 0 at 180°, so it
    // gives 2 at 165°. The middle of the inner interval from 6 to 8 gives 7.
    struct Case {
        const char* what;
        int table; // 0 polar, 1 upwash angle, 2 upwash speed
        int type;
        Knots knots;
        int degree;
        float expected;
    } cases[] = {
        {"linear, one knot", 0, WindTable::LINEAR, {{60}, {6}}, 30, 3.0f},
        {"linear, one knot, after it", 0, WindTable::LINEAR, {{60}, {6}}, 120, 6.0f},
        {"eased polar first interval", 0, WindTable::TRIGO, {{90}, {10}}, 45, 7.0710678f},
        {"eased polar keeps the value", 0, WindTable::TRIGO, {{90}, {10}}, 135, 10.0f},
        {"eased angle table falls to 0", 1, WindTable::TRIGO, {{90}, {10}}, 135, 7.0710678f},
        {"eased angle table ends at 0", 1, WindTable::TRIGO, {{90}, {10}}, 180, 0.0f},
        {"eased inner interval mean", 0, WindTable::TRIGO, {{30, 60, 90, 120}, {4, 6, 8, 9}}, 75, 7.0f},
        {"linear angle table from 150", 1, WindTable::LINEAR, {{150}, {4}}, 165, 2.0f},
        {"speed table keeps 4", 2, WindTable::LINEAR, {{150}, {4}}, 180, 4.0f},
        {"spline one knot", 0, WindTable::SPLINE, {{90}, {10}}, 180, 10.0f},
    };
    for (const Case& c : cases) {
        float got;
        if (c.table == 0) {
            PolarTable t;
            t.m_type = c.type;
            fillLine(t.m_tab[0], 8, c.knots);
            t.m_rawSize = {1, uint8_t(1 + 2 * c.knots.x.size()), uint8_t(c.knots.x.size())};
            ASSERT_EQ(t.PrepareInterpol(), "") << c.what;
            got = t.m_tab[0].Bsp[c.degree];
        } else {
            UpwashTable t;
            t.m_type = c.type;
            // A reference, because the preparation writes its results into the table's own line
            // and they are read from there afterwards.
            auto& line = c.table == 1 ? t.m_tabTWA[0] : t.m_tabTWS[0];
            fillLine(line, 8, c.knots);
            WindTable::sSizeTable size{1, uint8_t(1 + 2 * c.knots.x.size()), uint8_t(c.knots.x.size())};
            (c.table == 1 ? t.m_rawSizeTWA : t.m_rawSizeTWS) = size;
            ASSERT_EQ(c.table == 1 ? t.PrepareInterpolTWA() : t.PrepareInterpolTWS(), "") << c.what;
            got = line.Cor[c.degree];
        }
        EXPECT_NEAR(got, c.expected, 1e-4) << c.what;
    }
}

TEST(TableInterpolation, PreparationMessagesAndValidFlag)
{
    PolarTable t("Polar1");
    t.m_type = WindTable::LINEAR;
    // An all-zero table leaves the flag as it was.
    fillLine(t.m_tab[0], 6, Knots{{60, 90}, {0.01f, 0}});
    t.m_rawSize = {1, 5, 2};
    // An empty answer does not by itself mean a valid table: with values no higher than 0.01 the
    // preparation succeeds and the flag stays false.
    ASSERT_EQ(t.PrepareInterpol(), "");
    EXPECT_FALSE(t.m_tabValid);
    // A value above 100 fails at the first whole degree beyond it; lines
    // before the failing one are prepared, the table is invalid.
    for (int l = 0; l < 4; ++l)
        fillLine(t.m_tab[l], float(6 + 2 * l), Knots{{60, 90}, {5, float(6 + l)}});
    // Index 2 is the second knot, at 90°. The line rises from 5 at 60° by 3.2 per degree, so it is
    // still about 97.8 at 89° and first passes 100 at 90°.
    t.m_tab[3].fY[2] = 101;
    t.m_rawSize = {5, 5, 2};
    // A line after the failing one. fillLine clears its values, so the 0 expected below shows that
    // the preparation stopped before reaching it.
    fillLine(t.m_tab[4], 20, Knots{{60, 90}, {5, 7}});
    EXPECT_EQ(t.PrepareInterpol(), "BSP Out of range in Polar Table: Line=3 TWS=12.000000 TWA=90 BSP=101.000000");
    EXPECT_FALSE(t.m_tabValid);
    EXPECT_NEAR(t.m_tab[2].Bsp[90], 8.0f, 1e-5);
    EXPECT_EQ(t.m_tab[4].Bsp[90], 0.0f);
    EXPECT_EQ(t.CalculateTargetBSP(90, 8), 0.0f);

    // With a NaN at the 90° knot the interval after 60° has no usable value, so the first whole
    // degree reported is 61.
    t.m_tab[3].fY[2] = NaN;
    EXPECT_EQ(t.PrepareInterpol(), "NAN value of BSP: Line=3 TWS=12.000000 TWA=61");

    UpwashTable u;
    u.m_type = WindTable::LINEAR;
    // The correction rises by 3 per degree from 5 at 60°: 88° gives 89, still within 90, and 89°
    // gives 92, the value in the message.
    fillLine(u.m_tabTWA[0], 6, Knots{{60, 90}, {5, 95}});
    u.m_rawSizeTWA = {1, 5, 2};
    EXPECT_EQ(u.PrepareInterpolTWA(),
              "Correction Out of range in TWA Upwash Table: Line=0 TWS=6.000000 TWA=89 Cor=92.000000");
    fillLine(u.m_tabTWS[0], 6, Knots{{60, 90}, {5, NaN}});
    u.m_rawSizeTWS = {1, 5, 2};
    // Searching backwards from position 0 makes this a prefix test. The printed NaN is left out
    // because its text can differ between platforms.
    EXPECT_EQ(u.PrepareInterpolTWS().rfind("NAN Correction TWS Upwash Table: Line=0 TWS=6.000000 TWA=61 Cor=", 0), 0u);
    EXPECT_FALSE(u.m_tabValidTWS);
}

// Three speed lines (6, 10, 16 kn) with distinct values at every degree.
void fillLookUpPolar(PolarTable& t)
{
    // Linear preparation keeps the values between knots easy to work out by hand.
    t.m_type = WindTable::LINEAR;
    fillLine(t.m_tab[0], 6, Knots{{40, 90, 150}, {3, 5, 4}});
    fillLine(t.m_tab[1], 10, Knots{{40, 90, 150}, {5, 7, 6}});
    fillLine(t.m_tab[2], 16, Knots{{40, 90, 150}, {6, 8.5f, 8}});
    t.m_rawSize = {3, 7, 3};
    ASSERT_EQ(t.PrepareInterpol(), "");
    // Checked besides the empty answer, because a preparation can succeed without setting the
    // flag.
    ASSERT_TRUE(t.m_tabValid);
}

TEST(TableInterpolation, LookUpFoldsTheAngleAndInterpolatesSpeeds)
{
    PolarTable t;
    fillLookUpPolar(t);
    auto at = [&](int line, int degree) { return t.m_tab[line].Bsp[degree]; };
    // Interpolates between two neighbouring prepared lines at one whole degree. For 45.9° at 12 kn
    // the degree is 45, the lines hold 5.2 and 6.25, and a third of the way from 10 to 16 kn gives
    // 5.55.
    auto between = [&](int lo, int degree, float tws) {
        float t0 = t.m_tab[lo].fTWS, t1 = t.m_tab[lo + 1].fTWS;
        return at(lo, degree) + (tws - t0) * (at(lo + 1, degree) - at(lo, degree)) / (t1 - t0);
    };
    const float inf = std::numeric_limits<float>::infinity();
    // Angles are folded to 0 to 180 and cut to a whole degree: 200 reads 160, and 360.9 still
    // reads 0. From 361 on the result is NaN, but a NaN angle reads degree 0. Speeds outside the
    // table take the nearest line, infinities included, while a NaN speed gives NaN.
    struct Case {
        float twa, tws, expected;
    } cases[] = {
        {-30, 8, between(0, 30, 8)},  {330, 8, between(0, 30, 8)},  {200, 8, between(0, 160, 8)},
        {360.9f, 8, at(0, 0)},        {361.5f, 8, NaN},             {NaN, 8, at(0, 0)},
        {-361, 8, NaN},               {1e30f, 8, NaN},              {inf, 8, NaN},
        {60, 2, at(0, 60)},           {60, 6, at(0, 60)},           {60, 10, at(1, 60)},
        {60, 13, between(1, 60, 13)}, {60, 16, at(2, 60)},          {60, 40, at(2, 60)},
        {60, NaN, NaN},               {60, -inf, at(0, 60)},        {60, inf, at(2, 60)},
        {45.9f, 12, between(1, 45, 12)},
    };
    for (const Case& c : cases) {
        float got = t.CalculateTargetBSP(c.twa, c.tws);
        // NaN differs from itself, so these cases need their own check instead of a comparison.
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(got)) << c.twa << " " << c.tws;
        else
            EXPECT_NEAR(got, c.expected, 1e-5) << c.twa << " " << c.tws;
    }
    // Not valid: 0 whatever the angle.
    t.m_tabValid = false;
    // On a valid table 400° would give NaN, so the 0 shows that the valid flag takes precedence
    // over the angle range.
    EXPECT_EQ(t.CalculateTargetBSP(400, 8), 0.0f);
}

TEST(TableInterpolation, AngleCorrectionTakesThePortSign)
{
    UpwashTable t;
    t.m_type = WindTable::LINEAR;
    // Both tables get the same knots, so differences in the results come from how each table
    // treats the side and the stretch after 90°.
    for (auto* lines : {t.m_tabTWA, t.m_tabTWS})
        fillLine(lines[0], 10, Knots{{30, 90}, {3, 1}});
    t.m_rawSizeTWA = t.m_rawSizeTWS = {1, 5, 2};
    ASSERT_EQ(t.PrepareInterpolTWA(), "");
    ASSERT_EQ(t.PrepareInterpolTWS(), "");
    // Angles on the port side negate the angle correction but not the speed correction. 200° is
    // port at degree 160, where the angle table has fallen from 1 to about 0.22 and so gives
    // -0.22, while the speed table still holds 1.
    struct Case {
        float twa, twaCorrection, twsCorrection;
    } cases[] = {
        {30, 3, 3}, {-30, -3, 3}, {330, -3, 3}, {NaN, 0, 0}, {200, -t.m_tabTWA[0].Cor[160], t.m_tabTWS[0].Cor[160]},
    };
    // Speed 12 is above the single line at 10, so that line is used unchanged.
    for (const Case& c : cases) {
        EXPECT_NEAR(t.CorrectTWA(c.twa, 12), c.twaCorrection, 1e-5) << c.twa;
        EXPECT_NEAR(t.CorrectTWS(c.twa, 12), c.twsCorrection, 1e-5) << c.twa;
    }
    EXPECT_TRUE(std::isnan(t.CorrectTWA(-361.5f, 12)));
    EXPECT_TRUE(std::isnan(t.CorrectTWS(400, 12)));
}

TEST(TableInterpolation, VmgMatchesABruteForceInPython)
{
    // The table is loaded through a real edit, as the node does.
    const float cells[] = {6,  3.8f, 35, 4.9f, 52, 5.6f, 75, 5.9f, 100, 5.4f, 135, 4.6f, 165,
                           10, 5.1f, 33, 6.3f, 50, 7.0f, 80, 7.2f, 105, 6.8f, 140, 6.1f, 170,
                           16, 5.9f, 32, 7.1f, 48, 7.9f, 85, 8.4f, 110, 8.3f, 145, 7.6f, 172};
    PolarTable t;
    t.m_type = WindTable::LINEAR;
    // Three rows of 13 cells: the speed, then six pairs with the value before its angle.
    ASSERT_EQ(t.UpdatePolarTableWTP(cells, 3, 13), "");
    std::string lines;
    for (int r = 0; r < 3; ++r) {
        std::ostringstream s;
        s.precision(9);
        s << (r ? ";" : "") << cells[r * 13] << ":";
        // The oracle expects the angle first, so each pair is swapped: cells 1 and 2 of the first
        // row, 3.8 and 35, go out as 35 and then 3.8.
        for (int k = 1; k <= 6; ++k)
            s << ' ' << cells[r * 13 + 2 * k] << ',' << cells[r * 13 + 2 * k - 1];
        lines += s.str();
    }
    // 90.9 and 91 fall on either side of a change of whole degree, -135 and 225 are the same
    // direction, and 400 is out of range. The speeds below lie under, between, on and above the
    // table's lines.
    const float twas[] = {45, 90.9f, 91, -135, 225, 315, 400, 0};
    const float twss[] = {4, 8, 10, 13.5f, 20};
    std::vector<std::string> requests;
    for (float twa : twas)
        for (float tws : twss) {
            std::ostringstream s;
            s.precision(9);
            s << "vmg " << twa << ' ' << tws << ' ' << lines;
            requests.push_back(s.str());
        }
    std::vector<std::string> answers = windtest::askOracle(requests);
    ASSERT_EQ(answers.size(), requests.size());
    size_t i = 0;
    // The loops must nest as they did when the requests were built, because i pairs answers with
    // inputs by position alone.
    for (float twa : twas)
        for (float tws : twss) {
            std::istringstream a(answers[i++]);
            std::string vmg, angle, bsp;
            a >> vmg >> angle >> bsp;
            // Values no search would return, so the NaN case can show that the outputs were left
            // untouched.
            float tgtTWA = -999, tgtBSP = -999;
            float got = t.CalculateVMGmax(twa, tws, &tgtTWA, &tgtBSP);
            if (vmg == "nan") {
                EXPECT_TRUE(std::isnan(got));
                EXPECT_EQ(tgtTWA, -999);
                EXPECT_EQ(tgtBSP, -999);
                continue;
            }
            EXPECT_NEAR(got, std::stof(vmg), 1e-3) << twa << " " << tws;
            // The angle must match exactly, so an optimum one degree away fails; the VMG and the
            // speed are allowed 1e-3.
            EXPECT_EQ(tgtTWA, std::stof(angle)) << twa << " " << tws;
            EXPECT_NEAR(tgtBSP, std::stof(bsp), 1e-3) << twa << " " << tws;
        }
}

TEST(TableInterpolation, VmgOfAnInvalidTableIsZeroAndLeavesTheSpeed)
{
    // Nothing has been loaded or prepared, so the table is not valid.
    PolarTable t;
    float tgtTWA = 5, tgtBSP = 7;
    EXPECT_EQ(t.CalculateVMGmax(-135, 10, &tgtTWA, &tgtBSP), 0.0f);
    EXPECT_EQ(tgtTWA, 0.0f);
    // Minus zero compares equal to zero, so the sign bit is needed to see that the target took the
    // port side of -135.
    EXPECT_TRUE(std::signbit(tgtTWA));
    EXPECT_EQ(tgtBSP, 7.0f);
    // NaN angle: degree 0, upwind, starboard.
    PolarTable p;
    fillLookUpPolar(p);
    // The target angle still holds minus zero from the first call, so a positive angle shows that
    // this call wrote it.
    EXPECT_GT(p.CalculateVMGmax(NaN, 10, &tgtTWA, &tgtBSP), 0.0f);
    EXPECT_GT(tgtTWA, 0.0f);
    EXPECT_LE(tgtTWA, 90.0f);
}

} // namespace
