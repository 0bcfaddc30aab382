/*
 * Exercises the values a node exposes for user control: booleans, scalars, strings and tables. A
 * holder node declares a value, which takes its initial or saved setting, and setVal or the step
 * calls then change it within its rules. An accepted change marks the value's identifier in a
 * process-wide changed set and, once deployment is done, can write the node's settings to the
 * configuration. Because identifiers, the lookup index and the changed set are shared by the whole
 * process, tests delete their values and drain the set before relying on it.
 */
#include "nodes/UcDataValue.h"

#include "Configuration.h"
#include "ThreadPeon.h"
#include "nodes/Deployer.h"
#include "nodes/UcDataValueHolder.h"
#include "tests/common/support/StderrCapture.h"
#include "tests/common/support/TestSupport.h"
#include "utils/Bitfield.h"
#include "tests/common/support/JsonText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <json/json.h>
#include <memory>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using testsupport::StderrCapture;
using testsupport::TempDir;

namespace {

// Smallest holder the tests need: a name, an owner id derived from it, which appears as "nodeId"
// in the JSON, and a record of refused declarations.
class TestNode : public UcDataValueHolder
{
public:
    explicit TestNode(std::string name) : m_name(std::move(name)) {}
    std::string getName() const override { return m_name; }
    std::string getUcOwnerId() const override { return "id-" + m_name; }
    void onUcDeclarationRefused(const std::string& reason) override { refusals.push_back(reason); }
    // Public so that a test can count the refusals; one entry is added for each reported refusal.
    std::vector<std::string> refusals;

private:
    std::string m_name;
};

// A reference to the parser function under a shorter name; calls go straight to parseJson.
inline constexpr auto& parseText = testsupport::parseJson;

// Builds a pick list of whole numbers in the given order, labelled "v" plus the number, so 5
// becomes "v5". The order matters where a test expects the first entry to be chosen.
PredefValues intList(std::initializer_list<int> values)
{
    PredefValues l;
    for (int v : values)
        l.add("v" + std::to_string(v), int32_t(v));
    return l;
}

// All entries share the label "f", so tests using this list tell entries apart by value alone.
PredefValues floatList(std::initializer_list<float> values)
{
    PredefValues l;
    for (float v : values)
        l.add("f", v);
    return l;
}

} // namespace

// Integer scalar: bounds, rounding to the step, refusals.
TEST(UcDataValue, IntegerRequests)
{
    // "result" is what setVal returns and "after" is the value then held. False covers two
    // outcomes: a request out of bounds, and one that rounds back to the current value without
    // being equal to it.
    struct Case {
        int min, max, step, start, request;
        bool result;
        int after;
    };
    // The first row works out as 10/3 = 3.33, rounded to 3 steps, giving 9. In the row with -3,
    // -3/2 = -1.5 becomes -2 steps, giving -4.
    const Case cases[] = {
        {0, 10, 3, 0, 10, true, 9},   // rounds to the step grid
        {0, 10, 3, 0, 11, false, 0},  // above the maximum
        {0, 10, 3, 0, -1, false, 0},  // below the minimum
        {0, 10, 3, 0, 1, false, 0},   // rounds to the current value
        {0, 10, 3, 0, 0, true, 0},    // equal to the current value
        {0, 10, 3, 0, 5, true, 6},    // 5/3 rounds to 2
        {-9, 9, 2, 0, -3, true, -4},  // negative half rounds away from zero
        {0, 100, 1, 5, 100, true, 100},
    };
    TestNode node("n");
    for (const Case& c : cases) {
        SCOPED_TRACE("request " + std::to_string(c.request) + " step " + std::to_string(c.step));
        // The caller owns the returned value. Held inside the loop, it is deleted at the end of
        // each round, which frees its place in the node before the next declaration.
        std::unique_ptr<ScalarUcDataValue> v(
            node.declareScalarUcDataValue("i", false, c.start, c.min, c.max, c.step, PredefValues()));
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->setVal(c.request), c.result);
        EXPECT_EQ(v->asInteger(), c.after);
        EXPECT_FLOAT_EQ(v->asFloat(), float(c.after));
    }
}

TEST(UcDataValue, FloatRequests)
{
    struct Case {
        uint8_t decimals;
        float min, max, step, start, request;
        bool result;
        float after;
    };
    // Grid example: 2.3/0.5 = 4.6 rounds to 5 steps, so 2.5. A request of 2.6 gives 5.2 and also
    // lands on 2.5, but at one decimal 2.6 differs from the current 2.5, so it returns false; 2.52
    // reads as 2.5 at one decimal and returns true.
    const Case cases[] = {
        {2, 0, 1, 0.01f, 0, 1.004f, true, 1.0f},    // clamps to the maximum within the decimals
        {2, 0, 1, 0.01f, 0, 1.01f, false, 0.0f},    // beyond the maximum
        {2, 0, 1, 0.01f, 0, -0.004f, true, 0.0f},   // clamps to the minimum = current: equal within decimals
        {2, 0, 1, 0.01f, 1, 1.004f, true, 1.0f},    // clamped target is current, request equal within decimals
        {1, 0, 10, 0.5f, 0, 2.3f, true, 2.5f},      // rounds to the step grid
        {1, 0, 10, 0.5f, 2.5f, 2.6f, false, 2.5f},  // rounds back to the current value
        {1, 0, 10, 0.5f, 2.5f, 2.52f, true, 2.5f},  // equal within the decimals
    };
    TestNode node("n");
    for (const Case& c : cases) {
        SCOPED_TRACE("request " + std::to_string(c.request));
        // The float form takes the number of decimals before the initial value; the integer form
        // has no such argument.
        std::unique_ptr<ScalarUcDataValue> v(node.declareScalarUcDataValue("f", false, c.decimals, c.start, c.min,
                                                                           c.max, c.step, PredefValues()));
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->setVal(c.request), c.result);
        // Multiples of steps such as 0.01 are not exact in binary, hence a tolerance instead of
        // equality.
        EXPECT_NEAR(v->asFloat(), c.after, 1e-5);
    }
}

// With a pick list the nearest entry decides, not the step grid: 7 is 2 away from 5 and 3 away
// from 10, so it becomes 5.
TEST(UcDataValue, PickListSnapsToNearestEntry)
{
    TestNode node("n");
    std::unique_ptr<ScalarUcDataValue> i(node.declareScalarUcDataValue("i", false, 0, 0, 10, 1, intList({0, 5, 10})));
    ASSERT_NE(i, nullptr);
    EXPECT_TRUE(i->setVal(7));
    EXPECT_EQ(i->asInteger(), 5);
    // Makes 0 the current entry, which the refusal of 2 on the next line depends on.
    EXPECT_TRUE(i->setVal(0));
    EXPECT_FALSE(i->setVal(2)); // nearest is the current entry, request differs
    EXPECT_EQ(i->asInteger(), 0);
    EXPECT_TRUE(i->setVal(8));
    EXPECT_EQ(i->asInteger(), 10);
    EXPECT_TRUE(i->setVal(7));
    EXPECT_EQ(i->asInteger(), 5);

    // The initial value snaps to the list; ties go to the earlier entry.
    std::unique_ptr<ScalarUcDataValue> f(
        node.declareScalarUcDataValue("f", false, 2, 0.7f, 0, 1, 0.1f, floatList({0.25f, 0.75f})));
    // 0.7 is 0.45 from the first entry and 0.05 from the second.
    EXPECT_FLOAT_EQ(f->asFloat(), 0.75f);
    // 0.5 lies exactly 0.25 from both entries, and these numbers are exact in binary, so this is a
    // true tie.
    EXPECT_TRUE(f->setVal(0.5f));
    EXPECT_FLOAT_EQ(f->asFloat(), 0.25f);
    EXPECT_FALSE(f->setVal(0.3f)); // nearest is the current entry, request differs
    EXPECT_TRUE(f->setVal(0.254f)); // equal within the decimals
}

TEST(UcDataValue, Stepping)
{
    TestNode node("n");
    std::unique_ptr<ScalarUcDataValue> list(
        node.declareScalarUcDataValue("l", false, 10, 0, 10, 1, intList({0, 5, 10})));
    // The value starts on the last entry. With a list, a step moves to the neighbouring entry
    // whatever the step size, so 10 goes to 5 and then to 0.
    EXPECT_FALSE(list->canStepPlus());
    EXPECT_FALSE(list->stepPlus());
    EXPECT_TRUE(list->stepMinus());
    EXPECT_EQ(list->asInteger(), 5);
    EXPECT_TRUE(list->stepMinus());
    EXPECT_FALSE(list->canStepMinus());

    // 0.1 below the maximum with a step of 0.1 and one decimal: equal within the decimals.
    std::unique_ptr<ScalarUcDataValue> f(node.declareScalarUcDataValue("f", false, 1, 0.9f, 0, 1, 0.1f, PredefValues()));
    EXPECT_TRUE(f->canStepPlus());
    EXPECT_TRUE(f->stepPlus());
    EXPECT_NEAR(f->asFloat(), 1.0f, 1e-5);
    // The value now sits at the maximum, so a further step is refused and not clamped.
    EXPECT_FALSE(f->stepPlus());

    std::unique_ptr<ScalarUcDataValue> i(node.declareScalarUcDataValue("i", false, 2, 0, 10, 3, PredefValues()));
    EXPECT_FALSE(i->canStepMinus()); // 2 - 0 < 3
    // Steps add to the current value: 2, 5, 8. The next would be 11, above the maximum of 10.
    EXPECT_TRUE(i->stepPlus());
    EXPECT_TRUE(i->stepPlus());
    EXPECT_EQ(i->asInteger(), 8); // no snapping to the grid
    EXPECT_FALSE(i->stepPlus());

    // A boolean has nothing to step through, so both directions report false.
    std::unique_ptr<BooleanUcDataValue> b(node.declareBooleanUcDataValue("b", false, false));
    EXPECT_FALSE(b->canStepPlus());
    EXPECT_FALSE(b->stepMinus());
}

TEST(UcDataValue, UpdatePredefValuesKeepsOrMovesSelection)
{
    TestNode node("n");
    // The initial 7 is not in the list and snaps to 5, the nearer of 3 and 5. The unsnapped 7 is
    // kept for later, as the empty list below shows.
    std::unique_ptr<ScalarUcDataValue> v(node.declareScalarUcDataValue("l", false, 7, 0, 49, 1, intList({3, 5})));
    EXPECT_EQ(v->asInteger(), 5);
    EXPECT_TRUE(v->updatePredefValues(intList({1, 5, 9})));
    EXPECT_EQ(v->asInteger(), 5); // still an entry
    EXPECT_TRUE(v->updatePredefValues(intList({2, 4})));
    // Once the selected entry is gone the first entry is taken, not the nearest: from 5 the
    // nearest would have been 4.
    EXPECT_EQ(v->asInteger(), 2); // first new entry
    EXPECT_TRUE(v->updatePredefValues(PredefValues()));
    // Without a list to snap to, the declared 7 comes back, not the 5 chosen at declaration.
    EXPECT_EQ(v->asInteger(), 7); // initial value
    EXPECT_FALSE(v->setVal(3));   // an empty list selects nothing

    std::unique_ptr<StringUcDataValue> s(node.declareStringUcDataValue("s", "x", false));
    // Pick lists belong to scalars; a string value refuses one.
    EXPECT_FALSE(s->updatePredefValues(intList({1})));
}

TEST(UcDataValue, StringAndBoolean)
{
    TestNode node("n");
    // Strings are held up to 31 bytes. Longer text is shortened and still accepted, so setVal
    // returning true does not mean the whole text was kept.
    std::unique_ptr<StringUcDataValue> s(node.declareStringUcDataValue("s", std::string(40, 'a'), false));
    EXPECT_EQ(s->asString(), std::string(31, 'a'));
    EXPECT_TRUE(s->setVal(std::string(40, 'b') + "tail"));
    EXPECT_EQ(s->asString(), std::string(31, 'b'));
    // A character straddling the 31-byte limit is left out whole.
    const std::string a30(30, 'a');
    // 30 letters plus a two-byte character make 32 bytes. A plain cut at 31 would keep half of
    // that character, so the text ends at 30.
    std::unique_ptr<StringUcDataValue> accent(node.declareStringUcDataValue("accent", a30 + "\xC3\xA9", false));
    EXPECT_EQ(accent->asString(), a30);
    // 29 bytes plus a three-byte character again make 32, and all three bytes are dropped.
    EXPECT_TRUE(accent->setVal(std::string(29, 'b') + "\xE2\x82\xAC"));
    EXPECT_EQ(accent->asString(), std::string(29, 'b'));
    // 29 plus 2 bytes is exactly 31, so this one fits.
    EXPECT_TRUE(accent->setVal(std::string(29, 'c') + "\xC3\xA9"));
    EXPECT_EQ(accent->asString(), std::string(29, 'c') + "\xC3\xA9");
    // The explicit std::string matters: a bare literal is a pointer, which C++ converts to bool in
    // preference to a std::string, so the boolean overload would be called.
    EXPECT_TRUE(s->setVal(std::string("")));
    EXPECT_EQ(s->asString(), "");
    EXPECT_FALSE(s->setVal(true));
    EXPECT_FALSE(s->setVal(3));
    EXPECT_FALSE(s->setVal(3.0f));

    std::unique_ptr<BooleanUcDataValue> b(node.declareBooleanUcDataValue("b", true, false));
    EXPECT_TRUE(b->asBoolean());
    EXPECT_TRUE(b->setVal(false));
    EXPECT_FALSE(b->asBoolean());
    // Text is not converted to a boolean, even when it spells one.
    EXPECT_FALSE(b->setVal(std::string("true")));
}

// Reading a value as another kind must not fail hard: it logs a line and returns false, 0, NaN or
// an empty text, according to the type asked for.
TEST(UcDataValue, WrongKindReadsLogAndGiveNeutralValues)
{
    TestNode node("n");
    std::unique_ptr<StringUcDataValue> s(node.declareStringUcDataValue("texty", "x", false));
    std::unique_ptr<BooleanUcDataValue> b(node.declareBooleanUcDataValue("flag", true, false));
    StderrCapture cap;
    EXPECT_FALSE(s->asBoolean());
    EXPECT_EQ(s->asInteger(), 0);
    EXPECT_TRUE(std::isnan(b->asFloat()));
    EXPECT_EQ(b->asString(), "");
    EXPECT_EQ(b->asFloatTableString(), "");
    // Filled with 7 beforehand to show that a refused table read leaves the caller's buffer as it
    // was.
    float table[4] = {7, 7, 7, 7};
    s->asFloatTable(table);
    EXPECT_EQ(table[0], 7.0f);
    cap.restore();
    std::string log = cap.text();
    // The lines are matched literally, including the two spaces in the last one, so rewording a
    // message means changing it here too.
    for (const char* line : {"texty is not boolean", "texty is not scalar", "flag is not scalar", "flag is not string",
                             "flag is not float table", "texty  is not float table"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// The table text grammar: accepted texts with their size and output, refused
// texts that leave the former table in place.
TEST(UcDataValue, TableTextGrammar)
{
    // "rows" and "columns" count only for accepted texts. A null "out" means that the size alone
    // is checked, not the text read back.
    struct Case {
        const char* text;
        bool ok;
        int rows, columns;
        const char* out;
    };
    // Builds a flat list counting from 0: row(3) is "[0,1,2]". Needs n of at least 1, since the
    // closing bracket comes with the last number.
    auto row = [](int n) {
        std::string r = "[";
        for (int k = 0; k < n; ++k)
            r += std::to_string(k) + (k < n - 1 ? "," : "]");
        return r;
    };
    // Repeats the same row to make a nested table: rows(2, 2) is "[[0,1],[0,1]]".
    auto rows = [&](int nbRows, int n) {
        std::string t = "[";
        for (int k = 0; k < nbRows; ++k)
            t += std::string(k ? "," : "") + row(n);
        return t + "]";
    };
    // The cases store pointers into these strings, so they must be named objects that live as long
    // as the table of cases; temporaries would leave the pointers dangling.
    const std::string row80 = row(80), row128 = row(128), rows65 = rows(65, 1);
    const std::string polar = rows(20, 33), tooTall = rows(40, 33);
    // A flat list is one row until it passes 64 values: 128 numbers split into two rows of 64. The
    // cell limit works on whole rows: 33 columns fit 31 times into 1024 (1023 cells), so the
    // remaining 9 of the 40 rows are dropped, while 20 rows need just 660 cells.
    const Case cases[] = {
        {"[1,2,3]", true, 1, 3, "[[1,2,3]]"},
        {"[[1,2],[3,4]]", true, 2, 2, "[[1,2],[3,4]]"},
        {"[[1.5, -2e3], [0.125, 7]]", true, 2, 2, "[[1.5,-2000],[0.125,7]]"},
        {"[]", true, 1, 0, "[[]]"},
        {"[[]]", true, 1, 0, "[[]]"},
        {"", true, 1, 0, "[[]]"},
        {"[[0.1,1e-07]]", true, 1, 2, "[[0.1,1e-07]]"},
        {"[[3.14159265]]", true, 1, 1, "[[3.1415927]]"}, // more digits only where 6 would lose the value
        {row128.c_str(), true, 2, 64, nullptr}, // a 65th value starts the next row
        {rows65.c_str(), true, 64, 1, nullptr},  // rows after the 64th are ignored
        {polar.c_str(), true, 20, 33, nullptr},  // the widest polar table
        {tooTall.c_str(), true, 31, 33, nullptr}, // rows beyond 1024 cells are ignored
        {"[[1,2],[3]]", false, 0, 0, nullptr},  // uneven rows
        {row80.c_str(), false, 0, 0, nullptr},  // 64 then 16: uneven
        {"[1,2", false, 0, 0, nullptr},
        {"[1,,2]", false, 0, 0, nullptr},
        {"[1;2]", false, 0, 0, nullptr},
        {"[a,b]", false, 0, 0, nullptr},
        {"[[1,2],3]", false, 0, 0, nullptr},
        {"[[1,2]] [", true, 1, 2, "[[1,2]]"}, // the table ends at its closing bracket
        {"[[1,2],[]]", false, 0, 0, nullptr},
        {"[[1],[2],", false, 0, 0, nullptr},
        {"[1,2]x", false, 0, 0, nullptr},
    };
    TestNode node("n");
    const float initial[] = {9, 8, 7, 6, 5, 4};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Each case starts from a fresh 2 by 3 table, so a refused text has known contents that
        // must survive.
        std::unique_ptr<TableUcDataValue> t(node.declareTableUcDataValue("t", false, initial, 2, 3));
        ASSERT_NE(t, nullptr);
        Bitfield drain(UcDataValue::MAX_UC_VALUES);
        // Declaring a value already marks it as changed. Without this drain, a refused text would
        // look as if it had changed the table.
        UcDataValue::getAndResetUCVarsBF(drain);
        EXPECT_EQ(t->setVal(std::string(c.text)), c.ok);
        Bitfield changed(UcDataValue::MAX_UC_VALUES);
        UcDataValue::getAndResetUCVarsBF(changed);
        // The changed bit must follow the outcome: set for an accepted text, clear for a refused
        // one.
        EXPECT_EQ(changed.get(t->getId()), c.ok);
        if (c.ok) {
            EXPECT_EQ(t->getMainLen(), c.rows);
            EXPECT_EQ(t->getSecondLen(), c.columns);
            if (c.out) {
                EXPECT_EQ(t->asFloatTableString(), c.out);
            }
        } else {
            EXPECT_EQ(t->getMainLen(), 2);
            EXPECT_EQ(t->getSecondLen(), 3);
            EXPECT_EQ(t->asFloatTableString(), "[[9,8,7],[6,5,4]]");
        }
    }

    // A table may be declared without data, using a null pointer and zero sizes.
    std::unique_ptr<TableUcDataValue> t(node.declareTableUcDataValue("t", false, nullptr, 0, 0));
    ASSERT_TRUE(t->setVal(row128));
    // asFloatTable is given no buffer length, so the buffer has room for the largest table, 1024
    // cells.
    float out[1024] = {};
    t->asFloatTable(out);
    EXPECT_EQ(out[0], 0.0f);
    // Rows follow one another in the buffer: with 64 columns, the first cell of the second row is
    // at 1 * 64 + 0.
    EXPECT_EQ(out[64], 64.0f);
    EXPECT_EQ(out[127], 127.0f);
}

TEST(UcDataValue, DashboardJson)
{
    TestNode node("wind");
    PredefValues list;
    list.add("low", 0.25f);
    list.add(std::string(80, 'L'), 0.75f);
    // The initial 0.7 snaps to the entry 0.75, the last one. That is why the value below reads 0.8
    // and stepping up is reported as impossible.
    std::unique_ptr<ScalarUcDataValue> f(node.declareScalarUcDataValue("gain", false, 1, 0.7f, 0, 1, 0.1f, list));
    Json::Value j = f->toJson(false);
    EXPECT_EQ(j["id"].asUInt(), f->getId());
    EXPECT_EQ(j["name"].asString(), "gain");
    EXPECT_EQ(j["node"].asString(), "wind");
    EXPECT_EQ(j["nodeId"].asString(), "id-wind");
    EXPECT_EQ(j["type"].asUInt(), 3u);
    EXPECT_EQ(j["decimals"].asUInt(), 1u);
    EXPECT_DOUBLE_EQ(j["value"].asDouble(), 0.8); // 0.75 rounded to one decimal
    EXPECT_DOUBLE_EQ(j["step"].asDouble(), 0.1);
    EXPECT_FALSE(j["canstepplus"].asBool());
    EXPECT_TRUE(j["canstepminus"].asBool());
    ASSERT_EQ(j["predefined_values"].size(), 2u);
    // The label of 80 letters is cut to 63.
    EXPECT_EQ(j["predefined_values"][1]["label"].asString(), std::string(63, 'L'));
    // 0.25 goes out as 0.3: entries are rounded to the value's decimals like the value itself,
    // halves going up here.
    EXPECT_DOUBLE_EQ(j["predefined_values"][0]["value"].asDouble(), 0.3);

    // With true, the JSON leaves out the current value and the decimals.
    Json::Value s = f->toJson(true);
    EXPECT_FALSE(s.isMember("value"));
    EXPECT_FALSE(s.isMember("decimals"));

    std::unique_ptr<ScalarUcDataValue> i(node.declareScalarUcDataValue("n", false, 4, 0, 10, 2, PredefValues()));
    Json::Value ji = i->toJson(false);
    EXPECT_EQ(ji["value"].asInt(), 4);
    EXPECT_EQ(ji["max"].asInt(), 10);
    // Without a pick list the member is absent, not an empty array.
    EXPECT_FALSE(ji.isMember("predefined_values"));

    EXPECT_EQ(UcDataValueHolder::getUcDataValue(i->getId()), i.get());
    EXPECT_EQ(UcDataValueHolder::getUcDataValueJson(i->getId(), true)["name"].asString(), "n");
    EXPECT_TRUE(UcDataValueHolder::getUcDataValueJson(1999, true).isArray());
    // Counts the values alive in the whole process, here f and i. A value left over from another
    // test would break it.
    EXPECT_EQ(UcDataValueHolder::getUcDataValueJson(false).size(), 2u);
    // The id is copied first because the value cannot be asked for it after the reset.
    UcDataValueId gone = i->getId();
    i.reset();
    EXPECT_EQ(UcDataValueHolder::getUcDataValue(gone), nullptr); // a deleted value leaves the index
    // 2000 is one past the highest identifier, and the lookup answers null for it too.
    EXPECT_EQ(UcDataValueHolder::getUcDataValue(2000), nullptr);
}

// More than 64 values in one node, a step of 0, and identifiers beyond 1999
// are refused instead of overflowing or sharing an identifier.
TEST(UcDataValue, DeclarationLimits)
{
    // Identifiers are handed out process-wide and this test takes them all:
    // they are given back once its values are gone, for the next test.
    struct IdsBack {
        // Declared before the node and the values, so it is destroyed after them. Being a
        // destructor, it also runs when an ASSERT leaves the test early.
        ~IdsBack() { UcDataValue::resetIds(); }
    } idsBack;
    TestNode node("n");
    std::vector<std::unique_ptr<BooleanUcDataValue>> values;
    for (int k = 0; k < 64; ++k)
        values.emplace_back(node.declareBooleanUcDataValue("b" + std::to_string(k), false, false));
    for (auto& v : values)
        ASSERT_NE(v, nullptr);
    StderrCapture cap;
    // The 65th value of the node: the result is null and the node is told, as for the three
    // refused steps that follow.
    EXPECT_EQ(node.declareBooleanUcDataValue("b64", false, false), nullptr);
    EXPECT_EQ(node.declareScalarUcDataValue("z", false, 0, 0, 10, 0, PredefValues()), nullptr);
    EXPECT_EQ(node.declareScalarUcDataValue("zf", false, 1, 0.0f, 0.0f, 1.0f, 0.0f, PredefValues()), nullptr);
    EXPECT_EQ(node.declareScalarUcDataValue("nanf", false, 1, 0.0f, 0.0f, 1.0f, NAN, PredefValues()), nullptr);
    // Refused declarations take no place in the node, but each of the four was reported to it.
    EXPECT_EQ(node.getNbUcDataValue(), 64);
    EXPECT_EQ(node.refusals.size(), 4u);
    EXPECT_EQ(node.getUcNodeDatJsonForConf().size(), 64u);

    // A pick list needs no step.
    values.pop_back();
    // The pop above freed one of the 64 places, so this declaration tests the step of 0 and not
    // the node limit.
    std::unique_ptr<ScalarUcDataValue> list(node.declareScalarUcDataValue("l", false, 0, 0, 5, 0, intList({0, 5})));
    EXPECT_NE(list, nullptr);

    std::vector<std::unique_ptr<TestNode>> nodes;
    std::vector<std::unique_ptr<BooleanUcDataValue>> more;
    // Uses up the remaining identifiers, opening a new node after every 64 values because of the
    // limit per node. The null check inside also ends the loop: a failed declaration would not
    // raise the count, and the loop would not finish.
    while (UcDataValue::getNbUcVariables() < UcDataValue::MAX_UC_VALUES) {
        if (nodes.empty() || nodes.back()->getNbUcDataValue() == 64)
            nodes.emplace_back(new TestNode("m" + std::to_string(nodes.size())));
        more.emplace_back(nodes.back()->declareBooleanUcDataValue("x", false, false));
        ASSERT_NE(more.back(), nullptr);
    }
    EXPECT_EQ(more.back()->getId(), 1999);
    TestNode last("last");
    // This node is empty, so the refusal comes from the process-wide limit.
    EXPECT_EQ(last.declareBooleanUcDataValue("x", false, false), nullptr);
    EXPECT_EQ(UcDataValueHolder::getUcDataValue(1999), more.back().get()); // 1999 keeps its holder
    // A value made directly gets no identifier and stays out of the index.
    BooleanUcDataValue direct("direct", nullptr, true, false);
    EXPECT_EQ(direct.getId(), UcDataValue::INVALID_ID);
    EXPECT_EQ(UcDataValueHolder::getUcDataValue(1999), more.back().get());
    cap.restore();
    EXPECT_NE(cap.text().find("ERROR: Overall maximum number of UC variables reached"), std::string::npos);
    EXPECT_NE(cap.text().find("at most 64 per node"), std::string::npos);
}

TEST(UcDataValue, ConfigurationTextForm)
{
    TestNode node("n");
    std::unique_ptr<BooleanUcDataValue> b(node.declareBooleanUcDataValue("b", true, false));
    std::unique_ptr<ScalarUcDataValue> i(node.declareScalarUcDataValue("i", false, -4, -10, 10, 1, PredefValues()));
    std::unique_ptr<ScalarUcDataValue> f(node.declareScalarUcDataValue("f", false, 3, 2.5f, 0, 10, 0.001f, PredefValues()));
    std::unique_ptr<StringUcDataValue> s(node.declareStringUcDataValue("s", "a b", false));
    const float cells[] = {1, 2.5f};
    std::unique_ptr<TableUcDataValue> t(node.declareTableUcDataValue("t", false, cells, 1, 2));
    // None of these values has the save flag, yet all are listed, in order of declaration, each as
    // an object keyed by its name with the value as text.
    Json::Value conf = node.getUcNodeDatJsonForConf();
    ASSERT_EQ(conf.size(), 5u);
    EXPECT_EQ(conf[0]["b"]["value"].asString(), "true");
    EXPECT_EQ(conf[1]["i"]["value"].asString(), "-4");
    // A float is written with its number of decimals, so 2.5 with three decimals becomes "2.500".
    EXPECT_EQ(conf[2]["f"]["value"].asString(), "2.500");
    EXPECT_EQ(conf[3]["s"]["value"].asString(), "a b");
    EXPECT_EQ(conf[4]["t"]["value"].asString(), "[[1,2.5]]");
}

// Settings saved before a restart come back at declaration, through the
// bounds and the pick list for scalars; malformed saved texts leave the
// initial values.
TEST(UcDataValue, SavedSettingsAtDeclaration)
{
    TestNode node("n");
    // Must come before the declarations, since a saved text is applied while its value is being
    // declared. Elements are found by name; the bare 7 is passed over.
    node.setUcDataPersistentJson(parseText(R"([
        {"b": {"value": "true"}},
        {"i": {"value": "7"}},
        {"out": {"value": "99"}},
        {"f": {"value": "2.5"}},
        {"s": {"value": "saved text"}},
        {"s2": {"value": "M\u00e9t\u00e9o: brise thermique \u00e0 Hy\u00e8res"}},
        {"t": {"value": "[[1,2],[3,4]]"}},
        {"bad": {"value": "[[1,"}},
        {"weird": {"value": {"x": 1}}},
        {"e": {"value": "[[]]"}},
        7, {"i": {"value": "8"}}
    ])"));
    std::unique_ptr<BooleanUcDataValue> b(node.declareBooleanUcDataValue("b", false, true));
    EXPECT_TRUE(b->asBoolean());
    std::unique_ptr<ScalarUcDataValue> i(node.declareScalarUcDataValue("i", true, 0, 0, 10, 1, PredefValues()));
    EXPECT_EQ(i->asInteger(), 7); // the first element with the name wins
    std::unique_ptr<ScalarUcDataValue> out(node.declareScalarUcDataValue("out", true, 3, 0, 10, 1, PredefValues()));
    // 99 is above the maximum of 10 and is not clamped to it; the initial 3 stays.
    EXPECT_EQ(out->asInteger(), 3); // refused by the bounds
    std::unique_ptr<ScalarUcDataValue> f(node.declareScalarUcDataValue("f", true, 1, 0.0f, 0, 5, 0.5f, PredefValues()));
    EXPECT_FLOAT_EQ(f->asFloat(), 2.5f);
    std::unique_ptr<StringUcDataValue> s(node.declareStringUcDataValue("s", "init", true));
    EXPECT_EQ(s->asString(), "saved text");
    std::unique_ptr<StringUcDataValue> s2(node.declareStringUcDataValue("s2", "init", true));
    // Up to "Hy" the text takes 30 bytes, each accented letter counting as two. The next letter
    // would need bytes 31 and 32, so the cut falls before it.
    EXPECT_EQ(s2->asString(), "M\xC3\xA9t\xC3\xA9o: brise thermique \xC3\xA0 Hy"); // whole characters
    std::unique_ptr<TableUcDataValue> t(node.declareTableUcDataValue("t", true, nullptr, 0, 0));
    EXPECT_EQ(t->asFloatTableString(), "[[1,2],[3,4]]");
    const float one[] = {5};
    std::unique_ptr<TableUcDataValue> bad(node.declareTableUcDataValue("bad", true, one, 1, 1));
    EXPECT_EQ(bad->asFloatTableString(), "[[5]]");
    std::unique_ptr<StringUcDataValue> weird(node.declareStringUcDataValue("weird", "kept", true));
    // The saved "value" is an object and not a text, so the initial text stays.
    EXPECT_EQ(weird->asString(), "kept");
    std::unique_ptr<TableUcDataValue> e(node.declareTableUcDataValue("e", true, one, 1, 1));
    EXPECT_EQ(e->getMainLen(), 1);
    // An empty table is a valid saved setting: it replaces the initial single cell with one row of
    // no columns.
    EXPECT_EQ(e->getSecondLen(), 0);
    std::unique_ptr<StringUcDataValue> unsaved(node.declareStringUcDataValue("s", "init", false));
    EXPECT_EQ(unsaved->asString(), "init"); // without the save flag nothing is read
}

// A saved text that is not of its value's kind is a configuration error
// naming the value, and the initial value stays: read whole, a number is
// not its first digits, and an infinity or NaN would pass every bound.
TEST(UcDataValue, SavedTextsNotOfTheirKindKeepTheInitialValue)
{
    struct Case {
        const char* kind; // "i" whole number 0..10, "f" number 0..5, "t" table
        const char* saved;
    };
    // 3000000000 has only digits but exceeds the 32-bit maximum of 2147483647, and 1e39 is beyond
    // the largest float, about 3.4e38. A reader that stopped at the first unreadable character
    // would take 2 from "2abc" and 1 from "1.5".
    const Case cases[] = {
        {"i", "2abc"}, {"i", "0x10"}, {"i", "1.5"}, {"i", "3000000000"}, {"i", ""},
        {"f", "2.5abc"}, {"f", "nan"}, {"f", "1e39"}, {"f", "-inf"},
        {"t", "[[1e39,2]]"}, {"t", "[[nan]]"}, {"t", "[[1,inf]]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.saved);
        TestNode node("n");
        // Builds the saved form by hand: an array with one object, in which "v" holds the text
        // under "value".
        Json::Value saved(Json::arrayValue);
        saved.append(Json::Value(Json::objectValue));
        saved[0]["v"]["value"] = c.saved;
        node.setUcDataPersistentJson(saved);
        // Capturing starts before the declaration because the error is written while the value is
        // being declared.
        StderrCapture cap;
        const float one[] = {5};
        if (c.kind[0] == 'i') {
            // The initial 4 is within bounds and differs from the digits a partial read would
            // yield, so such a read would show.
            std::unique_ptr<ScalarUcDataValue> v(node.declareScalarUcDataValue("v", true, 4, 0, 10, 1, PredefValues()));
            EXPECT_EQ(v->asInteger(), 4);
        } else if (c.kind[0] == 'f') {
            std::unique_ptr<ScalarUcDataValue> v(
                node.declareScalarUcDataValue("v", true, 1, 1.5f, 0, 5, 0.5f, PredefValues()));
            EXPECT_FLOAT_EQ(v->asFloat(), 1.5f);
        } else {
            std::unique_ptr<TableUcDataValue> v(node.declareTableUcDataValue("v", true, one, 1, 1));
            EXPECT_EQ(v->asFloatTableString(), "[[5]]");
        }
        cap.restore();
        // Tables report through a message of their own; the other kinds share the configuration
        // error that names node and value.
        EXPECT_NE(cap.text().find(c.kind[0] == 't' ? "ERROR, n: saved table v is not a table"
                                                   : "Configuration error: n UserControlledData of v: \"value\""),
                  std::string::npos)
            << cap.text();
    }
}

namespace {

// Gives a test a configuration in a temporary directory. The directory is set before the
// configuration is created, and as a member it outlives the destructor body, so it is still there
// while the configuration is destroyed.
struct ConfDir {
    TempDir dir;
    ConfDir()
    {
        Configuration::setConfDir(dir.path());
        Configuration::create();
    }
    ~ConfDir() { Configuration::destroy(); }
};

// The process of a restarted unit: reads the configuration file, declares the
// node's values again and reports what it found (exit status 0 when right).
int restartAndCheck(const std::string& confDir)
{
    // The child process stands in for the restarted unit. Each check that fails sets its own bit,
    // so an exit status of 12 (4 + 8) means that both gain and table differ, and 0 that everything
    // matched.
    pid_t pid = fork();
    if (pid == 0) {
        Configuration::setConfDir(confDir);
        Configuration::create();
        int bad = Configuration::parse() ? 0 : 1;
        // The name must be the one used before the restart, because the settings are looked up by
        // it.
        TestNode node("boat");
        if (!node.getUcValueFromConf())
            bad |= 2;
        UcDataValue* g = node.declareScalarUcDataValue("gain", true, 1, 0.0f, 0, 5, 0.5f, PredefValues());
        UcDataValue* t = node.declareTableUcDataValue("tbl", true, nullptr, 0, 0);
        UcDataValue* m = node.declareStringUcDataValue("mode", "auto", true);
        UcDataValue* u = node.declareBooleanUcDataValue("unsaved", false, false);
        if (std::fabs(g->asFloat() - 2.5f) > 1e-6)
            bad |= 4;
        if (t->asFloatTableString() != "[[1,2],[3,4]]")
            bad |= 8;
        if (m->asString() != "auto")
            bad |= 16;
        // The file does hold "true" for this value, but it is declared without the save flag, so
        // the saved text must be ignored.
        if (u->asBoolean())
            bad |= 32;
        // Leaves at once, without exit handlers or static destructors; otherwise the child would
        // run those inherited from the test program.
        _exit(bad);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, so a crash also fails the comparison with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

// A setting changed on the dashboard survives a restart with the same
// configuration directory; changes during deployment are not written.
TEST(UcDataValue, EditedValuesSurviveRestart)
{
    ConfDir c;
    // The saves are queued to this thread, so it has to exist before a setting is changed.
    ThreadPeon::create();
    {
        TestNode node("boat");
        std::unique_ptr<ScalarUcDataValue> g(node.declareScalarUcDataValue("gain", true, 1, 1.0f, 0, 5, 0.5f,
                                                                           PredefValues()));
        std::unique_ptr<TableUcDataValue> t(node.declareTableUcDataValue("tbl", true, nullptr, 0, 0));
        std::unique_ptr<StringUcDataValue> m(node.declareStringUcDataValue("mode", "auto", true));
        std::unique_ptr<BooleanUcDataValue> u(node.declareBooleanUcDataValue("unsaved", false, false));
        // The change itself is accepted; it just leaves no trace in the configuration before
        // deployment is done.
        EXPECT_TRUE(g->setVal(2.0f)); // during deployment: not written
        EXPECT_TRUE(Configuration::getConfOf("boat").isNull());

        // An empty graph (no topology file) is deployed.
        ASSERT_TRUE(Deployer::create(c.dir.path() + "/none.json")->deploy());
        EXPECT_TRUE(u->setVal(true)); // not saved itself: written with the next saved change
        EXPECT_TRUE(Configuration::getConfOf("boat").isNull());
        // The first change of a saved value after deployment. It writes the node's whole set,
        // which also carries along the earlier change of "unsaved".
        EXPECT_TRUE(g->setVal(2.5f));
        EXPECT_TRUE(t->setVal(std::string("[[1,2],[3,4]]")));
        // Read from the configuration in memory, without waiting for the queued write; the file
        // itself is checked after the thread has ended.
        Json::Value saved = Configuration::getConfOf("boat")[Configuration::UCDATA_FIELD_NAME];
        ASSERT_EQ(saved.size(), 4u); // the whole node, unsaved values included
        EXPECT_EQ(saved[0]["gain"]["value"].asString(), "2.5");
        EXPECT_EQ(saved[3]["unsaved"]["value"].asString(), "true");
    }
    ThreadPeon::destroy(); // the queued saves run before the thread ends
    Json::Value file = parseText(c.dir.read("corvane.conf"));
    EXPECT_EQ(file["boat"][Configuration::UCDATA_FIELD_NAME][1]["tbl"]["value"].asString(), "[[1,2],[3,4]]");
    EXPECT_EQ(restartAndCheck(c.dir.path()), 0);
}

TEST(UcDataValue, ChangedSetAndConcurrentEdits)
{
    TestNode node("n");
    std::unique_ptr<ScalarUcDataValue> v(node.declareScalarUcDataValue("i", false, 0, 0, 1000, 1, PredefValues()));
    std::unique_ptr<TableUcDataValue> t(node.declareTableUcDataValue("t", false, nullptr, 0, 0));
    Bitfield bf(UcDataValue::MAX_UC_VALUES);
    // The first read reports v because declaring counts as a change. Reading also clears the set,
    // so the second read finds nothing.
    UcDataValue::getAndResetUCVarsBF(bf);
    EXPECT_TRUE(bf.get(v->getId()));
    UcDataValue::getAndResetUCVarsBF(bf);
    EXPECT_FALSE(bf.get(v->getId()));
    EXPECT_TRUE(v->setVal(3));
    UcDataValue::getAndResetUCVarsBF(bf);
    EXPECT_TRUE(bf.get(v->getId()));
    // Only v was set since the last read, so the table's bit stays clear.
    EXPECT_FALSE(bf.get(t->getId()));

    // Writers on several threads, readers of the table text and JSON meanwhile.
    std::vector<std::thread> threads;
    // k is captured by copy because the loop variable moves on while the threads run; the values
    // are shared by reference and must outlive the join below.
    for (int k = 0; k < 3; ++k)
        threads.emplace_back([&, k] {
            for (int n = 0; n < 300; ++n) {
                v->setVal(n % 1000);
                v->stepPlus();
                // Thread 1 writes a 2 by 2 table and threads 0 and 2 a 1 by 3 one, so size and
                // cells change together under the readers.
                t->setVal(k % 2 ? std::string("[[1,2],[3,4]]") : std::string("[1,2,3]"));
                std::string text = t->asFloatTableString();
                // Whatever the interleaving, the text must be one complete table; one writer's
                // size combined with another's cells would match none of these.
                EXPECT_TRUE(text == "[[1,2],[3,4]]" || text == "[[1,2,3]]" || text == "[[]]") << text;
                UcDataValueHolder::getUcDataValueJson(false);
            }
        });
    // All threads must end before v and t are destroyed, and destroying a std::thread that was not
    // joined would terminate the program.
    for (auto& th : threads)
        th.join();
}
