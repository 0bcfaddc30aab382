// The "expression" node deployed from topologies: each node under test is fed
// by its own tube "s_<id>" and sends to its own capture "c_<id>".
#include "../CaptureDeployTest.h"
#include "../SendValues.h"

#include "utils/can_utils.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

using namespace deploytest;
using nodetest::capture;
using nodetest::Captured;
using testsupport::waitFor;

namespace {

using Values = std::vector<std::pair<const char*, NodeDataValue>>;

// Nothing is escaped, so the text must hold no double quote or backslash. Formulas therefore write
// their string literals in single quotes.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::string constant(const std::string& alias, double value)
{
    // 17 significant digits bring any finite double back unchanged from its text. NaN and infinity
    // have no JSON number form and must not be passed.
    char number[64];
    snprintf(number, sizeof number, "%.17g", value);
    return R"({"alias":)" + quoted(alias) + R"(,"nature":"Constant","cstvalue":)" + number + "}";
}

// An input variable read from messages under its alias.
std::string input(const std::string& alias, const std::string& type)
{
    return R"({"alias":)" + quoted(alias) + R"(,"nature":"Variable","varname":)" + quoted(alias) +
           R"(,"vartype":)" + quoted(type) + R"(,"direction":"Input"})";
}

// The initial value is passed as text whatever the type, and the node converts it. Such an input
// has a value before any message carries one.
std::string inputInit(const std::string& alias, const std::string& type, const std::string& initial)
{
    return R"({"alias":)" + quoted(alias) + R"(,"nature":"Variable","varname":)" + quoted(alias) +
           R"(,"vartype":)" + quoted(type) + R"(,"direction":"Input","init":true,"initial":)" + quoted(initial) + "}";
}

// An output variable sent under its alias.
std::string output(const std::string& alias, const std::string& type, int unit = 0)
{
    return R"({"alias":)" + quoted(alias) + R"(,"nature":"Variable","varname":)" + quoted(alias) +
           R"(,"vartype":)" + quoted(type) + R"(,"direction":"Output","unit":)" + std::to_string(unit) + "}";
}

// Both the start value and the size are passed as text. The tests give a size for the "Vector"
// type alone and leave it empty otherwise.
std::string internal(const std::string& alias, const std::string& type, const std::string& value,
                     const std::string& size = "")
{
    return R"({"alias":)" + quoted(alias) + R"(,"nature":"Internal variable","internaltype":)" + quoted(type) +
           R"(,"internalvalue":)" + quoted(value) + R"(,"internalvectorsize":)" + quoted(size) + "}";
}

// An element the node leaves out of its symbols because of its "vartype". It still matters once
// 100 symbols have been accepted, see AtMostOneHundredSymbols.
std::string skipped(const std::string& alias)
{
    return R"({"alias":)" + quoted(alias) + R"(,"nature":"Variable","varname":"z","vartype":"Quaternion"})";
}

// The id is also the node's name and the suffix of its tube and capture. The symbols are finished
// JSON objects, written in the order given.
struct ExprNode {
    std::string id;
    std::string formula;
    std::vector<std::string> symbols;
    std::string extra = ""; // more settings, each followed by a comma
};

// At most 8 data bytes, the size of can_frame's array. Clearing the whole struct first leaves no
// random bytes behind the ones that are set.
can_frame frame(canid_t id, std::vector<uint8_t> data)
{
    can_frame cf;
    memset(&cf, 0, sizeof cf);
    cf.can_id = id;
    cf.can_dlc = uint8_t(data.size());
    for (size_t i = 0; i < data.size(); ++i)
        cf.data[i] = data[i];
    return cf;
}

// Puts all nodes of a test into one topology, each between a tube and a capture of its own, so
// their messages cannot mix. A test deploys, sends values through the tube, then waits on the
// capture or on the node's state, because the nodes work while the test runs on.
class ExpressionTest : public nodetest::CaptureDeployTest
{
protected:
    void deployNodes(const std::vector<ExprNode>& nodes)
    {
        std::string t = "[";
        for (const ExprNode& n : nodes) {
            std::string symbols;
            for (const std::string& s : n.symbols)
                symbols += (symbols.empty() ? "" : ",") + s;
            // The text starts as "[", so a length above 1 means that a node has been written and a
            // comma is due.
            if (t.size() > 1)
                t += ",";
            // For the id "ex" the chain is s_ex to ex to c_ex, all on port 0.
            t += R"({"id":"s_)" + n.id + R"(","type":"tube","name":"s_)" + n.id + R"(","wires":[[{"node":")" + n.id +
                 R"(","targetPort":0}]]},)";
            t += R"({"id":")" + n.id + R"(","type":"expression","name":")" + n.id + R"(",)" + n.extra +
                 R"("expression":)" + quoted(n.formula) + R"(,"symbols":[)" + symbols + R"(],"wires":[[{"node":"c_)" +
                 n.id + R"(","targetPort":0}]]},)";
            t += R"({"id":"c_)" + n.id + R"(","type":"capture","name":"c_)" + n.id + R"("})";
        }
        ASSERT_TRUE(start(t + "]")) << log();
    }

    void send(const std::string& id, const Values& values) { sendValues("s_" + id, values); }

    // The first `n` messages that the node `id` sent (empty after a timeout).
    std::vector<Captured> received(const std::string& id, size_t n)
    {
        // Counts from the start of the test, not from the previous call: asking for 2 after
        // first() returns the first message again and the one after it. The capture may already
        // hold more than n, hence the resize.
        nodetest::MessageCaptureNode* c = capture("c_" + id);
        if (!waitFor([c, n] { return c->count() >= n; }, 20000))
            return {};
        std::vector<Captured> all = c->captured();
        all.resize(n);
        return all;
    }
    // The first message that the node `id` sent.
    Captured first(const std::string& id)
    {
        // EXPECT is used because ASSERT cannot stand in a function that returns a value; after a
        // timeout the caller gets an empty Captured and the test goes on.
        std::vector<Captured> m = received(id, 1);
        EXPECT_EQ(m.size(), 1u) << id << " sent nothing\n" << log();
        return m.empty() ? Captured() : m[0];
    }

    // The node must exist, as its pointer is used unchecked. Both the state and the exact reason
    // have to match, so waiting for OPERATIONAL with "" also proves that an earlier reason is
    // gone.
    bool waitState(const std::string& id, NodeBase::NodeState state, const std::string& reason)
    {
        Node* n = node(id);
        return waitFor([n, state, reason] { return n->getState() == state && n->getStateReason() == reason; }, 20000);
    }
};

const std::string TOO_MANY = "Configuration error: Maximum number of symbols is reached (max 100).";

} // namespace

// 100 accepted symbols are fine whatever the skipped elements among them; a
// 101st element is a permanent error even when it would be skipped.
TEST_F(ExpressionTest, AtMostOneHundredSymbols)
{
    // 100 constants plus skipped elements after c0, c30, c60 and c90, 104 in all. Only the
    // constants count towards the limit.
    std::vector<std::string> hundred;
    for (int i = 0; i < 100; ++i) {
        hundred.push_back(constant("c" + std::to_string(i), i));
        if (i % 30 == 0)
            hundred.push_back(skipped("k" + std::to_string(i)));
    }
    // Both lists gain one element after the hundredth accepted symbol. The skipped one fails as
    // well, so the limit is applied before the element's type is looked at.
    std::vector<std::string> extraConstant = hundred, extraSkipped = hundred;
    extraConstant.push_back(constant("c100", 100));
    extraSkipped.push_back(skipped("k100"));
    deployNodes({{"n100", "c0 + c99", hundred}, {"n101", "c0 + c99", extraConstant}, {"n100k", "c0 + c99", extraSkipped}});

    // No message is needed: the error stands as soon as the deployment returns.
    for (const char* id : {"n101", "n100k"}) {
        EXPECT_EQ(node(id)->getState(), NodeBase::ERROR) << id;
        EXPECT_EQ(node(id)->getStateReason(), TOO_MANY) << id;
        EXPECT_TRUE(node(id)->isStatePermanent()) << id;
    }
    // "x" is no symbol of this formula; the message just makes the node evaluate. The result is c0
    // + c99 = 0 + 99.
    send("n100", {{"x", NodeDataValue(1.0f)}});
    EXPECT_EQ(first("n100").number("result"), 99.0f);
    EXPECT_TRUE(waitState("n100", NodeBase::OPERATIONAL, ""));
}

// Incoming values taken by the input's type: rounding, conversions, and
// values of the wrong kind that are logged and count as initialised.
TEST_F(ExpressionTest, InputsTakenByType)
{
    struct Row {
        const char* id;
        const char* type;
        NodeDataValue in;
        const char* outType;
        std::function<void(const NodeDataValue&)> check;
        const char* logLine; // logged with the sender's group name first
    };
    // NaN differs from itself, so it needs its own branch. The expected value is narrowed to float
    // because a "Double" output is sent as one. The checks return void, which the ASSERT macros
    // require.
    auto number = [](double expected) {
        return [expected](const NodeDataValue& v) {
            ASSERT_TRUE(v.isFloat()) << v.type();
            if (std::isnan(expected))
                EXPECT_TRUE(std::isnan(v.asFloat()));
            else
                EXPECT_EQ(v.asFloat(), float(expected));
        };
    };
    auto text = [](const std::string& expected) {
        return [expected](const NodeDataValue& v) {
            ASSERT_TRUE(v.isString()) << v.type();
            EXPECT_EQ(v.asString(), expected);
        };
    };
    // 40 characters are more than a string value takes here, so the text enters as an opaque value
    // and also leaves as one.
    const std::string bytes40 = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    // As a number this stamp is its microseconds: 12 * 1000000 + 345678 = 12345678, with the last
    // 901 ns cut off. That is below 2^24, so a float holds it exactly.
    timespec stamp{12, 345678901};
    // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3. 16777217 is 2^24 + 1, which a
    // float cannot hold, so 16777216 arrives. Text is not parsed as a number: "12" gives 0 and
    // "3.5" gives NaN, the values that stand in for a wrong kind, next to false, an empty string,
    // an all-zero frame and time 0.
    const Row rows[] = {
        {"int_up", "Integer", NodeDataValue(2.5f), "Double", number(3), nullptr},
        {"int_down", "Integer", NodeDataValue(-2.5f), "Double", number(-3), nullptr},
        {"int_nan", "Integer", NodeDataValue(NAN), "Double", number(0), nullptr},
        {"int_text", "Integer", NodeDataValue("12"), "Double", number(0), "x is not scalar"},
        {"dbl_int", "Double", NodeDataValue(int32_t(16777217)), "Double", number(16777216), nullptr},
        {"dbl_text", "Double", NodeDataValue("3.5"), "Double", number(NAN), "x is not scalar"},
        {"bool_true", "Boolean", NodeDataValue(true), "Double", number(1), nullptr},
        {"bool_float", "Boolean", NodeDataValue(1.0f), "Double", number(0), "x is not boolean"},
        {"str_text", "String", NodeDataValue("hello"), "String", text("hello"), nullptr},
        {"str_float", "String", NodeDataValue(1.0f), "String", text(""), "x is not string"},
        {"str_opaque", "String", NodeDataValue(bytes40.data(), uint16_t(40)), "String",
         [&bytes40](const NodeDataValue& v) {
             ASSERT_TRUE(v.isOpaque());
             // The copy takes no size argument, so the buffer has room for the largest opaque
             // value.
             char buf[NodeDataValue::MAX_OPAQUE_SIZE];
             ASSERT_TRUE(v.getOpaqueBufferCopy(buf));
             EXPECT_EQ(std::string(buf, v.opaqueSize()), bytes40);
         },
         nullptr},
        {"can_float", "CanFrame", NodeDataValue(1.0f), "CanFrame",
         [](const NodeDataValue& v) {
             can_frame cf;
             ASSERT_TRUE(v.asCanFrame(cf));
             EXPECT_EQ(cf.can_id, 0u);
             EXPECT_EQ(cf.can_dlc, 0u);
         },
         "x is not can_frame"},
        {"ts_stamp", "TimeStamp", NodeDataValue(stamp), "Double", number(12345678), nullptr},
        {"ts_float", "TimeStamp", NodeDataValue(5.0f), "Double", number(0), "x is not timestamp"},
        {"ts_text", "TimeStamp", NodeDataValue("5"), "Double", number(0), "x is not timestamp"},
    };
    // Every row has a node of its own, so a value refused in one row cannot affect the state or
    // the log line of another.
    std::vector<ExprNode> nodes;
    for (const Row& r : rows)
        nodes.push_back({r.id, "o := x", {input("x", r.type), output("o", r.outType)}});
    deployNodes(nodes);
    for (const Row& r : rows)
        send(r.id, {{"x", r.in}});
    for (const Row& r : rows) {
        SCOPED_TRACE(r.id);
        Captured c = first(r.id);
        r.check(c.value("o"));
        if (r.logLine) {
            // The logged name is the tube's name, a dot and the variable, for example
            // "s_int_text.x is not scalar".
            EXPECT_TRUE(logged(std::string("s_") + r.id + "." + r.logLine)) << log();
        }
        // A value of the wrong kind still counts as received: the node becomes OPERATIONAL instead
        // of reporting an input that is not initialized.
        EXPECT_TRUE(waitState(r.id, NodeBase::OPERATIONAL, ""));
    }
}

// Output values written by type, from the values the formula assigns; each
// output exists from construction with its unit.
TEST_F(ExpressionTest, OutputsWrittenByType)
{
    std::string text5000;
    for (int i = 0; i < 500; ++i)
        text5000 += "0123456789";
    // The two sides of a limit: 31 characters still leave as a string, 32 leave as an opaque
    // value.
    const std::string text31(31, 'a'), text32(32, 'b');
    struct Row {
        const char* name;
        const char* type;
        int unit;
        const char* assigned;
        std::function<void(const NodeDataValue&)> check;
    };
    auto integer = [](int32_t expected) {
        return [expected](const NodeDataValue& v) {
            ASSERT_TRUE(v.isInteger()) << v.type();
            EXPECT_EQ(v.asInteger(), expected);
        };
    };
    // Compared with a tolerance of a few float steps, unlike the integer check, which is exact.
    auto real = [](float expected) {
        return [expected](const NodeDataValue& v) {
            ASSERT_TRUE(v.isFloat()) << v.type();
            EXPECT_FLOAT_EQ(v.asFloat(), expected);
        };
    };
    auto boolean = [](bool expected) {
        return [expected](const NodeDataValue& v) {
            ASSERT_TRUE(v.isBoolean()) << v.type();
            EXPECT_EQ(v.asBoolean(), expected);
        };
    };
    auto stamp = [](time_t sec, long nsec) {
        return [sec, nsec](const NodeDataValue& v) {
            ASSERT_TRUE(v.isTimeStamp()) << v.type();
            EXPECT_EQ(v.asTimeStamp().tv_sec, sec);
            EXPECT_EQ(v.asTimeStamp().tv_nsec, nsec);
        };
    };
    auto opaque = [](const std::string& expected) {
        return [expected](const NodeDataValue& v) {
            ASSERT_TRUE(v.isOpaque()) << v.type();
            char buf[NodeDataValue::MAX_OPAQUE_SIZE];
            ASSERT_TRUE(v.getOpaqueBufferCopy(buf));
            EXPECT_EQ(std::string(buf, v.opaqueSize()), expected);
        };
    };
    // Integers saturate at the 32-bit limits, and angles are brought into the range of their unit:
    // 190 - 360 = -170 for unit 15, -10 + 360 = 350 for unit 16, while 400 with unit 17 stays. A
    // Boolean is false below 0.5 in magnitude and true for NaN. Time stamps are microseconds:
    // 1500007 is 1 s and 500007000 ns, negative and NaN give 0, and 1e30 stops at 2^64 - 1
    // microseconds.
    const Row rows[] = {
        {"i_nan", "Integer", 0, "0/0", integer(0)},
        {"i_big", "Integer", 0, "3e10", integer(2147483647)},
        {"i_small", "Integer", 0, "-3e10", integer(-2147483647 - 1)},
        {"i_half", "Integer", 0, "-2.5", integer(-3)},
        {"i_360", "Integer", 16, "-10.4", integer(350)},
        {"b_nan", "Boolean", 0, "0/0", boolean(true)},
        {"b_04", "Boolean", 0, "0.4", boolean(false)},
        {"b_m06", "Boolean", 0, "-0.6", boolean(true)},
        {"d_180", "Double", 15, "190", real(-170)},
        {"d_360", "Double", 16, "-10", real(350)},
        {"d_mag", "Double", 18, "370", real(10)},
        {"d_true", "Double", 19, "720.5", real(0.5f)},
        {"d_rate", "Double", 17, "400", real(400)},
        {"s_31", "String", 0, "t31",
         [&text31](const NodeDataValue& v) {
             ASSERT_TRUE(v.isString());
             EXPECT_EQ(v.asString(), text31);
         }},
        {"s_32", "String", 0, "t32", opaque(text32)},
        {"s_5000", "String", 0, "t5000", opaque(text5000.substr(0, NodeDataValue::MAX_OPAQUE_SIZE))},
        {"t_us", "TimeStamp", 0, "1500007", stamp(1, 500007000)},
        {"t_neg", "TimeStamp", 0, "-5", stamp(0, 0)},
        {"t_nan", "TimeStamp", 0, "0/0", stamp(0, 0)},
        {"t_huge", "TimeStamp", 0, "1e30", stamp(18446744073709, 551615000)},
    };
    std::vector<std::string> symbols = {internal("t31", "String", text31), internal("t32", "String", text32),
                                        internal("t5000", "String", text5000)};
    // All rows go into one formula, "i_nan := 0/0; i_big := 3e10; ...", closed by 42, whose value
    // becomes "result".
    std::string formula;
    for (const Row& r : rows) {
        symbols.push_back(output(r.name, r.type, r.unit));
        formula += std::string(r.name) + " := " + r.assigned + "; ";
    }
    deployNodes({{"ex", formula + "42", symbols}});

    // Created at construction, with their units and start values.
    NodeData& out = *node("ex")->getOutput(0);
    // Read before any message is sent, so these are the start values and not results: NaN for a
    // Double, 0 for an Integer, false, an empty text and time 0.
    EXPECT_TRUE(std::isnan(out.get("d_180").asFloat()));
    EXPECT_EQ(out.get("d_180").getUnit(), PhysicalUnit::ANGULAR_DEGREES_180);
    EXPECT_EQ(out.get("i_360").asInteger(), 0);
    EXPECT_EQ(out.get("i_360").getUnit(), PhysicalUnit::ANGULAR_DEGREES_360);
    EXPECT_FALSE(out.get("b_nan").asBoolean());
    EXPECT_EQ(out.get("s_32").asString(), "");
    EXPECT_EQ(out.get("t_us").asTimeStamp().tv_sec, 0);
    EXPECT_TRUE(out.get("result").isFloat());

    send("ex", {{"go", NodeDataValue(1.0f)}});
    Captured c = first("ex");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        r.check(c.value(r.name));
        // Writing a value must not lose the unit set at construction, so it is checked on the sent
        // message too.
        EXPECT_EQ(c.value(r.name).getUnit(), PhysicalUnit::UNIT(r.unit));
    }
    EXPECT_EQ(c.number("result"), 42.0f);
}

// Initial texts of inputs with "init" true: the formula runs before any
// message carries them, integers clipped to 32 bits.
TEST_F(ExpressionTest, InitialValuesLetTheFormulaRun)
{
    struct Row {
        const char* type;
        const char* initial;
        const char* outType;
        double expected; // Double outputs; a text's length for String
    };
    // An empty text gives NaN for a Double but 0 for an Integer. For a Boolean "True" and "1" mean
    // true, while "yes" gives false. 99999999999 does not fit 32 bits and is clipped to
    // 2147483647, its negative to -2147483648.
    const Row rows[] = {
        {"Double", "-INF", "Double", -INFINITY},
        {"Double", "INFINITY", "Double", INFINITY},
        {"Double", "nan", "Double", NAN},
        {"Double", "", "Double", NAN},
        {"Double", "2.25", "Double", 2.25},
        {"Integer", "99999999999", "Integer", 2147483647},
        {"Integer", "-99999999999", "Integer", -2147483648.0},
        {"Integer", "", "Integer", 0},
        {"TimeStamp", "2000000", "Double", 2000000},
        {"Boolean", "True", "Double", 1},
        {"Boolean", "1", "Double", 1},
        {"Boolean", "yes", "Double", 0},
        {"String", "hello", "String", 5},
    };
    std::vector<std::string> symbols;
    std::string formula;
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        const std::string n = std::to_string(i);
        symbols.push_back(inputInit("i" + n, rows[i].type, rows[i].initial));
        symbols.push_back(output("o" + n, rows[i].outType));
        // Builds "o0 := i0; o1 := i1; ..." so that each output shows the initial value of the
        // input with the same number.
        formula += "o" + n + " := i" + n + "; ";
    }
    deployNodes({{"ex", formula + "1", symbols}});
    // The message carries none of the inputs, so what comes out can stem from the initial texts
    // alone.
    send("ex", {{"unrelated", NodeDataValue(1.0f)}});
    Captured c = first("ex");
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        SCOPED_TRACE(i);
        const NodeDataValue& v = c.value("o" + std::to_string(i));
        if (v.isString())
            EXPECT_EQ(v.asString(), "hello");
        else if (std::isnan(rows[i].expected))
            EXPECT_TRUE(std::isnan(v.asDouble()));
        else
            EXPECT_EQ(v.asDouble(), rows[i].expected);
    }
}

// Inputs without a value block every pass with a reason naming them; the
// node sends once they all have one.
TEST_F(ExpressionTest, MissingInputsAreNamed)
{
    // "c" has an initial value and is therefore not among the missing ones. The reason lists names
    // in symbol order, each followed by a comma, even the last.
    deployNodes({{"ex", "a + b + c", {input("a", "Double"), input("b", "Integer"), inputInit("c", "Double", "1")}}});
    send("ex", {{"c", NodeDataValue(1.0f)}});
    EXPECT_TRUE(waitState("ex", NodeBase::ERROR, "\"a\", \"b\", is not initialized")) << node("ex")->getStateReason();
    // The error must not be permanent, or the node would get no further messages and could not
    // pick up the missing values.
    EXPECT_FALSE(node("ex")->isStatePermanent());
    send("ex", {{"a", NodeDataValue(2.0f)}});
    EXPECT_TRUE(waitState("ex", NodeBase::ERROR, "\"b\", is not initialized")) << node("ex")->getStateReason();
    send("ex", {{"b", NodeDataValue(int32_t(4))}});
    EXPECT_TRUE(waitState("ex", NodeBase::OPERATIONAL, ""));
    // Only the complete pass sent, with the kept values of a and c.
    EXPECT_EQ(first("ex").number("result"), 7.0f);
    // Only c changes; a = 2 and b = 4 are kept, so the sum is 2 + 4 + 10 = 16.
    send("ex", {{"c", NodeDataValue(10.0f)}});
    std::vector<Captured> m = received("ex", 2);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[1].number("result"), 16.0f);
}

// "rep" below 0.5 in magnitude silences the send; the first pass still makes
// the node OPERATIONAL.
TEST_F(ExpressionTest, RepSilencesTheSend)
{
    // The comparison yields 0 or 1, so x = 0 and x = 0.4 are silent while 2 and 3 are sent. In
    // "own" the assignment reaches the user's symbol, and the message goes out although it is set
    // to 0.
    deployNodes({{"ex", "rep := x > 1; o := x", {input("x", "Double"), output("o", "Double")}},
                 {"own", "rep := 0; 5", {internal("rep", "Float", "0")}}});
    send("ex", {{"x", NodeDataValue(0.0f)}});
    // The first pass sends nothing, so the state is the one sign that it has run.
    EXPECT_TRUE(waitState("ex", NodeBase::OPERATIONAL, ""));
    send("ex", {{"x", NodeDataValue(2.0f)}});
    send("ex", {{"x", NodeDataValue(0.4f)}});
    send("ex", {{"x", NodeDataValue(3.0f)}});
    std::vector<Captured> m = received("ex", 2);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].number("o"), 2.0f);
    EXPECT_EQ(m[1].number("o"), 3.0f);
    // The value of the last statement, the assignment o := x, is the result.
    EXPECT_EQ(m[1].number("result"), 3.0f);

    // A user symbol called "rep" takes the name: the node's own stays 1.
    send("own", {{"go", NodeDataValue(1.0f)}});
    EXPECT_EQ(first("own").number("result"), 5.0f);
}

// Vector sizes: 0 and negative sizes give the empty vector, which the table
// refuses; sizes above 1024 are capped.
TEST_F(ExpressionTest, VectorSizes)
{
    // vec[] is the size of the vector and every element starts at the internal value. With 2000
    // capped to 1024, index 1023 is the last one: 1024 + 1.5 = 1025.5.
    deployNodes({{"v0", "vec[]", {internal("vec", "Vector", "1.5", "0")}},
                 {"vneg", "vec[]", {internal("vec", "Vector", "1.5", "-5")}},
                 {"v2000", "vec[] + vec[1023]", {internal("vec", "Vector", "1.5", "2000")}},
                 {"v3", "vec[0] := vec[0] + vec[2]; vec[0]", {internal("vec", "Vector", "2", "3")}}});
    for (const char* id : {"v0", "vneg"}) {
        EXPECT_EQ(node(id)->getState(), NodeBase::ERROR) << id;
        EXPECT_EQ(node(id)->getStateReason().rfind("Failed to compile: (00) Msg: ", 0), 0u)
            << node(id)->getStateReason();
        EXPECT_TRUE(node(id)->isStatePermanent());
    }
    send("v2000", {{"go", NodeDataValue(1.0f)}});
    EXPECT_EQ(first("v2000").number("result"), 1025.5f);
    // The vector keeps its elements between passes.
    send("v3", {{"go", NodeDataValue(1.0f)}});
    send("v3", {{"go", NodeDataValue(1.0f)}});
    std::vector<Captured> m = received("v3", 2);
    ASSERT_EQ(m.size(), 2u);
    // vec[0] is 2 + 2 = 4 after the first pass and 4 + 2 = 6 after the second; a vector reset
    // between passes would give 4 twice.
    EXPECT_EQ(m[0].number("result"), 4.0f);
    EXPECT_EQ(m[1].number("result"), 6.0f);
}

// A CAN frame goes through the formula as text and comes out equal,
// extended identifiers and remote frames included.
TEST_F(ExpressionTest, CanFramePassesThrough)
{
    deployNodes({{"ex", "fout := fin", {input("fin", "CanFrame"), output("fout", "CanFrame")}}});
    // Eight data bytes, a zero byte within the data, an extended identifier small enough to look
    // like a standard one, and a remote frame with a length but no data.
    const std::vector<can_frame> frames = {
        frame(0x18FF1234u | CAN_EFF_FLAG, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xFE}),
        frame(0x123, {0xAB, 0x00, 0x10}),
        frame(0x00000010u | CAN_EFF_FLAG, {}),
        frame(0x7FF | CAN_RTR_FLAG, {0, 0, 0, 0}),
    };
    for (const can_frame& cf : frames)
        send("ex", {{"fin", NodeDataValue(cf)}});
    std::vector<Captured> m = received("ex", frames.size());
    ASSERT_EQ(m.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        can_frame got;
        ASSERT_TRUE(m[i].value("fout").asCanFrame(got));
        // can_id holds the flag bits as well, so this also compares the extended and remote marks.
        EXPECT_EQ(got.can_id, frames[i].can_id);
        EXPECT_EQ(got.can_dlc, frames[i].can_dlc);
        // A remote frame carries a length and no data, so its bytes are not compared.
        if (!(frames[i].can_id & CAN_RTR_FLAG)) {
            EXPECT_EQ(memcmp(got.data, frames[i].data, frames[i].can_dlc), 0);
        }
    }
}

// Internal and output variables keep their values between passes, so a
// formula accumulates in them; a time stamp passes unchanged to the
// microsecond.
TEST_F(ExpressionTest, AccumulatesAcrossMessages)
{
    // "acc" starts at 10 and gives 11, 13 and 16 for x = 1, 2 and 3. "n" is an output that the
    // formula also reads; it starts at 0 and counts the passes.
    deployNodes({{"ex", "acc += x; total := acc; n := n + 1; tout := t; acc",
                  {input("x", "Double"), inputInit("t", "TimeStamp", "0"), internal("acc", "Float", "10"),
                   output("total", "Double"), output("n", "Integer"), output("tout", "TimeStamp")}}});
    // The second entry repeats the first because the second message has no "t" and the kept stamp
    // is expected again; the check loop can then use one index for all.
    const timespec stamps[] = {{1700000000, 123456789}, {1700000000, 123456789}, {1700000001, 999999999}};
    send("ex", {{"x", NodeDataValue(1.0f)}, {"t", NodeDataValue(stamps[0])}});
    send("ex", {{"x", NodeDataValue(2.0f)}}); // t absent: kept
    send("ex", {{"x", NodeDataValue(3.0f)}, {"t", NodeDataValue(stamps[2])}});
    std::vector<Captured> m = received("ex", 3);
    ASSERT_EQ(m.size(), 3u);
    const float totals[] = {11, 13, 16};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(m[i].number("total"), totals[i]);
        EXPECT_EQ(m[i].number("result"), totals[i]);
        EXPECT_EQ(m[i].value("n").asInteger(), int32_t(i + 1));
        timespec got = m[i].value("tout").asTimeStamp();
        EXPECT_EQ(got.tv_sec, stamps[i].tv_sec);
        // Nanoseconds are cut to whole microseconds, not rounded: 999999999 becomes 999999000 and
        // does not run over into the next second.
        EXPECT_EQ(got.tv_nsec, stamps[i].tv_nsec / 1000 * 1000);
    }
}

// A formula that does not compile is a permanent error with the parser's
// text (the engine then gives the node no more messages); without "result"
// only the output variables are sent.
TEST_F(ExpressionTest, CompileFailureIsPermanent)
{
    // "x + " lacks its right operand. The other node is valid and turns off "result" through the
    // extra setting.
    deployNodes({{"bad", "x + ", {input("x", "Double"), output("o", "Integer")}},
                 {"noresult", "o := x * 2", {input("x", "Double"), output("o", "Double")}, R"("result":false,)"}});
    Node* bad = node("bad");
    EXPECT_EQ(bad->getState(), NodeBase::ERROR);
    EXPECT_TRUE(bad->isStatePermanent());
    EXPECT_EQ(bad->getStateReason().rfind("Failed to compile: (00) Msg: ", 0), 0u) << bad->getStateReason();
    // The reason also quotes the formula, so the faulty text can be seen in the node's state.
    EXPECT_NE(bad->getStateReason().find("Expr: x + "), std::string::npos) << bad->getStateReason();
    send("noresult", {{"x", NodeDataValue(1.5f)}});
    Captured r = first("noresult");
    EXPECT_EQ(r.number("o"), 3.0f);
    EXPECT_FALSE(r.has("result"));
}

// An evaluation stopped by the loop or the text limit (its value NaN) shows
// as a WARNING with the reason until an evaluation completes again, also
// when the very first one is stopped.
TEST_F(ExpressionTest, StoppedEvaluationWarnsUntilOneCompletes)
{
    struct Case {
        const char* id;
        std::string formula;
        std::string symbol;
        const char* reason;
    };
    // In "loop" x does not change inside the loop, so a positive x ends only at the limit. In
    // "text" s doubles on every turn, so 64 turns from two characters would need 2^65 of them and
    // the limit comes first. With x = 0 both formulas skip the loop and complete.
    const Case cases[] = {
        {"loop", "while (x > 0) { k += 1 }; x", internal("k", "Float", "0"),
         "Evaluation stopped: loop iteration limit reached (1000000 per evaluation)"},
        {"text", "if (x > 0) { s := 'ab'; for (var i := 0; i < 64; i += 1) { s += s } }; x",
         internal("s", "String", "ab"), "Evaluation stopped: text longer than the limit"},
    };
    std::vector<ExprNode> nodes;
    for (const Case& c : cases)
        nodes.push_back({c.id, c.formula, {input("x", "Double"), c.symbol}});
    deployNodes(nodes);
    // The state is awaited after each message before the next is sent; otherwise a short-lived
    // WARNING could be replaced before it is seen.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        send(c.id, {{"x", NodeDataValue(1.0f)}});
        EXPECT_TRUE(waitState(c.id, NodeBase::WARNING, c.reason)) << node(c.id)->getStateReason();
        EXPECT_FALSE(node(c.id)->isStatePermanent());
        // A stopped evaluation still sends its message, with NaN as the result.
        EXPECT_TRUE(std::isnan(first(c.id).number("result")));
        send(c.id, {{"x", NodeDataValue(0.0f)}});
        EXPECT_TRUE(waitState(c.id, NodeBase::OPERATIONAL, "")) << node(c.id)->getStateReason();
        send(c.id, {{"x", NodeDataValue(2.0f)}});
        EXPECT_TRUE(waitState(c.id, NodeBase::WARNING, c.reason)) << node(c.id)->getStateReason();
        // Three messages for three passes, stopped ones included; the middle one comes from the
        // pass that completed with x = 0.
        std::vector<Captured> m = received(c.id, 3);
        ASSERT_EQ(m.size(), 3u);
        EXPECT_EQ(m[1].number("result"), 0.0f);
    }
}
