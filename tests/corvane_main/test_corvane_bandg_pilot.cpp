// The real corvane binary steering a simulated B&G pilot on a test bus hub:
// net2000_in and net2000_out nodes map the pilot's PGNs to the
// "pilot_overlay_bandg" node, an "overlay_manager" engages it for one
// overlay (python function nodes stand for the overlay and its button), and
// bandg_pilot_sim.py plays the pilot. The public canboat decoder reads the
// change-course commands back from the hub's log.
#include "CorvaneProcess.h"
#include "DataApi.h"
#include "N2kUnit.h"
#include "libn2kstack/can_drivers/testbus_hub.h"
#include "support/LoopbackSocket.h"
#include "tests/libn2kstack/canboat_decoder.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <cmath>
#include <csignal>
#include <fstream>
#include <map>
#include <sstream>

using testsupport::CorvaneProcess;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

constexpr int WAIT_MS = 30000;
const char* const SIM = CORVANE_SOURCE_DIR "/tests/corvane_main/bandg_pilot_sim.py";

Json::Value parse(const std::string& text)
{
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    std::istringstream s(text);
    Json::parseFromStream(b, s, &v, &errors);
    return v;
}

// The variables of an NMEA 2000 node of source "Autopilot": every field the
// sources file lists for it (unmapped), then `mapped` {pgn, value, field}.
Json::Value autopilotVariables(const std::vector<std::vector<std::string>>& mapped)
{
    std::ifstream in(CORVANE_SOURCE_DIR "/resources/n2k_sources.json");
    std::stringstream text;
    text << in.rdbuf();
    const Json::Value sources = parse(text.str());
    Json::Value vars(Json::arrayValue);
    for (const Json::Value& source : sources["source"]) {
        if (source["name"].asString() != "Autopilot")
            continue;
        for (const Json::Value& pgn : source["pgn_list"])
            for (const Json::Value& field : pgn["var_list"]) {
                Json::Value v;
                v["pgnnumber"] = pgn["value"].asString();
                v["mapping"] = "none";
                v["varname"] = field.asString();
                vars.append(v);
            }
    }
    for (const auto& m : mapped) {
        Json::Value v;
        v["pgnnumber"] = m[0];
        v["mapping"] = m[1];
        v["varname"] = m[2];
        v["sync"] = "true";
        vars.append(v);
    }
    return vars;
}

Json::Value wire(const std::string& node, int port)
{
    Json::Value w;
    w["node"] = node;
    w["targetPort"] = port;
    return w;
}

Json::Value wires(const std::vector<std::vector<Json::Value>>& outputs)
{
    Json::Value all(Json::arrayValue);
    for (const auto& out : outputs) {
        Json::Value o(Json::arrayValue);
        for (const Json::Value& w : out)
            o.append(w);
        all.append(o);
    }
    return all;
}

std::string topology(int udpPort, const std::string& offsetFile)
{
    Json::Value all(Json::arrayValue);
    all.append(parse(R"({"id":"h","type":"net2000_handle","name":"h","can_port":"can0","baudrate":"250000",
        "unique_number":"1010","manuf_code":"2046","function_class":"25130","industry_group":"4",
        "self_conf_address":true,"source_address":"10","model_id":"Corvane","wires":[]})"));

    Json::Value in = parse(R"({"id":"pin","type":"net2000_in","name":"pin","revision":"11","source":"Autopilot",
        "handle":"h","outputs":"4","outputPgns":["65305","130850","65341","127237"],"address_filter":"255"})");
    in["variables"] = autopilotVariables({});
    in["wires"] = wires({{wire("bg", 1)}, {wire("bg", 2)}, {wire("bg", 3)}, {wire("bg", 4)}});
    all.append(in);

    // Heartbeat, status-bits request and mode events in the B&G layout.
    Json::Value out = parse(R"({"id":"pout","type":"net2000_out","name":"pout","revision":"11","source":"Autopilot",
        "handle":"h","destination_addr":"255","inputs":"3","inputTimeouts":[0,0,0],
        "pgns":[{"number":"65305","trigger":"Input Change","timer":"0","priority":"6"},
                {"number":"130845","trigger":"Input Change","timer":"0","priority":"6"},
                {"number":"130850","trigger":"Input Change","timer":"0","priority":"2"}],"wires":[]})");
    out["variables"] = autopilotVariables({{"65305", "ModeData", "ModeData"},
                                           {"65305", "DataUserGroup", "DataUserGroup"},
                                           {"65305", "EventTypeID", "EventTypeID"},
                                           {"130845", "DestinationAddress", "Address"},
                                           {"130845", "Req_Autopilot_StatusBits", "Req_Autopilot_StatusBits"},
                                           {"130850", "DestinationAddress", "DestinationAddress"},
                                           {"130850", "DataUserGroup", "DataUserGroup"},
                                           {"130850", "EventType", "EventType"},
                                           {"130850", "Event", "Event"}});
    all.append(out);
    // Change-reference events as the pilot's "AP command" change course.
    Json::Value ref = parse(R"({"id":"pref","type":"net2000_out","name":"pref","revision":"11","source":"Autopilot",
        "handle":"h","destination_addr":"255","inputs":"1","inputTimeouts":[0],
        "pgns":[{"number":"130850","trigger":"Input Change","timer":"0","priority":"2"}],"wires":[]})");
    ref["variables"] = autopilotVariables({{"130850", "DestinationAddress", "Address"},
                                           {"130850", "Autopilot_ChangeReferenceDirection", "SimnetDirection"},
                                           {"130850", "Autopilot_ChangeReferenceAngle", "Angle"}});
    all.append(ref);

    Json::Value bg = parse(R"({"id":"bg","type":"pilot_overlay_bandg","name":"bg","revision":"30","offset":"Offset",
        "engageOverlay":"EngageOverlay","offsetMaxVariation":"10","userTargetMaxVariation":"20",
        "inputTimeouts":[0,0,0,1500,1500]})");
    bg["wires"] = wires({{wire("pout", 0)}, {wire("pout", 1)}, {wire("pout", 2)}, {wire("pref", 0)}, {wire("om", 0)}});
    all.append(bg);

    Json::Value om = parse(R"({"id":"om","type":"overlay_manager","name":"om","revision":"21",
        "listOfOverlay":[{"pref":"Performance"}]})");
    om["wires"] = wires({{wire("bg", 0)}, {}, {}});
    all.append(om);

    // Headings 10, 11, 12... over UDP pace the overlay's report, with the
    // offset the test writes in `offsetFile`, and its button, pressed from
    // heading 15 on.
    Json::Value udp;
    udp["id"] = "u";
    udp["type"] = "udp_in";
    udp["name"] = "u";
    udp["localport"] = std::to_string(udpPort);
    udp["wires"] = wires({{wire("d", 0)}});
    all.append(udp);
    Json::Value dec = parse(R"({"id":"d","type":"nmea0183_decoder","name":"d","sentences":["HDT"]})");
    dec["wires"] = wires({{wire("ovl", 0), wire("btn", 0)}});
    all.append(dec);
    Json::Value ovl = parse(R"({"id":"ovl","type":"python_function","name":"ovl","outputs":1})");
    ovl["func"] = "rep = {'RequiredState': 'on', 'Offset': float(open('" + offsetFile + "').read())}";
    ovl["wires"] = wires({{wire("om", 2)}});
    all.append(ovl);
    Json::Value btn = parse(R"({"id":"btn","type":"python_function","name":"btn","outputs":1,
        "func":"rep = {'Pressed': msg['HDT_Heading'] >= 15}"})");
    btn["wires"] = wires({{wire("om", 1)}});
    all.append(btn);

    Json::StreamWriterBuilder b;
    return Json::writeString(b, all);
}

// The raw text of value `name` of node `id` on /api/v1/data; empty when absent.
std::string live(int port, const std::string& id, const std::string& name)
{
    std::string raw;
    for (const Json::Value& v : testsupport::dataEntries(port, raw))
        if (v.isObject() && v["nodeId"].asString() == id && v["name"].asString() == name)
            return v["value"].isString() ? v["value"].asString() : v["value"].toStyledString();
    return std::string();
}
bool isTrue(const std::string& s) { return s == "1" || s == "true"; }
double number(const std::string& s) { return s.empty() ? NAN : strtod(s.c_str(), nullptr); }

std::vector<std::string> lines(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, prefix.size(), prefix) == 0)
            out.push_back(line);
    return out;
}

// The frames of the hub's log with this PGN and source, as payload bytes of
// single frames.
std::vector<std::vector<uint8_t>> singleFrames(const std::string& log, uint32_t pgn, int source)
{
    std::vector<std::vector<uint8_t>> out;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        const size_t hash = line.find('#');
        if (hash == std::string::npos || hash < 8)
            continue;
        const uint32_t id = uint32_t(strtoul(line.substr(hash - 8, 8).c_str(), nullptr, 16));
        if (int(id & 0xFF) != source || ((id >> 8) & 0x3FFFF) != pgn)
            continue;
        std::vector<uint8_t> bytes;
        for (size_t k = hash + 1; k + 1 < line.size(); k += 2)
            bytes.push_back(uint8_t(strtoul(line.substr(k, 2).c_str(), nullptr, 16)));
        out.push_back(bytes);
    }
    return out;
}

// The start of a file, for failure messages.
std::string head(const std::string& path)
{
    std::ifstream in(path);
    std::string text(4000, '\0');
    in.read(&text[0], std::streamsize(text.size()));
    text.resize(size_t(in.gcount()));
    return text;
}

// The lines of a file that hold `needle`, for failure messages.
std::string grep(const std::string& path, const std::string& needle)
{
    std::ifstream in(path);
    std::string line, out;
    while (std::getline(in, line))
        if (line.find(needle) != std::string::npos)
            out += line + "\n";
    return out;
}

size_t countLines(const std::string& log, uint32_t pgn, int source) { return singleFrames(log, pgn, source).size(); }

// An angle in degrees as the bus carries it (0.0001 rad).
double onTheBus(double degrees) { return std::round(degrees * M_PI / 180 * 10000) / 10000 * 180 / M_PI; }

// The pilot's target after each step it printed ("step <side> <angle> -> <target>").
std::vector<double> stepTargets(const std::string& out)
{
    std::vector<double> targets;
    for (const std::string& l : lines(out, "step ")) {
        EXPECT_EQ(l.substr(0, 24), "step Starboard 1.00268 -") << l;
        targets.push_back(strtod(l.substr(l.find("->") + 2).c_str(), nullptr));
    }
    return targets;
}

} // namespace

TEST(CorvaneBandGPilot, OverlaySteersTheSimulatedPilotToTheTargetPlusOffsetAndLetsGoWhenItFallsSilent)
{
    if (!canboat::decoderAvailable())
        GTEST_SKIP() << "canboat not installed in tools/npm";
    TempDir hubDir;
    TestBusHub hub(hubDir.path() + "/can0.sock", "can0");
    const std::string log = hubDir.path() + "/candump.log";
    hub.setLogFile(log);
    ASSERT_TRUE(hub.start());
    const std::string control = hubDir.path() + "/pilot.ctl";
    CorvaneProcess pilot({SIM, hub.socketPath(), "--address", "3", "--heading", "100", "--control", control}, {},
                         "/usr/bin/python3");
    ASSERT_TRUE(waitFor([&] { return pilot.out().find("claimed") != std::string::npos; }, WAIT_MS)) << pilot.err();

    const int udpPort = testsupport::freePort();
    const std::string offsetFile = hubDir.path() + "/offset";
    std::ofstream(offsetFile) << "3.0\n";
    testsupport::N2kUnit me(hubDir.path(), topology(udpPort, offsetFile));
    const int port = me.port;
    CorvaneProcess unit({"--console"}, me.env);
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();
    // Five decimals on the data API: the test compares targets to 0.0002.
    const std::string decimals = R"({"display": 5})";
    testsupport::httpExchange(port, "PUT /api/v1/decimals HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                    "Content-Length: " + std::to_string(decimals.size()) + "\r\n\r\n" + decimals);

    // The pilot steers 100 in heading mode; the node follows it.
    const double user = onTheBus(100);
    ASSERT_TRUE(waitFor([&] {
        return isTrue(live(port, "bg", "PilotEngaged")) && std::fabs(number(live(port, "bg", "UserTarget")) - user) < 0.01;
    }, WAIT_MS)) << unit.err() << pilot.out() << pilot.err() << head(log);
    EXPECT_EQ(live(port, "bg", "Mode"), "Heading");

    // The overlay reports offset 3, then its button is pressed: three
    // starboard steps, the pilot ends within half a step of 103.
    CorvaneProcess headings({CORVANE_SOURCE_DIR "/tests/corvane_main/nmea_udp_peer.py", std::to_string(udpPort), "5",
                             "HEHDT,{},T"},
                            {}, "/usr/bin/python3");
    ASSERT_TRUE(waitFor([&] { return isTrue(live(port, "bg", "OverlayEngaged")); }, WAIT_MS))
        << unit.err() << pilot.out();
    ASSERT_TRUE(waitFor([&] { return lines(pilot.out(), "step ").size() >= 3; }, WAIT_MS))
        << pilot.out() << grep(log, "FF220A#") << live(port, "bg", "UserTarget") << " "
        << live(port, "bg", "CorrectedTarget") << " " << live(port, "bg", "FeedbackTarget") << " "
        << live(port, "bg", "OverlayEngaged") << " " << live(port, "om", "Offset") << unit.err();
    // Ten more reports of the pilot at its new target: no more steps.
    size_t reports = countLines(log, 65341, 3);
    ASSERT_TRUE(waitFor([&] { return countLines(log, 65341, 3) >= reports + 10; }, WAIT_MS));
    std::vector<double> targets = stepTargets(pilot.out());
    ASSERT_EQ(targets.size(), 3u) << pilot.out();
    EXPECT_NEAR(targets.back(), 103, 0.5);
    EXPECT_NEAR(number(live(port, "bg", "UserTarget")), user, 0.01);
    EXPECT_NEAR(number(live(port, "bg", "CorrectedTarget")), user + 3, 0.01);

    // An error of 0.501 degrees, less than half a step, is left alone (a
    // step would overshoot to -0.50168 and be undone at the next report):
    // the offset first, so that the pilot's next target is 0.501 short.
    const double pilotAt = onTheBus(102.4964);
    char offset[32];
    snprintf(offset, sizeof offset, "%.6f\n", pilotAt + 0.501 - user);
    std::ofstream(offsetFile) << offset;
    ASSERT_TRUE(waitFor([&] {
        return std::fabs(number(live(port, "bg", "CorrectedTarget")) - (pilotAt + 0.501)) < 0.0002;
    }, WAIT_MS)) << live(port, "bg", "CorrectedTarget");
    std::ofstream(control) << "heading 102.4964\n";
    ASSERT_TRUE(waitFor([&] { return std::fabs(number(live(port, "bg", "FeedbackTarget")) - pilotAt) < 0.001; },
                        WAIT_MS));
    reports = countLines(log, 65341, 3);
    ASSERT_TRUE(waitFor([&] { return countLines(log, 65341, 3) >= reports + 10; }, WAIT_MS));
    EXPECT_EQ(stepTargets(pilot.out()).size(), 3u) << pilot.out();
    EXPECT_TRUE(isTrue(live(port, "bg", "OverlayEngaged")));

    // The public decoder reads the steps as the pilot's change-course
    // commands, to starboard by 0.0175 rad (1.00268 degrees), to address 3.
    std::vector<Json::Value> steps;
    for (const Json::Value& v : canboat::jsonLines(canboat::runCommand(
             "node " CORVANE_SOURCE_DIR "/tests/corvane_main/n2k_candump_decode.js " + canboat::modulesDir() + " " +
             log)))
        if (v["pgn"].asInt() == 130850 && v["src"].asInt() == 10 && v["fields"]["event"].isString())
            steps.push_back(v["fields"]);
    ASSERT_EQ(steps.size(), 3u);
    for (const Json::Value& f : steps) {
        EXPECT_EQ(f["event"].asString(), "Change course") << f.toStyledString();
        EXPECT_EQ(f["direction"].asString(), "Starboard") << f.toStyledString();
        EXPECT_NEAR(f["angle"].asDouble() * 180 / M_PI, 1.00268, 0.0001);
        EXPECT_EQ(f["address"].asInt(), 3);
    }
    // The heartbeats, "Autopilot B" and "Rudder B" in turn in the AP group.
    // canboat's database knows these bytes under the Simrad manufacturer
    // code only; under B&G's (381) they are read here from the log.
    const std::vector<std::vector<uint8_t>> beats = singleFrames(log, 65305, 10);
    ASSERT_GE(beats.size(), 4u);
    for (size_t k = 0; k < beats.size(); ++k) {
        ASSERT_GE(beats[k].size(), 5u);
        EXPECT_EQ((beats[k][0] | beats[k][1] << 8) & 0x7FF, 381);
        EXPECT_EQ(beats[k][2], 100) << "AP group";
        EXPECT_EQ(beats[k][3], k % 2 ? 2 : 1) << k;
        EXPECT_EQ(beats[k][4], 0);
    }

    // While the pilot's heartbeats come, no "Select_Me" after the first.
    const size_t selects = lines(pilot.out(), "select_me 10").size();
    EXPECT_GE(selects, 1u);
    reports = countLines(log, 65305, 3);
    ASSERT_TRUE(waitFor([&] { return countLines(log, 65305, 3) >= reports + 5; }, WAIT_MS));
    EXPECT_EQ(lines(pilot.out(), "select_me 10").size(), selects) << pilot.out();

    // The pilot falls silent: time-out, disengaged, and "Select_Me" again
    // once 3 s passed without its heartbeat.
    pilot.signal(SIGUSR1);
    ASSERT_TRUE(waitFor([&] { return pilot.out().find("silent") != std::string::npos; }, WAIT_MS));
    ASSERT_TRUE(waitFor([&] { return isTrue(live(port, "bg", "PilotComTimeout")); }, WAIT_MS)) << unit.err();
    EXPECT_FALSE(isTrue(live(port, "bg", "OverlayEngaged")));
    ASSERT_TRUE(waitFor([&] { return lines(pilot.out(), "select_me 10").size() > selects; }, WAIT_MS)) << pilot.out();
    EXPECT_EQ(lines(pilot.out(), "step ").size(), 3u);

    headings.signal(SIGKILL);
    unit.signal(SIGINT);
    EXPECT_EQ(unit.wait(), 0) << unit.err();
    hub.stop();
    pilot.wait();
}
