// The dashboard value nodes wired between a sending node and a recording
// sink, ticked by hand; the table node against real files and inotify.
#include "tests/common/nodes/NodeTestEnv.h"
#include "tests/common/nodes/ConfTestEnv.h"

#include "Configuration.h"
#include "ThreadPeon.h"
#include "nodes/Deployer.h"
#include "nodes/NodeFactory.h"
#include "nodes/UcDataValue.h"
#include "nodes/dashboard/NodeCButton.h"
#include "nodes/dashboard/NodeCScalar.h"
#include "nodes/dashboard/NodeCString.h"
#include "nodes/dashboard/NodeCTable.h"
#include "nodes/dashboard/TableFile.h"
#include "tests/common/support/StderrCapture.h"
#include "tests/common/support/TestSupport.h"
#include "tests/common/support/WithoutOverride.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace nodetest;
using testsupport::TempDir;

namespace {

// Records "name=text" of every value it receives.
class Sink : public Node
{
public:
    explicit Sink(const Json::Value& v) : Node(v) {}
    // Values arrive while the test body polls got(), so both sides take the mutex. A float table
    // is written through asFloatTableString(), such as "T=[[1,2]]", other values through
    // toString(), such as "Btn=true".
    void onInput(const NodeData* msg, uint8_t, uint8_t) override
    {
        std::lock_guard<std::mutex> l(m_mutex);
        for (const auto& e : *msg)
            m_got.push_back(e.first + "=" +
                            (e.second->isFloatTable() ? e.second->asFloatTableString() : e.second->toString()));
    }
    // Returns a copy made under the lock, so the caller can walk it while further values are being
    // recorded.
    std::vector<std::string> got()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_got;
    }
    size_t count() { return got().size(); }
    // Takes one snapshot and works on that, so the empty check and back() see the same vector.
    // Before the first value it gives "", which matches no expected "name=text", and a polling
    // test simply tries again.
    std::string last()
    {
        std::vector<std::string> g = got();
        return g.empty() ? "" : g.back();
    }

private:
    std::mutex m_mutex;
    // In order of arrival and never cleared, so count() is the total since the sink was made, not
    // since the last check.
    std::vector<std::string> m_got;
};

// One target of an output in the topology JSON: wire("rx", 0) gives {"node":"rx","targetPort":0}.
// The id goes in unescaped, so it must not hold quotes or backslashes.
std::string wire(const std::string& id, int port)
{
    return "{\"node\":\"" + id + "\",\"targetPort\":" + std::to_string(port) + "}";
}

// A sender with outputs 0..n-1 wired to inputs 0..n-1 of `target`.
std::string senderTo(const std::string& target, int inputs)
{
    // Every output gets its own inner array with one target. For ("b", 2) the result is
    // [{"node":"b","targetPort":0}],[{"node":"b","targetPort":1}], the comma being put before each
    // entry but the first.
    std::string wires;
    for (int i = 0; i < inputs; ++i)
        wires += std::string(i ? "," : "") + "[" + wire(target, i) + "]";
    return R"({"id":"src","type":"t","name":"SRC","wires":[)" + wires + "]}";
}

// Sends one value to input `input` of the node under test. The number indexes the sender's
// outputs, which works because senderTo() wires output i to input i. The output is cleared first
// since it keeps its entries between sends: after the 48 options of the list test, a single new
// option would otherwise go out together with the old ones. The key "v" does not show up at the
// sink, as the dashboard nodes send under their own value name.
void put(RecordingNode* src, uint8_t input, const NodeDataValue& v)
{
    src->out(input).clear();
    src->out(input)["v"] = v;
    src->send(&src->out(input), input);
}

// Runs the cycles in the calling thread, so a test decides exactly how many have passed. Ten ticks
// make one second of a node's periodicity.
void ticks(int n)
{
    for (int i = 0; i < n; ++i)
        NodeBase::cycleTick();
}

class DashboardTest : public ConfNodeTest
{
protected:
    // Waits until the node's state and reason are the given ones.
    static bool stateIs(Node* n, NodeBase::NodeState state, const std::string& reason)
    {
        // State and reason come from two separate calls and may be caught halfway through a
        // change; polling for both together makes such a mixed reading just another try.
        return eventually([&] { return n->getState() == state && n->getStateReason() == reason; });
    }
};

} // namespace

TEST(DashboardKinds, RegisteredInTheFactory)
{
    for (const char* type : {"button", "scalar", "string", "table"})
        EXPECT_NE(NodeFactory::find(type), nullptr) << type;
}

// Output 0 of the sender drives the button's value and output 1 its reset. The steps build on one
// another: each count of received values includes those of the steps before.
TEST_F(DashboardTest, ButtonSendsOnFirstTickOnChangeAndAfterInputs)
{
    RecordingNode* src = make(senderTo("b", 2));
    auto* b = makeAs<NodeCButton>(R"({"id":"b","type":"button","name":"Btn","initval":"True","wires":[[)" +
                                  wire("rx", 0) + "]]}");
    Sink* rx = makeAs<Sink>(R"({"id":"rx","type":"t","name":"RX"})");
    deploy();
    // Without a "dataname" in the settings the value is found under the node's name; the scalar
    // input test shows the other case.
    UcDataValue* uc = b->findUcDataValue("Btn");
    ASSERT_NE(uc, nullptr);

    ticks(1);
    ASSERT_TRUE(eventually([&] { return rx->count() == 1; }));
    EXPECT_EQ(rx->last(), "Btn=true");
    EXPECT_EQ(b->getState(), NodeBase::OPERATIONAL);
    // Ticks without a change must add nothing, so the toggle below has to be the second value
    // overall.
    ticks(3);
    ASSERT_TRUE(uc->setVal(false)); // a dashboard toggle goes out on the next tick
    ticks(1);
    ASSERT_TRUE(eventually([&] { return rx->count() == 2; }));
    EXPECT_EQ(rx->last(), "Btn=false");

    put(src, 0, NodeDataValue(true)); // an input sends at once
    ASSERT_TRUE(eventually([&] { return rx->count() == 3; }));
    EXPECT_EQ(rx->last(), "Btn=true");

    // An integer 1 is refused, not converted to true. The button keeps the true it got from the
    // input before.
    put(src, 0, NodeDataValue(int32_t(1)));
    EXPECT_TRUE(stateIs(b, NodeBase::ERROR, "Only boolean are allowed as Bool input"));
    EXPECT_TRUE(uc->asBoolean());

    // The initial value is True, so the button is set to false first; otherwise the reset would
    // change nothing that can be observed.
    ASSERT_TRUE(uc->setVal(false));
    put(src, 1, NodeDataValue(true)); // rising edge: the initial value
    ASSERT_TRUE(eventually([&] { return uc->asBoolean(); }));
    ASSERT_TRUE(uc->setVal(false));
    put(src, 1, NodeDataValue(true)); // no edge
    // The wrong type also serves as a marker: messages are taken in the order sent, so once its
    // error shows, the repeated true before it has been handled, and a value still false proves
    // that it did not reset the button.
    put(src, 1, NodeDataValue("x"));
    EXPECT_TRUE(stateIs(b, NodeBase::ERROR, "Only boolean are allowed at Reset input"));
    EXPECT_FALSE(uc->asBoolean());
}

TEST_F(DashboardTest, PeriodicButtonRepeatsWithoutChange)
{
    makeAs<NodeCButton>(R"({"id":"b","type":"button","name":"Btn","periodicity":"1","wires":[[)" + wire("rx", 0) +
                        "]]}");
    Sink* rx = makeAs<Sink>(R"({"id":"rx","type":"t","name":"RX"})");
    deploy();
    // A periodicity of 1 s is 10 ticks, so values are due at ticks 1, 11 and 21. The next would
    // come at tick 31, which leaves five ticks of margin after the third.
    ticks(1 + 25);
    ASSERT_TRUE(eventually([&] { return rx->count() >= 3; }));
    // Delivery is not immediate: the pause gives a surplus value time to arrive before the exact
    // count is checked.
    usleep(100000);
    EXPECT_EQ(rx->count(), 3u); // the first tick, then every 10 ticks
}

TEST_F(DashboardTest, ScalarSettingsErrorsArePermanentAndDeclareNothing)
{
    struct Case {
        const char* settings;
        const char* error;
    };
    // Each text is spliced into the node's JSON after its name. The order of the checks matters in
    // the first case: 3 is below the minimum 5 and above the maximum 1 as well, yet Min > Max is
    // what must be reported. In the last one the range is 0, so the step used when none is given
    // is already too large.
    const Case cases[] = {
        {R"("minval":"5","maxval":"1","initval":"3","stepval":"1")", "Parameter error: Min > Max"},
        {R"("minval":"0","maxval":"10","initval":"-1","stepval":"1")", "Parameter error: Initial < Min"},
        {R"("minval":"0","maxval":"10","initval":"11","stepval":"1")", "Parameter error: Initial > Max"},
        {R"("minval":"0","maxval":"10","initval":"1","stepval":"0")", "Parameter error: step <= 0"},
        {R"("datatype":"1","minval":"0","maxval":"1","initval":"0","stepval":"0")", "Parameter error: step <= 0"},
        {R"("datatype":"1","minval":"0","maxval":"1","initval":"0","stepval":"-0.1")", "Parameter error: step <= 0"},
        {R"("minval":"0","maxval":"10","initval":"1","stepval":"20")", "Parameter error: step > (Max - Min)"},
        {R"("datatype":"1","values":[{"value":0.1,"desc":"a"},{"value":0.5}])", "Parameter error: step > (Max - Min)"},
        {R"("minval":"0","maxval":"0")", "Parameter error: step > (Max - Min)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        auto* s = makeAs<NodeCScalar>(std::string(R"({"id":"s","type":"scalar","name":"S",)") + c.settings + "}");
        // The settings are judged when the node is made, so state and reason are checked before
        // deploy().
        EXPECT_EQ(s->getState(), NodeBase::ERROR);
        EXPECT_EQ(s->getStateReason(), c.error);
        EXPECT_TRUE(s->isStatePermanent());
        deploy();
        // A node with refused settings must not offer a value on the dashboard, even once it is
        // deployed.
        EXPECT_EQ(s->findUcDataValue("S"), nullptr);
        // Every case uses the id "s" again, so the node of this one has to go before the next is
        // made.
        undeploy();
    }
}

TEST_F(DashboardTest, ScalarPeriodIsKeptOnEightBits)
{
    makeAs<NodeCScalar>(R"({"id":"s","type":"scalar","name":"S","periodicity":300,"minval":"0","maxval":"9",)"
                        R"("initval":"1","stepval":"1","wires":[[)" + wire("rx", 0) + "]]}");
    Sink* rx = makeAs<Sink>(R"({"id":"rx","type":"t","name":"RX"})");
    deploy();
    // 300 - 256 = 44, so values are due at ticks 1, 441 and 881, and 881 ticks are run. If the
    // period were kept at 300 s, only the first tick would send and the wait for three values
    // would fail.
    ticks(1 + 2 * 440); // 300 s on 8 bits is 44 s: 440 ticks
    ASSERT_TRUE(eventually([&] { return rx->count() >= 3; }));
    usleep(100000);
    EXPECT_EQ(rx->count(), 3u);
    EXPECT_EQ(rx->last(), "S=1");
}

TEST_F(DashboardTest, ScalarInputs)
{
    // Inputs in order: 0 sets the value, 1 is minus, 2 is plus, 3 is reset.
    RecordingNode* src = make(senderTo("s", 4));
    auto* s = makeAs<NodeCScalar>(R"({"id":"s","type":"scalar","name":"S","dataname":"gain","minval":"0",)"
                                  R"("maxval":"10","initval":"5","stepval":"1","unit":"1","wires":[[)" +
                                  wire("rx", 0) + "]]}");
    Sink* rx = makeAs<Sink>(R"({"id":"rx","type":"t","name":"RX"})");
    deploy();
    UcDataValue* uc = s->findUcDataValue("gain");
    ASSERT_NE(uc, nullptr);
    ticks(1);
    ASSERT_TRUE(eventually([&] { return rx->count() == 1; }));
    EXPECT_EQ(rx->last(), "gain=5");

    // The box holds integers, as no "datatype" is given, and a float is refused even when it is a
    // whole number.
    put(src, 0, NodeDataValue(7.0f));
    EXPECT_TRUE(stateIs(s, NodeBase::ERROR, "Box and input type mismatch"));
    put(src, 0, NodeDataValue("7"));
    EXPECT_TRUE(stateIs(s, NodeBase::ERROR, "Only scalar are allowed at Scalar input"));
    // 20 lies above maxval 10. This is only a WARNING, unlike the wrong types before it, and the
    // next valid value is taken as usual.
    put(src, 0, NodeDataValue(int32_t(20)));
    EXPECT_TRUE(stateIs(s, NodeBase::WARNING, "Input probably out of range or unreachable"));
    put(src, 0, NodeDataValue(int32_t(7)));
    ASSERT_TRUE(eventually([&] { return rx->last() == "gain=7"; }));

    // From 7 the value goes to 8, stays at 8 for the repeated true, goes to 9 after the false has
    // made a new edge possible, and back to 8 with the minus.
    put(src, 2, NodeDataValue(true));  // plus
    put(src, 2, NodeDataValue(true));  // no edge
    put(src, 2, NodeDataValue(false));
    put(src, 2, NodeDataValue(true));  // plus
    put(src, 1, NodeDataValue(true));  // minus
    // Wrong type on purpose: once its error shows, the plus and minus messages sent before it are
    // done, and the 8 can be checked without waiting.
    put(src, 1, NodeDataValue(int32_t(1)));
    EXPECT_TRUE(stateIs(s, NodeBase::ERROR, "Only boolean are allowed at Plus and Minus input"));
    EXPECT_EQ(uc->asInteger(), 8);
    put(src, 3, NodeDataValue(true)); // reset
    ASSERT_TRUE(eventually([&] { return uc->asInteger() == 5; }));
    ASSERT_TRUE(eventually([&] { return rx->last() == "gain=5"; }));
    // The unit is set as the number "1" in the settings and must reach the value on the output,
    // under the data name and not the node name.
    EXPECT_EQ(s->getOutput(0)->get("gain").getUnit(), PhysicalUnit::NAUTICAL_KNOTS);
}

TEST_F(DashboardTest, StringListEditing)
{
    // Inputs in order: 0 selects by text, 1 resets, 2 adds options, 3 removes one.
    RecordingNode* src = make(senderTo("str", 4));
    auto* s = makeAs<NodeCString>(R"({"id":"str","type":"string","name":"Sel","boxtype":"list",)"
                                  R"("values":[{"value":"a"},{"value":"b"},{"value":"c"}],"wires":[[)" +
                                  wire("rx", 0) + "]]}");
    Sink* rx = makeAs<Sink>(R"({"id":"rx","type":"t","name":"RX"})");
    deploy();
    UcDataValue* uc = s->findUcDataValue("Sel");
    ASSERT_NE(uc, nullptr);
    ticks(1);
    // No "initval" is given, so the first entry of the list is selected.
    ASSERT_TRUE(eventually([&] { return rx->last() == "Sel=a"; }));

    put(src, 0, NodeDataValue("b"));
    ASSERT_TRUE(eventually([&] { return rx->last() == "Sel=b"; }));
    // The integer of a list value is the position of the selected entry, counted from 0; the text
    // is what goes out to the sink.
    EXPECT_EQ(uc->asInteger(), 1);
    put(src, 3, NodeDataValue("a")); // b and c become 0 and 1: selection 1 now names c
    ASSERT_TRUE(eventually([&] { return rx->last() == "Sel=c"; }));
    // The options are renumbered after the removal: "c" had position 2 and now has "value" 1.
    // Positions stay without gaps, so a stored position may name another text once the list is
    // edited.
    Json::Value list = uc->toJson(false)["predefined_values"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["label"].asString(), "b");
    EXPECT_EQ(list[1]["value"].asInt(), 1);

    // An option already in the list is not added twice. This and the two unknown names below give
    // a WARNING and leave list and selection as they are.
    put(src, 2, NodeDataValue("c"));
    EXPECT_TRUE(stateIs(s, NodeBase::WARNING, "Already existing selection received on Add List Option input"));
    put(src, 0, NodeDataValue("zzz"));
    EXPECT_TRUE(stateIs(s, NodeBase::WARNING, "Unknown selection received on String input"));
    put(src, 3, NodeDataValue("zzz"));
    EXPECT_TRUE(stateIs(s, NodeBase::WARNING, "Unknown selection received on Remove List Option input"));

    // Several options in one message, up to the limit of 50.
    src->out(2).clear();
    // "b" and "c" are left, so 48 more fill the list to exactly 50. Each option needs its own key,
    // since an equal key would overwrite the one before within the message.
    for (int k = 0; k < 48; ++k)
        src->out(2)["o" + std::to_string(k)] = NodeDataValue("opt" + std::to_string(k));
    src->send(&src->out(2), 2);
    ASSERT_TRUE(eventually([&] { return uc->toJson(false)["predefined_values"].size() == 50u; }));
    put(src, 2, NodeDataValue("extra"));
    EXPECT_TRUE(stateIs(s, NodeBase::WARNING, "Maximum list size reached"));
    EXPECT_EQ(uc->toJson(false)["predefined_values"].size(), 50u);
    // Options added at run time can be selected like the configured ones.
    put(src, 0, NodeDataValue("opt0"));
    ASSERT_TRUE(eventually([&] { return rx->last() == "Sel=opt0"; }));

    put(src, 1, NodeDataValue(true)); // reset: the configured list, first entry
    ASSERT_TRUE(eventually([&] { return rx->last() == "Sel=a"; }));
    // Reset drops all 48 added options and brings back the removed "a", not just the first
    // selection.
    EXPECT_EQ(uc->toJson(false)["predefined_values"].size(), 3u);
}

// Without "boxtype":"list" any text is accepted. Only two inputs are wired here, 0 for the text
// and 1 for the reset to "initval".
TEST_F(DashboardTest, StringTextMode)
{
    RecordingNode* src = make(senderTo("str", 2));
    auto* s = makeAs<NodeCString>(R"({"id":"str","type":"string","name":"Txt","initval":"hello","wires":[[)" +
                                  wire("rx", 0) + "]]}");
    Sink* rx = makeAs<Sink>(R"({"id":"rx","type":"t","name":"RX"})");
    deploy();
    ticks(1);
    ASSERT_TRUE(eventually([&] { return rx->last() == "Txt=hello"; }));
    put(src, 0, NodeDataValue("world"));
    ASSERT_TRUE(eventually([&] { return rx->last() == "Txt=world"; }));
    put(src, 0, NodeDataValue(false));
    EXPECT_TRUE(stateIs(s, NodeBase::ERROR, "Only strings are allowed as String input"));
    put(src, 1, NodeDataValue(true));
    ASSERT_TRUE(eventually([&] { return rx->last() == "Txt=hello"; }));
}

TEST(TableFile, Format)
{
    struct Case {
        const char* text;
        bool ok;
        int rows, columns;
        unsigned badLine;
    };
    // One line of 64 numbers. It is expected as 2 rows of 32 columns, so a line longer than a row
    // is wrapped, not refused.
    std::string wide;
    for (int k = 0; k < 64; ++k)
        wide += std::to_string(k) + " ";
    // Lines may end in \n, \r\n or \r, and the last one needs no ending. Bad lines are counted
    // from 1, with 0 for success, and leading empty lines count too: in "\n1 x\n" the bad line is
    // 2. An empty line between rows is an error, unlike one at the start, and a comma is no
    // separator.
    const Case cases[] = {
        {"1\t2\n3\t4\n", true, 2, 2, 0},
        {"1 2\r\n3 4", true, 2, 2, 0},
        {"1 2\r3 4\r", true, 2, 2, 0},
        {"\n\n1 2  \n", true, 1, 2, 0}, // empty lines first, trailing blanks
        {"", true, 0, 0, 0},
        {wide.c_str(), true, 2, 32, 0},
        {"1\t2\n3\n", false, 0, 0, 2},
        {"1 2\n\n3 4", false, 0, 0, 2},
        {"\n1 x\n", false, 0, 0, 2},
        {"1,2\n", false, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        float t[1024] = {};
        // Set to 9, a size that no case expects, so a parse that leaves them untouched is noticed,
        // also for the empty text that must give 0 and 0.
        uint8_t rows = 9, columns = 9;
        unsigned bad = 0;
        EXPECT_EQ(TableFile::parse(c.text, t, rows, columns, bad), c.ok);
        EXPECT_EQ(bad, c.badLine);
        // The sizes are checked only after success; a caller should not count on them when parse()
        // returns false.
        if (c.ok) {
            EXPECT_EQ(rows, c.rows);
            EXPECT_EQ(columns, c.columns);
        }
    }
    const float v[] = {1, 2.5f, 0.1f, 1234567.8f};
    // Tabs between columns, a newline between rows and none at the end. Numbers take the shortest
    // text that reads back as the same float: 1234567.8f is held as 1234567.75 and still written
    // as 1234567.8.
    EXPECT_EQ(TableFile::format(v, 2, 2), "1\t2.5\n0.1\t1234567.8");
}

TEST_F(DashboardTest, TableSettingsErrors)
{
    m_conf.write("userfiles/t.txt", "1 2\n");
    // Outside the user-file folder but present and well formed, so "../secret.txt" is refused for
    // its name and not because there is no such file.
    m_conf.write("secret.txt", "1 2\n");
    struct Case {
        const char* settings;
        const char* error;
    };
    // A missing revision and 20 are both a mismatch, while 10 and 11 get past that check and fail
    // on their table or file. In "1 2\n3" the second line has one column instead of two.
    const Case cases[] = {
        {R"("initTable":"1 2")", "Node revision mismatch, please replace this box"},
        {R"("revision":"20","initTable":"1 2")", "Node revision mismatch, please replace this box"},
        {R"("revision":"10","initTable":"1 2\n3")", "Line 2 does not match format"},
        {R"("revision":"11","usefile":true,"fileName":"")", "Please specify a Table file or uncheck this option"},
        {R"("revision":"11","usefile":true,"fileName":"nope.txt")", "Cannot find Table file"},
        {R"("revision":"11","usefile":true,"fileName":"../secret.txt")",
         "Table file name must be a plain file name (no '/' and no '..')"},
        {R"("revision":"11","usefile":true,"fileName":"/etc/passwd")",
         "Table file name must be a plain file name (no '/' and no '..')"},
        {R"("revision":"11","usefile":true,"fileName":"..")",
         "Table file name must be a plain file name (no '/' and no '..')"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        auto* t = makeAs<NodeCTable>(std::string(R"({"id":"t","type":"table","name":"T",)") + c.settings + "}");
        EXPECT_EQ(t->getState(), NodeBase::ERROR);
        EXPECT_EQ(t->getStateReason(), c.error);
        EXPECT_TRUE(t->isStatePermanent());
        deploy();
        EXPECT_EQ(t->findUcDataValue("T"), nullptr);
        undeploy();
    }
    // 266 is 10 on 8 bits.
    auto* t = makeAs<NodeCTable>(R"({"id":"t","type":"table","name":"T","revision":266,"initTable":"1 2\n3 4"})");
    deploy();
    ASSERT_NE(t->findUcDataValue("T"), nullptr);
    EXPECT_EQ(t->findUcDataValue("T")->asFloatTableString(), "[[1,2],[3,4]]");
}

TEST_F(DashboardTest, TableInputsAndReset)
{
    RecordingNode* src = make(senderTo("t", 2));
    auto* t = makeAs<NodeCTable>(R"({"id":"t","type":"table","name":"T","revision":"12","initTable":"1 2",)"
                                 R"("wires":[[)" + wire("rx", 0) + "]]}");
    Sink* rx = makeAs<Sink>(R"({"id":"rx","type":"t","name":"RX"})");
    deploy();
    ticks(1);
    ASSERT_TRUE(eventually([&] { return rx->last() == "T=[[1,2]]"; }));
    // Cells are given row by row, then the numbers of rows and columns: 3 and 2 make
    // [[1,2],[3,4],[5,6]]. An input may change the size of the table, and the reset below brings
    // back the size as well as the cells.
    const float cells[] = {1, 2, 3, 4, 5, 6};
    put(src, 0, NodeDataValue(cells, 3, 2));
    ASSERT_TRUE(eventually([&] { return rx->last() == "T=[[1,2],[3,4],[5,6]]"; }));
    put(src, 0, NodeDataValue(1.0f));
    EXPECT_TRUE(stateIs(t, NodeBase::ERROR, "Only Table are allowed as Table input"));
    put(src, 1, NodeDataValue(true));
    ASSERT_TRUE(eventually([&] { return rx->last() == "T=[[1,2]]"; }));
}

// File mode: the file is watched with inotify; an outside rewrite or
// replacement reloads the table, an edit on the dashboard is written back
// and not reloaded.
TEST_F(DashboardTest, TableFileReloadAndWriteBack)
{
    // The file must exist before the node is made, because the node checks for it and its table is
    // already in the value after deploy(), before the first tick.
    std::string path = m_conf.write("userfiles/polar.txt", "1\t2\n3\t4\n");
    RecordingNode* src = make(senderTo("t", 2));
    auto* t = makeAs<NodeCTable>(R"({"id":"t","type":"table","name":"T","revision":"15","usefile":true,)"
                                 R"("fileName":"polar.txt","save":true,"wires":[[)" + wire("rx", 0) + "]]}");
    Sink* rx = makeAs<Sink>(R"({"id":"rx","type":"t","name":"RX"})");
    deploy();
    UcDataValue* uc = t->findUcDataValue("T");
    ASSERT_NE(uc, nullptr);
    EXPECT_EQ(uc->asFloatTableString(), "[[1,2],[3,4]]");
    ticks(1);
    ASSERT_TRUE(eventually([&] { return rx->last() == "T=[[1,2],[3,4]]"; }));

    // No tick is run after this write: a reload is sent at once, from the file's change alone.
    m_conf.write("userfiles/polar.txt", "5\t6\r\n7\t8.125");
    ASSERT_TRUE(eventually([&] { return rx->last() == "T=[[5,6],[7,8.125]]"; }));
    EXPECT_EQ(uc->asFloatTableString(), "[[5,6],[7,8.125]]");
    // The \r\n and the missing last newline show it: a write by the node would have left plain \n.
    EXPECT_EQ(m_conf.read("userfiles/polar.txt"), "5\t6\r\n7\t8.125"); // not rewritten

    m_conf.write("userfiles/polar.txt", "1\t2\n3\n");
    EXPECT_TRUE(stateIs(t, NodeBase::ERROR, "File: Line 2 does not match format"));
    // A file that does not parse leaves the last good table in use; only the state tells of it.
    EXPECT_EQ(uc->asFloatTableString(), "[[5,6],[7,8.125]]");

    ASSERT_TRUE(uc->setVal(std::string("[[9,8,7]]"))); // a dashboard edit
    // The edit reaches the file on the next tick, not from setVal() itself.
    ticks(1);
    ASSERT_TRUE(eventually([&] { return m_conf.read("userfiles/polar.txt") == "9\t8\t7"; }));
    // If the node took its own write for an outside change, [[9,8,7]] would become the last table
    // read from the file, and the reset below would restore that one instead.
    usleep(200000); // room for the change event of our own write
    put(src, 1, NodeDataValue(true)); // reset restores the last table read from the file
    ASSERT_TRUE(eventually([&] { return rx->last() == "T=[[5,6],[7,8.125]]"; }));
    // The reset is written back too, now in the node's own format: same numbers as the outside
    // file, but with \n in place of \r\n.
    ASSERT_TRUE(eventually([&] { return m_conf.read("userfiles/polar.txt") == "5\t6\n7\t8.125"; }));

    // A file removed and at once written anew (a copy over it, an editor's
    // save) is read, however soon its writer closes it: each of 20 in turn,
    // without a second write.
    int read = 0;
    for (int i = 1; i <= 20; ++i) {
        const std::string n = std::to_string(i);
        // Removing the file first makes the write create a new one, so a watch tied to the old
        // file alone would miss it.
        ASSERT_EQ(unlink(path.c_str()), 0);
        m_conf.write("userfiles/polar.txt", n + " " + n);
        // Misses are counted instead of ending the loop, so a failure shows how many of the 20
        // were read.
        read += eventually([&] { return rx->last() == "T=[[" + n + "," + n + "]]"; });
    }
    EXPECT_EQ(read, 20);

    // So is one renamed over it, and the new file's later changes too.
    std::string tmp = m_conf.write("userfiles/polar.tmp", "3 3 3");
    ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0);
    ASSERT_TRUE(eventually([&] { return rx->last() == "T=[[3,3,3]]"; }));
    // A second change after the rename proves that the new file is watched and was not merely read
    // once. A lone number is a table of one cell.
    m_conf.write("userfiles/polar.txt", "2");
    ASSERT_TRUE(eventually([&] { return rx->last() == "T=[[2]]"; }));
}

namespace {

// A table node on "userfiles/polar.txt" (holding "1 1" at the start), its
// first value sent.
class TableFolderTest : public DashboardTest
{
protected:
    void deployTable()
    {
        m_conf.write("userfiles/polar.txt", "1 1");
        m_table = makeAs<NodeCTable>(R"({"id":"t","type":"table","name":"T","revision":"15","usefile":true,)"
                                     R"("fileName":"polar.txt","wires":[[)" + wire("rx", 0) + "]]}");
        m_rx = makeAs<Sink>(R"({"id":"rx","type":"t","name":"RX"})");
        deploy();
        // The only tick in these tests: whatever the sink gets afterwards comes from the node
        // noticing a change by itself.
        ticks(1);
        ASSERT_TRUE(eventually([&] { return m_rx->last() == "T=[[1,1]]"; }));
    }
    // Runs `cmd` in the configuration folder's parent, where $C names it.
    void sh(const std::string& cmd)
    {
        const std::string conf = testsupport::shellQuote(m_conf.path());
        // Starts as a failure, so a status that is never filled in does not pass for success.
        int status = -1;
        testsupport::commandOutput("cd " + conf + "/.. && C=" + conf + " && " + cmd, &status);
        ASSERT_EQ(status, 0) << cmd;
    }
    // Looks only at the latest value, so a test must write a table different from the one before;
    // with equal tables an old value would pass as a new read.
    bool reads(const std::string& table)
    {
        return eventually([&] { return m_rx->last() == "T=" + table; });
    }
    std::string folder() const { return m_conf.path() + "/userfiles"; }

    // Both are null until deployTable() has run.
    NodeCTable* m_table = nullptr;
    Sink* m_rx = nullptr;
};

} // namespace

// The user-file folder (or the configuration folder holding it) replaced in
// the ways people and tools do it: each time the file in the new folder is
// read, with no write once the folder is watched when it came with the file,
// and so are its later writes; the node ends OPERATIONAL.
TEST_F(TableFolderTest, AReplacedFolderIsReadAgain)
{
    deployTable();
    struct Case {
        const char* what;
        const char* change; // leaves "N N" in the file, N the case's number
    };
    const Case cases[] = {
        {"removed, made again, written",
         R"(rm -rf "$C/userfiles" && mkdir "$C/userfiles" && echo N N > "$C/userfiles/polar.txt")"},
        {"moved away, another moved in",
         R"(mkdir "$C/new" && echo N N > "$C/new/polar.txt" && mv "$C/userfiles" "$C/old" && )"
         R"(mv "$C/new" "$C/userfiles")"},
        {"removed, another moved in",
         R"(mkdir "$C/new" && echo N N > "$C/new/polar.txt" && rm -rf "$C/userfiles" && )"
         R"(mv "$C/new" "$C/userfiles")"},
        {"the configuration folder removed, made again",
         R"(rm -rf "$C" && mkdir -p "$C/userfiles" && echo N N > "$C/userfiles/polar.txt")"},
        {"the configuration folder moved away, another moved in",
         R"(mkdir -p "$C.new/userfiles" && echo N N > "$C.new/userfiles/polar.txt" && mv "$C" "$C.old" && )"
         R"(mv "$C.new" "$C")"},
    };
    // The deployed file holds "1 1", so the cases use 2 to 6 and a table left from an earlier step
    // cannot be mistaken for the new one.
    int n = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++n;
        std::string change = c.change;
        // Fills the case's number in at every "N N", 3 being the length of that mark. The digits
        // put in cannot form the mark again, so the search ends.
        for (size_t at; (at = change.find("N N")) != std::string::npos;)
            change.replace(at, 3, std::to_string(n) + " " + std::to_string(n));
        sh(change);
        const std::string table = "[[" + std::to_string(n) + "," + std::to_string(n) + "]]";
        ASSERT_TRUE(reads(table)) << m_rx->last();
        EXPECT_TRUE(stateIs(m_table, NodeBase::OPERATIONAL, ""));
        // The first read could come from a single look at the new folder. This write shows that
        // the folder is watched again, and "0 n" differs from both the table before and the next
        // case's.
        m_conf.write("userfiles/polar.txt", "0 " + std::to_string(n));
        ASSERT_TRUE(reads("[[0," + std::to_string(n) + "]]")) << m_rx->last();
    }
    // The last case moved the old configuration folder to a place beside the new one, where
    // removing the new one would not reach it.
    sh(R"(rm -rf "$C.old")");
}

// A folder made again with the file written at once, before the node
// watches it again: the node reads the file once it watches the folder.
TEST_F(TableFolderTest, AFileWrittenAsItsFolderComesBackIsRead)
{
    deployTable();
    int read = 0;
    // From 2 to 21 makes 20 rounds, none equal to the "1 1" the node starts with.
    for (int i = 2; i <= 21; ++i) {
        const std::string n = std::to_string(i);
        sh(R"(rm -rf "$C/userfiles")");
        // Made directly and not through sh(), so no shell has to start or end between the new
        // folder and the write into it.
        ASSERT_EQ(mkdir(folder().c_str(), 0755), 0);
        m_conf.write("userfiles/polar.txt", n + " " + n);
        read += reads("[[" + n + "," + n + "]]");
    }
    EXPECT_EQ(read, 20);
}

// A file that its folder's or its own permissions keep from being read, and
// that is written meanwhile: ERROR with the table in use, then read as soon
// as the permissions let it, with no write, and the node OPERATIONAL.
TEST_F(TableFolderTest, AFileReadAgainOnceItsPermissionsLetIt)
{
    {
        // Its scope covers the making of the node only: it is gone again when the test itself
        // writes below a folder of mode 0.
        testsupport::WithoutOverride unprivileged; // for the node's watching thread
        deployTable();
    }
    const std::string file = folder() + "/polar.txt";
    // The mode is the one to restore after the file has been written unreadable: a folder needs
    // the execute bits to be entered, a file does not.
    const struct {
        const char* what;
        std::string path;
        mode_t readable;
    } cases[] = {{"the folder", folder(), 0755}, {"the file", file, 0644}};
    UcDataValue* uc = m_table->findUcDataValue("T");
    std::string inUse = "[[1,1]]";
    int n = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string k = std::to_string(++n);
        // Permissions go before the write, so the node learns of the new content while it cannot
        // read it.
        ASSERT_EQ(chmod(c.path.c_str(), 0), 0);
        m_conf.write("userfiles/polar.txt", k + " " + k);
        EXPECT_TRUE(stateIs(m_table, NodeBase::ERROR, "Cannot open Table file"));
        EXPECT_EQ(uc->asFloatTableString(), inUse);
        // Nothing is written after this, so the change of permissions alone must lead to the read.
        ASSERT_EQ(chmod(c.path.c_str(), c.readable), 0);
        // Becomes the table in use for the next round: [[1,1]] is kept while the folder is closed,
        // [[2,2]] while the file is.
        inUse = "[[" + k + "," + k + "]]";
        EXPECT_TRUE(reads(inUse)) << m_rx->last();
        EXPECT_TRUE(stateIs(m_table, NodeBase::OPERATIONAL, ""));
    }
}

// A folder removed and not back: the node keeps its table with a WARNING
// and the log says so once, whatever happens around the folder meanwhile;
// back without the file, the node waits for it; the file written is read.
TEST_F(TableFolderTest, AMissingFolderShowsAWarningUntilTheFileIsBack)
{
    // Started before the node is made, so that the messages counted at the end are all in the
    // capture.
    testsupport::StderrCapture log;
    deployTable();
    UcDataValue* uc = m_table->findUcDataValue("T");
    sh(R"(rm -rf "$C/userfiles")");
    ASSERT_TRUE(stateIs(m_table, NodeBase::WARNING, "Folder " + folder() + " is missing"));
    // Changes next to the missing folder that must not count as its return: a plain file with its
    // name, made and removed, and another folder holding a polar.txt. Its 3 must not be loaded.
    sh(R"(touch "$C/userfiles" && rm "$C/userfiles" && mkdir "$C/other" && echo 3 > "$C/other/polar.txt")");
    sh(R"(mkdir "$C/userfiles")");
    ASSERT_TRUE(stateIs(m_table, NodeBase::WARNING, "Waiting for Table file"));
    EXPECT_EQ(uc->asFloatTableString(), "[[1,1]]");
    m_conf.write("userfiles/polar.txt", "4 4");
    ASSERT_TRUE(reads("[[4,4]]")) << m_rx->last();
    EXPECT_TRUE(stateIs(m_table, NodeBase::OPERATIONAL, ""));

    log.restore();
    const std::vector<std::string> lines = log.texts();
    // Whole lines are compared and exactly one is wanted, so both a missing and a repeated message
    // fail.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "WARNING, T: folder " + folder() + " is gone, watching for it to come back"),
              1)
        << log.text();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "T: folder " + folder() + " is back, its files are read again"),
              1)
        << log.text();
}

TEST_F(DashboardTest, SavedTableDifferingFromFileIsWrittenOnFirstTick)
{
    m_conf.write("userfiles/cal.txt", "1 2");
    // Builds [{"Cal":{"value":"[[4,2]]"}}], stored under the node's name. It must be in the
    // configuration before the node is made, standing for an edit kept from an earlier run.
    Json::Value saved(Json::arrayValue);
    saved[0]["Cal"]["value"] = "[[4,2]]";
    Configuration::updateConfOf("Cal", Configuration::UCDATA_FIELD_NAME, saved);
    auto* t = makeAs<NodeCTable>(R"({"id":"t","type":"table","name":"Cal","revision":"10","usefile":true,)"
                                 R"("fileName":"cal.txt","save":true})");
    deploy();
    // With "save" the stored table wins over the "1 2" in the file, and the first tick then brings
    // the file in line.
    EXPECT_EQ(t->findUcDataValue("Cal")->asFloatTableString(), "[[4,2]]");
    ticks(1);
    EXPECT_EQ(m_conf.read("userfiles/cal.txt"), "4\t2");
}

namespace {

// Two values with the save flag and one without, all with an output wired to nothing. The edits
// below differ from the configured values, so a restart that fell back to these would show.
const char* const RESTART_TOPOLOGY = R"([
    {"id":"s","type":"scalar","name":"Gain","save":true,"datatype":"1","decimals":"1","minval":"0","maxval":"5",
     "initval":"1","stepval":"0.5","wires":[[]]},
    {"id":"l","type":"string","name":"Mode","save":true,"boxtype":"list",
     "values":[{"value":"auto"},{"value":"wind"},{"value":"track"}],"wires":[[]]},
    {"id":"b","type":"button","name":"Pump","save":false,"initval":"False","wires":[[]]}
])";

// Null when there is no such node or it has no such value, which the runs below report as exit
// code 1.
UcDataValue* valueOf(const char* id, const char* name)
{
    NodeBase* n = NodeBase::getNodeBaseByID(id);
    return n ? n->findUcDataValue(name) : nullptr;
}

} // namespace

// Settings edited on the dashboard are back after a restart of the process
// with the same configuration directory; values without the save flag are not.
TEST(DashboardRestart, EditedSettingsSurviveARestart)
{
    TempDir dir;
    mkdir((dir.path() + "/var").c_str(), 0755);
    mkdir((dir.path() + "/var/log").c_str(), 0755);
    dir.write("corvane.json", RESTART_TOPOLOGY);

    int first = runUnit(dir.path(), [] {
        UcDataValue *gain = valueOf("s", "Gain"), *mode = valueOf("l", "Mode"), *pump = valueOf("b", "Pump");
        if (!gain || !mode || !pump)
            return 1;
        // 2.5 lies on the 0.5 steps between 0 and 5, and 2 is the position of "track". The edits
        // stop at the first one refused, and the result 2 tells that apart from a value not found.
        bool ok = gain->setVal(2.5f) && mode->setVal(2) && pump->setVal(true);
        return ok ? 0 : 2;
    });
    ASSERT_EQ(first, 0);

    int second = runUnit(dir.path(), [] {
        UcDataValue *gain = valueOf("s", "Gain"), *mode = valueOf("l", "Mode"), *pump = valueOf("b", "Pump");
        if (!gain || !mode || !pump)
            return 1;
        // One bit for each value, so the result names all that are wrong: 6 means both gain and
        // mode. For the pump, true is the error, since its edit must be lost.
        int rc = 0;
        if (gain->asFloat() != 2.5f)
            rc |= 2;
        if (mode->asInteger() != 2)
            rc |= 4;
        if (pump->asBoolean())
            rc |= 8;
        return rc;
    });
    EXPECT_EQ(second, 0);
    std::string conf = dir.read("corvane.conf");
    // Found with its quotes: the number is saved as a JSON string.
    EXPECT_NE(conf.find("\"2.5\""), std::string::npos) << conf;
}
