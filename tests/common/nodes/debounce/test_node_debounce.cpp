// The "debounce" node deployed from real topologies, on its own 10 ms timer.
// Delays are checked against the stamps the nodes put on their messages: the
// output never changes before its delay; how late it may come on a loaded
// machine is generous here (the precise figure is in the benchmark).
#include "../CaptureDeployTest.h"

#include "nodes/debounce/NodeDebounce.h"

using namespace deploytest;
using nodetest::Captured;
using nodetest::MessageCaptureNode;
using nodetest::capture;
using nodetest::capturedOn;
using nodetest::sendFrom;
using testsupport::nowMs;
using testsupport::waitFor;

namespace {

constexpr uint64_t LATE_US = 250000; // how late a completed edge may come under load

// "src" -> debounce "db" with `variables` -> "cap".
std::string topology(const std::string& variables, const std::string& revision = R"("revision":"11",)")
{
    return R"([{"id":"src","type":"tube","name":"src","wires":[[{"node":"db","targetPort":0}]]},
               {"id":"db","type":"debounce","name":"db",)" +
           revision + R"("variables":)" + variables + R"(,"wires":[[{"node":"cap","targetPort":0}]]},
               {"id":"cap","type":"capture","name":"cap"}])";
}

uint64_t sendBool(const char* name, bool v)
{
    return sendFrom(node("src"), [&](NodeData& d) { d[name] = v; });
}

// The value `name` of capture `i` as 0 or 1, -1 when absent.
int boolAt(const std::vector<Captured>& c, size_t i, const char* name)
{
    return i < c.size() && c[i].has(name) ? int(c[i].number(name)) : -1;
}

typedef nodetest::CaptureDeployTest Debounce;

} // namespace

// Rising 500 ms, falling 0: the first message sets the output at once; a true
// that stays passes after 500 ms; false passes with its own message; a pulse
// of 300 ms never passes a rising delay longer than it. (That delay is long:
// the node counts it from when it takes the pulse in, and a loaded machine
// may take the pulse's end in much later than 300 ms after its start.)
TEST_F(Debounce, RisingDelayFallingAtOnceAndAShortPulseNeverPasses)
{
    constexpr uint64_t PULSE_DELAY_US = 2000000;
    ASSERT_TRUE(start(topology(R"([{"name":"in","outname":"out","rising":"500","falling":"0"},
                                    {"name":"pulse","outname":"pout","rising":"2000","falling":"0"}])")));
    MessageCaptureNode* cap = capture();

    sendFrom(node("src"), [](NodeData& d) {
        d["in"] = false;
        d["pulse"] = false;
    });
    ASSERT_TRUE(waitFor([cap] { return cap->count() == 1; }));
    EXPECT_EQ(boolAt(cap->captured(), 0, "out"), 0);
    EXPECT_EQ(boolAt(cap->captured(), 0, "pout"), 0);
    ASSERT_TRUE(waitFor([] { return node("db")->getState() == NodeBase::OPERATIONAL; }));

    const uint64_t edge = sendBool("in", true);
    ASSERT_TRUE(waitFor([cap] { return cap->count() == 2; }));
    std::vector<Captured> c = cap->captured();
    EXPECT_EQ(boolAt(c, 1, "out"), 1);
    EXPECT_GE(c[1].stampUs() - edge, 500000u);
    EXPECT_LT(c[1].stampUs() - edge, 500000u + LATE_US);

    const uint64_t fall = sendBool("in", false);
    ASSERT_TRUE(waitFor([cap] { return cap->count() == 3; }));
    c = cap->captured();
    EXPECT_EQ(boolAt(c, 2, "out"), 0);
    EXPECT_LT(c[2].stampUs() - fall, LATE_US); // sent by the input's own message

    // A pulse of 300 ms: cancelled by the false that comes before its end.
    const uint64_t pulse = sendBool("pulse", true);
    ASSERT_TRUE(waitFor([pulse] { return nowMs() * 1000 >= pulse + 300000; }));
    sendBool("pulse", false); // back to the output's value: the edge is cancelled, nothing is sent
    const uint64_t after = pulse + PULSE_DELAY_US + 500000;
    ASSERT_TRUE(waitFor([after] { return nowMs() * 1000 >= after; }, 10000));
    sendBool("pulse", false); // steady: re-sends the unchanged output
    ASSERT_TRUE(waitFor([cap] { return cap->count() == 4; }));
    c = cap->captured();
    EXPECT_EQ(boolAt(c, 3, "pout"), 0);
    EXPECT_EQ(boolAt(c, 3, "out"), 0);
    EXPECT_GE(c[3].stampUs(), after);
}

// With invert a steady true gives false, and a rising input makes the output
// fall once the rising delay has passed; a steady input re-sends each time.
TEST_F(Debounce, InvertAndSteadyInputResends)
{
    ASSERT_TRUE(
        start(topology(R"([{"name":"in","outname":"out","rising":"200","falling":"0","invert":true}])")));
    MessageCaptureNode* cap = capture();
    for (int i = 0; i < 3; ++i)
        sendBool("in", false);
    ASSERT_TRUE(waitFor([cap] { return cap->count() == 3; }));
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(boolAt(cap->captured(), i, "out"), 1) << i;

    const uint64_t edge = sendBool("in", true);
    ASSERT_TRUE(waitFor([cap] { return cap->count() == 4; }));
    std::vector<Captured> c = cap->captured();
    EXPECT_EQ(boolAt(c, 3, "out"), 0);
    EXPECT_GE(c[3].stampUs() - edge, 200000u);
    EXPECT_LT(c[3].stampUs() - edge, 200000u + LATE_US);
    sendBool("in", true);
    ASSERT_TRUE(waitFor([cap] { return cap->count() == 5; }));
    EXPECT_EQ(boolAt(cap->captured(), 4, "out"), 0);
}

// 70 s is 70 s: a delay above 16 bits is kept whole (it used to become
// 4464 ms).
TEST_F(Debounce, ARisingDelayOf70SecondsIsNotCutTo16Bits)
{
    ASSERT_TRUE(start(topology(R"([{"name":"in","outname":"out","rising":"70000","falling":0},
                                    {"name":"neg","outname":"o2","rising":"-5","falling":"99999999999"}])")));
    NodeDebounce* db = dynamic_cast<NodeDebounce*>(node("db"));
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->getDebounceInfo(0).risingDelay, 70000u);
    EXPECT_EQ(db->getDebounceInfo(0).fallingDelay, 0u);
    EXPECT_EQ(db->getDebounceInfo(1).risingDelay, 0u);
    EXPECT_EQ(db->getDebounceInfo(1).fallingDelay, UINT32_MAX);

    MessageCaptureNode* cap = capture();
    sendBool("in", false);
    ASSERT_TRUE(waitFor([cap] { return cap->count() == 1; }));
    const uint64_t edge = sendBool("in", true);
    ASSERT_TRUE(waitFor([edge] { return nowMs() * 1000 >= edge + 5000000; }, 8000));
    EXPECT_EQ(cap->count(), 1u);
    // A steady false (the value the output holds) cancels the edge and re-sends false.
    sendBool("in", false);
    sendBool("in", false);
    ASSERT_TRUE(waitFor([cap] { return cap->count() == 2; }));
    EXPECT_EQ(boolAt(cap->captured(), 1, "out"), 0);
}

// Texts read true only when the whole text, trimmed, is one of the words,
// in any case; numbers read true from 1 up.
TEST_F(Debounce, TextsAndNumbersAsBooleans)
{
    struct Case {
        const char* text;
        bool expected;
    };
    const Case texts[] = {{"ON", true},          {"yes", true},  {"1", true},      {"Enabled", true},
                          {"TRUE", true},        {"true", true}, {" on ", true},   {"off", false},
                          {"none", false},       {"Disconnected", false},          {"10", false},
                          {"0.1", false},        {"", false},    {"no", false}};
    const size_t n = sizeof texts / sizeof texts[0];
    std::string vars = "[";
    for (size_t i = 0; i < n; ++i)
        vars += std::string(i ? "," : "") + R"({"name":"t)" + std::to_string(i) + R"(","outname":"o)" +
                std::to_string(i) + R"(","rising":"0","falling":"0"})";
    for (const char* num : {"i0", "i1", "i7", "f05", "f15"})
        vars += std::string(R"(,{"name":")") + num + R"(","outname":"o_)" + num + R"("})";
    ASSERT_TRUE(start(topology(vars + "]")));
    MessageCaptureNode* cap = capture();
    sendFrom(node("src"), [&](NodeData& d) {
        for (size_t i = 0; i < n; ++i)
            d["t" + std::to_string(i)] = std::string(texts[i].text);
        d["i0"] = int32_t(0);
        d["i1"] = int32_t(1);
        d["i7"] = int32_t(7);
        d["f05"] = 0.5f;
        d["f15"] = 1.5f;
    });
    ASSERT_TRUE(waitFor([cap] { return cap->count() == 1; }));
    std::vector<Captured> c = cap->captured();
    for (size_t i = 0; i < n; ++i)
        EXPECT_EQ(boolAt(c, 0, ("o" + std::to_string(i)).c_str()), texts[i].expected ? 1 : 0)
            << '"' << texts[i].text << '"';
    EXPECT_EQ(boolAt(c, 0, "o_i0"), 0);
    EXPECT_EQ(boolAt(c, 0, "o_i1"), 1);
    EXPECT_EQ(boolAt(c, 0, "o_i7"), 1);
    EXPECT_EQ(boolAt(c, 0, "o_f05"), 0);
    EXPECT_EQ(boolAt(c, 0, "o_f15"), 1);

    // A type with no boolean reading: a WARNING, the record waits.
    sendFrom(node("src"), [](NodeData& d) {
        float row[2] = {1, 2};
        d["t0"].setFloatArray(row, 2);
    });
    ASSERT_TRUE(waitFor([] { return node("db")->getState() == NodeBase::WARNING; }));
    EXPECT_EQ(node("db")->getStateReason(), "Variable 't0' is not boolean, an integer or a string");
}

// The settings that stop the node, and the list limit.
TEST_F(Debounce, RevisionOutputNamesAndTheVariableLimit)
{
    std::string many = "[";
    for (int i = 0; i < 101; ++i)
        many += std::string(i ? "," : "") + R"({"name":"v)" + std::to_string(i) + R"(","outname":"o)" +
                std::to_string(i) + R"("})";
    many += "]";
    const std::string one = R"([{"name":"a","outname":"x"}])";
    const std::string twice = R"([{"name":"a","outname":"x"},{"name":"b","outname":"x"}])";
    auto element = [](const std::string& id, const std::string& revision, const std::string& vars) {
        return R"({"id":")" + id + R"(","type":"debounce","name":")" + id + R"(",)" + revision +
               R"("variables":)" + vars + "}";
    };
    ASSERT_TRUE(start("[" + element("many", R"("revision":"12",)", many) + "," +
                      element("r21", R"("revision":21,)", one) + "," + element("none", "", one) + "," +
                      element("r0", R"("revision":"256",)", one) + "," +
                      element("twice", R"("revision":"11",)", twice) + "]"));
    auto* m = dynamic_cast<NodeDebounce*>(node("many"));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->getNbDebounceVars(), 100);
    EXPECT_TRUE(m->hasTimer());
    EXPECT_TRUE(logged("Maximum number of input variables is reached (max 100)")) << log();
    for (const char* id : {"r21", "none", "r0"}) {
        auto* n = dynamic_cast<NodeDebounce*>(node(id));
        ASSERT_NE(n, nullptr) << id;
        EXPECT_EQ(n->getState(), NodeBase::ERROR) << id;
        EXPECT_TRUE(n->isStatePermanent()) << id;
        EXPECT_EQ(n->getStateReason(), "Node revision mismatch, please replace this box") << id;
        EXPECT_FALSE(n->hasTimer()) << id;
    }
    Node* t = node("twice");
    EXPECT_EQ(t->getState(), NodeBase::ERROR);
    EXPECT_TRUE(t->isStatePermanent());
    EXPECT_EQ(t->getStateReason(), "Configuration error: output variable 'x' is used twice.");
}

// A variable arriving over a second wire: a permanent WARNING, still handled.
TEST_F(Debounce, AVariableFromTwoBoxes)
{
    ASSERT_TRUE(start(R"([{"id":"a","type":"tube","name":"a","wires":[[{"node":"db","targetPort":0}]]},
                         {"id":"b","type":"tube","name":"b","wires":[[{"node":"db","targetPort":0}]]},
                         {"id":"db","type":"debounce","name":"db","revision":"11",
                          "variables":[{"name":"in","outname":"out"}],
                          "wires":[[{"node":"cap","targetPort":0}]]},
                         {"id":"cap","type":"capture","name":"cap"}])"));
    MessageCaptureNode* cap = capture();
    sendFrom(node("a"), [](NodeData& d) { d["in"] = true; });
    ASSERT_TRUE(waitFor([cap] { return cap->count() == 1; }));
    sendFrom(node("b"), [](NodeData& d) { d["in"] = true; });
    ASSERT_TRUE(waitFor([cap] { return cap->count() == 2; }));
    Node* db = node("db");
    EXPECT_EQ(db->getState(), NodeBase::WARNING);
    EXPECT_TRUE(db->isStatePermanent());
    EXPECT_EQ(db->getStateReason(), "Configuration error: Variable 'in' comes from different boxes.");
}
