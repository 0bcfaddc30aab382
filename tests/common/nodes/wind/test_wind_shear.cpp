// "wind_shear" deployed from a topology, its outputs and sentences caught by
// a capture node: the shear, the MWV and MWD texts, the pattern of sentences
// over good and failing messages, and its errors.
#include "WindTestEnv.h"

#include "../CaptureDeployTest.h"
#include "nodes/wind/NodeWindShear.h"
#include "tests/common/support/TestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

using namespace deploytest;
using namespace windtest;
using nodetest::capturedOn;
using nodetest::CaptureDeployTest;
using testsupport::waitFor;

namespace {

// Shared by the shear nodes in these tests: each setting on the left names the message value to
// read, so a message carrying "twa" supplies Angle. The text has no trailing comma; a test that
// appends its own settings adds one first.
const std::string NAMES = R"("Angle":"twa","Speed":"tws","Direction":"twd","Altitude":"alt",
    "AltitudeRatio":"ratio","Roughness":"rough","WindShearRate":"rate")";
// Output 0 to input 0 and output 1 to input 1 of the capture `cap`.
std::string toCapture(const std::string& cap)
{
    // The outer array is indexed by output, so its first list belongs to output 0. Keeping results
    // and sentences on separate inputs lets capturedOn(0, cap) and capturedOn(1, cap) count them
    // apart.
    return R"([[{"node":")" + cap + R"(","targetPort":0}],[{"node":")" + cap + R"(","targetPort":1}]])";
}
std::string captureNode(const std::string& id)
{
    // The id doubles as the name, so a test can use one string both to wire the capture and to
    // look up what it caught.
    return R"({"id":")" + id + R"(","type":"capture","name":")" + id + R"("})";
}

Step windMsg(float angle, float speed, float direction)
{
    // The leading 0 is the input number. Steps with another number, written out in the cases
    // below, reach the gradient, shear rate and unsupported inputs.
    return {0, {num("twa", angle), num("tws", speed), num("twd", direction)}};
}

// The fields of a sentence line "$body*hh" whose checksum is right; empty
// when the checksum is wrong or the line malformed.
std::vector<std::string> fields(const std::string& line)
{
    // The shortest line accepted is "$*hh" with 4 characters, and star + 3 == size demands exactly
    // two characters after the star. The '$' at index 0 also means that star is at least 1, so
    // line[star - 1] further down is a valid index.
    const size_t star = line.find('*');
    if (line.size() < 4 || line[0] != '$' || star == std::string::npos || star + 3 != line.size())
        return {};
    // The checksum is the XOR of the characters strictly between '$' and '*'. For a body "abc"
    // that is 0x61 ^ 0x62 ^ 0x63 = 0x60.
    unsigned check = 0;
    for (size_t i = 1; i < star; ++i)
        check ^= uint8_t(line[i]);
    if (strtoul(line.substr(star + 1).c_str(), nullptr, 16) != check)
        return {};
    std::vector<std::string> out;
    std::istringstream s(line.substr(1, star - 1));
    std::string f;
    while (std::getline(s, f, ','))
        out.push_back(f);
    // getline gives no last field when the text ends in a comma: "A,B," yields "A" and "B". The
    // empty field is added here so that the field count matches the commas.
    if (!line.empty() && line[star - 1] == ',')
        out.push_back("");
    return out;
}

// The two lines of a sentence text, each checked for its CR LF ending.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t from = 0;
    // Each line is cut before its CR LF, and the search resumes 2 characters later, behind the
    // pair. An empty text gives no lines at all.
    for (size_t at; (at = text.find("\r\n", from)) != std::string::npos; from = at + 2)
        out.push_back(text.substr(from, at - from));
    // Text left over after the last CR LF becomes an extra marked entry. It either upsets the line
    // count or, as it does not begin with '$', comes back empty from fields(), so a lost line
    // ending cannot pass unnoticed.
    if (from != text.size())
        out.push_back("(no CR LF) " + text.substr(from));
    return out;
}

// A node kind "state_probe": on each message it gets, it notes the input and
// the state of the node named by "watch" at that moment, as a downstream
// node or the web front would see it.
class StateProbeNode : public Node
{
public:
    explicit StateProbeNode(const Json::Value& v) : Node(v), m_watched(v["watch"].asString()) {}

    static void registerKind()
    {
        // The initialiser of a function's static runs once per process, so the kind is added to
        // the factory a single time however often tests call this.
        static const bool done = [] {
            NodeFactory::add("state_probe", [](const Json::Value& v) -> NodeBase* { return new StateProbeNode(v); });
            return true;
        }();
        (void)done;
    }

    void onInput(const NodeData*, uint8_t input, uint8_t) override
    {
        // The watched node is looked up by name on each message, and its state is read during
        // delivery. Reading it later, from the test's thread, could show a state set by a
        // following message. If the name finds no node, -1 is noted.
        const Node* watched = node(m_watched);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_seen.emplace_back(input, watched ? int(watched->getState()) : -1);
    }

    std::vector<std::pair<uint8_t, int>> seen()
    {
        // The list is copied under the lock, so a test can poll and walk its copy while onInput()
        // goes on appending.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }

private:
    const std::string m_watched;
    // Guards m_seen, which onInput() fills while a test polls seen().
    std::mutex m_mutex;
    // Pairs of input number and state in order of arrival; input 0 carries results and input 1
    // sentences when wired by toCapture().
    std::vector<std::pair<uint8_t, int>> m_seen;
};

} // namespace

// The expected text is written out in full to pin number formats, empty fields and checksums at
// once. Its two sentences take 29 and 33 characters with their CR LF, which makes the 62.
TEST(WindShearText, ChecksumAndTheWorkedText)
{
    EXPECT_EQ(NodeWindShear::checksum("abc"), 0x60);
    EXPECT_EQ(NodeWindShear::checksum(""), 0);
    const std::string text = NodeWindShear::sentences(45, 12.5f, 270);
    EXPECT_EQ(text, "$IIMWV,45.00,T,12.50,N,A*3C\r\n$IIMWD,270.0,T,,M,12.50,N,,M*47\r\n");
    EXPECT_EQ(text.size(), 62u);
}

// One node per case, one wind message each: the values on output 0 and the
// fields of the first result's two sentences.
TEST_F(CaptureDeployTest, WindShearOutputsAndSentences)
{
    // The floats are the values expected on output 0, the strings the same results as printed in
    // the sentences. They are kept apart because the two may differ: an angle of -177 on the
    // output reads "183.00" in MWV.
    struct Case {
        const char* what;
        const char* settings;
        Step wind;
        float angle, speed, direction;
        const char *mwvAngle, *speedText, *mwdDirection;
    };
    // Just under the float maximum of about 3.4028e38, so the speed is still finite but prints
    // with 39 digits before the point.
    const float BIG = 3.4e38f;
    // A manual shear is added to angle and direction alike: 178 + 5 = 183 leaves as -177, and 358
    // + 5 = 363 as 3. The sentences wrap again after rounding: 359.97 would print as 360.0 and
    // must read "0.0", and -0.004 becomes 359.996, which would print as 360.00 and must read
    // "0.00". The outputs keep the unrounded values.
    const Case cases[] = {
        {"worked example", "", windMsg(45, 12.5f, 270), 45, 12.5f, 270, "45.00", "12.50", "270.0"},
        {"manual shear 5", R"("ShearSource":"Manual","ManWindShear":"5")", windMsg(178, 10, 358), -177, 10, 3,
         "183.00", "10.00", "3.0"},
        {"negative shear", R"("ShearSource":"Manual","ManWindShear":"-10")", windMsg(5, 10, 5), -5, 10, 355,
         "355.00", "10.00", "355.0"},
        {"shear set but not chosen", R"("ManWindShear":"5")", windMsg(10, 10, 10), 10, 10, 10, "10.00", "10.00",
         "10.0"},
        {"a negative angle reads 0..360", "", windMsg(-30, 8, 90), -30, 8, 90, "330.00", "8.00", "90.0"},
        {"a direction below 0 is wrapped without shear", "", windMsg(20, 8, -10), 20, 8, 350, "20.00", "8.00",
         "350.0"},
        {"a direction that rounds to 360", "", windMsg(20, 8, 359.97f), 20, 8, 359.97f, "20.00", "8.00", "0.0"},
        {"an angle that rounds to 360", "", windMsg(-0.004f, 8, 0), -0.004f, 8, 0, "0.00", "8.00", "0.0"},
        {"whole numbers", "", {0, {whole("twa", 90), whole("tws", 12), whole("twd", 45)}}, 90, 12, 45, "90.00",
         "12.00", "45.0"},
        {"the largest speed", "", windMsg(10, BIG, 10), 10, BIG, 10, "10.00",
         "339999995214436424907732413799364296704.00", "10.0"},
        {"the largest negative speed", "", windMsg(10, -BIG, 10), 10, -BIG, 10, "10.00",
         "-339999995214436424907732413799364296704.00", "10.0"},
    };
    const size_t count = sizeof cases / sizeof cases[0];
    std::string topo = "[";
    // Case i gets its own pair of nodes, s<i> and c<i>, in one deployment, so that no case
    // inherits state or a sentence pattern from another.
    for (size_t i = 0; i < count; ++i) {
        const std::string id = "s" + std::to_string(i);
        // The comma before the case's settings is left out when they are empty, as the JSON object
        // would otherwise end in a comma.
        topo += (i ? "," : "") + stage(id, "wind_shear", NAMES + (*cases[i].settings ? "," : "") + cases[i].settings,
                                       toCapture("c" + std::to_string(i))) +
                "," + captureNode("c" + std::to_string(i));
    }
    ASSERT_TRUE(start(topo + "]"));
    for (size_t i = 0; i < count; ++i) {
        const Case& c = cases[i];
        const std::string id = "s" + std::to_string(i);
        const std::string cap = "c" + std::to_string(i);
        ASSERT_TRUE(windtest::apply(id, c.wind)) << c.what;
        // The captures fill asynchronously, hence the wait. One sentence is expected along with
        // one result because the first good result of a node carries a sentence.
        ASSERT_TRUE(waitFor([&] { return capturedOn(1, cap).size() == 1 && capturedOn(0, cap).size() == 1; }, 15000))
            << c.what;
        const nodetest::Captured values = capturedOn(0, cap)[0];
        // Angle and direction get a tolerance for float wrapping. The speed is compared exactly,
        // as the shear must pass it through unchanged, even near the float maximum.
        EXPECT_NEAR(values.number("Angle"), c.angle, 1e-3) << c.what;
        EXPECT_EQ(values.number("Speed"), c.speed) << c.what;
        EXPECT_NEAR(values.number("Direction"), c.direction, 1e-3) << c.what;
        EXPECT_EQ(node(id)->getState(), NodeBase::OPERATIONAL) << c.what;

        const std::string text = capturedOn(1, cap)[0].bytes["Sentence"];
        // 139 is the longest text the format can give: with a 6-character angle, a 5-character
        // direction and a 43-character speed (sign, 39 digits, point, 2 decimals) the sentences
        // take 68 and 71 characters.
        EXPECT_LE(text.size(), 139u) << c.what;
        const std::vector<std::string> both = lines(text);
        // A fatal check, since both[0] and both[1] are read next.
        ASSERT_EQ(both.size(), 2u) << c.what << ": " << text;
        const std::vector<std::string> mwv = fields(both[0]);
        const std::vector<std::string> mwd = fields(both[1]);
        // Comparing whole field lists checks the checksum too, because fields() returns an empty
        // list when it is wrong.
        EXPECT_EQ(mwv, (std::vector<std::string>{"IIMWV", c.mwvAngle, "T", c.speedText, "N", "A"}))
            << c.what << ": " << both[0];
        // The empty fields are part of the expectation: MWD has places for a magnetic direction
        // and a speed in metres per second, which stay blank while their unit letters remain.
        EXPECT_EQ(mwd, (std::vector<std::string>{"IIMWD", c.mwdDirection, "T", "", "M", c.speedText, "N", "", "M"}))
            << c.what << ": " << both[1];
    }
}

TEST_F(CaptureDeployTest, WindShearOutputsAtStart)
{
    // No message is sent in this test, so the checks see what the node sets up by itself: values
    // at 0 that already carry their units.
    ASSERT_TRUE(start("[" + stage("s", "wind_shear", NAMES, toCapture("c")) + "," + captureNode("c") + "]"));
    for (const auto& v : {std::make_pair("Angle", PhysicalUnit::ANGULAR_DEGREES_180),
                          std::make_pair("Speed", PhysicalUnit::NAUTICAL_KNOTS),
                          std::make_pair("Direction", PhysicalUnit::ANGULAR_DEGREES_360)}) {
        EXPECT_EQ(out("s", v.first), 0.0f) << v.first;
        EXPECT_EQ(node("s")->getOutput(0)->get(v.first).getUnit(), v.second) << v.first;
    }
    // The sentence value must already be of the opaque type with no bytes, so that a reader before
    // the first result finds an empty text rather than a number.
    const NodeDataValue& sentence = node("s")->getOutput(1)->get("Sentence");
    EXPECT_TRUE(sentence.isOpaque());
    EXPECT_EQ(sentence.opaqueSize(), 0u);
}

// Good results alternate sentence and no sentence; failing messages in
// between neither send nor move the pattern.
TEST_F(CaptureDeployTest, WindShearSentencesOnEveryOtherGoodResult)
{
    ASSERT_TRUE(start("[" + stage("s", "wind_shear", NAMES, toCapture("c")) + "," + captureNode("c") + "]"));
    // Lacks "twd", so the node has no Direction and the message must fail.
    const Step bad{0, {num("twa", 1), num("tws", 10)}};
    struct Item {
        Step step;
        bool good;
    };
    const Item items[] = {{windMsg(1, 10, 10), true},  {bad, false},        {windMsg(2, 10, 10), true},
                          {bad, false},                {bad, false},        {windMsg(3, 10, 10), true},
                          {windMsg(4, 10, 10), true},  {bad, false},        {windMsg(5, 10, 10), true}};
    size_t goods = 0;
    for (const Item& it : items) {
        ASSERT_TRUE(windtest::apply("s", it.step));
        goods += it.good;
        // Rounding up puts the sentences on the odd results: 1, 2, 3, 4, 5 good results give 1, 1,
        // 2, 2, 3 sentences. A failing message leaves goods, and with it the expected count, as it
        // was.
        const size_t sentences = (goods + 1) / 2;
        // The counts must match exactly. After a failing message this can hold at once, but a
        // stray send that arrives later would still make the next item's wait fail, as the list
        // ends with a good message.
        ASSERT_TRUE(waitFor([&] {
            return capturedOn(0, "c").size() == goods && capturedOn(1, "c").size() == sentences;
        }, 15000)) << goods;
        EXPECT_EQ(node("s")->getState(), it.good ? NodeBase::OPERATIONAL : NodeBase::ERROR);
    }
    EXPECT_EQ(node("s")->getStateReason(), "");
    // The first, third and fifth good results: angles 1, 3 and 5.
    const std::vector<nodetest::Captured> sent = capturedOn(1, "c");
    ASSERT_EQ(sent.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        const std::string text = sent[k].bytes.at("Sentence");
        const std::vector<std::string> mwv = fields(lines(text)[0]);
        // Stops before mwv[1] is read if the line was malformed, for which fields() gives an empty
        // list.
        ASSERT_GT(mwv.size(), 1u) << text;
        // The angle serves as a serial number: k = 0, 1, 2 must show 1.00, 3.00 and 5.00, which
        // proves which results carried the sentences and not just how many there were.
        EXPECT_EQ(mwv[1], std::to_string(2 * k + 1) + ".00") << text;
    }
}

// The node that gets a result or a sentence sees the shear OPERATIONAL, from
// the first result on and from a result right after a failing message.
TEST_F(CaptureDeployTest, WindShearResultsComeWithTheirState)
{
    // Must come before start(), since the topology names the kind "state_probe" and the factory
    // has to know it by then.
    StateProbeNode::registerKind();
    ASSERT_TRUE(start("[" + stage("s", "wind_shear", NAMES, toCapture("p")) +
                      R"(,{"id":"p","type":"state_probe","name":"p","watch":"s"}])"));
    auto* probe = dynamic_cast<StateProbeNode*>(node("p"));
    ASSERT_NE(probe, nullptr);
    const Step bad{0, {num("twa", 1), num("tws", 10)}};
    size_t goods = 0;
    for (int i = 0; i < 20; ++i) {
        // The first round skips the failing message to cover the very first result; the other 19
        // start from ERROR, where a state updated after the send would show up in the probe.
        if (i) {
            ASSERT_TRUE(windtest::apply("s", bad));
            ASSERT_EQ(node("s")->getState(), NodeBase::ERROR);
        }
        ASSERT_TRUE(windtest::apply("s", windMsg(float(i), 10, 10)));
        ++goods;
        // Every result and every other sentence reached the probe before
        // the next message can change the state.
        const size_t sends = goods + (goods + 1) / 2;
        // Waiting here keeps the next failing message from overtaking a delivery still under way,
        // which would make the probe note ERROR for a good result. After 3 rounds 3 + 2 = 5
        // messages are expected, after all 20 it is 30.
        ASSERT_TRUE(waitFor([&] { return probe->seen().size() == sends; }, 15000)) << probe->seen().size();
    }
    const std::vector<std::pair<uint8_t, int>> seen = probe->seen();
    for (size_t k = 0; k < seen.size(); ++k)
        EXPECT_EQ(seen[k].second, int(NodeBase::OPERATIONAL)) << "message " << k << " on input " << int(seen[k].first);
}

TEST_F(CaptureDeployTest, WindShearErrors)
{
    // The steps run in order on the case's own node, and the state and reason are checked after
    // the last one.
    struct Case {
        const char* what;
        const char* settings;
        std::vector<Step> steps;
        const char* reason; // null: OPERATIONAL
        bool permanent;
    };
    const float NaN = NAN;
    const float INF = INFINITY;
    // Text, NaN and infinite readings are reported with the same words as missing ones. The source
    // settings decide which inputs matter: with no gradient chosen, input 1 may carry anything. A
    // GradientSource of "x" is not refused; the good wind still ends OPERATIONAL. A manual shear
    // must be a number in full, so "5 deg" fails like "nan".
    const Case cases[] = {
        {"no angle", "", {{0, {num("tws", 10), num("twd", 10)}}}, "!!! No Angle data !!!", false},
        {"speed as text", "", {{0, {num("twa", 1), text("tws", "fast"), num("twd", 10)}}}, "!!! No Speed data !!!",
         false},
        {"NaN direction", "", {windMsg(1, 10, NaN)}, "!!! No Direction data !!!", false},
        {"infinite speed", "", {windMsg(1, INF, 10)}, "!!! No Speed data !!!", false},
        {"shear measured outside", R"("ShearSource":"External measurement")", {windMsg(1, 10, 10)},
         "!!! In Construction, choose another source !!!", false},
        {"a gradient model", R"("GradientSource":"Manual")", {windMsg(1, 10, 10)},
         "!!! In Construction, choose another source !!!", false},
        {"no altitude for the gradient", R"("GradientSource":"Open sea model")", {{1, {num("ratio", 1)}}},
         "!!! No Altitude data !!!", false},
        {"no altitude ratio for the gradient", R"("GradientSource":"Near-shore model")", {{1, {num("alt", 10)}}},
         "!!! No AltitudeRatio data !!!", false},
        {"gradient inputs unused without a gradient", "", {windMsg(1, 10, 10), {1, {num("other", 1)}}}, nullptr, false},
        {"no shear rate", R"("ShearSource":"External measurement")", {{2, {num("rough", 1)}}},
         "!!! No WindShearRate data !!!", false},
        {"no roughness", R"("GradientSource":"External measurement")", {{2, {num("rate", 1)}}},
         "!!! No Roughness data !!!", false},
        {"an ERROR ends with the next good wind", R"("GradientSource":"x")",
         {windMsg(1, 10, 10), {3, {num("other", 1)}}, windMsg(1, 10, 10)}, nullptr, false},
        {"input 3", "", {windMsg(1, 10, 10), {3, {num("other", 1)}}}, "!!! Under construction, select other settings !!!", false},
        {"a shear that is not a number", R"("ShearSource":"Manual","ManWindShear":"nan")", {windMsg(1, 10, 10)},
         "Configuration error: \"ManWindShear\" is not a finite number", true},
        {"a shear that is junk", R"("ShearSource":"Manual","ManWindShear":"5 deg")", {windMsg(1, 10, 10)},
         "Configuration error: \"ManWindShear\" is not a finite number", true},
    };
    const size_t count = sizeof cases / sizeof cases[0];
    std::string topo = "[";
    for (size_t i = 0; i < count; ++i)
        topo += (i ? "," : "") +
                stage("s" + std::to_string(i), "wind_shear", NAMES + (*cases[i].settings ? "," : "") + cases[i].settings,
                      toCapture("c" + std::to_string(i))) +
                "," + captureNode("c" + std::to_string(i));
    ASSERT_TRUE(start(topo + "]"));
    for (size_t i = 0; i < count; ++i) {
        const Case& c = cases[i];
        const std::string id = "s" + std::to_string(i);
        size_t goods = 0;
        // A node in a permanent ERROR takes no messages.
        for (const Step& step : c.permanent ? std::vector<Step>() : c.steps) {
            ASSERT_TRUE(windtest::apply(id, step)) << c.what;
            // Overwritten at each step, so it ends as the node's total of sends; it stays 0 for a
            // permanent ERROR, where the loop has no steps.
            goods = windNode(id)->counts().sends;
        }
        Node* n = node(id);
        EXPECT_EQ(n->getState(), c.reason ? NodeBase::ERROR : NodeBase::OPERATIONAL) << c.what;
        EXPECT_EQ(n->getStateReason(), c.reason ? c.reason : "") << c.what;
        EXPECT_EQ(n->isStatePermanent(), c.permanent) << c.what;
        // Limited to cases of one step, because a longer one begins with a good wind whose result
        // is rightly sent before the error.
        if (c.reason && c.steps.size() == 1) {
            EXPECT_EQ(goods, 0u) << c.what;
        }
    }
}
