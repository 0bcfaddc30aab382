/*
 * Pins down NodeDataValue, a value that carries its own type, from construction through getters,
 * text and JSON to arithmetic and change tracking. Many tests are tables whose rows run through
 * one loop, with a label or input traced so that a failure names its row. Plain TEST cases use
 * stand-alone values, while ValuesTest cases usually take a value from a NodeData group, because
 * names, decimals, extrema and change marks depend on the NodeDataValueAdd it gets there.
 * drainMarks returns the collected marks and empties them, so tests call it before the write they
 * want to observe.
 */
#include "Decimals.h"
#include "ValueTestEnv.h"
#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/NodeDataValue.h"
#include "nodes/NodeDataValueAdd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <json/json.h>
#include <limits>
#include <sstream>

using ::testing::HasSubstr;
using DT = DataValue::DataType;

namespace {

std::string streamText(const NodeDataValue& v)
{
    std::ostringstream os;
    os << v;
    return os.str();
}

// Uses ',' as the decimal separator and two decimals by default, so the results differ visibly
// from the stream form: 1.25 gives "1,25" here and "1.2" there.
std::string cText(const NodeDataValue& v, FLOAT_FORMAT format = TALUNE, uint8_t nbDec = 2)
{
    char buf[128];
    unsigned n = v.toCString(buf, sizeof buf, ',', format, nbDec);
    // The returned length must match the text and leave out the terminator.
    EXPECT_EQ(n, strlen(buf));
    return buf;
}

can_frame frame(canid_t id, std::initializer_list<uint8_t> bytes)
{
    can_frame cf;
    // Zeroing the whole frame gives the data bytes beyond can_dlc a fixed content, so two frames
    // built from the same arguments are identical. The list may hold at most 8 bytes, the size of
    // the data array.
    memset(&cf, 0, sizeof cf);
    cf.can_id = id;
    cf.can_dlc = uint8_t(bytes.size());
    int k = 0;
    for (uint8_t b : bytes)
        cf.data[k++] = b;
    return cf;
}

// Tables are passed as one run of cells, row by row: with 2 rows and 2 columns this reads as
// [[1,2],[3,4]].
const float kTable[] = {1, 2, 3, 4};
const float kArray[] = {1.5f, -2.f, 0.125f};
// Mixes printable and unprintable bytes, since the text form shows the latter as dots: 'A.z.'. The
// cast is needed because 255 does not fit a signed char inside braces.
const char kBytes[] = {'A', 0x01, 'z', char(0xff)};

} // namespace

// Every type: constructor, its getter, equality with an equal copy, the
// stream form and the fixed-buffer form.
TEST(NodeDataValue, EveryTypeStoresReadsComparesAndRenders)
{
    struct Case {
        const char* label;
        // A factory and not a stored value, so the loop can build two independent values with
        // equal contents and compare them.
        std::function<NodeDataValue()> make;
        DT type;
        const char* stream;
        const char* ctext;
        std::function<void(const NodeDataValue&)> check;
    };
    // Some expected texts need working out. The uint32 3000000000 keeps its 32 bits and reads as
    // 3000000000 - 4294967296 = -1294967296. The timestamp of 12 s and 345678999 ns prints as
    // microseconds, 12 * 1000000 + 345678 = 12345678, with the last 999 ns dropped. Opaque values,
    // float arrays and float tables have a stream form, but their fixed-buffer form is empty.
    const Case cases[] = {
        {"bool", [] { return NodeDataValue(true); }, DT::Boolean, "true", "true",
         [](const NodeDataValue& v) { EXPECT_TRUE(v.asBoolean()); }},
        {"int", [] { return NodeDataValue(int32_t(-42)); }, DT::Integer, "-42", "-42",
         [](const NodeDataValue& v) { EXPECT_EQ(v.asInteger(), -42); }},
        {"uint32 keeps its bits", [] { return NodeDataValue(uint32_t(3000000000u)); }, DT::Integer, "-1294967296",
         "-1294967296", [](const NodeDataValue& v) { EXPECT_EQ(v.asInteger(), -1294967296); }},
        {"uint8", [] { return NodeDataValue(uint8_t(200)); }, DT::Integer, "200", "200",
         [](const NodeDataValue& v) { EXPECT_EQ(v.asFloat(), 200.f); }},
        {"float", [] { return NodeDataValue(1.25f); }, DT::Float, "1.2", "1,25",
         [](const NodeDataValue& v) { EXPECT_EQ(v.asFloat(), 1.25f); }},
        {"double narrowed", [] { return NodeDataValue(2.0); }, DT::Float, "2.0", "2,00",
         [](const NodeDataValue& v) { EXPECT_EQ(v.asInteger(), 2); }},
        {"string", [] { return NodeDataValue("hello"); }, DT::String, "hello", "hello",
         [](const NodeDataValue& v) { EXPECT_EQ(v.asString(), "hello"); }},
        {"null text", [] { return NodeDataValue(static_cast<const char*>(nullptr)); }, DT::String, "", "",
         [](const NodeDataValue& v) { EXPECT_EQ(v.asString(), ""); }},
        {"can frame", [] { return NodeDataValue(frame(0x123, {0x01, 0x02})); }, DT::CanFrame, "123#01 02", "123#01 02",
         [](const NodeDataValue& v) {
             can_frame cf;
             ASSERT_TRUE(v.asCanFrame(cf));
             EXPECT_EQ(cf.can_id, 0x123u);
             // The text is the identifier in hex, '#', then the bytes. In the rows below, an
             // extended frame prints its longer identifier without the flag, a remote frame prints
             // R and its length instead of data, and an error frame keeps its flag bit, giving
             // 20000004.
             EXPECT_EQ(v.asCanFrameString(), "123#01 02");
         }},
        {"extended can frame", [] { return NodeDataValue(frame(0x18EAFF00 | CAN_EFF_FLAG, {0xAB})); }, DT::CanFrame,
         "18EAFF00#AB", "18EAFF00#AB", [](const NodeDataValue&) {}},
        {"remote frame", [] { return NodeDataValue(frame(0x7FF | CAN_RTR_FLAG, {0, 0, 0})); }, DT::CanFrame, "7FF#R3",
         "7FF#R3", [](const NodeDataValue&) {}},
        {"error frame", [] { return NodeDataValue(frame(0x4 | CAN_ERR_FLAG, {})); }, DT::CanFrame, "20000004#",
         "20000004#", [](const NodeDataValue&) {}},
        {"timestamp", [] { return NodeDataValue(timespec{12, 345678999}); }, DT::TimeStamp, "12345678", "12345678",
         [](const NodeDataValue& v) { EXPECT_EQ(v.asTimeStamp().tv_nsec, 345678999); }},
        {"opaque", [] { return NodeDataValue(kBytes, uint16_t(sizeof kBytes)); }, DT::Opaque, "[41,01,7a,ff]: 'A.z.'",
         "", [](const NodeDataValue& v) {
             // The copy call is given no buffer size, so the caller must provide room for the
             // largest opaque value.
             char out[NodeDataValue::MAX_OPAQUE_SIZE];
             ASSERT_TRUE(v.getOpaqueBufferCopy(out));
             EXPECT_EQ(v.opaqueSize(), sizeof kBytes);
             EXPECT_EQ(memcmp(out, kBytes, sizeof kBytes), 0);
         }},
        {"float array", [] { return NodeDataValue(kArray, uint16_t(3)); }, DT::FloatArray, "[1.5,-2,0.125]", "",
         [](const NodeDataValue& v) {
             float out[NodeDataValue::MAX_FLOAT_ARRAY_ITEMS];
             ASSERT_TRUE(v.getFloatArrayCopy(out));
             EXPECT_EQ(out[2], 0.125f);
             EXPECT_EQ(v.asFloatArrayString(), "[1.5,-2,0.125]");
         }},
        {"empty float array", [] { return NodeDataValue(kArray, uint16_t(0)); }, DT::FloatArray, "[]", "",
         [](const NodeDataValue& v) { EXPECT_EQ(v.nbFloatArrayItems(), 0); }},
        {"float table", [] { return NodeDataValue(kTable, uint16_t(2), uint16_t(2)); }, DT::FloatTable,
         "[[1,2],[3,4]]", "", [](const NodeDataValue& v) {
             // 1024 cells is the most a table can hold, so this buffer is large enough for any of
             // them.
             float out[1024];
             ASSERT_TRUE(v.getFloatTableCopy(out));
             EXPECT_EQ(out[3], 4.f);
             EXPECT_EQ(v.asFloatTableString(), "[[1,2],[3,4]]");
         }},
        {"unknown", [] { return NodeDataValue(); }, DT::UnknownDt, "", "", [](const NodeDataValue&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        NodeDataValue v = c.make();
        EXPECT_EQ(v.type(), c.type);
        EXPECT_EQ(streamText(v), c.stream);
        EXPECT_EQ(v.toString(), c.stream);
        EXPECT_EQ(cText(v), c.ctext);
        c.check(v);
        NodeDataValue same = c.make();
        if (c.type != DT::UnknownDt) {
            EXPECT_TRUE(v == same);
            NodeDataValue copy(v);
            EXPECT_EQ(copy.type(), c.type);
            EXPECT_TRUE(copy == v);
            EXPECT_EQ(streamText(copy), c.stream);
        } else {
            // Two Unknown values are not equal, even though neither holds anything.
            EXPECT_FALSE(v == same);
        }
    }
}

TEST(NodeDataValue, FloatTextFollowsTheFormatAndNaN)
{
    NodeDataValue f(3.14159274f);
    // A DECIMALS_n format fixes the number of decimals and ignores the default of 2 passed along
    // with it. TALUNE uses the number passed, so 0 leaves just "3".
    EXPECT_EQ(cText(f, DECIMALS_1), "3,1");
    EXPECT_EQ(cText(f, DECIMALS_3), "3,142");
    EXPECT_EQ(cText(f, DECIMALS_5), "3,14159");
    EXPECT_EQ(cText(f, TALUNE, 0), "3");
    EXPECT_EQ(cText(NodeDataValue(std::nanf(""))), "nan");
    // Inputs on which two separate formatters could easily disagree: NaN of either sign, a number
    // with 39 digits before the point, a negative one that rounds to zero, and infinity.
    for (float x : {std::nanf(""), -std::nanf(""), 3.4e38f, -1e-30f, std::numeric_limits<float>::infinity()}) {
        NodeDataValue v(x);
        EXPECT_EQ(v.toString(), streamText(v)) << x;
    }
    char small[4];
    NodeDataValue s("abcdef");
    // Four bytes hold three characters and the terminator. The result counts what was written, not
    // the length of the full text.
    EXPECT_EQ(s.toCString(small, sizeof small, '.', TALUNE, 1), 3u);
    EXPECT_STREQ(small, "abc");
}

// A Double keeps what a float cannot (7 decimals at 180 degrees) and reads
// as a scalar wherever a Float does.
TEST_F(ValuesTest, DoubleKeepsItsPrecisionAndActsAsAScalar)
{
    NodeData group;
    group.setGroup("g");
    NodeDataValue& v = group["lon"];
    v.setDouble(179.9876543);
    EXPECT_EQ(v.type(), DataValue::Double);
    EXPECT_TRUE(v.isScalar());
    EXPECT_STREQ(DataValue::ValueTypeName(DataValue::Double), "Double");
    // Without this the text would use the default number of decimals and hide the precision under
    // test.
    v.getAdd()->setDevicePreferedDecimals(7);
    EXPECT_EQ(v.toString(), "179.9876543");
    EXPECT_EQ(streamText(v), "179.9876543");
    EXPECT_EQ(cText(v, DECIMALS_7), "179,9876543");
    EXPECT_EQ(cText(v, TALUNE, 3), "179,988");
    char tiny[8];
    // The full text needs 11 characters and a terminator, more than the 8 bytes here. A string
    // would be shortened, but a shortened number would read as a different one, so nothing is
    // written.
    EXPECT_EQ(v.toCString(tiny, sizeof tiny, '.', DECIMALS_7, 0), 0u); // never cut
    EXPECT_DOUBLE_EQ(v.asDouble(), 179.9876543);
    EXPECT_FLOAT_EQ(v.asFloat(), 179.9876543f);
    // Conversion to integer rounds, so 179.98 gives 180 and not 179.
    EXPECT_EQ(v.asInteger(), 180);

    // Compared at full precision; against a Float at the Float's.
    NodeDataValue near(179.9876544);
    EXPECT_EQ(near.type(), DataValue::Float); // plain doubles still narrow
    NodeDataValue exact;
    exact.setDouble(179.9876543);
    EXPECT_TRUE(v == exact);
    NodeDataValue above;
    // Floats near 180 lie about 0.000015 apart, so these two numbers, 0.0000001 apart, could not
    // be told apart if they were compared as floats.
    above.setDouble(179.9876544);
    EXPECT_TRUE(v < above);
    EXPECT_FALSE(v == above);
    EXPECT_TRUE(NodeDataValue(int32_t(179)) < v);

    // Arithmetic with a Double gives a Double.
    NodeDataValue sum(int32_t(1));
    // The left side starts as an Integer and has to change type, otherwise the decimals of v would
    // be lost.
    sum += v;
    EXPECT_EQ(sum.type(), DataValue::Double);
    EXPECT_DOUBLE_EQ(sum.asDouble(), 180.9876543);

    NodeDataValue copy(v);
    EXPECT_EQ(copy.type(), DataValue::Double);
    EXPECT_DOUBLE_EQ(copy.asDouble(), 179.9876543);
    v.setDouble(std::nan(""));
    EXPECT_EQ(cText(v), "nan");
}

// Each getter of the wrong type logs "<name><suffix>" and gives its neutral value.
TEST_F(ValuesTest, WrongTypeGettersLogAndGiveNeutralValues)
{
    NodeData group;
    group.setGroup("g");
    NodeDataValue& v = group["v"];
    // None of the getters in the table accepts a CAN frame, so this one value serves every row.
    v = can_frame{};
    struct Case {
        const char* suffix;
        std::function<bool()> neutral;
    } cases[] = {
        {" is not boolean", [&] { return v.asBoolean() == false; }},
        {" is not scalar", [&] { return v.asInteger() == 0; }},
        {" is not scalar", [&] { return std::isnan(v.asFloat()); }},
        {" is not string", [&] { return v.asString().empty(); }},
        {" is not timestamp", [&] { return v.asTimeStamp().tv_sec == 0 && v.asTimeStamp().tv_nsec == 0; }},
        {" is not opaque", [&] { char b[2048]; return !v.getOpaqueBufferCopy(b); }},
        {" is not float array", [&] { float b[1024]; return !v.getFloatArrayCopy(b); }},
        {" is not float table", [&] { float b[1024]; return !v.getFloatTableCopy(b); }},
        {" is not float array", [&] { return v.asFloatArrayString().empty(); }},
        {" is not float table", [&] { return v.asFloatTableString().empty(); }},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.suffix);
        Log << "case " << ++k << std::endl; // the logger drops a line equal to the previous one
        bool neutral = false;
        std::string log = logOf([&] { neutral = c.neutral(); });
        EXPECT_TRUE(neutral);
        // The log line starts with the full name, group and value joined by a dot, which is why v
        // lives in a named group.
        EXPECT_THAT(log, HasSubstr(std::string("g.v") + c.suffix));
    }
    // asCanFrame is the one getter the frame could not test, so v becomes a Float to make it fail
    // as well.
    v = 1.f;
    can_frame cf;
    EXPECT_THAT(logOf([&] { EXPECT_FALSE(v.asCanFrame(cf)); }), HasSubstr("g.v is not can_frame"));
    EXPECT_EQ(v.asCanFrameString(), "");
}

// Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3. NaN gives 0, and anything beyond
// the int32 range stops at the nearest limit, so 3e9 gives 2147483647. The last row, 2147483520,
// is the largest float below 2^31 and must come through unchanged.
TEST(NodeDataValue, FloatToIntegerRoundsAndSaturates)
{
    struct Case {
        float in;
        int32_t out;
    } cases[] = {
        {2.5f, 3},
        {-2.5f, -3},
        {2.49f, 2},
        {-0.4f, 0},
        {std::nanf(""), 0},
        {3e9f, std::numeric_limits<int32_t>::max()},
        {-3e9f, std::numeric_limits<int32_t>::min()},
        {std::numeric_limits<float>::infinity(), std::numeric_limits<int32_t>::max()},
        {-std::numeric_limits<float>::infinity(), std::numeric_limits<int32_t>::min()},
        {2147483520.f, 2147483520},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(NodeDataValue(c.in).asInteger(), c.out);
    }
}

TEST(NodeDataValue, OversizedWritesAreCut)
{
    std::string forty(40, 'x');
    NodeDataValue s(forty);
    // A string keeps at most 31 bytes, so 9 of the 40 characters are dropped.
    EXPECT_EQ(s.asString(), std::string(31, 'x'));

    std::vector<char> bytes(3000, 'b');
    NodeDataValue o(bytes.data(), uint16_t(bytes.size()));
    EXPECT_EQ(o.opaqueSize(), 2048);

    std::vector<float> items(2000, 1.f);
    NodeDataValue a(items.data(), uint16_t(items.size()));
    EXPECT_EQ(a.nbFloatArrayItems(), 1024);

    std::vector<float> cells(40 * 40);
    // Each cell holds its own index in the input, so a stored number tells which cell it was
    // copied from.
    for (size_t k = 0; k < cells.size(); ++k)
        cells[k] = float(k);
    NodeDataValue t(cells.data(), uint16_t(40), uint16_t(40));
    // The 40 columns are kept, and the 25 rows that fit in 1024 cells, taken
    // row by row from the start of the input.
    EXPECT_EQ(t.nbFloatTableMainItems(), 25);
    EXPECT_EQ(t.nbFloatTableSecondItems(), 40);
    // Cell 999 is the last one kept: row 24, column 39, and 24 * 40 + 39 = 999. Another value here
    // would mean the rows were shifted when the table was cut.
    EXPECT_EQ(t.floatTableData()[999], 999.f);
    // A polar of 20 speeds and 16 angle pairs fits whole.
    NodeDataValue polar(cells.data(), uint16_t(20), uint16_t(33));
    // 20 * 33 is 660 cells, below the limit of 1024, so neither dimension is cut.
    EXPECT_EQ(polar.nbFloatTableMainItems(), 20);
    EXPECT_EQ(polar.nbFloatTableSecondItems(), 33);
    std::vector<float> wide(100 * 100, 1.f);
    NodeDataValue w(wide.data(), uint16_t(3), uint16_t(100));
    EXPECT_EQ(w.nbFloatTableMainItems(), 3);
    // Columns have a limit of their own, 64, which applies even though 3 * 100 cells would fit in
    // 1024.
    EXPECT_EQ(w.nbFloatTableSecondItems(), 64);

    NodeDataValue zeroRows(cells.data(), uint16_t(0), uint16_t(3));
    // A row count of 0 is stored as one row of zeros. The input begins 0, 1, 2, so the text
    // [[0,0,0]] also shows that none of it was copied.
    EXPECT_EQ(zeroRows.nbFloatTableMainItems(), 1);
    EXPECT_EQ(zeroRows.asFloatTableString(), "[[0,0,0]]");
}

// A text over 31 bytes loses the UTF-8 character that straddles the limit
// whole: a lone lead byte would make every JSON form of the value invalid.
TEST(NodeDataValue, LongTextsAreCutAtAWholeCharacter)
{
    // The lengths are chosen so that a character of 4, 3 or 2 bytes placed after them ends at byte
    // 32, one past the limit: 28 + 4, 29 + 3 and 30 + 2.
    const std::string a28(28, 'a'), a29(29, 'a'), a30(30, 'a');
    struct Case {
        const char* label;
        std::string in;
        std::string kept;
    } cases[] = {
        {"2 bytes over 31", a30 + "\xC3\xA9", a30},
        {"3 bytes over 31", a29 + "\xE2\x82\xAC", a29},
        {"4 bytes over 31", a28 + "\xF0\x9D\x84\x9E", a28},
        {"2 bytes ending at 31", a29 + "\xC3\xA9", a29 + "\xC3\xA9"},
        {"accents", "M\xC3\xA9t\xC3\xA9o: brise thermique \xC3\xA0 Hy\xC3\xA8res",
         "M\xC3\xA9t\xC3\xA9o: brise thermique \xC3\xA0 Hy"},
        {"dash", "D\xC3\xA9part de la r\xC3\xA9gate \xC3\xA0 14h \xE2\x80\x94 vent",
         "D\xC3\xA9part de la r\xC3\xA9gate \xC3\xA0 14h "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(NodeDataValue(c.in).asString(), c.kept);
        // Assigning a C string over an existing Integer must cut the text in the same way as
        // constructing from a std::string.
        NodeDataValue assigned(int32_t(1));
        assigned = c.in.c_str();
        EXPECT_EQ(assigned.toString(), c.kept);
        EXPECT_EQ(streamText(assigned), c.kept);
    }

    // Appending keeps whole characters too.
    NodeDataValue full(a30);
    // The accented letter needs two bytes and only one is free. The "t" after it would fit, but
    // appending stops at the first character that does not, so nothing is added.
    full += NodeDataValue("\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(full.asString(), a30);
    NodeDataValue roomForOne(a29);
    // 29 + 2 fills the 31 bytes exactly, so the first letter is kept and the rest is dropped.
    roomForOne += NodeDataValue("\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(roomForOne.asString(), a29 + "\xC3\xA9");

    // So does a caller's buffer too small for the text.
    char small[4];
    NodeDataValue e("ab\xC3\xA9");
    // Three bytes are usable and "ab" takes two of them. The two-byte character does not fit in
    // the one left, so the text ends after two bytes.
    EXPECT_EQ(e.toCString(small, sizeof small, '.', TALUNE, 1), 2u);
    EXPECT_STREQ(small, "ab");
}

TEST(NodeDataValue, TypeChangesReleaseAndRemakeBuffers)
{
    // One value passes through types of very different storage size, from opaque to integer,
    // array, table, text and back, so contents left over from an earlier type would show up in a
    // later reading.
    NodeDataValue v(kBytes, uint16_t(sizeof kBytes));
    v = 5;
    EXPECT_EQ(v.asInteger(), 5);
    v.setFloatArray(kArray, 3);
    EXPECT_EQ(v.asFloatArrayString(), "[1.5,-2,0.125]");
    v.setFloatTable(kTable, 2, 2);
    EXPECT_EQ(v.asFloatTableString(), "[[1,2],[3,4]]");
    v = "text";
    EXPECT_EQ(v.asString(), "text");
    v.setOpaque(kBytes, 2);
    // Two bytes are written this time, so the text must not show the four from the first opaque
    // contents.
    EXPECT_EQ(streamText(v), "[41,01]: 'A.'");
}

TEST(NodeDataValue, Comparisons)
{
    NodeDataValue i3(int32_t(3)), f3(3.f), f35(3.5f), t(true), s1("abc"), s2("abd"), u;
    EXPECT_TRUE(i3 == f3);
    EXPECT_TRUE(i3 < f35);
    EXPECT_TRUE(f35 > i3);
    EXPECT_TRUE(i3 <= f3);
    EXPECT_TRUE(i3 >= f3);
    EXPECT_TRUE(s1 < s2);
    EXPECT_FALSE(s2 < s1);
    EXPECT_TRUE(s1 != s2);
    NodeDataValue nan1(std::nanf("")), nan2(std::nanf(""));
    // Two NaN values differ, as floats do, but a value compared with itself is equal even when it
    // holds NaN.
    EXPECT_FALSE(nan1 == nan2);
    EXPECT_TRUE(nan1 == nan1);

    std::string log = logOf([&] { EXPECT_FALSE(t == i3); });
    // The quotes are empty because a stand-alone value has no name to print.
    EXPECT_THAT(log, HasSubstr("Cannot perform == between Boolean '' and Integer null"));
    EXPECT_THAT(logOf([&] { EXPECT_FALSE(u < i3); }), HasSubstr("Cannot perform < with Unknown type: , null"));
    EXPECT_THAT(logOf([&] { EXPECT_FALSE(i3 < s1); }), HasSubstr("Cannot perform < between Scalar '' and String null"));
    EXPECT_THAT(logOf([&] { EXPECT_FALSE(s1 < i3); }), HasSubstr("Cannot perform < between String '' and Integer null"));
    EXPECT_THAT(logOf([&] { EXPECT_FALSE(t < t); }), HasSubstr("Cannot perform < on unsupported types"));
    // Unlike <, testing an Unknown value with == gives false without logging anything.
    EXPECT_EQ(logOf([&] { EXPECT_FALSE(u == i3); }), "");

    // 0 and -0 are equal as numbers, yet the two tables count as different, so tables are not
    // compared cell by cell as numbers.
    float a[] = {0.f}, b[] = {-0.f};
    EXPECT_FALSE(NodeDataValue(a, uint16_t(1), uint16_t(1)) == NodeDataValue(b, uint16_t(1), uint16_t(1)));
}

TEST(NodeDataValue, Arithmetic)
{
    struct Case {
        const char* label;
        NodeDataValue left;
        char op;
        NodeDataValue right;
        DT type;
        const char* text;
    };
    const int32_t max = std::numeric_limits<int32_t>::max();
    // Integer division drops the fraction towards zero, so 7/2 is 3 and -7/2 is -3. Division by
    // zero goes to the int32 limit with the sign of the left side, and 0/0 gives 0. 16777217 is
    // 2^24 + 1, which a float cannot hold, so its sum would be wrong if computed in float. An
    // Unknown left side takes the type of the right one, and a refused operation returns the left
    // side unchanged.
    Case cases[] = {
        {"7/2", NodeDataValue(int32_t(7)), '/', NodeDataValue(int32_t(2)), DT::Integer, "3"},
        {"-7/2", NodeDataValue(int32_t(-7)), '/', NodeDataValue(int32_t(2)), DT::Integer, "-3"},
        {"7/2.0", NodeDataValue(int32_t(7)), '/', NodeDataValue(2.f), DT::Float, "3.5"},
        {"5/0", NodeDataValue(int32_t(5)), '/', NodeDataValue(int32_t(0)), DT::Integer, "2147483647"},
        {"-5/0", NodeDataValue(int32_t(-5)), '/', NodeDataValue(int32_t(0)), DT::Integer, "-2147483648"},
        {"0/0", NodeDataValue(int32_t(0)), '/', NodeDataValue(int32_t(0)), DT::Integer, "0"},
        {"max+1 saturates", NodeDataValue(max), '+', NodeDataValue(int32_t(1)), DT::Integer, "2147483647"},
        {"large sums are exact", NodeDataValue(int32_t(16777217)), '+', NodeDataValue(int32_t(2)), DT::Integer,
         "16777219"},
        {"float keeps float", NodeDataValue(1.5f), '*', NodeDataValue(int32_t(2)), DT::Float, "3.0"},
        {"unknown takes float", NodeDataValue(), '+', NodeDataValue(2.5f), DT::Float, "2.5"},
        {"unknown takes string", NodeDataValue(), '+', NodeDataValue("ab"), DT::String, "ab"},
        {"string append", NodeDataValue("ab"), '+', NodeDataValue("cd"), DT::String, "abcd"},
        {"string append cut", NodeDataValue(std::string(30, 'a')), '+', NodeDataValue("bcdef"), DT::String,
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaab"},
        {"refused scalar and string", NodeDataValue(int32_t(1)), '-', NodeDataValue("x"), DT::Integer, "1"},
        {"refused string -", NodeDataValue("x"), '-', NodeDataValue("y"), DT::String, "x"},
        {"refused bool", NodeDataValue(true), '+', NodeDataValue(true), DT::Boolean, "true"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Starts as Unknown, so the assignment below takes over the type of the result.
        NodeDataValue r;
        switch (c.op) {
        case '+': r = c.left + c.right; break;
        case '-': r = c.left - c.right; break;
        case '*': r = c.left * c.right; break;
        default: r = c.left / c.right; break;
        }
        EXPECT_EQ(r.type(), c.type);
        EXPECT_EQ(streamText(r), c.text);
    }
    NodeDataValue i(int32_t(1));
    EXPECT_THAT(logOf([&] { i += NodeDataValue("s"); }), HasSubstr("Cannot perform += with scalar and String"));
    NodeDataValue s("s");
    EXPECT_THAT(logOf([&] { s *= NodeDataValue("t"); }), HasSubstr("Cannot perform '*=' on strings"));
    EXPECT_THAT(logOf([&] { s += NodeDataValue(1.f); }), HasSubstr("Cannot perform += with string and Float"));
    NodeDataValue b(true);
    // With a Boolean on the left, the type of the right side selects the message: a String gives
    // the one about strings, a Float the one about unsupported types.
    EXPECT_THAT(logOf([&] { b /= NodeDataValue("t"); }), HasSubstr("Cannot perform '/=' on strings"));
    EXPECT_THAT(logOf([&] { b /= NodeDataValue(1.f); }), HasSubstr("/= on unknown or unsupported types"));

    NodeDataValue n(int32_t(5));
    // Postfix ++ returns a copy made before the change, so before is 5 while n is already 6. The
    // prefix form returns the new value.
    NodeDataValue before = n++;
    EXPECT_EQ(before.asInteger(), 5);
    EXPECT_EQ(n.asInteger(), 6);
    EXPECT_EQ((--n).asInteger(), 5);
    n += n; // both sides the same value
    EXPECT_EQ(n.asInteger(), 10);
}

TEST(NodeDataValue, CopyTakesIdentifierAndUnitAndRefusesUnknown)
{
    NodeDataValue src(1.f);
    src.setVarId(7);
    src.setUnit(PhysicalUnit::METERS);
    NodeDataValue dst(int32_t(2));
    dst.setVarId(3);
    dst = src;
    // A value that already has an identifier keeps it on assignment and takes over the contents
    // and the unit. Copy construction starts without one, so fresh gets 7 from the source.
    EXPECT_EQ(dst.getVarId(), 3);
    EXPECT_EQ(dst.getUnit(), PhysicalUnit::METERS);
    NodeDataValue fresh(src);
    EXPECT_EQ(fresh.getVarId(), 7);
    EXPECT_EQ(fresh.getName(), "");

    NodeDataValue unknown;
    // Assigning an Unknown value over a known type is logged and ignored, so dst still holds 1.
    // Copy construction has nothing to protect, so there the result is simply Unknown.
    std::string log = logOf([&] { dst = unknown; });
    EXPECT_THAT(log, HasSubstr("Crashing an existing type with type Unknown is forbidden"));
    EXPECT_EQ(dst.asFloat(), 1.f);
    NodeDataValue fromUnknown(unknown);
    EXPECT_TRUE(fromUnknown.isUnknownType());
}

TEST(NodeDataValue, IsAngle)
{
    // Each of the degree units counts as an angle, but radians do not, so code that relies on
    // isAngle() can assume degrees.
    for (auto u : {PhysicalUnit::ANGULAR_DEGREES, PhysicalUnit::ANGULAR_DEGREES_180, PhysicalUnit::ANGULAR_DEGREES_360,
                   PhysicalUnit::ANGULAR_MAGNETIC_DEGREES, PhysicalUnit::ANGULAR_TRUE_DEGREES}) {
        NodeDataValue v(1.f);
        v.setUnit(u);
        EXPECT_TRUE(v.isAngle()) << u;
    }
    NodeDataValue r(1.f);
    r.setUnit(PhysicalUnit::RADIANS);
    EXPECT_FALSE(r.isAngle());
}

TEST_F(ValuesTest, ChangeMarks)
{
    NodeData group;
    group.setGroup("g");
    NodeDataValue& v = group["v"];
    VarId id = v.getVarId();
    // Creating the value leaves marks of its own, which would otherwise be counted in the first
    // step.
    drainMarks();
    using Ids = std::vector<uint32_t>;

    // The steps share v and run in order, each one starting from the type and contents left by the
    // one before. Moving or removing a row changes what the following rows should expect.
    struct Step {
        const char* label;
        std::function<void()> write;
        // Identifiers whose description changed, by a new type or by a copy that brings another
        // unit. Such a write does not appear in the other list as well.
        Ids vars;
        // Identifiers whose contents alone changed. Rewriting equal contents marks nothing, with
        // exceptions shown by the rows: NaN over NaN marks each time, and so does a text of 40
        // characters, although it is cut to the same 31 as before. Writing exactly those 31 marks
        // nothing. Arithmetic marks even when it adds 0.
        Ids values;
    } steps[] = {
        {"first int: type change", [&] { v = 4; }, {id}, {}},
        {"same int", [&] { v = 4; }, {}, {}},
        {"other int", [&] { v = 5; }, {}, {id}},
        {"float into int: type change", [&] { v = 5.f; }, {id}, {}},
        {"NaN", [&] { v = std::nanf(""); }, {}, {id}},
        {"NaN over NaN", [&] { v = std::nanf(""); }, {}, {id}},
        {"-0 after +0", [&] { v = 0.f; v = -0.f; }, {}, {id}},
        {"40 chars", [&] { v = std::string(40, 'x'); }, {id}, {}},
        {"40 chars again", [&] { v = std::string(40, 'x'); }, {}, {id}},
        {"31 chars equal", [&] { v = std::string(31, 'x'); }, {}, {}},
        {"table 0 rows", [&] { v.setFloatTable(kTable, 0, 2); }, {id}, {}},
        {"table 0 rows again", [&] { v.setFloatTable(kTable, 0, 2); }, {}, {id}},
        {"same table", [&] { v.setFloatTable(kTable, 2, 2); v.setFloatTable(kTable, 2, 2); }, {}, {id}},
        {"same opaque", [&] { v.setOpaque(kBytes, 4); drainMarks(); v.setOpaque(kBytes, 4); }, {}, {}},
        {"unit alone is no mark", [&] { v.setUnit(PhysicalUnit::METERS); }, {}, {}},
        {"copy of same contents, other unit", [&] {
             // Same bytes as v holds, so the unit is the only difference and the mark must come
             // from it.
             NodeDataValue o(kBytes, uint16_t(4));
             o.setUnit(PhysicalUnit::FEET);
             v = o;
         }, {id}, {}},
        {"arithmetic always marks the value", [&] { v = 1; drainMarks(); v += NodeDataValue(int32_t(0)); }, {}, {id}},
    };
    for (Step& s : steps) {
        SCOPED_TRACE(s.label);
        s.write();
        // Reading the marks also empties them, so the next step starts clean.
        Marks m = drainMarks();
        EXPECT_EQ(m.vars, s.vars);
        EXPECT_EQ(m.values, s.values);
    }
}

TEST_F(ValuesTest, ValuesThatAreNotLiveMarkNothing)
{
    NodeDataValue v;
    v.setVarId(12);
    // An identifier and a NodeDataValueAdd are both present here, so it is the missing live
    // declaration alone that keeps the writes silent.
    v.attachAdd(new NodeDataValueAdd(&v));
    v = 1;
    v = 2;
    v = "x";
    Marks m = drainMarks();
    EXPECT_TRUE(m.vars.empty());
    EXPECT_TRUE(m.values.empty());
    v.getAdd()->declareAsLiveData();
    // v held a String, so this is a type change and is listed under vars, not values.
    v = 3;
    EXPECT_EQ(drainMarks().vars, std::vector<uint32_t>{12});
}

TEST_F(ValuesTest, DecimalsComeFromValueThenDeviceThenDefault)
{
    NodeData group;
    group.setGroup("g");
    NodeDataValue& v = group["v"];
    v = 1.5f;
    NodeDataValueAdd* add = v.getAdd();
    // With false the answer is the value's own setting, where -1 means none. With true the default
    // of one decimal is filled in.
    EXPECT_EQ(add->getDecimalsDisplay(false), -1);
    EXPECT_EQ(add->getDecimalsDisplay(true), 1);
    EXPECT_EQ(streamText(v), "1.5");
    add->setDevicePreferedDecimals(2);
    EXPECT_EQ(streamText(v), "1.50");
    add->setDecimalsDisplay(3);
    EXPECT_EQ(streamText(v), "1.500");
    // The value's own setting of 3 wins over the 2 preferred by the device. Both are put back to
    // -1 below so that the default can show.
    EXPECT_EQ(add->getDecimalsDisplay(false), 3);
    add->setDecimalsDisplay(-1);
    add->setDevicePreferedDecimals(-1);
    // The default is shared, so it also reaches the stand-alone value two lines below. With no
    // decimals, 1.5 and 2.25 both print as "2".
    Decimals::setDefaultDecDisplay(0);
    EXPECT_EQ(streamText(v), "2");
    EXPECT_EQ(streamText(NodeDataValue(2.25f)), "2");

    v.setUnit(PhysicalUnit::NAUTICAL_KNOTS);
    // Log adds the unit symbol after the number, while a plain stream prints the number alone.
    EXPECT_THAT(logOf([&] { Log << v << std::endl; }), HasSubstr("2 kn"));
    std::ostringstream os;
    // Printing a value sets its own precision on the stream and must restore the caller's, or 1/3
    // would not come out with nine digits.
    os << std::setprecision(9) << v << ' ' << 1.0 / 3;
    EXPECT_EQ(os.str(), "2 0.333333333");
}

TEST_F(ValuesTest, JsonForms)
{
    NodeData a, b, c;
    a.setGroup("a");
    b.setGroup("b");
    c.setGroup("c");
    // Five values take identifiers 0 to 4, so that "speed" gets 5. With c as the third group,
    // numbered 2, both halves of the combined id below are non-zero.
    for (const char* name : {"v0", "v1", "v2", "v3", "v4"})
        c[name] = 0;
    NodeDataValue& v = c["speed"];
    v = 12.25f;
    v.setUnit(PhysicalUnit::NAUTICAL_KNOTS);
    ASSERT_EQ(c.getGroupId(), 2);
    ASSERT_EQ(v.getVarId(), 5);
    EXPECT_EQ(v.getName(), "c.speed");

    Json::Value value = v.valueToJson();
    // The group identifier sits above the lower 16 bits and the value identifier within them: 2 *
    // 65536 + 5 = 131077.
    EXPECT_EQ(value["id"].asUInt(), 131077u);
    EXPECT_EQ(value["value"].asString(), "12.2");

    Json::Value summary = v.toJson(true);
    EXPECT_EQ(summary["name"].asString(), "speed");
    EXPECT_EQ(summary["group"].asString(), "c");
    EXPECT_EQ(summary["type"].asUInt(), 3u);
    // The short form describes the value without its contents. Readers get those from valueToJson.
    EXPECT_FALSE(summary.isMember("value"));
    EXPECT_FALSE(summary.isMember("nodeId"));

    ValuePersistentInfo info;
    info.setAlias("SOG");
    info.enableMinMax(true);
    v.getAdd()->updateValuePersistentInfo(info);
    // Recording was switched on just before, so these two writes set the extrema exported below.
    v = 10.f;
    v = 14.f;
    Json::Value full = v.toJson(false);
    EXPECT_EQ(full["unit"].asUInt(), 1u);
    EXPECT_EQ(full["unitSym"].asString(), "kn");
    EXPECT_EQ(full["alias"].asString(), "SOG");
    EXPECT_EQ(full["decimalsDisplay"].asInt(), -1);
    EXPECT_EQ(full["digits"].asInt(), -1);
    EXPECT_TRUE(full["enableMinMax"].asBool());
    EXPECT_EQ(full["min"].asString(), "10.0");
    EXPECT_EQ(full["max"].asString(), "14.0");
    // Settings that were never made are left out of the object, whereas the alarm state is present
    // even when it is false.
    EXPECT_FALSE(full.isMember("userMin"));
    EXPECT_FALSE(full.isMember("alarmSettings"));
    EXPECT_FALSE(full["onAlarm"].asBool());

    // A value outside any group has neither an identifier nor a NodeDataValueAdd, so both JSON
    // forms are null.
    EXPECT_TRUE(NodeDataValue(1.f).toJson(false).isNull());
    EXPECT_TRUE(NodeDataValue(1.f).valueToJson().isNull());
}

TEST_F(ValuesTest, Extrema)
{
    NodeData group;
    group.setGroup("g");
    NodeDataValue& v = group["v"];
    v = 5;
    Json::Value j;
    EXPECT_FALSE(v.getAdd()->getExtrema(j)); // switch off
    ValuePersistentInfo info;
    info.enableMinMax(true);
    v.getAdd()->updateValuePersistentInfo(info);
    // Rises and falls, so that both extremes are replaced along the way: the maximum goes to 9 and
    // the minimum to -4, and the final 7 changes neither.
    for (int x : {3, 9, -4, 7})
        v = x;
    // NaN must not disturb the recorded extremes, even though this write also changes the type
    // from Integer to Float.
    v = std::nanf("");
    EXPECT_EQ(v.getAdd()->getMin(), -4.f);
    EXPECT_EQ(v.getAdd()->getMax(), 9.f);
    v = 2;
    drainMarks();
    // A reset starts again from the current value, 2, and marks the variable once. The marks were
    // drained just before, so the write of 2 is not counted.
    v.getAdd()->resetAndNotifyExtrema();
    EXPECT_EQ(v.getAdd()->getMin(), 2.f);
    EXPECT_EQ(v.getAdd()->getMax(), 2.f);
    EXPECT_EQ(drainMarks().vars.size(), 1u);
    v = std::numeric_limits<float>::infinity();
    v.getAdd()->resetAndNotifyExtrema();
    // Infinity is a valid maximum but also stands for "no minimum yet". After this reset the JSON
    // therefore has "max" as "inf" and no "min".
    EXPECT_TRUE(v.getAdd()->getMax() > 3e38f);
    EXPECT_TRUE(v.getAdd()->getMin() > 3e38f); // +inf: nothing recorded
    Json::Value e;
    ASSERT_TRUE(v.getAdd()->getExtrema(e));
    EXPECT_FALSE(e.isMember("min"));
    EXPECT_EQ(e["max"].asString(), "inf");
    v = "text";
    Json::Value none;
    // Recording is still switched on, but a text has no extremes, so nothing is reported.
    EXPECT_FALSE(v.getAdd()->getExtrema(none));
}
