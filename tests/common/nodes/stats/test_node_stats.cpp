// The "stats" node deployed: every process over a table of messages against
// numpy, the names of the values holding the extremes, units, messages
// without numbers, and the settings that stop it.
#include "../CaptureDeployTest.h"

#include "tests/common/support/PythonOracle.h"

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

using namespace deploytest;
using namespace nodetest;
using testsupport::waitFor;

namespace {

// Writes one line of numbers per message and gets one row of results back for each. A message
// without numbers still gets its blank line, which keeps the rows in step with the messages.
std::vector<std::vector<double>> oracle(const std::vector<std::vector<double>>& messages)
{
    std::ostringstream text;
    // 17 significant digits carry a double through text unchanged, so 0.1f reaches Python as the
    // widened float and not as 0.1.
    text.precision(17);
    for (const auto& m : messages) {
        for (double v : m)
            text << v << " ";
        text << "\n";
    }
    return testsupport::pythonOracleRows("tests/common/nodes/stats/stats_oracle.py", text.str());
}

// Every process, each under its default name, in the oracle's column order.
const char* const PROCESSES[] = {"Average", "Variance", "Standard Deviation", "Mean Deviation", "Minimum", "Maximum",
                                 "Median",  "Percentile", "Percentile", "Range", "Max of abs", "Sum"};
// Runs parallel to PROCESSES and PERCENTS: index i means the same process in all three, and the
// rows of the oracle follow that order too. Percentile stands twice, at 7 and 8, and its
// percentage tells the two outputs apart.
const char* const OUTPUTS[] = {"Mean", "Variance", "StdDev", "MeanDev", "Min", "Max",
                               "Median", "50%", "90%", "Range", "MaxOfAbs", "Sum"};
// Empty for the processes that take no percentage.
const char* const PERCENTS[] = {"", "", "", "", "", "", "", "50", "90", "", "", ""};

// Each outname is left empty so that the node has to choose the name itself. Item 7, for example,
// asks for Percentile with "50" and is expected back as "50%".
std::string items()
{
    std::string s = R"("items":[)";
    for (size_t i = 0; i < 12; ++i)
        s += std::string(i ? "," : "") + R"({"type":")" + PROCESSES[i] + R"(","outname":"","percentile":")" +
             PERCENTS[i] + "\"}";
    return s + "]";
}

// The settings are pasted in as raw JSON members, so they must come without a comma at either end.
// Empty wires give one output connected to nothing.
std::string statsNode(const std::string& id, const std::string& settings, const std::string& wires = "")
{
    return R"({"id":")" + id + R"(","type":"stats","name":")" + id + R"(","revision":"1",)" + settings +
           R"(,"wires":[[)" + wires + "]]}";
}

// One entry of a message to send: its name, its value and the unit put on it.
struct Value {
    const char* name;
    NodeDataValue v;
    PhysicalUnit::UNIT unit;
};

// A message and what must come out of it. The numbers are listed apart from the values because the
// two differ: a boolean true counts as 1 and a string is left out. The unit is the one expected on
// every output except Variance.
struct Case {
    const char* what;
    std::vector<Value> values;
    std::vector<double> numbers; // what numpy gets
    const char* minName;
    const char* maxName;
    const char* absName;
    PhysicalUnit::UNIT unit;
};

} // namespace

TEST_F(CaptureDeployTest, StatsAgainstNumpy)
{
    ASSERT_TRUE(start(R"([{"id":"src","type":"tube","name":"src","wires":[[{"node":"st","targetPort":0}]]},)" +
                      statsNode("st", items(), R"({"node":"cap","targetPort":0})") +
                      R"(,{"id":"cap","type":"capture","name":"cap","wires":[]}])"));
    namespace U = PhysicalUnit;
    // Ties go to the value listed first: "equal" expects e1 throughout, and "negatives" expects a,
    // not c, for -7. The quartet expects the knots of the float v3 and not the metres of the
    // integer v1, and the volts on a boolean are not expected to carry over.
    const Case cases[] = {
        {"abc",
         {{"a", NodeDataValue(1.0f), U::UNSET}, {"b", NodeDataValue(2.0f), U::UNSET}, {"c", NodeDataValue(3.0f), U::UNSET}},
         {1, 2, 3}, "a", "c", "c", U::UNSET},
        {"booleans",
         {{"t1", NodeDataValue(true), U::VOLTS}, {"t2", NodeDataValue(true), U::UNSET}, {"x", NodeDataValue(3.5f), U::UNSET}},
         {1, 1, 3.5}, "t1", "x", "x", U::UNSET},
        {"quartet",
         {{"v1", NodeDataValue(1), U::METERS}, {"v2", NodeDataValue(2.0f), U::UNSET},
          {"v3", NodeDataValue(3.0f), U::NAUTICAL_KNOTS}, {"v4", NodeDataValue(4), U::UNSET}},
         {1, 2, 3, 4}, "v1", "v4", "v4", U::NAUTICAL_KNOTS},
        {"strings", {{"s1", NodeDataValue("1"), U::UNSET}, {"s2", NodeDataValue("x"), U::UNSET}}, {}, "", "", "", U::UNSET},
        {"equal",
         {{"e1", NodeDataValue(0.1f), U::VOLTS}, {"e2", NodeDataValue(0.1f), U::VOLTS}, {"e3", NodeDataValue(0.1f), U::VOLTS}},
         {0.1f, 0.1f, 0.1f}, "e1", "e1", "e1", U::VOLTS},
        {"negatives",
         {{"a", NodeDataValue(-7.0f), U::UNSET}, {"b", NodeDataValue(2.5f), U::UNSET}, {"c", NodeDataValue(-7), U::UNSET},
          {"d", NodeDataValue(4.0f), U::UNSET}, {"e", NodeDataValue("text"), U::UNSET}},
         {-7, 2.5, -7, 4}, "a", "d", "a", U::UNSET},
        {"pressure",
         {{"p1", NodeDataValue(1013.25f), U::UNSET}, {"p2", NodeDataValue(1013.5f), U::UNSET},
          {"p3", NodeDataValue(1013.0f), U::UNSET}},
         {1013.25, 1013.5, 1013.0}, "p3", "p2", "p2", U::UNSET},
    };
    std::vector<std::vector<double>> messages;
    for (const Case& c : cases)
        messages.push_back(c.numbers);
    // All cases go through the oracle in one run, and the size check below guards the indexing of
    // its rows by case.
    const auto expected = oracle(messages);
    ASSERT_EQ(expected.size(), messages.size());

    // Counts the messages sent. Each case waits for its own result before the next is sent, so the
    // last captured message belongs to the current case and row n - 1 is its reference.
    size_t n = 0;
    for (const Case& c : cases) {
        sendFrom(node("src"), [&c](NodeData& out) {
            for (const Value& v : c.values) {
                out[v.name] = v.v;
                out[v.name].setUnit(v.unit);
            }
        });
        ++n;
        ASSERT_TRUE(waitFor([&] { return capture()->count() >= n; }, 20000)) << c.what;
        const Captured got = capture()->captured().back();
        const std::vector<double>& want = expected[n - 1];
        ASSERT_EQ(want.size(), 12u);
        for (size_t i = 0; i < 12; ++i) {
            const float r = got.number(OUTPUTS[i]);
            EXPECT_EQ(got.types.at(OUTPUTS[i]), DataValue::Float) << c.what << " " << OUTPUTS[i];
            // NaN compares unequal even to itself and needs its own branch. Otherwise the
            // tolerance is 1e-6 up to a magnitude of 1 and relative above it: about 0.001 for a
            // mean of 1013.25.
            if (std::isnan(want[i]))
                EXPECT_TRUE(std::isnan(r)) << c.what << " " << OUTPUTS[i] << " " << r;
            else
                EXPECT_NEAR(r, want[i], 1e-6 * std::max(1.0, std::fabs(want[i]))) << c.what << " " << OUTPUTS[i];
            // Variance is in squared units, so it must not carry the unit of the inputs.
            EXPECT_EQ(got.units.at(OUTPUTS[i]), std::string(OUTPUTS[i]) == "Variance" ? U::UNSET : c.unit)
                << c.what << " " << OUTPUTS[i];
        }
        // Range repeats the names of both extremes under keys of its own, so they are checked
        // against the same two names as Min and Max.
        EXPECT_EQ(got.texts.at("Min_name"), c.minName) << c.what;
        EXPECT_EQ(got.texts.at("Max_name"), c.maxName) << c.what;
        EXPECT_EQ(got.texts.at("Range_nameMin"), c.minName) << c.what;
        EXPECT_EQ(got.texts.at("Range_nameMax"), c.maxName) << c.what;
        EXPECT_EQ(got.texts.at("MaxOfAbs_name"), c.absName) << c.what;
    }
    // Three equal values: a spread of exactly 0, never NaN.
    const std::vector<Captured> all = capture()->captured();
    EXPECT_EQ(all[4].number("StdDev"), 0.0f);
    // The indices are positions in the case table. Case 1 is the booleans, 1 + 1 + 3.5 = 5.5, and
    // case 2 the quartet, whose median lies halfway between 2 and 3.
    EXPECT_EQ(all[1].number("Sum"), 5.5f);
    EXPECT_EQ(all[2].number("50%"), 2.5f);
    EXPECT_EQ(node("st")->getState(), NodeBase::OPERATIONAL);
}

// Three stats nodes share one topology: two whose settings must stop them, and one whose settings
// are corrected and which must still compute.
TEST_F(CaptureDeployTest, StatsSettings)
{
    // One item more than the 16 allowed. The names s0 to s16 differ, so a repeated name cannot be
    // the reason for the error.
    std::string seventeen = R"("items":[)";
    for (int i = 0; i < 17; ++i)
        seventeen += std::string(i ? "," : "") + R"({"type":"Sum","outname":"s)" + std::to_string(i) + "\"}";
    seventeen += "]";
    // The second item has no name and falls back to the default for Average, which is "Mean" as
    // well, so a clash can involve a name that was never written out.
    const std::string twice = R"("items":[{"type":"Average","outname":"Mean"},{"type":"Average","outname":""},)"
                               R"({"type":"Sum","outname":"Mean"}])";
    // "Mode" is not among the processes tested above and must yield no output. The 250 has no
    // outname, so its default name shows the percentage really used, while -1 is given the name
    // "low".
    const std::string clamp = R"("items":[{"type":"Mode","outname":"m"},{"type":"Percentile","percentile":"250"},)"
                              R"({"type":"Percentile","outname":"low","percentile":"-1"}])";
    // Only "clamp" is wired to the source, and on input 2 instead of 0. The other two are judged
    // by their state alone.
    ASSERT_TRUE(start(R"([{"id":"src","type":"tube","name":"src","wires":[[{"node":"clamp","targetPort":2}]]},)" +
                      statsNode("many", seventeen) + "," + statsNode("twice", twice) + "," +
                      statsNode("clamp", clamp, R"({"node":"cap","targetPort":0})") +
                      R"(,{"id":"cap","type":"capture","name":"cap","wires":[]}])"));
    EXPECT_EQ(node("many")->getState(), NodeBase::ERROR);
    EXPECT_TRUE(node("many")->isStatePermanent());
    EXPECT_EQ(node("many")->getStateReason(), "Configuration error: Maximum number of processes is reached (max 16).");
    EXPECT_EQ(node("twice")->getStateReason(), "Configuration error: output variable 'Mean' is used twice.");
    EXPECT_TRUE(node("twice")->isStatePermanent());
    EXPECT_NE(node("clamp")->getState(), NodeBase::ERROR);
    EXPECT_TRUE(logged("clamp: percentile '250' is outside 0 to 100, 100 is used")) << log();
    EXPECT_TRUE(logged("clamp: percentile '-1' is outside 0 to 100, 0 is used")) << log();

    // Any input number; the percentiles stay within the values.
    sendFrom(node("src"), [](NodeData& out) {
        out["a"] = 5.0f;
        out["b"] = -2.0f;
        out["c"] = 9.0f;
    });
    ASSERT_TRUE(waitFor([] { return capture()->count() >= 1; }, 20000));
    const Captured got = capture()->captured().back();
    // With -2, 5 and 9 as input, the 250 cut to 100 picks the maximum and the -1 raised to 0 picks
    // the minimum.
    EXPECT_EQ(got.number("100%"), 9.0f);
    EXPECT_EQ(got.number("low"), -2.0f);
    EXPECT_FALSE(got.has("m"));
}
