// The vector attitude transform against scipy's rotations, its offset and
// factors, and its reports.
#include "nodes/vector_man/VectorMan.h"
#include "tests/common/support/TestSupport.h"

#include <gtest/gtest.h>

#include "corvane_test_paths.h"

#include <cstdio>
#include <random>
#include <sstream>
#include <vector>

using aUtilities::AttitudeAngles;
using aUtilities::XYZPoint;

namespace {

// Values of Process()'s first argument: the direction in which the attitude is applied.
constexpr int FORWARD = 1, INVERSE = 0;

// With offset 0 and factors 1, GetNewVect() gives the bare rotation. Init() cannot be skipped,
// because the factors are 0 until then and every result would be zero.
VectorMan unitMan()
{
    VectorMan m;
    std::string msg;
    EXPECT_TRUE(m.Init({0, 0, 0}, {1, 1, 1}, msg));
    return m;
}

// Compares each component on its own, not the distance between the points; a `tol` of 0 demands
// equality.
void expectNear(XYZPoint got, XYZPoint want, float tol, const std::string& what)
{
    EXPECT_NEAR(got.x, want.x, tol) << what;
    EXPECT_NEAR(got.y, want.y, tol) << what;
    EXPECT_NEAR(got.z, want.z, tol) << what;
}

} // namespace

TEST(VectorMan, InitReport)
{
    VectorMan m;
    std::string msg;
    EXPECT_TRUE(m.Init({1, -2, 0.5f}, {2, 2, 3}, msg));
    EXPECT_EQ(msg, "VectorMan Initialization SUCCESSFULL\n\tOffset : X=1.000000 Y=-2.000000 Z=0.500000\n"
                   "\tMult : X=2.000000 Y=2.000000 Z=3.000000\n");
    // Nothing is multiplied through before Init: factors are 0.
    VectorMan bare;
    // Processing without Init() is not reported as a failure: it returns true and yields a zero
    // vector.
    EXPECT_TRUE(bare.Process(FORWARD, {3, 4, 5}, AttitudeAngles(0, 0, 0), msg));
    expectNear(bare.GetNewVect(), {0, 0, 0}, 0, "no factors");
}

TEST(VectorMan, SingleAxisTurnsAndOffsetBeforeFactors)
{
    struct Case {
        const char* what;
        // The constructor takes yaw first and roll last, the reverse of the order in which the
        // angles are written for the Python script further down.
        AttitudeAngles a; // yaw, pitch, roll
        XYZPoint in, out;
    };
    // Each input is perpendicular to the axis of its turn, so it moves by the full 90 degrees and
    // a wrong sign shows. Roll takes y to z, yaw takes x to y, and pitch takes x to minus z.
    const Case cases[] = {
        {"roll 90", {0, 0, 90}, {0, 1, 0}, {0, 0, 1}},
        {"yaw 90", {90, 0, 0}, {1, 0, 0}, {0, 1, 0}},
        {"pitch 90", {0, 90, 0}, {1, 0, 0}, {0, 0, -1}},
    };
    for (const Case& c : cases) {
        VectorMan m = unitMan();
        std::string msg;
        ASSERT_TRUE(m.Process(FORWARD, c.in, c.a, msg));
        EXPECT_EQ(msg, "VectorMan procs : \n");
        expectNear(m.GetNewVect(), c.out, 1e-6f, c.what);
        // The inverse is given the same angles, not negated ones; the direction argument alone
        // reverses the turn.
        ASSERT_TRUE(m.Process(INVERSE, c.out, c.a, msg));
        expectNear(m.GetNewVect(), c.in, 1e-6f, std::string(c.what) + " back");
    }

    VectorMan m;
    std::string msg;
    // Offset first gives (1 + 1) * 2 = 4; factors first would give 1 * 2 + 1 = 3, so the result
    // tells the two orders apart.
    m.Init({1, 0, 0}, {2, 2, 2}, msg);
    ASSERT_TRUE(m.Process(FORWARD, {1, 0, 0}, AttitudeAngles(0, 0, 0), msg));
    EXPECT_EQ(m.GetX(), 4.0f);
    EXPECT_EQ(m.GetY(), 0.0f);
    EXPECT_EQ(m.GetZ(), 0.0f);
}

TEST(VectorMan, MatchesScipyRotationsBothWays)
{
    // The fixed seed repeats the same cases on each run, so a case number in a failure message can
    // be found again.
    std::mt19937 rng(77);
    std::uniform_real_distribution<float> angle(-180, 180), comp(-20, 20), off(-3, 3), fac(-2, 2);
    struct Case {
        AttitudeAngles a;
        XYZPoint v, offset, mult;
    };
    std::vector<Case> cases(200);
    std::ostringstream lines;
    for (Case& c : cases) {
        // Pitch is halved to stay within 90 degrees either way, while yaw and roll cover the full
        // circle.
        c.a = AttitudeAngles(angle(rng), angle(rng) / 2, angle(rng));
        c.v = XYZPoint(comp(rng), comp(rng), comp(rng));
        c.offset = XYZPoint(off(rng), off(rng), off(rng));
        c.mult = XYZPoint(fac(rng), fac(rng), fac(rng));
        char b[200];
        // Nine significant digits are enough to recover a float exactly, so the script works on
        // the same inputs as VectorMan.
        snprintf(b, sizeof b, "%.9g %.9g %.9g %.9g %.9g %.9g\n", double(c.a.roll), double(c.a.pitch),
                 double(c.a.yaw), double(c.v.x), double(c.v.y), double(c.v.z));
        lines << b;
    }
    testsupport::TempDir dir;
    std::string in = dir.write("cases.txt", lines.str());
    std::string cmd =
        "/usr/bin/python3 " CORVANE_SOURCE_DIR "/tests/common/nodes/vector_man/rotation_oracle.py < " + in;
    // popen() gives a pipe in one direction only, which is why the cases go in through a file and
    // just the results are read here.
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::vector<double>> expected;
    char line[256];
    while (fgets(line, sizeof line, p)) {
        std::istringstream s(line);
        // Three components of the forward result, then three of the inverse.
        std::vector<double> v(6);
        for (double& d : v)
            s >> d;
        expected.push_back(v);
    }
    // A script that fails is caught here by its exit status, and the count check below keeps
    // expected[i] within bounds.
    ASSERT_EQ(pclose(p), 0);
    ASSERT_EQ(expected.size(), cases.size());

    // Single precision over vectors up to 35 long.
    const float tol = 1e-4f * 40;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::vector<double>& e = expected[i];
        std::string what = "case " + std::to_string(i);
        VectorMan m;
        std::string msg;
        m.Init(c.offset, c.mult, msg);
        ASSERT_TRUE(m.Process(FORWARD, c.v, c.a, msg));
        // The script only rotates, so offset and factors are applied here: a rotated x of 10 with
        // offset 1 and factor -2 gives -22.
        expectNear(m.GetNewVect(),
                   {float((e[0] + c.offset.x) * c.mult.x), float((e[1] + c.offset.y) * c.mult.y),
                    float((e[2] + c.offset.z) * c.mult.z)},
                   tol, what + " forward");
        // The inverse also adds the offset and multiplies after turning, so it does not undo a
        // forward pass unless these are neutral. The round trip below therefore uses unitMan().
        ASSERT_TRUE(m.Process(INVERSE, c.v, c.a, msg));
        expectNear(m.GetNewVect(),
                   {float((e[3] + c.offset.x) * c.mult.x), float((e[4] + c.offset.y) * c.mult.y),
                    float((e[5] + c.offset.z) * c.mult.z)},
                   tol, what + " inverse");

        // The inverse undoes the forward turn.
        VectorMan u = unitMan();
        u.Process(FORWARD, c.v, c.a, msg);
        // Kept in a variable of its own because the next Process() replaces the result.
        XYZPoint turned = u.GetNewVect();
        u.Process(INVERSE, turned, c.a, msg);
        expectNear(u.GetNewVect(), c.v, tol, what + " round trip");
    }
}
