// "wind_motion" deployed from a topology: the five correction sources against
// an independent double precision computation with inputs in several units,
// its status over sequences of messages, its settings, and the lever arms as
// dashboard values.
#include "WindTestEnv.h"

#include "corvane_test_paths.h"
#include "nodes/UcDataValue.h"
#include "nodes/wind/NodeWindMotion.h"

#include <cstdio>
#include <sstream>

using namespace deploytest;
using namespace windtest;

namespace {

// JSON members shared by the nodes of these tests: each left-hand setting gives the name of the
// message field to read, so "Heel" is read from the field "heel". The tests send the right-hand
// names, while the status texts quote the left-hand ones. There is no comma at either end; whoever
// appends settings adds it.
const std::string NAMES = R"("revision":11,"MW_angle":"awa","MW_speed":"aws","Heel":"heel","Trim":"trim",
    "px":"p","qy":"q","rz":"r","ux":"u","vy":"v","MastRake":"rake","MastCant":"cant")";
// The order matters: the index is also the index into OracleCase::bySource, and the dashboard test
// relies on the two sources that use the yaw rate being at 3 and 4.
const char* const SOURCES[] = {"Attitude", "WTPlike", "DualRotations", "TripleRotations", "FullMotion"};

struct Sent {
    double value;
    char unit;
};
struct Corrected {
    double angle, speed, altitude, ratio;
};
// One line of the oracle: the inputs, then the expected outputs for each entry of SOURCES in the
// same order. The wind speed has no unit of its own here because it is sent in knots in every
// case.
struct OracleCase {
    Sent heel, trim, p, q, r, u, v, rake, cant, awa;
    double aws;
    Corrected bySource[5];
};

// Runs the Python oracle and parses one case per output line. It reports no error itself: a script
// that can't start or exits with a failure gives an empty vector, and an unreadable line gives one
// case fewer, so the caller has to check the count.
std::vector<OracleCase> oracleGrid()
{
    std::vector<OracleCase> cases;
    FILE* f = popen("/usr/bin/python3 " CORVANE_SOURCE_DIR "/tests/common/nodes/wind/motion_oracle.py", "r");
    if (!f)
        return cases;
    char line[1024];
    while (fgets(line, sizeof line, f)) {
        OracleCase c;
        std::istringstream s(line);
        char awsUnit;
        // The extraction order is the column order of the script's output, so the two must change
        // together. Each input is a number followed by its unit letter.
        for (Sent* v : {&c.heel, &c.trim, &c.p, &c.q, &c.r, &c.u, &c.v, &c.rake, &c.cant, &c.awa})
            s >> v->value >> v->unit;
        // The unit letter of the wind speed is read only to move past it; left in the stream, it
        // would make the next numeric extraction fail.
        s >> c.aws >> awsUnit;
        for (Corrected& k : c.bySource)
            s >> k.angle >> k.speed >> k.altitude >> k.ratio;
        // A failed extraction leaves the stream failed for the rest of the line, so this one test
        // covers every column: a short or malformed line is dropped whole.
        if (s)
            cases.push_back(c);
    }
    // pclose waits for the script and returns its exit status. Lines printed before a crash are
    // discarded too, so that a partial grid is not taken for a complete one.
    return pclose(f) == 0 ? cases : std::vector<OracleCase>();
}

// A value as the oracle sent it: its letter names the unit.
Field sentField(const std::string& name, const Sent& v)
{
    PhysicalUnit::UNIT unit = PhysicalUnit::UNSET;
    // 'r' stands for radians, or radians per second when the field is one of the rates p, q and r.
    // Any letter other than r, m and k sends a rate with no unit and any other field in degrees,
    // so the name has to be checked in both branches.
    switch (v.unit) {
    case 'r': unit = name == "p" || name == "q" || name == "r" ? PhysicalUnit::RADIANS_PER_SECOND : PhysicalUnit::RADIANS; break;
    case 'm': unit = PhysicalUnit::METERS_PER_SECOND; break;
    case 'k': unit = PhysicalUnit::NAUTICAL_KNOTS; break;
    default: unit = name == "p" || name == "q" || name == "r" ? PhysicalUnit::UNSET : PhysicalUnit::ANGULAR_DEGREES_180;
    }
    return num(name, float(v.value), unit);
}

} // namespace

// One node per source, fed the same messages: mast, then attitude and
// motion, then wind, case after case.
TEST_F(DeployTest, MotionCorrectionOfTheFiveSourcesMatchesTheOracle)
{
    const std::vector<OracleCase> cases = oracleGrid();
    // Without this check an oracle that did not run would give an empty grid, and the test would
    // pass without comparing anything.
    ASSERT_EQ(cases.size(), 200u);
    // wires[i] collects the targets of input i over all five nodes. Each tube then has a single
    // output wired to the five nodes, so one message put into "wind" reaches input 0 of every
    // source, "ins" input 1 and "mast" input 2.
    std::string wires[3];
    std::string topo = "[";
    for (int s = 0; s < 5; ++s) {
        const std::string id = "m" + std::to_string(s);
        // Each node object ends with a comma, which is valid only because the three tubes follow
        // in the same array.
        topo += R"({"id":")" + id + R"(","type":"wind_motion","name":")" + id + R"(",)" + NAMES +
                R"(,"MHUx":"2","MHUy":"-1.5","MHUz":"-20","Source":")" + SOURCES[s] + R"("},)";
        for (int input = 0; input < 3; ++input)
            wires[input] += std::string(s ? "," : "") + R"({"node":")" + id + R"(","targetPort":)" +
                            std::to_string(input) + "}";
    }
    const char* tubes[] = {"wind", "ins", "mast"};
    for (int input = 0; input < 3; ++input)
        topo += std::string(input ? "," : "") + R"({"id":")" + tubes[input] + R"(","type":"tube","name":")" +
                tubes[input] + R"(","wires":[[)" + wires[input] + "]]}";
    ASSERT_TRUE(deploy(topo + "]"));
    Deployer::getInstance()->start();
    std::vector<WindNode*> nodes;
    for (int s = 0; s < 5; ++s)
        nodes.push_back(windNode("m" + std::to_string(s)));

    // Running total of messages each node should have received: three per case, so 3 after the
    // first case and 600 after the last.
    uint32_t expected = 0;
    for (const OracleCase& c : cases) {
        put("mast", {sentField("rake", c.rake), sentField("cant", c.cant)});
        put("ins", {sentField("heel", c.heel), sentField("trim", c.trim), sentField("p", c.p), sentField("q", c.q),
                    sentField("r", c.r), sentField("u", c.u), sentField("v", c.v)});
        // The wind goes last so that it is corrected with the mast and attitude of its own case,
        // not with those of the case before.
        put("wind", {sentField("awa", c.awa), num("aws", float(c.aws), PhysicalUnit::NAUTICAL_KNOTS)});
        expected += 3;
        // All five nodes must have taken the three messages before the outputs are read; otherwise
        // results of the previous case could be compared with this one.
        for (WindNode* n : nodes)
            ASSERT_TRUE(waitMessages(n, expected));
        for (int s = 0; s < 5; ++s) {
            const std::string id = "m" + std::to_string(s);
            const Corrected& k = c.bySource[s];
            std::ostringstream what;
            // Failure text with every input and its unit letter, enough to replay a single case by
            // hand.
            what << SOURCES[s] << " heel " << c.heel.value << c.heel.unit << " trim " << c.trim.value << c.trim.unit
                 << " p " << c.p.value << c.p.unit << " q " << c.q.value << c.q.unit << " r " << c.r.value
                 << c.r.unit << " u " << c.u.value << c.u.unit << " v " << c.v.value << c.v.unit << " rake "
                 << c.rake.value << c.rake.unit << " cant " << c.cant.value << c.cant.unit << " awa " << c.awa.value
                 << c.awa.unit << " aws " << c.aws;
            // The angles are compared through their difference because two values on either side
            // of 180 degrees are nearly the same direction though their numbers are far apart. The
            // other outputs do not wrap and are compared directly.
            EXPECT_NEAR(angleDiff(out(id, "CMW_angle"), k.angle), 0, 0.01) << what.str();
            EXPECT_NEAR(out(id, "CMW_speed"), k.speed, 0.01) << what.str();
            EXPECT_NEAR(out(id, "CMW_altitude"), k.altitude, 0.01) << what.str();
            EXPECT_NEAR(out(id, "CMW_altRatio"), k.ratio, 0.01) << what.str();
        }
        // The EXPECT checks do not stop the test, so a bad case is reported for all five sources
        // first. Leaving the loop here then avoids up to 4000 messages, from 200 cases of five
        // sources with four outputs.
        if (HasFailure())
            break;
    }
    for (WindNode* n : nodes)
        EXPECT_EQ(n->getState(), NodeBase::OPERATIONAL) << n->getName() << ": " << n->getStateReason();
}

// The engine is not started and no message is sent: the four outputs must exist from deployment,
// as NaN but already with their units, so that a reader can tell "no value yet" from a zero.
TEST_F(DeployTest, MotionOutputsAtStart)
{
    ASSERT_TRUE(deploy("[" + stage("m", "wind_motion", NAMES) + "]"));
    for (const auto& v : {std::make_pair("CMW_angle", PhysicalUnit::ANGULAR_DEGREES_180),
                          std::make_pair("CMW_speed", PhysicalUnit::NAUTICAL_KNOTS),
                          std::make_pair("CMW_altitude", PhysicalUnit::METERS),
                          std::make_pair("CMW_altRatio", PhysicalUnit::PERCENT)}) {
        ASSERT_TRUE(node("m")->getOutput(0)->has(v.first)) << v.first;
        EXPECT_TRUE(std::isnan(out("m", v.first))) << v.first;
        EXPECT_EQ(node("m")->getOutput(0)->get(v.first).getUnit(), v.second) << v.first;
    }
}

namespace {

// One sequence for one node. The state and reason are those after the last step, and lastSent says
// whether that last step made the node send; sends of earlier steps are not judged.
struct MotionCase {
    const char* what;
    const char* source;
    std::vector<Step> steps;
    NodeBase::NodeState state;
    const char* reason;
    bool lastSent;
    // Outputs after the sequence; a NaN angle: all four NaN.
    float angle, speed, altitude, ratio;
};

// Attitude message on input 1. Rates and velocity go in through `more`, so a case can leave out,
// misspell in type or give a unit to exactly the field it is about.
Step ins(float heel, float trim, std::vector<Field> more = {})
{
    Step s{1, {num("heel", heel), num("trim", trim)}};
    s.fields.insert(s.fields.end(), more.begin(), more.end());
    return s;
}
Step wind(float angle, float speed) { return {0, {num("awa", angle), num("aws", speed)}}; }

} // namespace

// Every case has its own node, all deployed together, so no state passes from one case to another.
// They share MHUx 2 and MHUz -20, which is why an upright mast gives an altitude of 20 and a ratio
// of 100.
TEST_F(DeployTest, MotionCorrectionOverSequences)
{
    const float NaN = NAN;
    // Radians per degree, for sending the heel case a second time in radians with the same
    // expected results.
    const float D = 0.017453292f;
    const std::vector<Field> rates0{num("p", 0), num("q", 0), num("r", 0)};
    // How some expected values arise. Heel 20 with a beam wind of 10: 10 / cos 20 = 10.6418, and a
    // height of 20 * cos 20 = 18.7939, which is 93.9693 percent. Roll rate 10 degrees per second
    // at 20 m: 3.49 m/s or 6.785 knots sideways, so atan2(-6.785, 10) = -34.158 degrees and a
    // speed of 12.0847. A velocity of 5 m/s is 9.7192 knots, and 20 - 9.7192 = 10.2808. With rake
    // and cant 5 the height is 20 * cos 5 * cos 5 = 19.8481.
    const MotionCase cases[] = {
        {"attitude only at rest is the identity", "", {ins(0, 0), wind(200, 10)}, NodeBase::OPERATIONAL, "", true,
         -160, 10, 20, 100},
        {"roll rate of a WTP-like source, attitude ignored", "WTPlike",
         {ins(20, 10, {num("p", 10), num("q", 0)}), wind(0, 10)}, NodeBase::OPERATIONAL, "", true,
         -34.158f, 12.0847f, 20, 100},
        {"heel 20 strengthens a beam wind", "", {ins(20, 0), wind(90, 10)}, NodeBase::OPERATIONAL, "", true, 90,
         10.6418f, 18.7939f, 93.9693f},
        {"the same in radians", "",
         {{1, {num("heel", 20 * D, PhysicalUnit::RADIANS), num("trim", 0, PhysicalUnit::RADIANS)}},
          {0, {num("awa", 90 * D, PhysicalUnit::RADIANS), num("aws", 10)}}},
         NodeBase::OPERATIONAL, "", true, 90, 10.6418f, 18.7939f, 93.9693f},
        {"yaw rate ignored by DualRotations", "DualRotations",
         {ins(0, 0, {num("p", 0), num("q", 0), num("r", 20)}), wind(0, 10)}, NodeBase::OPERATIONAL, "", true, 0, 10,
         20, 100},
        {"yaw rate used by TripleRotations", "TripleRotations",
         {ins(0, 0, {num("p", 0), num("q", 0), num("r", 20)}), wind(0, 10)}, NodeBase::OPERATIONAL, "", true,
         -7.7282f, 10.0917f, 20, 100},
        {"pitch rate in radians per second", "DualRotations",
         {ins(0, 0, {num("p", 0), num("q", 0.1745329f, PhysicalUnit::RADIANS_PER_SECOND)}), wind(0, 10)},
         NodeBase::OPERATIONAL, "", true, 0, 16.7853f, 20, 100},
        {"velocity in metres per second", "FullMotion",
         {ins(0, 0, {num("p", 0), num("q", 0), num("r", 0), num("u", 5, PhysicalUnit::METERS_PER_SECOND),
                     num("v", 0)}), wind(0, 20)},
         NodeBase::OPERATIONAL, "", true, 0, 10.2808f, 20, 100},
        {"velocity in knots", "FullMotion",
         {ins(0, 0, {num("p", 0), num("q", 0), num("r", 0), num("u", 5, PhysicalUnit::NAUTICAL_KNOTS),
                     num("v", 0)}), wind(0, 20)},
         NodeBase::OPERATIONAL, "", true, 0, 15, 20, 100},
        {"a NaN roll rate is left out and warned about", "DualRotations",
         {ins(0, 0, {num("p", NaN), num("q", 0)}), wind(0, 10)}, NodeBase::WARNING, "Nan Received as p data", true, 0,
         10, 20, 100},
        {"a NaN mast rake is left out and warned about", "",
         {{2, {num("rake", NaN), num("cant", 0)}}, ins(0, 0), wind(0, 10)}, NodeBase::WARNING,
         "Nan Received as MastRake data", true, 0, 10, 20, 100},
        {"mast rake 5 and cant 5", "", {{2, {num("rake", 5), num("cant", 5)}}, ins(0, 0), wind(90, 10)},
         NodeBase::OPERATIONAL, "", true, 90.0f, 10.0382f, 19.8481f, 99.2404f},
        {"heel never received: NaN results", "", {wind(0, 10)}, NodeBase::WARNING, "No Heel data received yet", true,
         NaN, 0, 0, 0},
        {"a WTP-like source needs no attitude", "WTPlike", {wind(30, 10)}, NodeBase::OPERATIONAL, "", true, 30, 10,
         20, 100},
        {"a received NaN heel propagates", "", {ins(NaN, 0), wind(0, 10)}, NodeBase::WARNING,
         "Nan Received as Heel data", true, NaN, 0, 0, 0},
        {"heel missing from the attitude message", "", {{1, {num("trim", 0)}}, wind(0, 10)}, NodeBase::ERROR,
         "No Heel data in input", false, NaN, 0, 0, 0},
        {"pitch rate as text", "DualRotations", {ins(0, 0, {num("p", 0), text("q", "fast")}), wind(0, 10)},
         NodeBase::ERROR, "No q data in input", false, NaN, 0, 0, 0},
        {"then a valid attitude", "DualRotations",
         {ins(0, 0, {num("p", 0), text("q", "fast")}), wind(0, 10), ins(0, 0, rates0), wind(0, 10)},
         NodeBase::OPERATIONAL, "", true, 0, 10, 20, 100},
        {"missing wind speed", "", {ins(0, 0), {0, {num("awa", 10)}}}, NodeBase::ERROR, "No MW_speed data in input",
         false, NaN, 0, 0, 0},
        {"an infinite wind speed is no reading", "", {ins(0, 0), wind(0, INFINITY)}, NodeBase::ERROR,
         "No MW_speed data in input", false, NaN, 0, 0, 0},
        {"a pitch rate beyond the float range once in degrees is no reading", "DualRotations",
         {ins(0, 0, {num("p", 0), num("q", 1e37f, PhysicalUnit::RADIANS_PER_SECOND)}), wind(0, 10)},
         NodeBase::ERROR, "No q data in input", false, NaN, 0, 0, 0},
        {"input 3 for good", "", {ins(0, 0), {3, {num("awa", 1)}}, ins(0, 0), wind(0, 10)}, NodeBase::ERROR,
         "!!! Under construction, select other settings !!!", false, NaN, 0, 0, 0},
    };
    // Rejection and NaN differ in the table above. A NaN field is accepted with a WARNING and the
    // node still sends, whereas an absent, textual or infinite one is an ERROR without a send. The
    // pitch rate of 1e37 radians per second is finite when sent, but about 5.7e38 in degrees,
    // above the float maximum of about 3.4e38, so it counts as absent.
    const size_t count = sizeof cases / sizeof cases[0];
    std::string topo = "[";
    for (size_t i = 0; i < count; ++i)
        topo += (i ? "," : "") + stage("s" + std::to_string(i), "wind_motion",
                                       NAMES + R"(,"MHUx":"2","MHUz":"-20","Source":")" + cases[i].source + "\"");
    ASSERT_TRUE(deploy(topo + "]"));
    Deployer::getInstance()->start();
    size_t i = 0;
    for (const MotionCase& c : cases) {
        const std::string id = "s" + std::to_string(i++);
        WindNode* n = windNode(id);
        uint32_t sendsBefore = 0;
        for (const Step& step : c.steps) {
            // Overwritten before each step, so after the loop it holds the count from just before
            // the last one.
            sendsBefore = n->counts().sends;
            ASSERT_TRUE(windtest::apply(id, step)) << c.what;
        }
        // Taken after the whole sequence, so it also shows whether an error clears: the text pitch
        // rate is forgiven after a valid attitude, while a message on input 3 keeps its ERROR
        // through the valid messages that follow.
        EXPECT_EQ(n->getState(), c.state) << c.what;
        EXPECT_EQ(n->getStateReason(), c.reason) << c.what;
        EXPECT_EQ(n->counts().sends > sendsBefore, c.lastSent) << c.what;
        const float got[] = {out(id, "CMW_angle"), out(id, "CMW_speed"), out(id, "CMW_altitude"),
                             out(id, "CMW_altRatio")};
        const float want[] = {c.angle, c.speed, c.altitude, c.ratio};
        for (int k = 0; k < 4; ++k) {
            // NaN compares unequal to everything, so EXPECT_NEAR could never accept it. When the
            // expected angle is NaN all four outputs must be NaN, and the zeros in the other
            // columns of the table are not used.
            if (std::isnan(c.angle))
                EXPECT_TRUE(std::isnan(got[k])) << c.what << " output " << k << ": " << got[k];
            else if (k == 0)
                EXPECT_NEAR(angleDiff(got[k], want[k]), 0, 2e-3) << c.what;
            else
                EXPECT_NEAR(got[k], want[k], 2e-3) << c.what << " output " << k;
        }
    }
}

// Lever arms that are not finite numbers are refused: a permanent ERROR
// naming the setting, and an inert node.
TEST_F(DeployTest, MotionRefusesLeverArmsThatAreNotNumbers)
{
    struct Case {
        const char* settings;
        const char* reason;
    };
    // "2 m" starts with a valid number, so the whole text has to be one. 1e39 fits a double but
    // exceeds the float range, and is refused like "nan" and "-inf". The last case covers the
    // other kind of setting: "yes" is a string, not a boolean.
    const Case cases[] = {
        {R"("MHUz":"nan")", "Configuration error: \"MHUz\" is not a finite number"},
        {R"("MHUx":"2 m")", "Configuration error: \"MHUx\" is not a finite number"},
        {R"("MHUy":"1e39")", "Configuration error: \"MHUy\" is not a finite number"},
        {R"("MHUz":"-inf")", "Configuration error: \"MHUz\" is not a finite number"},
        {R"("webapp":"yes")", "Configuration error: \"webapp\" is not a boolean"},
    };
    std::string topo = "[";
    size_t i = 0;
    for (const Case& c : cases) {
        topo += (i ? "," : "") + stage("s" + std::to_string(i), "wind_motion", NAMES + "," + c.settings);
        ++i;
    }
    ASSERT_TRUE(deploy(topo + "]"));
    Deployer::getInstance()->start();
    i = 0;
    for (const Case& c : cases) {
        const std::string id = "s" + std::to_string(i++);
        WindNode* n = windNode(id);
        // No message is sent in this test; the state comes from the settings alone.
        EXPECT_EQ(n->getState(), NodeBase::ERROR) << c.settings;
        EXPECT_EQ(n->getStateReason(), c.reason) << c.settings;
        EXPECT_TRUE(n->isStatePermanent()) << c.settings;
        EXPECT_EQ(n->getNbUcDataValue(), 0u) << c.settings;
    }
}

// With "webapp" the heights are dashboard values for every source, the
// horizontal arms for the sources with the yaw rate; either height may be
// edited and the other follows within 20 engine cycles.
TEST_F(DeployTest, MotionHeightsFollowEachOtherOnTheDashboard)
{
    std::string topo = "[";
    for (int s = 0; s < 5; ++s)
        topo += (s ? "," : "") + stage("m" + std::to_string(s), "wind_motion",
                                       NAMES + R"(,"MHUx":"2","MHUy":"-1.5","MHUz":"-20","webapp":true,"Source":")" +
                                           SOURCES[s] + "\"");
    ASSERT_TRUE(deploy(topo + "]"));
    Deployer::getInstance()->start();
    for (int s = 0; s < 5; ++s) {
        Node* n = node("m" + std::to_string(s));
        // These two are ASSERT because the following lines dereference the pointers.
        ASSERT_NE(n->findUcDataValue("MHUz"), nullptr) << s;
        ASSERT_NE(n->findUcDataValue("MHUaltitude"), nullptr) << s;
        // The two heights are one quantity with opposite signs: MHUz -20 is an altitude of 20.
        EXPECT_FLOAT_EQ(n->findUcDataValue("MHUz")->asFloat(), -20) << s;
        EXPECT_FLOAT_EQ(n->findUcDataValue("MHUaltitude")->asFloat(), 20) << s;
        // s > 2 selects TripleRotations and FullMotion; for the other sources the horizontal arms
        // must not be offered.
        EXPECT_EQ(n->findUcDataValue("MHUx") != nullptr, s > 2) << s;
        EXPECT_EQ(n->findUcDataValue("MHUy") != nullptr, s > 2) << s;
        EXPECT_TRUE(n->findUcDataValue("MHUaltitude")->setVal(18.0f));
    }
    // Advances the engine cycles by hand, so the synchronisation is reached without waiting for
    // real time to pass.
    auto ticks = [](int n) {
        for (int k = 0; k < n; ++k)
            NodeBase::cycleTick();
    };
    ticks(NodeWindMotion::SYNC_CYCLES);
    for (int s = 0; s < 5; ++s) {
        const std::string id = "m" + std::to_string(s);
        EXPECT_FLOAT_EQ(node(id)->findUcDataValue("MHUz")->asFloat(), -18) << s;
        // One message with every rate and velocity suits all five sources. All are zero and the
        // attitude is upright, so the altitude must equal the edited height itself, which shows
        // that the edit reaches the calculation and not just the dashboard.
        ASSERT_TRUE(windtest::apply(id, ins(0, 0, {num("p", 0), num("q", 0), num("r", 0), num("u", 0), num("v", 0)})));
        ASSERT_TRUE(windtest::apply(id, wind(0, 10)));
        EXPECT_NEAR(out(id, "CMW_altitude"), 18, 1e-4) << s;
        EXPECT_NEAR(out(id, "CMW_altRatio"), 100, 1e-4) << s;
    }
    // The other way round, and the horizontal arm of a yaw-rate source.
    EXPECT_TRUE(node("m0")->findUcDataValue("MHUz")->setVal(-5.0f));
    EXPECT_TRUE(node("m3")->findUcDataValue("MHUx")->setVal(10.0f));
    ticks(NodeWindMotion::SYNC_CYCLES);
    EXPECT_FLOAT_EQ(node("m0")->findUcDataValue("MHUaltitude")->asFloat(), 5);
    // Only the wind is sent: m0 still holds the upright attitude received in the loop above.
    ASSERT_TRUE(windtest::apply("m0", wind(0, 10)));
    EXPECT_NEAR(out("m0", "CMW_altitude"), 5, 1e-4);
    ASSERT_TRUE(windtest::apply("m3", ins(0, 0, {num("p", 0), num("q", 0), num("r", 10)})));
    ASSERT_TRUE(windtest::apply("m3", wind(0, 10)));
    // x = 10 + r * MHUy * K, y = -r * MHUx * K
    const float K = NodeWindMotion::DEGS2KNOTS;
    // With r = 10, MHUy = -1.5 and the edited MHUx = 10, K is about 0.0339, so x is about 9.49, y
    // about -3.39 and the angle about -19.7 degrees. The original arm of 2 would give only about
    // -4.1. The roll and pitch rates are zero, so the height plays no part.
    EXPECT_NEAR(out("m3", "CMW_angle"), std::atan2(-10 * 10 * K, 10 + 10 * -1.5f * K) * 57.29578f, 1e-3);
}

// Without a height (0, the default) the upright share is still known: the
// ratio is not 0 / 0.
TEST_F(DeployTest, MotionRatioWithoutAHeight)
{
    ASSERT_TRUE(deploy("[" + stage("a", "wind_motion", NAMES) + "," +
                       stage("w", "wind_motion", NAMES + R"(,"Source":"WTPlike")") + "]"));
    Deployer::getInstance()->start();
    for (const char* id : {"a", "w"}) {
        ASSERT_TRUE(windtest::apply(id, ins(0, 0, {num("p", 0), num("q", 0)})));
        ASSERT_TRUE(windtest::apply(id, wind(0, 10)));
        // Exact comparison: any cosine times a height of zero is zero.
        EXPECT_EQ(out(id, "CMW_altitude"), 0.0f) << id;
        EXPECT_NEAR(out(id, "CMW_altRatio"), 100, 1e-4) << id;
    }
    // The altitude stays 0 at any heel, so the ratio has to come from the attitude: cos 60 = 0.5,
    // or 50 percent.
    ASSERT_TRUE(windtest::apply("a", ins(60, 0)));
    ASSERT_TRUE(windtest::apply("a", wind(0, 10)));
    EXPECT_NEAR(out("a", "CMW_altRatio"), 50, 1e-3);
}
