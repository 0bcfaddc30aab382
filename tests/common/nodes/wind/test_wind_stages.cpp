// The wind stages around true wind, deployed from a topology: apparent and
// ground wind, masthead calibration, mast rotation and its deprecated
// predecessor; their settings checks; readings beyond the float range from
// NMEA 0183 over UDP.
#include "NmeaOverUdp.h"
#include "WindTestEnv.h"

#include <functional>
#include <map>

using namespace deploytest;
using namespace windtest;
using testsupport::waitFor;

namespace {

// Serves two ends in the tables: as a bad reading inside a message and as the expected value of an
// output that holds no result.
const float NaN = NAN;

// Short names that keep the table rows below readable.
const NodeBase::NodeState OK = NodeBase::OPERATIONAL;
const NodeBase::NodeState WARN = NodeBase::WARNING;
const NodeBase::NodeState ERR = NodeBase::ERROR;

} // namespace

TEST_F(WindStages, ApparentAndGroundWind)
{
    // A true wind of 10 at 90 degrees with a boat speed of 10 adds two equal vectors at right
    // angles: 14.142 at 45 degrees. From 180 degrees the two cancel to 0. By default a leeway of 3
    // is added to the angle, 3 + 3 = 6. With WTPlike true, or with it and TwRefToCourse both
    // false, the 3 comes out unchanged.
    const std::string app = R"("revision":11,"TWA_undamp":"twa","TWS_undamp":"tws","Leeway":"lw","BoatSpeed":"bsp")";
    // With the wind at direction 0 and speed 10, a set of 0 at rate 2 leaves 8 over the ground,
    // and a set of 180 gives 12. Directions leave as 0..360, so -30 reads 330.
    const std::string gnd = R"("revision":11,"TWD_disp":"twd","TWS_disp":"tws","TideSet":"set","TideRate":"rate")";
    // With no boat speed the apparent wind equals the true wind, so these rows show the handling
    // of leeway alone.
    const Step still{2, {num("bsp", 0)}};
    // Sent even where leeway plays no part, because a reading that has not come yet would itself
    // turn the result into a WARNING.
    const Step noLeeway{1, {num("lw", 0)}};
    // A rate of 0 makes the set of 45 irrelevant, which leaves the wrapping of the direction as
    // the thing under test.
    const Step slack{1, {num("set", 45), num("rate", 0)}};
    // The wind on input 0 comes last in the rows that compute a result, once the other readings
    // are in place. A reading never received, or received as NaN, ends in WARNING with NaN
    // outputs; one missing from its message or sent as text ends in ERROR. In the row a hair west
    // of north a plain wrap would fail: -1e-5 + 360 rounds to 360 as a float, whose steps there
    // are about 3e-5.
    run({
        {"true wind from astern at the boat's speed", "wind_apparent", app,
         {noLeeway, {2, {num("bsp", 10)}}, {0, {num("twa", 180), num("tws", 10)}}}, OK, "", true,
         {{"AWS_undamp", 0, 1e-3f}}, false},
        {"true wind on the beam", "wind_apparent", app,
         {noLeeway, {2, {num("bsp", 10)}}, {0, {num("twa", 90), num("tws", 10)}}}, OK, "", true,
         {{"AWA_undamp", 45, 1e-3f}, {"AWS_undamp", 14.142f, 1e-3f}}, false},
        {"leeway taken off and added back", "wind_apparent",
         app + R"(,"TwRefToCourse":false,"WTPlike":false)",
         {{1, {num("lw", 3)}}, still, {0, {num("twa", 3), num("tws", 10)}}}, OK, "", true,
         {{"AWA_undamp", 3, 1e-4f}, {"AWS_undamp", 10, 1e-4f}}, false},
        {"to the bow by default", "wind_apparent", app,
         {{1, {num("lw", 3)}}, still, {0, {num("twa", 3), num("tws", 10)}}}, OK, "", true,
         {{"AWA_undamp", 6, 1e-4f}}, false},
        {"to the course when WTP-like", "wind_apparent", app + R"(,"WTPlike":true)",
         {{1, {num("lw", 3)}}, still, {0, {num("twa", 3), num("tws", 10)}}}, OK, "", true,
         {{"AWA_undamp", 3, 1e-4f}}, false},
        {"true wind speed missing", "wind_apparent", app,
         {noLeeway, still, {0, {num("twa", 90)}}}, ERR, "No TWS undamp data in input", false,
         {{"AWA_undamp", NaN, 0}}, false},
        {"boat speed never received", "wind_apparent", app,
         {noLeeway, {0, {num("twa", 90), num("tws", 10)}}}, WARN, "No BoatSpeed data received yet", true,
         {{"AWA_undamp", NaN, 0}, {"AWS_undamp", NaN, 0}}, false},
        {"NaN leeway", "wind_apparent", app,
         {{1, {num("lw", NaN)}}, still, {0, {num("twa", 90), num("tws", 10)}}}, WARN,
         "Nan Received as Leeway data", true, {{"AWS_undamp", NaN, 0}}, false},
        {"apparent input 3", "wind_apparent", app, {{3, {num("twa", 1)}}}, ERR,
         "Under construction, select other settings", false, {}, false},

        {"slack water", "wind_ground", gnd, {slack, {0, {num("twd", -30), num("tws", 10)}}}, OK, "", true,
         {{"GW_direction", 330, 1e-3f}, {"GW_speed", 10, 1e-4f}}, false},
        {"stream with the wind", "wind_ground", gnd,
         {{1, {num("set", 0), num("rate", 2)}}, {0, {num("twd", 0), num("tws", 10)}}}, OK, "", true,
         {{"GW_direction", 0, 1e-4f}, {"GW_speed", 8, 1e-4f}}, false},
        {"stream against the wind", "wind_ground", gnd,
         {{1, {num("set", 180), num("rate", 2)}}, {0, {num("twd", 0), num("tws", 10)}}}, OK, "", true,
         {{"GW_direction", 0, 1e-4f}, {"GW_speed", 12, 1e-4f}}, false},
        // atan2 a hair below 0: wrapped to 0, never to 360.
        {"direction a hair west of north", "wind_ground", gnd,
         {slack, {0, {num("twd", -1e-5f), num("tws", 10)}}}, OK, "", true, {{"GW_direction", 0, 0}}, false},
        {"tide never received", "wind_ground", gnd, {{0, {num("twd", 0), num("tws", 10)}}}, WARN,
         "No TideSet data received yet", true, {{"GW_direction", NaN, 0}, {"GW_speed", NaN, 0}}, false},
        {"NaN tide rate", "wind_ground", gnd,
         {{1, {num("set", 0), num("rate", NaN)}}, {0, {num("twd", 0), num("tws", 10)}}}, WARN,
         "Nan Received as TideRate data", true, {{"GW_speed", NaN, 0}}, false},
        {"tide rate as text", "wind_ground", gnd,
         {{1, {num("set", 0), text("rate", "fast")}}, {0, {num("twd", 0), num("tws", 10)}}}, ERR,
         "No TideRate data in input", false, {{"GW_speed", NaN, 0}}, false},
        {"ground input 2", "wind_ground", gnd, {{2, {num("set", 1)}}}, ERR,
         "!!! Under construction, select other settings !!!", false, {}, false},
    });
}

TEST_F(WindStages, CalibrationAndMastRotationEdgeCases)
{
    // The gain is applied before the offset: 10 * 1.1 + 0.5 = 11.5, where the other order would
    // give 11.55, and likewise 7 * 2 + 1 = 15. The angle offset wraps, 175 + 10 = 185 becoming
    // -175. A speed below 0 is raised to 0.
    const std::string cal = R"("Angle":"ang","Speed":"spd","SpeedLinType":"Linear")";
    // The mast angle is added to the masthead angle and wrapped to +-180: 170 + 20 = 190 becomes
    // -170. In bypass the angle passes as it came, so 200 stays 200.
    const std::string rot = R"("revision":11,"MHU_angle":"ang","MHU_speed":"spd","RotatingMastAngle":"mast",
                               "MastTwist":"twist")";
    // The fixed Offset takes the place of a sensor: 10 + 3 = 13 on Angle, with the 3 itself on
    // MastTwist.
    const std::string twist = R"("Angle":"ang","Speed":"spd","Offset":"3")";
    // The masthead reading that sets off a result. Steps on the other inputs go before it, so that
    // their values are in place when it is computed.
    const Step wind10{0, {num("ang", 10), num("spd", 8)}};
    const Step mast20{1, {num("mast", 20)}};
    // Counts only with UseTwist and without Bypass: 10 + 20 + 5 = 35, against 30 when the twist is
    // left out.
    const Step twist5{2, {num("twist", 5)}};
    // The deprecated stage shows this reason whether its message is good or not, so its rows tell
    // success from failure by the outputs. It is a named string because the rows hold its c_str(),
    // which must stay valid while run() uses them.
    const std::string deprecated = "DEPRECATED, replaced by WindMastRot";
    // The calibration rows show that Angle is written before Speed is looked at: with the speed
    // missing, Angle is 20 while Speed stays NaN. "SpeedLinType" is compared with its case, so
    // "linear" is refused. In the mast rotation rows a message without its mast angle is an ERROR
    // even in bypass, while a mast angle that never came counts as 0. An ERROR from input 3
    // outlasts the good wind that follows it.
    run({
        {"angle offset wraps", "wind_calibrate", cal + R"(,"MW_AngleOff":"10")",
         {{0, {num("ang", 175), num("spd", 5)}}}, OK, "", true, {{"Angle", -175, 1e-4f}, {"Speed", 5, 0}}, false},
        {"speed offset and gain", "wind_calibrate", cal + R"(,"MW_SpeedOff":"0.5","MW_SpeedGain":"1.1")",
         {{0, {num("ang", 0), num("spd", 10)}}}, OK, "", true, {{"Speed", 11.5f, 1e-5f}}, false},
        {"negative speed clamped", "wind_calibrate", cal + R"(,"MW_SpeedGain":"1")",
         {{0, {num("ang", 0), num("spd", -5)}}}, OK, "", true, {{"Speed", 0, 0}}, false},
        {"empty gain is 1", "wind_calibrate", cal + R"(,"MW_SpeedGain":"")",
         {{0, {num("ang", 0), num("spd", 7)}}}, OK, "", true, {{"Speed", 7, 0}}, false},
        {"gain as a JSON number, with blanks as text", "wind_calibrate",
         cal + R"(,"MW_SpeedGain":2,"MW_SpeedOff":" 1 ")", {{0, {num("ang", 0), num("spd", 7)}}}, OK, "", true,
         {{"Speed", 15, 0}}, false},
        {"linear in lower case", "wind_calibrate", R"("Angle":"ang","Speed":"spd","SpeedLinType":"linear")",
         {{0, {num("ang", 0), num("spd", 7)}}}, ERR, "!!! Under construction, Select Linear !!!", false,
         {{"Speed", NaN, 0}}, false},
        {"tube compensation", "wind_calibrate", cal + R"(,"ActivTubeComp":true)",
         {{0, {num("ang", 0), num("spd", 7)}}}, ERR, "!!! Under construction, Unselect ActivTubeComp !!!", false,
         {}, false},
        {"whole-number angle", "wind_calibrate", cal, {{0, {whole("ang", 30), num("spd", 7)}}}, OK, "", true,
         {{"Angle", 30, 0}}, false},
        {"text angle", "wind_calibrate", cal, {{0, {text("ang", "port"), num("spd", 7)}}}, ERR,
         "!!! No Angle data !!!", false, {{"Angle", NaN, 0}}, false},
        {"angle kept, speed missing", "wind_calibrate", cal, {{0, {num("ang", 20)}}}, ERR, "!!! No Speed data !!!",
         false, {{"Angle", 20, 0}, {"Speed", NaN, 0}}, false},
        {"the next good message decides", "wind_calibrate", cal,
         {{0, {num("ang", 20)}}, {1, {num("ang", 30), num("spd", 4)}}}, OK, "", true,
         {{"Angle", 30, 0}, {"Speed", 4, 0}}, false},

        {"mast rotation wraps", "wind_mastrot", rot, {mast20, {0, {num("ang", 170), num("spd", 8)}}}, OK, "", true,
         {{"MW_angle", -170, 1e-4f}, {"MW_speed", 8, 0}}, false},
        {"bypass is not wrapped", "wind_mastrot", rot + R"(,"Bypass":true)",
         {mast20, {0, {num("ang", 200), num("spd", 8)}}}, OK, "", true, {{"MW_angle", 200, 0}}, false},
        {"mast angle 0 until received", "wind_mastrot", rot, {{0, {num("ang", 190), num("spd", 8)}}}, OK, "", true,
         {{"MW_angle", -170, 1e-4f}}, false},
        {"twist added", "wind_mastrot", rot + R"(,"UseTwist":true)", {mast20, twist5, wind10}, OK, "", true,
         {{"MW_angle", 35, 1e-4f}}, false},
        {"twist unread without UseTwist", "wind_mastrot", rot, {mast20, {2, {num("other", 1)}}, wind10}, OK, "",
         true, {{"MW_angle", 30, 1e-4f}}, false},
        {"twist unread in bypass", "wind_mastrot", rot + R"(,"UseTwist":true,"Bypass":true)",
         {{2, {num("other", 1)}}, wind10}, OK, "", true, {{"MW_angle", 10, 0}}, false},
        {"twist missing", "wind_mastrot", rot + R"(,"UseTwist":true)", {{2, {num("other", 1)}}, wind10}, ERR,
         "No Mast Twist data in input", false, {{"MW_angle", NaN, 0}}, false},
        {"bypass still needs the mast angle", "wind_mastrot", rot + R"(,"Bypass":true)",
         {{1, {num("other", 1)}}, wind10}, ERR, "No Mast Angle data in input", false, {{"MW_angle", NaN, 0}},
         false},
        {"NaN mast angle", "wind_mastrot", rot, {{1, {num("mast", NaN)}}, wind10}, WARN,
         "Nan Received as Mast Angle data", true, {{"MW_angle", NaN, 0}, {"MW_speed", NaN, 0}}, false},
        {"masthead never received", "wind_mastrot", rot, {mast20}, WARN, "No MHU_angle data received yet", false,
         {{"MW_angle", NaN, 0}}, false},
        {"mast rotation input 3", "wind_mastrot", rot, {wind10, {3, {num("ang", 1)}}, wind10}, ERR,
         "Under construction, select other settings", false, {{"MW_angle", 10, 0}}, false},

        {"deprecated twist still sends", "wind_masttwist", twist, {wind10}, WARN, deprecated.c_str(), true,
         {{"Angle", 13, 1e-5f}, {"Speed", 8, 0}, {"MastTwist", 3, 0}}, true},
        {"deprecated twist without angle", "wind_masttwist", twist, {{0, {num("spd", 8)}}}, WARN,
         deprecated.c_str(), false, {{"Angle", NaN, 0}}, true},
        {"deprecated twist with an infinite speed", "wind_masttwist", twist,
         {{0, {num("ang", 10), num("spd", INFINITY)}}}, WARN, deprecated.c_str(), false, {{"Speed", NaN, 0}}, true},
        {"deprecated twist with a sensor source", "wind_masttwist", twist + R"(,"Source":"Top of mast FOG INS")",
         {{1, {num("other", 1)}}, wind10}, WARN, deprecated.c_str(), false, {{"Angle", NaN, 0}}, true},
    });
    // Left by the "text angle" row, the one case here that sends "ang" as text. The log has to
    // tell of the wrong type, as the state reason only says that there is no angle.
    EXPECT_TRUE(logged("ang is not scalar")) << log();
}

// The twist of a timed-out input is left out, without a warning, until a
// twist message comes again.
TEST_F(WindStages, MastTwistDroppedWhileItsInputIsTimedOut)
{
    // The timeouts are listed by input, so 200 applies to input 2, the twist. The zeros leave the
    // masthead and mast angle without a deadline, which is why the mast's 20 degrees still count
    // after the wait.
    ASSERT_TRUE(deploy("[" + stage("m", "wind_mastrot", R"("revision":11,"MHU_angle":"ang","MHU_speed":"spd",
        "RotatingMastAngle":"mast","MastTwist":"twist","UseTwist":true,"inputTimeouts":[0,0,200])") + "]"));
    // The concrete stage type is needed for inputTimedOut(), which the wait below polls.
    auto* m = dynamic_cast<WindStage*>(node("m"));
    ASSERT_NE(m, nullptr);
    Deployer::getInstance()->start();
    const Step wind{0, {num("ang", 10), num("spd", 8)}};
    ASSERT_TRUE(apply("m", {1, {num("mast", 20)}}));
    ASSERT_TRUE(apply("m", {2, {num("twist", 5)}}));
    ASSERT_TRUE(apply("m", wind));
    // 10 + 20 + 5: the twist is in use before its deadline passes, which gives the baseline for
    // the two later results.
    EXPECT_NEAR(out("m", "MW_angle"), 35, 1e-4);
    // The engine's ticks: the first arms the deadlines.
    NodeBase::cycleTick();
    // The test drives the ticks itself: each poll runs one and then asks whether the deadline has
    // passed. Waiting without ticking would leave the timeout unnoticed.
    ASSERT_TRUE(waitFor([m] {
        NodeBase::cycleTick();
        return m->inputTimedOut(2);
    }));
    ASSERT_TRUE(apply("m", wind));
    // 10 + 20, without the 5. The last twist received must not linger once its input has timed
    // out.
    EXPECT_NEAR(out("m", "MW_angle"), 30, 1e-4);
    // Unlike a twist message that lacks its value, which is an ERROR, a silent twist input leaves
    // the result good.
    EXPECT_EQ(m->getState(), NodeBase::OPERATIONAL) << m->getStateReason();
    // One fresh message is enough to bring the twist back; the wind that follows gives 35 again
    // without a restart.
    ASSERT_TRUE(apply("m", {2, {num("twist", 5)}}));
    ASSERT_TRUE(apply("m", wind));
    EXPECT_NEAR(out("m", "MW_angle"), 35, 1e-4);
}

// Settings that cannot be used leave the node in a permanent ERROR naming
// the key, and it takes no message.
TEST_F(WindStages, UnusableSettingsAreRefusedByName)
{
    // The reason is given without the prefix "Configuration error: ", which the check below puts
    // in front.
    struct Case {
        const char* type;
        const char* settings;
        const char* reason;
    };
    // Numbers may come as text, but must be finite and used up to the last character: "1.5x" has a
    // tail, and 1e40 is beyond the float range of about 3.4e38. A JSON true or an array is no
    // number either. Booleans must be real JSON booleans, so "false", 0, 1 and {} are all refused
    // rather than converted.
    const Case cases[] = {
        {"wind_calibrate", R"("MW_SpeedGain":"NaN")", "\"MW_SpeedGain\" is not a finite number"},
        {"wind_calibrate", R"("MW_SpeedGain":"inf")", "\"MW_SpeedGain\" is not a finite number"},
        {"wind_calibrate", R"("MW_SpeedGain":"-infinity")", "\"MW_SpeedGain\" is not a finite number"},
        {"wind_calibrate", R"("MW_SpeedGain":"1.5x")", "\"MW_SpeedGain\" is not a finite number"},
        {"wind_calibrate", R"("MW_SpeedGain":"1e40")", "\"MW_SpeedGain\" is not a finite number"},
        {"wind_calibrate", R"("MW_AngleOff":"ten")", "\"MW_AngleOff\" is not a finite number"},
        {"wind_calibrate", R"("MW_SpeedOff":true)", "\"MW_SpeedOff\" is not a finite number"},
        {"wind_calibrate", R"("MW_SpeedOff":[1])", "\"MW_SpeedOff\" is not a finite number"},
        {"wind_calibrate", R"("ActivTubeComp":"yes")", "\"ActivTubeComp\" is not a boolean"},
        {"wind_masttwist", R"("Offset":"NaN")", "\"Offset\" is not a finite number"},
        {"wind_true", R"("revision":11,"RefToCourse":"false")", "\"RefToCourse\" is not a boolean"},
        {"wind_apparent", R"("revision":11,"WTPlike":1)", "\"WTPlike\" is not a boolean"},
        {"wind_apparent", R"("revision":11,"TwRefToCourse":{})", "\"TwRefToCourse\" is not a boolean"},
        {"wind_mastrot", R"("revision":11,"Bypass":"true")", "\"Bypass\" is not a boolean"},
        {"wind_mastrot", R"("revision":11,"UseTwist":0)", "\"UseTwist\" is not a boolean"},
    };
    std::string topo = "[";
    // The common settings make the calibration stage complete apart from the setting under test,
    // so its refusal can be traced to that one. They end in a comma, to which the case's own key
    // is added.
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        topo += (i ? "," : "") + stage("c" + std::to_string(i), cases[i].type,
                                       std::string(R"("Angle":"a","Speed":"s","SpeedLinType":"Linear",)") +
                                           cases[i].settings);
    // Deployment succeeds although each stage in it has an unusable setting: the fault stays with
    // the node and does not stop the topology from being built.
    ASSERT_TRUE(deploy(topo + "]"));
    Deployer::getInstance()->start();
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const std::string id = "c" + std::to_string(i);
        const std::string what = std::string(cases[i].type) + " " + cases[i].settings;
        WindNode* n = windNode(id);
        // Fatal, as n is used straight away; it also shows that a refused node still exists and
        // can be asked for its state.
        ASSERT_NE(n, nullptr) << what;
        EXPECT_EQ(n->getState(), NodeBase::ERROR) << what;
        EXPECT_EQ(n->getStateReason(), std::string("Configuration error: ") + cases[i].reason) << what;
        EXPECT_TRUE(n->isStatePermanent()) << what;
        // A complete, finite reading, so nothing in the message itself could be the cause if it is
        // not taken. The loop below checks that it was not counted.
        put(id + ".0", {num("a", 1), num("s", 1)});
    }
    // Messages to refused nodes are dropped on arrival, on the sender's thread.
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(windNode("c" + std::to_string(i))->counts().messages, 0u) << i;
}

// Masthead wind (MWV) and the other readings (XDR) over UDP into five stages
// that share the status rule: a speed beyond the float range is no reading
// (ERROR, nothing sent, the last result kept), never a good one, and the
// next good wind is taken again.
TEST_F(WindStages, InfiniteReadingsOverUdpAreNoReadings)
{
    // Created before the topology text is built, because its nodes() supplies the receiving part
    // of that text.
    NmeaOverUdp feed;
    // xdrInputs lists the inputs besides 0 that take the XDR readings. speedOut is the output
    // watched for a result, and noSpeed the exact reason expected when the wind speed is unusable.
    struct Stage {
        const char* id;
        const char* type;
        const char* settings;
        std::vector<int> xdrInputs;
        const char* speedOut;
        const char* noSpeed;
    };
    // The same MWV angle and speed feed input 0 of each stage under that stage's own setting
    // names, so one sentence tests them all alike. In wording, the reasons differ from stage to
    // stage.
    const Stage stages[] = {
        {"tw", "wind_true", R"("CMW_angle":"MWV_AWA","CMW_speed":"MWV_AWS","Leeway":"XDR_LEEWAY",
          "Course":"XDR_COURSE","BoatSpeed":"XDR_BSP")", {1, 2}, "TWS_orig", "No CMW_speed data in input"},
        {"app", "wind_apparent", R"("TWA_undamp":"MWV_AWA","TWS_undamp":"MWV_AWS","Leeway":"XDR_LEEWAY",
          "BoatSpeed":"XDR_BSP")", {1, 2}, "AWS_undamp", "No TWS undamp data in input"},
        {"gnd", "wind_ground", R"("TWD_disp":"MWV_AWA","TWS_disp":"MWV_AWS","TideSet":"XDR_SET",
          "TideRate":"XDR_RATE")", {1}, "GW_speed", "No TWS data in input"},
        {"rot", "wind_mastrot", R"("MHU_angle":"MWV_AWA","MHU_speed":"MWV_AWS","RotatingMastAngle":"XDR_MAST")",
         {1}, "MW_speed", "No MHU speed data in input"},
        {"mo", "wind_motion", R"("MW_angle":"MWV_AWA","MW_speed":"MWV_AWS","Heel":"XDR_HEEL","Trim":"XDR_TRIM")",
         {1}, "CMW_speed", "No MW_speed data in input"},
    };
    // mwv and xdr gather the links from the feed's two outputs, and topo the stages themselves;
    // they are joined only in deploy().
    std::string mwv, xdr, topo;
    for (const Stage& st : stages) {
        mwv += std::string(mwv.empty() ? "" : ",") + R"({"node":")" + st.id + R"(","targetPort":0})";
        // A stage may appear twice in the list, once for each input: leeway and boat speed, for
        // instance, are read on inputs 1 and 2, and both get the whole XDR message.
        for (int input : st.xdrInputs)
            xdr += std::string(xdr.empty() ? "" : ",") + R"({"node":")" + st.id + R"(","targetPort":)" +
                   std::to_string(input) + "}";
        topo += std::string(topo.empty() ? "" : ",") +
                stage(st.id, st.type, std::string(R"("revision":11,)") + st.settings, "[]", 0);
    }
    // The links follow the order of the sentence names: the first list carries MWV, the second
    // XDR.
    ASSERT_TRUE(deploy("[" + feed.nodes(R"(["MWV","XDR"])", "[[" + mwv + "],[" + xdr + "]]") + topo + "]"));
    Deployer::getInstance()->start();

    // The predicate must hold for all stages within one pass, not for each at some time or other.
    // It is tried again for up to 15 seconds, since sentences over UDP arrive in their own time.
    const auto all = [&](const std::function<bool(const Stage&, WindNode&)>& pred) {
        return waitFor([&] {
            for (const Stage& st : stages)
                if (!pred(st, *windNode(st.id)))
                    return false;
            return true;
        }, 15000);
    };
    // Text for a failed check: it names the state and reason of each stage, as all() itself only
    // says that one of them did not comply.
    const auto states = [&] {
        std::string text;
        for (const Stage& st : stages)
            text += std::string(st.id) + ": " + std::to_string(int(windNode(st.id)->getState())) + " " +
                    windNode(st.id)->getStateReason() + "; ";
        return text;
    };
    // Sent before the first wind, so that stages which need leeway, boat speed or tide have them.
    // Zero readings keep the corrections out of the way; the boat speed of 5 and the course of 90
    // are the exceptions.
    ASSERT_TRUE(feed.send("IIXDR,A,0,D,LEEWAY,A,90,D,COURSE,G,5,,BSP,A,0,D,MAST,A,0,D,HEEL,A,0,D,TRIM,"
                          "A,0,D,SET,G,0,,RATE"));
    ASSERT_TRUE(feed.send("IIMWV,30.0,R,10.0,N,A"));
    // Demanding a finite speed above 0 rules out an output that has not been set by a result yet,
    // so the rounds below start from a real value.
    ASSERT_TRUE(all([](const Stage& st, WindNode& n) {
        return n.getState() == OK && std::isfinite(out(st.id, st.speedOut)) && out(st.id, st.speedOut) > 0;
    })) << states();

    // Three ways to no usable number: 1e39 and -1e39 overflow a float on either side, and "inf"
    // spells infinity out.
    for (const char* speed : {"1e39", "inf", "-1e39"}) {
        SCOPED_TRACE(speed);
        // Sends and speeds are noted before the bad wind goes out; taken later they could already
        // include its effect and prove nothing.
        std::map<std::string, uint32_t> sends;
        std::map<std::string, float> speeds;
        for (const Stage& st : stages) {
            sends[st.id] = windNode(st.id)->counts().sends;
            speeds[st.id] = out(st.id, st.speedOut);
        }
        ASSERT_TRUE(feed.send(std::string("IIMWV,30.0,R,") + speed + ",N,A"));
        // Waiting for the exact reason also shows that each stage has dealt with the bad sentence,
        // so the counts compared next are not read too early.
        EXPECT_TRUE(all([&](const Stage& st, WindNode& n) {
            return n.getState() == ERR && n.getStateReason() == st.noSpeed;
        })) << states();
        for (const Stage& st : stages) {
            // Equal counts mean nothing was sent on, and the exact comparison of the speed means
            // the last good result was neither cleared nor computed anew.
            EXPECT_EQ(windNode(st.id)->counts().sends, sends[st.id]) << st.id;
            EXPECT_EQ(out(st.id, st.speedOut), speeds[st.id]) << st.id;
        }
        // Besides showing the recovery, this brings the stages back to OPERATIONAL for the next
        // spelling. Without it the wait for ERROR would be met at once by the state left over from
        // the round before.
        ASSERT_TRUE(feed.send("IIMWV,30.0,R,10.0,N,A"));
        EXPECT_TRUE(all([](const Stage& st, WindNode& n) {
            return n.getState() == OK && std::isfinite(out(st.id, st.speedOut));
        })) << states();
    }
}
