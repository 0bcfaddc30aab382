// The real corvane binary decoding AIS: ais_peer.py encodes reports of its
// own (ITU-R M.1371) as !AIVDM/!AIVDO sentences and gives the values the
// unit must show, made from what gpsdecode -u and python3-ais decode of the
// same sentences. The sentences go over loopback UDP to "udp_in",
// "nmea0183_decoder" splits them, "ais" decodes them and, in the second
// graph, "obstacle_manager" tracks the vessels around the boat.
#include "FoilPeerUnit.h"
#include "N2kUnit.h"
#include "support/JsonText.h"

#include <cmath>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <utility>

using testsupport::CorvaneProcess;
using testsupport::waitFor;

namespace {


using foilunit::node;

const std::string PEER = "/usr/bin/python3 " CORVANE_SOURCE_DIR "/tests/corvane_main/ais_peer.py ";

// udp_in -> nmea0183_decoder (VDM on output 0, VDO on 1) -> "ais", whose
// five outputs go to `aisTarget` input 2 when it is not empty.
Json::Value aisGraph(int udpPort, const std::string& aisTarget)
{
    Json::Value all(Json::arrayValue);
    Json::Value u = node("u", "udp_in");
    u["localport"] = std::to_string(udpPort);
    u["wires"][0].append(foilunit::link("dec", 0));
    all.append(u);

    Json::Value dec = node("dec", "nmea0183_decoder");
    dec["sentences"].append("VDM");
    dec["sentences"].append("VDO");
    dec["wires"][0].append(foilunit::link("ais", 0));
    dec["wires"][1] = Json::Value(Json::arrayValue);
    dec["wires"][1].append(foilunit::link("ais", 0));
    all.append(dec);

    Json::Value a = node("ais", "ais");
    a["revision"] = 10;
    for (int k = 0; k < 5; ++k) {
        a["wires"][k] = Json::Value(Json::arrayValue);
        if (!aisTarget.empty())
            a["wires"][k].append(foilunit::link(aisTarget, 2));
    }
    all.append(a);
    return all;
}

// "obstacle_manager" "om", "revision" 12 and `settings`, its three outputs
// wired nowhere.
Json::Value obstacleManager(const std::map<std::string, std::string>& settings)
{
    Json::Value om = node("om", "obstacle_manager");
    om["revision"] = "12";
    for (const auto& kv : settings)
        om[kv.first] = kv.second;
    for (int k = 0; k < 3; ++k)
        om["wires"][k] = Json::Value(Json::arrayValue);
    return om;
}

// Counts the reports of the "ais" output wired to it and keeps the last MMSI.
const char* const COUNT = "global n\n"
                          "try:\n"
                          "    n\n"
                          "except NameError:\n"
                          "    n = 0\n"
                          "n += 1\n"
                          "rep = {'countReports': n, 'countLast': msg['UserID']}\n";

// Appends each message of the wired output, with the unit's own clock, to
// `path` as a JSON line: rates and speeds are then measured on the unit's
// time, not on when a loaded test machine got round to asking.
std::string stepRecorder(const std::string& path)
{
    return "import json, time\n"
           "values = {k: v for k, v in msg.items() if isinstance(v, (int, float)) and v == v}\n"
           "with open('" + path + "', 'a') as f:\n"
           "    f.write(json.dumps([time.monotonic(), values]) + '\\n')\n"
           "rep = None\n";
}

// Appends `om` to `all` with its output 1 wired to a stepRecorder of `path`,
// the node "steps".
void appendRecorded(Json::Value& all, Json::Value om, const std::string& path)
{
    om["wires"][1].append(foilunit::link("steps", 0));
    all.append(om);
    Json::Value steps = node("steps", "python_function");
    steps["func"] = stepRecorder(path);
    steps["outputs"] = 1;
    all.append(steps);
}

// Where a scenario's vessel is (north, east) at t seconds: from "start" at
// the velocity "before", from `change` on at "after".
std::pair<double, double> pathAt(const Json::Value& vessel, double change, double t)
{
    const double a = std::min(t, change), b = std::max(t - change, 0.0);
    return {vessel["start"][0].asDouble() + vessel["before"][0].asDouble() * a + vessel["after"][0].asDouble() * b,
            vessel["start"][1].asDouble() + vessel["before"][1].asDouble() * a + vessel["after"][1].asDouble() * b};
}

// Distance from (n, e) to the path of a scenario's vessel between t0 and t1
// seconds.
double offPath(const Json::Value& vessel, double change, double n, double e, double t0, double t1)
{
    double best = INFINITY;
    for (double t = t0; t <= t1; t += 0.05) {
        const auto p = pathAt(vessel, change, t);
        best = std::min(best, std::hypot(n - p.first, e - p.second));
    }
    return best;
}

struct Step {
    double t;
    Json::Value values;
};

// A line of a stepRecorder's file as a step; false for any other line.
bool stepOf(const Json::Value& v, Step& step)
{
    if (!v.isArray() || v.size() != 2 || !v[0].isNumeric() || !v[1].isObject())
        return false;
    step = {v[0].asDouble(), v[1]};
    return true;
}

std::vector<Step> readSteps(const std::string& path)
{
    std::vector<Step> steps;
    Step s;
    for (const Json::Value& v : testsupport::jsonLines(path))
        if (stepOf(v, s))
            steps.push_back(s);
    return steps;
}

// The steps a stepRecorder appends to `path`, read as they come: each call
// of read() parses only the whole lines written since the last one.
class StepLog
{
public:
    explicit StepLog(std::string path) : m_path(std::move(path)) {}
    // The number of steps read so far.
    size_t read()
    {
        std::ifstream in(m_path, std::ios::binary);
        in.seekg(std::streamoff(m_offset));
        std::stringstream text;
        text << in.rdbuf();
        const std::string all = text.str();
        size_t from = 0;
        Step s;
        for (size_t end; (end = all.find('\n', from)) != std::string::npos; from = end + 1)
            if (stepOf(testsupport::parseJson(all.substr(from, end - from)), s))
                m_steps.push_back(s);
        m_offset += from;
        return m_steps.size();
    }
    const std::vector<Step>& steps() const { return m_steps; }

private:
    std::string m_path;
    size_t m_offset = 0;
    std::vector<Step> m_steps;
};

std::string text(const Json::Value& all)
{
    Json::StreamWriterBuilder b;
    return Json::writeString(b, all);
}

// A scenario fed on the tracker's own clock: its reports of time t go in
// once the tracker has made its step t * "stepsPerSecond" after step
// `first`, the scenario's time 0.
struct TrackerClock {
    StepLog log;
    size_t first = 0;
    double perSecond = 0;
    size_t stepAt(double t) const { return first + size_t(std::lround(t * perSecond)); }
};

// How a track of one of a scenario's vessels followed it over the steps from
// the scenario's time `from` to step `last` (the vessel where its "path" has
// it at each step, else on its way of pathAt): its farthest distance from the
// vessel (and when), its largest speed error in knots when `sog` is a number,
// and the number of steps that showed it.
struct Followed {
    double farthest = 0, speedError = 0;
    std::string worst, worstSpeed;
    int checked = 0;
};

Followed followed(const TrackerClock& c, const Json::Value& tr, double from, size_t last, double sog = NAN)
{
    Followed f;
    for (size_t k = c.stepAt(from); k <= last; ++k) {
        const Json::Value& v = c.log.steps()[k].values;
        for (int n = 0; n < 10; ++n) {
            const std::string slot = "_" + std::to_string(n);
            if (v["MMSI" + slot] != tr["mmsi"])
                continue;
            const double t = double(k - c.first) / c.perSecond;
            std::pair<double, double> p;
            if (tr.isMember("path")) {
                const Json::Value& at = tr["path"][Json::ArrayIndex(k - c.first)];
                p = {at[0].asDouble(), at[1].asDouble()};
            } else {
                p = pathAt(tr, tr["change"].asDouble(), t);
            }
            const double off = std::hypot(v["RelPosNorth" + slot].asDouble() - p.first,
                                          v["RelPosEast" + slot].asDouble() - p.second);
            ++f.checked;
            if (!(off <= f.farthest)) {
                f.farthest = off;
                f.worst = std::to_string(off) + " m off at " + std::to_string(t) + " s, heading " +
                          v["Heading" + slot].toStyledString();
            }
            const double speedError = std::fabs(v["SOG" + slot].asDouble() - sog);
            if (!std::isnan(sog) && !(speedError <= f.speedError)) {
                f.speedError = speedError;
                f.worstSpeed = std::to_string(v["SOG" + slot].asDouble()) + " kn at " + std::to_string(t) + " s";
            }
        }
    }
    return f;
}

class CorvaneAis : public foilunit::FoilPeerTest
{
protected:
    void send(const Json::Value& sentences)
    {
        for (const Json::Value& s : sentences)
            testsupport::sendUdp(m_udpPort, s.asString());
    }
    // What /api/v1/data shows apart from {group: {name: [kind, value, unit]}}.
    std::string mismatches(const Json::Value& groups)
    {
        std::map<std::string, std::map<std::string, Json::Value>> expected;
        for (const std::string& g : groups.getMemberNames())
            for (const std::string& name : groups[g].getMemberNames())
                expected[g][name] = groups[g][name];
        return testsupport::oracleMismatches(m_port, expected);
    }
    // The numbers of the reports shown with 7 decimals (the display's
    // default keeps one), so that single-precision values compare whole.
    void showDecimals(const Json::Value& reports)
    {
        std::map<std::string, std::string> done;
        for (const Json::Value& m : reports)
            for (const std::string& name : m["expect"].getMemberNames()) {
                const std::string kind = m["expect"][name][0].asString();
                const std::string group = m["group"].asString();
                if ((kind != "f" && kind != "nan") || done[group + "." + name] == "y")
                    continue;
                done[group + "." + name] = "y";
                const std::string body = R"({"groupName":")" + group + R"(","varName":")" + name +
                                         R"(","persistentInfo":{"decimalsDisplay":7}})";
                const std::string reply = testsupport::httpExchange(
                    m_port, "POST /api/v1/data HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
                EXPECT_EQ(reply.compare(0, 15, "HTTP/1.1 200 OK"), 0) << group << "." << name << reply;
            }
    }
    // Where the tracker of feedOnTrackerClock records its steps.
    std::string stepsFile() const { return m_dir.path() + "/steps.jsonl"; }
    // Runs the AIS chain into "om" with `settings`, recording its steps to
    // stepsFile(), the file of `c.log`, and feeds it scenario `s` on the
    // tracker's own clock, up to the step after the scenario's "end": `c`
    // and `last` then hold the steps.
    void feedOnTrackerClock(const Json::Value& s, const std::map<std::string, std::string>& settings,
                            TrackerClock& c, size_t& last)
    {
        Json::Value all = aisGraph(m_udpPort, "om");
        appendRecorded(all, obstacleManager(settings), stepsFile());
        CorvaneProcess unit({"--console"}, testsupport::unitEnvironment(m_dir, m_port, text(all)));
        ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();
        ASSERT_TRUE(waitFor([&] { return c.log.read() > 0; }, 20000)) << unit.err();
        c.first = c.log.steps().size() - 1;
        c.perSecond = s["stepsPerSecond"].asDouble();
        for (const Json::Value& r : s["reports"]) {
            const size_t due = c.stepAt(r["t"].asDouble());
            ASSERT_TRUE(waitFor([&] { return c.log.read() > due; }, 20000)) << "step " << due << unit.err();
            send(r["sentences"]);
        }
        last = c.stepAt(s["end"].asDouble()) + 1;
        ASSERT_TRUE(waitFor([&] { return c.log.read() > last; }, 20000)) << unit.err();
        EXPECT_EQ(value("om#1", "NbObstacles"), double(s["tracks"].size()));
        EXPECT_EQ(state("om"), "OPERATIONAL ");
    }
    // A value of group `group` as a number (true 1, false 0), NaN when absent.
    double value(const std::string& group, const std::string& name)
    {
        for (const Json::Value& v : testsupport::httpGetJson(m_port, "/api/v1/data"))
            if (v.isObject() && v["group"].asString() == group && v["name"].asString() == name) {
                const std::string t = v["value"].asString();
                return t == "true" ? 1 : t == "false" ? 0 : strtod(t.c_str(), nullptr);
            }
        return NAN;
    }
};

} // namespace

TEST_F(CorvaneAis, ReportsEqualTwoIndependentDecoders)
{
    const Json::Value traffic = testsupport::commandJson(PEER + "traffic");
    ASSERT_TRUE(traffic.isArray() && traffic.size() >= 16) << traffic;
    CorvaneProcess unit({"--console"}, testsupport::unitEnvironment(m_dir, m_port, text(aisGraph(m_udpPort, ""))));
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();
    showDecimals(traffic);

    // One report after the other: each must show whole on its output before
    // the next one replaces it.
    for (const Json::Value& m : traffic) {
        Json::Value groups;
        groups[m["group"].asString()] = m["expect"];
        send(m["sentences"]);
        std::string diff;
        EXPECT_TRUE(waitFor([&] { return (diff = mismatches(groups)).empty(); }, 5000))
            << m["sentences"] << diff << unit.err();
    }
    EXPECT_EQ(state("ais"), "OPERATIONAL ");
}

TEST_F(CorvaneAis, DroppedSentencesChangeNoOutputAndSayWhy)
{
    const Json::Value traffic = testsupport::commandJson(PEER + "traffic");
    const Json::Value faults = testsupport::commandJson(PEER + "faults");
    ASSERT_TRUE(traffic.isArray() && faults.isArray() && faults.size() >= 12) << faults;
    CorvaneProcess unit({"--console"}, testsupport::unitEnvironment(m_dir, m_port, text(aisGraph(m_udpPort, ""))));
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();
    showDecimals(traffic);

    // The last report of each output, shown.
    Json::Value shown;
    Json::Value lastOf;
    for (const Json::Value& m : traffic)
        lastOf[m["group"].asString()] = m;
    for (const std::string& g : lastOf.getMemberNames()) {
        send(lastOf[g]["sentences"]);
        shown[g] = lastOf[g]["expect"];
    }
    std::string diff;
    ASSERT_TRUE(waitFor([&] { return (diff = mismatches(shown)).empty(); }, 5000)) << diff << unit.err();

    const Json::Value& good = lastOf["ais#0"]["sentences"];
    for (const Json::Value& f : faults) {
        send(f["sentences"]);
        const std::string want =
            std::string(f["reason"].asString() == "Bad message parameters" ? "ERROR " : "WARNING ") +
            f["reason"].asString();
        EXPECT_TRUE(waitFor([&] { return state("ais") == want; })) << f["name"] << ": " << state("ais");
        EXPECT_EQ(mismatches(shown), "") << f["name"];
        // An accepted sentence clears the reason before the next case.
        send(good);
        EXPECT_TRUE(waitFor([&] { return state("ais") == "OPERATIONAL "; })) << f["name"];
    }
    EXPECT_EQ(mismatches(shown), "");
}

TEST_F(CorvaneAis, ObstacleManagerTracksTheVessels)
{
    const Json::Value t = testsupport::commandJson(PEER + "targets");
    ASSERT_TRUE(t["tracks"].isArray() && t["tracks"].size() == 4) << t;

    Json::Value all = aisGraph(m_udpPort, "om");
    Json::Value om = obstacleManager({{"predictionFrequency", "4"},
                                      {"aisPositionNoise", "0.5"},
                                      {"aisSpeedNoise", "0.1"},
                                      {"aisValidationThreshold", "20"},
                                      {"forgettingThreshold", "5000"}});
    const std::string stepsFile = m_dir.path() + "/steps.jsonl";
    appendRecorded(all, om, stepsFile);
    CorvaneProcess unit({"--console"}, testsupport::unitEnvironment(m_dir, m_port, text(all)));
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();

    send(t["sentences"]);
    ASSERT_TRUE(waitFor([&] { return value("om#1", "NbObstacles") == 4; }, 10000)) << unit.err();
    // The slot of each vessel by its MMSI.
    std::map<int, int> slot;
    for (int n = 0; n < 10; ++n) {
        const double mmsi = value("om#1", "MMSI_" + std::to_string(n));
        if (mmsi > 0)
            slot[int(mmsi)] = n;
    }
    ASSERT_EQ(slot.size(), 4u);
    // The tracker's notes are log lines with their time stamp, not bare
    // lines on standard output.
    EXPECT_TRUE(unit.waitErr("] - om: adding ais validated obstacle with id ", 10000, 4)) << unit.err();
    EXPECT_EQ(unit.out().find("obstacle"), std::string::npos) << unit.out();
    auto at = [&](int mmsi, const std::string& prefix) {
        return value("om#1", prefix + "_" + std::to_string(slot[mmsi]));
    };

    // Out of range, without a position (under the MMSI of a tracked vessel):
    // nothing placed, nothing moved.
    send(t["ignored"]);
    for (const Json::Value& tr : t["tracks"]) {
        const int mmsi = tr["mmsi"].asInt();
        if (tr["sog"].asDouble() != 0 && tr["sog"].asDouble() < 102)
            continue;
        EXPECT_NEAR(at(mmsi, "RelPosNorth"), tr["north"].asDouble(), 0.5) << mmsi;
        EXPECT_NEAR(at(mmsi, "RelPosEast"), tr["east"].asDouble(), 0.5) << mmsi;
        // Speed and course not available: the track does not move.
        EXPECT_NEAR(at(mmsi, "SOG"), 0.0, 0.05) << mmsi;
    }
    // Heading 511 is no heading.
    EXPECT_TRUE(std::isnan(at(227100004, "Heading")));
    EXPECT_NEAR(at(227100003, "Heading"), 45.0, 1e-3);

    // The moving one: along its course at its speed.
    const Json::Value& mover = t["tracks"][0];
    EXPECT_NEAR(at(227100001, "SOG"), mover["sog"].asDouble(), 0.2);
    EXPECT_NEAR(std::remainder(at(227100001, "COG") - mover["cog"].asDouble(), 360.0), 0.0, 1.0);
    const double e0 = at(227100001, "RelPosEast"), n0 = at(227100001, "RelPosNorth");
    double e1 = e0;
    ASSERT_TRUE(waitFor([&] { return (e1 = at(227100001, "RelPosEast")) >= e0 + 20; }, 15000)) << e0 << " " << e1;
    EXPECT_NEAR(at(227100001, "RelPosNorth") - n0, 0.0, 0.5);
    // Its speed over the steps that moved it those 20 m, on the unit's clock.
    const std::string east = "RelPosEast_" + std::to_string(slot[227100001]);
    std::vector<Step> moved;
    for (const Step& s : readSteps(stepsFile))
        if (s.values[east].isNumeric() && s.values[east].asDouble() >= e0 && s.values[east].asDouble() <= e1)
            moved.push_back(s);
    ASSERT_GE(moved.size(), 2u);
    const double speed = mover["sog"].asDouble() * 0.514444;
    EXPECT_NEAR((moved.back().values[east].asDouble() - moved.front().values[east].asDouble()) /
                    (moved.back().t - moved.front().t),
                speed, 0.2 * speed);

    // Sizes from a message 24 B, a 19 and a 5.
    for (const std::string& mmsi : t["sizes"].getMemberNames())
        EXPECT_TRUE(waitFor([&] { return at(std::stoi(mmsi), "Size") == t["sizes"][mmsi].asDouble(); }))
            << mmsi << " " << at(std::stoi(mmsi), "Size");
    EXPECT_EQ(value("om#1", "NbObstacles"), 4);
    EXPECT_EQ(state("om"), "OPERATIONAL ");

    // "predictionFrequency" "4": four steps a second on output 1.
    const size_t s0 = readSteps(stepsFile).size();
    std::vector<Step> later;
    ASSERT_TRUE(waitFor([&] { return (later = readSteps(stepsFile)).size() >= s0 + 16; }, 15000));
    const double rate = double(later.size() - 1 - s0) / (later.back().t - later[s0].t);
    EXPECT_GE(rate, 3.3);
    EXPECT_LE(rate, 4.7);
}

// A message dropped before its last part goes whole: its later parts change
// neither an output nor the reason it was dropped for. A sentence without
// payload decodes nothing (not the previous sentence's payload again) and
// drops the message it belongs to. Each case ends with a report that shows
// the unit has handled everything before it.
TEST_F(CorvaneAis, DroppedMessagesGoWholeAndKeepTheirReason)
{
    const Json::Value d = testsupport::commandJson(PEER + "drops");
    ASSERT_TRUE(d["overlong"].isArray() && d["overlong"].size() == 10 && d["marker"].isArray()) << d;
    Json::Value all = aisGraph(m_udpPort, "");
    for (Json::Value& n : all)
        if (n["id"].asString() == "ais")
            n["wires"][0].append(foilunit::link("count", 0));
    Json::Value count = node("count", "python_function");
    count["func"] = COUNT;
    count["outputs"] = 1;
    all.append(count);
    CorvaneProcess unit({"--console"}, testsupport::unitEnvironment(m_dir, m_port, text(all)));
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();
    auto shown = [&](const char* name) { return testsupport::dataValue(m_port, name); };
    // The counter counts from once its interpreter runs: the marker report
    // again until it has been counted.
    ASSERT_TRUE(waitFor([&] {
        send(d["marker"]);
        return waitFor([&] { return shown("countLast") == d["markerMmsi"].asDouble(); }, 300);
    }, 20000)) << unit.err();
    const double counted = shown("countReports");

    // Nine parts of 80 characters: part 8 makes it too long, part 9 goes
    // with it. (Few state changes, so that each one is logged.)
    send(d["overlong"]);
    ASSERT_TRUE(waitFor([&] { return shown("countLast") == 227000009; })) << unit.err();
    EXPECT_EQ(testsupport::occurrences(unit.err(), "ais = AIS message too long"), 1u) << unit.err();
    EXPECT_EQ(testsupport::occurrences(unit.err(), "AIS sentence out of sequence"), 0u) << unit.err();
    EXPECT_EQ(shown("countReports"), counted + 1);

    // Two vessels, a sentence without payload, a third vessel: three reports.
    send(d["empty"]);
    ASSERT_TRUE(waitFor([&] { return shown("countLast") == 227000003; })) << unit.err();
    EXPECT_EQ(shown("countReports"), counted + 4);

    // A type 5 whose second part is empty decodes nothing.
    send(d["emptyPart"]);
    ASSERT_TRUE(waitFor([&] { return shown("countLast") == 227000005; })) << unit.err();
    EXPECT_TRUE(std::isnan(value("ais#1", "UserID"))) << value("ais#1", "UserID");
    EXPECT_EQ(shown("countReports"), counted + 5);
    // The node takes back its state once it has sent the report.
    EXPECT_TRUE(waitFor([&] { return state("ais") == "OPERATIONAL "; })) << state("ais");
}

// "obstacle_manager" with its default noises: a vessel that turns 90 degrees
// and one that goes from 10 to 20 kn are followed from their second report
// after the change on: every track shown lies within 20 m of where its vessel
// has been during the last 1.5 s (what the output shown may lag by). The
// tracks are checked until the scenario's end, and on while a track has had
// fewer than ten checks (a loaded machine answers the checks slowly).
TEST_F(CorvaneAis, TracksFollowVesselsThatTurnOrChangeSpeed)
{
    const Json::Value m = testsupport::commandJson(PEER + "manoeuvres");
    ASSERT_TRUE(m["reports"].isArray() && m["tracks"].size() == 2) << m;
    Json::Value all = aisGraph(m_udpPort, "om");
    all.append(obstacleManager({{"predictionFrequency", "2"}}));
    CorvaneProcess unit({"--console"}, testsupport::unitEnvironment(m_dir, m_port, text(all)));
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();

    const double checkFrom = m["change"].asDouble() + m["period"].asDouble();
    const double start = testsupport::monotonicSeconds();
    std::map<int, int> checks;
    std::string worst;
    auto checkedEnough = [&] {
        for (const Json::Value& tr : m["tracks"])
            if (checks[tr["mmsi"].asInt()] < 10)
                return false;
        return true;
    };
    for (Json::ArrayIndex k = 0; k < m["reports"].size(); ++k) {
        const Json::Value& r = m["reports"][k];
        if (r["t"].asDouble() > m["end"].asDouble() + 1e-9 && checkedEnough())
            break;
        const bool lastReport = k + 1 == m["reports"].size();
        const double next = lastReport ? r["t"].asDouble() + 1.0 : m["reports"][k + 1]["t"].asDouble();
        while (testsupport::monotonicSeconds() - start < r["t"].asDouble())
            usleep(5000);
        send(r["sentences"]);
        if (r["t"].asDouble() < checkFrom - 1e-9)
            continue;
        // Until the next report: every track shown against its vessel.
        while (testsupport::monotonicSeconds() - start < next) {
            const double t0 = testsupport::monotonicSeconds() - start;
            std::string raw;
            const std::map<std::string, double> shown = testsupport::dataValues(m_port, raw)["om"];
            const double t1 = testsupport::monotonicSeconds() - start;
            for (const Json::Value& tr : m["tracks"]) {
                const int mmsi = tr["mmsi"].asInt();
                for (int n = 0; n < 10; ++n) {
                    const std::string slot = "_" + std::to_string(n);
                    auto it = shown.find("MMSI" + slot);
                    if (it == shown.end() || it->second != mmsi)
                        continue;
                    const double north = shown.at("RelPosNorth" + slot), east = shown.at("RelPosEast" + slot);
                    const double off = offPath(tr, m["change"].asDouble(), north, east, t0 - 1.5, t1);
                    ++checks[mmsi];
                    if (!(off <= 20.0))
                        worst += std::to_string(mmsi) + " at " + std::to_string(t1) + " s: " +
                                 std::to_string(off) + " m off\n";
                }
            }
            usleep(100000);
        }
    }
    EXPECT_EQ(worst, "");
    for (const Json::Value& tr : m["tracks"])
        EXPECT_GE(checks[tr["mmsi"].asInt()], 10) << tr["mmsi"];
    EXPECT_EQ(value("om#1", "NbObstacles"), 2);
    EXPECT_EQ(state("om"), "OPERATIONAL ");
}

// "obstacle_manager" with its default settings: vessels that stop or slow to
// a crawl report their speed with the course "not available", as
// transponders do then. From the second report after the change on, each
// track lies within 5 m of where its vessel has been during the last 1.5 s
// (what the output shown may lag by): one that stopped after reports every
// 2 s at 6 kn, one after reports every 10 s at 10 kn, ones that went on at
// 0.1 and 2.0 kn after 6 kn. A vessel that goes on at 6 kn with its speed
// "not available" keeps its track's speed: that report places it only.
TEST_F(CorvaneAis, TracksFollowVesselsThatStopOrSlowWithTheirCourseUnknown)
{
    const Json::Value s = testsupport::commandJson(PEER + "stops");
    ASSERT_TRUE(s["reports"].isArray() && s["tracks"].size() == 5) << s;
    Json::Value all = aisGraph(m_udpPort, "om");
    all.append(obstacleManager({{"predictionFrequency", "2"}}));
    CorvaneProcess unit({"--console"}, testsupport::unitEnvironment(m_dir, m_port, text(all)));
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();

    // The tracks shown are checked once the tracker has taken a vessel's
    // second report after its change: its output shows that report's
    // heading.
    std::map<std::string, int> checks;
    std::map<std::string, bool> checking;
    std::string worst;
    const double start = testsupport::monotonicSeconds();
    Json::ArrayIndex next = 0;
    const Json::Value& reports = s["reports"];
    while (next < reports.size() || testsupport::monotonicSeconds() - start < s["end"].asDouble() + 1.0) {
        const double now = testsupport::monotonicSeconds() - start;
        while (next < reports.size() && reports[next]["t"].asDouble() <= now)
            send(reports[next++]["sentences"]);
        const double t0 = testsupport::monotonicSeconds() - start;
        std::string raw;
        const std::map<std::string, double> shown = testsupport::dataValues(m_port, raw)["om"];
        const double t1 = testsupport::monotonicSeconds() - start;
        for (const Json::Value& tr : s["tracks"]) {
            const std::string name = tr["name"].asString();
            for (int n = 0; n < 10; ++n) {
                const std::string slot = "_" + std::to_string(n);
                auto mmsi = shown.find("MMSI" + slot);
                if (mmsi == shown.end() || mmsi->second != tr["mmsi"].asDouble())
                    continue;
                const double heading = shown.at("Heading" + slot);
                if (heading >= tr["first"].asDouble() + 1 && heading < tr["first"].asDouble() + 50)
                    checking[name] = true;
                if (!checking[name])
                    continue;
                ++checks[name];
                const double north = shown.at("RelPosNorth" + slot), east = shown.at("RelPosEast" + slot);
                const double sog = shown.at("SOG" + slot);
                if (!tr["placedOnly"].asBool()) {
                    const double off = offPath(tr, tr["change"].asDouble(), north, east, t0 - 1.5, t1);
                    if (!(off <= 5.0))
                        worst += name + " at " + std::to_string(t1) + " s: " + std::to_string(off) + " m off, " +
                                 std::to_string(sog) + " kn\n";
                } else if (!(std::fabs(sog - tr["sog"].asDouble()) <= 1.0)) {
                    worst += name + " at " + std::to_string(t1) + " s: " + std::to_string(sog) + " kn\n";
                }
            }
        }
        usleep(100000);
    }
    EXPECT_EQ(worst, "");
    // Each vessel checked more than once (a loaded machine answers slowly).
    for (const Json::Value& tr : s["tracks"])
        EXPECT_GE(checks[tr["name"].asString()], tr["name"].asString() == "B" ? 3 : 5) << tr["name"];
    EXPECT_EQ(value("om#1", "NbObstacles"), 5);
    EXPECT_EQ(state("om"), "OPERATIONAL ");
}

// "obstacle_manager" with its default settings, fed on its own clock: the
// reports of time t go in once the tracker has made its prediction step 2t,
// and its track of each vessel after step k is compared with where that
// vessel is at k / 2 s (output 1 at each step, in the order of the steps).
// Vessels that turn, or turn and slow down, while sending their speed with
// the course "not available" are followed once their reports have shown the
// turn (within 3 m from 24 s after it); one that slows to 0.1 kn on its
// course is followed within 2 m, and one that sends its course within 1 m,
// from their second report after the change.
TEST_F(CorvaneAis, TracksFollowVesselsThatTurnWithTheirCourseUnknown)
{
    const Json::Value s = testsupport::commandJson(PEER + "turns");
    ASSERT_TRUE(s["reports"].isArray() && s["tracks"].size() == 5) << s;
    TrackerClock c{StepLog(stepsFile())};
    size_t last = 0;
    ASSERT_NO_FATAL_FAILURE(feedOnTrackerClock(s, {{"predictionFrequency", "2"}}, c, last));

    for (const Json::Value& tr : s["tracks"]) {
        const Followed f = followed(c, tr, tr["from"].asDouble(), last);
        EXPECT_EQ(f.checked, int(last - c.stepAt(tr["from"].asDouble()) + 1)) << tr["name"];
        EXPECT_LE(f.farthest, tr["within"].asDouble()) << tr["name"] << ": " << f.worst;
    }
}

// "obstacle_manager" with its default settings, fed on its own clock as
// above: vessels moored with reports of 0.0 kn without a course leave at 3,
// 6 and 12 kn, with their course and without it (one of them at the moment
// of a report, which still places it at its mooring). Their tracks are at
// rest at the mooring until they leave, and from a second after their second
// report after they left on, lie within 3 m of them and show their speed
// within 0.5 kn: a report of a speed that the track at rest does not fit
// starts it again at that speed, and its positions give its way.
TEST_F(CorvaneAis, TracksFollowMooredVesselsThatLeave)
{
    const Json::Value s = testsupport::commandJson(PEER + "departures");
    ASSERT_TRUE(s["reports"].isArray() && s["tracks"].size() == 7) << s;
    TrackerClock c{StepLog(stepsFile())};
    size_t last = 0;
    ASSERT_NO_FATAL_FAILURE(feedOnTrackerClock(s, {{"predictionFrequency", "2"}}, c, last));

    for (const Json::Value& tr : s["tracks"]) {
        // At rest at its mooring before it leaves.
        const Followed moored = followed(c, tr, 1.0, c.stepAt(tr["change"].asDouble()) - 1, 0.0);
        EXPECT_LE(moored.farthest, 0.5) << tr["name"] << ": " << moored.worst;
        EXPECT_LE(moored.speedError, 0.05) << tr["name"] << ": " << moored.worstSpeed;
        const Followed f = followed(c, tr, tr["from"].asDouble(), last, tr["sog"].asDouble());
        EXPECT_EQ(f.checked, int(last - c.stepAt(tr["from"].asDouble()) + 1)) << tr["name"];
        EXPECT_LE(f.farthest, tr["within"].asDouble()) << tr["name"] << ": " << f.worst;
        EXPECT_LE(f.speedError, 0.5) << tr["name"] << ": " << f.worstSpeed;
        std::cout << tr["name"].asString() << ": " << f.worst << "  speed " << f.worstSpeed << std::endl;
    }
}

// "obstacle_manager" fed on its own clock as above with a vessel at 12 kn
// that turns 180 degrees at 6 degrees a second and reports every 10 s, with
// the course "not available" from the turn on. The filter follows a
// manoeuvre only as fast as its process noise lets its velocity go: the
// track lags the vessel for a minute with the default 0, and keeps within a
// few metres of it from 25 s after the turn with the value the node's page
// gives for vessels that manoeuvre with their course unknown. Each row holds
// the lags the page states for its setting, and 3 m more: a loaded machine
// may hand a report to the tracker a step late, which a vessel at 12 kn
// makes 3 m.
struct UturnCase {
    const char* processNoise;
    // m, from 25 and from 35 s after the turn to the scenario's end
    double within25, within35;
};

class CorvaneAisUturn : public CorvaneAis, public ::testing::WithParamInterface<UturnCase>
{
};

TEST_P(CorvaneAisUturn, TrackLagsAfterATurnWithTheCourseUnknownAsThePageSays)
{
    const Json::Value s = testsupport::commandJson(PEER + "uturn");
    ASSERT_TRUE(s["reports"].isArray() && s["tracks"].size() == 1) << s;
    TrackerClock c{StepLog(stepsFile())};
    size_t last = 0;
    ASSERT_NO_FATAL_FAILURE(feedOnTrackerClock(
        s, {{"predictionFrequency", "2"}, {"predictionProcessingNoise", GetParam().processNoise}}, c, last));

    const Json::Value& tr = s["tracks"][0];
    for (const auto& [after, within] : {std::make_pair(25.0, GetParam().within25),
                                        std::make_pair(35.0, GetParam().within35)}) {
        const double from = tr["turnEnds"].asDouble() + after;
        const Followed f = followed(c, tr, from, last);
        EXPECT_EQ(f.checked, int(last - c.stepAt(from) + 1)) << after;
        EXPECT_LE(f.farthest, within) << after << " s after the turn: " << f.worst;
        std::cout << "predictionProcessingNoise " << GetParam().processNoise << ", from " << after
                  << " s after the turn: " << f.worst << std::endl;
    }
}

INSTANTIATE_TEST_SUITE_P(ProcessNoise, CorvaneAisUturn,
                         ::testing::Values(UturnCase{"0", 19.0, 16.0}, UturnCase{"0.3", 9.0, 4.0}),
                         [](const ::testing::TestParamInfo<UturnCase>& i) {
                             return i.index == 0 ? std::string("Default") : std::string("Recommended");
                         });
