// The foil lift model: the sailing mode against the limits in each speed
// unit, the fixed flap angles of H2 and H1, and in H0 the coefficients
// against the physics (numpy) and the flap angles against scipy's
// RegularGridInterpolator on the test table.
#include "nodes/cat_tfoil_lift/CatTFoilLift.h"

#include "FlapTable.h"
#include "tests/common/support/PythonOracle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

using aUtilities::foilMode;
using aUtilities::sailingMode;

namespace {

const float AREA = 0.25f, DIHEDRAL = 10, DENSITY = 1025, DISPLACEMENT = 6000, HEEL_LIMIT = 10, RISING = 300,
            DROPING = 900;
const char* const WORDS[] = {"off", "on", "droping", "rising", "helping", "undefined"};

void init(CatTFoilLift& m, const char* coord = "SNAME", const char* unit = "KNT", float filterDuration = 0)
{
    std::string msg;
    ASSERT_TRUE(m.Init(coord, unit, AREA, DIHEDRAL, DENSITY, DISPLACEMENT, HEEL_LIMIT, RISING, DROPING,
                       filterDuration, "flap", flaptest::document(), 12, 6, msg))
        << msg;
}

} // namespace

// h0 12 kn, h1 6 kn whatever the unit of the speeds; the mean of the two.
TEST(CatTFoilLift, SailingModeLimitsAreKnots)
{
    struct Case {
        const char* unit;
        float port, stbd;
        sailingMode mode;
    };
    const Case cases[] = {
        {"KNT", 12, 12, sailingMode::H0},      {"KNT", 11.9f, 11.9f, sailingMode::H1},
        {"KNT", 14, 10, sailingMode::H0},      {"KNT", 14, 9.8f, sailingMode::H1},
        {"KNT", 6, 6, sailingMode::H1},        {"KNT", 5.9f, 5.9f, sailingMode::H2},
        {"MS", 6.18f, 6.18f, sailingMode::H0}, {"MS", 6.16f, 6.16f, sailingMode::H1},
        {"MS", 3.09f, 3.09f, sailingMode::H1}, {"MS", 3.08f, 3.08f, sailingMode::H2},
        {"KMH", 22.25f, 22.25f, sailingMode::H0}, {"KMH", 22.2f, 22.2f, sailingMode::H1},
        {"KMH", 11.12f, 11.12f, sailingMode::H1}, {"KMH", 11.1f, 11.1f, sailingMode::H2},
        {"KNT", NAN, 20, sailingMode::H2},
    };
    for (const Case& c : cases) {
        CatTFoilLift m;
        init(m, "SNAME", c.unit);
        m.Process(1, 0, 0, foilMode::on, 0, c.port, 0, foilMode::on, 0, c.stbd, 0, 0);
        EXPECT_EQ(m.ProcessSailingMode(), c.mode) << c.unit << " " << c.port << " " << c.stbd;
    }
}

// Every pair of modes at 3 kn (H2) and 8 kn (H1): the angles by mode, both on
// in H1 1 each; the coefficients of the last H0 step are kept.
TEST(CatTFoilLift, FixedFlapAnglesOfH2AndH1)
{
    const float h2[] = {0, 0, -4, 9, -4, 0};
    const float h1[] = {0, 2, -4, 6, -4, 0};
    CatTFoilLift m;
    init(m);
    m.Process(1, 2, 0, foilMode::on, 0, 20, 1, foilMode::on, 0, 20, 1, 0);
    const std::vector<float> h0 = m.GetLifts();
    ASSERT_GT(h0[0], 0);
    ASSERT_GT(h0[1], h0[0]);
    double t = 0;
    for (int p = 0; p <= 5; ++p)
        for (int s = 0; s <= 5; ++s)
            for (float speed : {3.0f, 8.0f}) {
                m.Process(1, 2, 0, foilMode(p), 0, speed, 1, foilMode(s), 0, speed, 1, t += 0.02);
                const std::vector<float> l = m.GetLifts();
                const bool slow = speed < 6;
                const bool bothOn = p == 1 && s == 1 && !slow;
                EXPECT_EQ(l[2], bothOn ? 1 : (slow ? h2 : h1)[p]) << WORDS[p] << "/" << WORDS[s] << " " << speed;
                EXPECT_EQ(l[3], bothOn ? 1 : (slow ? h2 : h1)[s]) << WORDS[p] << "/" << WORDS[s] << " " << speed;
                EXPECT_EQ(l[0], h0[0]);
                EXPECT_EQ(l[1], h0[1]);
            }
}

// H0 over modes 0 to 4, heels, pitches, speeds and angles of attack (inside
// and outside the table), both coordinate systems: each foil that is not off
// against numpy's physics, then its flap angle against scipy at that
// coefficient; a foil that is off has flap 0 and keeps its coefficient.
TEST(CatTFoilLift, H0AgainstPhysicsAndScipy)
{
    struct Row {
        int pm, sm;
        float roll, pitch, vp, vs, ap, as;
        std::vector<float> before, after;
    };
    std::vector<Row> rows;
    std::ostringstream physics;
    physics.precision(9);
    for (const char* coord : {"SNAME", "RH"}) {
        CatTFoilLift m;
        init(m, coord, "KNT");
        double t = 0;
        for (int pm = 0; pm <= 4; ++pm)
            for (int sm = 0; sm <= 4; ++sm)
                for (int roll = -12; roll <= 12; roll += 6)
                    for (float pitch : {-2.0f, 3.0f})
                        for (float kn : {12.0f, 16.0f, 30.0f})
                            for (float aoa : {-5.0f, 0.5f, 3.0f, 8.0f}) {
                                Row r{pm, sm, float(roll), pitch, kn, kn * 1.1f, aoa, -aoa / 2, m.GetLifts(), {}};
                                m.Process(0.3f, r.roll, r.pitch, foilMode(pm), 1.5f, r.vp, r.ap, foilMode(sm),
                                          -0.5f, r.vs, r.as, t += 0.02);
                                ASSERT_EQ(m.ProcessSailingMode(), sailingMode::H0);
                                r.after = m.GetLifts();
                                rows.push_back(r);
                                physics << "lift " << coord << " KNT " << WORDS[pm] << " " << WORDS[sm] << " "
                                        << r.roll << " " << r.pitch << " 0.3 " << r.vp << " " << r.vs << " 1.5 -0.5 "
                                        << AREA << " " << DIHEDRAL << " " << DENSITY << " " << DISPLACEMENT << " "
                                        << HEEL_LIMIT << " " << RISING << " " << DROPING << "\n";
                            }
    }
    const std::vector<std::vector<double>> cl =
        testsupport::pythonOracleRows("tests/common/nodes/cat_tfoil_cl/foil_cl_oracle.py", physics.str());
    ASSERT_EQ(cl.size(), rows.size());

    // The flap of each foil that is not off, at the coefficient the model
    // gave, by scipy.
    const Json::Value doc = flaptest::document();
    Json::Value tcase;
    tcase["x"] = doc["lookUp2D_axis"]["clAoa"][0];
    tcase["y"] = doc["lookUp2D_axis"]["clAoa"][1];
    tcase["grid"] = doc["lookUp2D_definition"]["flap"];
    tcase["points"] = Json::Value(Json::arrayValue);
    for (const Row& r : rows)
        for (int side = 0; side < 2; ++side) {
            Json::Value pt(Json::arrayValue);
            pt.append(double(r.after[side]));
            pt.append(double(side ? r.as : r.ap));
            tcase["points"].append(pt);
        }
    Json::Value cases(Json::arrayValue);
    cases.append(tcase);
    const std::vector<std::vector<double>> flap = testsupport::pythonOracleRows(
        "tests/common/nodes/lookup_2d/grid_oracle.py", Json::writeString(Json::StreamWriterBuilder(), cases));
    ASSERT_EQ(flap.size(), 2 * rows.size());

    int offs = 0, outside = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        for (int side = 0; side < 2; ++side) {
            const int mode = side ? r.sm : r.pm;
            const std::string what = "row " + std::to_string(i) + " side " + std::to_string(side) + " modes " +
                                     WORDS[r.pm] + "/" + WORDS[r.sm];
            if (mode == 0) {
                ++offs;
                EXPECT_EQ(r.after[2 + side], 0.0f) << what;
                EXPECT_EQ(r.after[side], r.before[side]) << what;
                continue;
            }
            const double want = cl[i][side];
            EXPECT_NEAR(r.after[side], want, 1e-5 * std::fabs(want) + 1e-9) << what;
            EXPECT_NEAR(r.after[2 + side], flap[2 * i + side][0], 1e-4) << what << " cl " << r.after[side];
            const float aoa = side ? r.as : r.ap;
            outside += r.after[side] > 1.2f || r.after[side] < 0.1f || aoa < -2 || aoa > 5;
        }
    }
    EXPECT_GT(offs, 0);
    EXPECT_GT(outside, 100);
}

// In H0 with both foils on, the side follows the median roll: a single step
// heeled the other way does not move the load across.
TEST(CatTFoilLift, H0SideFromTheMedianRoll)
{
    CatTFoilLift m;
    init(m, "SNAME", "KNT", 1.0f);
    std::vector<float> l;
    for (int k = 0; k < 4; ++k) {
        m.Process(1, 4, 0, foilMode::on, 0, 20, 1, foilMode::on, 0, 20, 1, 0.2 * k);
        l = m.GetLifts();
    }
    m.Process(1, -4, 0, foilMode::on, 0, 20, 1, foilMode::on, 0, 20, 1, 0.8);
    EXPECT_EQ(m.GetLifts(), l);
    EXPECT_GT(l[1], l[0]);
    EXPECT_EQ(m.windowSize(), 5u);
}

// A table the document does not hold: Init fails with the table's report.
TEST(CatTFoilLift, InitReportsARefusedTable)
{
    CatTFoilLift m;
    std::string msg;
    EXPECT_FALSE(m.Init("SNAME", "KNT", AREA, DIHEDRAL, DENSITY, DISPLACEMENT, HEEL_LIMIT, RISING, DROPING, 0,
                        "other", flaptest::document(), 12, 6, msg));
    EXPECT_NE(msg.find("ERROR : "), std::string::npos) << msg;
}
