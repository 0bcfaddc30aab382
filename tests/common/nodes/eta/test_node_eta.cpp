// The "eta" node deployed behind a tube that hands it CAN frames as a
// "canbus in" node does; each configured element's output goes to the
// capture input of the same number.

#include "../CanDeviceTest.h"
#include "nodes/NodeDataValueAdd.h"
#include "nodes/eta/NodeEta.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace nodetest;

namespace {

// The tests OR a module number into the low bits of these identifiers: CURRENT | 5 comes from
// module 5, the "multid" that VARIABLES gives the node.
constexpr canid_t CURRENT = NodeEta::CURRENTFRAME;
constexpr canid_t ANALOG = NodeEta::ANALOGFRAME;
constexpr canid_t STATUS = NodeEta::DIGSTATUSOFMEMFLAG;

// Elements, in output order: 0 current8 id 3, 1 current25 id 4 "pump",
// 2 analog010 id 5, 3 current1 id 49 (group 2 bit 0), 4 current1 id 0
// "bilge" (group 1 bit 47), 5 without id, 6 current1 without "const",
// 7 an unknown type, 8 current1 id 1 (group 1 bit 0).
const char* const VARIABLES = R"("multid":"5","variables":[
    {"id":"3","type":"current8"},
    {"id":"4","type":"current25","name":"pump"},
    {"id":"5","type":"analog010"},
    {"id":"49","type":"current1","const":"0.5"},
    {"id":"0","type":"current1","const":"2","name":"bilge"},
    {"type":"current8"},
    {"id":"7","type":"current1"},
    {"id":"9","type":"bogus"},
    {"id":"1","type":"current1","const":"1.25"}])";
// Must equal the number of elements in VARIABLES. Elements that publish nothing (5, 6 and 7) are
// counted too, so that an element's index, its output and its capture input stay the same number.
constexpr int OUTPUTS = 9;

class EtaTest : public CanDeviceTest
{
protected:
    void SetUp() override
    {
        CanDeviceTest::SetUp();
        std::string wires;
        // Output 3, for example, becomes [{"node":"cap","targetPort":3}], so one capture node can
        // tell the outputs apart by input number.
        for (int o = 0; o < OUTPUTS; ++o)
            wires += std::string(o ? "," : "") + R"([{"node":"cap","targetPort":)" + std::to_string(o) + "}]";
        ASSERT_TRUE(start(R"([{"id":"cap","type":"capture","name":"cap","wires":[[]]},
            {"id":"src","type":"tube","name":"src","wires":[[{"node":"dev","targetPort":0}]]},
            {"id":"dev","type":"eta","name":"dev",)" + std::string(VARIABLES) + R"(,"wires":[)" + wires + "]}]"))
            << log();
    }
    // Counts over all capture inputs, so a message on an unexpected output also changes it.
    size_t total() { return capture("cap")->captured().size(); }
    // Feeds one frame and waits for the node to publish `outputs` messages
    // more (0: checks that it published none, behind a frame that does).
    void expectPublishes(canid_t id, const std::vector<uint8_t>& data, size_t outputs)
    {
        // Taken before the feed; read afterwards, it could already include the message being
        // waited for.
        const size_t before = total();
        feed(id, data);
        if (outputs == 0) {
            // This marker frame for id 3 publishes once, on output 0. It relies on frames being
            // handled in order: when its message arrives the frame under test has been dealt with,
            // so no fixed delay is needed.
            feed(CURRENT | 5, {3, 0, 0, 0, 0, 0, 0, 0});
            ASSERT_TRUE(testsupport::waitFor([&] { return total() == before + 1; }));
            EXPECT_EQ(capture("cap")->captured().back().input, 0);
            return;
        }
        ASSERT_TRUE(testsupport::waitFor([&] { return total() >= before + outputs; }));
    }
    // The input must already have received a message, since back() of an empty vector is
    // undefined; call it after expectPublishes.
    Captured last(uint8_t input) { return capturedOn(input).back(); }
};

} // namespace

TEST(EtaStatusBits, GroupAndBitOfEachId)
{
    // Each group holds 48 ids: group (id - 1) / 48 + 1, bit (id - 1) % 48. For 255 that is 254 /
    // 48 + 1 = 6 and 254 % 48 = 14. Id 0 falls outside the formula and shares bit 47 of group 1
    // with id 48.
    struct Case {
        uint8_t id, group, bit;
    } cases[] = {{1, 1, 0}, {48, 1, 47}, {0, 1, 47}, {49, 2, 0}, {96, 2, 47}, {97, 3, 0}, {255, 6, 14}};
    for (const Case& c : cases) {
        EXPECT_EQ(NodeEta::statusGroup(c.id), c.group) << int(c.id);
        // The 1 is widened before the shift, as bit 47 does not fit a 32-bit int; int(c.id) makes
        // a failure print the id as a number, not as a character.
        EXPECT_EQ(NodeEta::statusMask(c.id), uint64_t(1) << c.bit) << int(c.id);
    }
}

TEST_F(EtaTest, MeasuredAndAnalogFramesGiveTheirShareOfFullScale)
{
    EXPECT_EQ(device()->getState(), NodeBase::STARTED);
    // Bytes 4 to 7 are a big-endian fraction of 2^32: 0x40 in byte 4 is a quarter, which gives 7.5
    // of 30 A for current25 and 2.5 of 10 V for analog010. Bytes 2 and 3 do not count, as the 9s
    // show. An element without a name is called by its kind and id, as in "current3".
    struct Case {
        canid_t id;
        std::vector<uint8_t> data;
        uint8_t output;
        const char* name;
        float value;
        PhysicalUnit::UNIT unit;
    } cases[] = {
        {CURRENT | 5, {3, 0, 9, 9, 0x80, 0, 0, 0}, 0, "current3", 5.0f, PhysicalUnit::AMPERES},
        // Single precision rounds 2^32 - 1 up to 2^32: full scale.
        {CURRENT | 5, {3, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, 0, "current3", 10.0f, PhysicalUnit::AMPERES},
        {CURRENT | 5, {4, 0, 0, 0, 0x40, 0, 0, 0}, 1, "pump", 7.5f, PhysicalUnit::AMPERES},
        {ANALOG | 5, {5, 0, 0, 0, 0x40, 0, 0, 0}, 2, "analog5", 2.5f, PhysicalUnit::VOLTS},
        {ANALOG | 5, {5, 0, 0, 0, 0, 0, 0, 0}, 2, "analog5", 0.0f, PhysicalUnit::VOLTS},
    };
    for (const Case& c : cases) {
        expectPublishes(c.id, c.data, 1);
        const Captured got = last(c.output);
        EXPECT_FLOAT_EQ(got.number(c.name), c.value) << c.name;
        EXPECT_EQ(got.types.at(c.name), DataValue::Float);
        EXPECT_EQ(got.units.at(c.name), c.unit);
    }
    EXPECT_EQ(device()->getState(), NodeBase::OPERATIONAL);
    NodeDataValueAdd* add = (*device()->getOutput(1))["pump"].getAdd();
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add->getDevicePreferedDecimals(), 3);
}

TEST_F(EtaTest, StatusFramesFollowTheirGroupsBits)
{
    // Group 2, bit 0 set: id 49 carries its constant.
    expectPublishes(STATUS | 5, {2, 0, 0x01, 0, 0, 0, 0, 0}, 1);
    EXPECT_FLOAT_EQ(last(3).number("analog49"), 0.5f);
    EXPECT_EQ(last(3).units.at("analog49"), PhysicalUnit::AMPERES);
    // All bits but bit 0 are set, so id 49 publishes 0: a clear bit is a value to send, not
    // silence, and its neighbours have no influence.
    expectPublishes(STATUS | 5, {2, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 1);
    EXPECT_FLOAT_EQ(last(3).number("analog49"), 0.0f);

    // Group 1: id 0 is bit 47 (the top bit of byte 7), id 1 bit 0; both
    // published, whatever else the field holds.
    expectPublishes(STATUS | 5, {1, 0xAA, 0x00, 0, 0, 0, 0, 0x80}, 2);
    // Bit 47 is byte 7's top bit because the field starts at byte 2: (7 - 2) * 8 + 7. The 0xAA in
    // byte 1 does not drop a status frame, whereas a measured frame needs 0 there.
    EXPECT_FLOAT_EQ(last(4).number("bilge"), 2.0f);
    EXPECT_FLOAT_EQ(last(8).number("analog1"), 0.0f);
    // The opposite pattern: 0x7F in byte 7 clears bit 47 and 0x01 in byte 2 sets bit 0, so the two
    // ids swap between zero and their constants.
    expectPublishes(STATUS | 5, {1, 0, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 2);
    EXPECT_FLOAT_EQ(last(4).number("bilge"), 0.0f);
    EXPECT_FLOAT_EQ(last(8).number("analog1"), 1.25f);
    // Id 7 belongs to group 1 (bit 6), so both group 1 frames would have made it publish had the
    // element been accepted.
    EXPECT_TRUE(capturedOn(6).empty()) << "current1 without const";
    EXPECT_TRUE(capturedOn(5).empty() && capturedOn(7).empty());
    // The 7 in the log text is the element's index in "variables"; its id is 9.
    EXPECT_NE(log().find("UNKNOWN ETA Output type 7 : bogus"), std::string::npos) << log();
}

TEST_F(EtaTest, FramesOfOtherModulesShapesAndIdsAreDropped)
{
    // Apart from the status case, each entry is the frame that publishes for id 3 with a single
    // thing changed, so the drop can be put down to that change.
    struct Case {
        const char* why;
        canid_t id;
        std::vector<uint8_t> data;
    } cases[] = {
        {"another module", CURRENT | 6, {3, 0, 0, 0, 0x80, 0, 0, 0}},
        {"no module number", CURRENT, {3, 0, 0, 0, 0x80, 0, 0, 0}},
        {"byte 1 not zero", CURRENT | 5, {3, 1, 0, 0, 0x80, 0, 0, 0}},
        {"seven bytes", CURRENT | 5, {3, 0, 0, 0, 0x80, 0, 0}},
        {"unknown id", CURRENT | 5, {8, 0, 0, 0, 0x80, 0, 0, 0}},
        {"analog id on a current frame", CURRENT | 5, {5, 0, 0, 0, 0x80, 0, 0, 0}},
        {"group above 6", STATUS | 5, {7, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"other identifier", 0x98FF3000 | 5, {3, 0, 0, 0, 0x80, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        expectPublishes(c.id, c.data, 0);
    }
}

TEST_F(EtaTest, AnInputWithoutAFrameIsAnErrorThatLaterFramesLeave)
{
    expectPublishes(CURRENT | 5, {3, 0, 0, 0, 0x80, 0, 0, 0}, 1);
    ASSERT_TRUE(stateIs(NodeBase::OPERATIONAL));
    feedValues([](NodeData& d) { d["x"] = 1.0f; });
    ASSERT_TRUE(stateIs(NodeBase::ERROR, "No CanFrame variable on input"));
    // A frame after another value is still found.
    const size_t before = total();
    feedValues([](NodeData& d) {
        d["x"] = 1.0f;
        d["can"] = CanDeviceTest::makeFrame(CURRENT | 5, {4, 0, 0, 0, 0x80, 0, 0, 0});
    });
    ASSERT_TRUE(testsupport::waitFor([&] { return total() == before + 1; }));
    EXPECT_FLOAT_EQ(last(1).number("pump"), 15.0f);
    EXPECT_EQ(device()->getState(), NodeBase::ERROR) << "set OPERATIONAL once only";
}

using EtaSettings = CaptureDeployTest;

// Uses the plain capture fixture because these nodes need their own settings, not the "dev" node
// that EtaTest deploys in SetUp.
TEST_F(EtaSettings, IdsAndModuleNumbersThatAreNoByteAreConfigurationErrors)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("multid":"5","variables":[{"id":"300","type":"current8"}])",
         R"(Configuration error: "id" is not a whole number from 0 to 255 (variable 0))"},
        {R"("multid":"five","variables":[])", R"(Configuration error: "multid")"},
        {R"("multid":"1","variables":[{"id":"2","type":"current1","const":"x"}])", R"(Configuration error: "const")"},
    };
    std::vector<std::string> settings;
    for (const auto& c : cases)
        settings.push_back(c.first);
    // The deployment itself succeeds; the faulty settings show only in the state of the nodes e0,
    // e1 and e2, one for each case.
    ASSERT_TRUE(start(captureEachTopology("eta", "e", settings, 1))) << log();
    for (size_t i = 0; i < cases.size(); ++i) {
        Node* n = deploytest::node("e" + std::to_string(i));
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->getState(), NodeBase::ERROR) << cases[i].first;
        // rfind from position 0 tests for a prefix, so the rest of the reason may vary.
        EXPECT_EQ(n->getStateReason().rfind(cases[i].second, 0), 0u) << n->getStateReason();
        EXPECT_TRUE(n->isStatePermanent());
    }
}
