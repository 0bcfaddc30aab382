// The deprecated "average" node deployed: the mean of the last N messages by
// position, N = 1 and N = 0, infinite and NaN values that leave, the second
// wire, and the deprecation warning that stays.
#include "../CaptureDeployTest.h"

#include "utils/system/MutexAttr.h"

#include <cmath>
#include <string>
#include <vector>

using namespace deploytest;
using namespace nodetest;
using testsupport::waitFor;

namespace {

// With `secondWire`, a second tube feeds the same input.
std::string topology(const std::string& samples, bool secondWire = false)
{
    return R"([{"id":"src","type":"tube","name":"src","wires":[[{"node":"avg","targetPort":0}]]},
               {"id":"src2","type":"tube","name":"src2","wires":[[)" +
           std::string(secondWire ? R"({"node":"avg","targetPort":0})" : "") + R"(]]},
               {"id":"avg","type":"average","name":"avg","revision":"1","samples":")" +
           samples + R"(","wires":[[{"node":"cap","targetPort":0}]]},
               {"id":"cap","type":"capture","name":"cap","wires":[]}])";
}

void sendAB(const char* tube, float a, float b)
{
    sendFrom(node(tube), [a, b](NodeData& out) {
        out["a"] = a;
        out["b"] = b;
        out["s"] = "text";
    });
}

// Sends each pair and gives what the average sent for "a" and "b" after each.
std::vector<std::pair<float, float>> run(const std::vector<std::pair<float, float>>& in)
{
    std::vector<std::pair<float, float>> out;
    for (const auto& v : in) {
        sendAB("src", v.first, v.second);
        const size_t n = out.size() + 1;
        if (!waitFor([n] { return capture()->count() >= n; }, 20000))
            return out;
        const Captured c = capture()->captured().back();
        out.push_back({c.number("a"), c.number("b")});
    }
    return out;
}

void expectDeprecated()
{
    EXPECT_EQ(node("avg")->getState(), NodeBase::WARNING);
    EXPECT_EQ(node("avg")->getStateReason(), "DEPRECATED, replaced by MovingMean");
    EXPECT_TRUE(node("avg")->isStatePermanent());
}

} // namespace

TEST_F(CaptureDeployTest, AverageOfTheLastThreeMessages)
{
    ASSERT_TRUE(start(topology("3")));
    expectDeprecated();
    const auto got = run({{3, -1}, {6, INFINITY}, {9, 1}, {12, 2}, {15, 3}, {18, NAN}, {21, 4}, {24, 5}, {27, 6}});
    const std::vector<std::pair<float, float>> want = {
        {3, -1}, {4.5f, INFINITY}, {6, INFINITY}, {9, INFINITY}, {12, 2}, {15, NAN}, {18, NAN}, {21, NAN}, {24, 5}};
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_FLOAT_EQ(got[i].first, want[i].first) << i;
        if (std::isnan(want[i].second))
            EXPECT_TRUE(std::isnan(got[i].second)) << i;
        else
            EXPECT_FLOAT_EQ(got[i].second, want[i].second) << i;
    }
    // The text keeps what the first message put there.
    EXPECT_EQ(capture()->captured().back().texts.at("s"), "text");
    expectDeprecated();
}

TEST_F(CaptureDeployTest, AverageRefusesASecondWire)
{
    ASSERT_TRUE(start(topology("2", true)));
    // One of the two tubes took the second channel: its message is dropped,
    // and said in the log since the deprecation warning stays.
    sendAB("src", 1, 2);
    sendAB("src2", 3, 4);
    ASSERT_TRUE(waitFor([this] { return logged("avg: Configuration error: At least 2 wires are connected on input"); },
                        20000))
        << log();
    ASSERT_TRUE(waitFor([] { return capture()->count() >= 1; }, 20000));
    const Captured c = capture()->captured().back();
    EXPECT_TRUE((c.number("a") == 1 && c.number("b") == 2) || (c.number("a") == 3 && c.number("b") == 4));
    expectDeprecated();
}

TEST_F(CaptureDeployTest, AverageOfOneRepeatsEachMessage)
{
    ASSERT_TRUE(start(topology("1")));
    const auto got = run({{3, 1}, {-6, NAN}, {9, 2}});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].first, -6);
    EXPECT_TRUE(std::isnan(got[1].second));
    EXPECT_EQ(got[2].first, 9);
    EXPECT_EQ(got[2].second, 2);
}

TEST_F(CaptureDeployTest, AverageOfNoMessageSendsNothing)
{
    ASSERT_TRUE(start(topology("0")));
    // Straight through the node's input, under its mutex as its input thread
    // would: nothing is kept (output 0 stays empty) and nothing is sent.
    Node* n = node("avg");
    NodeData msg;
    msg["a"] = 1.0f;
    {
        MutexLock lock(*n->getNodeMutex());
        for (int i = 0; i < 3; ++i)
            n->onInput(&msg, 0, 0);
    }
    EXPECT_EQ(outSize("avg"), 0u);
    expectDeprecated();
}
