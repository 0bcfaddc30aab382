// The "freq_divider" node deployed from real topologies: which messages of
// each input leave, unchanged, on the output of the same number.
#include "../CaptureDeployTest.h"

#include "nodes/freq_divider/NodeFreqDivider.h"

using namespace deploytest;
using nodetest::Captured;
using nodetest::MessageCaptureNode;
using nodetest::capture;
using nodetest::capturedOn;
using nodetest::sendFrom;
using testsupport::waitFor;

namespace {

// The "seq" values that reached input `input` of the capture.
std::vector<int> seqs(uint8_t input)
{
    std::vector<int> out;
    for (const Captured& c : capture()->captured())
        if (c.input == input)
            out.push_back(int(c.number("seq")));
    return out;
}

class FreqDivider : public nodetest::CaptureDeployTest
{
protected:
    // Tubes "a" and "b" into inputs 0 and 1 of divider "fd" with `divider`,
    // whose outputs 0 and 1 go to inputs 0 and 1 of "cap".
    void startWith(const std::string& divider)
    {
        ASSERT_TRUE(deploy(R"([{"id":"a","type":"tube","name":"a","wires":[[{"node":"fd","targetPort":0}]]},
                   {"id":"b","type":"tube","name":"b","wires":[[{"node":"fd","targetPort":1}]]},
                   {"id":"fd","type":"freq_divider","name":"fd","revision":"99",)" +
                           divider + R"("wires":[[{"node":"cap","targetPort":0}],[{"node":"cap","targetPort":1}]]},
                   {"id":"cap","type":"capture","name":"cap"}])"));
        Deployer::getInstance()->start();
    }
    static void sendSeq(const char* from, int first, int last)
    {
        for (int i = first; i <= last; ++i)
            sendFrom(node(from), [i](NodeData& d) {
                d["seq"] = int32_t(i);
                d["speed"] = 4.5f;
                d["speed"].setUnit(PhysicalUnit::NAUTICAL_KNOTS);
                d["label"] = "port";
            });
    }
};

} // namespace

// N = 3: messages 1, 4 and 7 of input 0 leave on output 0, values, types and
// units as they came; input 1 counts on its own.
TEST_F(FreqDivider, EveryThirdMessagePerInput)
{
    startWith(R"("divider":"3",)");
    sendSeq("a", 1, 2);
    sendSeq("b", 1, 4);
    sendSeq("a", 3, 7);
    ASSERT_TRUE(waitFor([] { return seqs(0).size() == 3 && seqs(1).size() == 2; }));
    EXPECT_EQ(seqs(0), (std::vector<int>{1, 4, 7}));
    EXPECT_EQ(seqs(1), (std::vector<int>{1, 4}));
    Captured c = capture()->captured()[0];
    EXPECT_EQ(c.types["seq"], DataValue::Integer);
    EXPECT_EQ(c.number("speed"), 4.5f);
    EXPECT_EQ(c.units["speed"], PhysicalUnit::NAUTICAL_KNOTS);
    EXPECT_EQ(c.texts["label"], "port");
    EXPECT_EQ(node("fd")->getState(), NodeBase::OPERATIONAL);
}

// A divider of 1 forwards every message; 0, a negative, a text or none read
// as 1 (no division by zero).
TEST_F(FreqDivider, DividerOneAndTheDividersReadAsOne)
{
    const char* dividers[] = {R"("divider":"1",)", R"("divider":"0",)", R"("divider":0,)",
                              R"("divider":"-4",)", R"("divider":"many",)", ""};
    const size_t n = sizeof dividers / sizeof dividers[0];
    std::string topo = R"([{"id":"cap","type":"capture","name":"cap"},{"id":"a","type":"tube","name":"a","wires":[[)";
    for (size_t i = 0; i < n; ++i)
        topo += std::string(i ? "," : "") + R"({"node":"fd)" + std::to_string(i) + R"(","targetPort":0})";
    topo += "]]}";
    for (size_t i = 0; i < n; ++i)
        topo += R"(,{"id":"fd)" + std::to_string(i) + R"(","type":"freq_divider",)" + dividers[i] +
                R"("wires":[[{"node":"cap","targetPort":)" + std::to_string(i) + "}]]}";
    ASSERT_TRUE(deploy(topo + "]"));
    Deployer::getInstance()->start();
    sendSeq("a", 1, 5);
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(dynamic_cast<NodeFreqDivider*>(node("fd" + std::to_string(i)))->getDivider(), 1u) << dividers[i];
        ASSERT_TRUE(waitFor([i] { return seqs(uint8_t(i)).size() == 5; })) << dividers[i];
        EXPECT_EQ(seqs(uint8_t(i)), (std::vector<int>{1, 2, 3, 4, 5})) << dividers[i];
    }
}
