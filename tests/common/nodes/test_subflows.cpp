// Subflow instances: clones, identifiers and names, the message path through
// instances and links, output ports, instance state, and expansion failures.
#include "DeployTestEnv.h"

#include "nodes/flows/SubFlowInstance.h"

#include <thread>

using namespace deploytest;

namespace {

// Template S: in -> A -> B -> out 0, two tubes. Instances X (named "x") and
// Y (unnamed); a tick feeds X, whose output goes through a link pair to "end".
// A disabled page holds a second tick wired to X.
const char* const TWO_INSTANCES = R"([
    {"id":"p1","type":"tab","label":"Main"},
    {"id":"p0","type":"tab","label":"Spare","disabled":true},
    {"id":"off","type":"tick","z":"p0","name":"off","periodms":"10","wires":[[{"node":"X","targetPort":0}]]},
    {"id":"S","type":"subflow","name":"pump",
     "in":[{"x":50,"y":30,"wires":[{"node":"A","targetPort":0}]}],
     "out":[{"x":300,"y":30,"wires":[{"id":"B","port":0}]}]},
    {"id":"A","type":"tube","z":"S","name":"a","wires":[[{"node":"B","targetPort":0}]]},
    {"id":"B","type":"tube","z":"S","name":"b","wires":[[]]},
    {"id":"tk","type":"tick","z":"p1","name":"tk","periodms":"20","wires":[[{"node":"X","targetPort":0}]]},
    {"id":"X","type":"subflow:S","z":"p1","name":"x","wires":[[{"node":"lo","targetPort":0}]]},
    {"id":"Y","type":"subflow:S","z":"p1","name":"","wires":[[]]},
    {"id":"lo","type":"link out","z":"p1","name":"lo","links":["li","ghost"]},
    {"id":"li","type":"link in","z":"p1","name":"li","wires":[[{"node":"end","targetPort":0}]]},
    {"id":"end","type":"tube","z":"p1","name":"end"}
])";

} // namespace

// Checks what expansion created, then, after start, which nodes carried messages. A clone is found
// under the instance id, a dot and the inner node's id, so A in X is "X.A". The template's own A
// and B exist beside the clones.
TEST_F(DeployTest, MessagesFlowThroughAnInstanceAndALinkPair)
{
    ASSERT_TRUE(deploy(TWO_INSTANCES)) << log();
    for (const char* id : {"A", "B", "X.A", "X.B", "Y.A", "Y.B"})
        EXPECT_NE(node(id), nullptr) << id;
    // The tick on the disabled page gets no node, so "tk" remains the one source feeding X.
    EXPECT_EQ(node("off"), nullptr);
    // A clone's name joins the instance name and the inner name with an underscore: "x" and "a"
    // give "x_a".
    EXPECT_EQ(node("X.A")->getName(), "x_a");
    // Y has an empty name, so the template name and Y's id stand in for it: "pump-Y", then "_b"
    // for the clone.
    EXPECT_EQ(node("Y.B")->getName(), "pump-Y_b");
    EXPECT_EQ(node("Y")->getName(), "pump-Y");
    EXPECT_EQ(node("X.A")->getValue()["owner"].asString(), "X");
    // A clone points back to its instance, while the template's own A belongs to none and gives
    // null. The cast yields null for another type, hence the separate null check on x below.
    EXPECT_EQ(node("X.A")->getSubFlowInstance(), dynamic_cast<SubFlowInstance*>(node("X")));
    EXPECT_EQ(node("A")->getSubFlowInstance(), nullptr);
    auto* x = dynamic_cast<SubFlowInstance*>(node("X"));
    ASSERT_NE(x, nullptr);
    ASSERT_EQ(x->outputPortCount(), 1u);
    // Port names and ids count from 1 although the index counts from 0.
    EXPECT_EQ(x->outputPort(0)->getName(), "x.out1");
    EXPECT_EQ(x->outputPort(0)->getID(), "X.out1");
    // The whole line: the name is not followed by a quote.
    EXPECT_TRUE(logged("Unable to find link 'ghost' of 'lo\n")) << log();

    Deployer::getInstance()->start();
    // Start does not wait for the messages, so the test polls until a count above 5 has come out
    // of "end".
    EXPECT_TRUE(testsupport::waitFor([] { return outInt("end", "count") > 5; })) << log();
    // "end" lies downstream of X.B, so once the wait succeeds X.B has already sent and needs no
    // wait of its own.
    EXPECT_GT(outInt("X.B", "count"), 0);
    // Only X's clones are on the path: the template's own nodes and Y's
    // clones never see a message.
    for (const char* id : {"A", "B", "Y.A", "Y.B"})
        EXPECT_EQ(outSize(id), 0u) << id;
}

// The template has no inner nodes: its output is wired from the id S, the template itself, which
// stands for its input. Expansion must then join input to output without a clone in between.
TEST_F(DeployTest, DirectPathFromInputToOutput)
{
    ASSERT_TRUE(deploy(R"([
        {"id":"S","type":"subflow","name":"pass","in":[{"wires":[]}],"out":[{"wires":[{"id":"S","port":0}]}]},
        {"id":"src","type":"tube","name":"src","wires":[[{"node":"I","targetPort":0}]]},
        {"id":"I","type":"subflow:S","name":"pump","wires":[[{"node":"dst","targetPort":0}]]},
        {"id":"dst","type":"tube","name":"dst"}
    ])")) << log();
    // The port takes the instance's name, "pump", and not the template's, "pass".
    EXPECT_TRUE(logged("Adding output pump.out1 --directly-- to IN"));
    Deployer::getInstance()->start();
    Node* src = node("src");
    // The field is filled in src's output before send passes that output on; the 7 arriving at dst
    // shows that the content came through.
    src->getOutput(0)->operator[]("seq") = int32_t(7);
    src->send(src->getOutput(0), 0);
    EXPECT_TRUE(testsupport::waitFor([] { return outInt("dst", "seq") == 7; }));
}

// The message has to cross two levels, src to W to J to A, and come back out through both output
// ports to dst.
TEST_F(DeployTest, NestedSubflowsAreExpandedLevelByLevel)
{
    // Template T holds an instance J of template S; W is an instance of T.
    ASSERT_TRUE(deploy(R"([
        {"id":"S","type":"subflow","name":"inner","in":[{"wires":[{"node":"A","targetPort":0}]}],
         "out":[{"wires":[{"id":"A","port":0}]}]},
        {"id":"A","type":"tube","z":"S","name":"a"},
        {"id":"T","type":"subflow","name":"outer","in":[{"wires":[{"node":"J","targetPort":0}]}],
         "out":[{"wires":[{"id":"J","port":0}]}]},
        {"id":"J","type":"subflow:S","z":"T","name":"j"},
        {"id":"src","type":"tube","name":"src","wires":[[{"node":"W","targetPort":0}]]},
        {"id":"W","type":"subflow:T","name":"w","wires":[[{"node":"dst","targetPort":0}]]},
        {"id":"dst","type":"tube","name":"dst"}
    ])")) << log();
    // The id is built from the outside in: instance W, the inner instance J, then the template
    // node A.
    ASSERT_NE(node("W.J.A"), nullptr);
    Deployer::getInstance()->start();
    Node* src = node("src");
    (*src->getOutput(0))["seq"] = int32_t(3);
    src->send(src->getOutput(0), 0);
    EXPECT_TRUE(testsupport::waitFor([] { return outInt("dst", "seq") == 3; }));
    EXPECT_EQ(outInt("W.J.A", "seq"), 3);
    // J also sits in template T itself, outside W, and nothing may pass there.
    EXPECT_EQ(outSize("J.A"), 0u);
}

// An instance has no state set on it here; it derives its state and reason from its clones
// whenever one of them changes.
TEST_F(DeployTest, InstanceStateFollowsItsClones)
{
    ASSERT_TRUE(deploy(R"([
        {"id":"S","type":"subflow","name":"sf","in":[],"out":[]},
        {"id":"C1","type":"comment","z":"S","name":"c1"},
        {"id":"C2","type":"comment","z":"S","name":"c2"},
        {"id":"Z","type":"subflow:S","name":"z"}
    ])"));
    Deployer::getInstance()->start();
    Node* z = node("Z");
    Node* c1 = node("Z.C1");
    Node* c2 = node("Z.C2");
    struct Step {
        Node* clone;
        NodeBase::NodeState set;
        NodeBase::NodeState expected;
        const char* reason;
    };
    // The steps build on each other, so their order matters. In the second, c2 becomes OPERATIONAL
    // but z stays in ERROR because c1 still is; the third clears c1 and with it the reason.
    const Step steps[] = {
        {c1, NodeBase::ERROR, NodeBase::ERROR, "At least subflow instance node z_c1 is in ERROR\n"},
        {c2, NodeBase::OPERATIONAL, NodeBase::ERROR, "At least subflow instance node z_c1 is in ERROR\n"},
        {c1, NodeBase::OPERATIONAL, NodeBase::OPERATIONAL, ""},
        // The lowest state wins: WARNING and OPERATIONAL give OPERATIONAL.
        {c1, NodeBase::WARNING, NodeBase::OPERATIONAL, ""},
        {c2, NodeBase::WARNING, NodeBase::WARNING, ""},
    };
    for (const Step& s : steps) {
        s.clone->setState(s.set, "", false);
        EXPECT_EQ(z->getState(), s.expected) << s.clone->getName() << " " << NodeBase::nodeStateName(s.set);
        // The clones are given empty reasons, so the text comes from the instance. It names the
        // clone in ERROR and is empty for the other states, WARNING included.
        EXPECT_EQ(z->getStateReason(), s.reason);
    }
}

// Each topology must make deploy return false, leave the status at ERROR and log every listed
// line.
TEST_F(DeployTest, BrokenSubflowsFailTheDeployment)
{
    struct Case {
        const char* topology;
        std::vector<std::string> lines;
    };
    // Inner wires are looked up with the instance prefix: "q" becomes "X.q", which is not found
    // even though a node q exists outside. In the last row each expansion of S holds another
    // instance of S, so the depth limit is what ends it.
    const Case cases[] = {
        // The instance is wired on output 1, the template has one output.
        {R"([{"id":"S","type":"subflow","name":"sf","in":[],"out":[{"wires":[]}]},
             {"id":"t","type":"tube"},
             {"id":"X","type":"subflow:S","name":"x","wires":[[],[{"node":"t","targetPort":0}]]}])",
         {"ERROR, x (subflow:S, id X) output size 1 too small for output 1",
          "Deployer: error while performing connections"}},
        // An inner node wired to a node outside the template.
        {R"([{"id":"S","type":"subflow","name":"sf","in":[],"out":[]},
             {"id":"q","type":"tube"},
             {"id":"A","type":"tube","z":"S","wires":[[{"node":"q","targetPort":0}]]},
             {"id":"X","type":"subflow:S","name":"x"}])",
         {"ERROR , wire ID X.q of x_tube-A (tube, id X.A) not found", "Failed to connect template objects"}},
        {R"([{"id":"S","type":"subflow","name":"sf","in":[{"wires":[{"node":"nope","targetPort":0}]}],"out":[]},
             {"id":"X","type":"subflow:S","name":"x"}])",
         {"ERROR, node nope of subflow S not found for x (subflow:S, id X)", "Failed to connect IN ports"}},
        {R"([{"id":"S","type":"subflow","name":"sf","in":[],"out":[{"wires":[{"id":"nope","port":0}]}]},
             {"id":"X","type":"subflow:S","name":"x"}])",
         {"ERROR, node nope of subflow S not found for x (subflow:S, id X)", "Failed to connect OUT ports"}},
        // A page is not a template.
        {R"([{"id":"P","type":"tab","label":"page"},{"id":"X","type":"subflow:P"}])",
         {"ERROR, subflow P of -X (subflow:P, id X) not found"}},
        // A template holding an instance of itself.
        {R"([{"id":"S","type":"subflow","name":"sf","in":[],"out":[]},
             {"id":"J","type":"subflow:S","z":"S"},
             {"id":"X","type":"subflow:S"}])",
         {"ERROR, subflows nested deeper than 8 levels"}},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(deploy(c.topology)) << c.topology;
        EXPECT_EQ(Deployer::getStatus(), Deployer::ERROR);
        for (const std::string& line : c.lines)
            EXPECT_TRUE(logged(line)) << c.topology << "\nmissing: " << line << "\nlog:\n" << log();
        // A failure can come when clones already exist, as with the wire of X.A, so the node list
        // must be empty again before the next case deploys.
        finish();
        EXPECT_TRUE(NodeBase::getGenNodeList().empty());
    }
}
