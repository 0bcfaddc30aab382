// The "e-telltales" node with each output i wired to the capture's input i:
// PENON sentences through the real sentence parser, a table of telltales
// with a gap and more elements than the 50 slots.

#include "../CaptureDeployTest.h"
#include "corvane_test_paths.h"
#include "nmea0183_parser/nmea.h"
#include "nodes/penon/NodePenon.h"
#include "tests/common/support/NmeaSentence.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using namespace nodetest;
using deploytest::node;

namespace {

std::string penon(const std::string& id, int data)
{
    return nmeaSentence("PENON,1," + id + "," + std::to_string(data) + ",3.65,21.5,12,-3,498");
}

// `elements` as the "telltales" array, `outputs` outputs wired.
std::string topology(const std::string& elements, int outputs)
{
    std::string wires;
    for (int o = 0; o < outputs; ++o)
        wires += std::string(o ? "," : "") + R"([{"node":"cap","targetPort":)" + std::to_string(o) + "}]";
    return R"([{"id":"cap","type":"capture","name":"cap","wires":[[]]},
        {"id":"p","type":"e-telltales","name":"tt","telltales":[)" + elements + R"(],"wires":[)" + wires + "]}]";
}

class PenonNodeTest : public CaptureDeployTest
{
protected:
    void SetUp() override
    {
        CaptureDeployTest::SetUp();
        nmea_set_plugin_dir(NMEA_TEST_PLUGIN_DIR);
    }
    NodePenon* penonNode() { return dynamic_cast<NodePenon*>(node("p")); }
    void feed(const std::string& bytes, long sec = 1)
    {
        NodeData msg;
        msg["data"].setOpaque(bytes.data(), uint16_t(bytes.size()));
        msg["ts"] = timespec{sec, 0};
        penonNode()->onInput(&msg, 0, 0);
    }
};

} // namespace

TEST_F(PenonNodeTest, SlotsFollowTheElements)
{
    // 60 elements: element 2 lacks "b"; elements past the 50th are dropped.
    std::string elements = R"({"id":"T1","ax":"0.5","b":"-10"},{"id":"T2","ax":"1","b":"0"},{"id":"T3","ax":"1"},
                              {"id":"T4","ax":"2","b":"5"})";
    for (int i = 4; i < 60; ++i)
        elements += R"(,{"id":"E)" + std::to_string(i) + R"(","ax":"1","b":"0.25"})";
    ASSERT_TRUE(start(topology(elements, 60))) << log();
    NodePenon* p = penonNode();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->nbPenons(), 49);
    EXPECT_EQ(p->getState(), NodeBase::WARNING);
    EXPECT_EQ(p->getStateReason(), "Configuration error: more than 50 telltales");

    struct Case {
        std::string id;
        int data;
        int output; // -1: nothing sent
        float angle;
    };
    const std::vector<Case> cases = {
        {"T1", 40, 0, 10.0f},    {"T2", 190, 1, -170.0f}, {"T2", -190, 1, 170.0f}, {"T3", 5, -1, 0},
        {"T4", 10, 3, 25.0f},    {"E49", 7, 49, 7.25f},   {"E50", 7, -1, 0},       {"E59", 7, -1, 0},
        {"T", 7, -1, 0},         {"T11", 7, -1, 0},       {"", 7, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id + " " + std::to_string(c.data));
        capture()->clearCaptured();
        feed(penon(c.id, c.data) + penon("T1", 0));
        // The T1 sentence behind closes the case: sends of one node arrive in order.
        ASSERT_TRUE(testsupport::waitFor([&] { return capturedOn(0).size() == (c.output == 0 ? 2u : 1u); }));
        const std::vector<Captured> all = capture()->captured();
        ASSERT_EQ(all.size(), c.output < 0 ? 1u : 2u);
        if (c.output < 0)
            continue;
        const Captured& got = all[0];
        EXPECT_EQ(int(got.input), c.output);
        EXPECT_FLOAT_EQ(got.number("Angle"), c.angle);
        EXPECT_EQ(got.units.at("Angle"), PhysicalUnit::ANGULAR_DEGREES_180);
        EXPECT_EQ(got.texts.at("ID"), c.id);
        EXPECT_EQ(got.value("KLV_TS").asTimeStamp().tv_sec, 1);
    }
    // The configuration error stays.
    EXPECT_EQ(p->getState(), NodeBase::WARNING);
}

// A factor or offset that single precision cannot hold is a configuration
// error naming the telltale, whose slot stays empty.
TEST_F(PenonNodeTest, NumbersBeyondSinglePrecisionAreRefused)
{
    ASSERT_TRUE(start(topology(R"({"id":"T1","ax":"1","b":"0"},{"id":"T2","ax":"1e39","b":"0"})", 2))) << log();
    NodePenon* p = penonNode();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->nbPenons(), 1);
    EXPECT_EQ(p->getState(), NodeBase::ERROR);
    EXPECT_EQ(p->getStateReason(), "Configuration error: \"ax\" or \"b\" of telltale 2 is not a finite number");
}

// Ids are matched whole: telltales that share their first 10 characters
// are never taken for one another, a configured id longer than a sentence
// carries is a configuration error naming it, and a sentence's id longer
// than 10 characters is no telltale's.
TEST_F(PenonNodeTest, IdsAreMatchedWhole)
{
    ASSERT_TRUE(start(topology(R"({"id":"PORT_UPPER_1","ax":"1","b":"0"},{"id":"PORT_UPPER_2","ax":"2","b":"5"},
                                  {"id":"PORT_UP","ax":"1","b":"1"},{"id":"STARBOARD1","ax":"1","b":"2"})",
                               4)))
        << log();
    NodePenon* p = penonNode();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->nbPenons(), 2);
    EXPECT_EQ(p->getState(), NodeBase::ERROR);
    EXPECT_EQ(p->getStateReason(),
              "Configuration error: \"id\" of telltale 1 is longer than 10 characters: PORT_UPPER_1");
    EXPECT_NE(log().find("tt: Configuration error: \"id\" of telltale 2 is longer than 10 characters: PORT_UPPER_2"),
              std::string::npos)
        << log();
    const struct {
        const char* id;
        int output; // -1: nothing sent
        float angle;
    } cases[] = {
        {"PORT_UPPER_2", -1, 0}, {"PORT_UPPER_1", -1, 0}, {"PORT_UPPER", -1, 0}, {"PORT_UP", 2, 11.0f},
        {"PORT_UPP", -1, 0},     {"STARBOARD1", 3, 12.0f}, {"STARBOARD12", -1, 0}, {"STARBOARD", -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        capture()->clearCaptured();
        // The STARBOARD1 sentence behind closes the case.
        feed(penon(c.id, 10) + penon("STARBOARD1", 0));
        ASSERT_TRUE(testsupport::waitFor([&] { return capturedOn(3).size() == (c.output == 3 ? 2u : 1u); }));
        const std::vector<Captured> all = capture()->captured();
        ASSERT_EQ(all.size(), c.output < 0 ? 1u : 2u);
        if (c.output < 0)
            continue;
        EXPECT_EQ(int(all[0].input), c.output);
        EXPECT_FLOAT_EQ(all[0].number("Angle"), c.angle);
        EXPECT_EQ(all[0].texts.at("ID"), c.id);
    }
}

TEST_F(PenonNodeTest, SentenceWaitsForItsLineEnd)
{
    ASSERT_TRUE(start(topology(R"({"id":"T1","ax":"0.5","b":"-10"})", 1))) << log();
    const std::string s = penon("T1", 40);
    feed("xx" + s.substr(0, 12), 3);
    feed(s.substr(12, s.size() - 13), 4); // all but the "\n"
    EXPECT_EQ(capture()->count(), 0u);
    EXPECT_EQ(penonNode()->getState(), NodeBase::STARTED);
    feed("\n", 5);
    ASSERT_TRUE(testsupport::waitFor([&] { return capture()->count() == 1; }));
    EXPECT_EQ(capture()->captured()[0].value("KLV_TS").asTimeStamp().tv_sec, 3);
    EXPECT_EQ(penonNode()->frame()->buffered(), 0u);
    EXPECT_EQ(penonNode()->getState(), NodeBase::OPERATIONAL);
    // A bad checksum or a foreign sentence is dropped, the state kept.
    std::string bad = penon("T1", 41);
    bad[bad.size() - 3] = bad[bad.size() - 3] == '0' ? '1' : '0';
    feed(bad + "$GPZDA,1*00\r\n" + std::string(400, 'x') + "\r\n");
    EXPECT_EQ(penonNode()->frame()->buffered(), 0u);
    EXPECT_EQ(capture()->count(), 1u);
}

TEST_F(PenonNodeTest, EmptyTableRecognisesAndSendsNothing)
{
    ASSERT_TRUE(start(topology("", 1))) << log();
    feed(penon("T1", 40));
    EXPECT_EQ(penonNode()->getState(), NodeBase::OPERATIONAL);
    feed(penon("T1", 40));
    EXPECT_EQ(capture()->count(), 0u);
    NodeData empty;
    empty["x"] = 1;
    penonNode()->onInput(&empty, 0, 0);
    EXPECT_EQ(penonNode()->getState(), NodeBase::ERROR);
    EXPECT_EQ(penonNode()->getStateReason(), "No opaque variable on input");
}
