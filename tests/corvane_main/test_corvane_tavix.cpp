// The real corvane binary bridging values onto two test bus hubs (can0 the
// high-speed bus, can1 the standard one) through a "tavix" node: a
// "python_function" hands it interrogator and Doppler log values when a
// datagram names them, a "udp_in" a datagram stream to cut into frames, a
// "canbus in" on can1 the frames of a block it gathers and sends to a
// "udp_out". The hubs' candump logs are compared frame by frame with what
// the python3 oracle tavix_oracle.py builds from the same values; then the
// same topology is deployed again through a restart of the working process.

#include "CorvaneProcess.h"
#include "DataApi.h"
#include "libn2kstack/can_drivers/testbus_hub.h"
#include "nodes/tavix/TavixTables.h"
#include "support/HttpClient.h"
#include "support/UdpListener.h"
#include "tests/common/support/OracleSkip.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using testsupport::CorvaneProcess;
using testsupport::sendUdp;
using testsupport::waitFor;
using namespace TavixTables;

namespace {

constexpr int WAIT_MS = 30000;

std::string json(const Json::Value& v)
{
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return Json::writeString(w, v);
}

Json::Value parse(const std::string& text)
{
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

// A test value and how the script and the oracle write it.
struct Sample {
    enum Kind { Number, Integer, Text, Missing, NaN } kind;
    float f;
};

const std::vector<Sample> SAMPLES = {
    {Sample::Number, -5000.0f}, {Sample::Number, 5000.0f}, {Sample::Number, 5000.5f}, {Sample::Number, 0.0f},
    {Sample::Number, -100.0f},  {Sample::Number, 100.0f},  {Sample::Number, 100.5f},  {Sample::NaN, 0},
    {Sample::Text, 0},          {Sample::Missing, 0},      {Sample::Number, 1.0f},    {Sample::Number, 123.456f},
    {Sample::Number, -3.5f},    {Sample::Integer, 42},     {Sample::Number, 1e10f},   {Sample::Number, -1e-3f},
    {Sample::Number, 20.25f},   {Sample::Integer, -7},     {Sample::Number, 65535.9f}, {Sample::Number, -5000.5f},
};

std::string text(float f)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%.9g", double(f));
    return buf;
}

const char* kindName(DvlKind k)
{
    switch (k) {
    case DvlKind::Fields16: return "Fields16";
    case DvlKind::CellConfiguration: return "CellConfiguration";
    case DvlKind::Status: return "Status";
    case DvlKind::Fields32: return "Fields32";
    case DvlKind::Fields8: return "Fields8";
    }
    return "";
}

// One message's values: the python dict literal the script sends, and the
// oracle's input lines (one per frame).
class Values
{
public:
    Json::Value field(const std::string& key, const char* type, float offset, float slope)
    {
        const Sample& s = SAMPLES[m_next++ % SAMPLES.size()];
        Json::Value f;
        f["t"] = type;
        f["o"] = text(offset);
        f["s"] = text(slope);
        std::string literal;
        switch (s.kind) {
        case Sample::Number:
            literal = "float('" + text(s.f) + "')";
            f["v"] = std::stod(text(s.f));
            break;
        case Sample::Integer:
            literal = std::to_string(int(s.f));
            f["v"] = int(s.f);
            break;
        case Sample::NaN:
            literal = "float('nan')";
            f["v"] = "nan";
            break;
        case Sample::Text:
            literal = "'text'";
            f["v"] = "text";
            break;
        case Sample::Missing:
            f["v"] = Json::Value();
            break;
        }
        if (!literal.empty())
            m_dict += "'" + key + "': " + literal + ", ";
        return f;
    }
    void frame(const std::string& kind, const Json::Value& fields)
    {
        Json::Value line;
        line["kind"] = kind;
        line["fields"] = fields;
        m_oracle += json(line) + "\n";
    }
    std::string dict() const { return "{" + m_dict + "}"; }
    const std::string& oracleInput() const { return m_oracle; }

private:
    size_t m_next = 0;
    std::string m_dict, m_oracle;
};

Values interrogatorValues()
{
    Values v;
    for (size_t r = 0; r < RB1_ROWS; ++r) {
        Json::Value fields(Json::arrayValue);
        for (size_t c = 0; c < INTERROGATOR_SLOTS && *keys_hyp_rb1[r][c]; ++c)
            fields.append(v.field(keys_hyp_rb1[r][c], isTemperature(keys_hyp_rb1[r][c]) ? "temp" : "strain", 0, 0));
        v.frame("interrogator", fields);
    }
    return v;
}

Values dvlValues(bool starboard)
{
    Values v;
    for (size_t r = 0; r < DVL_ROWS; ++r) {
        Json::Value fields(Json::arrayValue);
        for (size_t c = 0; c < COLUMNS && *keys_dvlP[r][c]; ++c)
            fields.append(v.field(starboard ? keys_dvlS()[r][c] : keys_dvlP[r][c], "scaled", offset_dvl[r][c],
                                  slope_dvl[r][c]));
        v.frame(kindName(kind_dvl[r]), fields);
    }
    return v;
}

// The oracle's frames (data bytes in hex) for the lines of `values`; empty
// when python3 with numpy is not usable.
std::vector<std::string> oracleFrames(const Values& values, const std::string& dir)
{
    const std::string input = dir + "/oracle.jsonl";
    std::ofstream(input) << values.oracleInput();
    int status = -1;
    const std::string out = testsupport::commandOutput(
        "/usr/bin/python3 " CORVANE_SOURCE_DIR "/tests/common/nodes/tavix/tavix_oracle.py < " + input, &status);
    std::vector<std::string> frames;
    std::istringstream lines(out);
    std::string line;
    while (status == 0 && std::getline(lines, line))
        frames.push_back(line);
    return frames;
}

struct Frame {
    uint32_t id;
    std::string hex; // data bytes, lower case
};

// The frames of a candump log ("(t) canX ID#DATA") whose identifier is in
// [first, last].
std::vector<Frame> logged(const std::string& log, uint32_t first, uint32_t last)
{
    std::vector<Frame> out;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        const size_t hash = line.find('#');
        const size_t space = line.rfind(' ', hash);
        if (hash == std::string::npos || space == std::string::npos)
            continue;
        const uint32_t id = uint32_t(strtoul(line.substr(space + 1, hash - space - 1).c_str(), nullptr, 16));
        if (id < first || id > last)
            continue;
        std::string hex = line.substr(hash + 1);
        for (char& c : hex)
            c = char(tolower(c));
        out.push_back({id, hex});
    }
    return out;
}

// Where the frames of one message differ from the oracle's (rows from
// `firstId`), empty when they agree.
std::string mismatches(const std::vector<Frame>& got, size_t from, const std::vector<std::string>& want,
                       uint32_t firstId)
{
    std::string out;
    if (got.size() < from + want.size())
        return "only " + std::to_string(got.size()) + " frames";
    for (size_t r = 0; r < want.size(); ++r) {
        const Frame& f = got[from + r];
        if (f.id != firstId + r || f.hex != want[r])
            out += "row " + std::to_string(r) + ": " + std::to_string(f.id) + "#" + f.hex + ", oracle " + want[r] + "\n";
    }
    return out;
}

// A member of a test bus hub that sends frames.
class HubMember
{
public:
    explicit HubMember(const std::string& socketPath)
    {
        m_fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", socketPath.c_str());
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~HubMember()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }
    void send(uint32_t id, uint8_t dlc, uint8_t fill)
    {
        can_frame f{};
        f.can_id = id;
        f.can_dlc = dlc;
        memset(f.data, fill, sizeof f.data);
        ::send(m_fd, &f, sizeof f, MSG_NOSIGNAL);
    }

private:
    int m_fd = -1;
};

} // namespace

TEST(CorvaneTavix, FramesOnBothBusesMatchTheOracleAndSurviveARedeploy)
{
    testsupport::TempDir dir;
    TestBusHub hs(dir.path() + "/can0.sock", "can0"), stdBus(dir.path() + "/can1.sock", "can1");
    const std::string hsLog = dir.path() + "/can0.log", stdLog = dir.path() + "/can1.log";
    ASSERT_TRUE(hs.setLogFile(hsLog) && stdBus.setLogFile(stdLog));
    ASSERT_TRUE(hs.start() && stdBus.start());

    const Values interrogator = interrogatorValues(), port = dvlValues(false), starboard = dvlValues(true);
    const std::vector<std::string> wantI = oracleFrames(interrogator, dir.path()),
                                   wantP = oracleFrames(port, dir.path()), wantS = oracleFrames(starboard, dir.path());
    if (wantI.empty())
        SKIP_WITHOUT_ORACLE("python3 with numpy is not usable");
    ASSERT_EQ(wantI.size(), RB1_ROWS);
    ASSERT_EQ(wantP.size(), DVL_ROWS);
    ASSERT_EQ(wantS.size(), DVL_ROWS);

    // The script sends the interrogator ("i"), port ("p") or starboard ("s")
    // values on its output 0, 1 or 2 as the datagram says; "w" shows on the
    // data API that datagrams reach it.
    const std::string func = "values = {'i': " + interrogator.dict() + ", 'p': " + port.dict() +
                             ", 's': " + starboard.dict() +
                             "}\n"
                             "which = bytes(msg['data']).decode()\n"
                             "rep = [None, None, None, None]\n"
                             "if which == 'w':\n"
                             "    rep[3] = {'ready': 1}\n"
                             "else:\n"
                             "    rep['ips'.index(which)] = values[which]\n";
    const int trigger = testsupport::freePort(), datagrams = testsupport::freePort(), blocks = testsupport::freePort();
    const int rx = testsupport::bindUdpLoopback(uint16_t(blocks));
    ASSERT_GE(rx, 0);
    Json::Value all = parse(R"([
        {"id":"p0","type":"canbus-port","name":"p0","canport":"can0","canbaud":"500000","wires":[]},
        {"id":"p1","type":"canbus-port","name":"p1","canport":"can1","canbaud":"250000","wires":[]},
        {"id":"hs","type":"canbus out","name":"hs","port":"p0","wires":[]},
        {"id":"std","type":"canbus out","name":"std","port":"p1","wires":[]},
        {"id":"cin","type":"canbus in","name":"cin","port":"p1","wires":[[{"node":"tx","targetPort":4}]]},
        {"id":"trig","type":"udp_in","name":"trig","wires":[[{"node":"gen","targetPort":0}]]},
        {"id":"gen","type":"python_function","name":"gen","outputs":4,
         "wires":[[{"node":"tx","targetPort":0}],[{"node":"tx","targetPort":1}],[{"node":"tx","targetPort":2}],[]]},
        {"id":"dg","type":"udp_in","name":"dg","wires":[[{"node":"tx","targetPort":3}]]},
        {"id":"tx","type":"tavix","name":"tx","revision":20,"intFreq":"1000","boat":"1","FO_stdCAN":true,
         "FO_divider":"3","dvl":true,
         "streams":[{"type":"UDP","udpLength":"22","udpToCanId":"300"},
                    {"type":"CAN","canFirstId":"100","canLastId":"103","canTriggerId":"103"}],
         "wires":[[{"node":"hs","targetPort":0}],[{"node":"std","targetPort":0}],[{"node":"out","targetPort":0}]]},
        {"id":"out","type":"udp_out","name":"out","localport":"0","serverip":"127.0.0.1","wires":[]}])");
    for (Json::Value& n : all) {
        if (n["id"] == "trig")
            n["localport"] = std::to_string(trigger);
        else if (n["id"] == "dg")
            n["localport"] = std::to_string(datagrams);
        else if (n["id"] == "out")
            n["serverport"] = std::to_string(blocks);
        else if (n["id"] == "gen")
            n["func"] = func;
    }
    const std::string topology = json(all);
    auto env = testsupport::unitEnvironment(dir, testsupport::freePort(), topology);
    env["CORVANE_N2K_CAN"] = "testbus";
    env["CORVANE_N2K_TESTBUS_DIR"] = dir.path();
    env["DISABLE_CAN0"] = "";
    env["DISABLE_CAN1"] = "";
    const int web = std::stoi(env["CORVANEAPP_PORT"]);
    // Datagrams reach the script: "w" until it shows.
    auto ready = [&] {
        uint64_t sentAt = 0;
        return waitFor([&] {
            if (testsupport::nowMs() > sentAt + 500) {
                sendUdp(trigger, "w");
                sentAt = testsupport::nowMs();
            }
            return testsupport::dataValue(web, "ready") == 1;
        }, WAIT_MS);
    };
    CorvaneProcess unit({"--console"}, env);
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();
    ASSERT_TRUE(hs.waitMembers(1, WAIT_MS) && stdBus.waitMembers(1, WAIT_MS)) << unit.err();
    ASSERT_TRUE(ready()) << unit.err();

    // Five interrogator messages: all on can0, messages 1 and 4 also on can1
    // (divider 3). One at a time, each once its frames are all out.
    for (size_t m = 1; m <= 5; ++m) {
        sendUdp(trigger, "i");
        ASSERT_TRUE(waitFor([&] { return logged(hsLog, 0x500, 0x5FF).size() >= m * RB1_ROWS; }, WAIT_MS))
            << m << unit.err();
    }
    const std::vector<Frame> onHs = logged(hsLog, 0x500, 0x5FF);
    ASSERT_EQ(onHs.size(), 5 * RB1_ROWS);
    for (size_t m = 0; m < 5; ++m)
        EXPECT_EQ(mismatches(onHs, m * RB1_ROWS, wantI, 0x500), "") << "message " << m + 1;
    ASSERT_TRUE(waitFor([&] { return logged(stdLog, 0x500, 0x5FF).size() >= 2 * RB1_ROWS; }, WAIT_MS))
        << logged(stdLog, 0x500, 0x5FF).size() << " frames\n" << unit.err();
    const std::vector<Frame> copies = logged(stdLog, 0x500, 0x5FF);
    ASSERT_EQ(copies.size(), 2 * RB1_ROWS);
    EXPECT_EQ(mismatches(copies, 0, wantI, 0x500), "");
    EXPECT_EQ(mismatches(copies, RB1_ROWS, wantI, 0x500), "");
    // A text among the values is named in the log, and the node goes on.
    EXPECT_TRUE(unit.waitErr(" is not scalar")) << unit.err();

    // The Doppler logs: 17 frames per side on can1.
    sendUdp(trigger, "p");
    sendUdp(trigger, "s");
    std::vector<Frame> dvlP, dvlS;
    ASSERT_TRUE(waitFor([&] {
        dvlP = logged(stdLog, 0x600, 0x610);
        dvlS = logged(stdLog, 0x620, 0x630);
        return dvlP.size() >= DVL_ROWS && dvlS.size() >= DVL_ROWS;
    }, WAIT_MS)) << dvlP.size() << " " << dvlS.size();
    EXPECT_EQ(mismatches(dvlP, 0, wantP, 0x600), "");
    EXPECT_EQ(mismatches(dvlS, 0, wantS, 0x620), "");

    // A 22-byte datagram: five 4-byte groups in three frames, the last half
    // padded, the 2 bytes after the last group not sent. Another length is
    // not this stream's.
    std::string bytes;
    for (int i = 0; i < 22; ++i)
        bytes += char(0xA0 + i);
    sendUdp(datagrams, bytes.substr(0, 21));
    sendUdp(datagrams, bytes);
    std::vector<Frame> cut;
    ASSERT_TRUE(waitFor([&] { return (cut = logged(stdLog, 0x300, 0x3FF)).size() >= 3; }, WAIT_MS));
    ASSERT_TRUE(testsupport::waitFor([&] { return stdBus.quiescent(); }, WAIT_MS));
    cut = logged(stdLog, 0x300, 0x3FF);
    ASSERT_EQ(cut.size(), 3u);
    EXPECT_EQ(cut[0].id, 0x300u);
    EXPECT_EQ(cut[0].hex, "a0a1a2a3a4a5a6a7");
    EXPECT_EQ(cut[1].id, 0x301u);
    EXPECT_EQ(cut[1].hex, "a8a9aaabacadaeaf");
    EXPECT_EQ(cut[2].id, 0x302u);
    EXPECT_EQ(cut[2].hex, "b0b1b2b3ffffffff");

    // Frames of the CAN stream from another member of can1: gathered at
    // (id - 0x100) x 8, sent as one block when the trigger 0x103 comes; a
    // frame of another length or outside the range is not taken.
    HubMember member(dir.path() + "/can1.sock");
    ASSERT_TRUE(member.ok());
    member.send(0x101, 8, 0x11);
    member.send(0x102, 4, 0x22);
    member.send(0x104, 8, 0x44);
    member.send(0x100, 8, 0x10);
    member.send(0x103, 8, 0x13);
    pollfd pfd{rx, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, WAIT_MS), 1) << unit.err();
    char block[4096];
    const ssize_t n = recv(rx, block, sizeof block, 0);
    EXPECT_EQ(std::string(block, size_t(std::max<ssize_t>(n, 0))),
              std::string(8, '\x10') + std::string(8, '\x11') + std::string(8, '\xFF') + std::string(8, '\x13'));

    // Deployed again (the same topology, the working process restarted):
    // the bridge works as before, and the first deployment ended cleanly.
    dir.write("conf/corvane.json", topology);
    const std::string reply =
        testsupport::httpExchange(web, "POST /api/v1/restart HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(reply.compare(0, 15, "HTTP/1.1 200 OK"), 0) << reply;
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED", WAIT_MS, 2)) << unit.err();
    EXPECT_EQ(unit.workerPids().size(), 2u) << unit.err();
    const size_t before = logged(hsLog, 0x500, 0x5FF).size();
    ASSERT_TRUE(ready()) << unit.err();
    sendUdp(trigger, "i");
    std::vector<Frame> again;
    ASSERT_TRUE(waitFor([&] { return (again = logged(hsLog, 0x500, 0x5FF)).size() >= before + RB1_ROWS; }, WAIT_MS))
        << unit.err();
    EXPECT_EQ(mismatches(again, before, wantI, 0x500), "");
    close(rx);

    unit.signal(SIGINT);
    EXPECT_EQ(unit.wait(), 0) << unit.err();
    EXPECT_EQ(unit.err().find("Sanitizer"), std::string::npos) << unit.err();
    hs.stop();
    stdBus.stop();
}

// Node names are free text: two "tavix" nodes both named "TX", one for boat 1
// on can0 and one for boat 2 on can1, fed the same interrogator values. Each
// bus carries its own node's frames only: 41 rows of layout RB1 on can0, the
// 45 of RB2 (0x529 to 0x52C only there) on can1.
TEST(CorvaneTavix, TwoNodesOfOneNameKeepTheirFramesOnTheirOwnBus)
{
    testsupport::TempDir dir;
    TestBusHub bus0(dir.path() + "/can0.sock", "can0"), bus1(dir.path() + "/can1.sock", "can1");
    const std::string log0 = dir.path() + "/can0.log", log1 = dir.path() + "/can1.log";
    ASSERT_TRUE(bus0.setLogFile(log0) && bus1.setLogFile(log1));
    ASSERT_TRUE(bus0.start() && bus1.start());

    const int trigger = testsupport::freePort();
    Json::Value all = parse(R"([
        {"id":"p0","type":"canbus-port","name":"p0","canport":"can0","canbaud":"500000","wires":[]},
        {"id":"p1","type":"canbus-port","name":"p1","canport":"can1","canbaud":"250000","wires":[]},
        {"id":"out0","type":"canbus out","name":"out0","port":"p0","wires":[]},
        {"id":"out1","type":"canbus out","name":"out1","port":"p1","wires":[]},
        {"id":"trig","type":"udp_in","name":"trig","wires":[[{"node":"gen","targetPort":0}]]},
        {"id":"gen","type":"python_function","name":"gen","outputs":2,
         "func":"rep = [None, {'ready': 1}] if bytes(msg['data']) == b'w' else [{'x': 1.5}, None]\n",
         "wires":[[{"node":"tx1","targetPort":0},{"node":"tx2","targetPort":0}],[]]},
        {"id":"tx1","type":"tavix","name":"TX","revision":20,"intFreq":"1000","boat":"1",
         "wires":[[{"node":"out0","targetPort":0}],[],[]]},
        {"id":"tx2","type":"tavix","name":"TX","revision":20,"intFreq":"1000","boat":"2",
         "wires":[[{"node":"out1","targetPort":0}],[],[]]}])");
    for (Json::Value& n : all)
        if (n["id"] == "trig")
            n["localport"] = std::to_string(trigger);
    auto env = testsupport::unitEnvironment(dir, testsupport::freePort(), json(all));
    env["CORVANE_N2K_CAN"] = "testbus";
    env["CORVANE_N2K_TESTBUS_DIR"] = dir.path();
    env["DISABLE_CAN0"] = "";
    env["DISABLE_CAN1"] = "";
    const int web = std::stoi(env["CORVANEAPP_PORT"]);
    CorvaneProcess unit({"--console"}, env);
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();
    ASSERT_TRUE(bus0.waitMembers(1, WAIT_MS) && bus1.waitMembers(1, WAIT_MS)) << unit.err();
    uint64_t sentAt = 0;
    ASSERT_TRUE(waitFor([&] {
        if (testsupport::nowMs() > sentAt + 500) {
            sendUdp(trigger, "w");
            sentAt = testsupport::nowMs();
        }
        return testsupport::dataValue(web, "ready") == 1;
    }, WAIT_MS)) << unit.err();

    const size_t messages = 3;
    for (size_t m = 0; m < messages; ++m)
        sendUdp(trigger, "i");
    ASSERT_TRUE(waitFor([&] {
        return logged(log0, 0x500, 0x5FF).size() + logged(log1, 0x500, 0x5FF).size() >=
               messages * (RB1_ROWS + RB2_ROWS);
    }, WAIT_MS)) << unit.err();
    ASSERT_TRUE(waitFor([&] { return bus0.quiescent() && bus1.quiescent(); }, WAIT_MS));

    const std::vector<Frame> on0 = logged(log0, 0x500, 0x5FF), on1 = logged(log1, 0x500, 0x5FF);
    EXPECT_EQ(on0.size(), messages * RB1_ROWS);
    EXPECT_EQ(on1.size(), messages * RB2_ROWS);
    EXPECT_EQ(logged(log0, 0x500 + RB1_ROWS, 0x500 + RB2_ROWS - 1).size(), 0u) << "RB2 rows on can0";
    EXPECT_EQ(logged(log1, 0x500 + RB1_ROWS, 0x500 + RB2_ROWS - 1).size(), messages * (RB2_ROWS - RB1_ROWS));
    // Each bus gets its node's rows in order, message after message.
    for (size_t i = 0; i < on0.size(); ++i)
        EXPECT_EQ(on0[i].id, 0x500 + i % RB1_ROWS) << i;
    for (size_t i = 0; i < on1.size(); ++i)
        EXPECT_EQ(on1[i].id, 0x500 + i % RB2_ROWS) << i;

    unit.signal(SIGINT);
    EXPECT_EQ(unit.wait(), 0) << unit.err();
    bus0.stop();
    bus1.stop();
}
