// "python_function" nodes deployed between tubes and captures: the values a
// script finds in "msg", the values its reply becomes, the exact error texts,
// the status the web route returns, and the interpreter's life around runs.
#include "PythonDeployTest.h"

#include "nodes/ThreadInputData.h"
#include "utils/Utils.h"

#include <gtest/gtest.h>
#include <linux/can.h>
#include <pthread.h>
#include <sched.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>

using namespace pytest;
using deploytest::node;
using deploytest::sendValues;
using nodetest::capture;
using testsupport::waitFor;

namespace {

// The size of bytes goes unchecked into the DLC and the copy, so callers must pass at most 8
// bytes, the room a classic CAN frame has. The identifier is taken as it is, flag bits included.
can_frame frame(uint32_t id, std::vector<uint8_t> bytes)
{
    // Value-initialised so that the data bytes beyond the given ones are zero and not leftovers
    // from the stack.
    can_frame f{};
    f.can_id = id;
    f.can_dlc = uint8_t(bytes.size());
    // The data() of an empty vector may be null, and memcpy must not be given a null pointer even
    // for zero bytes.
    if (!bytes.empty())
        memcpy(f.data, bytes.data(), bytes.size());
    return f;
}

// Reads what the node's output holds, not what a capture received. Tests therefore first wait for
// the capture's message, which shows that the run has filled the output.
const NodeDataValue& out(const std::string& id, const std::string& name, uint8_t output = 0)
{
    return node(id)->getOutput(output)->get(name);
}

} // namespace

// The interpreter is set up on the cycle thread (real-time, priority 7): the
// scripts must not run at that priority, below the threads that wait for
// them, but at the input threads' own.
TEST_F(PythonDeployTest, ScriptsRunAtTheInputThreadsPriority)
{
    // Real-time scheduling has to be in force before startPython, so that the interpreter is set
    // up under it. The request fails where the process has no right to real-time priorities, and
    // the test then stops here.
    sched_param cycle{};
    cycle.sched_priority = 7;
    ASSERT_EQ(pthread_setschedparam(pthread_self(), SCHED_RR, &cycle), 0) << "real-time scheduling refused";
    // The result is kept and asserted only after normal scheduling is back: a failing ASSERT
    // returns at once and would leave the test thread at real-time priority for the tests that
    // follow.
    const bool started =
        startPython({tube("src", {{"py", 0}}),
                     python("py", "import os\nrep = {'policy': os.sched_getscheduler(0), "
                                  "'prio': os.sched_getparam(0).sched_priority}",
                            1, {{{"cap", 0}}}),
                     captureNode("cap")});
    // SCHED_OTHER accepts only priority 0 on Linux, which the empty braces give.
    sched_param normal{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
    ASSERT_TRUE(started);
    sendValues("src", {{"v", NodeDataValue(int32_t(1))}});
    ASSERT_TRUE(waitCount("cap", 1));
    // The script asked about pid 0, which on Linux means the calling thread, so these values
    // belong to the thread that ran the script and not to this one.
    EXPECT_EQ(out("py", "policy").asInteger(), SCHED_RR);
    EXPECT_EQ(out("py", "prio").asInteger(), ThreadInputData::PRIORITY);
}

// The script returns repr(msg['v']), so the comparison covers the Python type as well as the
// value: 12.5 and '12.5' would give different texts.
TEST_F(PythonDeployTest, EachValueTypeReachesTheScriptAsItsPythonObject)
{
    // Two tubes feed the same node, src on its input 0 and src1 on its input 1, so that the
    // script's port variable can be checked for both.
    ASSERT_TRUE(startPython({tube("src", {{"py", 0}}), tube("src1", {{"py", 1}}),
                             python("py", "rep = {'t': repr(msg['v']), 'port': port}", 1, {{{"cap", 0}}}),
                             captureNode("cap")}));
    const float table[] = {1, 2, 3, 4, 5, 6};
    const float array[] = {1.5f, -2};
    const char opaque[] = {1, 2, char(0xFF)};
    // Each row pairs a value with the repr expected for it. In the frame rows the identifier is
    // read as a signed 32-bit number: 0x123 is 291, while 0x80001234 is 2147488308, and less
    // 4294967296 that gives -2147478988.
    const struct {
        NodeDataValue value;
        const char* python;
    } cases[] = {
        {NodeDataValue(true), "True"},
        {NodeDataValue(int32_t(-7)), "-7"},
        {NodeDataValue(12.5f), "12.5"},
        {NodeDataValue(std::string("caf\xc3\xa9")), "'caf\xc3\xa9'"},
        {NodeDataValue(opaque, 3), "bytearray(b'\\x01\\x02\\xff')"},
        {NodeDataValue(array, 2), "[1.5, -2.0]"},
        {NodeDataValue(table, 2, 3), "[[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]"},
        {NodeDataValue(timespec{3, 500}), "[3, 500]"},
        {NodeDataValue(frame(0x123, {1, 2, 0xAB})), "{ ID: 291, bytes: [01 02 ab]}"},
        // A received extended frame keeps its flag in "id": a negative ID.
        {NodeDataValue(frame(0x80001234u, {})), "{ ID: -2147478988, bytes: []}"},
    };
    // Counts the messages expected so far. Each case sends one and waits for it before the next is
    // sent, so the output still holds this case's text when it is read.
    size_t n = 0;
    for (const auto& c : cases) {
        sendValues("src", {{"v", c.value}});
        ASSERT_TRUE(waitCount("cap", ++n)) << c.python;
        EXPECT_EQ(outText("py", "t"), c.python);
        EXPECT_EQ(capture("cap")->messages().back().number("port"), 0.0f);
    }
    // The same node is now reached through its second input, so the script must see port as 1
    // instead of 0.
    sendValues("src1", {{"v", NodeDataValue(int32_t(1))}});
    ASSERT_TRUE(waitCount("cap", ++n));
    EXPECT_EQ(capture("cap")->messages().back().number("port"), 1.0f);
    EXPECT_EQ(node("py")->getState(), NodeBase::OPERATIONAL);
}

// Each message picks one entry of R as the reply, and the check with the same index examines the
// outcome. The output keeps names from earlier replies, which the last case relies on: its empty
// lists meet the ts, a and tb that cases 2 and 3 left behind.
TEST_F(PythonDeployTest, EachReplyFormBecomesItsValue)
{
    const char* script = "R = {\n"
                         " 0: {'b': True, 'i': 7, 'f': 2.5},\n"
                         " 1: {'u': ['ANGULAR_DEGREES', 12.5], 'un': ['NO_SUCH_UNIT', 'text']},\n"
                         " 2: {'ts': [3, 500], 'a': [1.0, 2]},\n"
                         " 3: {'tb': [[1, 2], [3]], 'tb2': [[], [4, 5, 6]]},\n"
                         " 4: {'e': []},\n"
                         " 5: {'s31': 'x' * 31, 's40': 'y' * 40, 'utf': 'caf\\u00e9'},\n"
                         " 6: {'o': b'\\x00\\x01\\x02', 'ba': bytearray(70000), 'big': 2**31 - 1},\n"
                         " 7: {'ts': [], 'a': [], 'tb': []},\n"
                         "}\n"
                         "rep = R[msg['case']]\n";
    ASSERT_TRUE(startPython({tube("src", {{"py", 0}}), python("py", script, 1, {{{"cap", 0}}}), captureNode("cap")}));
    // The order must match the keys of R in the script. The functions return void because ASSERT
    // macros need that, and a failing ASSERT leaves only its own function, so the later cases
    // still run.
    const std::vector<std::function<void()>> checks = {
        [] {
            EXPECT_TRUE(out("py", "b").isBoolean() && out("py", "b").asBoolean());
            EXPECT_TRUE(out("py", "i").isInteger());
            EXPECT_EQ(out("py", "i").asInteger(), 7);
            EXPECT_TRUE(out("py", "f").isFloat());
            EXPECT_FLOAT_EQ(out("py", "f").asFloat(), 2.5f);
        },
        [] {
            // A list that starts with a string is read as unit and value. ANGULAR_DEGREES is known
            // and is set on 12.5; an unknown unit name leaves the unit UNSET, yet the value 'text'
            // is still taken.
            EXPECT_TRUE(out("py", "u").isFloat());
            EXPECT_FLOAT_EQ(out("py", "u").asFloat(), 12.5f);
            EXPECT_EQ(out("py", "u").getUnit(), PhysicalUnit::ANGULAR_DEGREES);
            EXPECT_EQ(out("py", "un").getUnit(), PhysicalUnit::UNSET);
            EXPECT_EQ(outText("py", "un"), "text");
        },
        [] {
            // Two integers, [3, 500], become seconds and nanoseconds. One float among the two is
            // enough to make it an array instead, as [1.0, 2] shows below.
            ASSERT_TRUE(out("py", "ts").isTimeStamp());
            EXPECT_EQ(out("py", "ts").asTimeStamp().tv_sec, 3);
            EXPECT_EQ(out("py", "ts").asTimeStamp().tv_nsec, 500);
            ASSERT_TRUE(out("py", "a").isFloatArray());
            ASSERT_EQ(out("py", "a").nbFloatArrayItems(), 2u);
            // The copy is given no size, so the count asserted just above is what guarantees that
            // two floats are enough room.
            float a[2];
            out("py", "a").getFloatArrayCopy(a);
            EXPECT_EQ(a[0], 1.0f);
            EXPECT_EQ(a[1], 2.0f);
        },
        [] {
            // The rows [1, 2] and [3] become a 2 by 2 table, copied row after row: 1, 2, 3 and
            // then NaN for the cell the short second row lacks.
            const NodeDataValue& tb = out("py", "tb");
            ASSERT_TRUE(tb.isFloatTable());
            ASSERT_EQ(tb.nbFloatTableMainItems(), 2u);
            ASSERT_EQ(tb.nbFloatTableSecondItems(), 2u);
            float c[4];
            tb.getFloatTableCopy(c);
            EXPECT_EQ(c[0], 1.0f);
            EXPECT_EQ(c[1], 2.0f);
            EXPECT_EQ(c[2], 3.0f);
            // NaN is unequal even to itself, so an equality check could not find it.
            EXPECT_TRUE(std::isnan(c[3]));
            // Columns come from the first row that has any; the empty row before it is NaN.
            const NodeDataValue& tb2 = out("py", "tb2");
            ASSERT_EQ(tb2.nbFloatTableMainItems(), 2u);
            ASSERT_EQ(tb2.nbFloatTableSecondItems(), 3u);
            float d[6];
            tb2.getFloatTableCopy(d);
            // The six cells are the row of [] followed by the row [4, 5, 6]: d[0] to d[2] are NaN,
            // and d[3] to d[5] are 4, 5 and 6.
            for (int k = 0; k < 3; ++k) {
                EXPECT_TRUE(std::isnan(d[k]));
                EXPECT_EQ(d[3 + k], float(4 + k));
            }
        },
        [] {
            // No earlier reply used the name e, so there is no type to keep and an empty list
            // becomes a float array without items.
            ASSERT_TRUE(out("py", "e").isFloatArray());
            EXPECT_EQ(out("py", "e").nbFloatArrayItems(), 0u);
        },
        [] {
            // Text of 31 characters still fits a string value, while text of 40 is stored as
            // opaque data. Its characters are all kept either way, and outText reads both kinds.
            EXPECT_TRUE(out("py", "s31").isString());
            EXPECT_EQ(outText("py", "s31"), std::string(31, 'x'));
            EXPECT_TRUE(out("py", "s40").isOpaque());
            EXPECT_EQ(outText("py", "s40"), std::string(40, 'y'));
            EXPECT_TRUE(out("py", "utf").isString());
            // The é arrives as its two UTF-8 bytes, C3 and A9.
            EXPECT_EQ(outText("py", "utf"), "caf\xc3\xa9");
        },
        [] {
            EXPECT_TRUE(out("py", "o").isOpaque());
            // The length is given because the first byte is zero: without it the expected string
            // would be empty.
            EXPECT_EQ(outText("py", "o"), std::string("\0\1\2", 3));
            // Beyond the opaque limit only the first 2048 bytes are kept.
            EXPECT_TRUE(out("py", "ba").isOpaque());
            EXPECT_EQ(out("py", "ba").opaqueSize(), NodeDataValue::MAX_OPAQUE_SIZE);
            // This is the largest signed 32-bit integer. One more, 2**31, is refused, as the
            // pyt_big case of the next test shows.
            EXPECT_EQ(out("py", "big").asInteger(), 2147483647);
        },
        [] {
            // An empty list empties what the name holds, by its type.
            EXPECT_TRUE(out("py", "ts").isTimeStamp());
            // The name held 3 seconds from case 2, so zero here proves that it was emptied and not
            // merely left alone.
            EXPECT_EQ(out("py", "ts").asTimeStamp().tv_sec, 0);
            EXPECT_EQ(out("py", "a").nbFloatArrayItems(), 0u);
            EXPECT_TRUE(out("py", "tb").isFloatTable());
            EXPECT_EQ(out("py", "tb").nbFloatTableSecondItems(), 0u); // no cells
        },
    };
    // Each reply causes exactly one message, so after case i the capture must have reached i + 1.
    // Waiting for that keeps a check from reading the output of the case before.
    for (size_t i = 0; i < checks.size(); ++i) {
        sendValues("src", {{"case", NodeDataValue(int32_t(i))}});
        ASSERT_TRUE(waitCount("cap", i + 1)) << "case " << i;
        SCOPED_TRACE("case " + std::to_string(i));
        checks[i]();
    }
    EXPECT_EQ(node("py")->getState(), NodeBase::OPERATIONAL);
}

// All the failing scripts are deployed together and started by one message, each with its own
// capture, so one node's failure must neither stop nor alter another's.
TEST_F(PythonDeployTest, FailingRunsGiveAPermanentErrorWithTheExactText)
{
    // The first prefix stands for a script that ran but whose reply could not be converted, the
    // second for a script that raised.
    const std::string interpret = "Failed to interpret python result: ";
    const std::string exec = "Failed to exec python script: ";
    const struct {
        const char* id;
        const char* script;
        unsigned outputs;
        size_t wired;
        std::string reason;
    } cases[] = {
        {"pyt_big", "rep = {'x': 2**31}", 1, 1,
         interpret + "Python returned an unsupported type: 'int' for variable x, value = 2147483648\n"},
        {"pyt_empty", "x = msg", 1, 1,
         interpret + "Python reply list is empty; Please set \"rep = [ something ]\" at the end of script"},
        {"pyt_long", "rep = [None, None, None]", 2, 2,
         interpret + "Python node only has 2 output ports, but reply ('rep') uses 3 ports"},
        // "outputs" says 3 but only one output is wired: the second item has no port.
        {"pyt_unwired", "rep = [None, {'a': 1}]", 3, 1,
         interpret + "Python node only has 1 output ports, but reply ('rep') uses 2 ports"},
        {"pyt_notdict", "rep = 5", 1, 1, interpret + "Python: reply item '5' is not a dictionary"},
        {"pyt_tuple", "rep = {'x': (1, 2)}", 1, 1,
         interpret + "Python returned an unsupported type: 'tuple' for variable x, value = (1, 2)\n"},
        {"pyt_key", "rep = {1: 2}", 1, 1,
         interpret + "Python returned an unsupported type: 'int' for variable 1, value = 2\n"},
        {"pyt_row", "rep = {'t': [[1], 5]}", 1, 1,
         interpret + "Python returned an unsupported type: 'int' for variable t, value = 5\n"},
        {"pyt_cell", "rep = {'a': [1.0, 'x']}", 1, 1,
         interpret + "Python returned an unsupported type: 'str' for variable a, value = x\n"},
        {"pyt_zero", "x = 1\nx = x / 0", 1, 1,
         exec + "Traceback (most recent call last):\n  File \"/tmp/pyt_zero\", line 3, in <module>\n"
                "ZeroDivisionError: division by zero\n"},
        // The standard printing of SystemExit would end the process.
        {"pyt_exit", "raise SystemExit(3)", 1, 1,
         exec + "Traceback (most recent call last):\n  File \"/tmp/pyt_exit\", line 2, in <module>\n"
                "SystemExit: 3\n"},
    };
    std::vector<Json::Value> nodes;
    Targets fanOut;
    for (const auto& c : cases) {
        fanOut.push_back({c.id, 0});
        // Every wired output of a node leads to the same capture, so one count of zero later
        // covers all of its ports.
        std::vector<Targets> outs(c.wired, Targets{{std::string("cap_") + c.id, 0}});
        nodes.push_back(python(c.id, c.script, c.outputs, outs));
        nodes.push_back(captureNode(std::string("cap_") + c.id));
    }
    // The tube comes last because its target list is complete only after the loop.
    nodes.push_back(tube("src", fanOut));
    ASSERT_TRUE(startPython(nodes));

    sendValues("src", {{"v", NodeDataValue(int32_t(1))}});
    for (const auto& c : cases) {
        ASSERT_TRUE(waitState(c.id, NodeBase::ERROR)) << c.id;
        // The whole text is compared, including the final newline that some messages have, so any
        // change of wording in the node shows up here.
        EXPECT_EQ(node(c.id)->getStateReason(), c.reason) << c.id;
        EXPECT_TRUE(node(c.id)->isStatePermanent()) << c.id;
    }
    // The node is not run again, and outputs of a failed run are not sent.
    sendValues("src", {{"v", NodeDataValue(int32_t(2))}});
    sendValues("src", {{"v", NodeDataValue(int32_t(3))}});
    for (const auto& c : cases) {
        EXPECT_EQ(node(c.id)->getStateReason(), c.reason) << c.id;
        EXPECT_EQ(capture(std::string("cap_") + c.id)->count(), 0u) << c.id;
    }
    // A reply conversion error is the status's message.
    Json::Value status = pyNode("pyt_notdict")->getPythonStatus();
    // The status gives the message without the "Failed to interpret python result: " prefix that
    // the state reason carries.
    EXPECT_EQ(status["status"].asString(), "nok");
    EXPECT_EQ(status["parserMsg"].asString(), "Python: reply item '5' is not a dictionary");
}

// The count of outputs is checked before it is narrowed to 8 bits: 257 is
// no 1 output, nor "2.5" 2; such a node is refused, beside one that runs.
TEST_F(PythonDeployTest, AnOutputCountItCannotHoldIsRefused)
{
    // Each text would do harm in its own way if converted carelessly: 257 is 256 + 1 and
    // 4294967297 is 2^32 + 1, so both would shrink to 1; 1e20 is beyond 64 bits; 2.5 would lose
    // its fraction; and -1 would wrap to 255.
    const char* const counts[] = {"257", "4294967297", "1e20", "2.5", "-1"};
    std::vector<Json::Value> nodes;
    Targets fanOut;
    for (size_t k = 0; k < std::size(counts); ++k) {
        const std::string id = "pyt_count" + std::to_string(k);
        fanOut.push_back({id, 0});
        nodes.push_back(python(id, "rep = {'x': 1}", 1, {{{"cap_" + id, 0}}}));
        // Replaces the count that the helper wrote. This has to happen before the capture is
        // added, while the last element is still the Python node.
        nodes.back()["outputs"] = counts[k];
        nodes.push_back(captureNode("cap_" + id));
    }
    // This node also gets its count as text, so the others are refused for their values and not
    // because the count is a string.
    fanOut.push_back({"pyt_one", 0});
    nodes.push_back(python("pyt_one", "rep = {'x': 1}", 1, {{{"cap_one", 0}}}));
    nodes.back()["outputs"] = "1";
    nodes.push_back(captureNode("cap_one"));
    nodes.push_back(tube("src", fanOut));
    ASSERT_TRUE(startPython(nodes));

    sendValues("src", {{"v", NodeDataValue(int32_t(1))}});
    // The message to the valid node shows that the deployment works and that the refused nodes
    // beside it do not hold it up.
    ASSERT_TRUE(waitCount("cap_one", 1));
    for (size_t k = 0; k < std::size(counts); ++k) {
        const std::string id = "pyt_count" + std::to_string(k);
        EXPECT_EQ(node(id)->getState(), NodeBase::ERROR) << counts[k];
        EXPECT_TRUE(node(id)->isStatePermanent()) << counts[k];
        EXPECT_EQ(node(id)->getStateReason(), "Configuration error: \"outputs\" is not a whole number from 0 to 255")
            << counts[k];
    }
}

// A list reply addresses ports by position, with None sending nothing on that port, and a plain
// dict fills port 0. Six cases run in turn on one node, because what a port sends also depends on
// the runs before.
TEST_F(PythonDeployTest, ReplyListFillsPortsAndPortsKeepTheirSendFlags)
{
    // Cases 4 and 5 are the silent ones. A list of None turns both ports off, and deleting rep
    // leaves no reply at all, which is not an error, unlike the empty reply of pyt_empty.
    const char* script = "c = msg['case']\n"
                         "if c == 0:\n    rep = [None, {'a': 1}]\n"
                         "elif c == 1:\n    rep = {'b': 2}\n"
                         "elif c == 2:\n    rep = [{'c': 3}, {'a': 4}]\n"
                         "elif c == 3:\n    rep = [{'c': 5}]\n"
                         "elif c == 4:\n    rep = [None, None]\n"
                         "else:\n    del rep\n";
    ASSERT_TRUE(startPython({tube("src", {{"py", 0}}),
                             python("py", script, 2, {{{"cap0", 0}}, {{"cap1", 0}}}), captureNode("cap0"),
                             captureNode("cap1")}));
    // Messages on each port after each case: a port not reached by a reply
    // keeps its flag (and its values) from the runs before.
    const size_t expected[][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {3, 4}, {3, 4}};
    // The totals add up over the cases. Case 0 sends on port 1 only, giving 0 and 1. Case 1 is a
    // dict for port 0, but port 1 is still switched on from case 0 and sends again, giving 1 and
    // 2.
    for (int c = 0; c < 6; ++c) {
        sendValues("src", {{"case", NodeDataValue(int32_t(c))}});
        // Case 4 and 5 send nothing: a run of case 0 afterwards proves they ran.
        if (c >= 4)
            continue;
        ASSERT_TRUE(waitFor([&] {
            return capture("cap0")->count() >= expected[c][0] && capture("cap1")->count() >= expected[c][1];
        }, 15000)) << "case " << c;
    }
    // Port 1 stood at 4 messages after case 3 and this run adds the fifth. Had case 4 or 5 sent
    // anything, the exact counts of 3 and 5 below would be exceeded.
    sendValues("src", {{"case", NodeDataValue(int32_t(0))}});
    ASSERT_TRUE(waitFor([&] { return capture("cap1")->count() >= 5; }, 15000));
    EXPECT_EQ(capture("cap0")->count(), 3u);
    EXPECT_EQ(capture("cap1")->count(), 5u);
    // Port 0 sent in cases 1, 2 and 3, so index 0 is case 1 with b = 2, and index 2 is case 3 with
    // c = 5 and the b that was never replaced.
    const auto port0 = capture("cap0")->messages();
    EXPECT_EQ(port0[0].number("b"), 2.0f);
    EXPECT_EQ(port0[2].number("c"), 5.0f);
    EXPECT_EQ(port0[2].number("b"), 2.0f); // an output keeps its values
    // Port 1 sent in cases 0, 1, 2 and 3 and in the repeated case 0. Index 1 is therefore case 1,
    // repeating a = 1, and index 3 is case 3, repeating the a = 4 of case 2.
    const auto port1 = capture("cap1")->messages();
    EXPECT_EQ(port1[1].number("a"), 1.0f); // sent again, unchanged, by the dict reply
    EXPECT_EQ(port1[3].number("a"), 4.0f); // sent again by the one-item reply
    EXPECT_EQ(node("py")->getState(), NodeBase::OPERATIONAL);
}

TEST_F(PythonDeployTest, CanFramesGoOutWithTheIdentifierRule)
{
    // The reply sends back the received frame and then three built in the script: one identifier
    // above 0x7FF with too many bytes, one exactly at 0x7FF, and one whose data is text.
    const char* script = "f = msg['can']\n"
                         "rep = [f,\n"
                         "       kalvo.CanFrame(id=0x1234, bytes=bytearray(range(12))),\n"
                         "       kalvo.CanFrame(id=0x7FF, bytes=b'\\x01\\x02'),\n"
                         "       kalvo.CanFrame(id=5, bytes='text')]\n";
    // Only output 0 has a target, but the other three are listed with empty target lists so that
    // the four-item reply has a port for each item. Their frames are read from the outputs
    // directly.
    ASSERT_TRUE(startPython({tube("src", {{"py", 0}}), python("py", script, 4, {{{"cap", 0}}, {}, {}, {}}),
                             captureNode("cap")}));
    // A received standard remote frame goes back out standard.
    sendValues("src", {{"can", NodeDataValue(frame(CAN_RTR_FLAG | 0x123, {9, 8}))}});
    ASSERT_TRUE(waitCount("cap", 1));
    can_frame f{};
    ASSERT_TRUE(out("py", "can", 0).asCanFrame(f));
    // With the remote flag the identifier is 0x40000123, far above 0x7FF as a plain number. It
    // must not gain the extended flag for that, so the flag bits cannot count as part of the
    // identifier's size.
    EXPECT_EQ(f.can_id, CAN_RTR_FLAG | 0x123u);
    EXPECT_EQ(f.can_dlc, 2);
    EXPECT_EQ(f.data[0], 9);
    ASSERT_TRUE(out("py", "can", 1).asCanFrame(f));
    // 0x1234 does not fit in the 11 bits of a standard identifier, so the extended flag is added.
    // 0x7FF, the largest that fits, stays standard further down.
    EXPECT_EQ(f.can_id, CAN_EFF_FLAG | 0x1234u);
    // The script gave twelve bytes, 0 to 11. The frame keeps the first eight, 0 to 7.
    ASSERT_EQ(f.can_dlc, 8);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(f.data[i], i);
    ASSERT_TRUE(out("py", "can", 2).asCanFrame(f));
    EXPECT_EQ(f.can_id, 0x7FFu);
    EXPECT_EQ(f.can_dlc, 2);
    EXPECT_EQ(f.data[1], 2);
    // Data that is neither bytearray nor bytes: an empty frame.
    ASSERT_TRUE(out("py", "can", 3).asCanFrame(f));
    EXPECT_EQ(f.can_id, 5u);
    EXPECT_EQ(f.can_dlc, 0);
}

TEST_F(PythonDeployTest, NodesKeepTheirOwnLocalsAndShareGlobals)
{
    // Both scripts count in a variable n, and only the first declares shared as global. The
    // NameError branch runs on a node's first run only, because n is kept between runs.
    const char* a = "global shared\nshared = msg['v']\ntry:\n    n += 1\nexcept NameError:\n    n = 1\nrep = {'n': n}";
    const char* b = "try:\n    n += 1\nexcept NameError:\n    n = 100\nrep = {'n': n, 'shared': shared}";
    ASSERT_TRUE(startPython({tube("sa", {{"a", 0}}), tube("sb", {{"b", 0}}), python("a", a, 1, {{{"ca", 0}}}),
                             python("b", b, 1, {{{"cb", 0}}}), captureNode("ca"), captureNode("cb")}));
    // Waiting for each message makes the runs of the first node complete in order, so n and shared
    // both end at 3 before the second node runs at all.
    for (int v = 1; v <= 3; ++v) {
        sendValues("sa", {{"v", NodeDataValue(int32_t(v))}});
        ASSERT_TRUE(waitCount("ca", size_t(v)));
    }
    EXPECT_EQ(capture("ca")->messages().back().number("n"), 3.0f);
    for (int k = 0; k < 2; ++k) {
        sendValues("sb", {{"v", NodeDataValue(int32_t(0))}});
        ASSERT_TRUE(waitCount("cb", size_t(k + 1)));
    }
    // The second node starts at 100 although the other one already holds n = 3, so it did not see
    // that n. Its next run gives 101, from its own kept value.
    EXPECT_EQ(capture("cb")->messages()[0].number("n"), 100.0f);
    EXPECT_EQ(capture("cb")->messages()[1].number("n"), 101.0f);
    EXPECT_EQ(capture("cb")->messages()[1].number("shared"), 3.0f);
}

TEST_F(PythonDeployTest, StatusLocatesTheErrorInTheUsersScript)
{
    // The node pyt_syn is connected to no tube: its error has to appear from the set-up alone,
    // without a message.
    ASSERT_TRUE(startPython({tube("src", {{"pyt_run", 0}}),
                             python("pyt_syn", "a = 1\nb = 2\nc = = 3\nrep = {}", 1, {{}}),
                             python("pyt_run",
                                    "print('one')\nprint('two')\nif msg['v'] > 1:\n    x = 1 / 0\nrep = {'ok': 1}",
                                    1, {{{"cap", 0}}}),
                             captureNode("cap")}));
    // A syntax error on line 3 of the script stops the node at set-up.
    ASSERT_EQ(node("pyt_syn")->getState(), NodeBase::ERROR);
    // Calling rfind with position 0 only looks at the start of the text, so a result of 0 means
    // that the reason begins with this prefix.
    EXPECT_EQ(node("pyt_syn")->getStateReason().rfind("Bogus user python script: ", 0), 0u);
    Json::Value s = pyNode("pyt_syn")->getPythonStatus();
    EXPECT_EQ(s["status"].asString(), "nok");
    EXPECT_EQ(s["parserMsg"].asString(), "SyntaxError: invalid syntax");
    EXPECT_EQ(s["file"].asString(), "/tmp/pyt_syn");
    ASSERT_TRUE(s["line"].isInt());
    EXPECT_EQ(s["line"].asInt(), 3);
    EXPECT_EQ(node("pyt_syn")->getStateReason(), "Bogus user python script: " + s["error"].asString());

    // A run error after prints: the status reads this error's report only.
    sendValues("src", {{"v", NodeDataValue(int32_t(0))}});
    ASSERT_TRUE(waitCount("cap", 1));
    EXPECT_EQ(pyNode("pyt_run")->getPythonStatus()["status"].asString(), "ok");
    // A healthy status holds the single member "status"; the error fields appear only with "nok".
    EXPECT_EQ(pyNode("pyt_run")->getPythonStatus().size(), 1u);
    // The value 2 takes the branch that divides by zero, on a node that has already run well once.
    sendValues("src", {{"v", NodeDataValue(int32_t(2))}});
    ASSERT_TRUE(waitState("pyt_run", NodeBase::ERROR));
    s = pyNode("pyt_run")->getPythonStatus();
    EXPECT_EQ(s["status"].asString(), "nok");
    EXPECT_EQ(s["parserMsg"].asString(), "ZeroDivisionError: division by zero");
    EXPECT_EQ(s["file"].asString(), "/tmp/pyt_run");
    EXPECT_EQ(s["line"].asInt(), 4);
    // Both runs printed "one" and "two" before this point, and neither word may appear in the
    // report.
    EXPECT_EQ(s["error"].asString(), "Traceback (most recent call last):\n  File \"/tmp/pyt_run\", line 5, in "
                                     "<module>\nZeroDivisionError: division by zero\n");
}

TEST_F(PythonDeployTest, SlowRunWarnsAndStillSends)
{
    // The variable is set only while the nodes start, so a limit read any later would not see it.
    // The script's sleep of 20 ms is there to exceed the limit.
    setenv("TOO_LONG_THREASHOLD", "5", 1);
    // Kept in a variable so that unsetenv runs even when the start fails; an ASSERT here would
    // leave the short limit in the environment for later tests.
    const bool started = startPython({tube("src", {{"pyt_slow", 0}}),
                                      python("pyt_slow", "import time\ntime.sleep(0.02)\nrep = {'done': 1}", 1,
                                             {{{"cap", 0}}}),
                                      captureNode("cap")});
    unsetenv("TOO_LONG_THREASHOLD");
    ASSERT_TRUE(started);
    sendValues("src", {{"v", NodeDataValue(int32_t(1))}});
    ASSERT_TRUE(waitCount("cap", 1));
    // Being slow costs the node no output: the message has already reached the capture, and the
    // warning is not permanent, so it does not bar later runs as an error does.
    ASSERT_TRUE(waitState("pyt_slow", NodeBase::WARNING));
    EXPECT_EQ(node("pyt_slow")->getStateReason(), "Process too long");
    EXPECT_FALSE(node("pyt_slow")->isStatePermanent());
    EXPECT_TRUE(waitFor([&] { return logged("pyt_slow warning, python process too long: "); }, 15000));
    // Not in ERROR: the status is fine.
    EXPECT_EQ(pyNode("pyt_slow")->getPythonStatus()["status"].asString(), "ok");
    EXPECT_EQ(pyNode("pyt_slow")->getPythonStatus().size(), 1u);
}

TEST_F(PythonDeployTest, KalvoLogWritesOneLinePerCall)
{
    // The arguments of one call are joined without separators. Text and byte arrays are written as
    // hexadecimal bytes, so 'AB' followed by 5 gives [41,42]5, and the key 'k' becomes [6b].
    const char* script = "kalvo.log('AB', 5)\n"
                         "kalvo.log(bytearray(b'\\x01\\xff'), 2.5, None)\n"
                         "kalvo.log({'k': 1})\n"
                         "rep = {'x': 1}\n";
    ASSERT_TRUE(startPython({tube("src", {{"py", 0}}), python("py", script, 1, {{{"cap", 0}}}), captureNode("cap")}));
    sendValues("src", {{"v", NodeDataValue(int32_t(1))}});
    ASSERT_TRUE(waitCount("cap", 1));
    // This waits for the last of the three lines. The script logged the other two before it, so
    // they are checked without waiting.
    EXPECT_TRUE(waitFor([&] { return logged("{'[6b]':1}"); }, 15000)) << log();
    EXPECT_TRUE(logged("[41,42]5\n")) << log();
    EXPECT_TRUE(logged("[01,ff]2.5None\n")) << log();
}

TEST_F(PythonDeployTest, EncodedScriptsAndPythonTwoScripts)
{
    const std::string body = "rep = {'v': msg['v'] * 2, 'q': 7 / 2}";
    // The body in Base64 (standard alphabet).
    const std::string b64 = "cmVwID0geyd2JzogbXNnWyd2J10gKiAyLCAncSc6IDcgLyAyfQ==";
    // Guards the test's own data: if the Base64 text and the body drifted apart, the checks below
    // would fail for a misleading reason.
    ASSERT_EQ(Utils::b64decode(b64.data(), b64.size()), body);
    // The text put before the Base64 is what marks a script as encoded. The node "plain" gets the
    // same Base64 without it, so it is taken for Python source and refused at set-up.
    ASSERT_TRUE(startPython({tube("src", {{"enc", 0}}), python("enc", "Awsdfrez13" + b64, 1, {{{"cap", 0}}}),
                             python("plain", b64, 1, {{}}), python("py2", "print \"x\"\nrep = {}", 1, {{}}),
                             captureNode("cap")}));
    // The node holds the decoded script, without the marker.
    EXPECT_EQ(pyNode("enc")->script(), body);
    sendValues("src", {{"v", NodeDataValue(int32_t(21))}});
    ASSERT_TRUE(waitCount("cap", 1));
    EXPECT_EQ(capture("cap")->messages()[0].number("v"), 42.0f);
    // Python 3 divides integers into a float.
    EXPECT_EQ(capture("cap")->messages()[0].number("q"), 3.5f);
    for (const char* id : {"plain", "py2"}) {
        EXPECT_EQ(node(id)->getState(), NodeBase::ERROR) << id;
        EXPECT_EQ(node(id)->getStateReason().rfind("Bogus user python script: ", 0), 0u) << id;
    }
    EXPECT_NE(node("py2")->getStateReason().find("SyntaxError"), std::string::npos);
}

TEST_F(PythonDeployTest, NoRunStartsOnceTheInterpreterIsFinalised)
{
    ASSERT_TRUE(startPython({tube("src", {{"py", 0}}), python("py", "rep = {'v': 1}", 1, {{{"cap", 0}}}),
                             captureNode("cap")}));
    // A first run that gets through proves the wiring, so that the silence after the interpreter
    // stops can only come from the stop.
    sendValues("src", {{"v", NodeDataValue(int32_t(1))}});
    ASSERT_TRUE(waitCount("cap", 1));
    stopInterpreter();
    EXPECT_FALSE(NodePythonFunction::isReady());
    sendValues("src", {{"v", NodeDataValue(int32_t(2))}});
    // Nothing to wait for but the absence of a send.
    EXPECT_FALSE(waitFor([&] { return capture("cap")->count() > 1; }, 500));
    EXPECT_TRUE(logged("Python: interpreter finalised"));
}

TEST_F(PythonDeployTest, CaptureKeepsTheLastPrintsOnly)
{
    // Everything scripts print goes to one capture: it keeps the last 64 KiB,
    // and an error report after a long print is read whole.
    const char* script = "print('x' * 100000)\n"
                         "if msg['v'] > 1:\n"
                         "    raise ValueError('late')\n"
                         "rep = {'kept': len(catchOutErr.value)}\n";
    // Each run prints 100000 characters and a newline, more than the capture holds. The good run
    // also returns the captured length, read through catchOutErr, which scripts can reach by name.
    ASSERT_TRUE(startPython({tube("src", {{"pyt_print", 0}}), python("pyt_print", script, 1, {{{"cap", 0}}}),
                             captureNode("cap")}));
    sendValues("src", {{"v", NodeDataValue(int32_t(0))}});
    ASSERT_TRUE(waitCount("cap", 1));
    // 64 KiB is 65536: the start of the long print was dropped and the capture is exactly full.
    EXPECT_EQ(capture("cap")->messages()[0].number("kept"), 65536.0f);
    sendValues("src", {{"v", NodeDataValue(int32_t(2))}});
    ASSERT_TRUE(waitState("pyt_print", NodeBase::ERROR));
    Json::Value s = pyNode("pyt_print")->getPythonStatus();
    EXPECT_EQ(s["parserMsg"].asString(), "ValueError: late");
    EXPECT_EQ(s["line"].asInt(), 3);
    // The report must begin at its Traceback line, with none of the printed characters in front of
    // it.
    EXPECT_EQ(s["error"].asString().rfind("Traceback", 0), 0u);
}

// Deep recursions run on a stack that holds the interpreter's whole limit:
// past it they end in RecursionError, an error of that script only (on a
// small stack they overflowed it and ended the process); below it they
// complete. A list holding itself is logged, not walked forever.
TEST_F(PythonDeployTest, DeepRecursionIsAnErrorOfItsScriptOnly)
{
    // Each level passes through sorted and its key function, so the nesting also uses the native
    // stack. The function is declared global because its inner call looks f up among the globals,
    // while a plain def would bind it in the node's locals. The key only affects order, so f(300)
    // returns 300.
    const char* const sortedRecursion = "global f\ndef f(n):\n"
                                        "    return n if n <= 0 else sorted([n], key=lambda v: f(v - 1))[0]\n";
    const struct {
        const char* id;
        std::string script;
        bool fails;
        float value; // sent when it does not fail
    } cases[] = {
        {"pyt_getattr", "class A:\n    def __getattr__(self, name):\n        return self.missing\nrep = {'v': A().x}\n",
         true, 0},
        {"pyt_sorted300", std::string(sortedRecursion) + "rep = {'v': f(300)}\n", false, 300},
        {"pyt_sorted5000", std::string(sortedRecursion) + "rep = {'v': f(5000)}\n", true, 0},
        {"pyt_cycle", "l = [1]\nl.append(l)\nkalvo.log('cycle', l, {'k': l})\nrep = {'v': 0}\n", false, 0},
        // The limit may be raised only as far as the stack holds.
        {"pyt_raised", std::string(sortedRecursion) + "sys.setrecursionlimit(2500)\nrep = {'v': f(600)}\n", false,
         600},
        {"pyt_toohigh", "sys.setrecursionlimit(100000)\nrep = {'v': 0}\n", true, 0},
    };
    // Every script is started by the same message, so those that fail and those that complete
    // share one interpreter in this test.
    std::vector<Json::Value> nodes;
    Targets fanOut;
    for (const auto& c : cases) {
        fanOut.push_back({c.id, 0});
        nodes.push_back(python(c.id, c.script, 1, {{{std::string("cap_") + c.id, 0}}}));
        nodes.push_back(captureNode(std::string("cap_") + c.id));
    }
    nodes.push_back(tube("src", fanOut));
    ASSERT_TRUE(startPython(nodes));

    sendValues("src", {{"v", NodeDataValue(int32_t(1))}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        if (c.fails) {
            ASSERT_TRUE(waitState(c.id, NodeBase::ERROR));
            const std::string reason = node(c.id)->getStateReason();
            EXPECT_EQ(reason.rfind("Failed to exec python script: Traceback", 0), 0u) << reason;
            // Only pyt_toohigh fails at the call that sets the limit; the other failing scripts
            // fail by recursing too deep.
            const std::string error = std::string(c.id) == "pyt_toohigh"
                                          ? "ValueError: the recursion limit of scripts is at most 3000"
                                          : "RecursionError: maximum recursion depth exceeded";
            EXPECT_NE(reason.find(error), std::string::npos) << reason;
            // Only the beginning is compared, because Python may add to the recursion message what
            // it was doing at the time.
            EXPECT_EQ(pyNode(c.id)->getPythonStatus()["parserMsg"].asString().rfind(error, 0), 0u);
        } else {
            ASSERT_TRUE(waitCount(std::string("cap_") + c.id, 1)) << node(c.id)->getStateReason();
            EXPECT_EQ(capture(std::string("cap_") + c.id)->messages()[0].number("v"), c.value);
            // A WARNING is accepted here, since a deep recursion may also count as a slow run.
            EXPECT_NE(node(c.id)->getState(), NodeBase::ERROR) << node(c.id)->getStateReason();
        }
    }
    // The word 'cycle' is written as its five bytes. The list prints its first item, and the place
    // where it meets itself becomes "..." instead of another round.
    EXPECT_TRUE(logged("[63,79,63,6c,65][1,\n...]{[1,\n...]}\n")) << log();
    // The scripts that completed run again.
    sendValues("src", {{"v", NodeDataValue(int32_t(2))}});
    // A second message from the script that recursed 300 levels shows that the interpreter
    // outlived the failures of the others.
    EXPECT_TRUE(waitCount("cap_pyt_sorted300", 2));
}

// A run past its limit (and past 1 s) shows as a WARNING naming its node
// while it lasts, on that node and on a node whose run waits behind it; once
// it returns both carry on.
TEST_F(PythonDeployTest, AnOverdueRunIsShownOnItsNodeAndOnTheNodesItHoldsUp)
{
    testsupport::TempDir dir;
    const std::string flag = dir.path() + "/release";
    // The script loops until the file exists, so the test decides how long the run lasts and needs
    // no guessed sleep.
    const std::string loop = "import os\nwhile not os.path.exists('" + flag + "'):\n    pass\nrep = {'a': 1}\n";
    ASSERT_TRUE(startPython({tube("sa", {{"pa", 0}}), tube("sb", {{"pb", 0}}),
                             python("pa", loop, 1, {{{"cap_a", 0}}}), python("pb", "rep = {'b': 2}", 1, {{{"cap_b", 0}}}),
                             captureNode("cap_a"), captureNode("cap_b")}));
    sendValues("sa", {{"v", NodeDataValue(int32_t(1))}});
    // The script is still in its loop, so this reason has to be set while the run is going on. The
    // checks from here to the creation of the file are EXPECT and not ASSERT: leaving the test
    // early would skip the write that ends the loop.
    EXPECT_TRUE(waitFor([] { return node("pa")->getStateReason() == "Process too long: pa still running"; }, 15000))
        << node("pa")->getStateReason();
    EXPECT_EQ(node("pa")->getState(), NodeBase::WARNING);
    EXPECT_TRUE(logged("pa warning, python script still running after ")) << log();
    // Not in ERROR: the status route still says "ok".
    EXPECT_EQ(pyNode("pa")->getPythonStatus()["status"].asString(), "ok");

    // The second node has its own tube, so its message does not depend on the first node's output;
    // it is held up only because the other script is still running.
    sendValues("sb", {{"v", NodeDataValue(int32_t(1))}});
    EXPECT_TRUE(waitFor([] { return node("pb")->getStateReason() == "Waiting for pa, whose script is still running"; },
                        15000))
        << node("pb")->getStateReason();
    EXPECT_EQ(node("pb")->getState(), NodeBase::WARNING);
    // The waiting node has sent nothing yet, so its warning is about a run that has not finished.
    EXPECT_EQ(capture("cap_b")->count(), 0u);

    // Creating the file ends the loop, which frees the first node and then the one waiting behind
    // it.
    dir.write("release", "");
    ASSERT_TRUE(waitCount("cap_a", 1));
    ASSERT_TRUE(waitCount("cap_b", 1));
    // The words "still running" go away once the run has returned, but it did exceed its limit, so
    // the plain slow-run reason stays. The second node's own run was short, and it returns to
    // OPERATIONAL.
    EXPECT_TRUE(waitFor([] { return node("pa")->getStateReason() == "Process too long"; }))
        << node("pa")->getStateReason();
    EXPECT_TRUE(waitState("pb", NodeBase::OPERATIONAL)) << node("pb")->getStateReason();
}
