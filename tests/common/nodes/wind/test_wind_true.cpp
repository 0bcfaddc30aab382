// "wind_true" deployed from a topology: against an independent double
// precision computation, back through "wind_apparent", and its status rule
// over sequences of messages.
#include "WindTestEnv.h"

#include "corvane_test_paths.h"

#include <cstdio>
#include <sstream>

using namespace deploytest;
using namespace windtest;
using testsupport::waitFor;

namespace {

// JSON members without their braces, spliced into the settings of each wind_true stage below, so
// the tests send the same short names: "awa" and "aws" on input 0, "lw" and "cog" on input 1,
// "bsp" on input 2. Only a wind on input 0 makes the stage compute and send; the other two inputs
// are kept for the next wind, which is why the tests send them first.
const std::string TRUE_NAMES =
    R"("revision":11,"CMW_angle":"awa","CMW_speed":"aws","Leeway":"lw","Course":"cog","BoatSpeed":"bsp")";

// One row of the oracle: five inputs, then the four results expected for them. The true wind angle
// comes twice, once to the course and once to the bow, because both settings of "RefToCourse" are
// checked against the same row.
struct OracleCase {
    double awa, aws, leeway, boat, course, twaCourse, twaBow, tws, twd;
};

// Runs the Python script and reads one case from each line it prints. A script that can't be
// started or that ends with an error gives an empty vector, which the caller's check on the number
// of cases turns into a failure.
std::vector<OracleCase> oracleGrid()
{
    std::vector<OracleCase> cases;
    FILE* p = popen("/usr/bin/python3 " CORVANE_SOURCE_DIR "/tests/common/nodes/wind/wind_oracle.py", "r");
    if (!p)
        return cases;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        OracleCase c;
        std::istringstream s(line);
        // The order of the reads is the order of the script's columns. A line without nine
        // readable numbers is dropped, so it shows only as a case missing from the count.
        if (s >> c.awa >> c.aws >> c.leeway >> c.boat >> c.course >> c.twaCourse >> c.twaBow >> c.tws >> c.twd)
            cases.push_back(c);
    }
    // pclose waits for the script and gives its exit status; rows read before a failing exit are
    // thrown away, so a partial grid is never used.
    return pclose(p) == 0 ? cases : std::vector<OracleCase>();
}

} // namespace

// Both references side by side, each followed by the apparent wind stage
// that takes its angle the same way: the true wind matches the oracle and
// the apparent stage gives the masthead wind back. Five chains side by side
// take five angles of a sweep at once.
TEST_F(DeployTest, TrueWindMatchesTheOracleAndComesBackAsTheMastheadWind)
{
    const std::vector<OracleCase> cases = oracleGrid();
    // 1350 cases are 54 groups of 25 angles. The loops below index whole groups without checking
    // the bounds again, so the count must hold first.
    ASSERT_EQ(cases.size(), 1350u);
    const size_t ANGLES = 25; // the innermost sweep of the grid
    // Must divide ANGLES: 25 angles in rounds of 5 make 5 rounds, and first + offset + k then
    // stays inside its group.
    const size_t CHAINS = 5;

    std::string topo = "[";
    // Index 0 collects the wires to input 1 (leeway and course), index 1 those to input 2 (boat
    // speed).
    std::string fanOut[2]; // wires of the leeway and boat speed tubes
    for (size_t k = 0; k < CHAINS; ++k) {
        const std::string n = std::to_string(k);
        topo += R"({"id":"w)" + n + R"(","type":"tube","name":"w)" + n +
                R"(","wires":[[{"node":"tC)" + n + R"(","targetPort":0},{"node":"tB)" + n + R"(","targetPort":0}]]},)";
        for (const char* ref : {"C", "B"}) {
            // "C" takes angles to the course and "B" to the bow; chain 0 has the stages tC0, aC0,
            // tB0 and aB0.
            const std::string tag = ref + n;
            const std::string toCourse = ref[0] == 'C' ? "true" : "false";
            topo += R"({"id":"t)" + tag + R"(","type":"wind_true","name":"t)" + tag + R"(",)" + TRUE_NAMES +
                    R"(,"RefToCourse":)" + toCourse + R"(,"wires":[[{"node":"a)" + tag + R"(","targetPort":0}]]},
                    {"id":"a)" + tag + R"(","type":"wind_apparent","name":"a)" + tag + R"(","revision":11,
                     "TWA_undamp":"TWA_orig","TWS_undamp":"TWS_orig","Leeway":"lw","BoatSpeed":"bsp",
                     "TwRefToCourse":)" + toCourse + "},";
            // The apparent stage needs the same leeway, course and boat speed as the true wind
            // stage before it to undo its computation, so both hang on the same tubes. Each tube
            // ends up with 5 x 2 x 2 = 20 wires.
            for (int port : {1, 2})
                for (const char* kind : {"t", "a"})
                    fanOut[port - 1] += std::string(fanOut[port - 1].empty() ? "" : ",") + R"({"node":")" + kind +
                                        tag + R"(","targetPort":)" + std::to_string(port) + "}";
        }
    }
    topo += R"({"id":"nav","type":"tube","name":"nav","wires":[[)" + fanOut[0] + R"(]]},
               {"id":"speed","type":"tube","name":"speed","wires":[[)" + fanOut[1] + "]]}]";
    ASSERT_TRUE(deploy(topo));
    Deployer::getInstance()->start();
    std::vector<WindNode*> stages;
    for (size_t k = 0; k < CHAINS; ++k)
        for (const char* id : {"tC", "tB", "aC", "aB"}) {
            stages.push_back(windNode(id + std::to_string(k)));
            ASSERT_NE(stages.back(), nullptr);
        }

    // Messages each stage has been sent so far (the same count for all).
    uint32_t expected = 0;
    // NaN differs from every number, so the first group sends both messages whatever its values
    // are.
    double leeway = NAN, boat = NAN, course = NAN;
    size_t checkedAngles = 0, roundTrips = 0;
    // Compares both references of chain k with one oracle row. It reads the outputs as they stand,
    // so it may run only once every stage has handled the round's wind.
    auto checkChain = [&](size_t k, const OracleCase& c) {
        std::ostringstream what;
        what << "awa " << c.awa << " aws " << c.aws << " leeway " << c.leeway << " boat " << c.boat << " course "
             << c.course;
        for (const char* ref : {"C", "B"}) {
            const std::string t = "t" + (ref + std::to_string(k));
            const std::string a = "a" + (ref + std::to_string(k));
            const bool toCourse = ref[0] == 'C';
            EXPECT_NEAR(out(t, "TWS_orig"), c.tws, 0.01) << what.str() << ' ' << t;
            EXPECT_GE(out(t, "TWD_orig"), 0.0f) << what.str();
            EXPECT_LT(out(t, "TWD_orig"), 360.0f) << what.str();
            // The direction of a wind close to zero hangs on rounding alone, so below this speed
            // only the speed and the range of the direction are checked.
            if (c.tws > 0.1) {
                // The difference is compared with 0, not one angle with the other: two angles on
                // either side of the wrap are close although their numbers are far apart.
                EXPECT_NEAR(angleDiff(out(t, "TWA_orig"), toCourse ? c.twaCourse : c.twaBow), 0, 0.01)
                    << what.str() << ' ' << t;
                EXPECT_NEAR(angleDiff(out(t, "TWD_orig"), c.twd), 0, 0.01) << what.str() << ' ' << t;
                ++checkedAngles;
            }
            // The same reasoning for the masthead wind: with almost no apparent wind there is no
            // angle worth comparing on the way back.
            if (c.aws > 0.5) {
                EXPECT_NEAR(out(a, "AWS_undamp"), c.aws, 0.01) << what.str() << ' ' << a;
                EXPECT_NEAR(angleDiff(out(a, "AWA_undamp"), c.awa), 0, 0.01) << what.str() << ' ' << a;
                ++roundTrips;
            }
        }
    };
    // Leeway, course, boat speed and apparent wind speed are constant within a group; only the
    // angle changes. The slow inputs are therefore sent once per group at most, and only when they
    // differ from the last ones sent.
    for (size_t first = 0; first < cases.size(); first += ANGLES) {
        const OracleCase& g = cases[first];
        if (g.leeway != leeway || g.course != course) {
            // The tube passes this on to all 20 stages, so one message adds one to the count of
            // each. A true wind stage sends nothing on for it, which keeps its apparent stage at
            // the same count.
            put("nav", {num("lw", float(g.leeway)), num("cog", float(g.course))});
            ++expected;
            leeway = g.leeway;
            course = g.course;
        }
        if (g.boat != boat) {
            put("speed", {num("bsp", float(g.boat))});
            ++expected;
            boat = g.boat;
        }
        for (size_t offset = 0; offset < ANGLES; offset += CHAINS) {
            for (size_t k = 0; k < CHAINS; ++k) {
                const OracleCase& c = cases[first + offset + k];
                // Guards the order of the grid: a row with other settings would be computed with
                // the leeway, course or boat speed of its group's first row.
                ASSERT_TRUE(c.leeway == leeway && c.course == course && c.boat == boat && c.aws == g.aws);
                put("w" + std::to_string(k), {num("awa", float(c.awa)), num("aws", float(c.aws))});
            }
            // Each true wind stage handles its wind and sends once to its apparent stage.
            ++expected;
            // Without this wait the checks could read the results of the previous round.
            for (WindNode* s : stages)
                ASSERT_TRUE(waitMessages(s, expected));
            for (size_t k = 0; k < CHAINS; ++k)
                checkChain(k, cases[first + offset + k]);
        }
        // The checks in checkChain don't stop the loop, so a fault common to all cases would
        // otherwise be reported for each of the remaining groups.
        if (HasFailure())
            break;
    }
    // At most 1350 x 2 = 2700 angles can be checked. The bound shows that the speed condition
    // didn't skip most of the grid.
    EXPECT_GT(checkedAngles, 2000u);
    // 1800 is 900 cases in two references: 36 of the 54 groups have an apparent wind above 0.5.
    EXPECT_EQ(roundTrips, 1800u);
    for (WindNode* s : stages)
        EXPECT_EQ(s->getState(), NodeBase::OPERATIONAL) << s->getName() << ": " << s->getStateReason();
}

TEST_F(DeployTest, TrueWindExampleAndItsOutputsAtStart)
{
    // The first stage leaves "RefToCourse" out, which gives the angle to the course; the second
    // asks for the angle to the bow.
    ASSERT_TRUE(deploy("[" + stage("t", "wind_true", TRUE_NAMES) + "," +
                       stage("b", "wind_true", TRUE_NAMES + R"(,"RefToCourse":false)") + "]"));
    for (const auto& v : {std::make_pair("TWA_orig", PhysicalUnit::ANGULAR_DEGREES_180),
                          std::make_pair("TWS_orig", PhysicalUnit::NAUTICAL_KNOTS),
                          std::make_pair("TWD_orig", PhysicalUnit::ANGULAR_DEGREES_360)}) {
        // The values and their units exist as soon as the node is deployed, before it starts, and
        // hold NaN until a wind is computed.
        ASSERT_TRUE(node("t")->getOutput(0)->has(v.first)) << v.first;
        EXPECT_TRUE(std::isnan(out("t", v.first))) << v.first;
        EXPECT_EQ(node("t")->getOutput(0)->get(v.first).getUnit(), v.second) << v.first;
    }
    Deployer::getInstance()->start();
    for (const char* id : {"t", "b"}) {
        ASSERT_TRUE(apply(id, {1, {num("lw", 5), num("cog", 100)}}));
        ASSERT_TRUE(apply(id, {2, {num("bsp", 0)}}));
        ASSERT_TRUE(apply(id, {0, {num("awa", 90), num("aws", 10)}}));
    }
    // Leeway 5 with the boat at rest: the angle to the bow is 5 more than
    // the angle to the course, the direction is the same.
    EXPECT_NEAR(out("t", "TWA_orig"), 85, 1e-4);
    EXPECT_NEAR(out("b", "TWA_orig"), 90, 1e-4);
    // Both ways lead to 185: course 100 plus 85, or heading 95 (course 100 less leeway 5) plus 90.
    EXPECT_NEAR(out("t", "TWD_orig"), 185, 1e-4);
    EXPECT_NEAR(out("b", "TWD_orig"), 185, 1e-4);
    EXPECT_NEAR(out("t", "TWS_orig"), 10, 1e-4);

    ASSERT_TRUE(apply("t", {1, {num("lw", 0), num("cog", 0)}}));
    ASSERT_TRUE(apply("t", {2, {num("bsp", 10)}}));
    ASSERT_TRUE(apply("t", {0, {num("awa", 90), num("aws", 10)}}));
    // The apparent wind has 0 along the boat and 10 across; taking off the boat's own 10 leaves
    // -10 along and 10 across. That is 135 degrees, at a speed of the square root of 200, about
    // 14.142.
    EXPECT_NEAR(out("t", "TWA_orig"), 135, 1e-3);
    EXPECT_NEAR(out("t", "TWS_orig"), 14.14, 0.005);
    EXPECT_EQ(node("t")->getState(), NodeBase::OPERATIONAL);
}

namespace {

// The usual messages of the sequences. With no leeway, wind abeam at 10 and a boat speed of 10
// they give an angle of 135, whatever the course.
const Step LEEWAY_COURSE{1, {num("lw", 0), num("cog", 10)}};
const Step BOAT{2, {num("bsp", 10)}};
const Step WIND{0, {num("awa", 90), num("aws", 10)}};

struct SequenceCase {
    const char* what;
    std::vector<Step> steps;
    NodeBase::NodeState state;
    const char* reason;
    // Whether the last step alone made the node send; earlier sends don't count.
    bool lastSent;
    // "TWA_orig" after the sequence: a number, or NaN.
    float twa;
};

} // namespace

// Each sequence runs on a node of its own.
TEST_F(DeployTest, TrueWindStatusRuleOverSequences)
{
    const float NaN = NAN;
    const Step nanBoat{2, {num("bsp", NaN)}};
    const Step leewayOnly{1, {num("lw", 0)}};
    // The rule the rows pin down: an input not yet received or NaN is a WARNING, and a wind is
    // still sent, as NaN. A member that is missing or not a number is an ERROR, which outranks a
    // warning and holds the wind back until a valid message comes on that input. A message on
    // input 3 is an ERROR that later good messages don't clear. When nothing is sent, the output
    // keeps what it held, as with the 135 left after "input 3".
    const SequenceCase cases[] = {
        {"all three inputs", {LEEWAY_COURSE, BOAT, WIND}, NodeBase::OPERATIONAL, "", true, 135},
        {"whole numbers are used", {{1, {whole("lw", 0), whole("cog", 10)}}, {2, {whole("bsp", 10)}},
          {0, {whole("awa", 90), whole("aws", 10)}}}, NodeBase::OPERATIONAL, "", true, 135},
        {"NaN boat speed then wind", {LEEWAY_COURSE, nanBoat, WIND}, NodeBase::WARNING,
         "Nan Received as BoatSpeed data", true, NaN},
        {"boat speed recovered", {LEEWAY_COURSE, nanBoat, WIND, BOAT, WIND}, NodeBase::OPERATIONAL, "", true, 135},
        {"boat speed never received", {LEEWAY_COURSE, WIND}, NodeBase::WARNING, "No BoatSpeed data received yet",
         true, NaN},
        {"leeway never received", {BOAT, WIND}, NodeBase::WARNING, "No Leeway data received yet", true, NaN},
        {"the warning goes back to the value awaited", {BOAT, {2, {num("bsp", NaN)}}, WIND, BOAT},
         NodeBase::WARNING, "No Leeway data received yet", false, NaN},
        {"nothing but a leeway yet", {LEEWAY_COURSE}, NodeBase::WARNING, "No MW_angle data received yet", false,
         NaN},
        {"NaN wind angle", {LEEWAY_COURSE, BOAT, {0, {num("awa", NaN), num("aws", 10)}}}, NodeBase::WARNING,
         "Nan Received as MW_angle data", true, NaN},
        {"missing course blocks the wind", {leewayOnly, BOAT, WIND}, NodeBase::ERROR, "No Course data in input",
         false, NaN},
        {"then a valid course", {leewayOnly, BOAT, WIND, LEEWAY_COURSE, WIND}, NodeBase::OPERATIONAL, "", true,
         135},
        {"course as text", {{1, {num("lw", 0), text("cog", "north")}}, BOAT, WIND}, NodeBase::ERROR,
         "No Course data in input", false, NaN},
        {"course error with a NaN boat speed", {leewayOnly, nanBoat, WIND}, NodeBase::ERROR,
         "No Course data in input", false, NaN},
        {"missing wind speed", {LEEWAY_COURSE, BOAT, {0, {num("awa", 90)}}}, NodeBase::ERROR,
         "No CMW_speed data in input", false, NaN},
        // The state is already WARNING: its reason is not refreshed.
        {"a second warning keeps the first reason", {LEEWAY_COURSE, nanBoat, WIND, {1, {num("lw", NaN), num("cog", 0)}}},
         NodeBase::WARNING, "Nan Received as BoatSpeed data", false, NaN},
        {"input 3", {LEEWAY_COURSE, BOAT, WIND, {3, {num("awa", 90)}}}, NodeBase::ERROR,
         "!!! Under construction, select other settings !!!", false, 135},
        {"input 3 for good", {LEEWAY_COURSE, BOAT, {3, {num("other", 1)}}, LEEWAY_COURSE, BOAT, WIND}, NodeBase::ERROR,
         "!!! Under construction, select other settings !!!", false, NaN},
    };
    const size_t count = sizeof cases / sizeof cases[0];
    std::string topo = "[";
    for (size_t i = 0; i < count; ++i)
        topo += (i ? "," : "") + stage("s" + std::to_string(i), "wind_true", TRUE_NAMES);
    ASSERT_TRUE(deploy(topo + "]"));
    Deployer::getInstance()->start();
    size_t i = 0;
    for (const SequenceCase& c : cases) {
        const std::string id = "s" + std::to_string(i++);
        WindNode* n = windNode(id);
        uint32_t sendsBefore = 0;
        for (const Step& step : c.steps) {
            // Taken again before each step, so after the loop it holds the count just before the
            // last one.
            sendsBefore = n->counts().sends;
            ASSERT_TRUE(apply(id, step)) << c.what;
        }
        EXPECT_EQ(n->getState(), c.state) << c.what;
        EXPECT_EQ(n->getStateReason(), c.reason) << c.what;
        // Holds for the ERROR of input 3 too: it lasts, but isn't marked as permanent.
        EXPECT_FALSE(n->isStatePermanent()) << c.what;
        EXPECT_EQ(n->counts().sends > sendsBefore, c.lastSent) << c.what;
        // NaN needs a check of its own, as a comparison within a tolerance is false for it.
        if (std::isnan(c.twa))
            EXPECT_TRUE(std::isnan(out(id, "TWA_orig"))) << c.what << ": " << out(id, "TWA_orig");
        else
            EXPECT_NEAR(out(id, "TWA_orig"), c.twa, 1e-3) << c.what;
    }
}

// An input timed out by the engine is a warning on the next message on any
// input, cleared by a message on that input.
TEST_F(DeployTest, TrueWindTimeoutFoldedInOnTheNextMessage)
{
    // One entry for each input; only the boat speed, input 2, has a time-out other than 0.
    ASSERT_TRUE(deploy("[" + stage("t", "wind_true", TRUE_NAMES + R"(,"inputTimeouts":[0,0,200])") + "]"));
    auto* t = dynamic_cast<WindStage*>(node("t"));
    ASSERT_NE(t, nullptr);
    Deployer::getInstance()->start();
    ASSERT_TRUE(apply("t", LEEWAY_COURSE));
    ASSERT_TRUE(apply("t", BOAT));
    ASSERT_TRUE(apply("t", WIND));
    ASSERT_EQ(t->getState(), NodeBase::OPERATIONAL) << t->getStateReason();
    // The engine's ticks, as its cycle thread makes them: the first arms the
    // deadlines.
    NodeBase::cycleTick();
    // Each poll makes a tick of its own, so the wait itself drives the time-out instead of just
    // watching for it.
    ASSERT_TRUE(waitFor([t] {
        NodeBase::cycleTick();
        return t->inputTimedOut(2);
    }));
    // Nothing changes until a message comes.
    EXPECT_EQ(t->getState(), NodeBase::OPERATIONAL);

    uint32_t sends = t->counts().sends;
    // A wind, not a boat speed, brings the time-out to light. It is still sent on once, with NaN
    // values, so the stages after it learn that the result is no longer valid.
    ASSERT_TRUE(apply("t", WIND));
    EXPECT_EQ(t->getState(), NodeBase::WARNING);
    // The time-out names the value as configured, "bsp", and its input, whereas the other warnings
    // say "BoatSpeed".
    EXPECT_EQ(t->getStateReason(), "Time out : No bsp data in input 2");
    EXPECT_EQ(t->counts().sends, sends + 1);
    EXPECT_TRUE(std::isnan(out("t", "TWS_orig")));
    EXPECT_TRUE(std::isnan(out("t", "TWD_orig")));

    // Only the boat speed ends its own time-out.
    ASSERT_TRUE(apply("t", LEEWAY_COURSE));
    EXPECT_TRUE(t->inputTimedOut(2));
    EXPECT_EQ(t->getState(), NodeBase::WARNING);
    // The boat speed clears the warning at once; it takes the next wind to compute a number again.
    ASSERT_TRUE(apply("t", BOAT));
    EXPECT_EQ(t->getState(), NodeBase::OPERATIONAL);
    ASSERT_TRUE(apply("t", WIND));
    EXPECT_NEAR(out("t", "TWA_orig"), 135, 1e-3);
}

// The settings version of every revisioned stage: a mismatch is a permanent
// ERROR and an inert node, never an exception.
TEST_F(DeployTest, WindStagesRefuseOtherRevisions)
{
    struct Case {
        const char* revision; // JSON text of the member, null: absent
        bool accepted;
    };
    // 9 and 20 are refused next to the accepted 10 and 19, which marks both ends of the range. 266
    // is accepted as well; modulo 256 it is 10. A number with a zero fraction, 11.0, counts as
    // whole, while 10.5, text, a boolean, an array or no revision at all is refused.
    const Case cases[] = {
        {"9", false},    {"20", false},  {nullptr, false}, {"\"11\"", false}, {"-1", false},
        {"1e30", false}, {"10.5", false}, {"true", false},  {"[11]", false},   {"18446744073709551615", false},
        {"10", true},    {"19", true},    {"266", true},    {"11.0", true},
    };
    const char* kinds[] = {"wind_true", "wind_apparent", "wind_ground", "wind_mastrot", "wind_motion"};
    const size_t nbKinds = sizeof kinds / sizeof kinds[0];
    std::string topo = "[";
    for (size_t k = 0; k < nbKinds; ++k)
        for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
            const std::string id = "k" + std::to_string(k) + "r" + std::to_string(i);
            // The comma is left out while the text is still just "[". A null revision leaves the
            // member out altogether, rather than writing a JSON null.
            topo += std::string(topo.size() > 1 ? "," : "") + R"({"id":")" + id + R"(","type":")" + kinds[k] +
                    R"(","name":")" + id + "\"" +
                    (cases[i].revision ? std::string(R"(,"revision":)") + cases[i].revision : "") + "}";
        }
    // The deployment as a whole succeeds although most of its nodes refuse their settings.
    ASSERT_TRUE(deploy(topo + "]"));
    Deployer::getInstance()->start();
    for (size_t k = 0; k < nbKinds; ++k)
        for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
            const std::string id = "k" + std::to_string(k) + "r" + std::to_string(i);
            const std::string what = std::string(kinds[k]) + " revision " + (cases[i].revision ? cases[i].revision : "absent");
            Node* n = node(id);
            ASSERT_NE(n, nullptr) << what;
            if (cases[i].accepted) {
                // No message has been sent to these nodes, so an accepted one stays at STARTED,
                // with its output values already created.
                EXPECT_EQ(n->getState(), NodeBase::STARTED) << what;
                EXPECT_GT(n->getOutput(0)->size(), 0u) << what;
            } else {
                EXPECT_EQ(n->getState(), NodeBase::ERROR) << what;
                EXPECT_EQ(n->getStateReason(), "Node revision mismatch, please replace this box") << what;
                EXPECT_TRUE(n->isStatePermanent()) << what;
                // A refused node creates no output values, unlike an accepted one that is still
                // waiting for data.
                EXPECT_EQ(n->getOutput(0)->size(), 0u) << what;
            }
        }
}
