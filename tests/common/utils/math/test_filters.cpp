// Filter outputs checked against scipy.signal (data/gen_filter_fixtures.py
// wrote data/filters.txt).
#include "utils/math/Filters.h"
#include "utils/math/LinearTimeInvariantModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include "corvane_test_paths.h"

namespace {

// One record of the fixture file: a header line, a line of inputs and a line of expected outputs.
// The header's first word decides whether params or definition is filled; the other stays empty.
struct Fixture {
    std::string kind;
    std::vector<double> params; // lti: b then a
    std::string definition;     // filter
    std::vector<double> inputs, outputs;
};

std::vector<double> numbers(const std::string& line)
{
    std::istringstream s(line);
    std::vector<double> v;
    double d;
    // Extraction stops at the first text that is not a number, so an empty line gives an empty
    // vector.
    while (s >> d)
        v.push_back(d);
    return v;
}

std::vector<Fixture> loadFixtures()
{
    // An unopened file makes the first getline fail and gives an empty list, which the tests catch
    // through their count of 6 and their FAIL.
    std::ifstream in(std::string(CORVANE_TEST_DATA_DIR) + "/filters.txt");
    std::vector<Fixture> all;
    std::string header, inputs, outputs;
    // Takes three lines at a time; an incomplete record at the end of the file is dropped.
    while (std::getline(in, header) && std::getline(in, inputs) && std::getline(in, outputs)) {
        Fixture f;
        std::istringstream h(header);
        h >> f.kind;
        if (f.kind == "filter")
            h >> f.definition;
        else
            f.params = numbers(header.substr(f.kind.size()));
        f.inputs = numbers(inputs);
        f.outputs = numbers(outputs);
        all.push_back(f);
    }
    return all;
}

} // namespace

TEST(Filters, ButterworthMatchesScipy)
{
    int checked = 0;
    for (const Fixture& f : loadFixtures()) {
        if (f.kind != "filter")
            continue;
        Filters filter;
        ASSERT_TRUE(filter.Init(f.definition)) << f.definition;
        ASSERT_EQ(f.inputs.size(), f.outputs.size());
        for (size_t i = 0; i < f.inputs.size(); ++i) {
            filter.Process(float(f.inputs[i]));
            // The tolerance is absolute near zero and relative for large outputs: 1e-4 at an
            // expected 0, 0.0101 at an expected 100.
            ASSERT_NEAR(filter.GetFilteredValue(), f.outputs[i], 1e-4 * (1 + std::fabs(f.outputs[i])))
                << f.definition << " sample " << i;
        }
        ++checked;
    }
    EXPECT_EQ(checked, 6);
}

TEST(LinearTimeInvariantModel, FourthOrderMatchesScipy)
{
    for (const Fixture& f : loadFixtures()) {
        if (f.kind != "lti")
            continue;
        ASSERT_EQ(f.params.size(), 10u);
        LinearTimeInvariantModel<5, 5, double> m;
        for (uint32_t k = 0; k < 5; ++k)
            EXPECT_TRUE(m.setNumCoef(k, f.params[k]));
        // scipy's a[k] are subtracted, ours are added.
        for (uint32_t k = 1; k < 5; ++k)
            EXPECT_TRUE(m.setDenCoef(k, -f.params[5 + k]));
        for (size_t i = 0; i < f.inputs.size(); ++i) {
            m.update(f.inputs[i]);
            ASSERT_NEAR(m.getOutput(), f.outputs[i], 1e-9) << "sample " << i;
        }
        // Ends the test after the first lti record, so FAIL is reached only when there is none.
        return;
    }
    FAIL() << "no lti fixture";
}

TEST(LinearTimeInvariantModel, SteadyStartAndCoefficientBounds)
{
    LinearTimeInvariantModel<2, 2, float> m;
    EXPECT_TRUE(m.setNumCoef(0, 0.5f));
    EXPECT_TRUE(m.setDenCoef(1, 0.5f));
    // With two coefficients a side, the numerator takes indexes 0 and 1 but the denominator takes
    // 1 alone.
    EXPECT_FALSE(m.setNumCoef(2, 1.0f));
    EXPECT_FALSE(m.setDenCoef(0, 2.0f));
    EXPECT_FALSE(m.setDenCoef(2, 2.0f));
    m.update(2);
    EXPECT_FLOAT_EQ(m.getOutput(), 2); // steady state 0.5 / 0.5 * 2
    m.update(4);
    EXPECT_FLOAT_EQ(m.getOutput(), 3); // 0.5 * 4 + 0.5 * 2

    // Unit gain at a[1] = 1: no steady state, the state starts at 0.
    LinearTimeInvariantModel<2, 2, float> integrator;
    integrator.setNumCoef(0, 0.5f);
    integrator.setDenCoef(1, 1.0f);
    integrator.update(2);
    EXPECT_FLOAT_EQ(integrator.getOutput(), 1);

    m.setState(10);
    m.update(0);
    EXPECT_FLOAT_EQ(m.getOutput(), 5);
    // After reset the next update starts from steady state again: 6 gives 6, where the kept state
    // 5 would give 0.5 * 6 + 0.5 * 5 = 5.5.
    m.reset();
    m.update(6);
    EXPECT_FLOAT_EQ(m.getOutput(), 6);
}

TEST(Filters, ConstantPassesFromFirstSample)
{
    Filters lp;
    ASSERT_TRUE(lp.Init("btwlowpass,1,10,1.41421"));
    for (int i = 0; i < 20; ++i) {
        lp.Process(7.25f);
        EXPECT_NEAR(lp.GetFilteredValue(), 7.25f, 1e-5);
    }
}

TEST(Filters, MedianOutvotesSpikesAndNaN)
{
    Filters med;
    ASSERT_TRUE(med.Init("median"));
    // The expected values fit a median of the last three samples, with the window filled by the
    // first one: {1, 1, 100} gives 1, and {1, NaN, 3} drops the NaN and averages 1 and 3 to 2.
    const float in[] = {1, 100, 1, 1, NAN, 3};
    const float out[] = {1, 1, 1, 1, 1, 2};
    for (size_t i = 0; i < 6; ++i) {
        med.Process(in[i]);
        EXPECT_FLOAT_EQ(med.GetFilteredValue(), out[i]) << i;
    }

    // The median pre-filter keeps a single spike out of the low-pass output.
    Filters plain, withMedian;
    ASSERT_TRUE(plain.Init("btwlowpass,1,10,1.41421356"));
    ASSERT_TRUE(withMedian.Init("btwlowpassmedian,1,10,1.41421356"));
    for (float v : {5.0f, 5.0f, 500.0f}) {
        plain.Process(v);
        withMedian.Process(v);
    }
    EXPECT_GT(plain.GetFilteredValue(), 30);
    EXPECT_NEAR(withMedian.GetFilteredValue(), 5, 1e-4);
}

TEST(Filters, BadDefinitionsGiveNoneAndZero)
{
    // Covers unknown kinds, missing fields, text and values out of range. 5 is refused with 10
    // where 1 is accepted, and 1e39 is finite as a double but beyond the largest float, about
    // 3.4e38.
    const char* bad[] = {
        "",
        "kalman,1,10,1.4",
        "btwlowpass",
        "btwlowpass,1,10",
        "btwlowpass,x,10,1.4",
        "btwhighpass,1,0,1.4",
        "btwlowpass,0,10,1.4",
        "btwlowpass,5,10,1.4",
        "btwlowpass,1,10,0",
        "btwlowpass,1,10,nan",
        "btwlowpass,1,inf,1.4",
        "btwlowpass,1,1e39,1.4",
        "btwhighpass,1,10,1e39",
    };
    for (const char* def : bad) {
        Filters f;
        EXPECT_FALSE(f.Init(def)) << def;
        EXPECT_EQ(f.getType(), aUtilities::filterType::none) << def;
        f.Process(3);
        EXPECT_EQ(f.GetFilteredValue(), 0) << def;
    }
    // A failed re-definition also stops a working filter.
    Filters f;
    ASSERT_TRUE(f.Init("median"));
    EXPECT_FALSE(f.Init("btwlowpass,1"));
    f.Process(3);
    EXPECT_EQ(f.GetFilteredValue(), 0);
}
