// The real corvane binary with an NMEA 2000 handle node on a test bus hub
// standing for can0: the device registry file it keeps of its peers, and the
// requests it puts on the bus, read back by the public canboat decoder.
#include "CorvaneProcess.h"
#include "support/LoopbackSocket.h"
#include "libn2kstack/can_drivers/testbus_hub.h"
#include "libn2kstack/nmea2000.h"
#include "tests/libn2kstack/n2k_test_bus.h"
#include "tests/libn2kstack/canboat_decoder.h"

#include <gtest/gtest.h>

#include <json/value.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <thread>

#include "utils/JsonInput.h"
#include "tests/common/support/OracleSkip.h"

using testsupport::CorvaneProcess;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

struct Device {
    std::string unique;
    std::string address;
    std::string model;
    std::string serial;
};

std::string handleTopology(const Device& d)
{
    return R"([{"id":"h","type":"net2000_handle","name":"n2k","can_port":"can0","baudrate":"250000",
        "unique_number":")" + d.unique + R"(","manuf_code":"2046","ecu_instance":"0","function_instance":"0",
        "function_class":"25130","system_instance":"0","industry_group":"4","self_conf_address":true,
        "source_address":")" + d.address + R"(","database_version":"2100","product_code":"77",
        "model_id":")" + d.model + R"(","software_version":"1.0","model_version":"A","serial_num":")" + d.serial + R"(",
        "certif_level":"1","load_equiv":"1","instal_desc1":"bow","instal_desc2":"","manuf_info":"Talune",
        "wires":[]}])";
}

// A unit on the hub; the handle node reads the device file its own codec
// writes, in the configuration directory.
struct Unit {
    Unit(const std::string& hubDir, const Device& d)
    {
        const int port = testsupport::freePort();
        env = testsupport::unitEnvironment(dir, port, handleTopology(d));
        std::filesystem::create_directories(dir.path() + "/root/resources");
        std::filesystem::create_symlink(std::string(CORVANE_SOURCE_DIR) + "/resources/N2KdatabaseSorted.xml",
                                        dir.path() + "/root/resources/N2KdatabaseSorted.xml");
        env["CORVANE_N2K_CAN"] = "testbus";
        env["CORVANE_N2K_TESTBUS_DIR"] = hubDir;
        env["DISABLE_CAN0"] = "";
    }
    std::string file(const std::string& name) const { return dir.path() + "/conf/.can0/" + name; }

    TempDir dir;
    std::map<std::string, std::string> env;
};

bool readJson(const std::string& path, Json::Value& root)
{
    std::ifstream in(path);
    std::string errors;
    return in && JsonInput::parse(in, root, errors) && root.isObject();
}

std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void stop(CorvaneProcess& p)
{
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0) << p.err();
}

} // namespace

TEST(CorvaneN2kHandle, PeersLandInTheDeviceFileAndFollowTheirName)
{
    TempDir hubDir;
    TestBusHub hub(hubDir.path() + "/can0.sock", "can0");
    ASSERT_TRUE(hub.start());
    Unit me(hubDir.path(), {"1001", "10", "Corvane", "SN1"});
    CorvaneProcess unit({"--console"}, me.env);
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();

    const Device peerDevice{"2002", "30", "PeerModel", "PEER-1"};
    Unit peer(hubDir.path(), peerDevice);
    std::string peerName;
    Json::Value root;
    {
        CorvaneProcess p({"--console"}, peer.env);
        ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();
        ASSERT_TRUE(waitFor([&] { return readJson(me.file("devicesInformation.json"), root) &&
                                         root["30"]["ModelID"] == "PeerModel" && root["30"]["ConfigInfoDefined"] == "1"; },
                            30000))
            << root.toStyledString() << unit.err();
        EXPECT_EQ(root["30"].size(), 23u);
        EXPECT_EQ(root["30"]["UniqueNumber"], "2002");
        EXPECT_EQ(root["30"]["ModelSerial"], "PEER-1");
        EXPECT_EQ(root["30"]["InstallationDescription1"], "bow");
        EXPECT_EQ(root["30"]["ManufacturerInformation"], "Talune");
        EXPECT_EQ(root["30"]["AddClaimDefined"], "1");
        EXPECT_EQ(root["30"]["ProductInfoDefined"], "1");
        stop(p);
    }

    // The same device comes back at 40: its record moves there.
    {
        Unit moved(hubDir.path(), {"2002", "40", "PeerModel", "PEER-1"});
        CorvaneProcess p({"--console"}, moved.env);
        ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();
        ASSERT_TRUE(waitFor([&] { return readJson(me.file("devicesInformation.json"), root) &&
                                         root["40"]["ModelID"] == "PeerModel" && !root.isMember("30"); },
                            30000))
            << root.toStyledString();
        stop(p);
    }

    // Another NAME takes 40 while the peer is away: a stack of this test.
    setenv("CORVANE_N2K_CAN", "testbus", 1);
    setenv("CORVANE_N2K_TESTBUS_DIR", hubDir.path().c_str(), 1);
    TempDir third;
    std::filesystem::create_directories(third.path() + "/conf");
    setenv("CORVANE_ROOT", third.path().c_str(), 1);
    const N2KProfile profile = n2ktest::profile(3003, 40);
    nmea2000_handle h = 0;
    ASSERT_EQ(nmea2000_init(&h, "can0", &profile), 0);
    std::atomic<bool> done{false};
    std::thread pool([&] {
        while (!done)
            nmea2000_pool(h);
    });
    EXPECT_TRUE(waitFor([&] { return readJson(me.file("devicesInformation.json"), root) &&
                                     root["40"]["UniqueNumber"] == "3003"; },
                        30000))
        << root.toStyledString();
    EXPECT_NE(root["40"]["ModelID"], "PeerModel") << "the old device's product is not the new one's";
    EXPECT_EQ(root["40"]["AddClaimDefined"], "1");
    done = true;
    pool.join();
    stop(unit);
    hub.stop();
}

namespace {

struct Request {
    double t;
    int src;
    int dst;
    int pgn;
};

// The ISO requests of the hub's log, as canboat reads them.
std::vector<Request> requests(const std::string& log)
{
    std::vector<Request> out;
    for (const Json::Value& v :
         canboat::follow(std::string(CORVANE_SOURCE_DIR) + "/tests/corvane_main/n2k_candump_requests.js", log))
        out.push_back({v["t"].asDouble(), v["src"].asInt(), v["dst"].asInt(), v["pgn"].asInt()});
    return out;
}

using canboat::everySecond;

// "dst/pgn xN" for each kind of request, to tell what went out.
std::string summary(const std::vector<Request>& all)
{
    std::map<std::pair<int, int>, int> n;
    for (const Request& r : all)
        ++n[{r.dst, r.pgn}];
    std::string text;
    for (const auto& kv : n)
        text += std::to_string(kv.first.first) + "/" + std::to_string(kv.first.second) + " x" +
                std::to_string(kv.second) + "\n";
    return text;
}

std::vector<Request> only(const std::vector<Request>& all, int dst, int pgn)
{
    std::vector<Request> out;
    for (const Request& r : all)
        if (r.dst == dst && r.pgn == pgn)
            out.push_back(r);
    return out;
}

// A unit alone on a logged hub with a device that only claimed address 77.
struct SilentPeerBus {
    SilentPeerBus() : hub(hubDir.path() + "/can0.sock", "can0"), me(hubDir.path(), {"1001", "10", "Corvane", "SN1"})
    {
        log = hubDir.path() + "/candump.log";
        hub.setLogFile(log);
    }
    // repeatClaim: the peer claims again every 2 s (a lost claim is not fatal).
    // With stopFile it claims every 0.5 s until that file exists.
    bool start(bool repeatClaim, const std::string& stopFile = "")
    {
        if (!hub.start())
            return false;
        unit.reset(new CorvaneProcess({"--console"}, me.env));
        if (!unit->waitErr("APPLICATION STARTED"))
            return false;
        peer = popen(("/usr/bin/python3 " + std::string(CORVANE_SOURCE_DIR) + "/tests/corvane_main/n2k_claim_peer.py " +
                      hub.socketPath() + " 77 4242" +
                      (!stopFile.empty() ? " 0.5 '" + stopFile + "'" : repeatClaim ? " 2" : ""))
                         .c_str(),
                     "r");
        char line[64] = {};
        return peer && fgets(line, sizeof line, peer) && std::string(line) == "claimed\n";
    }
    ~SilentPeerBus()
    {
        if (unit) {
            unit->signal(SIGINT);
            unit->wait();
        }
        hub.stop(); // the peer sees its socket close and ends
        if (peer)
            pclose(peer);
    }

    TempDir hubDir;
    TestBusHub hub;
    Unit me;
    std::string log;
    std::unique_ptr<CorvaneProcess> unit;
    FILE* peer = nullptr;
};

} // namespace

TEST(CorvaneN2kHandle, ASilentDeviceIsAskedThirtyTimesEveryTwoSeconds)
{
    if (!canboat::decoderAvailable())
        SKIP_WITHOUT_ORACLE("canboat not installed in tools/npm");
    SilentPeerBus bus;
    ASSERT_TRUE(bus.start(true)) << (bus.unit ? bus.unit->err() : "");
    std::vector<Request> all;
    ASSERT_TRUE(everySecond([&] { all = requests(bus.log); return only(all, 77, 126996).size() >= 30; }, 100000))
        << summary(all) << fileText(bus.me.file("devicesInformation.json")) << bus.unit->err();

    // The whole bus first, one PGN a second.
    const std::vector<Request> claims = only(all, 255, 60928), products = only(all, 255, 126996),
                               configs = only(all, 255, 126998);
    ASSERT_EQ(claims.size(), 1u);
    ASSERT_EQ(products.size(), 1u);
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_NEAR(products[0].t - claims[0].t, 1.0, 0.5);
    EXPECT_NEAR(configs[0].t - products[0].t, 1.0, 0.5);

    // Then the device itself, for what it has not told (its claim is known).
    const std::vector<Request> polls = only(all, 77, 126996);
    EXPECT_TRUE(only(all, 77, 60928).empty());
    EXPECT_GE(polls[0].t - claims[0].t, 4.5) << "first pass at tick 60";
    // Every two seconds: the passes count the engine's ticks, and a loaded
    // machine may hold a tick back (each waits a period from the last one's
    // start), so one gap may be long, none short, and most are the period.
    std::vector<double> gaps;
    for (size_t i = 1; i < polls.size(); ++i) {
        gaps.push_back(polls[i].t - polls[i - 1].t);
        EXPECT_GT(gaps.back(), 1.2) << i;
    }
    std::nth_element(gaps.begin(), gaps.begin() + long(gaps.size() / 2), gaps.end());
    EXPECT_NEAR(gaps[gaps.size() / 2], 2.0, 0.2) << "the median gap";
    for (const Request& r : polls)
        EXPECT_EQ(r.src, 10);
    EXPECT_EQ(only(all, 77, 126998).size(), polls.size());

    // Then silence: two more periods bring no 31st pass.
    const double last = polls.back().t;
    waitFor([&] { return false; }, 5000);
    all = requests(bus.log);
    EXPECT_EQ(only(all, 77, 126996).size(), 30u);
    EXPECT_EQ(only(all, 77, 126998).size(), 30u);
    EXPECT_EQ(only(all, 77, 126996).back().t, last);
}

TEST(CorvaneN2kHandle, EditingTheDeviceFileRestartsThePollingAtTheNextReconciliation)
{
    if (!canboat::decoderAvailable())
        SKIP_WITHOUT_ORACLE("canboat not installed in tools/npm");
    // The peer claims until the file shows its claim, then never again: a
    // later claim would tell the monitor again what the reconciliation makes
    // it forget. (A single claim may come before the unit listens.)
    SilentPeerBus bus;
    const std::string stopFile = bus.hubDir.path() + "/stop-claims";
    ASSERT_TRUE(bus.start(false, stopFile)) << (bus.unit ? bus.unit->err() : "");
    const std::string file = bus.me.file("devicesInformation.json");
    Json::Value root;
    ASSERT_TRUE(waitFor([&] { return readJson(file, root) && root["77"]["AddClaimDefined"] == "1"; }, 20000));
    std::ofstream(stopFile).put('\n');
    char line[64] = {};
    ASSERT_TRUE(fgets(line, sizeof line, bus.peer) && std::string(line) == "stopped\n");
    // The file now says the claim of 77 is unknown, the monitor says known.
    root["77"]["AddClaimDefined"] = "0";
    std::ofstream(file + ".new") << root.toStyledString();
    std::rename((file + ".new").c_str(), file.c_str());
    std::vector<Request> all;
    EXPECT_TRUE(everySecond([&] { all = requests(bus.log); return !only(all, 77, 60928).empty(); }, 60000))
        << "no claim request to 77";
    ASSERT_FALSE(only(all, 77, 60928).empty());
    const std::vector<Request> global = only(all, 255, 60928);
    ASSERT_FALSE(global.empty());
    // Reconciled at tick 300, asked at the pass of tick 320; the global
    // request went at tick 10. Ticks come late on a loaded machine, never
    // early.
    const double asked = only(all, 77, 60928).front().t - global.front().t;
    EXPECT_GT(asked, 28.0) << "asked again at the first pass after the 30 s reconciliation";
    EXPECT_LT(asked, 40.0) << "asked again at the first pass after the 30 s reconciliation";
}

// A database that gives the ISO request fewer than its 8 bytes: nothing is
// written past the stack's buffer and nothing is sent, and the log says so once.
TEST(CorvaneN2kHandle, AShortIsoRequestDefinitionSendsNothing)
{
    TempDir hubDir;
    TestBusHub hub(hubDir.path() + "/can0.sock", "can0");
    ASSERT_TRUE(hub.start());
    Unit me(hubDir.path(), {"1001", "10", "Corvane", "SN1"});
    std::string db = fileText(std::string(CORVANE_SOURCE_DIR) + "/resources/N2KdatabaseSorted.xml");
    const size_t at = db.find("<MSG-LENGTH>8</MSG-LENGTH>", db.find("<MSG-NAME>59904,"));
    ASSERT_NE(at, std::string::npos);
    db.replace(at, 26, "<MSG-LENGTH>3</MSG-LENGTH>");
    std::filesystem::remove(me.dir.path() + "/root/resources/N2KdatabaseSorted.xml");
    me.dir.write("root/resources/N2KdatabaseSorted.xml", db);
    CorvaneProcess unit({"--console"}, me.env);
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();
    const std::string line = "n2k: ISO request not sent: the database gives PGN 59904 3 bytes, 8 are needed";
    ASSERT_TRUE(unit.waitErr(line, 20000)) << unit.err();
    // The product and configuration requests come 1 and 2 s later: still one line.
    ASSERT_TRUE(unit.waitErr("Node OPERATIONAL: n2k"));
    waitFor([] { return false; }, 3000);
    EXPECT_EQ(testsupport::occurrences(unit.err(), line), 1u);
    for (const can_frame& f : hub.frames())
        EXPECT_NE((f.can_id >> 16) & 0xFF, 0xEAu) << "an ISO request went out";
    stop(unit);
    hub.stop();
}
