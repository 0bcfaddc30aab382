// The "moving_mean" node deployed from real topologies: settings that stop
// it, headings across north, NaN, apply-all creation, percentile clamping,
// dynamic and dashboard windows, the reset input, export, the send rule and
// the too-many-samples warning.
#include "../CaptureDeployTest.h"
#include "../SchemeTestText.h"

#include "nodes/UcDataValue.h"
#include "nodes/movingmean/NodeMovingMean.h"
#include "utils/system/MutexAttr.h"

#include <cmath>
#include <string>
#include <vector>

using namespace deploytest;
using namespace nodetest;
using testsupport::waitFor;

namespace {

// Passed to each waitFor below. Values cross from node to node on other threads, so a result is
// waited for rather than read straight after the send.
constexpr int WAIT_MS = 20000;

// The cast gives null when the id belongs to another kind of node. Callers use the pointer
// unchecked, so the id must be that of a "moving_mean" node in the running topology.
NodeMovingMean* moving(const std::string& id)
{
    return dynamic_cast<NodeMovingMean*>(node(id));
}

// The C++ type of `v` is part of what is tested: 1.0f on the reset input is refused while true is
// accepted, so write the literal with the type the node should see.
template <typename T>
void sendOne(const std::string& id, const std::string& name, T v, PhysicalUnit::UNIT unit = PhysicalUnit::UNSET)
{
    sendWithUnits(id, {{name, v, unit}});
}

// One entry of "items". `elapse` is written as a quoted string, and `extra` is pasted as it is
// after it, so it must start with its own comma, as in ,"percentile":"-5". Nothing is escaped:
// names must not contain quotes.
std::string item(const std::string& type, const std::string& in, const std::string& out,
                 const std::string& elapse = "1000", const std::string& extra = "")
{
    return R"({"type":")" + type + R"(","variable":")" + in + R"(","varout":")" + out + R"(","elapse":")" +
           elapse + "\"" + extra + "}";
}

// `settings` is a run of JSON members without outer braces and without a comma at either end.
// `wires0` and `wires1` are the targets of outputs 0 and 1; left empty they give "wires":[[],[]].
// The id serves as the name too.
std::string movingNode(const std::string& id, const std::string& settings, const std::string& wires0 = "",
                       const std::string& wires1 = "")
{
    return R"({"id":")" + id + R"(","type":"moving_mean","name":")" + id + R"(","revision":"3",)" + settings +
           R"(,"wires":[[)" + wires0 + "],[" + wires1 + "]]}";
}

// The default id is the one that last() and received() look up, so a test with a single capture
// never has to name it.
std::string captureNode(const std::string& id = "cap")
{
    return R"({"id":")" + id + R"(","type":"capture","name":")" + id + R"(","wires":[]})";
}

// The last message the capture received on `input`, copied.
Captured last(uint8_t input = 0, const std::string& id = "cap")
{
    const std::vector<Captured> all = capturedOn(input, id);
    // back() on an empty vector is undefined, so with no message an empty Captured is returned.
    // Tests call received() first, so that a missing message fails there.
    return all.empty() ? Captured() : all.back();
}

// True for `n` messages or more. A test that needs an exact number must check the size itself, as
// DividerCountsEveryMessage does.
bool received(size_t n, uint8_t input = 0, const std::string& id = "cap")
{
    return waitFor([&] { return capturedOn(input, id).size() >= n; }, WAIT_MS);
}

class MovingMeanTest : public CaptureDeployTest
{
};

} // namespace

// Every case is a node of its own in one topology, so a single start covers them all. A null
// reason marks the settings that must be accepted.
TEST_F(MovingMeanTest, SettingsThatStopTheNode)
{
    struct Case {
        const char* id;
        std::string settings;
        const char* reason;
    };
    // 251 entries, one more than the maximum, named v0/o0 to v250/o250. The names all differ so
    // that the count is what stops the node, not a repeated output. The last entry closes the
    // array instead of adding a comma.
    std::string many = R"("items":[)";
    for (int i = 0; i < 251; ++i)
        many += item("Average", "v" + std::to_string(i), "o" + std::to_string(i)) + (i < 250 ? "," : "]");
    const Case cases[] = {
        {"ok", R"("items":[)" + item("Average", "x", "y") + "]", nullptr},
        {"twice", R"("items":[)" + item("Average", "a", "o") + "," + item("Range", "b", "o") + "]",
         "Configuration error: output variable 'o' is used twice."},
        // Without "varout" the input name is the output name, and checked.
        {"defaulted", R"("items":[)" + item("Average", "a", "b") + R"(,{"type":"Median","variable":"b"}])",
         "Configuration error: output variable 'b' is used twice."},
        {"many", many, "Configuration error: Maximum number of processed variables is reached (max 250)."},
        {"alltype", R"("applyall":true,"alltype":"Mode","allwindow":"10")",
         "Configuration error: Unknown process type"},
        {"incoherent", R"("webapp":true,"webappmin":"10","webappmax":"5","webappstep":"1","items":[])",
         "Configuration error: incoherent WebApp parameters"},
    };
    std::string topo = "[";
    for (const Case& c : cases)
        topo += movingNode(c.id, c.settings) + ",";
    // Turns the comma after the last node into the closing bracket. It relies on at least one
    // case: with none it would overwrite the opening bracket.
    topo.back() = ']';
    ASSERT_TRUE(start(topo));
    for (const Case& c : cases)
        expectSettingsOutcome(c.id, c.reason);
    // The 251st entry is refused, but the 250 before it stay in place.
    EXPECT_EQ(moving("many")->variables(), 250u);
}

TEST_F(MovingMeanTest, HeadingsAcrossNorth)
{
    const std::string items = R"("items":[)" + item("Average", "hdg", "avg") + "," +
                              item("Standard Deviation", "hdg2", "sd") + "," + item("Minimum", "hdg3", "min") +
                              "," + item("Variance", "hdg4", "var") + "," + item("Average", "awa", "awaAvg") + "," +
                              item("Maximum", "n", "nMax") + "]";
    ASSERT_TRUE(start("[" + tube("src", wire("mm", 0)) + "," + movingNode("mm", items, wire("cap", 0)) + "," +
                      captureNode() + "]"));
    // Deployment alone does not make the node operational; the first message does, as checked
    // below.
    EXPECT_NE(node("mm")->getState(), NodeBase::OPERATIONAL);
    // A value feeds one variable: the heading comes under four names.
    sendWithUnits("src", {{"hdg", NodeDataValue(350.0f), PhysicalUnit::ANGULAR_DEGREES_360},
                       {"hdg2", NodeDataValue(350.0f), PhysicalUnit::ANGULAR_DEGREES_360},
                       {"hdg3", NodeDataValue(350.0f), PhysicalUnit::ANGULAR_DEGREES_360},
                       {"hdg4", NodeDataValue(350.0f), PhysicalUnit::ANGULAR_DEGREES_360},
                       {"awa", NodeDataValue(170.0f), PhysicalUnit::ANGULAR_DEGREES_180},
                       {"n", NodeDataValue(1), PhysicalUnit::VOLTS}});
    ASSERT_TRUE(received(1));
    EXPECT_EQ(node("mm")->getState(), NodeBase::OPERATIONAL);
    EXPECT_EQ(node("mm")->getStateReason(), "");
    sendWithUnits("src", {{"hdg", NodeDataValue(10.0f), PhysicalUnit::ANGULAR_DEGREES_360},
                       {"hdg2", NodeDataValue(10.0f), PhysicalUnit::ANGULAR_DEGREES_360},
                       {"hdg3", NodeDataValue(10.0f), PhysicalUnit::ANGULAR_DEGREES_360},
                       {"hdg4", NodeDataValue(10.0f), PhysicalUnit::ANGULAR_DEGREES_360},
                       {"awa", NodeDataValue(-170.0f), PhysicalUnit::ANGULAR_DEGREES_180},
                       {"n", NodeDataValue(3), PhysicalUnit::VOLTS}});
    ASSERT_TRUE(received(2));
    const Captured c = last();
    // 350 and 370: the mean 360 is shown as 0.
    EXPECT_NEAR(c.number("avg"), 0, 1e-4);
    EXPECT_EQ(c.units.at("avg"), PhysicalUnit::ANGULAR_DEGREES_360);
    // Around the mean of 360 the samples 350 and 370 each deviate by 10. Dividing by the number of
    // samples gives a variance of (100 + 100) / 2 = 100 and a deviation of 10; dividing by n - 1
    // would give 200.
    EXPECT_NEAR(c.number("sd"), 10, 1e-4);
    // A spread is a difference of angles, not a direction, so its unit is plain degrees and it is
    // not folded into 0 to 360.
    EXPECT_EQ(c.units.at("sd"), PhysicalUnit::ANGULAR_DEGREES);
    EXPECT_NEAR(c.number("var"), 100, 1e-3);
    EXPECT_EQ(c.units.at("var"), PhysicalUnit::ANGULAR_DEGREES);
    // No unwrapping for the minimum.
    EXPECT_EQ(c.number("min"), 10);
    // 170 and 190: 180 is shown in [-180, 180).
    EXPECT_NEAR(c.number("awaAvg"), -180, 1e-4);
    EXPECT_EQ(c.number("nMax"), 3);
    // The input was an integer, yet the result is a Float; the unit is the input's.
    EXPECT_EQ(c.types.at("nMax"), DataValue::Float);
    EXPECT_EQ(c.units.at("nMax"), PhysicalUnit::VOLTS);
}

TEST_F(MovingMeanTest, NanIsNeitherSampledNorPassed)
{
    // "through" sends the incoming values along with the results, so the capture shows which
    // inputs were let past.
    const std::string items = R"("through":true,"items":[)" + item("Maximum", "x", "xMax") + "]";
    ASSERT_TRUE(start("[" + tube("src", wire("mm", 0)) + "," + movingNode("mm", items, wire("cap", 0)) + "," +
                      captureNode() + "]"));
    sendWithUnits("src", {{"x", NodeDataValue(2.0f), PhysicalUnit::UNSET}, {"other", NodeDataValue(1.0f), PhysicalUnit::UNSET}});
    ASSERT_TRUE(received(1));
    sendWithUnits("src", {{"x", NodeDataValue(NAN), PhysicalUnit::UNSET},
                       {"y", NodeDataValue(NAN), PhysicalUnit::UNSET},
                       {"flag", NodeDataValue(true), PhysicalUnit::UNSET}});
    ASSERT_TRUE(received(2));
    const Captured c = last();
    // The 2 of the first message is still the only sample, and the maximum sent with the second
    // message comes from it.
    EXPECT_EQ(moving("mm")->samples(0), 1u);
    EXPECT_EQ(c.number("xMax"), 2);
    EXPECT_FALSE(c.has("x"));
    EXPECT_FALSE(c.has("y"));
    EXPECT_EQ(c.number("flag"), 1);
}

TEST_F(MovingMeanTest, ApplyAllCreatesWithoutSamplingAndClampsThePercentile)
{
    const std::string settings =
        R"("applyall":true,"alltype":"Percentile","allpercentile":"150","allautosuffix":true,"allwindow":"100")";
    const std::string items = R"("items":[)" + item("Percentile", "x", "p", "1000", R"(,"percentile":"-5")") + "]";
    ASSERT_TRUE(start("[" + tube("src", wire("all", 0) + "," + wire("mm", 0)) + "," +
                      movingNode("all", settings, wire("cap", 0)) + "," + movingNode("mm", items, wire("cap2", 0)) +
                      "," + captureNode() + "," + captureNode("cap2") + "]"));
    EXPECT_TRUE(logged("all: allpercentile '150' is outside 0 to 100, 100 is used")) << log();
    EXPECT_TRUE(logged("mm: percentile '-5' is outside 0 to 100, 0 is used")) << log();
    // The first value only makes the variable: nothing to send yet.
    sendOne("src", "x", 5.0f);
    ASSERT_TRUE(received(1, 0, "cap2"));
    // "all" takes the value on its own thread, maybe after "mm".
    ASSERT_TRUE(waitFor([] { return moving("all")->variables() == 1u; }, WAIT_MS));
    // The value that creates a variable is not sampled, unlike in "mm", where the item exists from
    // the start and 5 already counts.
    EXPECT_EQ(moving("all")->samples(0), 0u);
    EXPECT_EQ(capture("cap")->count(), 0u);
    for (float v : {3.0f, 9.0f, 1.0f})
        sendOne("src", "x", v);
    // Three messages here and four on "cap2": "all" holds 3, 9 and 1, while "mm" also holds 5. The
    // output name carries the percentile in use, hence "x_100%" and not "x_150%".
    ASSERT_TRUE(received(3));
    ASSERT_TRUE(received(4, 0, "cap2"));
    // Clamped to 100 and 0: the largest and the smallest, never past the ends.
    EXPECT_EQ(last().number("x_100%"), 9);
    EXPECT_EQ(last(0, "cap2").number("p"), 1);
}

TEST_F(MovingMeanTest, WindowsFromInputsDashboardAndReset)
{
    // Both nodes get the same two items: index 0 is "a" with a window of 30, index 1 is "b" with
    // 40. Input 1 sets the window of index 0 and input 2 that of index 1.
    const std::string two = item("Average", "a", "A", "30") + "," + item("Median", "b", "B", "40");
    ASSERT_TRUE(start("[" + tube("dynA", wire("web", 1)) + "," + tube("dynB", wire("plain", 2)) + "," +
                      tube("rst", wire("web", 3) + "," + wire("plain", 3)) + "," +
                      movingNode("web", R"("dynamic":true,"webapp":true,"exportparam":true,"items":[)" + two + "]",
                                 "", wire("cap", 1)) +
                      "," + movingNode("plain", R"("dynamic":true,"items":[)" + two + "]") + "," + captureNode() +
                      "]"));
    // The reset input comes after the data input 0 and one window input per item, so two items put
    // it at 3. Another item would move it, and the "rst" wires with it.
    EXPECT_EQ(moving("web")->resetInput(), 3);
    UcDataValue* ucA = moving("web")->findUcDataValue("A(s)");
    ASSERT_NE(ucA, nullptr);
    EXPECT_EQ(ucA->asInteger(), 30);
    const Json::Value j = ucA->toJson(false);
    EXPECT_EQ(j["min"].asInt(), 1);
    EXPECT_EQ(j["max"].asInt(), 1800);

    // With the dashboard: 0.4 s counts as 1 s, and the window follows at the refresh.
    sendOne("dynA", "w", 0.4f);
    ASSERT_TRUE(waitFor([&] { return ucA->asInteger() == 1; }, WAIT_MS));
    // Checked before refresh() on purpose: the dashboard value has changed, the window in use has
    // not.
    EXPECT_EQ(moving("web")->window(0), 30);
    refresh(node("web"));
    EXPECT_EQ(moving("web")->window(0), 1);
    // Exported on output 1 with the refresh.
    ASSERT_TRUE(received(1, 1));
    EXPECT_EQ(last(1).number("A(s)"), 1);
    EXPECT_EQ(last(1).number("B(s)"), 40);

    // Without it: at once, at least 1 ms; a text is ignored.
    sendOne("dynB", "w", 0.00001f);
    ASSERT_TRUE(waitFor([&] { return moving("plain")->window(1) == 0.001f; }, WAIT_MS));
    sendOne("dynB", "w", std::string("7"));
    sendOne("dynB", "w", 7);
    ASSERT_TRUE(waitFor([&] { return moving("plain")->window(1) == 7; }, WAIT_MS));

    // A Float on the reset input is refused; a rising edge restores the windows.
    sendOne("rst", "r", 1.0f);
    ASSERT_TRUE(waitFor([&] { return node("plain")->getState() == NodeBase::ERROR; }, WAIT_MS));
    EXPECT_EQ(node("plain")->getStateReason(), "Only boolean are allowed at Reset input");
    EXPECT_FALSE(node("plain")->isStatePermanent());
    // No false was sent before, and the refused Float does not count as a level, so this first
    // true is a rising edge. It reaches both nodes.
    sendOne("rst", "r", true);
    // In "plain" the window itself is back at once. In "web" only the dashboard value is, and the
    // window needs the refresh below.
    ASSERT_TRUE(waitFor([&] { return moving("plain")->window(1) == 40 && ucA->asInteger() == 30; }, WAIT_MS));
    refresh(node("web"));
    EXPECT_EQ(moving("web")->window(0), 30);
}

TEST_F(MovingMeanTest, DividerCountsEveryMessage)
{
    // Divider 2: a message with nothing to send still uses its turn.
    const std::string items = R"("divider":"2","items":[)" + item("Sum", "s", "bad") + "," +
                              item("Maximum", "x", "xMax") + "]";
    ASSERT_TRUE(start("[" + tube("src", wire("mm", 0)) + "," + movingNode("mm", items, wire("cap", 0)) + "," +
                      captureNode() + "]"));
    // "Sum" is no statistic of this kind: the entry is skipped.
    EXPECT_EQ(moving("mm")->variables(), 1u);
    // Five messages follow: x=1, s, x=2, x=3, x=0.5. The first, third and fifth are sent, with
    // maxima 1, 2 and 3. If the text on "s" did not use a turn, only x=1 and x=3 would go out.
    sendOne("src", "x", 1.0f);
    ASSERT_TRUE(received(1));
    sendOne("src", "s", std::string("text"));
    sendOne("src", "x", 2.0f);
    sendOne("src", "x", 3.0f);
    sendOne("src", "x", 0.5f);
    ASSERT_TRUE(received(3));
    // The message held back by the divider is sampled all the same: four values of "x" make four
    // samples.
    ASSERT_TRUE(waitFor([&] { return moving("mm")->samples(0) == 4; }, WAIT_MS));
    const std::vector<Captured> c = capturedOn(0);
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[1].number("xMax"), 2);
    EXPECT_EQ(c[2].number("xMax"), 3);
}

TEST_F(MovingMeanTest, TooManySamplesWarns)
{
    // The windows are far longer than the test, so no sample expires and the counts depend on
    // feed() alone.
    const std::string items =
        R"("items":[)" + item("Average", "a", "A", "100000") + "," + item("Median", "b", "B", "100000") + "]";
    ASSERT_TRUE(start("[" + movingNode("mm", items) + "]"));
    Node* n = node("mm");
    NodeData msg;
    auto feed = [&](int count) {
        // onInput is called directly from the test's thread, so the node's mutex is taken here.
        // The state can then be read right after feed(), without waiting.
        MutexLock lock(*n->getNodeMutex());
        for (int i = 0; i < count; ++i) {
            msg["a"] = float(i);
            msg["b"] = float(i % 17);
            n->onInput(&msg, 0, 0);
        }
    };
    // 15000 samples in each of two variables, 30000 in all, are still accepted. One more message
    // makes 30002 and brings the warning.
    feed(15000);
    EXPECT_EQ(n->getState(), NodeBase::OPERATIONAL);
    feed(1);
    EXPECT_EQ(n->getState(), NodeBase::WARNING);
    EXPECT_EQ(n->getStateReason(), "Too many samples: reduce Window, data stream frequency or variables number");
    EXPECT_FALSE(n->isStatePermanent());
    // The warning does not stop the sampling: the message that raised it was stored too.
    EXPECT_EQ(moving("mm")->samples(1), 15001u);
}
