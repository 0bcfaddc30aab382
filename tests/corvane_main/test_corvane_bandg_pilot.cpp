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
#include "tests/common/support/OracleSkip.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <linux/can.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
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

std::string text(const Json::Value& all)
{
    Json::StreamWriterBuilder b;
    return Json::writeString(b, all);
}

// Adds `to` to the wires of output `output` of node `id` in `all`.
void addWire(Json::Value& all, const std::string& id, int output, const Json::Value& to)
{
    for (Json::Value& n : all)
        if (n["id"].asString() == id)
            n["wires"][output].append(to);
}

Json::Value pythonNode(const std::string& id, const std::string& func)
{
    Json::Value n = parse(R"({"type":"python_function","outputs":1,"wires":[[]]})");
    n["id"] = id;
    n["name"] = id;
    n["func"] = func;
    return n;
}

// The pilot side of the unit: NMEA 2000 nodes for the B&G pilot, the
// "pilot_overlay_bandg" node "bg" and an "overlay_manager" "om" for one
// performance overlay (its request on input 2, its managed state on output
// 2), and headings over UDP decoded by "d" into "btn", the overlay's button,
// whose python function is `buttonFunc`.
Json::Value pilotSide(int udpPort, const std::string& buttonFunc)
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
                                           {"130850", "Autopilot_ChangeReferenceDirection", "Direction"},
                                           {"130850", "Autopilot_ChangeReferenceAngle", "Angle"}});
    all.append(ref);

    // The pilot reports five times a second; a time-out of 5 s lets a loaded
    // machine hold the simulator or the bus back without the pilot seeming
    // silent, and the case waits for the one silence it makes.
    Json::Value bg = parse(R"({"id":"bg","type":"pilot_overlay_bandg","name":"bg","revision":"30","offset":"Offset",
        "engageOverlay":"EngageOverlay","offsetMaxVariation":"10","userTargetMaxVariation":"20",
        "inputTimeouts":[0,0,0,5000,5000]})");
    bg["wires"] = wires({{wire("pout", 0)}, {wire("pout", 1)}, {wire("pout", 2)}, {wire("pref", 0)}, {wire("om", 0)}});
    all.append(bg);

    Json::Value om = parse(R"({"id":"om","type":"overlay_manager","name":"om","revision":"21",
        "listOfOverlay":[{"pref":"Performance"}]})");
    om["wires"] = wires({{wire("bg", 0)}, {}, {}});
    all.append(om);

    Json::Value udp;
    udp["id"] = "u";
    udp["type"] = "udp_in";
    udp["name"] = "u";
    udp["localport"] = std::to_string(udpPort);
    udp["wires"] = wires({{wire("d", 0)}});
    all.append(udp);
    Json::Value dec = parse(R"({"id":"d","type":"nmea0183_decoder","name":"d","sentences":["HDT"]})");
    dec["wires"] = wires({{wire("btn", 0)}});
    all.append(dec);
    Json::Value btn = pythonNode("btn", buttonFunc);
    btn["wires"] = wires({{wire("om", 1)}});
    all.append(btn);
    return all;
}

// Headings 10, 11, 12... over UDP pace the overlay's report, with the
// offset the test writes in `offsetFile`, and its button, pressed from
// heading 15 on and held: the headings start again at 10 after a minute,
// which a loaded machine may reach, and a second press would toggle the
// overlay's selection.
std::string topology(int udpPort, const std::string& offsetFile)
{
    Json::Value all = pilotSide(udpPort, "try:\n"
                                         "    pressed\n"
                                         "except NameError:\n"
                                         "    pressed = False\n"
                                         "pressed = pressed or msg['HDT_Heading'] >= 15\n"
                                         "rep = {'Pressed': pressed}");
    Json::Value ovl = pythonNode("ovl", "rep = {'RequiredState': 'on', 'Offset': float(open('" + offsetFile +
                                            "').read())}");
    ovl["wires"] = wires({{wire("om", 2)}});
    all.append(ovl);
    addWire(all, "d", 0, wire("ovl", 0));
    return text(all);
}

// A regulation-performance overlay on the pilot side in place of the python
// one: its true wind, AWA, heel, roll rate and boat speed come from
// `boatFile` ("TWA TWD TWS AWA Heel Bsp", degrees and knots) at each heading
// of the UDP stream, its button is pressed while `buttonFile` holds 1, and
// every "RequiredState" it sends is appended to `requestLog`.
std::string regulationTopology(int udpPort, const std::string& boatFile, const std::string& buttonFile,
                               const std::string& requestLog)
{
    Json::Value all = pilotSide(udpPort, "rep = {'Pressed': open('" + buttonFile + "').read().strip() == '1'}");
    Json::Value rp = parse(R"({"id":"rp","type":"regulation_performance","name":"rp","revision":"12",
        "frequency":"10","alarmTimer":"0.5","dampTimeConst":"0.5","rollRateSource":"0","boatAccSource":"1",
        "heel":"Heel","rollRate":"RollRate","boatSpeed":"Bsp","boatAcc":"Acc","awa":"AWA","twa":"TWA",
        "twd":"TWD","tws":"TWS"})");
    rp["wires"] = wires({{wire("om", 2), wire("rec", 0)}, {}, {}});
    all.append(rp);
    addWire(all, "om", 2, wire("rp", 0));
    addWire(all, "bg", 4, wire("rp", 1));

    Json::Value boat = pythonNode("boat", "v = open('" + boatFile +
                                              "').read().split(); rep = {'TWA': float(v[0]), 'TWD': float(v[1]), "
                                              "'TWS': float(v[2]), 'AWA': float(v[3]), 'Heel': float(v[4]), "
                                              "'RollRate': 0.0, 'Bsp': float(v[5])}");
    boat["wires"] = wires({{wire("rp", 2), wire("rp", 3), wire("rp", 4), wire("rp", 5)}});
    all.append(boat);
    addWire(all, "d", 0, wire("boat", 0));

    all.append(pythonNode("rec", "f = open('" + requestLog + "', 'a'); f.write(msg['RequiredState'] + '\\n'); "
                                 "f.close(); rep = {'Logged': True}"));
    return text(all);
}

// Replaces the whole of `path` at once: the unit may read it at any time.
void writeWhole(const std::string& path, const std::string& content)
{
    std::ofstream(path + ".new") << content;
    std::filesystem::rename(path + ".new", path);
}

// Another controller on the hub (a pilot keypad): sends single messages, as
// fast packets, to the whole bus.
class Keypad
{
public:
    Keypad(const std::string& hubSocket, uint8_t source) : m_source(source)
    {
        m_fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, hubSocket.c_str(), sizeof addr.sun_path - 1);
        if (m_fd >= 0 && connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~Keypad()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    Keypad(const Keypad&) = delete;
    Keypad& operator=(const Keypad&) = delete;

    bool send(uint32_t pgn, const std::vector<uint8_t>& payload)
    {
        if (m_fd < 0)
            return false;
        const uint8_t seq = uint8_t((m_seq++ & 7) << 5);
        std::vector<std::vector<uint8_t>> chunks{{seq, uint8_t(payload.size())}};
        for (uint8_t b : payload) {
            if (chunks.back().size() == 8)
                chunks.push_back({uint8_t(seq | chunks.size())});
            chunks.back().push_back(b);
        }
        for (std::vector<uint8_t>& c : chunks) {
            can_frame f{};
            f.can_id = CAN_EFF_FLAG | (2u << 26) | (pgn << 8) | m_source;
            f.can_dlc = 8;
            c.resize(8, 0xFF);
            memcpy(f.data, c.data(), 8);
            if (::send(m_fd, &f, sizeof f, 0) != ssize_t(sizeof f))
                return false;
        }
        return true;
    }

private:
    int m_fd = -1;
    uint8_t m_source;
    unsigned m_seq = 0;
};

// The requests in `log` from line `from` on, repeats folded.
std::vector<std::string> requests(const std::string& log, size_t from)
{
    std::ifstream in(log);
    std::string line;
    std::vector<std::string> out;
    for (size_t k = 0; std::getline(in, line); ++k)
        if (k >= from && (out.empty() || out.back() != line))
            out.push_back(line);
    return out;
}

size_t lineCount(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    size_t n = 0;
    while (std::getline(in, line))
        ++n;
    return n;
}

// Five decimals on the data API of the unit on `port`: the tests compare
// targets to 0.0002.
void showFiveDecimals(int port)
{
    const std::string decimals = R"({"display": 5})";
    testsupport::httpExchange(port, "PUT /api/v1/decimals HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                    "Content-Length: " + std::to_string(decimals.size()) + "\r\n\r\n" + decimals);
}

// Starts the hub of `bus` and the simulated pilot at address 3 on it with
// `options`; null unless it claimed its address.
std::unique_ptr<CorvaneProcess> startPilot(testsupport::LoggedHub& bus, const std::vector<std::string>& options)
{
    if (!bus.hub.start())
        return nullptr;
    std::vector<std::string> args{SIM, bus.hub.socketPath(), "--address", "3"};
    args.insert(args.end(), options.begin(), options.end());
    auto pilot = std::make_unique<CorvaneProcess>(args, std::map<std::string, std::string>{}, "/usr/bin/python3");
    if (!waitFor([&] { return pilot->out().find("claimed") != std::string::npos; }, WAIT_MS)) {
        ADD_FAILURE() << pilot->err();
        return nullptr;
    }
    return pilot;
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

size_t countLines(const std::string& log, uint32_t pgn, int source)
{
    return testsupport::logFrames(log, pgn, source).size();
}

// A Heading/Track control (127237) of another device: "Heading Control",
// heading to steer 104 degrees (1.8151 rad), as canboatjs encodes it.
const std::vector<uint8_t> HEADING_CONTROL_104 = {0xff, 0x44, 0xff, 0xff, 0x7f, 0xe7, 0x46, 0xff, 0xff, 0xff, 0xff,
                                                  0xff, 0xff, 0xff, 0x7f, 0xff, 0x7f, 0xff, 0x7f, 0xff, 0xff};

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
        SKIP_WITHOUT_ORACLE("canboat not installed in tools/npm");
    testsupport::LoggedHub bus;
    const std::string& log = bus.log;
    const std::string hubDir = bus.dir.path();
    const std::string control = hubDir + "/pilot.ctl";
    const std::unique_ptr<CorvaneProcess> sim = startPilot(bus, {"--heading", "100", "--control", control});
    ASSERT_TRUE(sim);
    CorvaneProcess& pilot = *sim;

    const int udpPort = testsupport::freePort();
    const std::string offsetFile = hubDir + "/offset";
    writeWhole(offsetFile, "3.0\n");
    testsupport::N2kUnit me(hubDir, topology(udpPort, offsetFile));
    const int port = me.port;
    CorvaneProcess unit({"--console"}, me.env);
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();
    showFiveDecimals(port);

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
    writeWhole(offsetFile, offset);
    ASSERT_TRUE(waitFor([&] {
        return std::fabs(number(live(port, "bg", "CorrectedTarget")) - (pilotAt + 0.501)) < 0.0002;
    }, WAIT_MS)) << live(port, "bg", "CorrectedTarget");
    writeWhole(control, "heading 102.4964\n");
    ASSERT_TRUE(waitFor([&] { return std::fabs(number(live(port, "bg", "FeedbackTarget")) - pilotAt) < 0.001; },
                        WAIT_MS));
    reports = countLines(log, 65341, 3);
    ASSERT_TRUE(waitFor([&] { return countLines(log, 65341, 3) >= reports + 10; }, WAIT_MS));
    EXPECT_EQ(stepTargets(pilot.out()).size(), 3u) << pilot.out();
    EXPECT_TRUE(isTrue(live(port, "bg", "OverlayEngaged")));

    // A second device (a plotter, a second pilot computer) reports a
    // Heading/Track control from address 77, heading 104: it is not the
    // pilot. Nothing goes to it, the node warns naming it, and the step of a
    // new offset still goes to the pilot at 3.
    Keypad plotter(bus.hub.socketPath(), 77);
    ASSERT_TRUE(plotter.send(127237, HEADING_CONTROL_104));
    ASSERT_TRUE(waitFor([&] { return number(live(port, "bg", "IgnoredReportCount")) >= 1; }, WAIT_MS))
        << unit.err() << head(log);
    EXPECT_TRUE(waitFor([&] {
        return unit.err().find("bg = Pilot reports from address 77 ignored: the pilot is at address 3") !=
               std::string::npos;
    }, WAIT_MS)) << unit.err();
    EXPECT_EQ(live(port, "bg", "PilotAddress"), "3");
    EXPECT_TRUE(isTrue(live(port, "bg", "OverlayEngaged")));
    writeWhole(offsetFile, "4.0\n");
    ASSERT_TRUE(waitFor([&] { return lines(pilot.out(), "step ").size() >= 4; }, WAIT_MS)) << pilot.out();
    reports = countLines(log, 65341, 3);
    ASSERT_TRUE(waitFor([&] { return countLines(log, 65341, 3) >= reports + 10; }, WAIT_MS));
    targets = stepTargets(pilot.out());
    ASSERT_EQ(targets.size(), 4u) << pilot.out();
    EXPECT_NEAR(targets.back(), user + 4, 0.51);
    // The heartbeats, "Autopilot B" and "Rudder B" in turn in the AP group.
    // canboat's database knows these bytes under the Simrad manufacturer
    // code only; under B&G's (381) they are read here from the log.
    const std::vector<std::vector<uint8_t>> beats = testsupport::logFrames(log, 65305, 10);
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
    EXPECT_EQ(lines(pilot.out(), "step ").size(), 4u);

    // A pilot that then reports from 77 is the pilot: its target is followed
    // and it is asked to take this controller.
    CorvaneProcess second({SIM, bus.hub.socketPath(), "--address", "77", "--unique", "4343", "--heading", "104"}, {},
                          "/usr/bin/python3");
    ASSERT_TRUE(waitFor([&] { return live(port, "bg", "PilotAddress") == "77"; }, WAIT_MS))
        << second.out() << second.err() << unit.err();
    EXPECT_TRUE(waitFor([&] { return std::fabs(number(live(port, "bg", "FeedbackTarget")) - onTheBus(104)) < 0.01; },
                        WAIT_MS))
        << live(port, "bg", "FeedbackTarget");
    EXPECT_TRUE(waitFor([&] { return !lines(second.out(), "select_me 10").empty(); }, WAIT_MS)) << second.out();
    EXPECT_TRUE(waitFor([&] { return !isTrue(live(port, "bg", "PilotComTimeout")); }, WAIT_MS));
    EXPECT_TRUE(lines(second.out(), "step ").empty()) << second.out();

    // The public decoder reads every step as the pilot's change-course
    // command, to starboard by 0.0175 rad (1.00268 degrees), to address 3.
    std::vector<Json::Value> steps;
    std::string decoded;
    for (const Json::Value& v : canboat::follow(CORVANE_SOURCE_DIR "/tests/corvane_main/n2k_candump_decode.js", log))
        if (v["pgn"].asInt() == 130850 && v["src"].asInt() == 10 && v["fields"]["event"].isString()) {
            steps.push_back(v["fields"]);
            decoded += Json::FastWriter().write(v);
        }
    ASSERT_EQ(steps.size(), 4u) << decoded << pilot.out() << grep(log, "09FF220A#") << "dropped "
                                << bus.hub.framesDropped();
    for (const Json::Value& f : steps) {
        EXPECT_EQ(f["event"].asString(), "Change course") << f.toStyledString();
        EXPECT_EQ(f["direction"].asString(), "Starboard") << f.toStyledString();
        EXPECT_NEAR(f["angle"].asDouble() * 180 / M_PI, 1.00268, 0.0001);
        EXPECT_EQ(f["address"].asInt(), 3);
    }

    headings.signal(SIGKILL);
    unit.signal(SIGINT);
    EXPECT_EQ(unit.wait(), 0) << unit.err();
    bus.hub.stop();
    pilot.wait();
    second.wait();
}

// The regulation-performance overlay steering the simulated pilot in wind
// mode through the manager: it asks to be "on", the button makes it active,
// the offset it computes moves the pilot's wind reference, and a tack made
// on a keypad lets go: one "off" from the overlay, then "on" again.
TEST(CorvaneBandGPilot, RegulationOverlayMovesTheWindReferenceAndLetsGoOnATack)
{
    if (!canboat::decoderAvailable())
        SKIP_WITHOUT_ORACLE("canboat not installed in tools/npm");
    testsupport::LoggedHub bus;
    const std::string& log = bus.log;
    const std::string hubDir = bus.dir.path();
    const std::unique_ptr<CorvaneProcess> sim = startPilot(bus, {"--mode", "wind", "--wind", "40"});
    ASSERT_TRUE(sim);
    CorvaneProcess& pilot = *sim;

    // Starboard, upwind: TWA 40, AWA 25, heeling 20 to port, 7 knots.
    const std::string boatFile = hubDir + "/boat", buttonFile = hubDir + "/button",
                      requestLog = hubDir + "/requests";
    writeWhole(boatFile, "40 200 12 25 -20 7\n");
    writeWhole(buttonFile, "0\n");
    const int udpPort = testsupport::freePort();
    testsupport::N2kUnit me(hubDir, regulationTopology(udpPort, boatFile, buttonFile, requestLog));
    const int port = me.port;
    CorvaneProcess unit({"--console"}, me.env);
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();
    showFiveDecimals(port);

    const double user = onTheBus(40);
    ASSERT_TRUE(waitFor([&] {
        return live(port, "bg", "Mode") == "TrueWind" && std::fabs(number(live(port, "bg", "UserTarget")) - user) < 0.01;
    }, WAIT_MS)) << unit.err() << pilot.out() << pilot.err();

    // With its inputs, the overlay asks to be "on"; the button makes the
    // manager grant it and the overlay active.
    CorvaneProcess headings({CORVANE_SOURCE_DIR "/tests/corvane_main/nmea_udp_peer.py", std::to_string(udpPort), "5",
                             "HEHDT,{},T"},
                            {}, "/usr/bin/python3");
    ASSERT_TRUE(waitFor([&] { return live(port, "rp", "RequiredState") == "on"; }, WAIT_MS))
        << live(port, "rp", "RequiredState") << unit.err();
    writeWhole(buttonFile, "1\n");
    ASSERT_TRUE(waitFor([&] { return live(port, "rp", "RequiredState") == "active"; }, WAIT_MS))
        << live(port, "om", "ManagedState") << unit.err();
    // The manager grants "active" on its own next tick after the overlay's
    // request.
    ASSERT_TRUE(waitFor([&] { return live(port, "om", "ManagedState") == "active"; }, WAIT_MS))
        << live(port, "om", "ManagedState") << unit.err();
    ASSERT_TRUE(waitFor([&] { return isTrue(live(port, "bg", "OverlayEngaged")); }, WAIT_MS)) << unit.err();

    // The apparent wind opens well past its target: the overlay luffs by
    // its full offset, which the manager passes on and the pilot's wind
    // reference follows in one-degree steps to port.
    writeWhole(boatFile, "40 200 12 45 -20 7\n");
    ASSERT_TRUE(waitFor([&] { return number(live(port, "rp", "OffsetSigned")) == -3; }, WAIT_MS))
        << live(port, "rp", "OffsetSigned");
    const double offset = number(live(port, "rp", "Offset"));
    EXPECT_EQ(offset, -3);
    ASSERT_TRUE(waitFor([&] { return std::fabs(number(live(port, "bg", "CorrectedTarget")) - (user + offset)) < 0.01; },
                        WAIT_MS))
        << live(port, "bg", "CorrectedTarget") << " " << live(port, "om", "Offset");
    ASSERT_TRUE(waitFor([&] {
        const std::vector<std::string> steps = lines(pilot.out(), "step ");
        return !steps.empty() && std::fabs(strtod(steps.back().substr(steps.back().find("->") + 2).c_str(), nullptr) -
                                           (user + offset)) <= 0.5;
    }, WAIT_MS)) << pilot.out();
    size_t reports = countLines(log, 65341, 3);
    ASSERT_TRUE(waitFor([&] { return countLines(log, 65341, 3) >= reports + 10; }, WAIT_MS));
    const std::vector<std::string> steps = lines(pilot.out(), "step ");
    ASSERT_EQ(steps.size(), 3u) << pilot.out();
    for (const std::string& l : steps)
        EXPECT_EQ(l.substr(0, 19), "step Port 1.00268 -") << l;
    EXPECT_NEAR(number(live(port, "bg", "FeedbackTarget")), user + offset, 0.5);
    EXPECT_NEAR(number(live(port, "bg", "UserTarget")), user, 0.01);
    EXPECT_EQ(live(port, "rp", "RequiredState"), "active");

    // A tack on a B&G keypad (a 130850 "Autopilot_Tack_Gybe" event to the
    // pilot): the pilot steers the opposite wind angle, the overlay node
    // lets go, and the regulation asks "off" once for the new tack, then
    // "on" again; the manager leaves it off until the button is pressed
    // again.
    const size_t before = lineCount(requestLog);
    Keypad keypad(bus.hub.socketPath(), 20);
    ASSERT_TRUE(keypad.send(130850, {0x7D, 0x99, 3, 0, 1, 6, 0xFF, 0xFF, 0xFF}));
    ASSERT_TRUE(waitFor([&] { return pilot.out().find("tack\n") != std::string::npos; }, WAIT_MS)) << pilot.out();
    writeWhole(boatFile, "-37 200 12 -25 20 7\n");
    ASSERT_TRUE(waitFor([&] { return live(port, "rp", "TackSign") == "-1"; }, WAIT_MS)) << live(port, "rp", "TackSign");
    ASSERT_TRUE(waitFor([&] {
        const std::vector<std::string> seq = requests(requestLog, before);
        return !seq.empty() && seq.back() == "on" && std::count(seq.begin(), seq.end(), "off") > 0;
    }, WAIT_MS)) << head(requestLog);
    // The manager, the pilot node and the pilot follow the overlay's "off"
    // and the tack on ticks and messages of their own; then ten more
    // requests show that they stay so.
    ASSERT_TRUE(waitFor([&] { return live(port, "om", "ManagedState") == "off"; }, WAIT_MS))
        << live(port, "om", "ManagedState");
    ASSERT_TRUE(waitFor([&] { return !isTrue(live(port, "bg", "OverlayEngaged")); }, WAIT_MS)) << unit.err();
    ASSERT_TRUE(waitFor([&] { return std::fabs(number(live(port, "bg", "UserTarget")) + user + offset) <= 0.5; },
                        WAIT_MS))
        << live(port, "bg", "UserTarget");
    const size_t after = lineCount(requestLog);
    ASSERT_TRUE(waitFor([&] { return lineCount(requestLog) >= after + 10; }, WAIT_MS));
    std::vector<std::string> seq = requests(requestLog, before);
    const auto off = std::find(seq.begin(), seq.end(), "off");
    ASSERT_NE(off, seq.end());
    EXPECT_EQ(std::count(seq.begin(), seq.end(), "off"), 1) << head(requestLog);
    EXPECT_EQ(std::vector<std::string>(off, seq.end()), (std::vector<std::string>{"off", "on"}));
    EXPECT_EQ(live(port, "om", "ManagedState"), "off");
    EXPECT_FALSE(isTrue(live(port, "bg", "OverlayEngaged")));
    EXPECT_NEAR(number(live(port, "bg", "UserTarget")), -(user + offset), 0.5);
    EXPECT_EQ(lines(pilot.out(), "step ").size(), 3u) << pilot.out();

    headings.signal(SIGKILL);
    unit.signal(SIGINT);
    EXPECT_EQ(unit.wait(), 0) << unit.err();
    bus.hub.stop();
    pilot.wait();
}
