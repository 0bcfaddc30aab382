// The "display_garmin" and "display_nke" nodes: their conversions against an
// independent single-precision model (display_oracle.py, numpy), the Garmin
// sweep driven tick by tick through its timer callback, the message variants
// and time-outs, the NKE sentences and their period, and the refused settings
// and inputs of both.
#include "../CaptureDeployTest.h"
#include "../CycleTicks.h"
#include "../SendValues.h"

#include "corvane_test_paths.h"
#include "nodes/display/DisplaySettings.h"
#include "nodes/display/NodeDisplayGarmin.h"
#include "nodes/display/NodeDisplayNke.h"
#include "tests/common/support/PythonOracle.h"
#include "tests/common/support/TestSupport.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <linux/can.h>
#include <string>
#include <vector>

using namespace nodetest;
using deploytest::node;
using deploytest::sendValues;
using deploytest::tickUntil;
using testsupport::waitFor;

namespace {

// Upper bound in milliseconds for the asynchronous waits below. It is generous for a loaded
// machine; a test that reaches it has failed, not merely run slowly.
constexpr int WAIT_MS = 15000;
const std::string ORACLE = CORVANE_SOURCE_DIR "/tests/common/nodes/display/display_oracle.py";

// Hexadecimal floating point loses no digits, so the Python model starts from exactly the
// single-precision value that the C++ conversion gets. A decimal text with too few digits could
// move a value such as 12.49f to the other side of a rounding limit.
std::string hex(float v)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%a", double(v));
    return buf;
}

// Comparing the pattern instead of the number makes the float check exact: it tells -0 from 0 and
// lets two identical NaNs count as equal, which == does not. The memcpy is the well-defined way to
// read the bytes of a float as an integer.
uint32_t bits(float v)
{
    uint32_t b;
    memcpy(&b, &v, sizeof b);
    return b;
}

// Works on its own copy and returns it, so a value with its unit can be written inline in the
// brace lists given to sendValues.
NodeDataValue withUnit(NodeDataValue v, PhysicalUnit::UNIT unit)
{
    v.setUnit(unit);
    return v;
}

// One wire end as a JSON object; topology() supplies the surrounding brackets.
std::string wire(const std::string& target, int port)
{
    return R"({"node":")" + target + R"(","targetPort":)" + std::to_string(port) + "}";
}

// Tubes t1 and t2 into node "d" of `type`, its `outputs` outputs wired to
// the capture's inputs 0, 1, ...
std::string topology(const std::string& type, const std::string& settings, int outputs)
{
    // The settings text is pasted between two commas, so it must be a non-empty run of "key":value
    // pairs with no comma at either end. Both tubes lead to input 0, which lets a test deliver the
    // same variable from two different boxes.
    std::string t = R"([{"id":"t1","type":"tube","name":"t1","wires":[[)" + wire("d", 0) +
                    R"(]]},{"id":"t2","type":"tube","name":"t2","wires":[[)" + wire("d", 0) + R"(]]},{"id":"d","type":")" +
                    type + R"(","name":"disp",)" + settings + R"(,"wires":[)";
    // One single-wire list per output: for two outputs this gives [cap input 0],[cap input 1].
    // Because output o goes to capture input o, capturedOn(3) in the tests means "sent on output
    // 3".
    for (int o = 0; o < outputs; ++o)
        t += std::string(o ? "," : "") + "[" + wire("cap", o) + "]";
    return t + R"(]},{"id":"cap","type":"capture","name":"cap"}])";
}

// Five outputs, because each message variant has its own: 0 invalid, 1 unsigned, 2 signed, 3
// float, 4 boolean. The NKE node below has a single output for its sentences.
std::string garmin(const std::string& settings) { return topology("display_garmin", settings, 5); }
std::string nke(const std::string& settings) { return topology("display_nke", settings, 1); }

// Null if "d" is missing or of another type. It is looked up again at each use because the tests
// deploy a new topology per case, so a pointer kept across finish() would be stale.
NodeDisplayGarmin* garminNode() { return dynamic_cast<NodeDisplayGarmin*>(node("d")); }
NodeDisplayNke* nkeNode() { return dynamic_cast<NodeDisplayNke*>(node("d")); }

// ---- conversions ------------------------------------------------------------

TEST(DisplayGarminConvert, MatchesTheSinglePrecisionModel)
{
    using G = NodeDisplayGarmin;
    // A row is one call of convert: the display format, the unit name as both C++ and the model
    // spell it, whether the source value is an integer, and the value itself.
    struct Case {
        int format;
        const char* unit;
        bool integer;
        float v;
    };
    const float nan = NAN, inf = INFINITY;
    const std::vector<Case> cases = {
        {G::UINT, "UNSET", false, 12.5f}, {G::UINT, "UNSET", false, 12.49f}, {G::UINT, "UNSET", true, 7},
        {G::UINT, "UNSET", true, -7}, {G::UINT, "UNSET", false, -3.0f}, {G::UINT, "UNSET", false, nan},
        {G::UINT, "UNSET", false, 1e12f}, {G::PERCENT, "PERCENT", false, 99.5f}, {G::SINT, "UNSET", false, -2.5f},
        {G::SINT, "UNSET", false, 2.5f}, {G::SINT, "UNSET", true, -7}, {G::SINT, "UNSET", false, -1e12f},
        {G::SINT, "UNSET", false, inf}, {G::FLOAT, "UNSET", false, 3.25f}, {G::FLOAT, "UNSET", true, 3},
        {G::FLOAT, "UNSET", false, nan}, {G::FLOAT, "UNSET", false, -inf}, {G::INV, "UNSET", false, 3.0f},
        {G::UANGLE, "ANGULAR_DEGREES", false, 359.6f}, {G::UANGLE, "UNSET", false, 359.4f},
        {G::UANGLE, "UNSET", false, -10.0f}, {G::UANGLE, "UNSET", false, 720.4f}, {G::UANGLE, "UNSET", false, -0.2f},
        {G::UANGLE, "UNSET", false, nan}, {G::UANGLE, "UNSET", false, 1e12f}, {G::UANGLE_LZ_3, "UNSET", true, 370},
        {G::SANGLE, "UNSET", false, -179.6f}, {G::SANGLE, "UNSET", false, 179.5f}, {G::SANGLE, "UNSET", false, 190.0f},
        {G::SANGLE, "UNSET", false, -0.5f}, {G::SANGLE, "UNSET", false, nan}, {G::SANGLE_PS, "UNSET", false, 1e12f},
        {G::TEMP, "KELVIN", false, 300.0f}, {G::TEMP, "FARENHEIT", false, 212.0f}, {G::TEMP, "FARENHEIT", false, -40.0f},
        {G::TEMP, "CELSIUS", false, 20.5f}, {G::TEMP, "KELVIN", false, nan}, {G::LENGTH, "NAUTICAL_MILES", false, 1.5f},
        {G::LENGTH, "FEET", false, 10.0f}, {G::DEPTH, "MILLIMETERS", false, 2500.0f}, {G::DEPTH, "METERS", false, 3.3f},
        {G::SPEED, "NAUTICAL_KNOTS", false, 10.0f}, {G::SPEED, "UNSET", false, 7.3f},
        {G::SPEED, "METERS_PER_SECOND", false, 4.0f}, {G::SPEED, "KILOMETERS_PER_HOUR", false, 36.0f},
        {G::PRESSURE, "PASCAL", false, 101325.0f}, {G::PRESSURE, "BAR", false, 1.013f},
        {G::PRESSURE, "HPA", false, 1013.25f}, {G::PRESSURE, "BAR", false, 1e38f}, {G::VOLUME, "LITERS", false, 250.0f},
        {G::VOLUME, "UNSET", false, 0.25f}, {G::FLOW, "LITERS_PER_SECOND", false, 2.0f}, {G::FLOW, "UNSET", false, 7.2f},
        {G::VOLTAGE, "MILLIVOLTS", false, 12600.0f}, {G::VOLTAGE, "VOLTS", false, 12.6f},
        {G::TIME_S, "HOURS", false, 1.2504f}, {G::TIME_S, "MINUTES", false, 2.5f}, {G::TIME_S, "SECONDS", false, 59.5f},
        {G::TIME_S, "HOURS", false, 1e12f}, {G::TIME_S, "SECONDS", false, nan}, {G::BOOL, "UNSET", false, 1.0f},
        {G::PORT_STAR, "UNSET", false, 1.0f}, {G::ON_OFF, "UNSET", true, 1}, {G::YES_NO, "UNSET", false, 0.0f},
    };
    // Requests are built in the order of the cases, and the answers are matched to them by index
    // alone.
    std::vector<std::string> requests;
    for (const Case& c : cases)
        requests.push_back("garmin " + std::to_string(c.format) + " " + c.unit + (c.integer ? " i " : " f ") + hex(c.v));
    const auto expected = testsupport::pythonOracle(ORACLE, requests);
    // Must stay an ASSERT: the loop indexes the answers by case number, and a missing interpreter
    // or a failed script would otherwise read past the end.
    ASSERT_EQ(expected.size(), cases.size()) << "the numpy model did not answer";
    for (size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(requests[k]);
        G::Shown shown;
        // The integer argument is filled for integer cases only. Converting NaN, infinity or 1e12f
        // to int32_t is undefined behaviour, so the float cases pass 0 there.
        const bool changed = G::convert(G::Format(c.format), c.integer, c.integer ? int32_t(c.v) : 0, c.v,
                                        _unitFromName(c.unit), shown);
        // "keep" is the model's word for a value that must leave what is shown untouched. convert
        // reports this by returning false, and the contents of `shown` are then not examined.
        if (expected[k][0] == "keep") {
            EXPECT_FALSE(changed);
            continue;
        }
        ASSERT_TRUE(changed);
        // An answer has three fields: the message type, the integer value and the bit pattern of
        // the float value.
        ASSERT_EQ(expected[k].size(), 3u);
        EXPECT_EQ(int(shown.type), std::stoi(expected[k][0]));
        // Just the member that belongs to the resulting type is compared; for types other than
        // unsigned, signed and float the check ends with the type itself.
        if (shown.type == G::t_UINT || shown.type == G::t_SINT) {
            EXPECT_EQ(shown.dataInt, std::stol(expected[k][1]));
        }
        if (shown.type == G::t_FLOAT) {
            // No tolerance: the result must match the model to the last bit, so reordering the
            // arithmetic or doing it in double precision inside convert can fail here.
            EXPECT_EQ(bits(shown.dataFloat), std::stoul(expected[k][2])) << shown.dataFloat;
        }
    }
}

// Same scheme as the Garmin comparison, but a format is a name and the result one integer in which
// the decimals are scaled away: 12.34 as "XX_XX" becomes 1234. NaN, infinities and huge values sit
// beside ordinary roundings.
TEST(DisplayNkeConvert, MatchesTheSinglePrecisionModel)
{
    struct Case {
        const char* format;
        float v;
    };
    const std::vector<Case> cases = {
        {"XX_XX", 12.34f}, {"XX_XX", 0.005f},  {"XX_XX", NAN},    {"XX_XX", 1e12f},   {"XXXX", -1.0f},
        {"XXXX", -2.0f},   {"XXXX", 2.5f},     {"XX", 64530.4f},  {"XX", INFINITY},   {"XXX_X", 3.45f},
        {"XDIR", 370.0f},  {"XDIR", 359.7f},   {"XDIR", -0.2f},   {"XANG", -90.0f},   {"XANG", NAN},
        {"X_XXX", 1.2345f}, {"XCHRONO", 45015.4f}, {"XX_X", 9.95f}, {"SXXX", -5.0f},  {"SXXX", 2.5f},
        {"SXXX", -2.5f},   {"SXX_X", -1.25f},  {"SXX_X", 1.25f},  {"SX_XX", -0.125f}, {"SX_XX", 1e12f},
        {"SX_XX", -NAN},   {"XXPC", 99.5f},    {"XREND", 12.0f},  {"XLONG", 4.49f},
    };
    std::vector<std::string> requests;
    for (const Case& c : cases)
        requests.push_back(std::string("nke ") + c.format + " " + hex(c.v));
    const auto expected = testsupport::pythonOracle(ORACLE, requests);
    ASSERT_EQ(expected.size(), cases.size()) << "the numpy model did not answer";
    for (size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(requests[k]);
        int32_t data = 0;
        const auto c = NodeDisplayNke::convert(cases[k].format, cases[k].v, data);
        // "none" means the value has no integer form, which convert must report as NotANumber
        // instead of Done; `data` is not checked then.
        if (expected[k][0] == "none") {
            EXPECT_EQ(c, NodeDisplayNke::Conversion::NotANumber);
            continue;
        }
        ASSERT_EQ(c, NodeDisplayNke::Conversion::Done);
        EXPECT_EQ(data, std::stol(expected[k][0]));
    }
    // An unknown format name has its own result, distinct from NotANumber, and is checked without
    // the model. The deployed node turns it into an ERROR state, tested further down.
    int32_t data = 0;
    EXPECT_EQ(NodeDisplayNke::convert("XYZ", 1.0f, data), NodeDisplayNke::Conversion::UnknownFormat);
}

// A sentence carries the channel, the number of the format, the data, the label and the unit. The
// unit is cut to seven characters ("NAUTICAL_KNOTS" gives "NAUTICA") and an empty one becomes a
// single space, so its field is never blank.
TEST(DisplayNkeSentence, FieldsRangeAndUnit)
{
    struct Case {
        NodeDisplayNke::VariableInfo info;
        std::string line;
        bool inRange;
    };
    // Sets just the members that sentence() is tested on; the others keep the defaults of
    // VariableInfo.
    auto info = [](int channel, const char* format, int32_t data, bool valid, const char* label, const char* unit) {
        NodeDisplayNke::VariableInfo v;
        v.channel = channel;
        v.format = format;
        v.data = data;
        v.valid = valid;
        v.displayName = label;
        v.displayUnit = unit;
        return v;
    };
    // The rows at 64530 and 64531 pin the upper limit: the first is still sent as it is, the
    // second is replaced by 65534 and reported out of range. A negative value, or one marked not
    // valid, gets the same 65534.
    const std::vector<Case> cases = {
        {info(3, "XX_XX", 1234, true, "BSP", "NAUTICAL_KNOTS"), "$PNKEA,aa,3,0,1234,BSP,NAUTICA\r\n", true},
        {info(12, "SXXX", 994, true, "Heel", ""), "$PNKEA,aa,12,16,994,Heel, \r\n", true},
        {info(1, "XLONG", 64530, true, "L", "nm"), "$PNKEA,aa,1,39,64530,L,nm\r\n", true},
        {info(1, "XLONG", 64531, true, "L", "nm"), "$PNKEA,aa,1,39,65534,L,nm\r\n", false},
        {info(1, "XXXX", -1, true, "L", "nm"), "$PNKEA,aa,1,1,65534,L,nm\r\n", false},
        {info(1, "XXXX", 0, false, "L", "nm"), "$PNKEA,aa,1,1,65534,L,nm\r\n", false},
        // A comma or line end in a label or unit would shift or end the fields.
        {info(2, "XCHRONO", 5, true, "a,b\r\n", "k,t"), "$PNKEA,aa,2,11,5,a b  ,k t\r\n", true},
    };
    for (const Case& c : cases) {
        bool inRange = false;
        EXPECT_EQ(NodeDisplayNke::sentence(c.info, inRange), c.line);
        EXPECT_EQ(inRange, c.inRange) << c.line;
    }
}

// The accepted form is HH:MM:SS.mmm, with the hour below 24 and the minute below 60. Milliseconds
// are cut off, not rounded: 23:59:59.999 gives 86399, which keeps the result below a full day.
TEST(DisplayTimeOfDay, OnlyTheFullForm)
{
    struct Case {
        const char* text;
        int32_t seconds; // -1: refused
    };
    // 12:30:15.250 is 12*3600 + 30*60 + 15 = 45015. Several refused texts, such as "1:30:15.2500"
    // and "12-30-15.250", have the right length of twelve characters, so a length check alone
    // would not pass.
    const std::vector<Case> cases = {
        {"12:30:15.250", 45015}, {"00:00:00.000", 0}, {"23:59:59.999", 86399}, {"12:30:15", -1},
        {"24:00:00.000", -1},    {"12:60:00.000", -1}, {"1:30:15.2500", -1},   {"12:30:15.25x", -1},
        {"12-30-15.250", -1},    {"", -1},
    };
    for (const Case& c : cases) {
        int32_t s = -1;
        const bool ok = DisplaySettings::timeOfDaySeconds(c.text, s);
        // The expected seconds double as the verdict: 0 or more means accepted, -1 refused. The
        // output argument is compared on success only.
        EXPECT_EQ(ok, c.seconds >= 0) << c.text;
        if (ok) {
            EXPECT_EQ(s, c.seconds) << c.text;
        }
    }
}

// ---- display_garmin deployed ------------------------------------------------

class DisplayGarmin : public CaptureDeployTest
{
protected:
    // Deploys `topology` and starts every node but the display's timer (the
    // deployment is not running, so no timer would tick): the test is the
    // timer, calling its callback itself.
    bool deployUntimed(const std::string& topology)
    {
        // Deploys without starting. Unlike start(), this leaves the nodes idle, so the ones needed
        // are started by hand below.
        if (!deploy(topology))
            return false;
        for (const char* id : {"t1", "t2", "cap"})
            node(id)->onStart();
        // The qualified call runs the base class version instead of the display's own onStart. The
        // inputs work, but no timer is started that could tick between two calls of tick() and
        // upset the counts.
        garminNode()->Node::onStart();
        return true;
    }
    // The outputs sent by the tick just run (stamps that moved), one at most.
    int tick()
    {
        // Runs the callback in the test's thread, then finds the output that was sent by comparing
        // stamps with those of the previous call. The return value is the output number, or -1 for
        // an idle tick.
        NodeDisplayGarmin::timerCallback(garminNode());
        int sent = -1;
        for (uint8_t o = 0; o < 5; ++o) {
            timespec ts{0, 0};
            garminNode()->getOutput(o)->getTimeStamp(&ts);
            const uint64_t us = Utils::timespec2usec(&ts);
            if (us != m_stamps[o]) {
                // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function
                // that returns a value. If two outputs moved, the test is marked failed and the
                // higher number is returned.
                EXPECT_EQ(sent, -1) << "two outputs in one tick";
                sent = o;
                m_stamps[o] = us;
            }
        }
        return sent;
    }
    // Waits until variable `name` holds a received value.
    static bool received(const std::string& name)
    {
        // Values reach the node asynchronously after sendValues returns. Ticking before this holds
        // could find the variable still empty and shift the expected sequence.
        return waitFor([&] {
            NodeDisplayGarmin::VariableInfo v;
            return garminNode()->variable(name, v) && v.initialized;
        }, WAIT_MS);
    }
    // Last stamp seen on each output, in microseconds, 0 for none yet. The array outlives a
    // redeployment within one test, so a test that deploys again after sending has to clear it.
    uint64_t m_stamps[5] = {};
};

// In SweepTiming the three variables get an integer, a float and a boolean and leave on outputs 1,
// 3 and 4. That these equal the format numbers is a coincidence of the formats chosen: format 12,
// used further down, also leaves on output 3.
const char* const THREE = R"("variables":[
    {"name":"A","channel":"1","format":"1","displayName":"","timeout":5},
    {"name":"B","channel":"2","format":"3","displayName":"","timeout":5},
    {"name":"C","channel":"3","format":"4","displayName":"","timeout":5}])";

// A bad setting must leave a node that is deployed but inert: permanent ERROR, no timer, nothing
// on its outputs even when values and ticks are forced on it.
TEST_F(DisplayGarmin, RefusedSettingsArePermanentWithoutTimer)
{
    struct Case {
        std::string settings;
        std::string reason;
    };
    // One valid entry, reused to build the duplicates: twice as it is for the name clash, and
    // beside a "B" on the same channel 3 for the channel clash.
    const std::string a = R"({"name":"A","channel":"3","format":"1","timeout":1})";
    // Each reason is the beginning of the expected text, long enough to tell the causes apart.
    // 2097.152 s is 2097152 ms, one more than the display accepts, so that row pins the limit.
    const std::vector<Case> cases = {
        {R"("period":"-1","variables":[])", "Configuration error: \"period\""},
        {R"("period":"fast","variables":[])", "Configuration error: \"period\""},
        {R"("period":"1e9","variables":[])", "Configuration error: \"period\""},
        {R"("period":"1","variables":[)" + a + "," + a + "]", "Configuration error: Variable 'A' is defined twice."},
        {R"("period":"1","variables":[)" + a + R"(,{"name":"B","channel":"3","format":"1","timeout":1}])",
         "Configuration error: Channel number '3' is used twice."},
        {R"("period":"1","variables":[{"name":"A","channel":"3","format":"1","timeout":"soon"}])",
         "Configuration error: \"timeout\" of 'A'"},
        {R"("period":"1","variables":[{"name":"A","channel":"3","format":"1","timeout":-2}])",
         "Configuration error: \"timeout\" of 'A'"},
        // The display takes a time-out of at most 2097151 ms.
        {R"("period":"1","variables":[{"name":"A","channel":"3","format":"1","timeout":2097.152}])",
         "Configuration error: \"timeout\" of 'A' must be a number of seconds from 0 to 2097.151"},
        {R"("period":"1","variables":[{"name":"A","channel":"3","format":"22","timeout":1}])",
         "Configuration error: Format '22' of 'A'"},
        {R"("period":"1","variables":[{"name":"A","channel":"300","format":"1","timeout":1}])",
         "Configuration error: Channel number '300'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        ASSERT_TRUE(start(garmin(c.settings))) << log();
        NodeDisplayGarmin* d = garminNode();
        EXPECT_EQ(d->getState(), NodeBase::ERROR);
        EXPECT_TRUE(d->isStatePermanent());
        // rfind from position 0 can match at the very start only, which makes this a prefix test;
        // a reason that merely contains the text somewhere fails.
        EXPECT_EQ(d->getStateReason().rfind(c.reason, 0), 0u) << d->getStateReason();
        EXPECT_FALSE(d->hasTimer());
        // Values and ticks change nothing: the node never sends.
        sendValues("t1", {{"A", NodeDataValue(int32_t(4))}});
        // With a period of 1 s a sweep of one variable would start at the tenth tick, so thirty
        // ticks are ample to show a node that still sends.
        for (int i = 0; i < 30; ++i)
            NodeDisplayGarmin::timerCallback(d);
        for (uint8_t o = 0; o < 5; ++o)
            EXPECT_EQ(d->getOutput(o)->size(), 0u);
        // Ends this deployment so the next case starts from a fresh node; a permanent error would
        // otherwise carry over.
        finish();
    }
}

TEST_F(DisplayGarmin, AcceptedOddSettings)
{
    // A revision of any JSON type is ignored; a period below one tick counts
    // as one; a missing time-out is none.
    for (const char* revision : {R"("abc")", "-5", "{}", "1.5"}) {
        // Deployment alone is enough here: the settings have been read and the timer exists before
        // anything is started. The revision is pasted as raw JSON, so the quotes of "abc" are part
        // of the loop's text.
        ASSERT_TRUE(deploy(garmin(std::string(R"("revision":)") + revision +
                                  R"(,"period":"0.01","variables":[{"name":"A","channel":"1","format":"1"}])")))
            << log();
        EXPECT_FALSE(garminNode()->isStatePermanent()) << garminNode()->getStateReason();
        EXPECT_TRUE(garminNode()->hasTimer());
        EXPECT_EQ(garminNode()->nbCycle(), 1u);
        finish();
    }
}

// Pins the exact tick of each message. Three variables take three ticks, one per tick, and an idle
// tick then closes the sweep before the counting starts again.
TEST_F(DisplayGarmin, SweepTiming)
{
    struct Case {
        const char* period;
        std::vector<int> sent; // the output sent by each tick from the first, -1 none
        // Number of the tick, counted from 1, after which the state is first OPERATIONAL. It is
        // the idle tick that ends the first sweep: 13 after sends at ticks 10, 11 and 12, or 4
        // after sends at 1, 2 and 3.
        int operationalAt;
    };
    const std::vector<Case> cases = {
        // Ten ticks, then A, B, C, an idle tick that resets the count, and
        // the next sweep ten ticks later (tick 23).
        {"1", {-1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 3, 4, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 3}, 13},
        // Below one tick: sweeps back to back with one idle tick between.
        {"0.01", {1, 3, 4, -1, 1, 3, 4, -1, 1}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.period);
        ASSERT_TRUE(deployUntimed(garmin(std::string(R"("period":")") + c.period + "\"," + THREE))) << log();
        sendValues("t1", {{"A", NodeDataValue(int32_t(4))}, {"B", NodeDataValue(1.5f)}, {"C", NodeDataValue(true)}});
        ASSERT_TRUE(received("A") && received("B") && received("C"));
        // The second case has a new node whose outputs have not sent yet. With the stamps of the
        // first case still stored, its first tick would look as if several outputs had moved.
        memset(m_stamps, 0, sizeof m_stamps);
        for (size_t k = 0; k < c.sent.size(); ++k) {
            EXPECT_EQ(tick(), c.sent[k]) << "tick " << k + 1;
            // Compares two booleans, so it fails both when the state arrives late and when it
            // becomes OPERATIONAL before the first sweep is complete.
            EXPECT_EQ(garminNode()->getState() == NodeBase::OPERATIONAL, int(k) + 1 >= c.operationalAt)
                << "tick " << k + 1;
        }
        finish();
    }
}

TEST_F(DisplayGarmin, VariantsCarryTheirFields)
{
    // Period 0 acts like the shortest one: the sweep begins at the first tick. The six variables
    // are chosen to reach the five outputs, plus one that gets no value.
    ASSERT_TRUE(deployUntimed(garmin(R"("period":"0","variables":[
        {"name":"spd","channel":"10","format":"12","displayName":"BoatSpeedOverGround","timeout":2.5},
        {"name":"nan","channel":"11","format":"3","displayName":"Float","timeout":3},
        {"name":"on","channel":"12","format":"19","displayName":"","timeout":1},
        {"name":"t","channel":"13","format":"21","displayName":"Clock","timeout":1},
        {"name":"hdg","channel":"14","format":"6","displayName":"Hdg","timeout":1},
        {"name":"never","channel":"15","format":"1","displayName":"","timeout":1}])")))
        << log();
    sendValues("t1", {{"spd", withUnit(NodeDataValue(10.0f), PhysicalUnit::NAUTICAL_KNOTS)},
                      {"nan", NodeDataValue(NAN)},
                      {"on", NodeDataValue(true)},
                      {"t", NodeDataValue("12:30:15.250")},
                      {"hdg", NodeDataValue(-179.6f)}});
    for (const char* n : {"spd", "nan", "on", "t", "hdg"})
        ASSERT_TRUE(received(n)) << n;
    std::vector<int> sent;
    // Seven ticks are five messages, the empty turn of "never" and the idle tick that ends the
    // sweep. A variable without a value still uses up its tick; the next one does not move
    // forward.
    for (int i = 0; i < 7; ++i)
        sent.push_back(tick());
    // One per tick in configuration order; "never" sends nothing at its tick.
    EXPECT_EQ(sent, (std::vector<int>{3, 0, 4, 1, 2, -1, -1}));
    // tick() sees the output stamps at once, but the messages reach the capture node later, so
    // their contents can be read only after this wait.
    ASSERT_TRUE(waitFor([] { return capture("cap")->captured().size() == 5; }, WAIT_MS));
    const auto on = [](int input) { return capturedOn(uint8_t(input)).at(0); };
    const Captured f = on(3);
    EXPECT_EQ(f.number("FlexMsgId"), 10);
    EXPECT_EQ(f.types.at("FlexMsgValFloat"), DataValue::Float);
    // Knots are converted to metres per second in single precision, and the comparison is exact.
    EXPECT_EQ(f.number("FlexMsgValFloat"), 10.0f * 0.5144445f);
    EXPECT_EQ(f.number("FlexMsgDisplayFmt"), 12);
    // Labels are cut to ten characters: "BoatSpeedOverGround" becomes "BoatSpeedO". The time-out
    // on the next line goes from seconds to milliseconds, 2.5 to 2500.
    EXPECT_EQ(f.texts.at("FlexMsgLabel"), "BoatSpeedO");
    EXPECT_EQ(f.number("FlexMsgTimeout"), 2500);
    // NaN in a float format is sent as the invalid variant. It keeps the id and the label, but its
    // format and time-out are 0 whatever was configured (here 3 and 3 s).
    const Captured inv = on(0);
    EXPECT_EQ(inv.number("FlexMsgId"), 11);
    EXPECT_EQ(inv.number("FlexMsgDisplayFmtInv"), 0);
    EXPECT_EQ(inv.number("FlexMsgTimeoutInv"), 0);
    EXPECT_EQ(inv.texts.at("FlexMsgLabelInv"), "Float");
    // Exactly four fields, so no value travels with an invalid message.
    EXPECT_EQ(inv.types.size(), 4u);
    const Captured b = on(4);
    EXPECT_EQ(b.types.at("FlexMsgValBool"), DataValue::Boolean);
    EXPECT_EQ(b.number("FlexMsgValBool"), 1);
    EXPECT_EQ(b.number("FlexMsgDisplayFmtBool"), 19);
    // An empty displayName falls back to the name of the variable.
    EXPECT_EQ(b.texts.at("FlexMsgLabelBool"), "on");
    EXPECT_EQ(b.number("FlexMsgTimeoutBool"), 1000);
    const Captured u = on(1);
    EXPECT_EQ(u.types.at("FlexMsgValUint"), DataValue::Integer);
    EXPECT_EQ(u.number("FlexMsgValUint"), 45015);
    EXPECT_EQ(u.number("FlexMsgDisplayFmt"), 21);
    const Captured s = on(2);
    EXPECT_EQ(s.types.at("FlexMsgValSint"), DataValue::Integer);
    // -179.6 degrees rounds to the nearest whole degree, -180, on the signed output.
    EXPECT_EQ(s.number("FlexMsgValSint"), -180);
}

// Three kinds of refusal that differ in severity: a bad text is a passing WARNING, a wrong data
// type a permanent ERROR, and a second source a permanent WARNING under which the variable is
// still sent.
TEST_F(DisplayGarmin, RefusedInputs)
{
    can_frame frame{};
    frame.can_id = 0x123;
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, NodeDataValue>> t1, t2;
        NodeBase::NodeState state;
        std::string reason;
        bool permanent;
        bool sent; // whether "A" goes out at all
    };
    const std::vector<Case> cases = {
        {"bad time text", {{"T", NodeDataValue("12:30")}}, {}, NodeBase::WARNING, "Invalid Time data received", false,
         false},
        {"CAN frame", {{"T", NodeDataValue(frame)}}, {}, NodeBase::ERROR,
         "Configuration error: 'T' is not bool, scalar or time", true, false},
        {"two boxes", {{"A", NodeDataValue(1.0f)}}, {{"A", NodeDataValue(2.0f)}}, NodeBase::WARNING,
         "Configuration error: Variable 'A' comes from different boxes.", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(deployUntimed(garmin(R"("period":"0","variables":[
            {"name":"T","channel":"1","format":"21","timeout":1},{"name":"A","channel":"2","format":"1","timeout":1}])")))
            << log();
        sendValues("t1", c.t1);
        if (!c.t2.empty())
            sendValues("t2", c.t2);
        ASSERT_TRUE(waitFor([&] { return garminNode()->getState() == c.state; }, WAIT_MS));
        EXPECT_EQ(garminNode()->getStateReason(), c.reason);
        EXPECT_EQ(garminNode()->isStatePermanent(), c.permanent);
        NodeDisplayGarmin::VariableInfo t;
        ASSERT_TRUE(garminNode()->variable("T", t));
        // A refused value must not be stored, or the next sweep would send it. In the last case
        // "T" is simply not supplied.
        EXPECT_FALSE(t.initialized);
        if (c.sent) {
            ASSERT_TRUE(received("A"));
        }
        std::vector<int> ticks;
        for (int i = 0; i < 3; ++i)
            ticks.push_back(tick());
        // Tick 1 is the turn of "T", empty in all three cases; tick 2 is that of "A", on output 1
        // when it has a value; tick 3 ends the sweep. The sending case stands last because
        // m_stamps is not cleared between cases: a case added after it would see a false movement
        // on output 1.
        EXPECT_EQ(ticks, (std::vector<int>{-1, c.sent ? 1 : -1, -1}));
        finish();
    }
}

// Runs with the real deployment instead of tick(). When input 0 stays silent too long the node
// warns and sends its variable as invalid on output 0; the next value brings the normal message
// back.
TEST_F(DisplayGarmin, InputTimeoutSendsInvalidUntilAValueArrives)
{
    ASSERT_TRUE(start(garmin(R"("period":"0","inputTimeouts":[300],"variables":[
        {"name":"A","channel":"7","format":"1","displayName":"Aa","timeout":4}])")))
        << log();
    sendValues("t1", {{"A", NodeDataValue(int32_t(42))}});
    // The first value has to be seen on output 1 before the time-out is awaited; otherwise the
    // test could not tell an expired value from one that was never sent.
    ASSERT_TRUE(waitFor([] { return !capturedOn(1).empty(); }, WAIT_MS));
    ASSERT_TRUE(tickUntil([] { return garminNode()->getState() == NodeBase::WARNING; }));
    EXPECT_EQ(garminNode()->getStateReason(), "Timeout port IN 0\n");
    ASSERT_TRUE(waitFor([] { return !capturedOn(0).empty(); }, WAIT_MS));
    // The invalid message may be repeated sweep after sweep, so the newest is taken instead of
    // expecting exactly one.
    const Captured inv = capturedOn(0).back();
    EXPECT_EQ(inv.number("FlexMsgId"), 7);
    EXPECT_EQ(inv.texts.at("FlexMsgLabelInv"), "Aa");
    sendValues("t1", {{"A", NodeDataValue(int32_t(43))}});
    // 43 differs from the earlier 42, so an old message still in the capture cannot satisfy this.
    EXPECT_TRUE(waitFor([] { return lastMatches(1, [](const Captured& c) { return c.number("FlexMsgValUint") == 43; }); },
                        WAIT_MS));
}

// ---- display_nke deployed ---------------------------------------------------

class DisplayNke : public CaptureDeployTest
{
protected:
    static std::vector<std::string> lines()
    {
        std::vector<std::string> out;
        for (const Captured& c : capturedOn(0))
            out.push_back(c.bytes.count("data") ? c.bytes.at("data") : "<none>");
        return out;
    }
    static bool holds(const std::string& name, int32_t data)
    {
        // Checks the data as well as the updated flag: when a variable is sent twice in a row, the
        // flag alone may already be set by the first value.
        return waitFor([&] {
            NodeDisplayNke::VariableInfo v;
            return nkeNode()->variable(name, v) && v.updated && v.data == data;
        }, WAIT_MS);
    }
};

// Values are collected during a period and go out together at its end, one sentence per variable
// that received something. "idle" gets no value and must not appear.
TEST_F(DisplayNke, OneSentencePerChangedVariableEachPeriod)
{
    ASSERT_TRUE(start(nke(R"("period":"1","variables":[
        {"name":"bsp","channel":"3","format":"XX_XX","displayName":"BSP","overwriteUnit":false},
        {"name":"heel","channel":"4","format":"SXX_X","displayName":"","overwriteUnit":true,"displayUnit":"degrees!"},
        {"name":"idle","channel":"5","format":"XX","displayName":"","overwriteUnit":false}])")))
        << log();
    // Two values of "bsp" in one period, 11 and then 12.34: only the later one may be sent, so the
    // expected sentence holds 1234 and there is none with 1100.
    sendValues("t1", {{"bsp", withUnit(NodeDataValue(11.0f), PhysicalUnit::NAUTICAL_KNOTS)}});
    sendValues("t1", {{"bsp", withUnit(NodeDataValue(12.34f), PhysicalUnit::NAUTICAL_KNOTS)},
                      {"heel", withUnit(NodeDataValue(-1.25f), PhysicalUnit::ANGULAR_DEGREES)}});
    ASSERT_TRUE(holds("bsp", 1234) && holds("heel", 986));
    // The count starts at the node's index modulo 10: the first emission
    // comes within ten cycles, and none before it.
    const int first = 10 - nkeNode()->getNodeIndex() % 10;
    deploytest::ticks(first - 1);
    EXPECT_EQ(nkeNode()->getOutput(0)->size(), 0u);
    deploytest::ticks(1);
    ASSERT_TRUE(waitFor([] { return lines().size() == 2; }, WAIT_MS));
    // "bsp" shows the unit received with the value, "heel" the configured one because
    // overwriteUnit is set; both are cut to seven characters. The empty label of "heel" is
    // replaced by its name.
    EXPECT_EQ(lines(), (std::vector<std::string>{"$PNKEA,aa,3,0,1234,BSP,NAUTICA\r\n",
                                                 "$PNKEA,aa,4,17,986,heel,degrees\r\n"}));
    EXPECT_EQ(nkeNode()->getState(), NodeBase::OPERATIONAL);
    // Nothing new: nothing sent in the next period; a new value goes out at
    // the end of the period it arrived in.
    sendValues("t1", {{"bsp", NodeDataValue(int32_t(3))}});
    ASSERT_TRUE(holds("bsp", 300));
    // A period of 1 s is ten cycles, so nine must add nothing and the tenth brings the new
    // sentence.
    deploytest::ticks(9);
    EXPECT_EQ(lines().size(), 2u);
    deploytest::ticks(1);
    ASSERT_TRUE(waitFor([] { return lines().size() == 3; }, WAIT_MS));
    // The integer 3 becomes 300 in the two-decimal format. It came without a unit, yet the
    // sentence still carries the one received earlier.
    EXPECT_EQ(lines().back(), "$PNKEA,aa,3,0,300,BSP,NAUTICA\r\n");
}

// Bad settings and bad values side by side, each with the state, the reason and the exact
// sentences that follow. An out-of-range value is still announced, as 65534, while a refused type,
// time text or format sends nothing.
TEST_F(DisplayNke, RefusedValuesAndSettings)
{
    struct Case {
        const char* what;
        std::string variables;
        std::vector<std::pair<const char*, NodeDataValue>> values;
        NodeBase::NodeState state;
        std::string reason;
        bool permanent;
        std::vector<std::string> sent;
    };
    // An entry left open after "format": each case adds the quoted format and the closing brace,
    // so the text is not valid JSON by itself.
    const std::string v = R"({"name":"v","channel":"1","displayName":"V","overwriteUnit":false,"format":)";
    const std::vector<Case> cases = {
        {"unknown format", v + R"("XYZ"})", {{"v", NodeDataValue(1.0f)}}, NodeBase::ERROR,
         "'XYZ' is not a known format.", false, {}},
        {"boolean", v + R"("XX"})", {{"v", NodeDataValue(true)}}, NodeBase::ERROR,
         "Configuration error: 'v' is not a scalar", true, {}},
        {"outside the range", v + R"("XXXX"})", {{"v", NodeDataValue(-2.0f)}}, NodeBase::WARNING,
         "'v' is outside the display range", false, {"$PNKEA,aa,1,1,65534,V, \r\n"}},
        {"not a number", v + R"("XX_XX"})", {{"v", NodeDataValue(1e12f)}}, NodeBase::WARNING,
         "'v' is outside the display range", false, {"$PNKEA,aa,1,0,65534,V, \r\n"}},
        {"bad time text", v + R"("XCHRONO"})", {{"v", NodeDataValue("25:00:00.000")}}, NodeBase::WARNING,
         "Invalid Time data received", false, {}},
        {"time text", v + R"("XCHRONO"})", {{"v", NodeDataValue("12:30:15.250")}}, NodeBase::OPERATIONAL, "", false,
         {"$PNKEA,aa,1,11,45015,V, \r\n"}},
        {"name twice", v + R"("XX"},)" + v + R"("XX"})", {}, NodeBase::ERROR,
         "Configuration error: Variable 'v' is defined twice.", true, {}},
        {"channel twice", v + R"("XX"},{"name":"w","channel":"1","format":"XX"})", {}, NodeBase::ERROR,
         "Configuration error: Channel number '1' is used twice.", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(start(nke(R"("period":"0","variables":[)" + c.variables + "]"))) << log();
        if (!c.values.empty())
            sendValues("t1", c.values);
        // Ticks are needed here because some states appear only when a sentence is built, such as
        // the range WARNING; errors in the settings are there from the start.
        ASSERT_TRUE(tickUntil([&] { return nkeNode()->getState() == c.state; })) << nkeNode()->getStateReason();
        EXPECT_EQ(nkeNode()->getStateReason(), c.reason);
        EXPECT_EQ(nkeNode()->isStatePermanent(), c.permanent);
        // Further cycles without new values: a node that repeated its sentence would now have sent
        // more than the expected list.
        deploytest::ticks(3);
        if (c.sent.empty()) {
            // Nothing was ever written to the output.
            EXPECT_EQ(nkeNode()->getOutput(0)->size(), 0u);
        } else {
            // Waits for at least the expected number, and the full comparison below then rejects a
            // surplus sentence as well as a wrong one.
            ASSERT_TRUE(waitFor([&] { return lines().size() >= c.sent.size(); }, WAIT_MS));
        }
        EXPECT_EQ(lines(), c.sent);
        finish();
    }
}

} // namespace
