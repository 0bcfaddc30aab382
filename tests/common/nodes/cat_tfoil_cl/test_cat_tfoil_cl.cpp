// The lift coefficient model against the physics computed by numpy over a
// grid of modes, heels, pitches, speeds, units and coordinate systems; the
// modes that leave the stored one; the median window.
#include "nodes/cat_tfoil_cl/CatTFoilCL.h"

#include "tests/common/support/PythonOracle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace {

// The boat of the grid: heel limit 10 deg, so rolls of 12 deg pass it.
const float AREA = 0.25f, DIHEDRAL = 10, DENSITY = 1025, DISPLACEMENT = 6000, HEEL_LIMIT = 10, RISING = 300,
            DROPING = 900;

const char* modeWord(int argument)
{
    switch (argument) {
    case -1:
        return "undefined";
    case 0:
        return "off";
    case 1:
        return "on";
    case 2:
        return "rising";
    default:
        return "droping";
    }
}

bool near(float value, double expected)
{
    if (std::isnan(expected))
        return std::isnan(value);
    return std::fabs(value - expected) <= 1e-5 * std::fabs(expected) + 1e-9;
}

} // namespace

TEST(CatTFoilCL, CoefficientsMatchThePhysicsOverAGrid)
{
    struct Unit {
        const char* name;
        double perKnot;
    };
    const Unit units[] = {{"KNT", 1}, {"MS", 0.5144445}, {"KMH", 0.5144445 / 0.2777778}};
    const double knots[] = {0.5, 4, 11, 25};
    struct Row {
        float roll, pitch, lf, vp, vs, rp, rs;
        int pm, sm;
    };
    std::vector<Row> rows;
    std::vector<float> results;
    std::ostringstream requests;
    for (const char* coord : {"SNAME", "RH"})
        for (const Unit& u : units) {
            CatTFoilCL model;
            ASSERT_TRUE(model.Init(coord, u.name, AREA, DIHEDRAL, DENSITY, DISPLACEMENT, HEEL_LIMIT, RISING, DROPING,
                                   0));
            double t = 0;
            for (int pm = -1; pm <= 3; ++pm)
                for (int sm = -1; sm <= 3; ++sm)
                    for (int roll = -12; roll <= 12; roll += 3)
                        for (float pitch : {-2.0f, 0.0f, 3.0f})
                            for (double kn : knots) {
                                // Different speeds and rakes per side show a swap.
                                const Row r{float(roll), pitch, 0.8f, float(kn * u.perKnot),
                                            float(kn * 1.15 * u.perKnot), 1.5f, -0.5f, pm, sm};
                                ASSERT_TRUE(model.Process(r.lf, r.roll, r.pitch, pm, r.rp, r.vp, sm, r.rs, r.vs,
                                                          t += 0.02));
                                const std::vector<float> cl = model.GetCLs();
                                results.insert(results.end(), cl.begin(), cl.end());
                                rows.push_back(r);
                                requests << "cl " << coord << " " << u.name << " " << modeWord(pm) << " "
                                         << modeWord(sm) << " " << r.roll << " " << r.pitch << " " << r.lf << " "
                                         << double(r.vp) << " " << double(r.vs) << " " << r.rp << " " << r.rs << " "
                                         << AREA << " " << DIHEDRAL << " " << DENSITY << " " << DISPLACEMENT << " "
                                         << HEEL_LIMIT << " " << RISING << " " << DROPING << "\n";
                            }
            // filterDuration 0: the window holds the current sample only.
            EXPECT_EQ(model.windowSize(), 1u);
        }
    requests.precision(9);
    const std::vector<std::vector<double>> expected =
        testsupport::pythonOracleRows("tests/common/nodes/cat_tfoil_cl/foil_cl_oracle.py", requests.str());
    ASSERT_EQ(expected.size(), rows.size());
    int nan = 0, capped = 0, shared = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(expected[i].size(), 2u) << i;
        for (int side = 0; side < 2; ++side) {
            const float v = results[2 * i + side];
            EXPECT_TRUE(near(v, expected[i][side]))
                << "row " << i << " side " << side << ": " << v << " expected " << expected[i][side] << " (modes "
                << rows[i].pm << "," << rows[i].sm << " roll " << rows[i].roll << " pitch " << rows[i].pitch
                << " speed " << rows[i].vp << ")";
            nan += std::isnan(v);
            capped += v == 1.5f;
            shared += rows[i].pm == 1 && rows[i].sm == 1 && v > 0 && v < 1.5f;
        }
    }
    // The grid reaches every branch it is meant to: capped, shared and 0/0.
    EXPECT_GT(capped, 0);
    EXPECT_GT(shared, 500);
    EXPECT_EQ(nan, 0); // no speed of 0 in the grid
}

// Values outside the kind's coding keep the foil's mode; a speed of 0 gives
// 1.5 where a force is asked and NaN where none is.
TEST(CatTFoilCL, OtherModeValuesKeepTheModeAndZeroSpeed)
{
    CatTFoilCL model;
    model.Init("SNAME", "MS", AREA, 0, DENSITY, DISPLACEMENT, HEEL_LIMIT, RISING, DROPING, 0);
    model.Process(1, 0, 0, 1, 0, 10, 2, 0, 10, 0.0);
    const std::vector<float> onRising = model.GetCLs();
    // rising share: 300 / 6000 of the weight at 10 m/s.
    EXPECT_NEAR(onRising[1], 2.0 * 300 / (AREA * DENSITY * 100), 1e-7);
    EXPECT_NEAR(onRising[0], 2.0 * 6000 / (AREA * DENSITY * 100), 1e-6);
    for (int other : {4, 5, -2, 99}) {
        model.Process(1, 0, 0, other, 0, 10, other, 0, 10, 0.1);
        EXPECT_EQ(model.GetCLs(), onRising) << other;
    }
    model.Process(1, 0, 0, 1, 0, 0, 0, 0, 0, 0.2);
    EXPECT_EQ(model.GetCLs()[0], 1.5f);
    EXPECT_TRUE(std::isnan(model.GetCLs()[1]));
    EXPECT_EQ(CatTFoilCL::modeOf(3, aUtilities::foilMode::on), aUtilities::foilMode::droping);
    EXPECT_EQ(CatTFoilCL::modeOf(2, aUtilities::foilMode::on), aUtilities::foilMode::rising);
}

// Both foils on: the side comes from this step's roll, the amount from the
// median; the window keeps "filterDuration" seconds, the current step
// included, and a jump of the clock leaves the current sample alone.
TEST(CatTFoilCL, MedianWindow)
{
    CatTFoilCL model;
    model.Init("SNAME", "MS", AREA, 0, DENSITY, DISPLACEMENT, HEEL_LIMIT, RISING, DROPING, 1.0f);
    auto step = [&model](float roll, float speed, double t) {
        model.Process(1, roll, 0, 1, 0, speed, 1, 0, speed, t);
        return model.GetCLs();
    };
    // Steps at 0, 0.25 .. 1.0 (five in the window), a speed spike ignored.
    const float speeds[] = {10, 10, 40, 10, 10};
    std::vector<float> cl;
    for (int k = 0; k < 5; ++k)
        cl = step(4, speeds[k], 0.25 * k);
    EXPECT_EQ(model.windowSize(), 5u);
    CatTFoilCL plain;
    plain.Init("SNAME", "MS", AREA, 0, DENSITY, DISPLACEMENT, HEEL_LIMIT, RISING, DROPING, 0);
    plain.Process(1, 4, 0, 1, 0, 10, 1, 0, 10, 0);
    EXPECT_EQ(cl, plain.GetCLs());
    EXPECT_GT(cl[1], cl[0]); // heeled to starboard

    // A step of roll -4: the median roll is still 4, the side is port now.
    cl = step(-4, 10, 1.25);
    EXPECT_EQ(model.windowSize(), 5u); // the sample at 0 left (older than 1.25 - 1)
    EXPECT_NEAR(cl[0], plain.GetCLs()[1], 1e-6);
    EXPECT_NEAR(cl[1], plain.GetCLs()[0], 1e-6);

    // A jump of the clock: only the current sample counts.
    cl = step(0, 20, 100);
    EXPECT_EQ(model.windowSize(), 1u);
    plain.Process(1, 0, 0, 1, 0, 20, 1, 0, 20, 1);
    EXPECT_EQ(cl, plain.GetCLs());
    EXPECT_FLOAT_EQ(cl[0], cl[1]); // no heel: half each
}
