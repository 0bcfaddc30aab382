// The real corvane binary exporting to the cloud folder: NMEA sentences from
// a python3 UDP peer through udp_in and nmea0183_decoder into a datalogger
// with "enable_cloud"; the periods changed on the dashboard over REST while
// it runs; the files read by the independent python consumer written from
// the record layouts (tests/common/nodes/cloud/data/cloud_read.py).
#include "CorvaneProcess.h"
#include "support/HttpClient.h"
#include "support/JsonText.h"
#include "support/LoopbackSocket.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <csignal>
#include <dirent.h>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include "corvane_test_paths.h"

using testsupport::CorvaneProcess;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

const char* const SERIAL = "TAL-0012345678";

// Headings at 50 Hz, each different, and every 25th message a text, long and
// short in turn; until killed.
const char* const PEER = R"(
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
def send(body):
    cs = 0
    for c in body:
        cs ^= ord(c)
    s.sendto(("$%s*%02X\r\n" % (body, cs)).encode(), ("127.0.0.1", int(sys.argv[1])))
n = 0
while True:
    send("HEHDT,%.1f,T" % ((n * 0.7) % 360))
    if n % 25 == 0:
        send("PTXT,%s" % ("A long text of thirty chars..." if (n // 25) % 2 == 0 else "short"))
    n += 1
    time.sleep(0.02)
)";

std::string topology(int udpPort, const std::string& extra = "")
{
    return R"([
 {"id": "t", "type": "tab", "label": "Cloud", "disabled": false, "info": ""},
 {"id": "udp", "type": "udp_in", "z": "t", "name": "udp", "localport": ")" + std::to_string(udpPort) + R"(", "addts": true,
  "wires": [[{"node": "dec", "targetPort": 0}]]},
 {"id": "dec", "type": "nmea0183_decoder", "z": "t", "name": "nav", "sentences": ["HDT", "PTXT"],
  "wires": [[{"node": "dl", "targetPort": 0}]]},
 {"id": "dl", "type": "datalogger", "z": "t", "name": "dl", "revision": "20", "enable_cloud": true,
  "cloudconfig": "cc"},
 {"id": "cc", "type": "cloud-config", "z": "t", "name": "cc", "revision": "20", "samp_period": "1000",
  "divfactor": "1", "send_period": "10"})" + extra + "\n]";
}

Json::Value readCloud(const std::string& folder)
{
    return testsupport::commandJson("/usr/bin/python3 " CORVANE_SOURCE_DIR
                                    "/tests/common/nodes/cloud/data/cloud_read.py '" + folder + "'");
}

// The records of variable `name` (by its definition) in file `file` of `set`.
std::vector<Json::Value> records(const Json::Value& read, const Json::Value& set, const char* file,
                                 const std::string& name)
{
    std::set<unsigned> ids;
    for (const Json::Value& s : read["sets"])
        for (const Json::Value& d : s["files"]["def"]["records"])
            if (d["name"].asString() == name)
                ids.insert(d["varId"].asUInt());
    std::vector<Json::Value> out;
    for (const Json::Value& r : set["files"][file]["records"])
        if (ids.count(r["varId"].asUInt()))
            out.push_back(r);
    return out;
}

bool isFinal(const Json::Value& set)
{
    for (const char* f : {"def", "hd", "ld"})
        if (!set["files"].isMember(f) || set["files"][f]["temp"].asBool())
            return false;
    return true;
}

class CorvaneCloud : public testing::Test
{
protected:
    void SetUp() override
    {
        m_udpPort = testsupport::freePort();
        m_port = testsupport::freePort();
        mkdir((m_dir.path() + "/rec").c_str(), 0755);
    }
    void TearDown() override
    {
        if (m_peer > 0) {
            kill(m_peer, SIGKILL);
            waitpid(m_peer, nullptr, 0);
        }
    }
    std::map<std::string, std::string> env(const std::string& topo)
    {
        auto e = testsupport::unitEnvironment(m_dir, m_port, topo);
        e["HARDWARE_DATALOGGER"] = "true";
        e["CORVANE_RECORD_CURDIR"] = m_dir.path() + "/rec";
        e["TALUNE_SERIAL"] = SERIAL;
        return e;
    }
    void startPeer()
    {
        const std::string script = m_dir.write("peer.py", PEER);
        m_peer = fork();
        if (m_peer == 0) {
            execl("/usr/bin/python3", "python3", script.c_str(), std::to_string(m_udpPort).c_str(), (char*)nullptr);
            _exit(127);
        }
    }
    std::string cloudDir() const { return m_dir.path() + "/conf/.cloud"; }

    // The id of the dashboard value `name`, -1 when absent.
    int ucId(const std::string& name)
    {
        for (const Json::Value& uc : testsupport::httpGetJson(m_port, "/api/v1/ucdata"))
            if (uc.isObject() && uc["name"].asString() == name)
                return int(uc["id"].asUInt());
        return -1;
    }
    Json::Value ucValue(const std::string& name)
    {
        for (const Json::Value& uc : testsupport::httpGetJson(m_port, "/api/v1/ucdata"))
            if (uc.isObject() && uc["name"].asString() == name)
                return uc["value"];
        return Json::Value();
    }
    std::string post(const std::string& target)
    {
        const std::string reply = testsupport::httpExchange(
            m_port, "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
        return reply.substr(0, reply.find("\r\n"));
    }
    void setDashboard(const std::string& name, int value)
    {
        int id = ucId(name);
        ASSERT_GE(id, 0) << name;
        EXPECT_EQ(post("/api/v1/ucdata?id=" + std::to_string(id) + "&value=" + std::to_string(value)),
                  "HTTP/1.1 200 OK ")
            << name;
    }

    TempDir m_dir;
    int m_udpPort = 0;
    int m_port = 0;
    pid_t m_peer = -1;
};

} // namespace

// "Sampling" 100 ms, "Div factor" 10 and "Sending" 10 s set while running:
// from the next set on, HD records each period, LD every tenth, 100 periods a
// set. Stop renames the open set; after kill -9 the open set has only its
// "_temp" files, and no final name ever holds an incomplete file.
TEST_F(CorvaneCloud, DashboardPeriodsStopAndKill)
{
    CorvaneProcess p({"--console"}, env(topology(m_udpPort)));
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();
    ASSERT_TRUE(p.waitErr("ThreadCloud READY")) << p.err();
    startPeer();
    setDashboard("Sampling", 100);
    setDashboard("Div factor", 10);
    setDashboard("Sending", 10);

    // A set made with the new periods (the one running kept the old ones).
    Json::Value read, fast;
    ASSERT_TRUE(waitFor(
        [&] {
            read = readCloud(cloudDir());
            for (const Json::Value& s : read["sets"])
                if (isFinal(s) && records(read, s, "hd", "HDT_Heading").size() > 20) {
                    fast = s;
                    return true;
                }
            return false;
        },
        90000))
        << p.err();
    std::vector<Json::Value> hd = records(read, fast, "hd", "HDT_Heading");
    std::vector<Json::Value> ld = records(read, fast, "ld", "HDT_Heading");
    // One HD record a period (a period without a new heading has none).
    EXPECT_LE(hd.size(), 100u);
    EXPECT_GE(hd.size(), 80u);
    EXPECT_LE(ld.size(), 10u);
    EXPECT_GE(ld.size(), 7u);
    std::set<unsigned> hdTimes;
    for (const Json::Value& r : hd)
        hdTimes.insert(r["uptime"].asUInt());
    for (const Json::Value& r : ld)
        EXPECT_TRUE(hdTimes.count(r["uptime"].asUInt())) << r; // an LD period writes HD too
    EXPECT_EQ(hd[0]["size"].asInt(), 13);
    EXPECT_LT(hd.back()["uptime"].asUInt(), 30000u);
    for (const Json::Value& r : records(read, fast, "hd", "PTXT_TEXTE")) {
        EXPECT_EQ(r["size"].asInt(), 41);
        EXPECT_TRUE(r["tail_zero"].asBool()) << r;
    }
    // Every definition at most once a set, the heading's in the first set.
    ASSERT_GE(read["sets"].size(), 2u);
    EXPECT_EQ(records(read, read["sets"][0], "def", "HDT_Heading").size(), 1u);
    for (const Json::Value& s : read["sets"]) {
        std::set<unsigned> ids;
        for (const Json::Value& d : s["files"]["def"]["records"])
            EXPECT_TRUE(ids.insert(d["varId"].asUInt()).second) << s["base"] << d;
    }

    // Stop: all three renamed, nothing left under "_temp".
    EXPECT_EQ(post("/api/v1/togglerecord"), "HTTP/1.1 200 OK ");
    ASSERT_TRUE(waitFor(
        [&] {
            read = readCloud(cloudDir());
            for (const Json::Value& s : read["sets"])
                if (!isFinal(s))
                    return false;
            return true;
        },
        20000))
        << p.err();
    const size_t stopped = read["sets"].size();

    // Start again, then kill -9 while a set is open.
    EXPECT_EQ(post("/api/v1/togglerecord"), "HTTP/1.1 200 OK ");
    ASSERT_TRUE(waitFor([&] { return readCloud(cloudDir())["sets"].size() > stopped; }, 20000)) << p.err();
    std::vector<pid_t> workers = p.workerPids();
    ASSERT_FALSE(workers.empty());
    p.signal(SIGKILL);
    kill(workers.back(), SIGKILL);
    p.wait();
    read = readCloud(cloudDir());
    size_t open = 0;
    for (const Json::Value& s : read["sets"]) {
        if (isFinal(s)) {
            for (const char* f : {"def", "hd", "ld"})
                EXPECT_TRUE(s["files"][f]["complete"].asBool()) << s["base"] << f;
            continue;
        }
        ++open;
        for (const char* f : {"def", "hd", "ld"})
            EXPECT_TRUE(s["files"][f]["temp"].asBool()) << s["base"] << f;
    }
    EXPECT_EQ(open, 1u);
}

// Settings out of range are clamped and shown so on the dashboard; a second
// configuration node is refused, and so is a datalogger naming it or a node
// that does not exist.
TEST_F(CorvaneCloud, ConfigurationFaults)
{
    const std::string extra = R"(,
 {"id": "cc2", "type": "cloud-config", "z": "t", "name": "cc2", "revision": "20", "samp_period": "0",
  "divfactor": "10", "send_period": "60"},
 {"id": "dl2", "type": "datalogger", "z": "t", "name": "dl2", "revision": "20", "enable_cloud": true,
  "cloudconfig": "cc2"},
 {"id": "dl3", "type": "datalogger", "z": "t", "name": "dl3", "revision": "20", "enable_cloud": true,
  "cloudconfig": "nowhere"})";
    std::string topo = topology(m_udpPort, extra);
    topo.replace(topo.find(R"("samp_period": "1000")"), 21, R"("samp_period": "70000")");
    topo.replace(topo.find(R"("send_period": "10")"), 19, R"("send_period": "3600")");
    CorvaneProcess p({"--console"}, env(topo));
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();
    EXPECT_TRUE(p.waitErr("Node ERROR: cc2 = Conflicting Cloud config detected")) << p.err();
    EXPECT_TRUE(p.waitErr("Node ERROR: dl2 = Failed to init Cloud config")) << p.err();
    EXPECT_TRUE(p.waitErr("Failed to get Cloud config nowhere")) << p.err();
    EXPECT_TRUE(p.waitErr("Node ERROR: dl3 = Failed to get Cloud config")) << p.err();
    EXPECT_TRUE(p.waitErr("Node WARNING: cc = Configuration: samp_period (70000) is outside 100 to 10000, using "
                          "10000; send_period (3600) is outside 10 to 900, using 900"))
        << p.err();
    EXPECT_EQ(ucValue("Sampling").asString(), "10000");
    EXPECT_EQ(ucValue("Sending").asString(), "900");
    // The export runs with the clamped periods.
    EXPECT_TRUE(p.waitErr("ThreadCloud READY")) << p.err();
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0) << p.err();
}
