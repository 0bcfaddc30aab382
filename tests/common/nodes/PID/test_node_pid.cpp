// The "pid" node deployed from a topology: it drives a first-order plant (a
// node of this test) to its target, takes tuning and reset messages, stops
// commanding while its feedback is silent, and lays out its ports, checks and
// dashboard values from its settings.
#include "../DeployTestEnv.h"
#include "../SendValues.h"

#include "nodes/NodeFactory.h"
#include "nodes/PID/NodePid.h"
#include "nodes/UcDataValue.h"
#include "utils/system/MutexAttr.h"

#include <json/json.h>

#include <cmath>

using namespace deploytest;
using testsupport::waitFor;

namespace {

// x += (u - x) / 5 for each command u received; sends "x" as feedback.
class FirstOrderPlant : public Node
{
public:
    explicit FirstOrderPlant(const Json::Value& v) : Node(v) {}
    // Without a "cmd" value the NAN default makes the handler return early, so such a message
    // neither moves x, nor sends feedback, nor adds to count.
    void onInput(const NodeData* msg, uint8_t, uint8_t) override
    {
        const float u = msg->get("cmd", NodeDataValue(NAN)).asFloat();
        if (std::isnan(u))
            return;
        // Each command covers a fifth of the remaining distance. With u held at 10, x goes 0, 2,
        // 3.6, 4.88 and so on, approaching 10 without passing it.
        x += (u - x) / 5;
        NodeData& out = m_nodeData[0];
        out["x"] = x;
        send(&out, 0);
        // Raised after x is updated and sent, so count gives the commands fully handled. The
        // time-out test compares it with the regulator's own command counter.
        ++count;
    }
    // A plain float, unlike count, so the test thread reads it through plantX(), which takes the
    // node mutex.
    float x = 0;
    std::atomic<int> count{0};
};

// Null when the node has another type, so a test that isn't sure of the type has to check the
// result before using it.
NodePid* pidNode(const std::string& id)
{
    return dynamic_cast<NodePid*>(node(id));
}

// A missing output or a missing name reads as NAN. Comparisons such as == or < with NAN are false,
// so a waitFor predicate built on this keeps polling until the value is published.
float outValue(const std::string& id, uint8_t output, const char* name)
{
    NodeData* out = node(id)->getOutput(output);
    return out && out->has(name) ? out->get(name).asFloat() : NAN;
}

// A bare run of JSON members with no braces and no comma at either end, so whoever pastes it in
// supplies the commas. At 50 Hz the period T is 0.02 s, which with ki 8 and an error of 1 adds
// 0.16 to the integral at each step.
const char* const PID_SETTINGS = R"("type":"pid","revision":"12","frequency":"50",
    "namereference":"target","namefeedback":"x","namecommand":"cmd","namecommandfeedback":"cmd",
    "controllertype":"0","isproportional":true,"isintegral":true,"isderivative":false,
    "kp":"1","ki":"8","isgaincontrol":true,"iswebapp":true,"isexportparams":true,
    "webappkpmin":"0","webappkpmax":"10","antiwindup":"0")";

// ref (0), plant feedback (1), the command fed back (2), tuning (3), reset (4).
std::string loop(const std::string& extra = "")
{
    // `extra` is pasted directly after the last setting, so text passed in it must begin with a
    // comma. Output 0 of "pid" goes both to the plant and back to its own port 2, and the plant's
    // output closes the loop on port 1.
    return std::string(R"([{"id":"ref","type":"tube","name":"ref","wires":[[{"node":"pid","targetPort":0}]]},
        {"id":"tun","type":"tube","name":"tun","wires":[[{"node":"pid","targetPort":3}]]},
        {"id":"rst","type":"tube","name":"rst","wires":[[{"node":"pid","targetPort":4}]]},
        {"id":"pid","name":"pid",)") +
           PID_SETTINGS + extra + R"(,"wires":[[{"node":"plant","targetPort":0},{"node":"pid","targetPort":2}],[],[]]},
        {"id":"plant","type":"test_plant","name":"plant","wires":[[{"node":"pid","targetPort":1}]]}])";
}

class PidDeployTest : public DeployTest
{
protected:
    void SetUp() override
    {
        DeployTest::SetUp();
        // "test_plant" must be registered before a topology naming it is deployed, since the
        // factory creates nodes from their type string.
        NodeFactory::add<FirstOrderPlant>({"test_plant"});
    }
    FirstOrderPlant* plant() { return dynamic_cast<FirstOrderPlant*>(node("plant")); }
    float plantX()
    {
        // The returned copy of x is made before the lock is released, because locals are destroyed
        // only after the return value is set.
        MutexLock lock(*plant()->getNodeMutex());
        return plant()->x;
    }
};

} // namespace

TEST_F(PidDeployTest, DrivesAPlantToItsTargetAndTakesTuning)
{
    ASSERT_TRUE(deploy(loop()));
    Deployer::getInstance()->start();
    ASSERT_TRUE(pidNode("pid")->pid());
    // The Kp range serves the three parallel gains: 0 to 10 in steps of 0.01.
    for (const char* gain : {"Kp", "Ki"}) {
        // The settings hold only webappkpmin and webappkpmax, yet Ki has to show the same limits
        // as Kp.
        const Json::Value v = node("pid")->findUcDataValue(gain)->toJson(false);
        EXPECT_DOUBLE_EQ(v["min"].asDouble(), 0) << v.toStyledString();
        EXPECT_DOUBLE_EQ(v["max"].asDouble(), 10) << v.toStyledString();
        EXPECT_DOUBLE_EQ(v["step"].asDouble(), 0.01) << v.toStyledString();
        EXPECT_EQ(v["decimals"].asUInt(), 2u) << v.toStyledString();
    }
    sendValues("ref", {{"target", NodeDataValue(10.0f)}});
    // The loop needs a feedback to start from.
    sendValues("plant", {{"x", NodeDataValue(0.0f)}});
    // Each plant answer is the feedback for a later regulation, so getting within 0.05 of 10 needs
    // the whole loop to run, not just one command.
    ASSERT_TRUE(waitFor([&] { return std::fabs(plantX() - 10) < 0.05f; }))
        << plantX() << " " << node("pid")->getState() << node("pid")->getStateReason() << log();
    EXPECT_EQ(node("pid")->getState(), NodeBase::OPERATIONAL) << node("pid")->getStateReason();

    sendValues("tun", {{"Kp", NodeDataValue(2.5f)}});
    // 2.5 is exact in binary, so == is reliable here. Waiting on output 2 shows that the regulator
    // took the gain; the next check shows that the dashboard value followed the message.
    ASSERT_TRUE(waitFor([&] { return outValue("pid", 2, "Kp") == 2.5f; }));
    EXPECT_FLOAT_EQ(node("pid")->findUcDataValue("Kp")->asFloat(), 2.5f);

    // A gain of 0 for an existing action is refused: the gains stay.
    sendValues("tun", {{"Kp", NodeDataValue(0.0f)}});
    // The refusal is awaited through its reason text. The exported Kp can't signal it, since the
    // point is that it stays at 2.5.
    ASSERT_TRUE(waitFor([&] { return node("pid")->getStateReason() == "Invalid [Kp, Ki, Kd]"; }));
    EXPECT_EQ(node("pid")->getState(), NodeBase::WARNING);
    EXPECT_FLOAT_EQ(outValue("pid", 2, "Kp"), 2.5f);
    // A valid gain is what clears the warning, and it also leaves Kp at 1.5, away from the
    // configured 1 that the reset must restore.
    sendValues("tun", {{"Kp", NodeDataValue(1.5f)}});
    ASSERT_TRUE(waitFor([&] { return node("pid")->getState() == NodeBase::OPERATIONAL; }));

    // Reset brings back the settings, the dashboard values, and itself.
    sendValues("tun", {{"Ki", NodeDataValue(4.0f)}});
    // Ki starts at the configured 8, so without waiting for 4 the check after the reset could be
    // met by a Ki that had never changed.
    ASSERT_TRUE(waitFor([&] { return outValue("pid", 2, "Ki") == 4.0f; }));
    sendValues("rst", {{"Reset", NodeDataValue(true)}});
    ASSERT_TRUE(waitFor([&] { return outValue("pid", 2, "Kp") == 1.0f && outValue("pid", 2, "Ki") == 8.0f; }));
    EXPECT_FLOAT_EQ(node("pid")->findUcDataValue("Kp")->asFloat(), 1.0f);
    EXPECT_FLOAT_EQ(node("pid")->findUcDataValue("Ki")->asFloat(), 8.0f);
    // The "Reset" dashboard value must fall back to false by itself, with no second message, so it
    // can be used again.
    EXPECT_TRUE(waitFor([&] { return !node("pid")->findUcDataValue("Reset")->asBoolean(); }));
    // Still regulating afterwards.
    sendValues("ref", {{"target", NodeDataValue(-4.0f)}});
    EXPECT_TRUE(waitFor([&] { return std::fabs(plantX() + 4) < 0.05f; })) << plantX();
}

TEST_F(PidDeployTest, SilentFeedbackStopsTheCommandUntilItReturns)
{
    // The plant's feedback reaches the node only through a tube the test
    // drives, so it can fall silent.
    const std::string topology = R"([{"id":"ref","type":"tube","name":"ref","wires":[[{"node":"pid","targetPort":0}]]},
        {"id":"fb","type":"tube","name":"fb","wires":[[{"node":"pid","targetPort":1}]]},
        {"id":"pid","name":"pid","inputTimeouts":[0,200],)" +
                                 std::string(PID_SETTINGS) + R"(,"wires":[[{"node":"plant","targetPort":0}],[],[]]},
        {"id":"plant","type":"test_plant","name":"plant"}])";
    // inputTimeouts is indexed by port: 0 for the reference, 200 for the feedback. The plant has
    // no wires here, so its answers don't reach the node and can't keep the feedback alive.
    ASSERT_TRUE(deploy(topology));
    Deployer::getInstance()->start();
    NodeBase::cycleTick(); // arms the deadlines
    sendValues("ref", {{"target", NodeDataValue(1.0f)}});
    sendValues("fb", {{"x", NodeDataValue(0.0f)}});
    // The feedback stays at 0 against a target of 1, so the error holds at 1 and the integral
    // grows while these commands go out. The later comparison needs that accumulated value.
    ASSERT_TRUE(waitFor([&] { return plant()->count > 5; }));

    ASSERT_TRUE(waitFor([&] {
        // The tick is part of the predicate so that deadlines keep being examined at every poll
        // while the test waits.
        NodeBase::cycleTick();
        return node("pid")->getStateReason() == "Feedback has timed out.";
    }));
    EXPECT_EQ(node("pid")->getState(), NodeBase::ERROR);
    // Read once the time-out is reported, as the reference for whether the integral survives the
    // silence.
    const float integralAtStop = outValue("pid", 1, "IntegralAction");
    // Several regulation cycles later, still no command.
    const NodePid::Counts atStop = pidNode("pid")->counts();
    // The cycle counter keeps rising while commands are withheld. Waiting on it proves that the
    // regulator ran at least five more times and chose not to send, rather than having stopped
    // altogether.
    ASSERT_TRUE(waitFor([&] { return pidNode("pid")->counts().cycles >= atStop.cycles + 5; }));
    EXPECT_EQ(pidNode("pid")->counts().commands, atStop.commands);
    // Commands sent before the time-out may still be on their way to the
    // plant: the count is taken once it holds every one, so that the next
    // is the one the feedback causes.
    ASSERT_TRUE(waitFor([&] { return uint64_t(plant()->count) == pidNode("pid")->counts().commands; }))
        << plant()->count << " " << pidNode("pid")->counts().commands;
    const int sent = plant()->count;
    // A single message is enough to resume, even with the same value 0 as before: what counts is
    // its arrival, not a change.
    sendValues("fb", {{"x", NodeDataValue(0.0f)}});
    ASSERT_TRUE(waitFor([&] { return plant()->count > sent; }));
    // Regulation resumes from the kept integral (one step of Ki e T = 0.16 at
    // a time), not from 0.
    ASSERT_GT(integralAtStop, 0.3f);
    EXPECT_GT(outValue("pid", 1, "IntegralAction"), integralAtStop);
    EXPECT_TRUE(waitFor([&] { return node("pid")->getState() == NodeBase::OPERATIONAL; }))
        << node("pid")->getStateReason();
}

TEST_F(PidDeployTest, SettingsDecidePortsChecksAndDashboardRanges)
{
    struct Row {
        const char* settings;
        // -1 stands for a port the settings don't create. Numbers are packed: feedforward is port
        // 2 when the command feedback, tuning and reset ports are absent, and port 5 when all
        // three are present.
        NodePid::Ports ports;
        NodeBase::NodeState state;
        // Only the beginning of the expected reason, and compared only for rows in ERROR. For the
        // other rows the check is just that the node is not in ERROR.
        const char* reason;
    };
    const std::string base = R"("type":"pid","namereference":"t","namefeedback":"f",
        "namecommand":"c","controllertype":"0","kp":"2","ki":"1","kd":"1","isproportional":true,)";
    // Revision 12 is accepted, while 9, 20 and a missing revision are refused before any port is
    // laid out, hence the rows of -1. The other errors come later: those nodes already have ports
    // 0 and 1.
    const Row rows[] = {
        {R"("revision":"12","isintegral":true,"antiwindup":"1")", {0, 1, -1, -1, -1, -1}, NodeBase::STARTED, ""},
        {R"("revision":"12","isintegral":true,"antiwindup":"1","isfeedforward":true)", {0, 1, -1, -1, -1, 2},
         NodeBase::STARTED, ""},
        {R"("revision":"12","isintegral":true,"antiwindup":"2","isgaincontrol":true,"isfeedforward":true)",
         {0, 1, 2, 3, 4, 5}, NodeBase::STARTED, ""},
        {R"("revision":"9")", {-1, -1, -1, -1, -1, -1}, NodeBase::ERROR,
         "Node revision mismatch, please replace this box"},
        {R"("revision":"20")", {-1, -1, -1, -1, -1, -1}, NodeBase::ERROR,
         "Node revision mismatch, please replace this box"},
        {R"("isintegral":true)", {-1, -1, -1, -1, -1, -1}, NodeBase::ERROR,
         "Node revision mismatch, please replace this box"},
        {R"("revision":"12","isintegral":true,"ki":"0")", {0, 1, -1, -1, -1, -1}, NodeBase::ERROR,
         "PID gains are invalid"},
        {R"("revision":"12","frequency":"0")", {0, 1, -1, -1, -1, -1}, NodeBase::ERROR, "Invalid frequency '0'"},
        {R"("revision":"12","frequency":"abc")", {0, 1, -1, -1, -1, -1}, NodeBase::ERROR, "Invalid frequency 'abc'"},
        {R"("revision":"12","frequency":"-5")", {0, 1, -1, -1, -1, -1}, NodeBase::ERROR, "Invalid frequency '-5'"},
        {R"("revision":"12","isderivative":true)", {0, 1, -1, -1, -1, -1}, NodeBase::ERROR,
         "JSon parameter error: filterratio"},
        {R"("revision":"12","deadbanderrmin":"1","deadbanderrmax":"-1")", {0, 1, -1, -1, -1, -1}, NodeBase::ERROR,
         "JSon parameter error: deadbanderrmin"},
        // Bounds that single precision cannot hold.
        {R"("revision":"12","deadbanderrmin":"0","deadbanderrmax":"1e39")", {0, 1, -1, -1, -1, -1}, NodeBase::ERROR,
         "Configuration error: \"deadbanderrmax\" is not a finite number"},
        {R"("revision":"12","isbounds":true,"outputmin":"-1e300","outputmax":"1")", {0, 1, -1, -1, -1, -1},
         NodeBase::ERROR, "Configuration error: \"outputmin\" is not a finite number"},
        {R"("revision":"12","isintegral":true,"ki":"1e39")", {0, 1, -1, -1, -1, -1}, NodeBase::ERROR,
         "Configuration error: \"ki\" is not a finite number"},
        {R"("revision":"12","isintegral":true,"backcalculationgain":"-1e39")", {0, 1, -1, -1, -1, -1},
         NodeBase::ERROR, "Configuration error: \"backcalculationgain\" is not a finite number"},
    };
    std::string topology = "[";
    int k = 0;
    for (const Row& r : rows) {
        const std::string settings = r.settings;
        // The default frequency is added only when the row has none of its own, so the key never
        // appears twice in one object and the rows testing bad frequencies keep theirs.
        const std::string frequency = settings.find("frequency") == std::string::npos ? R"("frequency":"10",)" : "";
        topology += std::string(k ? "," : "") + R"({"id":"p)" + std::to_string(k) + R"(","name":"p)" +
                    std::to_string(k) + "\"," + base + frequency + settings + "}";
        ++k;
    }
    topology += "]";
    // Nodes with refused settings don't make the deployment fail. They are still created and carry
    // their own ERROR state, which lets good and bad rows share one topology.
    ASSERT_TRUE(deploy(topology)) << log();
    Deployer::getInstance()->start();
    for (k = 0; k < int(sizeof rows / sizeof rows[0]); ++k) {
        SCOPED_TRACE(rows[k].settings);
        NodePid* p = pidNode("p" + std::to_string(k));
        ASSERT_TRUE(p);
        const NodePid::Ports ports = p->ports();
        EXPECT_EQ(ports.ref, rows[k].ports.ref);
        EXPECT_EQ(ports.cmdFeedback, rows[k].ports.cmdFeedback);
        EXPECT_EQ(ports.tuning, rows[k].ports.tuning);
        EXPECT_EQ(ports.reset, rows[k].ports.reset);
        EXPECT_EQ(ports.feedforward, rows[k].ports.feedforward);
        if (rows[k].state == NodeBase::ERROR) {
            EXPECT_EQ(p->getState(), NodeBase::ERROR);
            // rfind with position 0 can match only at the start of the string, so this is a prefix
            // test and the node may add detail after the expected text.
            EXPECT_EQ(p->getStateReason().rfind(rows[k].reason, 0), 0u) << p->getStateReason();
        } else {
            EXPECT_NE(p->getState(), NodeBase::ERROR) << p->getStateReason();
        }
    }
}

// Levels are factors of the configured gains, never of the live ones.
TEST_F(PidDeployTest, LevelsScaleTheConfiguredGains)
{
    // Only the tuning port is wired, with no reference or feedback: the gains have to appear on
    // output 2 from tuning messages alone.
    const std::string topology = R"([{"id":"tun","type":"tube","name":"tun","wires":[[{"node":"pid","targetPort":3}]]},
        {"id":"pid","name":"pid","type":"pid","revision":"12","frequency":"50","namereference":"t",
         "namefeedback":"f","namecommand":"c","controllertype":"0","isproportional":true,"isderivative":true,
         "isintegral":true,"kp":"2","ki":"1","kd":"0.5","filterratio":"6","isgaincontrol":true,
         "logtableorrawgains":"1","isexportparams":true,"wires":[[],[],[]]}])";
    ASSERT_TRUE(deploy(topology)) << log();
    Deployer::getInstance()->start();
    struct Row {
        float p, i, d;
        float kp, ki, kd;
        const char* reason;
    } rows[] = {
        {7, 5, 5, 2 * 1.56f, 1, 0.5f, ""},
        {7, 5, 5, 2 * 1.56f, 1, 0.5f, ""}, // the same level twice is not squared
        {7.9f, 1, 9, 2 * 1.56f, 0.41f, 0.5f * 2.44f, ""},
        {10, 1, 9, 2 * 1.56f, 0.41f, 0.5f * 2.44f, "Invalid [PLevel, ILevel, DLevel]"},
        {5, 5, -3, 2 * 1.56f, 0.41f, 0.5f * 2.44f, "Invalid [PLevel, ILevel, DLevel]"},
        {5, 5, 5, 2, 1, 0.5f, ""},
    };
    // Order matters: a refused row expects the gains left by the row before it, and the last row
    // shows that a valid message also clears the reason.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.p);
        sendValues("tun", {{"PLevel", NodeDataValue(r.p)}, {"ILevel", NodeDataValue(r.i)},
                           {"DLevel", NodeDataValue(r.d)}});
        // Gains and reason are checked in the same predicate. For a refused row the gains already
        // match beforehand, so the reason is what shows that the message was handled.
        EXPECT_TRUE(waitFor([&] {
            return std::fabs(outValue("pid", 2, "Kp") - r.kp) < 1e-5f &&
                   std::fabs(outValue("pid", 2, "Ki") - r.ki) < 1e-5f &&
                   std::fabs(outValue("pid", 2, "Kd") - r.kd) < 1e-5f && node("pid")->getStateReason() == r.reason;
        })) << outValue("pid", 2, "Kp") << " " << outValue("pid", 2, "Ki") << " " << outValue("pid", 2, "Kd") << " "
            << node("pid")->getStateReason();
    }
}

// Dashboard values whose range keys are absent get a range that holds the
// configured value (both bounds would otherwise read 0: Ki 0.5 rounded to 1
// and every edit refused); the node says so once. Given keys still rule.
TEST_F(PidDeployTest, DashboardValuesWithoutRangeKeysHoldTheConfiguredValue)
{
    const std::string topology = R"([{"id":"pid","name":"pid","type":"pid","revision":"12","frequency":"20",
        "namereference":"t","namefeedback":"f","namecommand":"c","controllertype":"0","isproportional":true,
        "isintegral":true,"kp":"2","ki":"0.5","iswebapp":true,"isexportparams":true,"isbounds":true,
        "outputmin":"-1","outputmax":"1","webappoutputmaxmin":"0","webappoutputmaxmax":"5",
        "wires":[[],[],[]]}])";
    ASSERT_TRUE(deploy(topology)) << log();
    struct Row {
        const char* name;
        // Kp 2 allows 20 to 200, which holds the power of ten 100; Ki 0.5 allows 5 to 50, hence
        // 10. OutMin -1 is mirrored to -10 to 0. In these derived ranges the step is a thousandth
        // of the width. OutMax has its own keys, so it keeps 0 to 5 instead of the 0 to 10 its
        // value would give.
        double value, min, max, step;
    };
    // 0 to a power of ten 10 to 100 times the value, on its side of 0.
    const Row rows[] = {{"Kp", 2, 0, 100, 0.1},        {"Ki", 0.5, 0, 10, 0.01}, {"N", 6, 0, 100, 0.1},
                        {"OutMin", -1, -10, 0, 0.01}, {"OutMax", 1, 0, 5, 0.01}};
    for (const Row& r : rows) {
        // Read before start(), so the ranges have to be in place from the deployment alone. "N" is
        // checked too, at 6, although the settings give no filterratio.
        const Json::Value v = node("pid")->findUcDataValue(r.name)->toJson(false);
        EXPECT_NEAR(v["value"].asDouble(), r.value, 1e-6) << r.name << v.toStyledString();
        EXPECT_NEAR(v["min"].asDouble(), r.min, 1e-6) << r.name << v.toStyledString();
        EXPECT_NEAR(v["max"].asDouble(), r.max, 1e-6) << r.name << v.toStyledString();
        EXPECT_NEAR(v["step"].asDouble(), r.step, 1e-9) << r.name << v.toStyledString();
    }
    // OutMax is absent from the list because its range keys are given.
    const std::string warning = "No dashboard range for Kp, Ki, N, OutMin: ranges set from the configured values";
    const std::string text = log();
    const size_t at = text.find("WARNING, pid: " + warning);
    EXPECT_NE(at, std::string::npos) << text;
    // Searching on from one character past the first match finds a repeat, if there is one. Were
    // the first search to fail, at + 1 would wrap to 0 and this would simply search the whole text
    // again.
    EXPECT_EQ(text.find("WARNING, pid: " + warning, at + 1), std::string::npos) << text;

    Deployer::getInstance()->start();
    // Waits until the configured gain is exported, so that the change to 0.7 seen afterwards can
    // come only from the edit.
    ASSERT_TRUE(waitFor([] { return outValue("pid", 2, "Ki") == 0.5f; })) << outValue("pid", 2, "Ki");
    // An edit inside the range is taken and reaches the regulator.
    EXPECT_TRUE(node("pid")->findUcDataValue("Ki")->setVal(0.7f));
    // 0.7 has no exact binary form, so it is compared with a tolerance, whereas 0.5 above could be
    // tested with ==.
    EXPECT_TRUE(waitFor([] { return std::fabs(outValue("pid", 2, "Ki") - 0.7f) < 1e-6f; }))
        << outValue("pid", 2, "Ki");
}
