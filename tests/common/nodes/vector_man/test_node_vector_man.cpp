// The "vector_man" node deployed from a real topology. Rates are checked by
// counting sends against the node's timer ticks, never against the clock.
#include "../DeployTestEnv.h"

#include "nodes/vector_man/NodeVectorMan.h"

#include <cmath>

using namespace deploytest;
using testsupport::waitFor;

namespace {

// A node of another type comes back as null, since a pointer cast fails without throwing.
NodeVectorMan* vman(const std::string& id)
{
    return dynamic_cast<NodeVectorMan*>(node(id));
}

// Sends the values on output 0 of `id`, that output cleared first.
void sendValues(const std::string& id, const std::vector<std::pair<const char*, float>>& values)
{
    Node* n = node(id);
    NodeData* out = n->getOutput(0);
    // Values of an earlier send would otherwise go out again; a name left out of `values` has to
    // be really absent from the message for the missing-data checks to mean anything.
    out->clear();
    for (const auto& v : values)
        (*out)[v.first] = v.second;
    n->send(out, 0);
}

// A node "vm" fed by "vec" (input 0) and "att" (input 1), sending to "dst";
// its twin "slow" at a tenth of a hertz keeps for ten seconds the state that
// its input gave, where "vm" replaces it at its next timer step.
std::string topology(const std::string& settings)
{
    // Shared by both nodes so that they differ only in what follows it. The text ends in a comma,
    // so `settings` must be one or more key/value pairs with no comma before or after. With
    // factors of 1 and no offset the output is the turned vector itself.
    const std::string common = R"("type":"vector_man","mappingVectX":"ax","mappingVectY":"ay",
        "mappingVectZ":"az","mappingRoll":"roll","mappingPitch":"pitch","mappingYaw":"yaw",
        "mappingOutVect":"acc","rotationOrder":"1","xMult":"1","yMult":"1","zMult":"1",)";
    // Both tubes feed the same ports of both nodes, so one send gives "vm" and "slow" identical
    // input. "slow" has no wires, so whatever arrives at "dst" came from "vm".
    return R"([{"id":"vec","type":"tube","name":"vec",
                "wires":[[{"node":"vm","targetPort":0},{"node":"slow","targetPort":0}]]},
               {"id":"att","type":"tube","name":"att",
                "wires":[[{"node":"vm","targetPort":1},{"node":"slow","targetPort":1}]]},
               {"id":"vm","name":"vm",)" +
           common + settings + R"(,"wires":[[{"node":"dst","targetPort":0}]]},
               {"id":"slow","name":"slow",)" +
           common + R"("frequency":"0.1"},
               {"id":"dst","type":"tube","name":"dst"}])";
}


} // namespace

TEST_F(DeployTest, VectorManOutputsStartAtZeroUnset)
{
    // The deployer is not started here, so the outputs are read as deployment left them.
    ASSERT_TRUE(deploy(topology(R"("frequency":"1")")));
    NodeData* out = node("vm")->getOutput(0);
    for (const char* name : {"acc.x", "acc.y", "acc.z"}) {
        ASSERT_TRUE(out->has(name)) << name;
        EXPECT_TRUE(out->get(name).isFloat()) << name;
        EXPECT_EQ(out->get(name).asFloat(), 0.0f) << name;
        EXPECT_EQ(out->get(name).getUnit(), PhysicalUnit::UNSET) << name;
    }
}

TEST_F(DeployTest, VectorManErrorThenWarningsUntilACompleteVector)
{
    ASSERT_TRUE(deploy(topology(R"("frequency":"200")")));
    NodeVectorMan* n = vman("vm");
    ASSERT_NE(n, nullptr);
    Deployer::getInstance()->start();

    // Waiting on ticks instead of sleeping means that a slow machine only lengthens the wait.
    // Neither input has been sent yet, and the vector is the one reported missing; the attitude
    // gets its turn once a vector is there.
    ASSERT_TRUE(waitFor([n] { return n->counts().ticks >= 2; }));
    EXPECT_EQ(n->getState(), NodeBase::WARNING);
    EXPECT_EQ(n->getStateReason(), "input Vect not set");

    // Roll 90 turns y into z.
    sendValues("att", {{"roll", 90}, {"pitch", 0}, {"yaw", 0}});
    // The attitude went first, so the absent "ax" is the one thing left that prevents a result.
    sendValues("vec", {{"ay", 1}, {"az", 0}});
    Node* slow = node("slow");
    ASSERT_TRUE(waitFor([slow] { return slow->getStateReason() == "No X data in input vector"; }));
    EXPECT_EQ(slow->getState(), NodeBase::ERROR);
    // Bad input is an error that later input can lift, unlike a refused configuration, which is
    // permanent.
    EXPECT_FALSE(slow->isStatePermanent());
    // The next steps find no complete vector and send nothing.
    ASSERT_TRUE(waitFor([n] { return n->getStateReason() == "input Vect not set"; }));
    EXPECT_EQ(n->getState(), NodeBase::WARNING);
    EXPECT_EQ(n->counts().sends, 0u);

    // An "ax" of 0 counts as data: it was the missing name that was refused, not a zero value.
    sendValues("vec", {{"ax", 0}, {"ay", 1}, {"az", 0}});
    ASSERT_TRUE(waitFor([n] { return n->getState() == NodeBase::OPERATIONAL; }));
    EXPECT_EQ(n->getStateReason(), "");
    // The state may change before the message has reached "dst", so its arrival is awaited
    // separately. The loose 0.99 only recognises the turned vector; the checks below measure it.
    ASSERT_TRUE(waitFor([] { return outFloat("dst", "acc.z") > 0.99f; }));
    // The cosine of 90 degrees in single precision is around 4e-8 rather than 0, hence a tolerance
    // instead of equality.
    EXPECT_NEAR(outFloat("dst", "acc.x"), 0, 1e-6);
    EXPECT_NEAR(outFloat("dst", "acc.y"), 0, 1e-6);
    EXPECT_NEAR(outFloat("dst", "acc.z"), 1, 1e-6);
}

TEST_F(DeployTest, VectorManWaitsForAttitudeAndReadsEmptyAngleNamesAsZero)
{
    // Roll and pitch have no mapping here, so a message with nothing but a yaw must be enough.
    // Only X has an offset, which lets Y and Z show that an absent offset adds nothing.
    const std::string common = R"("type":"vector_man","mappingVectX":"ax","mappingVectY":"ay","mappingVectZ":"az",
        "mappingYaw":"yaw","mappingOutVect":"v","rotationOrder":"1","xOffset":"1","xMult":"2","yMult":"2",
        "zMult":"2",)";
    ASSERT_TRUE(deploy(R"([{"id":"vec","type":"tube","name":"vec",
                            "wires":[[{"node":"vm","targetPort":0},{"node":"slow","targetPort":0}]]},
                           {"id":"att","type":"tube","name":"att",
                            "wires":[[{"node":"vm","targetPort":1},{"node":"slow","targetPort":1}]]},
                           {"id":"vm","name":"vm",)" +
                       common + R"("frequency":"200"},{"id":"slow","name":"slow",)" + common +
                       R"("frequency":"0.1"}])"));
    NodeVectorMan* n = vman("vm");
    ASSERT_NE(n, nullptr);
    Deployer::getInstance()->start();
    sendValues("vec", {{"ax", 1}, {"ay", 0}, {"az", 0}});
    ASSERT_TRUE(waitFor([n] { return n->getStateReason() == "rotations vals not set"; }));
    EXPECT_EQ(n->getState(), NodeBase::WARNING);

    // A text under the yaw name is not an angle.
    sendValues("att", {});
    (*node("att")->getOutput(0))["yaw"] = "north";
    // sendValues() takes floats only, so the text is put in by hand and sent separately. The call
    // above is there to empty the output, though it sends an empty message as well.
    node("att")->send(node("att")->getOutput(0), 0);
    Node* slow = node("slow");
    ASSERT_TRUE(waitFor([slow] { return slow->getStateReason() == "No yaw data in input"; }));
    EXPECT_EQ(slow->getState(), NodeBase::ERROR);
    // The state's reason speaks only of absent data; the log is where the wrong type shows.
    ASSERT_TRUE(waitFor([this] { return logged("yaw is not scalar"); })) << log();

    // No rotation: offset (1, 0, 0) then factors 2 give (4, 0, 0).
    sendValues("att", {{"yaw", 0}});
    ASSERT_TRUE(waitFor([n] { return n->getState() == NodeBase::OPERATIONAL; }));
    // Exact equality is fair here, as a turn by 0 and these small whole numbers involve no
    // rounding. The value is read on "vm" itself because this topology has no "dst".
    ASSERT_TRUE(waitFor([] { return outFloat("vm", "v.x") == 4.0f; }));
    EXPECT_EQ(outFloat("vm", "v.y"), 0.0f);
    EXPECT_EQ(outFloat("vm", "v.z"), 0.0f);
}

TEST_F(DeployTest, VectorManFrequenciesAndTheOnesRefused)
{
    struct Case {
        const char* frequency;
        bool valid;
        // Timer ticks between steps: 50 ticks a second divided by the frequency. 1 gives 50, 0.1
        // gives 500, and 200 gives 0.25, cut to 0. Not looked at for a refused frequency.
        uint32_t perStep;
    };
    // A null frequency leaves the key out of the node's settings altogether, while "x" is present
    // but not a number.
    const Case cases[] = {
        {"1", true, 50}, {"0.1", true, 500}, {"200", true, 0}, {"0", false, 0},
        {"-2", false, 0}, {nullptr, false, 0}, {"x", false, 0},
    };
    std::string topo = "[";
    // Node "n" plus the index belongs to the case of that index. All are deployed together, so the
    // refused ones must not keep the valid ones from getting their timers.
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        topo += std::string(i ? "," : "") + R"({"id":"n)" + std::to_string(i) + R"(","type":"vector_man","name":"n)" +
                std::to_string(i) + R"(","mappingOutVect":"v")" +
                (cases[i].frequency ? std::string(R"(,"frequency":")") + cases[i].frequency + "\"" : "") + "}";
    ASSERT_TRUE(deploy(topo + "]"));
    Deployer::getInstance()->start();
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case& c = cases[i];
        NodeVectorMan* n = vman("n" + std::to_string(i));
        ASSERT_NE(n, nullptr) << i;
        EXPECT_EQ(n->hasTimer(), c.valid) << i;
        if (c.valid) {
            EXPECT_EQ(n->ticksPerStep(), c.perStep) << i;
        } else {
            EXPECT_EQ(n->getState(), NodeBase::ERROR) << i;
            EXPECT_TRUE(n->isStatePermanent()) << i;
            // Only the key's name is looked for, so the wording may differ between a zero, a
            // negative, an absent and a non-numeric frequency.
            EXPECT_NE(n->getStateReason().find("frequency"), std::string::npos) << i;
        }
    }
}

// A factor or an offset that single precision cannot hold is refused with
// its key.
TEST_F(DeployTest, VectorManRefusesFactorsBeyondSinglePrecision)
{
    // The largest float is about 3.4e38, so 1e39 and -1e300 are finite as doubles but would turn
    // infinite when narrowed. One is given as a string and the other as a bare number, covering
    // both forms.
    ASSERT_TRUE(deploy(R"([{"id":"m","type":"vector_man","name":"m","frequency":"1","mappingOutVect":"v",
                           "xMult":"1","yMult":"1e39","zMult":"1"},
                          {"id":"o","type":"vector_man","name":"o","frequency":"1","mappingOutVect":"w",
                           "zOffset":-1e300}])"));
    for (const char* id : {"m", "o"}) {
        NodeVectorMan* n = vman(id);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->getState(), NodeBase::ERROR) << id;
        EXPECT_TRUE(n->isStatePermanent()) << id;
    }
    // "xMult" and "zMult" are valid, so the message has to pick out the one key at fault.
    EXPECT_EQ(vman("m")->getStateReason(), "Configuration error: \"yMult\" is not a finite number");
    EXPECT_EQ(vman("o")->getStateReason(), "Configuration error: \"zOffset\" is not a finite number");
}

// 500 ticks of 20 ms: ten seconds, not the 244 ticks that an 8-bit count
// would give.
TEST_F(DeployTest, VectorManSendsEvery500TicksAtATenthOfAHertz)
{
    ASSERT_TRUE(deploy(topology(R"("frequency":"0.1")")));
    NodeVectorMan* n = vman("vm");
    Deployer::getInstance()->start();
    // Both inputs must be in before tick 500. A first step without them would send nothing, and
    // the first send would then fall on tick 1000, breaking the equation below.
    sendValues("att", {{"roll", 0}, {"pitch", 0}, {"yaw", 0}});
    sendValues("vec", {{"ax", 1}, {"ay", 2}, {"az", 3}});
    ASSERT_TRUE(waitFor([n] { return n->counts().sends >= 1; }, 60000));
    // One copy serves both numbers, since two separate calls could fall either side of a send.
    TimedStepNode::Counts c = n->counts();
    // The first send belongs to tick 500, the second to tick 1000, so this holds however late the
    // test looks.
    EXPECT_EQ(c.lastSend, 500u * c.sends);
    EXPECT_EQ(outFloat("vm", "acc.z"), 3.0f);
}
