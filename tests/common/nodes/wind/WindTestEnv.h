#pragma once
// Deployed wind stages for the tests: each stage under test gets four tubes
// ("<id>.0" .. "<id>.3") wired to its inputs 0 to 3, so a test sends a
// message on any input the way an upstream node would, then waits until the
// stage has handled it and reads its counts, state and outputs.

#include "../DeployTestEnv.h"

#include "nodes/wind/WindStage.h"

#include <cmath>
#include <initializer_list>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace windtest {

using deploytest::node;

// One value of a message: a Float (NaN too), an Integer or a String, and
// its unit.
struct Field {
    enum Kind { FLOAT, INTEGER, TEXT } kind;
    std::string name;
    float f = 0;
    int32_t i = 0;
    std::string s;
    PhysicalUnit::UNIT unit = PhysicalUnit::UNSET;
};
inline Field num(const std::string& name, float f, PhysicalUnit::UNIT unit = PhysicalUnit::UNSET)
{
    return {Field::FLOAT, name, f, 0, {}, unit};
}
inline Field whole(const std::string& name, int32_t i) { return {Field::INTEGER, name, 0, i, {}, PhysicalUnit::UNSET}; }
inline Field text(const std::string& name, const std::string& s) { return {Field::TEXT, name, 0, 0, s, PhysicalUnit::UNSET}; }

// One message of a sequence: the stage input and its values.
struct Step {
    uint8_t input;
    std::vector<Field> fields;
};

// Sends `fields` from tube `tube` (its output cleared first).
inline void put(const std::string& tube, const std::vector<Field>& fields)
{
    Node* n = node(tube);
    NodeData* out = n->getOutput(0);
    out->clear();
    for (const Field& f : fields) {
        switch (f.kind) {
        case Field::FLOAT: (*out)[f.name] = f.f; break;
        case Field::INTEGER: (*out)[f.name] = f.i; break;
        case Field::TEXT: (*out)[f.name] = f.s; break;
        }
        (*out)[f.name].setUnit(f.unit);
    }
    n->send(out, 0);
}

// A node object of `type` with id and name `id` and `settings` (members
// without braces), and its input tubes (four unless told). `wires`: its own
// wires member.
inline std::string stage(const std::string& id, const std::string& type, const std::string& settings,
                         const std::string& wires = "[]", int inputs = 4)
{
    std::string text = R"({"id":")" + id + R"(","type":")" + type + R"(","name":")" + id + "\"" +
                       (settings.empty() ? "" : "," + settings) + R"(,"wires":)" + wires + "}";
    for (int input = 0; input < inputs; ++input)
        text += R"(,{"id":")" + id + "." + std::to_string(input) + R"(","type":"tube","name":")" + id + "." +
                std::to_string(input) + R"(","wires":[[{"node":")" + id + R"(","targetPort":)" +
                std::to_string(input) + "}]]}";
    return text;
}

inline WindNode* windNode(const std::string& id) { return dynamic_cast<WindNode*>(node(id)); }

// Waits (polling briefly, so long sequences stay fast) until `n` has handled
// `count` messages.
inline bool waitMessages(const WindNode* n, uint32_t count, int ms = 15000)
{
    for (int waited = 0; n->counts().messages < count; waited++) {
        if (waited > ms * 20)
            return false;
        usleep(50);
    }
    return true;
}

// Sends `step` to stage `id` through its tube and waits until handled.
inline bool apply(const std::string& id, const Step& step)
{
    WindNode* n = windNode(id);
    uint32_t before = n->counts().messages;
    put(id + "." + std::to_string(step.input), step.fields);
    return waitMessages(n, before + 1);
}

// The value `name` of output 0 of `id`, NaN when absent.
inline float out(const std::string& id, const std::string& name) { return deploytest::outFloat(id, name); }

// What a row expects of one value of output 0.
struct Expected {
    const char* name;
    float value; // NaN: must be NaN
    float tolerance;
};

// One node of a table test: its kind and settings, the messages it gets,
// then its state and reason, whether the last message sent, the outputs.
struct Row {
    const char* what;
    const char* type;
    std::string settings;
    std::vector<Step> steps;
    NodeBase::NodeState state;
    const char* reason;
    bool lastSent;
    std::vector<Expected> outputs;
    bool permanent;
};

class WindStages : public deploytest::DeployTest
{
protected:
    // Each row on a node of its own (with `inputs` input tubes): its messages
    // in turn, then what the row expects.
    void run(const std::vector<Row>& rows, int inputs = 4)
    {
        std::string topo = "[";
        for (size_t i = 0; i < rows.size(); ++i)
            topo += (i ? "," : "") + stage("r" + std::to_string(i), rows[i].type, rows[i].settings, "[]", inputs);
        ASSERT_TRUE(deploy(topo + "]"));
        Deployer::getInstance()->start();
        for (size_t i = 0; i < rows.size(); ++i) {
            const Row& r = rows[i];
            const std::string id = "r" + std::to_string(i);
            WindNode* n = windNode(id);
            ASSERT_NE(n, nullptr) << r.what;
            uint32_t sendsBefore = 0;
            for (const Step& step : r.steps) {
                sendsBefore = n->counts().sends;
                ASSERT_TRUE(apply(id, step)) << r.what;
            }
            EXPECT_EQ(n->getState(), r.state) << r.what << ": " << n->getStateReason();
            EXPECT_EQ(n->getStateReason(), r.reason) << r.what;
            EXPECT_EQ(n->isStatePermanent(), r.permanent) << r.what;
            EXPECT_EQ(n->counts().sends > sendsBefore, r.lastSent) << r.what;
            for (const Expected& e : r.outputs) {
                if (std::isnan(e.value))
                    EXPECT_TRUE(std::isnan(out(id, e.name))) << r.what << ": " << e.name << " " << out(id, e.name);
                else
                    EXPECT_NEAR(out(id, e.name), e.value, e.tolerance) << r.what << ": " << e.name;
            }
        }
    }
};

// a - b as angles, in [-180, 180).
inline double angleDiff(double a, double b)
{
    double d = std::fmod(a - b + 180.0, 360.0);
    return (d < 0 ? d + 360.0 : d) - 180.0;
}

} // namespace windtest
