// The "lookup_2D" node deployed from a real topology, with its table file in
// the temporary configuration directory. Rates are checked by counting sends
// against the node's timer ticks, never against the clock.
#include "../DeployTestEnv.h"

#include "nodes/lookup_2d/NodeLookUp2D.h"

#include <cmath>

using namespace deploytest;
using testsupport::waitFor;

namespace {

// x 0, 10 and y 0, 10; cells 0, 10 (row 0) and 10, 20 (row 1).
const char* TABLE = R"({
    "lookUp2D_ID": {"flap": {"axes_id": "a", "interpolation_type": "bilinear",
                             "x_count": 2, "y_count": 2, "x_name": "cl", "y_name": "aoa"}},
    "lookUp2D_axis": {"a": [[0, 10], [0, 10]]},
    "lookUp2D_definition": {"flap": [[0, 10], [10, 20]]}})";

// Gives null when the node is of another type, so the tests check the result before using it.
NodeLookUp2D* lookup(const std::string& id)
{
    return dynamic_cast<NodeLookUp2D*>(node(id));
}

// The type of the argument becomes the type of the value sent. That is why callers write 5.0f or
// int32_t(3): the node treats a text under the same name differently from a number.
template <typename T>
void sendValue(const std::string& id, const char* name, T value)
{
    Node* n = node(id);
    (*n->getOutput(0))[name] = value;
    n->send(n->getOutput(0), 0);
}

// Builds a small topology around one lookup node and counts its sends in timer ticks. Two tubes
// feed it and a third receives the result, where the tests read it.
class LookUp2DTest : public DeployTest
{
protected:
    // A lookup node `id` fed by "sx" (input 0) and "sy" (input 1), sending
    // to "dst".
    std::string topology(const std::string& id, const std::string& settings)
    {
        // The file has to exist before the deployment, as the node gets only its path. The
        // settings passed in are appended inside the node's object and so begin with a comma.
        std::string file = m_dir.write("flap.json", TABLE);
        return R"([{"id":"sx","type":"tube","name":"sx","wires":[[{"node":")" + id + R"(","targetPort":0}]]},
                   {"id":"sy","type":"tube","name":"sy","wires":[[{"node":")" + id + R"(","targetPort":1}]]},
                   {"id":")" + id + R"(","type":"lookup_2D","name":")" + id + R"(","lookupFileName":")" + file +
               R"(","lookupID":"flap","mappingX":"cl","mappingY":"aoa","mappingVal":"flap")" + settings +
               R"(,"wires":[[{"node":"dst","targetPort":0}]]},
                   {"id":"dst","type":"tube","name":"dst"}])";
    }

    // Sends x and y, waits until they gave a value, then checks that over
    // `ticks` more timer ticks exactly one send came per `perStep` ticks.
    void expectSendEvery(const std::string& id, uint32_t perStep, uint64_t ticks)
    {
        NodeLookUp2D* n = lookup(id);
        ASSERT_NE(n, nullptr);
        // A timer tick is a fiftieth of a second, so 1 Hz gives 50 ticks per step. Rates above 50
        // Hz give 0.
        EXPECT_EQ(n->ticksPerStep(), perStep);
        sendValue("sx", "cl", 5.0f);
        sendValue("sy", "aoa", 5.0f);
        // Counting starts only after the first send. Before it the node has ticks without a value,
        // which would upset the comparison below.
        ASSERT_TRUE(waitFor([n] { return n->counts().sends >= 1; }, 20000));
        TimedStepNode::Counts a = n->counts();
        ASSERT_TRUE(waitFor([n, a, ticks] { return n->counts().ticks >= a.ticks + ticks; }, 60000));
        TimedStepNode::Counts b = n->counts();
        // A step of 0 means a send on each tick, so it counts as 1 here and also keeps the
        // divisions below from dividing by zero.
        uint64_t step = perStep ? perStep : 1;
        // Counts the multiples of the step passed between the two readings. With a step of 50 and
        // readings at ticks 60 and 180 that is 180 / 50 - 60 / 50 = 3 - 1 = 2 sends. The wait may
        // overrun its target, so the ticks really read are used.
        EXPECT_EQ(b.sends - a.sends, b.ticks / step - a.ticks / step);
        // Sends fall on whole multiples of the step, counted from the node's first tick and not
        // from the arrival of the inputs.
        EXPECT_EQ(b.lastSend % step, 0u);
        EXPECT_EQ(n->getState(), NodeBase::OPERATIONAL);
        EXPECT_FLOAT_EQ(outFloat("dst", "flap"), 10.0f);
    }
};

} // namespace

TEST_F(LookUp2DTest, OneSendPerSecond)
{
    ASSERT_TRUE(deploy(topology("lk", R"(,"frequency":"1")")));
    Deployer::getInstance()->start();
    // 120 ticks span at least two steps of 50, so the spacing of the sends is tested and not just
    // a single one.
    expectSendEvery("lk", 50, 120);
}

TEST_F(LookUp2DTest, OneSendPerTickAt200Hz)
{
    ASSERT_TRUE(deploy(topology("lk", R"(,"frequency":"200")")));
    Deployer::getInstance()->start();
    // 200 Hz is faster than the timer, so the node is held to one send per tick, 40 sends in 40
    // ticks.
    expectSendEvery("lk", 0, 40);
}

// Deploys one node per setting in a single topology and checks how the frequency text becomes a
// tick count, or how the node reports that it can't use it.
TEST_F(LookUp2DTest, FrequenciesAndTheOnesRefused)
{
    struct Case {
        const char* settings;
        bool valid;
        // Compared only for a valid frequency.
        uint32_t perStep;
    };
    // The tick count is 50 divided by the frequency: 5 gives 10, 0.1 gives 500 and 200 gives 0.25,
    // cut to 0. The smallest one, 1e-12, would need 5e13 ticks, more than a 32-bit count holds,
    // and is refused like zero, negative, empty or missing values.
    const Case cases[] = {
        {R"(,"frequency":"1")", true, 50},
        {R"(,"frequency":"5")", true, 10},
        {R"(,"frequency":"50")", true, 1},
        {R"(,"frequency":"200")", true, 0},
        {R"(,"frequency":"0.1")", true, 500},
        // Beyond what 16 bits would count.
        {R"(,"frequency":"0.0005")", true, 100000},
        {R"(,"frequency":"0")", false, 0},
        {"", false, 0},
        {R"(,"frequency":"")", false, 0},
        {R"(,"frequency":"-1")", false, 0},
        {R"(,"frequency":"fast")", false, 0},
        {R"(,"frequency":"1e-12")", false, 0},
    };
    std::string file = m_dir.write("flap.json", TABLE);
    std::string topo = "[";
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        topo += std::string(i ? "," : "") + R"({"id":"n)" + std::to_string(i) +
                R"(","type":"lookup_2D","name":"n)" + std::to_string(i) + R"(","lookupFileName":")" + file +
                R"(","lookupID":"flap","mappingX":"cl","mappingY":"aoa","mappingVal":"flap")" + cases[i].settings +
                "}";
    ASSERT_TRUE(deploy(topo + "]")) << "a bad frequency shows as the node's state, not as a failed deployment";
    Deployer::getInstance()->start();
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case& c = cases[i];
        NodeLookUp2D* n = lookup("n" + std::to_string(i));
        ASSERT_NE(n, nullptr) << c.settings;
        EXPECT_EQ(n->validFrequency(), c.valid) << c.settings;
        // A refused frequency leaves the node without a timer, so it never ticks and its state has
        // to be set at deployment.
        EXPECT_EQ(n->hasTimer(), c.valid) << c.settings;
        if (c.valid) {
            EXPECT_EQ(n->ticksPerStep(), c.perStep) << c.settings;
        } else {
            EXPECT_EQ(n->getState(), NodeBase::ERROR) << c.settings;
            EXPECT_TRUE(n->isStatePermanent()) << c.settings;
            EXPECT_NE(n->getStateReason().find("frequency"), std::string::npos) << c.settings;
        }
    }
}

TEST_F(LookUp2DTest, WarnsUntilBothInputsThenUsesAnIntegerX)
{
    ASSERT_TRUE(deploy(topology("lk", R"(,"frequency":"200")")));
    NodeLookUp2D* n = lookup("lk");
    ASSERT_NE(n, nullptr);
    Deployer::getInstance()->start();
    // Three ticks without any input give the node the chance to send something wrong before the
    // count of 0 is checked.
    ASSERT_TRUE(waitFor([n] { return n->counts().ticks >= 3; }));
    EXPECT_EQ(n->getState(), NodeBase::WARNING);
    EXPECT_EQ(n->getStateReason(), "Missing Input");
    EXPECT_EQ(n->counts().sends, 0u);

    // A value of another type under the name is ignored: the value below
    // shows that x is the Integer 3 sent after it.
    sendValue("sx", "cl", "three");
    sendValue("sx", "cl", int32_t(3));
    sendValue("sy", "aoa", 2.5f);
    // The output stays NaN until both inputs have a usable number, so this wait can't end on the
    // text.
    ASSERT_TRUE(waitFor([] { return !std::isnan(outFloat("dst", "flap")); }));
    // 3 + 2.5 on this table (value = x + y).
    EXPECT_FLOAT_EQ(outFloat("dst", "flap"), 5.5f);
    EXPECT_EQ(node("dst")->getOutput(0)->get("flap").getUnit(), PhysicalUnit::ANGULAR_DEGREES);
    EXPECT_EQ(n->getState(), NodeBase::OPERATIONAL);
    EXPECT_EQ(n->getStateReason(), "");

    // Beyond the last axis values: the corner value, still operational.
    sendValue("sx", "cl", 40.0f);
    // The inputs arrive one after the other, so the node may first send 10 + 2.5 = 12.5 for the
    // new x with the old y. The wait below is for 20 itself for that reason.
    sendValue("sy", "aoa", int32_t(99));
    ASSERT_TRUE(waitFor([] { return outFloat("dst", "flap") == 20.0f; }));
    EXPECT_EQ(n->getState(), NodeBase::OPERATIONAL);
}

// An unknown table, a missing file and a broken one all have to end in the same state, without
// stopping the deployment.
TEST_F(LookUp2DTest, TableThatCannotBeReadGivesErrorAndNoValue)
{
    struct Case {
        const char* what;
        std::string settings;
    };
    std::string file = m_dir.write("flap.json", TABLE);
    // The text ends after a key, so the JSON has no value and no closing brace.
    std::string bad = m_dir.write("bad.json", "{\"lookUp2D_ID\": ");
    const Case cases[] = {
        {"unknown lookupID", R"("lookupFileName":")" + file + R"(","lookupID":"rudder")"},
        {"missing file", R"("lookupFileName":")" + m_dir.path() + R"(/none.json","lookupID":"flap")"},
        {"malformed file", R"("lookupFileName":")" + bad + R"(","lookupID":"flap")"},
    };
    std::string topo = "[";
    // The 3 here and in the loop below has to follow the number of cases.
    for (size_t i = 0; i < 3; ++i)
        topo += std::string(i ? "," : "") + R"({"id":"n)" + std::to_string(i) + R"(","type":"lookup_2D","name":"n)" +
                std::to_string(i) + R"(","frequency":"200","mappingX":"cl","mappingY":"aoa","mappingVal":"flap",)" +
                cases[i].settings + "}";
    ASSERT_TRUE(deploy(topo + "]"));
    Deployer::getInstance()->start();
    for (size_t i = 0; i < 3; ++i) {
        NodeLookUp2D* n = lookup("n" + std::to_string(i));
        ASSERT_NE(n, nullptr) << cases[i].what;
        EXPECT_FALSE(n->processingOK()) << cases[i].what;
        // Unlike a node with a refused frequency, this one still has its timer and ticks. Waiting
        // for three ticks shows that running doesn't clear the error or send a value.
        ASSERT_TRUE(waitFor([n] { return n->counts().ticks >= 3; })) << cases[i].what;
        EXPECT_EQ(n->getState(), NodeBase::ERROR) << cases[i].what;
        EXPECT_EQ(n->getStateReason(), "Lookup init failed") << cases[i].what;
        EXPECT_FALSE(n->isStatePermanent()) << cases[i].what;
        EXPECT_EQ(n->counts().sends, 0u) << cases[i].what;
        EXPECT_EQ(outSize(n->getID()), 0u) << cases[i].what << ": no output value at all";
    }
}
