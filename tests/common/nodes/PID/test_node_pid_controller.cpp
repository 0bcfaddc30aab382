// The deprecated "pid_controller" deployed from a topology: its regulation
// pace, its error deadband, levels, speed correction and feedforward, the
// settings that used to divide by zero, its step responses against the
// regulator's formulas, and values that are not finite.
#include "../CaptureDeployTest.h"
#include "../SendValues.h"

#include "nodes/PID/NodePidController.h"
#include "tests/common/support/PythonOracle.h"

#include <algorithm>
#include <cmath>

using namespace deploytest;
using testsupport::waitFor;

namespace {

NodePidController* ctl(const std::string& id)
{
    return dynamic_cast<NodePidController*>(node(id));
}

float actuatorTarget(const std::string& id)
{
    NodeData* out = node(id)->getOutput(0);
    return out->has("ActuatorTarget") ? out->get("ActuatorTarget").asFloat() : NAN;
}

// Nodes "c<k>" with settings `rows[k]`, each fed by tubes "c<k>_0" to
// "c<k>_3" on its inputs 0 to 3.
std::string topology(const std::vector<std::string>& rows)
{
    std::string t = "[";
    for (size_t k = 0; k < rows.size(); ++k) {
        const std::string id = "c" + std::to_string(k);
        for (int in = 0; in < 4; ++in)
            t += R"({"id":")" + id + "_" + std::to_string(in) + R"(","type":"tube","name":")" + id + "_" +
                 std::to_string(in) + R"(","wires":[[{"node":")" + id + R"(","targetPort":)" + std::to_string(in) +
                 "}]]},";
        t += R"({"id":")" + id + R"(","name":")" + id +
             R"(","type":"pid_controller","target":"t","feedback":"f","gain":"G","feedforward":"ff",
               "boatspeed":"bs","controllerType":"0",)" +
             rows[k] + R"(,"wires":[[],[]]})" + (k + 1 < rows.size() ? "," : "");
    }
    return t + "]";
}

} // namespace

TEST_F(DeployTest, PidControllerSettingsAndTheirRefusals)
{
    struct Row {
        const char* settings;
        NodeBase::NodeState state;
        const char* reason;
        uint64_t cycle;
    } rows[] = {
        {R"("revision":"11","period":"10","kp":"1")", NodeBase::WARNING, "DEPRECATED, replaced by PID", 5},
        {R"("revision":"11","period":"20","kp":"1")", NodeBase::WARNING, "DEPRECATED, replaced by PID", 3},
        {R"("revision":"11","period":"200","kp":"1")", NodeBase::WARNING, "DEPRECATED, replaced by PID", 1},
        {R"("revision":"11","period":"0","kp":"1")", NodeBase::ERROR, "Invalid period '0'", 1},
        {R"("revision":"11","kp":"1")", NodeBase::ERROR, "Invalid period ''", 1},
        {R"("revision":"11","period":"-2","kp":"1")", NodeBase::ERROR, "Invalid period '-2'", 1},
        {R"("revision":"21","period":"10","kp":"1")", NodeBase::ERROR, "Node revision mismatch, please replace this box",
         1},
        {R"("revision":"11","period":"10","kp":"0","kd":"1","useDampD":true,"dampD":"2")", NodeBase::ERROR,
         "Invalid kp for the damped derivative", 5},
        {R"("revision":"11","period":"10","kp":"1","kd":"1","useDampD":true,"dampD":"0")", NodeBase::ERROR,
         "Invalid dampD", 5},
        // Numbers that single precision cannot hold.
        {R"("revision":"11","period":"10","kp":"1e39")", NodeBase::ERROR,
         "Configuration error: \"kp\" is not a finite number", 1},
        {R"("revision":"11","period":"10","kp":"1","c":"-1e300")", NodeBase::ERROR,
         "Configuration error: \"c\" is not a finite number", 1},
    };
    std::vector<std::string> settings;
    for (const Row& r : rows)
        settings.push_back(r.settings);
    ASSERT_TRUE(deploy(topology(settings))) << log();
    for (size_t k = 0; k < settings.size(); ++k) {
        SCOPED_TRACE(rows[k].settings);
        NodePidController* c = ctl("c" + std::to_string(k));
        ASSERT_TRUE(c);
        EXPECT_EQ(c->getState(), rows[k].state);
        EXPECT_EQ(c->getStateReason().rfind(rows[k].reason, 0), 0u) << c->getStateReason();
        EXPECT_EQ(c->cycle(), rows[k].cycle);
    }
}

TEST_F(DeployTest, PidControllerRegulatesEveryCycleTicks)
{
    ASSERT_TRUE(deploy(topology({R"("revision":"11","period":"10","kp":"1")"})));
    Deployer::getInstance()->start();
    sendValues("c0_0", {{"t", NodeDataValue(2.0f)}});
    sendValues("c0_1", {{"f", NodeDataValue(0.0f)}});
    ASSERT_TRUE(waitFor([&] { return ctl("c0")->counts().ticks >= 26; }));
    const NodePidController::Counts n = ctl("c0")->counts();
    // A regulation at the first tick with data, then every fifth.
    EXPECT_EQ(n.regulations, (n.ticks - 1) / 5 + 1) << n.ticks;
    EXPECT_FLOAT_EQ(actuatorTarget("c0"), 2);
}

TEST_F(DeployTest, PidControllerErrorLevelsSpeedAndFeedforward)
{
    struct Row {
        const char* settings;
        float target;
        std::vector<std::pair<const char*, NodeDataValue>> tuning, input3;
        float expected;
    };
    const std::vector<Row> rows = {
        // The deadband cuts the error, or is taken off it with "errorWithoutDisc".
        {R"("deadband":"1","errorWithoutDisc":true)", 3, {}, {}, 2},
        {R"("deadband":"1")", 3, {}, {}, 3},
        {R"("deadband":"1","errorWithoutDisc":true)", 0.5f, {}, {}, 0},
        {R"("deadband":"1")", 0.5f, {}, {}, 0},
        // Gain level 0: only the feedforward remains.
        {R"("speedCorrecType":"2")", 3, {{"G", NodeDataValue(0)}}, {{"ff", NodeDataValue(0.75f)}}, 0.75f},
        // Levels outside 0 to 9 are refused: level 5 stays.
        {"", 3, {{"G", NodeDataValue(300)}}, {}, 3},
        {"", 3, {{"G", NodeDataValue(-1)}}, {}, 3},
        {"", 3, {{"G", NodeDataValue(7)}}, {}, 3 * 1.5625f},
        // Speed correction 1 / (a v^2 + b v + c), v at least 1.
        {R"("speedCorrecType":"1","a":"1","b":"0","c":"0")", 3, {}, {{"bs", NodeDataValue(0.2f)}}, 3},
        {R"("speedCorrecType":"1","a":"0","b":"0","c":"2")", 3, {}, {{"bs", NodeDataValue(5.0f)}}, 1.5f},
        // No polynomial given: no correction rather than a division by zero.
        {R"("speedCorrecType":"1")", 3, {}, {{"bs", NodeDataValue(5.0f)}}, 3},
        // A tuning message without "Kp" brings the configured gain back.
        {"", 3, {{"Kp", NodeDataValue(2.0f)}}, {}, 6},
    };
    std::vector<std::string> settings;
    for (const Row& r : rows)
        settings.push_back(std::string(R"("revision":"11","period":"50","kp":"1")") +
                           (*r.settings ? std::string(",") + r.settings : std::string()));
    ASSERT_TRUE(deploy(topology(settings))) << log();
    Deployer::getInstance()->start();
    for (size_t k = 0; k < rows.size(); ++k) {
        const std::string id = "c" + std::to_string(k);
        if (!rows[k].tuning.empty())
            sendValues(id + "_2", rows[k].tuning);
        if (!rows[k].input3.empty())
            sendValues(id + "_3", rows[k].input3);
        sendValues(id + "_0", {{"t", NodeDataValue(rows[k].target)}});
        sendValues(id + "_1", {{"f", NodeDataValue(0.0f)}});
    }
    for (size_t k = 0; k < rows.size(); ++k) {
        SCOPED_TRACE(settings[k]);
        const std::string id = "c" + std::to_string(k);
        EXPECT_TRUE(waitFor([&] { return std::fabs(actuatorTarget(id) - rows[k].expected) < 1e-5f; }))
            << actuatorTarget(id);
    }
    // Back to the configured Kp once a tuning message leaves it out.
    sendValues("c11_2", {{"Ki", NodeDataValue(0.0f)}});
    EXPECT_TRUE(waitFor([&] { return std::fabs(actuatorTarget("c11") - 3) < 1e-5f; })) << actuatorTarget("c11");
}

namespace {

using nodetest::Captured;
using nodetest::capture;

typedef nodetest::CaptureDeployTest PidControllerRun;

// Nodes "r<k>" of settings `rows[k]`, input i fed by the tube "r<k>_<i>"
// (0 to 3), output 0 to the capture "cap<k>".
std::string runTopology(const std::vector<std::string>& rows)
{
    std::string t = "[";
    for (size_t k = 0; k < rows.size(); ++k) {
        const std::string id = "r" + std::to_string(k);
        for (int in = 0; in < 4; ++in) {
            const std::string tube = id + "_" + std::to_string(in);
            t += R"({"id":")" + tube + R"(","type":"tube","name":")" + tube + R"(","wires":[[{"node":")" + id +
                 R"(","targetPort":)" + std::to_string(in) + "}]]},";
        }
        t += R"({"id":"cap)" + std::to_string(k) + R"(","type":"capture","name":"cap)" + std::to_string(k) +
             R"("},{"id":")" + id + R"(","name":")" + id +
             R"(","type":"pid_controller","revision":"11","target":"Tgt","target2":"Tgt2","feedback":"Fb",
               "feedback2":"Fb2","feedbackDerivative":"Rate","gain":"G","feedforward":"FF","min":"Mn","max":"Mx",
               "margin":"Mg",)" +
             rows[k] + R"(,"wires":[[{"node":"cap)" + std::to_string(k) + R"(","targetPort":0}],[]]})" +
             (k + 1 < rows.size() ? "," : "");
    }
    return t + "]";
}

// The actuator targets that row k sent, in order.
std::vector<float> commands(size_t k)
{
    std::vector<float> out;
    for (const Captured& c : capture("cap" + std::to_string(k))->captured())
        out.push_back(c.number("ActuatorTarget"));
    return out;
}

std::string listed(const std::vector<float>& v)
{
    std::string s;
    for (float x : v)
        s += std::to_string(x) + " ";
    return s;
}

void sendTo(size_t k, int input, const std::vector<std::pair<const char*, NodeDataValue>>& values)
{
    sendValues("r" + std::to_string(k) + "_" + std::to_string(input), values);
}

} // namespace

// Open-loop step responses of the discretised loops (types 1 and 2) and of
// the positional PID (type 3): each row regulates at zero error, then its
// error steps, and the commands from the step on are held against
// pid_controller_oracle.py, the regulator's formulas written apart in numpy
// single precision (Tustin at two periods, the damped derivative, gain and
// overshoot levels, limits narrowed by the margin, the feedforward).
TEST_F(PidControllerRun, StepResponsesMatchTheRegulatorFormulas)
{
    struct Row {
        const char* settings;
        const char* oracle; // the row's request to the oracle, without "n="
        std::vector<std::pair<const char*, NodeDataValue>> tuning, input3;
        float e, e2, rate;
    };
    const std::vector<Row> rows = {
        {R"("controllerType":"1","period":"10","kp":"1.5","ki":"0.4","kd":"0.2")",
         "type=1 hz=10 kp=1.5 ki=0.4 kd=0.2 e=1", {}, {}, 1, 0, 0},
        {R"("controllerType":"1","period":"4","kp":"1.5","ki":"0.4","kd":"0.2")",
         "type=1 hz=4 kp=1.5 ki=0.4 kd=0.2 e=1", {}, {}, 1, 0, 0},
        {R"("controllerType":"1","period":"10","kp":"1.5","ki":"0.4","kd":"0.2","useDampD":true,"dampD":"4")",
         "type=1 hz=10 kp=1.5 ki=0.4 kd=0.2 dampd=4 e=-0.5", {}, {}, -0.5f, 0, 0},
        {R"("controllerType":"1","period":"10","kp":"1.5","ki":"2","kd":"0.2","limits":true)",
         "type=1 hz=10 kp=1.5 ki=2 kd=0.2 min=-0.3 max=0.6 margin=0.1 e=1",
         {},
         {{"Mn", NodeDataValue(-0.3f)}, {"Mx", NodeDataValue(0.6f)}, {"Mg", NodeDataValue(0.1f)}},
         1, 0, 0},
        {R"("controllerType":"1","period":"10","kp":"0.5","ki":"3","kd":"0","limits":true)",
         "type=1 hz=10 kp=0.5 ki=3 kd=0 min=-0.6 max=0.5 margin=0.2 e=-1",
         {},
         {{"Mn", NodeDataValue(-0.6f)}, {"Mx", NodeDataValue(0.5f)}, {"Mg", NodeDataValue(0.2f)}},
         -1, 0, 0},
        {R"("controllerType":"1","period":"10","kp":"1","ki":"0.5","kd":"0.1","speedCorrecType":"2")",
         "type=1 hz=10 kp=1 ki=0.5 kd=0.1 ff=0.25 e=1", {}, {{"FF", NodeDataValue(0.25f)}}, 1, 0, 0},
        {R"("controllerType":"2","period":"10","kp":"1.5","ki":"0.4","kd":"0.2","kp2":"1","ki2":"0.5","kd2":"0.1")",
         "type=2 hz=10 kp=1.5 ki=0.4 kd=0.2 kp2=1 ki2=0.5 kd2=0.1 gain=7 over=3 e=1 e2=0.5",
         {{"G", NodeDataValue(7)}, {"Overshoot", NodeDataValue(3)}},
         {},
         1, 0.5f, 0},
        {R"("controllerType":"3","period":"10","kp":"1.5","ki":"0.4","kd":"0.2")",
         "type=3 hz=10 kp=1.5 ki=0.4 kd=0.2 rate=0.3 e=1", {}, {}, 1, 0, 0.3f},
        {R"("controllerType":"3","period":"5","kp":"0.4","ki":"1.5","kd":"0.1","limits":true)",
         "type=3 hz=5 kp=0.4 ki=1.5 kd=0.1 rate=-0.2 min=-1 max=1.2 margin=0.1 e=1",
         {},
         {{"Mn", NodeDataValue(-1.0f)}, {"Mx", NodeDataValue(1.2f)}, {"Mg", NodeDataValue(0.1f)}},
         1, 0, -0.2f},
    };
    const size_t n = 14;
    std::string requests;
    std::vector<std::string> settings;
    for (const Row& r : rows) {
        requests += std::string(r.oracle) + " n=" + std::to_string(n) + "\n";
        settings.push_back(r.settings);
    }
    const std::vector<std::vector<double>> want =
        testsupport::pythonOracleRows("tests/common/nodes/PID/pid_controller_oracle.py", requests);
    ASSERT_EQ(want.size(), rows.size()) << "python3 with numpy is not usable";

    ASSERT_TRUE(start(runTopology(settings))) << log();
    for (size_t k = 0; k < rows.size(); ++k) {
        if (!rows[k].tuning.empty())
            sendTo(k, 2, rows[k].tuning);
        if (!rows[k].input3.empty())
            sendTo(k, 3, rows[k].input3);
        sendTo(k, 0, {{"Tgt", NodeDataValue(0.0f)}, {"Tgt2", NodeDataValue(0.0f)}});
        sendTo(k, 1, {{"Fb", NodeDataValue(0.0f)}, {"Fb2", NodeDataValue(0.0f)}, {"Rate", NodeDataValue(rows[k].rate)}});
    }
    // At zero error the command holds still; then the errors step.
    for (size_t k = 0; k < rows.size(); ++k)
        ASSERT_TRUE(waitFor([k] { return commands(k).size() >= 2; })) << rows[k].settings;
    for (size_t k = 0; k < rows.size(); ++k)
        sendTo(k, 0, {{"Tgt", NodeDataValue(rows[k].e)}, {"Tgt2", NodeDataValue(rows[k].e2)}});

    for (size_t k = 0; k < rows.size(); ++k) {
        SCOPED_TRACE(rows[k].oracle);
        ASSERT_EQ(want[k].size(), n);
        std::vector<float> got;
        ASSERT_TRUE(waitFor(
            [&] {
                const std::vector<float> all = commands(k);
                size_t from = 0;
                while (from < all.size() && all[from] == all[0])
                    ++from;
                got.assign(all.begin() + long(from), all.end());
                return got.size() >= n;
            },
            30000))
            << listed(commands(k));
        for (size_t i = 0; i < n; ++i)
            EXPECT_NEAR(got[i], want[k][i], 1e-5 * std::max(1.0, std::fabs(want[k][i])))
                << "regulation " << i << " after the step: " << listed(got);
    }
}

// One value that is not finite must not stick: a target, a measured value or
// the feedforward pauses the regulation until a usable one comes, an infinite
// gain is refused, and a result that overflows sends the last finite command
// again and restarts the loops from it.
TEST_F(PidControllerRun, NonFiniteValuesNeverStickInTheLoops)
{
    const char* const gains = R"("period":"10","kp":"1.5","ki":"0.4","kd":"0.2")";
    const std::vector<std::string> settings = {
        std::string(R"("controllerType":"2","kp2":"1","ki2":"0.5",)") + gains,
        std::string(R"("controllerType":"1","speedCorrecType":"2",)") + gains,
        std::string(R"("controllerType":"1","limits":true,)") + gains,
        std::string(R"("controllerType":"1",)") + gains,
        std::string(R"("controllerType":"3",)") + gains,
    };
    ASSERT_TRUE(start(runTopology(settings))) << log();
    for (size_t k = 0; k < settings.size(); ++k) {
        if (k == 1)
            sendTo(k, 3, {{"FF", NodeDataValue(0.25f)}});
        if (k == 2)
            sendTo(k, 3, {{"Mn", NodeDataValue(-3.0f)}, {"Mx", NodeDataValue(3.0f)}, {"Mg", NodeDataValue(0.5f)}});
        sendTo(k, 0, {{"Tgt", NodeDataValue(k == 3 ? 10.0f : 1.0f)}, {"Tgt2", NodeDataValue(0.5f)}});
        sendTo(k, 1, {{"Fb", NodeDataValue(0.0f)}, {"Fb2", NodeDataValue(0.0f)}});
    }
    for (size_t k = 0; k < settings.size(); ++k)
        ASSERT_TRUE(waitFor([k] { return commands(k).size() >= 3; })) << settings[k];

    // Waits until row k has regulated `more` times, or has paused as long, or
    // has sent a command that is not finite.
    auto await = [](size_t k, size_t more) {
        NodePidController* c = dynamic_cast<NodePidController*>(node("r" + std::to_string(k)));
        const NodePidController::Counts from = c->counts();
        return waitFor([=] {
            const NodePidController::Counts now = c->counts();
            for (float v : commands(k))
                if (!std::isfinite(v))
                    return true;
            return now.regulations >= from.regulations + more || now.paused >= from.paused + 5 * more;
        });
    };
    // Row 0: the secondary target; 1: the feedforward; 2 (limits and
    // margin): a gain of 1e39, infinite as a float; 3: a gain that makes the
    // sum overflow; 4: an infinite measured value.
    sendTo(0, 0, {{"Tgt", NodeDataValue(1.0f)}, {"Tgt2", NodeDataValue(NAN)}});
    sendTo(1, 3, {{"FF", NodeDataValue(NAN)}});
    sendTo(2, 2, {{"Kp", NodeDataValue(1e39)}});
    sendTo(3, 2, {{"Kp", NodeDataValue(3e38f)}});
    sendTo(4, 1, {{"Fb", NodeDataValue(1e39)}});
    for (size_t k = 0; k < settings.size(); ++k)
        ASSERT_TRUE(await(k, 3)) << settings[k];
    const size_t before[] = {commands(0).size(), commands(1).size(), commands(2).size(), commands(3).size(),
                             commands(4).size()};
    sendTo(0, 0, {{"Tgt", NodeDataValue(1.0f)}, {"Tgt2", NodeDataValue(0.5f)}});
    sendTo(1, 3, {{"FF", NodeDataValue(0.25f)}});
    sendTo(2, 2, {{"Kp", NodeDataValue(1.5f)}});
    sendTo(3, 2, {{"Kp", NodeDataValue(1.5f)}});
    sendTo(4, 1, {{"Fb", NodeDataValue(0.0f)}});
    for (size_t k = 0; k < settings.size(); ++k) {
        SCOPED_TRACE(settings[k]);
        ASSERT_TRUE(waitFor([&] { return commands(k).size() >= before[k] + 4; })) << listed(commands(k));
        const std::vector<float> got = commands(k);
        for (float v : got)
            ASSERT_TRUE(std::isfinite(v)) << listed(got);
        // Regulating again at constant errors: the integral goes on.
        const float step = got.back() - got[got.size() - 2];
        const float ramp = k == 0 ? 0.065f : (k == 3 ? 0.4f : 0.04f);
        EXPECT_NEAR(step, ramp, 1e-4) << listed(got);
    }
    EXPECT_TRUE(logged("r2: Kp inf refused, the last finite value is kept")) << log();
    // Said once, not at each regulation that overflowed.
    const std::string text = log();
    const std::string restart = "r3: no finite actuator target, the loops restart from the last finite one, ";
    const size_t first = text.find(restart);
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(restart, first + 1), std::string::npos) << text;
}
