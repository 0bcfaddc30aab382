// The "damping" node deployed from real topologies: the per-variable scheme
// (settings, matching, divider, reset, apply-all), first- and second-order
// runs, angles, complex variables, NaN recovery, dynamic and dashboard
// cut-offs. The engine's cycle thread is played by refresh(): 20 ticks.
#include "../DeployTestEnv.h"
#include "../SchemeTestText.h"
#include "tests/common/support/ThreadStatus.h"

#include "nodes/UcDataValue.h"
#include "nodes/damping/NodeDamping.h"
#include "utils/math/LinearTimeInvariantModel.h"
#include "utils/system/MutexAttr.h"

#include <cmath>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <sstream>

using namespace deploytest;
using testsupport::waitFor;

namespace {

NodeDamping* damping(const std::string& id)
{
    return dynamic_cast<NodeDamping*>(node(id));
}

void sendValues(const std::string& id, const std::vector<UnitValue>& values)
{
    sendWithUnits(id, values);
}

void sendOne(const std::string& id, const std::string& name, float v,
             PhysicalUnit::UNIT unit = PhysicalUnit::UNSET)
{
    sendWithUnits(id, {{name, v, unit}});
}

template <typename T>
void sendTyped(const std::string& id, const std::string& name, T v)
{
    Node* n = node(id);
    NodeData* out = n->getOutput(0);
    out->clear();
    (*out)[name] = v;
    n->send(out, 0);
}

bool refreshedTo(Node* n, NodeBase::NodeState state, const std::string& reason)
{
    return waitFor([&] {
        refresh(n);
        return n->getState() == state && n->getStateReason() == reason;
    });
}

// A first-order low-pass list entry with a time constant in seconds.
std::string scalar(const std::string& in, const std::string& out, const std::string& tau = "0")
{
    return R"~({"type":"Low Pass Filter","vartype":"Scalar","cutofftype":"Time Constant (s)","cutoff":")~" + tau +
           R"(","variable":")" + in + R"(","varout":")" + out + "\"}";
}

// A second-order low-pass entry reading "x" with a time constant in seconds.
std::string slowLowPass(const std::string& out, const std::string& tau)
{
    return R"~({"type":"Low Pass Filter","vartype":"Scalar","cutofftype":"Time Constant (s)","cutoff":")~" + tau +
           R"(","variable":"x","varout":")" + out + "\"}";
}

// A damping node with its settings (revision 21 unless given) and wires.
std::string dampingNode(const std::string& id, const std::string& settings, const std::string& wires = "")
{
    return R"({"id":")" + id + R"(","type":"damping","name":")" + id + R"(",)" +
           (settings.find("\"revision\"") == std::string::npos ? R"("revision":"21",)" : "") + settings +
           R"(,"wires":[[)" + wires + "]]}";
}

} // namespace

TEST_F(DeployTest, DampingSettingsThatStopTheNode)
{
    struct Case {
        const char* id;
        std::string settings;
        const char* reason;
    };
    const std::string list = R"("damps":[)" + scalar("x", "y") + "]";
    const Case cases[] = {
        {"rev21", list, nullptr},
        {"rev276", R"("revision":"276",)" + list, nullptr},
        {"rev12", R"("revision":"12",)" + list, "Node revision mismatch, please replace this box"},
        {"rev30", R"("revision":30,)" + list, "Node revision mismatch, please replace this box"},
        {"revmissing", R"("revision":null,)" + list, "Node revision mismatch, please replace this box"},
        {"design", R"("design":"Elliptic",)" + list, "Configuration error: Unknown damping design"},
        {"dbmin0", R"("design":"ChebyshevT2Order2","dbmin":"0",)" + list,
         "Configuration error: \"dbmin\" must be a number of dB above 0"},
        {"dbminabsent", R"("design":"ChebyshevT2Order2",)" + list,
         "Configuration error: \"dbmin\" must be a number of dB above 0"},
        {"twice", R"("damps":[)" + scalar("a", "o") + "," + scalar("b", "o") + "]",
         "Configuration error: output variable 'o' is used twice."},
        {"emptytwice", R"("damps":[)" + scalar("a", "") + "," + scalar("b", "") + "]",
         "Configuration error: output variable '' is used twice."},
        {"incoherent", R"("webapp":true,"webappmin":"5","webappmax":"1","webappstep":"1",)" + list,
         "Configuration error: incoherent WebApp parameters"},
        {"step0", R"("webapp":true,"webappmin":"0","webappmax":"1","webappstep":"0",)" + list,
         "Configuration error: incoherent WebApp parameters"},
        {"alltype", R"("applyall":true,"alltype":"Notch","allcutofftype":"Frequency")",
         "Configuration error: Unknown damping type"},
        {"allunit", R"("applyall":true,"alltype":"LowPassFilter","allcutofftype":"Hz")",
         "Configuration error: Unknown cutoff type"},
        // Numbers that single precision cannot hold.
        {"webappinf", R"("webapp":true,"webappmin":"0","webappmax":"1e39","webappstep":"1",)" + list,
         "Configuration error: \"webappmax\" is not a finite number"},
        {"cutoffinf", R"("damps":[)" + scalar("x", "y", "-1e300") + "]",
         "Configuration error: \"cutoff\" is not a finite number"},
        {"allcutoffinf", R"("applyall":true,"alltype":"LowPassFilter","allcutofftype":"Frequency","allcutoff":"1e39")",
         "Configuration error: \"allcutoff\" is not a finite number"},
    };
    std::string topo = "[";
    for (const Case& c : cases)
        topo += dampingNode(c.id, c.settings) + ",";
    topo.back() = ']';
    ASSERT_TRUE(deploy(topo));
    Deployer::getInstance()->start();
    for (const Case& c : cases)
        expectSettingsOutcome(c.id, c.reason);
    // A refused node runs no timer and declares no dashboard value.
    EXPECT_FALSE(damping("dbmin0")->hasTimer());
    EXPECT_EQ(damping("incoherent")->findUcDataValue("y(s)"), nullptr);
}

TEST_F(DeployTest, DampingSchemeCases)
{
    const std::string skipList = R"("dynamic":true,"damps":[)" + scalar("a", "a1") +
                                 R"(,{"type":"Notch","vartype":"Scalar","variable":"b","varout":"b1"},)" +
                                 R"({"type":"Low Pass Filter","vartype":"Vector","variable":"c","varout":"c1"},)" +
                                 scalar("d", "d1") + "]";
    ASSERT_TRUE(deploy(
        "[" + tube("src", wire("empty", 0) + "," + wire("pass", 0)) + "," + tube("rst", wire("empty", 1)) + "," +
        dampingNode("empty", R"("damps":[])", wire("dstEmpty", 0)) + "," +
        dampingNode("pass", R"("through":true,"damps":[])", wire("dstPass", 0)) + "," + tube("dstEmpty") + "," +
        tube("dstPass") + "," + dampingNode("skip", skipList) + "," +
        dampingNode("bounds", R"("webapp":true,"damps":[)" + scalar("x", "y") + "]") + "," +
        tube("many", wire("all", 0)) + "," +
        dampingNode("all", R"("applyall":true,"alltype":"LowPassFilter","allcutofftype":"TimeConstant",)"
                           R"("allcutoff":"0","allautosuffix":true)") +
        "," + tube("dsrc", wire("div", 0)) + "," +
        dampingNode("div", R"("divider":"3","damps":[)" + scalar("x", "y") + "]", wire("ddst", 0)) + "," +
        tube("ddst") + "]"));
    Deployer::getInstance()->start();

    // Skipped entries take no slot and no dynamic input: the reset input is 3.
    EXPECT_EQ(damping("skip")->resetInput(), 3);
    EXPECT_EQ(damping("skip")->variables(), 2u);
    EXPECT_EQ(damping("empty")->resetInput(), 1);

    // Default dashboard bounds: 0 to 100 by 0.01, two decimals.
    UcDataValue* uc = damping("bounds")->findUcDataValue("y(s)");
    ASSERT_NE(uc, nullptr);
    const Json::Value j = uc->toJson(false);
    EXPECT_EQ(j["min"].asFloat(), 0.0f);
    EXPECT_EQ(j["max"].asFloat(), 100.0f);
    EXPECT_FLOAT_EQ(j["step"].asFloat(), 0.01f);

    // An empty list: with "through" every value is copied, without it nothing.
    Node* src = node("src");
    NodeData* out = src->getOutput(0);
    out->clear();
    (*out)["a"] = 1.5f;
    (*out)["s"] = "text";
    src->send(out, 0);
    ASSERT_TRUE(waitFor([] { return outFloat("dstPass", "a") == 1.5f; }));
    EXPECT_EQ(node("dstPass")->getOutput(0)->get("s").asString(), "text");
    // A Float on the reset input: refused, and it also tells that the data went through.
    sendOne("rst", "r", 1.0f);
    EXPECT_TRUE(refreshedTo(node("empty"), NodeBase::ERROR, "Only boolean are allowed at Reset input"));
    EXPECT_FALSE(node("empty")->isStatePermanent());
    EXPECT_EQ(damping("empty")->counts().sends, 0u);
    EXPECT_EQ(outSize("dstEmpty"), 0u);
    sendTyped("rst", "r", true);
    EXPECT_TRUE(refreshedTo(node("empty"), NodeBase::OPERATIONAL, ""));

    // Apply-all: 251 new names make 250 variables and one permanent ERROR.
    NodeData* many = node("many")->getOutput(0);
    many->clear();
    for (int i = 0; i < 251; ++i)
        (*many)["v" + std::to_string(i)] = float(i);
    node("many")->send(many, 0);
    NodeDamping* all = damping("all");
    ASSERT_TRUE(waitFor([all] { return all->getState() == NodeBase::ERROR; }));
    EXPECT_EQ(all->getStateReason(), "Configuration error: Maximum number of processed variables is reached (max 250).");
    EXPECT_EQ(all->variables(), 250u);
    EXPECT_EQ(all->getOutput(0)->size(), 250u);

    // Divider 3: messages 1, 4 and 7 are sent.
    NodeDamping* div = damping("div");
    for (int i = 1; i <= 7; ++i) {
        sendOne("dsrc", "x", float(i));
        ASSERT_TRUE(waitFor([i] { return outFloat("div", "y") == float(i); })) << i;
    }
    EXPECT_EQ(div->counts().sends, 3u);
    ASSERT_TRUE(waitFor([] { return outFloat("ddst", "y") == 7.0f; }));
}

TEST_F(DeployTest, DampingHeadingNaNAndRecovery)
{
    ASSERT_TRUE(deploy("[" + tube("src", wire("h", 0)) + "," +
                       dampingNode("h", R"("damps":[)" + scalar("hdg", "hf", "0.05") + "]") + "]"));
    Deployer::getInstance()->start();
    NodeDamping* h = damping("h");
    uint64_t sends = 0;
    for (int i = 0; i < 40; ++i) {
        sendOne("src", "hdg", i % 2 ? 1.0f : 359.0f, PhysicalUnit::ANGULAR_DEGREES_360);
        ASSERT_TRUE(waitFor([&] { return h->counts().sends > sends; }));
        sends = h->counts().sends;
        const float y = outFloat("h", "hf");
        EXPECT_TRUE((y >= 0 && y < 2) || (y > 358 && y < 360)) << i << ": " << y;
    }
    EXPECT_EQ(h->getOutput(0)->get("hf").getUnit(), PhysicalUnit::ANGULAR_DEGREES_360);

    sendOne("src", "hdg", NAN, PhysicalUnit::ANGULAR_DEGREES_360);
    ASSERT_TRUE(waitFor([&] { return h->counts().sends > sends; }));
    sends = h->counts().sends;
    EXPECT_TRUE(std::isnan(outFloat("h", "hf")));
    EXPECT_TRUE(refreshedTo(h, NodeBase::WARNING, "NaN receveid on input"));
    // The next valid value is output as it is.
    sendOne("src", "hdg", 123.25f, PhysicalUnit::ANGULAR_DEGREES_360);
    ASSERT_TRUE(waitFor([&] { return h->counts().sends > sends; }));
    EXPECT_EQ(outFloat("h", "hf"), 123.25f);
    EXPECT_TRUE(refreshedTo(h, NodeBase::OPERATIONAL, ""));
}

// With no time constant the filter passes x and y: the outputs are the
// modulus and argument of m·cos a + i m·sin a, checked against numpy.
TEST_F(DeployTest, DampingComplexVariableAgainstNumpy)
{
    const std::string entry = R"~({"type":"Low Pass Filter","vartype":"Complex","cutofftype":"Time Constant (s)",)~"
                              R"("cutoff":"0","modulus":"m","argument":"a","modout":"mf","argout":"af"})";
    ASSERT_TRUE(deploy("[" + tube("src", wire("c", 0)) + "," + dampingNode("c", R"("damps":[)" + entry + "]") +
                       "," + tube("split", wire("s", 0)) + "," + dampingNode("s", R"("damps":[)" + entry + "]") +
                       "]"));
    Deployer::getInstance()->start();

    // Parts in different messages are never filtered and cause no send.
    NodeDamping* s = damping("s");
    sendOne("split", "m", 4);
    sendOne("split", "a", 20, PhysicalUnit::ANGULAR_DEGREES);
    sendValues("split", {{"m", 2, PhysicalUnit::UNSET}, {"a", 60, PhysicalUnit::ANGULAR_DEGREES}});
    ASSERT_TRUE(waitFor([s] { return s->counts().sends == 1; }));
    EXPECT_EQ(s->counts().sends, 1u);

    // (modulus, argument, whether the argument runs over [0, 360)): above
    // 180 switches to [0, 360), a negative argument back.
    struct Case {
        float m, a;
        bool wrap;
    };
    const Case cases[] = {{2, 30, false}, {1, 200, true}, {-2, 10, true}, {3, -45, false}, {0.5f, 179, false}};
    std::ostringstream code;
    code << "import numpy as np\n";
    for (const Case& c : cases)
        code << "m,a,w=" << c.m << "," << c.a << "," << (c.wrap ? "True" : "False")
             << "\nx,y=np.float32(m)*np.cos(np.float32(np.radians(a))),np.float32(m)*np.sin(np.float32(np.radians(a)))"
             << "\nd=np.degrees(np.arctan2(y,x))\nprint(np.hypot(x,y), d%360 if w else d)\n";
    testsupport::TempDir dir;
    const std::string script = dir.write("complex.py", code.str());
    FILE* p = popen(("/usr/bin/python3 " + script).c_str(), "r");
    ASSERT_NE(p, nullptr);
    NodeDamping* c = damping("c");
    char line[256];
    for (const Case& k : cases) {
        ASSERT_NE(fgets(line, sizeof line, p), nullptr);
        double em = 0, ea = 0;
        ASSERT_EQ(sscanf(line, "%lf %lf", &em, &ea), 2) << line;
        const uint64_t before = c->counts().sends;
        sendValues("src", {{"m", k.m, PhysicalUnit::UNSET}, {"a", k.a, PhysicalUnit::ANGULAR_DEGREES}});
        ASSERT_TRUE(waitFor([&] { return c->counts().sends > before; }));
        EXPECT_NEAR(outFloat("c", "mf"), em, 1e-5) << k.m << " " << k.a;
        EXPECT_NEAR(outFloat("c", "af"), ea, 1e-3) << k.m << " " << k.a;
    }
    EXPECT_EQ(pclose(p), 0);
}

TEST_F(DeployTest, DampingSecondOrderSendsOnceOnTheNextTick)
{
    ASSERT_TRUE(deploy("[" + tube("src", wire("b2", 0)) + "," +
                       dampingNode("b2", std::string(R"("design":"ButterworthOrder2","damps":[)") +
                                             R"({"type":"Low Pass Filter","vartype":"Scalar",)"
                                             R"~("cutofftype":"Frequency (Hz)","cutoff":"2","variable":"x",)~"
                                             R"("varout":"y"}])",
                                   wire("dst", 0)) +
                       "," + tube("dst") + "]"));
    NodeDamping* n = damping("b2");
    ASSERT_TRUE(n->hasTimer());
    Deployer::getInstance()->start();
    sendOne("src", "x", 5);
    ASSERT_TRUE(waitFor([n] { return n->counts().sends == 1; }));
    const uint64_t sentAt = n->counts().lastSendTick;
    // The model starts from the steady state of its first input.
    ASSERT_TRUE(waitFor([] { return !std::isnan(outFloat("dst", "y")); }));
    EXPECT_NEAR(outFloat("dst", "y"), 5, 1e-4);
    ASSERT_TRUE(waitFor([n, sentAt] { return n->counts().ticks >= sentAt + 20; }));
    EXPECT_EQ(n->counts().sends, 1u);
}

namespace {

// Voluntary context switches of this process's thread named `name`.
long threadSwitches(const std::string& name)
{
    const pid_t tid = testsupport::threadNamed(name);
    return tid ? testsupport::voluntarySwitches(tid) : -1;
}

} // namespace

// Between new data the timer thread sleeps instead of stepping the models
// every 10 ms; the steps of a silence still happen, on the input each would
// have seen, so the next output is what stepping all along gives.
TEST_F(DeployTest, DampingSecondOrderSleepsThroughASilenceAndMakesUpForIt)
{
    ASSERT_TRUE(deploy("[" + tube("src", wire("b2", 0)) + "," +
                       dampingNode("b2", std::string(R"("design":"ButterworthOrder2","damps":[)") +
                                             R"({"type":"Low Pass Filter","vartype":"Scalar",)"
                                             R"~("cutofftype":"Time Constant (s)","cutoff":"1","variable":"x",)~"
                                             R"("varout":"y"}])",
                                   wire("dst", 0)) +
                       "," + tube("dst") + "]"));
    NodeDamping* n = damping("b2");
    Deployer::getInstance()->start();
    sendOne("src", "x", 5); // the model starts at rest on 5
    ASSERT_TRUE(waitFor([n] { return n->counts().sends == 1; }));
    sendOne("src", "x", 10);
    ASSERT_TRUE(waitFor([n] { return n->counts().sends == 2; }));
    const uint64_t stepAt = n->counts().lastSendTick; // the first step on 10
    ASSERT_TRUE(waitFor([] { return outFloat("dst", "y") > 5.0f; }));
    const float firstStep = outFloat("dst", "y");

    const long switchesBefore = threadSwitches("Timer-b2");
    ASSERT_GE(switchesBefore, 0);
    ASSERT_TRUE(waitFor([&] { return n->counts().ticks >= stepAt + 40; }));
    const long switchesInSilence = threadSwitches("Timer-b2") - switchesBefore;
    EXPECT_LE(switchesInSilence, 3) << "the timer woke in a silence with nothing to send";

    sendOne("src", "x", 10);
    ASSERT_TRUE(waitFor([n] { return n->counts().sends == 3; }));
    const uint64_t steps = n->counts().lastSendTick - stepAt + 1; // every one on 10
    ASSERT_GE(steps, 41u);
    ASSERT_TRUE(waitFor([firstStep] { return outFloat("dst", "y") > firstStep; }));

    // The same model stepped in a test: on rest at 5, then `steps` times on 10.
    double a[5], b[5];
    n->coefficients(0, a, b);
    LinearTimeInvariantModel<5u, 5u, double> model;
    for (uint32_t i = 0; i < 5; ++i) {
        model.setNumCoef(i, b[i]);
        if (i > 0)
            model.setDenCoef(i, -a[i]);
    }
    model.update(5);
    std::vector<double> after{model.getOutput()}; // after[k]: k steps on 10
    for (uint64_t k = 1; k <= steps + 1; ++k) {
        model.update(10);
        after.push_back(model.getOutput());
    }
    // A step on the edge of the change may land on either side of it.
    const double y = outFloat("dst", "y");
    EXPECT_GE(y, after[steps - 1] - 1e-4) << steps << " steps";
    EXPECT_LE(y, after[steps + 1] + 1e-4) << steps << " steps";
    EXPECT_GT(after[steps - 1] - after[2], 0.1) << "a model stepped only when data came reads far lower";
}

TEST_F(DeployTest, DampingDynamicResetDashboardAndExport)
{
    const std::string band = R"~({"type":"Band Pass Filter","vartype":"Scalar","cutofftype":"Frequency (Hz)",)~"
                             R"("cutoff1":"1","cutoff2":"4","variable":"x","varout":"bp"})";
    const std::string settings = R"("dynamic":true,"webapp":true,"exportparam":true,"damps":[)" + band + "]";
    ASSERT_TRUE(deploy("[" + tube("d1", wire("n1", 1)) + "," + tube("d2", wire("n2", 1)) + "," +
                       tube("r1", wire("n1", 2)) + "," + dampingNode("n1", settings, "],[" + wire("exp", 0)) + "," +
                       dampingNode("n2", settings) + "," + tube("exp") + "]"));
    Deployer::getInstance()->start();
    NodeDamping* n1 = damping("n1");
    NodeDamping* n2 = damping("n2");
    const float tau05 = 1 / (0.5f * 6.2831855f), tau2 = 1 / (2 * 6.2831855f);

    sendValues("d1", {{"lo", 0.5f, PhysicalUnit::HERTZ}, {"hi", 2, PhysicalUnit::HERTZ}});
    sendValues("d2", {{"lo", 2, PhysicalUnit::HERTZ}, {"hi", 0.5f, PhysicalUnit::HERTZ}});
    for (NodeDamping* n : {n1, n2}) {
        float t0 = 0, t1 = 0;
        ASSERT_TRUE(waitFor([&] {
            n->cutoffs(0, t0, t1);
            return t0 == tau05;
        }));
        EXPECT_FLOAT_EQ(t0, tau05);
        EXPECT_FLOAT_EQ(t1, tau2);
        // In Hz the first dashboard value is the lower corner.
        EXPECT_FLOAT_EQ(n->findUcDataValue("bp1(Hz)")->asFloat(), 0.5f);
        EXPECT_FLOAT_EQ(n->findUcDataValue("bp2(Hz)")->asFloat(), 2.0f);
    }

    // A rising edge on the reset input restores the configured corners.
    sendTyped("r1", "r", true);
    float t0 = 0, t1 = 0;
    ASSERT_TRUE(waitFor([&] {
        n1->cutoffs(0, t0, t1);
        return t0 != tau05;
    }));
    EXPECT_FLOAT_EQ(t0, 1 / 6.2831855f);
    EXPECT_FLOAT_EQ(t1, 1 / (4 * 6.2831855f));
    EXPECT_FLOAT_EQ(n1->findUcDataValue("bp1(Hz)")->asFloat(), 1.0f);

    // A dashboard edit applies at the next refresh, and is exported on output 1.
    ASSERT_TRUE(n1->findUcDataValue("bp2(Hz)")->setVal(8.0f));
    refresh(n1);
    n1->cutoffs(0, t0, t1);
    EXPECT_FLOAT_EQ(t1, 1 / (8 * 6.2831855f));
    ASSERT_TRUE(waitFor([] { return std::fabs(outFloat("exp", "bp2(Hz)") - 8.0f) < 1e-4f; }));
    EXPECT_FLOAT_EQ(node("exp")->getOutput(0)->get("bp1(Hz)").asFloat(), 1.0f);
}

TEST_F(DeployTest, DampingRefusesASecondWireOnItsDataInput)
{
    ASSERT_TRUE(deploy("[" + tube("a", wire("n", 0)) + "," + tube("b", wire("n", 0)) + "," +
                       dampingNode("n", R"("damps":[)" + scalar("x", "y") + "]") + "]"));
    Deployer::getInstance()->start();
    sendOne("a", "x", 1);
    sendOne("b", "x", 2);
    Node* n = node("n");
    ASSERT_TRUE(waitFor([n] { return n->getState() == NodeBase::ERROR; }));
    EXPECT_TRUE(n->isStatePermanent());
    EXPECT_EQ(n->getStateReason(), "Configuration error: At least 2 wires are connected on Data input");
}

// A slow second-order filter (its denominator sums to almost 0) starts from
// the steady state of its first value, and again after a NaN: a steady 270
// reads 270 from the first send, not a value ramping up from 0.
TEST_F(DeployTest, DampingSecondOrderStartsSteadyAtLongTimeConstants)
{
    struct Case {
        const char* id;
        const char* design;
        const char* tau;
    };
    const Case cases[] = {{"b29", "ButterworthOrder2", "29"},  {"b60", "ButterworthOrder2", "60"},
                          {"b300", "ButterworthOrder2", "300"}, {"c60", "ChebyshevT2Order2", "60"},
                          {"c300", "ChebyshevT2Order2", "300"}};
    std::string wires, nodes;
    for (const Case& c : cases) {
        wires += std::string(wires.empty() ? "" : ",") + wire(c.id, 0);
        nodes += "," + dampingNode(c.id, std::string(R"("design":")") + c.design + R"(","dbmin":"20","damps":[)" +
                                             slowLowPass("y", c.tau) + "]");
    }
    ASSERT_TRUE(deploy("[" + tube("src", wires) + nodes + "]"));
    Deployer::getInstance()->start();
    const float inputs[] = {270, 270, 270, NAN, 270, 270, 270};
    uint64_t sends = 0;
    for (float x : inputs) {
        sendOne("src", "x", x);
        ++sends;
        for (const Case& c : cases) {
            NodeDamping* n = damping(c.id);
            ASSERT_TRUE(waitFor([&] { return n->counts().sends >= sends; })) << c.id;
            // Some ticks more: the output must not drift either.
            const uint64_t tick = n->counts().ticks;
            ASSERT_TRUE(waitFor([&] { return n->counts().ticks >= tick + 5; })) << c.id;
            MutexLock lock(*n->getNodeMutex());
            const float y = outFloat(c.id, "y");
            if (std::isnan(x))
                EXPECT_TRUE(std::isnan(y)) << c.id << ": " << y;
            else
                EXPECT_NEAR(y, 270, 1e-3) << c.id << " after message " << sends;
        }
    }
}

// An infinite value is a missing value, as NaN: the output is NaN once, the
// node warns, and the next finite value starts the filter afresh (first and
// second order, scalar and complex).
TEST_F(DeployTest, DampingInfiniteInputsAreTakenAsNaN)
{
    const std::string complexEntry =
        R"~({"type":"Low Pass Filter","vartype":"Complex","cutofftype":"Time Constant (s)",)~"
        R"("cutoff":"1","modulus":"x","argument":"a","modout":"m","argout":"arg"})";
    const std::string second = R"~({"type":"Low Pass Filter","vartype":"Scalar","cutofftype":"Frequency (Hz)",)~"
                               R"("cutoff":"2","variable":"x","varout":"y"})";
    ASSERT_TRUE(deploy("[" + tube("src", wire("f1", 0) + "," + wire("f2", 0) + "," + wire("fc", 0)) + "," +
                       dampingNode("f1", R"("damps":[)" + scalar("x", "y", "1") + "]") + "," +
                       dampingNode("f2", R"("design":"ButterworthOrder2","damps":[)" + second + "]") + "," +
                       dampingNode("fc", R"("damps":[)" + complexEntry + "]") + "]"));
    Deployer::getInstance()->start();
    struct Probe {
        const char* id;
        const char* out;
    };
    const Probe probes[] = {{"f1", "y"}, {"f2", "y"}, {"fc", "m"}};
    uint64_t sent = 0;
    // Sends x (with argument 0) and waits until every node has sent it.
    auto step = [&](float x) {
        sendValues("src", {{"x", x, PhysicalUnit::UNSET}, {"a", 0.0f, PhysicalUnit::ANGULAR_DEGREES}});
        ++sent;
        for (const Probe& p : probes) {
            NodeDamping* n = damping(p.id);
            ASSERT_TRUE(waitFor([&] { return n->counts().sends >= sent; })) << p.id;
        }
    };
    auto output = [](const Probe& p) {
        MutexLock lock(*node(p.id)->getNodeMutex());
        return outFloat(p.id, p.out);
    };
    step(5);
    for (float bad : {INFINITY, -INFINITY}) {
        SCOPED_TRACE(bad);
        step(bad);
        for (const Probe& p : probes) {
            EXPECT_TRUE(std::isnan(output(p))) << p.id << ": " << output(p);
            EXPECT_TRUE(refreshedTo(node(p.id), NodeBase::WARNING, "NaN receveid on input")) << p.id;
        }
        step(7);
        for (const Probe& p : probes) {
            EXPECT_FLOAT_EQ(output(p), 7) << p.id;
            EXPECT_TRUE(refreshedTo(node(p.id), NodeBase::OPERATIONAL, "")) << p.id;
        }
        // Filtering goes on from there.
        step(8);
        for (const Probe& p : probes) {
            const float y = output(p);
            EXPECT_TRUE(y >= 7 && y <= 8) << p.id << ": " << y;
        }
    }
}
