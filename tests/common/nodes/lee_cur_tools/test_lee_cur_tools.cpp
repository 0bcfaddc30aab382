// "lee_cur_tools" deployed from a topology: its six computations against an
// independent vector computation, which input sends which output, its state
// texts and its settings checks.
#include "../CaptureDeployTest.h"
#include "../wind/WindTestEnv.h"

#include "corvane_test_paths.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cstdio>
#include <set>
#include <sstream>

using namespace deploytest;
using namespace windtest;
using testsupport::waitFor;

namespace {

// Also the number of tubes that stage() wires in front of most nodes here.
// StateNamesTheMissingInputs passes 7 instead, so that a message can arrive on index 6.
const int INPUTS = 6;
// Six empty wire lists: the outputs lead nowhere, and tests that deploy with them read the results
// from the node's own output data through outAt().
const std::string SIX_OUTPUTS = "[[],[],[],[],[],[]]";
// The variable names every node of these tests reads.
const std::string NAMES = R"("revision":31,"Leeway":"lw","Heel":"heel","Heading":"hdg","BoatSpeed":"bsp",
    "CourseOverGround":"cog","SpeedOverGround":"sog","VelocityNorth":"vn","VelocityEast":"ve",
    "LongitudinalSpeedWaterReferenced":"lon","TransverseSpeedWaterReferenced":"tra","CURD":"curd","CURS":"curs")";

// Text that does not parse gives a null value and errs is dropped, so callers check isObject() or
// isArray() before they use the result.
Json::Value parse(const std::string& text)
{
    Json::Value v;
    std::istringstream in(text);
    Json::CharReaderBuilder b;
    std::string errs;
    return Json::parseFromStream(b, in, &v, &errs) ? v : Json::Value();
}

// Each member comes with a leading comma, so the result can be appended straight after NAMES:
// {"MaxLeeway":"10"} becomes ,"MaxLeeway":"10". A null value has no member names and gives an
// empty string, which is what a case without "settings" relies on.
std::string members(const Json::Value& object)
{
    std::string text;
    Json::StreamWriterBuilder w;
    // No indentation keeps each written value on one line.
    w["indentation"] = "";
    for (const std::string& key : object.getMemberNames())
        text += ",\"" + key + "\":" + Json::writeString(w, object[key]);
    return text;
}

// The value `name` of output `output` of node `id`, NaN when absent.
float outAt(const std::string& id, uint8_t output, const std::string& name)
{
    // Reads the data the node holds for that output, not a message that was delivered. NaN for an
    // absent name fails a later EXPECT_NEAR, and it passes where the oracle expects no value. The
    // node itself must exist, because node(id) is used unchecked.
    NodeData* out = node(id)->getOutput(output);
    return out && out->has(name) ? out->get(name).asFloat() : NAN;
}

// Sends `fields` from the tube of input `input` of `id`, each value with `unit`.
bool send(const std::string& id, uint8_t input, const std::vector<Field>& fields,
          PhysicalUnit::UNIT unit = PhysicalUnit::UNSET)
{
    // The node must exist: it is used without a check, so tests that are unsure assert on
    // windNode() first.
    WindNode* n = windNode(id);
    // Read before the message goes out. Taken afterwards, the count could already include this
    // message, and the wait below would then be for a second one that nobody sends.
    const uint32_t before = n->counts().messages;
    // The tube in front of input 3 of node "c5" has the id "c5.3".
    Node* tube = node(id + "." + std::to_string(input));
    NodeData* out = tube->getOutput(0);
    // The same output data serves every send from this tube. Without the clear, a field of the
    // previous message would travel along with this one, and a test that leaves a field out would
    // still deliver it.
    out->clear();
    for (const Field& f : fields) {
        NodeDataValue& v = (*out)[f.name];
        switch (f.kind) {
        case Field::FLOAT: v = f.f; break;
        case Field::INTEGER: v = f.i; break;
        case Field::TEXT: v = f.s; break;
        }
        // One unit goes on every field of the message, so a message of input 3 sent in km/h
        // carries that unit on its course as well as on its speeds.
        v.setUnit(unit);
    }
    tube->send(out, 0);
    // Waits until the node's message count has gone up by one. This makes consecutive sends arrive
    // in the order the test wrote them, even when they come from different tubes.
    return waitMessages(n, before + 1);
}

// The messages of a case's inputs, by input.
std::vector<std::pair<uint8_t, std::vector<Field>>> messagesOf(const Json::Value& c)
{
    // The case is const, so a missing "inputs" would read as null and give no messages, and the
    // case itself is left unchanged.
    const Json::Value& in = c["inputs"];
    struct Port {
        uint8_t input;
        std::vector<std::pair<const char*, const char*>> fields; // case key, variable name
    };
    // Input 1 comes after the values it computes with; input 3 after the heading.
    const Port ports[] = {
        {0, {{"leeway", "lw"}}},
        {2, {{"boat", "bsp"}}},
        {4, {{"lon", "lon"}, {"tra", "tra"}}},
        {5, {{"curd", "curd"}, {"curs", "curs"}}},
        {1, {{"heading", "hdg"}, {"heel", "heel"}}},
        {3, {{"cog", "cog"}, {"sog", "sog"}, {"vn", "vn"}, {"ve", "ve"}}},
    };
    std::vector<std::pair<uint8_t, std::vector<Field>>> messages;
    for (const Port& p : ports) {
        std::vector<Field> fields;
        for (const auto& f : p.fields)
            if (in.isMember(f.first))
                fields.push_back(num(f.second, in[f.first].asFloat()));
        // An input for which the case gives no value gets no message at all, not an empty one: a
        // case with just "lon" and "tra" sends one message a round, on input 4.
        if (!fields.empty())
            messages.push_back({p.input, fields});
    }
    return messages;
}

// Output names compared through angleDiff() instead of by subtraction, under which 359.999 and
// 0.001 would look 359.998 degrees apart. A new output that carries an angle belongs in this set.
const std::set<std::string> ANGLES = {"Leeway", "Leeway_orig", "Course", "CURD"};

} // namespace

class LeeCurTools : public nodetest::CaptureDeployTest
{
};

// Each case on a node of its own: its inputs sent twice (so every
// computation sees all of them), then every output the oracle names compared.
TEST_F(LeeCurTools, ComputationsMatchVectorArithmetic)
{
    // "settings" goes into the node's configuration, "inputs" uses the keys of messagesOf(),
    // "unit" applies to input 3, and "correction" sets the dashboard value before the first
    // message. The hull-shape leeway is factor * heel / speed², so factor 10, heel 20 and speed 5
    // give 200 / 25 = 8. At speed 0.4 the divisor stays 1, and factor 2 with heel 3 gives 6.
    // Factor 1, heel 12 and speed 1 give 12, which the limit 10 cuts to 10.
    const char* const cases[] = {
        // Course and speed through the water.
        R"({"settings":{"CalcCourse":true},"inputs":{"leeway":4,"heading":10,"boat":6}})",
        R"({"settings":{"CalcCourse":true},"inputs":{"leeway":8,"heading":355,"boat":6}})",
        R"({"settings":{"CalcCourse":true},"inputs":{"leeway":-5,"heading":2}})",
        R"({"settings":{"CalcCourse":true},"inputs":{"heading":40,"boat":3}})",
        // Hull-shape factor: the divisor 1 below 1 kn, then the limits.
        R"({"settings":{"HSFleeway":true,"HullShapeFactor":"2"},"inputs":{"heel":3,"boat":0.4}})",
        R"({"settings":{"HSFleeway":true,"HullShapeFactor":"10"},"inputs":{"heel":20,"boat":5}})",
        R"({"settings":{"HSFleeway":true,"HullShapeFactor":"1","MaxLeeway":"10"},"inputs":{"heel":12,"boat":1}})",
        R"({"settings":{"HSFleeway":true,"HullShapeFactor":"1","MaxLeeway":"10"},"inputs":{"heel":-12,"boat":1}})",
        R"({"settings":{"HSFleeway":true,"HullShapeFactor":"1","MaxLeeway":"10"},"inputs":{"heel":0,"boat":1}})",
        // A negative limit is taken by its size: it never turns a leeway over.
        R"({"settings":{"HSFleeway":true,"HullShapeFactor":"1","MaxLeeway":"-10"},"inputs":{"heel":12,"boat":1}})",
        // Without "MaxLeeway" the limit is the dashboard's largest, 30.
        R"({"settings":{"HSFleeway":true,"HullShapeFactor":"25"},"inputs":{"heel":1,"boat":1}})",
        R"({"settings":{"HSFleeway":true,"HullShapeFactor":"40"},"inputs":{"heel":1,"boat":1}})",
        // Ground track: without current, with it, below "MinSOG", without heading, limited.
        R"({"settings":{"CalcLeeway":true},"inputs":{"heading":30,"cog":40,"sog":6}})",
        R"({"settings":{"CalcLeeway":true},"inputs":{"heading":350,"cog":5,"sog":6,"curd":90,"curs":1.5}})",
        R"({"settings":{"CalcLeeway":true},"inputs":{"heading":120,"cog":110,"sog":4,"curd":300,"curs":0.8}})",
        R"({"settings":{"CalcLeeway":true},"inputs":{"heading":30,"cog":40,"sog":6,"curd":90,"curs":1.5},
            "correction":false})",
        R"({"settings":{"CalcLeeway":true},"inputs":{"heading":30,"cog":40,"sog":6,"curd":90,"curs":0}})",
        R"({"settings":{"CalcLeeway":true,"MinSOG":"0.5"},"inputs":{"heading":30,"cog":80,"sog":0.3}})",
        R"({"settings":{"CalcLeeway":true},"inputs":{"cog":80,"sog":5}})",
        R"({"settings":{"CalcLeeway":true,"MaxLeeway":"10"},"inputs":{"heading":0,"cog":20,"sog":6}})",
        R"({"settings":{"CalcLeeway":true,"MaxLeeway":"10"},"inputs":{"heading":0,"cog":345,"sog":6}})",
        R"({"settings":{"CalcLeeway":true,"MaxLeeway":"0"},"inputs":{"heading":0,"cog":5,"sog":6}})",
        R"({"settings":{"CalcLeeway":true},"inputs":{"heading":90,"sog":6}})",
        // Two-axis sensor (always on).
        R"({"inputs":{"lon":6,"tra":-0.5}})",
        R"({"inputs":{"lon":-2,"tra":1}})",
        // Boat speed from the track, with and without current.
        R"({"settings":{"CalcBoatspeed":true},"inputs":{"leeway":5,"cog":40,"sog":6,"heading":10}})",
        R"({"settings":{"CalcBoatspeed":true},"inputs":{"leeway":5,"cog":40,"sog":6,"curd":200,"curs":1.2,
            "heading":0}})",
        // The current, in all four quadrants.
        R"({"settings":{"CalcCurrent":true},"inputs":{"heading":0,"boat":5,"cog":0,"sog":6}})",
        R"({"settings":{"CalcCurrent":true},"inputs":{"heading":0,"boat":0,"cog":90,"sog":5}})",
        R"({"settings":{"CalcCurrent":true},"inputs":{"heading":200,"leeway":-4,"boat":6,"cog":190,"sog":5.5}})",
        R"({"settings":{"CalcCurrent":true},"inputs":{"heading":10,"leeway":3,"boat":6,"cog":0,"sog":6.5}})",
        R"({"settings":{"CalcCurrent":true},"inputs":{"heading":300,"leeway":0,"boat":4,"cog":280,"sog":4.2}})",
        // Velocity components by unit.
        R"({"settings":{"CalcLeeway":true,"UseVelocityNorthEast":true},"inputs":{"vn":1,"ve":0},"unit":"mps"})",
        R"({"settings":{"CalcLeeway":true,"UseVelocityNorthEast":true},"inputs":{"heading":80,"vn":0,"ve":1},
            "unit":"mps"})",
        R"({"settings":{"CalcLeeway":true,"UseVelocityNorthEast":true},"inputs":{"heading":200,"vn":-10,"ve":-5},
            "unit":"kmh"})",
        R"({"settings":{"CalcLeeway":true,"UseVelocityNorthEast":true},"inputs":{"heading":100,"vn":-1,"ve":4}})",
        // Everything at once.
        R"({"settings":{"CalcCourse":true,"CalcLeeway":true,"HSFleeway":true,"CalcBoatspeed":true,
            "CalcCurrent":true,"HullShapeFactor":"8"},"inputs":{"leeway":-2,"heading":75,"heel":-15,"boat":6.5,
            "cog":70,"sog":7,"curd":250,"curs":0.7,"lon":6.4,"tra":0.3}})",
    };
    const size_t count = sizeof cases / sizeof cases[0];

    // The oracle gets the very strings the test parses, joined into one array, so entry i of its
    // answer belongs to case i.
    std::string all = "[";
    std::vector<Json::Value> parsed;
    for (size_t i = 0; i < count; ++i) {
        parsed.push_back(parse(cases[i]));
        // Stops at the first case with a typing error and prints it, before the oracle or a node
        // sees it.
        ASSERT_TRUE(parsed.back().isObject()) << cases[i];
        all += (i ? "," : "") + std::string(cases[i]);
    }
    const std::string file = m_dir.write("cases.json", all + "]");
    // The shell runs the oracle with the case file as its argument, and the pipe carries what it
    // prints on standard output.
    FILE* p = popen(("/usr/bin/python3 " CORVANE_SOURCE_DIR "/tests/common/nodes/lee_cur_tools/lee_cur_oracle.py " +
                     file).c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string text;
    char buf[4096];
    // Reads to the end of the output before closing the pipe: closing early could cut off a script
    // that is still writing.
    while (size_t n = fread(buf, 1, sizeof buf, p))
        text.append(buf, n);
    // pclose() hands back the script's exit status, so an interpreter that cannot be started fails
    // here too, not just an error inside the script.
    ASSERT_EQ(pclose(p), 0) << text;
    const Json::Value expected = parse(text);
    // The size must match because the answers are looked up by index below; one entry too few
    // would read as null for the last case.
    ASSERT_TRUE(expected.isArray() && expected.size() == count) << text;

    std::string topo = "[";
    // Case i becomes node "c" + i. A node keeps the inputs it has stored, so sharing one between
    // cases would let the current of one case leak into the next.
    for (size_t i = 0; i < count; ++i)
        topo += (i ? "," : "") + stage("c" + std::to_string(i), "lee_cur_tools",
                                       NAMES + members(parsed[i]["settings"]), SIX_OUTPUTS, INPUTS);
    ASSERT_TRUE(start(topo + "]"));

    // Counts the values really compared, for the check at the end of the test.
    size_t compared = 0;
    for (size_t i = 0; i < count; ++i) {
        const std::string id = "c" + std::to_string(i);
        const Json::Value& c = parsed[i];
        ASSERT_NE(windNode(id), nullptr) << cases[i];
        // "CurrentCorrection" is a dashboard value and not a setting, so it can be switched off
        // only once the node is running, and it has to be done before the first message.
        if (c.isMember("correction")) {
            UcDataValue* uc = node(id)->findUcDataValue("CurrentCorrection");
            ASSERT_NE(uc, nullptr);
            ASSERT_TRUE(uc->setVal(c["correction"].asBool()));
        }
        // A case without "unit" reads as null here, equals neither string and falls through to
        // knots.
        const PhysicalUnit::UNIT unit = c["unit"] == "mps"   ? PhysicalUnit::METERS_PER_SECOND
                                        : c["unit"] == "kmh" ? PhysicalUnit::KILOMETERS_PER_HOUR
                                                             : PhysicalUnit::NAUTICAL_KNOTS;
        // Output 5, for instance, is sent on input 1 but needs the track from input 3, which comes
        // later in the same round. In the first round it is computed without the track; in the
        // second the stored track is there.
        for (int round = 0; round < 2; ++round)
            for (const auto& m : messagesOf(c))
                ASSERT_TRUE(send(id, m.first, m.second, m.first == 3 ? unit : PhysicalUnit::UNSET)) << cases[i];
        // The cast selects the array index overload; a plain size_t would be ambiguous between the
        // integer overloads of Json::Value.
        const Json::Value& want = expected[Json::ArrayIndex(i)];
        // An empty answer would let the loops below finish without a single comparison, and the
        // case would pass untested.
        EXPECT_FALSE(want.getMemberNames().empty()) << cases[i];
        for (const std::string& output : want.getMemberNames())
            for (const std::string& name : want[output].getMemberNames()) {
                // The answer is nested as output number, then value name, then value. The output
                // number is a JSON key and therefore text, hence the stoi.
                const float got = outAt(id, uint8_t(std::stoi(output)), name);
                const Json::Value& w = want[output][name];
                ++compared;
                // A null from the oracle stands for "no result": the node passes if it leaves the
                // name out or if it holds NaN there, since outAt() gives NaN for both.
                if (w.isNull()) {
                    EXPECT_TRUE(std::isnan(got)) << cases[i] << " output " << output << " " << name << " " << got;
                    continue;
                }
                // A NaN from the node where a number is wanted makes the difference NaN, and
                // EXPECT_NEAR then fails as it should.
                const double diff = ANGLES.count(name) ? angleDiff(got, w.asDouble()) : got - w.asDouble();
                EXPECT_NEAR(diff, 0, 2e-3) << cases[i] << " output " << output << " " << name << " got " << got
                                           << " want " << w.asDouble();
            }
    }
    // A guard against an oracle that answers in the right shape but with hardly any values.
    EXPECT_GT(compared, 100u);
}

// Outputs 0, 2, 4 and 5 on input 1, output 1 on input 3, output 3 on input
// 4; inputs 0, 2 and 5 only store.
TEST_F(LeeCurTools, EachInputSendsItsOutputsOnly)
{
    // All five switchable computations are on, so an output that stays silent on an input does so
    // because of the input and not because its computation is off.
    const std::string settings = NAMES + R"(,"CalcCourse":true,"CalcLeeway":true,"HSFleeway":true,
        "CalcBoatspeed":true,"CalcCurrent":true,"HullShapeFactor":"3")";
    // Output o is wired to port o of the capture node, so the port recorded with a captured
    // message is the number of the output that sent it.
    std::string wires = "[";
    for (int o = 0; o < 6; ++o)
        wires += std::string(o ? "," : "") + R"([{"node":"cap","targetPort":)" + std::to_string(o) + "}]";
    ASSERT_TRUE(start("[" + stage("lc", "lee_cur_tools", settings, wires + "]", INPUTS) +
                      R"(,{"id":"cap","type":"capture","name":"cap","wires":[]}])"));
    WindNode* lc = windNode("lc");
    nodetest::MessageCaptureNode* cap = nodetest::capture();
    ASSERT_NE(lc, nullptr);
    ASSERT_NE(cap, nullptr);

    // Indexed by input number. Together these give every enabled computation the values it needs,
    // so none is held back for a missing input.
    const std::vector<Field> byInput[INPUTS] = {
        {num("lw", 2)},
        {num("hdg", 40), num("heel", 10)},
        {num("bsp", 6)},
        {num("cog", 45), num("sog", 6.5f)},
        {num("lon", 6), num("tra", 0.2f)},
        {num("curd", 100), num("curs", 0.5f)},
    };
    // Every value stored once (input 1 last but one: the order does not matter here).
    for (uint8_t input : {0, 2, 5, 1, 3, 4})
        ASSERT_TRUE(send("lc", input, byInput[input]));
    const std::set<uint8_t> expected[INPUTS] = {{}, {0, 2, 4, 5}, {}, {1}, {3}, {}};
    size_t seen = 0;
    // The second pass repeats the same values, which shows that an unchanged message makes the
    // same outputs send again.
    for (int pass = 0; pass < 2; ++pass)
        for (uint8_t input = 0; input < INPUTS; ++input) {
            // Messages reach the capture node on their own time. Unless it has caught up with the
            // node's send count first, a late output of the previous input would be taken for one
            // of this input.
            ASSERT_TRUE(waitFor([&] { return cap->count() == lc->counts().sends; }, 15000));
            seen = cap->count();
            ASSERT_TRUE(send("lc", input, byInput[input]));
            // The second wait collects what this input caused; without it the set could be read
            // before the last output has arrived.
            ASSERT_TRUE(waitFor([&] { return cap->count() == lc->counts().sends; }, 15000));
            std::set<uint8_t> outputs;
            const std::vector<nodetest::Captured> all = cap->captured();
            // Looks only at messages captured since this input was sent. insert() reports false
            // for a number already in the set, which means one message made an output send twice.
            for (size_t k = seen; k < all.size(); ++k)
                EXPECT_TRUE(outputs.insert(all[k].input).second) << "output " << int(all[k].input) << " twice";
            EXPECT_EQ(outputs, expected[input]) << "input " << int(input);
        }
    EXPECT_EQ(lc->getState(), NodeBase::OPERATIONAL) << lc->getStateReason();
    // The units the outputs carry.
    for (const nodetest::Captured& c : cap->captured()) {
        if (c.input == 5) {
            EXPECT_EQ(c.units.at("CURD"), PhysicalUnit::ANGULAR_DEGREES_360);
            EXPECT_EQ(c.units.at("CURS"), PhysicalUnit::NAUTICAL_KNOTS);
        }
        if (c.input == 1) {
            EXPECT_EQ(c.units.at("Leeway_orig"), PhysicalUnit::ANGULAR_DEGREES_180);
        }
    }
}

// The state after each sequence: the missing inputs named in order, errors
// before warnings.
TEST_F(LeeCurTools, StateNamesTheMissingInputs)
{
    // The state and the exact reason text are those expected after the last step; states on the
    // way there are not checked.
    struct Row {
        const char* what;
        std::string settings;
        std::vector<Step> steps;
        NodeBase::NodeState state;
        const char* reason;
    };
    const std::string all = R"(,"CalcCourse":true,"CalcLeeway":true,"HSFleeway":true,"CalcBoatspeed":true,
        "CalcCurrent":true)";
    // Shared steps. This one carries heel as well as heading, because both come in on input 1.
    const Step heading{1, {num("hdg", 10), num("heel", 5)}};
    const Step boat{2, {num("bsp", 5)}};
    const Step track{3, {num("cog", 15), num("sog", 6)}};
    const Step current{5, {num("curd", 90), num("curs", 1)}};
    const Step leeway{0, {num("lw", 2)}};
    // Most reasons name the configured variable, so a missing "Heading" is told as "hdg". Warnings
    // are left out while there is an error: the first row lacks the course over ground and the
    // current too, yet only hdg, heel and sog are named. The leeway is missing there as well and
    // is not reported, whereas a NaN leeway is.
    const std::vector<Row> rows = {
        {"nothing but a boat speed", all, {boat}, NodeBase::ERROR,
         "hdg input error. heel input error. sog input error. "},
        {"nothing at all", all, {{2, {num("other", 1)}}}, NodeBase::ERROR,
         "hdg input error. heel input error. bsp input error. sog input error. "},
        {"all there", all, {leeway, boat, track, current, heading}, NodeBase::OPERATIONAL, ""},
        {"a NaN heading", all, {leeway, boat, track, current, heading, {1, {num("hdg", NAN), num("heel", 5)}}},
         NodeBase::ERROR, "hdg input error. "},
        {"a heading as text", R"(,"CalcCourse":true)", {boat, {1, {text("hdg", "north")}}}, NodeBase::ERROR,
         "hdg input error. "},
        {"no course over ground", all, {leeway, boat, {3, {num("sog", 6)}}, current, heading}, NodeBase::WARNING,
         "cog input error. "},
        {"no current while correcting", R"(,"CalcLeeway":true)", {heading, track}, NodeBase::WARNING,
         "curd input error. curs input error. "},
        {"a NaN current rate", R"(,"CalcBoatspeed":true)", {track, {5, {num("curd", 90), num("curs", NAN)}}},
         NodeBase::WARNING, "curs input error. "},
        {"velocity components missing", R"(,"CalcLeeway":true,"UseVelocityNorthEast":true)",
         {heading, {3, {num("vn", 1)}}}, NodeBase::ERROR, "VelocityNorth or VelocityEast input error. "},
        {"the two-axis sensor half there", "", {{4, {num("lon", 5)}}}, NodeBase::ERROR, "tra input error. "},
        {"the two-axis errors only on input 4", "", {{4, {num("lon", 5)}}, {0, {num("lw", 1)}}},
         NodeBase::OPERATIONAL, ""},
        // A NaN leeway is computed with as 0, but not in silence.
        {"a NaN leeway", R"(,"CalcCourse":true)", {boat, {0, {num("lw", NAN)}}, heading}, NodeBase::WARNING,
         "lw input error. "},
        {"a NaN leeway, then a valid one", R"(,"CalcCourse":true)",
         {boat, {0, {num("lw", NAN)}}, heading, leeway, heading}, NodeBase::OPERATIONAL, ""},
        {"a NaN leeway that nothing needs", R"(,"HSFleeway":true)", {boat, {0, {num("lw", NAN)}}, heading},
         NodeBase::OPERATIONAL, ""},
        {"input 6", "", {{6, {num("lw", 1)}}}, NodeBase::OPERATIONAL, ""},
    };
    std::string topo = "[";
    // Row i runs on node "s" + i. The checks after the loop address rows 11 and 12 by number, so a
    // row inserted above them shifts those ids.
    for (size_t i = 0; i < rows.size(); ++i)
        topo += (i ? "," : "") + stage("s" + std::to_string(i), "lee_cur_tools", NAMES + rows[i].settings,
                                       SIX_OUTPUTS, 7);
    ASSERT_TRUE(start(topo + "]"));
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::string id = "s" + std::to_string(i);
        for (const Step& s : rows[i].steps)
            ASSERT_TRUE(send(id, s.input, s.fields)) << rows[i].what;
        Node* n = node(id);
        EXPECT_EQ(n->getState(), rows[i].state) << rows[i].what << ": " << n->getStateReason();
        EXPECT_EQ(n->getStateReason(), rows[i].reason) << rows[i].what;
        // An input error must be able to clear once good data arrives, unlike the configuration
        // errors in UnusableSettingsAreRefused.
        EXPECT_FALSE(n->isStatePermanent()) << rows[i].what;
    }
    EXPECT_TRUE(logged("hdg is not scalar")) << log();

    // The NaN leeway row went on with 0: the course is the heading.
    EXPECT_NEAR(outAt("s11", 0, "Course"), 10, 1e-5);
    // The tolerance is zero on purpose: the leeway sent must be exactly 0, and a NaN passed
    // through would fail as well.
    EXPECT_NEAR(outAt("s11", 0, "Leeway"), 0, 0);
    // Heading 10 plus the valid leeway 2 gives 12. The row sends the heading a second time because
    // input 0 only stores and the course goes out on input 1.
    EXPECT_NEAR(outAt("s12", 0, "Course"), 12, 1e-5);
}

// A time-out on input 1 forgets heading and heel: the next message of any
// input reports the heading, and the course is no longer computed until a
// heading comes back.
TEST_F(LeeCurTools, HeadingTimeOutIsReportedOnTheNextMessage)
{
    // The time-outs are listed by input: 0 for input 0 and 200 for input 1. Input 2, which keeps
    // receiving the boat speed, has no entry.
    ASSERT_TRUE(start("[" + stage("lc", "lee_cur_tools", NAMES + R"(,"CalcCourse":true,"inputTimeouts":[0,200])",
                                  SIX_OUTPUTS, INPUTS) + "]"));
    WindNode* lc = windNode("lc");
    ASSERT_NE(lc, nullptr);
    ASSERT_TRUE(send("lc", 2, {num("bsp", 5)}));
    ASSERT_TRUE(send("lc", 1, {num("hdg", 10)}));
    ASSERT_EQ(lc->getState(), NodeBase::OPERATIONAL) << lc->getStateReason();
    // One send so far: the boat speed was only stored, and the heading made output 0 send the
    // course.
    const uint32_t sends = lc->counts().sends;
    EXPECT_EQ(sends, 1u);

    // The engine's ticks, as its cycle thread makes them; the boat speed
    // keeps coming.
    NodeBase::cycleTick();
    // Each attempt ticks and then sends a boat speed, because the lost heading shows in the state
    // only when a message is handled. One attempt may come before the time-out has run out, so the
    // pair is repeated until the state turns to ERROR.
    ASSERT_TRUE(waitFor([&] {
        NodeBase::cycleTick();
        return send("lc", 2, {num("bsp", 5)}) && lc->getState() == NodeBase::ERROR;
    }, 15000));
    EXPECT_EQ(lc->getStateReason(), "hdg input error. ");
    EXPECT_FALSE(lc->isStatePermanent());
    // However many boat speeds the loop needed, none of them may have sent a course.
    EXPECT_EQ(lc->counts().sends, sends);

    // A single new heading is enough to recover: the boat speed is still stored, the error clears
    // and exactly one more course goes out. With no leeway ever received, that course equals the
    // heading, 20.
    ASSERT_TRUE(send("lc", 1, {num("hdg", 20)}));
    EXPECT_EQ(lc->getState(), NodeBase::OPERATIONAL) << lc->getStateReason();
    EXPECT_EQ(lc->counts().sends, sends + 1);
    EXPECT_NEAR(outAt("lc", 0, "Course"), 20, 1e-5);
}

// Settings that cannot be used: a permanent ERROR that names them, and a
// node that takes no message.
TEST_F(LeeCurTools, UnusableSettingsAreRefused)
{
    struct Case {
        const char* settings;
        const char* reason;
    };
    // The table below keeps pointers into this string, so it has to outlive the table.
    const std::string mismatch = "Node revision mismatch, please replace this box";
    // The revision must be a number: 31 as text is refused like a wrong or absent one. The numeric
    // settings come as text and must be numbers to their last character, so "2 kn" fails, and 1e40
    // is beyond the range of a float. Switches must be JSON booleans; neither "true" in quotes nor
    // 1 will do.
    const Case cases[] = {
        {R"("revision":29)", mismatch.c_str()},
        {R"("revision":40)", mismatch.c_str()},
        {R"("revision":"31")", mismatch.c_str()},
        {R"("other":1)", mismatch.c_str()},
        {R"("revision":31,"MaxLeeway":"nan")", "Configuration error: \"MaxLeeway\" is not a finite number"},
        {R"("revision":31,"HullShapeFactor":"inf")", "Configuration error: \"HullShapeFactor\" is not a finite number"},
        {R"("revision":31,"HullShapeFactor":"2 kn")", "Configuration error: \"HullShapeFactor\" is not a finite number"},
        {R"("revision":31,"MinSOG":"1e40")", "Configuration error: \"MinSOG\" is not a finite number"},
        {R"("revision":31,"CalcCourse":"true")", "Configuration error: \"CalcCourse\" is not a boolean"},
        {R"("revision":31,"UseVelocityNorthEast":1)", "Configuration error: \"UseVelocityNorthEast\" is not a boolean"},
    };
    std::string topo = "[";
    // Every node also gets "HSFleeway" and a heel variable. An accepted node would then have
    // dashboard values and an input to work with, so the zeros checked below come from the
    // refusal.
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        topo += (i ? "," : "") + stage("r" + std::to_string(i), "lee_cur_tools",
                                       std::string(cases[i].settings) + R"(,"HSFleeway":true,"Heel":"heel")",
                                       SIX_OUTPUTS, INPUTS);
    ASSERT_TRUE(start(topo + "]"));
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const std::string id = "r" + std::to_string(i);
        WindNode* n = windNode(id);
        ASSERT_NE(n, nullptr) << cases[i].settings;
        EXPECT_EQ(n->getState(), NodeBase::ERROR) << cases[i].settings;
        EXPECT_EQ(n->getStateReason(), cases[i].reason) << cases[i].settings;
        EXPECT_TRUE(n->isStatePermanent()) << cases[i].settings;
        EXPECT_EQ(n->getNbUcDataValue(), 0u) << cases[i].settings;
        // Uses put() because send() waits for the message count to rise, and on these nodes it
        // must stay at 0.
        put(id + ".1", {num("heel", 1)});
    }
    // A loop of its own, so every node has been sent its message before the first count is read.
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(windNode("r" + std::to_string(i))->counts().messages, 0u) << cases[i].settings;
}

// The dashboard values follow the switches; their start values come from
// the settings, "MaxLeeway" 30 when it is absent; a change of them is used
// by the next computation.
TEST_F(LeeCurTools, DashboardValuesFollowTheSwitches)
{
    // One node for each combination of interest: the hull-shape switch, a computation that uses
    // the current, and two switches that bring no dashboard value.
    ASSERT_TRUE(start("[" +
                      stage("hsf", "lee_cur_tools", NAMES + R"(,"HSFleeway":true,"HullShapeFactor":"4")",
                            SIX_OUTPUTS, INPUTS) +
                      "," + stage("bs", "lee_cur_tools", NAMES + R"(,"CalcBoatspeed":true)", SIX_OUTPUTS, INPUTS) +
                      "," + stage("none", "lee_cur_tools", NAMES + R"(,"CalcCourse":true,"CalcCurrent":true)",
                                  SIX_OUTPUTS, INPUTS) +
                      "]"));
    Node* hsf = node("hsf");
    ASSERT_NE(hsf->findUcDataValue("HullShapeFactor"), nullptr);
    ASSERT_NE(hsf->findUcDataValue("MaxLeeway"), nullptr);
    EXPECT_EQ(hsf->findUcDataValue("CurrentCorrection"), nullptr);
    EXPECT_FLOAT_EQ(hsf->findUcDataValue("HullShapeFactor")->asFloat(), 4);
    // The settings of this node have no "MaxLeeway", so 30 is the default at work.
    EXPECT_FLOAT_EQ(hsf->findUcDataValue("MaxLeeway")->asFloat(), 30);
    Node* bs = node("bs");
    EXPECT_EQ(bs->getNbUcDataValue(), 1u);
    ASSERT_NE(bs->findUcDataValue("CurrentCorrection"), nullptr);
    // The correction starts switched on without any setting for it.
    EXPECT_TRUE(bs->findUcDataValue("CurrentCorrection")->asBoolean());
    EXPECT_EQ(node("none")->getNbUcDataValue(), 0u);

    // The boat speed has to come first: input 2 only stores it, and the heel on input 1 starts the
    // computation. Factor 4, heel 8 and speed 2 give 4 * 8 / 2² = 8, well under the limit of 30.
    ASSERT_TRUE(send("hsf", 2, {num("bsp", 2)}));
    ASSERT_TRUE(send("hsf", 1, {num("heel", 8)}));
    EXPECT_NEAR(outAt("hsf", 2, "Leeway"), 8, 1e-5);
    // With factor 2 the same heel and speed give 2 * 8 / 2² = 4, which the new limit cuts to 3.
    // The result 3 therefore shows that the changed limit is in use; with the old limit it would
    // be 4.
    ASSERT_TRUE(hsf->findUcDataValue("HullShapeFactor")->setVal(2.0f));
    ASSERT_TRUE(hsf->findUcDataValue("MaxLeeway")->setVal(3.0f));
    // The heel is sent again because a new dashboard value is picked up by the next computation,
    // and that needs a message on input 1.
    ASSERT_TRUE(send("hsf", 1, {num("heel", 8)}));
    EXPECT_NEAR(outAt("hsf", 2, "Leeway"), 3, 1e-5);
}
