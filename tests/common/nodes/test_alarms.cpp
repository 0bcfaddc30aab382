/*
 * Exercises the alarm and warning latches of NodeData values. Settings, parsed from JSON or built
 * in code, are attached to a named value with updateAlarmInfo, and later assignments to that value
 * are compared with them. A value that reaches a limit sets a latch that shows on the value, on
 * its group and, for alarms, in process-wide counters, and is announced on stderr and in
 * Alarms.log. The latch goes through an acknowledgement, manual or automatic, or when the settings
 * are disabled or deleted. The tests therefore write an in-range value first, attach the settings,
 * and only then cross the limit.
 */
#include "ValueTestEnv.h"
#include "Configuration.h"
#include "nodes/AlarmInfo.h"
#include "nodes/Deployer.h"
#include "nodes/Node.h"
#include "nodes/NodeBase.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeData.h"
#include "nodes/NodeDataValueAdd.h"
#include "tests/common/support/JsonText.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <json/json.h>
#include <sstream>

using ::testing::EndsWith;
using ::testing::HasSubstr;

namespace {

inline constexpr auto& parse = testsupport::parseJson;

// A file that cannot be opened reads as empty text, so callers cannot tell a missing log from an
// empty one.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sets the high alarm alone, so a test built on it has one limit to cross; unless told otherwise
// the alarm is S1 and waits for a manual acknowledgement.
AlarmInfo highAlarm(float at, AlarmInfo::SEVERITY severity = AlarmInfo::S1, bool autoAck = false)
{
    AlarmInfo info;
    info.setSeverity(severity);
    info.setHighAlarm(at);
    info.setAutoAck(autoAck);
    return info;
}

} // namespace

TEST(AlarmInfo, JsonReadAndWrite)
{
    // The output is compared as exact text: jsoncpp keeps object members sorted by key, and toJson
    // adds autoAck and enabled even when the input omits them. A severity of 0 or a refused one
    // writes null, although aHigh is present.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {R"({"severity": 3, "aHigh": 10, "wLow": -1})",
         R"({"aHigh":10.0,"autoAck":false,"enabled":true,"severity":3,"wLow":-1.0})"},
        {R"({"severity": 0, "aHigh": 10})", "null"},
        {R"({"severity": 12, "enabled": false, "autoAck": true})", R"({"autoAck":true,"enabled":false,"severity":12})"},
        // The per-severity counters stop at 12: larger, negative or textual severities are refused.
        {R"({"severity": 13, "aHigh": 1})", "null"},
        {R"({"severity": -2, "aHigh": 1})", "null"},
        {R"({"severity": "high", "aHigh": "x"})", "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        AlarmInfo info{parse(c.in)};
        // FastWriter ends its text with a newline, which the expected strings leave out.
        EXPECT_EQ(Json::FastWriter().write(info.toJson()), std::string(c.out) + "\n");
    }
    AlarmInfo direct;
    direct.setSeverity(AlarmInfo::S5);
    // An out-of-range severity is ignored rather than clamped, so the S5 set before it remains.
    direct.setSeverity(AlarmInfo::SEVERITY(13));
    EXPECT_EQ(direct.getSeverity(), AlarmInfo::S5);
    // Limits are inclusive: 1 is already a low warning and 10 is both a high warning and a high
    // alarm, while 5 is clear of all four. NaN counts as beyond every limit, so a broken reading
    // cannot pass as in range.
    AlarmInfo t{parse(R"({"severity": 1, "aLow": 0, "wLow": 1, "wHigh": 9, "aHigh": 10})")};
    struct Range {
        float x;
        bool lowA, lowW, highW, highA;
    } ranges[] = {
        {0.f, true, true, false, false},   {1.f, false, true, false, false}, {5.f, false, false, false, false},
        {9.f, false, false, true, false},  {10.f, false, false, true, true}, {NAN, true, true, true, true},
    };
    for (const Range& r : ranges) {
        SCOPED_TRACE(r.x);
        EXPECT_EQ(t.isBelowLowAlarm(r.x), r.lowA);
        EXPECT_EQ(t.isBelowLowWarning(r.x), r.lowW);
        EXPECT_EQ(t.isAboveHighWarning(r.x), r.highW);
        EXPECT_EQ(t.isAboveHighAlarm(r.x), r.highA);
    }
}

TEST_F(ValuesTest, AlarmLatchesAndIsAcknowledgedOnlyBackInRange)
{
    NodeData out;
    out.setGroup("g");
    NodeDataValue& v = out["v"];
    v = 0.f;
    out.updateAlarmInfo("v", highAlarm(10.f, AlarmInfo::S2));
    NodeDataValueAdd* add = v.getAdd();
    EXPECT_TRUE(add->extremaEnabled());

    // Exactly the limit is enough to latch.
    std::string log = logOf([&] { v = 10.f; });
    EXPECT_THAT(log, HasSubstr("ALARM: g.v = 10.0"));
    EXPECT_TRUE(add->isOnAlarm());
    EXPECT_TRUE(out.isOnAlarm());
    // One latched alarm is counted under its own severity and in the total for ANY.
    EXPECT_EQ(NodeData::nodesOnAlarm(AlarmInfo::ANY), 1);
    EXPECT_EQ(NodeData::nodesOnAlarm(AlarmInfo::S2), 1);
    // Still beyond: no second announcement.
    EXPECT_EQ(logOf([&] { v = 11.f; }), "");

    // The value is 11, still beyond 10, so the acknowledgement is refused and the latch stays.
    EXPECT_FALSE(add->ackAlarm());
    // Coming back in range does not clear the latch by itself; it only makes the acknowledgement
    // possible.
    v = 9.9f;
    EXPECT_TRUE(add->isOnAlarm());
    EXPECT_THAT(logOf([&] { EXPECT_TRUE(add->ackAlarm()); }), HasSubstr("ACK alarm on g.v"));
    EXPECT_FALSE(out.isOnAlarm());
    EXPECT_EQ(NodeData::nodesOnAlarm(AlarmInfo::ANY), 0);

    std::string file = readFile(m_root + "/var/log/Alarms.log");
    EXPECT_THAT(file, HasSubstr("------------------------- CORVANE START ----------------------------\n"));
    EXPECT_THAT(file, HasSubstr(" ALARM: g.v = 10.0\n"));
}

TEST_F(ValuesTest, LatchTriggers)
{
    // "before" gives the value its type and an in-range start while no settings exist; "write" is
    // then the one assignment checked against them.
    struct Case {
        const char* label;
        std::function<void(NodeDataValue&)> before;
        AlarmInfo settings;
        std::function<void(NodeDataValue&)> write;
        bool alarm;
    };
    // A boolean is compared as a number: true is 1 and reaches this limit, false is 0 and does
    // not.
    AlarmInfo boolHigh = highAlarm(1.f);
    AlarmInfo lowWarn;
    lowWarn.setSeverity(AlarmInfo::S1);
    lowWarn.setLowWarning(2.f);
    Case cases[] = {
        {"NaN", [](NodeDataValue& v) { v = 5.f; }, highAlarm(100.f), [](NodeDataValue& v) { v = NAN; }, true},
        {"boolean true", [](NodeDataValue& v) { v = false; }, boolHigh, [](NodeDataValue& v) { v = true; }, true},
        {"integer in range", [](NodeDataValue& v) { v = 1; }, highAlarm(10.f), [](NodeDataValue& v) { v = 9; }, false},
        {"text never checked", [](NodeDataValue& v) { v = "a"; }, highAlarm(0.f), [](NodeDataValue& v) { v = "b"; },
         false},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.label);
        NodeData out;
        out.setGroup(c.label);
        NodeDataValue& v = out["v"];
        c.before(v);
        out.updateAlarmInfo("v", c.settings);
        testing::internal::CaptureStderr();
        c.write(v);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(v.getAdd()->isOnAlarm(), c.alarm);
    }
    NodeData out;
    out.setGroup("w");
    NodeDataValue& v = out["v"];
    v = 5;
    out.updateAlarmInfo("v", lowWarn);
    // Falling from 5 to 2 meets the low warning limit exactly. A warning has its own flag and
    // leaves the alarm flag of the group alone.
    EXPECT_THAT(logOf([&] { v = 2; }), HasSubstr("WARNING: w.v = 2"));
    EXPECT_TRUE(v.getAdd()->isOnWarning());
    EXPECT_TRUE(out.isOnWarning());
    EXPECT_FALSE(out.isOnAlarm());
}

TEST_F(ValuesTest, AutoAcknowledgeOnReturnToRange)
{
    NodeData out;
    out.setGroup("g");
    NodeDataValue& v = out["v"];
    v = 0;
    out.updateAlarmInfo("v", highAlarm(10.f, AlarmInfo::S1, true));
    testing::internal::CaptureStderr();
    v = 12;
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(v.getAdd()->isOnAlarm());
    // No ackAlarm call is made: writing 3, below the limit of 10, both clears the latch and logs
    // the acknowledgement.
    EXPECT_THAT(logOf([&] { v = 3; }), HasSubstr("ACK alarm on g.v"));
    EXPECT_FALSE(v.getAdd()->isOnAlarm());
    EXPECT_FALSE(out.isOnAlarm());
}

TEST_F(ValuesTest, GroupFlagFollowsTheLastLatchedValue)
{
    NodeData out;
    out.setGroup("g");
    NodeDataValue& a = out["a"];
    NodeDataValue& b = out["b"];
    a = 0;
    b = 0;
    out.updateAlarmInfo("a", highAlarm(5.f));
    out.updateAlarmInfo("b", highAlarm(5.f));
    testing::internal::CaptureStderr();
    // Both values latch and return to range, so each can be acknowledged below.
    a = 6;
    b = 6;
    a = 0;
    b = 0;
    Bitfield groups(NodeData::MAX_GROUPS);
    // Reading the bitfield also resets it. This call drains the change marks left by the writes
    // above, so the later reads show only what the acknowledgements caused.
    NodeData::getAndResetNodesDataBF(groups);
    EXPECT_TRUE(groups.get(out.getGroupId()));
    EXPECT_TRUE(a.getAdd()->ackAlarm());
    EXPECT_TRUE(out.isOnAlarm());
    NodeData::getAndResetNodesDataBF(groups);
    // Acknowledging "a" leaves "b" latched: the group flag does not change, and the group is not
    // marked as changed. Only the acknowledgement of "b" clears the flag and marks it.
    EXPECT_FALSE(groups.get(out.getGroupId()));
    EXPECT_TRUE(b.getAdd()->ackAlarm());
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(out.isOnAlarm());
    NodeData::getAndResetNodesDataBF(groups);
    EXPECT_TRUE(groups.get(out.getGroupId()));
}

TEST_F(ValuesTest, DisablingSettingsClearsTheLatch)
{
    NodeData out;
    out.setGroup("g");
    NodeDataValue& v = out["v"];
    v = 0;
    out.updateAlarmInfo("v", highAlarm(5.f));
    testing::internal::CaptureStderr();
    v = 8;
    testing::internal::GetCapturedStderr();
    // The limit stays at 5 and the value at 8, so only the disabled state can account for the
    // cleared latch.
    AlarmInfo off = highAlarm(5.f);
    off.setEnabled(false);
    out.updateAlarmInfo("v", off);
    EXPECT_FALSE(v.getAdd()->isOnAlarm());
    EXPECT_FALSE(out.isOnAlarm());
    EXPECT_EQ(NodeData::nodesOnAlarm(AlarmInfo::ANY), 0);

    out.updateAlarmInfo("v", highAlarm(5.f));
    testing::internal::CaptureStderr();
    v = 9;
    testing::internal::GetCapturedStderr();
    // Deleting the settings drops the latch without an acknowledgement, even though 9 is still
    // beyond the limit.
    out.deleteAlarmInfo("v");
    EXPECT_FALSE(v.getAdd()->isOnAlarm());
    EXPECT_FALSE(v.getAdd()->hasAlarmInfo());
    EXPECT_EQ(out.getAlarmSettings().count("v"), 0u);
}

namespace {

// The process before its graph is deployed.
class ValuesBeforeDeploymentTest : public ValuesTest
{
protected:
    // gtest runs the fixture's constructor before SetUp, so the flag is already false when the
    // set-up begins.
    ValuesBeforeDeploymentTest() { m_deployed = false; }
};

// A node whose construction (during the deployment) writes a value beyond
// the high alarm its configuration gives it.
class WritesWhileDeployed : public Node
{
public:
    // The test cannot look at the node in the middle of a deployment, so the constructor records
    // the latch and the deployer's status in statics for it to check afterwards.
    explicit WritesWhileDeployed(const Json::Value& v) : Node(v)
    {
        m_nodeData[0]["v"] = 9;
        s_latchedWhileDeploying = m_nodeData[0].get("v").getAdd()->isOnAlarm();
        s_statusSeen = Deployer::getStatus();
    }
    void onInput(const NodeData*, uint8_t, uint8_t) override {}
    NodeData& out() { return m_nodeData[0]; }

    static bool s_latchedWhileDeploying;
    static Deployer::DeployStatus s_statusSeen;
};
// Both statics start with the opposite of what the test expects, so it fails if the constructor
// never runs.
bool WritesWhileDeployed::s_latchedWhileDeploying = true;
Deployer::DeployStatus WritesWhileDeployed::s_statusSeen = Deployer::IDLE;

} // namespace

TEST_F(ValuesBeforeDeploymentTest, NoChecksBeforeTheDeploymentHasEnded)
{
    // The process has not deployed yet (IDLE).
    NodeData out;
    out.setGroup("g");
    NodeDataValue& idle = out["idle"];
    idle = 0;
    out.updateAlarmInfo("idle", highAlarm(5.f));
    idle = 9;
    EXPECT_FALSE(idle.getAdd()->isOnAlarm());

    // While deploying: a node made from a topology whose configured
    // settings its first write already exceeds.
    NodeFactory::add("writes-while-deployed",
                     [](const Json::Value& v) -> NodeBase* { return new WritesWhileDeployed(v); });
    const std::string conf = m_root + "/conf";
    mkdir(conf.c_str(), 0755);
    // The temporary streams are closed at the end of their statements, so both files are complete
    // before they are read. The key "w" matches the name of the node in the topology.
    std::ofstream(conf + "/corvane.conf") << R"({"w": {"Alarms": {"v": {"severity": 2, "aHigh": 5}}}})";
    std::ofstream(m_root + "/corvane.json")
        << R"([{"id": "w1", "type": "writes-while-deployed", "name": "w", "wires": [[]]}])";
    Configuration::setConfDir(conf);
    Configuration::create();
    ASSERT_TRUE(Configuration::parse());
    // A failed ASSERT leaves only the lambda, not the test.
    std::string log = logOf([&] { ASSERT_TRUE(Deployer::create(m_root + "/corvane.json")->deploy()); });
    EXPECT_EQ(WritesWhileDeployed::s_statusSeen, Deployer::DEPLOYING);
    EXPECT_FALSE(WritesWhileDeployed::s_latchedWhileDeploying);
    auto* w = dynamic_cast<WritesWhileDeployed*>(NodeBase::getNodeBaseByID("w1"));
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(w->out().get("v").getAdd()->isOnAlarm());
    EXPECT_THAT(log, testing::Not(HasSubstr("ALARM: ")));

    // Once deployed, the first change of each latches.
    log = logOf([&] {
        w->out()["v"] = 10;
        idle = 10;
    });
    EXPECT_TRUE(w->out().get("v").getAdd()->isOnAlarm());
    EXPECT_TRUE(idle.getAdd()->isOnAlarm());
    EXPECT_THAT(log, HasSubstr("ALARM: "));
    EXPECT_THAT(readFile(m_root + "/var/log/Alarms.log"), HasSubstr("ALARM: "));
    // Only w.v has severity 2; "idle" latched as S1 and is not counted here.
    EXPECT_EQ(NodeData::nodesOnAlarm(AlarmInfo::S2), 1);

    // The deployer and the configuration are shared by the whole process, so they are taken down
    // again for the tests that follow.
    Deployer::getInstance()->stop();
    Deployer::getInstance()->undeploy();
    Configuration::destroy();
}

TEST_F(ValuesTest, AcknowledgeBySeverityAcrossTheRegistry)
{
    NodeData out;
    out.setGroup("g");
    NodeDataValue& s3 = out["s3"];
    NodeDataValue& s4 = out["s4"];
    s3 = 0;
    s4 = 0;
    out.updateAlarmInfo("s3", highAlarm(5.f, AlarmInfo::S3));
    out.updateAlarmInfo("s4", highAlarm(5.f, AlarmInfo::S4));
    testing::internal::CaptureStderr();
    s3 = 6;
    s4 = 6;
    s3 = 0;
    s4 = 0;
    // Starting from true makes a result that was left alone distinguishable from one set to false.
    bool res[2] = {true, true};
    EXPECT_FALSE(NodeData::ackAlarmAndWarning(s3.getVarId(), res, AlarmInfo::S4));
    EXPECT_TRUE(res[0]); // untouched
    // 0xFFFF addresses all values instead of one, and the severity narrows them to s3. The first
    // result tells whether an alarm was acknowledged; the second is false, as no warning is set.
    EXPECT_TRUE(NodeData::ackAlarmAndWarning(0xFFFF, res, AlarmInfo::S3));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(res[0]);
    EXPECT_FALSE(res[1]);
    EXPECT_THAT(log, HasSubstr("ACK alarm on g.s3"));
    EXPECT_FALSE(s3.getAdd()->isOnAlarm());
    EXPECT_TRUE(s4.getAdd()->isOnAlarm());
    testing::internal::CaptureStderr();
    EXPECT_TRUE(NodeData::ackAlarmAndWarning(0xFFFF, res, AlarmInfo::S3)); // nothing left, still true
    EXPECT_FALSE(res[0]);
    EXPECT_TRUE(NodeData::ackAlarmAndWarning(s4.getVarId(), res, AlarmInfo::ANY));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(res[0]);
    // No value has this id, so the call itself reports failure.
    EXPECT_FALSE(NodeData::ackAlarmAndWarning(30000, res, AlarmInfo::ANY));
}

TEST_F(ValuesTest, AlarmLogRotatesPastItsLimit)
{
    NodeData out;
    out.setGroup("g");
    NodeDataValue& v = out["v"];
    std::string big(1000, 'x');
    testing::internal::CaptureStderr();
    // 530 lines of 1000 characters make at least 530000 bytes, just past 524288. The limit is
    // passed by the 525th line at the latest, leaving a few lines for the new file.
    for (int k = 0; k < 530; ++k)
        v.getAdd()->logAlarmToFile(big);
    testing::internal::GetCapturedStderr();
    std::string current = readFile(m_root + "/var/log/Alarms.log");
    std::string old = readFile(m_root + "/var/log/Alarms_1.log");
    // The old file is larger than the limit because rotation happens after it has been passed. The
    // start banner is written once per run, not per file, so it moves away with the old one.
    EXPECT_GT(old.size(), 524288u);
    EXPECT_LT(current.size(), 524288u);
    EXPECT_THAT(old, HasSubstr("CORVANE START"));
    EXPECT_EQ(current.find("CORVANE START"), std::string::npos);
}

TEST_F(ValuesTest, AlarmLineUsesDisplayDecimals)
{
    NodeData out;
    out.setGroup("g");
    NodeDataValue& v = out["v"];
    v = 0.f;
    // Set before the limit is crossed, because the line is formatted when the alarm latches.
    v.getAdd()->setDecimalsDisplay(1);
    out.updateAlarmInfo("v", highAlarm(10.f));
    testing::internal::CaptureStderr();
    v = 12.5f;
    testing::internal::GetCapturedStderr();
    std::string file = readFile(m_root + "/var/log/Alarms.log");
    EXPECT_THAT(file, EndsWith("ALARM: g.v = 12.5\n"));
    Json::Value j = v.toJson(false);
    EXPECT_TRUE(j["onAlarm"].asBool());
    EXPECT_EQ(j["alarmSettings"]["aHigh"].asFloat(), 10.f);
}
