// The deprecated "pid_controller" deployed from a topology: its regulation
// pace, its error deadband, levels, speed correction and feedforward, and the
// settings that used to divide by zero.
#include "../DeployTestEnv.h"
#include "../SendValues.h"

#include "nodes/PID/NodePidController.h"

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
