// The deprecated "min" and "max" nodes deployed: element-wise extremes of the
// messages of the last T seconds, positions compared only where both
// messages have one, values leaving after T, and the deprecation warning.
#include "../CaptureDeployTest.h"

#include <cmath>
#include <string>
#include <vector>

using namespace deploytest;
using namespace nodetest;
using testsupport::waitFor;

namespace {

std::string topology()
{
    return R"([{"id":"src","type":"tube","name":"src","wires":[[{"node":"max","targetPort":0},{"node":"min","targetPort":0}]]},
               {"id":"max","type":"max","name":"max","revision":"1","time_range":"5","wires":[[{"node":"capMax","targetPort":0}]]},
               {"id":"min","type":"min","name":"min","time_range":"5","wires":[[{"node":"capMin","targetPort":0}]]},
               {"id":"capMax","type":"capture","name":"capMax","wires":[]},
               {"id":"capMin","type":"capture","name":"capMin","wires":[]}])";
}

// Sends the values under the names a, b, c... and waits for both results.
void sendValues(const std::vector<float>& values, size_t n)
{
    sendFrom(node("src"), [&values](NodeData& out) {
        for (size_t i = 0; i < values.size(); ++i)
            out[std::string(1, char('a' + i))] = values[i];
        out["z"] = "text";
    });
    ASSERT_TRUE(waitFor([n] { return capture("capMax")->count() >= n && capture("capMin")->count() >= n; }, 20000));
}

Captured lastOf(const char* id)
{
    return capture(id)->captured().back();
}

} // namespace

TEST_F(CaptureDeployTest, MinAndMaxOverTheLastSeconds)
{
    ASSERT_TRUE(start(topology()));
    for (const char* id : {"max", "min"}) {
        EXPECT_EQ(node(id)->getState(), NodeBase::WARNING) << id;
        EXPECT_EQ(node(id)->getStateReason(), "DEPRECATED, replaced by MovingMean") << id;
    }
    sendValues({100, -100, 5}, 1);
    const uint64_t firstSeen = testsupport::nowMs();
    sendValues({1, 2, 6}, 2);
    EXPECT_EQ(lastOf("capMax").number("a"), 100);
    EXPECT_EQ(lastOf("capMax").number("b"), 2);
    EXPECT_EQ(lastOf("capMax").number("c"), 6);
    EXPECT_EQ(lastOf("capMin").number("a"), 1);
    EXPECT_EQ(lastOf("capMin").number("b"), -100);
    EXPECT_EQ(lastOf("capMin").number("c"), 5);
    // A shorter message: only the positions both have are compared, the
    // others of the output keep their last result.
    sendValues({50}, 3);
    EXPECT_EQ(lastOf("capMax").number("a"), 100);
    EXPECT_EQ(lastOf("capMax").number("c"), 6);
    EXPECT_EQ(lastOf("capMin").number("a"), 1);
    EXPECT_EQ(lastOf("capMax").texts.at("z"), "text");

    // Once the first message is more than 5 s old it has left both.
    ASSERT_TRUE(waitFor([firstSeen] { return testsupport::nowMs() - firstSeen > 5100; }, 20000));
    // (The later messages may have left too on a slow machine.)
    sendValues({3, 3, 3}, 4);
    const float maxA = lastOf("capMax").number("a");
    EXPECT_TRUE(maxA == 50 || maxA == 3) << maxA;
    // (The short message's text counted 0 at that position.)
    const float minB = lastOf("capMin").number("b");
    EXPECT_TRUE(minB == 0 || minB == 2 || minB == 3) << minB;
    for (const char* id : {"max", "min"})
        EXPECT_EQ(node(id)->getStateReason(), "DEPRECATED, replaced by MovingMean") << id;
}
