// The cloud export thread fed through its static calls, with its periods from
// a deployed "cloud-config" node; its files read by an independent python
// consumer. Turns of the export are counted in the files (one HD record of a
// variable that changes before every turn), never against the clock.
#include "CloudTestSupport.h"

#include "Configuration.h"
#include "../DeployTestEnv.h"
#include "nodes/UcDataValue.h"
#include "nodes/cloud/NodeCloudConfig.h"
#include "nodes/cloud/ThreadCloud.h"

#include <gtest/gtest.h>

#include <atomic>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <set>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

using namespace cloudtest;
using testsupport::waitFor;

namespace {

const char* const SERIAL = "TAL-0012345678";

std::atomic<bool> g_hold{false};
std::atomic<bool> g_held{false};
// Messages the thread takes before it is held (g_hold set) at its next one;
// -1: none counted.
std::atomic<int> g_popsBeforeHold{-1};

void beforePop()
{
    if (g_popsBeforeHold.load() >= 0 && g_popsBeforeHold.fetch_sub(1) == 0)
        g_hold = true;
    while (g_hold.load()) {
        g_held = true;
        usleep(1000);
    }
    g_held = false;
}

std::string topology(const std::string& samp, const std::string& div, const std::string& send)
{
    return R"([{"id":"cc","type":"cloud-config","name":"cc","revision":"20","samp_period":")" + samp
           + R"(","divfactor":")" + div + R"(","send_period":")" + send + R"("}])";
}

class CloudExport : public deploytest::DeployTest
{
protected:
    void SetUp() override
    {
        DeployTest::SetUp();
        Configuration::setConfDir(m_dir.path());
        setenv("TALUNE_SERIAL", SERIAL, 1);
        ThreadCloud::setBeforePopHook(beforePop);
    }
    void TearDown() override
    {
        stopPacer();
        g_popsBeforeHold = -1;
        g_hold = false;
        ThreadCloud::destroy();
        ThreadCloud::setBeforePopHook(nullptr);
        DeployTest::TearDown();
    }

    bool startExport(const std::string& samp = "100", const std::string& div = "10", const std::string& send = "10")
    {
        if (!deploy(topology(samp, div, send)))
            return false;
        m_conf = NodeCloudConfig::getInstance();
        return m_conf && ThreadCloud::create(m_conf);
    }

    // Values of `make` (called with a counter) then a keep-alive, every 10 ms,
    // the way a datalogger paces the export: every turn of the export then
    // finds a value newer than the previous turn's.
    template <typename F>
    void startPacer(F make)
    {
        m_pacing = true;
        m_pacer = std::thread([this, make] {
            for (int i = 0; m_pacing.load(); ++i) {
                std::vector<PackedValue> v = make(i);
                if (!v.empty())
                    pushValues(v);
                ThreadCloud::pushKeepAlive();
                usleep(10000);
            }
        });
    }
    void stopPacer()
    {
        m_pacing = false;
        if (m_pacer.joinable())
            m_pacer.join();
    }

    std::string cloudDir() const { return m_dir.path() + "/.cloud"; }
    Json::Value read() const { return readWithPython(cloudDir()); }
    size_t closedCount() const { return closedSets(read()).size(); }

    std::vector<std::string> files() const
    {
        std::vector<std::string> names;
        if (DIR* d = opendir(cloudDir().c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.')
                    names.push_back(e->d_name);
            closedir(d);
        }
        return names;
    }

    void setDashboard(const char* name, int value)
    {
        UcDataValue* uc = m_conf->findUcDataValue(name);
        ASSERT_NE(uc, nullptr) << name;
        ASSERT_TRUE(uc->setVal(value)) << name << " " << value;
    }

    NodeCloudConfig* m_conf = nullptr;
    std::atomic<bool> m_pacing{false};
    std::thread m_pacer;
};

const char* const NAME31 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234";

// Sampling 100 ms, division 10, sending 10 s: 100 turns per set, HD at each,
// LD at every tenth. The dashboard changed during the first set (1 s,
// division 1) shapes the second: 10 turns, LD at each. Definitions are
// written once, into the set during which they arrived, with their latest
// content; a value is written again only once a newer one arrived.
TEST_F(CloudExport, SetsFollowTheDashboardFromTheNextSetOn)
{
    // The first turn comes with the first message taken once the first
    // period is over: the thread is held after its Start until the first
    // values, SOG's among them, wait in its queue ahead of the definitions,
    // and that period is over. The definitions then wait for the second turn
    // together, however late this thread queued them.
    g_popsBeforeHold = 1;
    ASSERT_TRUE(startExport());
    const uint64_t started = testsupport::nowMs(); // the set started before create() returned
    EXPECT_TRUE(logged("Cloud dir created"));
    EXPECT_TRUE(logged("ThreadCloud READY"));
    ASSERT_TRUE(waitFor([] { return g_held.load(); }));

    PackedValue alarm = value(3, 10, DataValue::Boolean);
    alarm.data.b = true;
    PackedValue count = value(3, 11, DataValue::Integer);
    count.data.i = -123456;
    PackedValue frame = value(5, 14, DataValue::CanFrame);
    frame.data.cf.can_id = 0x18EEFF01u | CAN_EFF_FLAG;
    frame.data.cf.can_dlc = 3;
    frame.data.cf.data[0] = 0xA0;
    frame.data.cf.data[1] = 0xA1;
    frame.data.cf.data[2] = 0xA2;
    PackedValue fix = value(6, 16, DataValue::TimeStamp);
    fix.data.ts = 1500000;
    ASSERT_TRUE(pushValues({alarm, count, frame, fix, stringValue(4, 13, NAME31), floatValue(3, 12, -1.0f)}));
    // SOG defined twice before the first write: once, with the later name.
    ASSERT_TRUE(pushDefs({def(3, 12, DataValue::Float, "nav", "Old name"), def(4, 13, DataValue::String, "ais", "Name")}));
    ASSERT_TRUE(pushDefs({def(3, 12, DataValue::Float, "nav", "SOG", 8, 2), def(3, 10, DataValue::Boolean, "nav", "Alarm"),
                          def(3, 11, DataValue::Integer, "nav", "Count"), def(5, 14, DataValue::CanFrame, "can", "Frame"),
                          def(6, 16, DataValue::TimeStamp, "gps", "Fix")}));
    ASSERT_TRUE(waitFor([&] { return testsupport::nowMs() > started + 100; }));
    g_hold = false;

    startPacer([&](int i) {
        std::vector<PackedValue> v = {floatValue(3, 12, float(i))};
        if (i == 30)
            v.push_back(stringValue(4, 13, "ab")); // shorter than the one before
        return v;
    });
    // Well inside the first set, which lasts at least 10 s.
    setDashboard("Sampling", 1000);
    setDashboard("Div factor", 1);
    ASSERT_TRUE(waitFor([&] { return closedCount() >= 1; }, 30000));
    // A definition of the second set.
    ASSERT_TRUE(pushDefs({def(7, 20, DataValue::Float, "env", "Depth", 3, 1)}));
    ASSERT_TRUE(waitFor([&] { return closedCount() >= 2; }, 40000));
    stopPacer();

    std::vector<Json::Value> sets = closedSets(read());
    ASSERT_GE(sets.size(), 2u);
    const Json::Value& s1 = sets[0];
    const Json::Value& s2 = sets[1];
    EXPECT_EQ(s1["base"].asString().rfind(std::string(SERIAL) + "_", 0), 0u) << s1["base"];
    for (const Json::Value& s : sets)
        for (const char* f : {"def", "hd", "ld"}) {
            EXPECT_TRUE(s["files"][f]["complete"].asBool()) << s["base"] << f;
            EXPECT_EQ(s["files"][f]["left"].asInt(), 0) << s["base"] << f;
        }

    // Definitions: six in the first set, each once; Depth alone in the second.
    const Json::Value& defs1 = s1["files"]["def"]["records"];
    ASSERT_EQ(defs1.size(), 6u);
    std::set<unsigned> ids;
    for (const Json::Value& d : defs1) {
        ids.insert(d["varId"].asUInt());
        if (d["varId"].asUInt() == 12) {
            EXPECT_EQ(d["name"].asString(), "SOG");
            EXPECT_EQ(d["group"].asString(), "nav");
            EXPECT_EQ(d["groupId"].asUInt(), 3u);
            EXPECT_EQ(d["type"].asUInt(), 3u);
            EXPECT_EQ(d["unit"].asUInt(), 8u);
            EXPECT_EQ(d["nbDec"].asUInt(), 2u);
        }
    }
    EXPECT_EQ(ids.size(), 6u);
    const Json::Value& defs2 = s2["files"]["def"]["records"];
    ASSERT_EQ(defs2.size(), 1u);
    EXPECT_EQ(defs2[0]["name"].asString(), "Depth");

    // First set: 100 turns, LD at turns 10, 20 ... 100 with the HD value of that turn.
    std::vector<Json::Value> hd1 = recordsOf(s1, "hd", 12), ld1 = recordsOf(s1, "ld", 12);
    ASSERT_EQ(hd1.size(), 100u);
    ASSERT_EQ(ld1.size(), 10u);
    for (size_t i = 0; i < ld1.size(); ++i)
        EXPECT_EQ(ld1[i]["uptime"].asUInt(), hd1[10 * i + 9]["uptime"].asUInt()) << i;
    for (size_t i = 1; i < hd1.size(); ++i)
        EXPECT_GT(hd1[i]["uptime"].asUInt(), hd1[i - 1]["uptime"].asUInt()) << i;
    // Turn 100 comes 100 periods after the set's start, with a value newer than turn 99.
    EXPECT_GE(hd1.back()["uptime"].asUInt(), 9900u);
    EXPECT_EQ(hd1[0]["size"].asInt(), 13);

    // Second set: 1 s and division 1, so 10 turns, every one LD too.
    std::vector<Json::Value> hd2 = recordsOf(s2, "hd", 12), ld2 = recordsOf(s2, "ld", 12);
    EXPECT_EQ(hd2.size(), 10u);
    EXPECT_EQ(ld2.size(), 10u);
    EXPECT_GE(hd2.back()["uptime"].asUInt(), 9000u);

    // Values sent once are written once, in the first set only.
    struct Expect {
        uint16_t id;
        Json::Value value;
        int size;
    };
    Json::Value can(Json::objectValue);
    can["id"] = Json::UInt(0x18EEFF01u | CAN_EFF_FLAG);
    can["dlc"] = 3;
    can["data"] = "a0a1a2";
    for (const Expect& e : std::vector<Expect>{{10, 1, 10}, {11, -123456, 13}, {14, can, 25}, {16, Json::UInt64(1500000), 17}}) {
        std::vector<Json::Value> h = recordsOf(s1, "hd", e.id), l = recordsOf(s1, "ld", e.id);
        ASSERT_EQ(h.size(), 1u) << e.id;
        EXPECT_EQ(l.size(), 1u) << e.id;
        EXPECT_EQ(h[0]["value"].toStyledString(), e.value.toStyledString()) << e.id;
        EXPECT_EQ(h[0]["size"].asInt(), e.size) << e.id;
        EXPECT_TRUE(recordsOf(s2, "hd", e.id).empty()) << e.id;
    }
    // Strings: 41 bytes whatever their length; nothing of the longer one after the shorter.
    std::vector<Json::Value> names = recordsOf(s1, "hd", 13);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0]["value"].asString(), NAME31);
    EXPECT_EQ(names[1]["value"].asString(), "ab");
    for (const Json::Value& n : names) {
        EXPECT_EQ(n["size"].asInt(), 41);
        EXPECT_TRUE(n["tail_zero"].asBool());
    }
}

// Stop closes and renames all three; values and keep-alives are refused
// while stopped; Start opens a new set under a new name even within the
// same millisecond; the end of the thread renames the open set too.
TEST_F(CloudExport, StopRenamesTheSetAndStartOpensANewOne)
{
    ASSERT_TRUE(startExport());
    ASSERT_TRUE(pushDefs({def(3, 12, DataValue::Float, "nav", "SOG")}));
    ASSERT_TRUE(pushValues({floatValue(3, 12, 1.5f)}));
    ASSERT_TRUE(waitFor([&] { return files().size() == 3; }));
    for (const std::string& f : files())
        EXPECT_EQ(f.substr(f.size() - 5), "_temp") << f;

    for (int round = 0; round < 3; ++round) {
        ThreadCloud::setStatus(ThreadCloud::Stop);
        ASSERT_TRUE(waitFor([] { return ThreadCloud::getStatus() == ThreadCloud::Stop; }));
        ThreadCloud::setStatus(ThreadCloud::Start);
        ASSERT_TRUE(waitFor([] { return ThreadCloud::getStatus() == ThreadCloud::Start; }));
    }
    ThreadCloud::setStatus(ThreadCloud::Stop);
    ASSERT_TRUE(waitFor([&] { return closedCount() == 4; }));
    EXPECT_FALSE(pushValues({floatValue(3, 12, 2.5f)}));
    EXPECT_FALSE(ThreadCloud::pushKeepAlive());
    EXPECT_TRUE(pushDefs({def(3, 13, DataValue::Float, "nav", "COG")})); // definitions wait at any status

    ThreadCloud::setStatus(ThreadCloud::Start);
    ASSERT_TRUE(waitFor([] { return ThreadCloud::getStatus() == ThreadCloud::Start; }));
    // One period of the new set writes what waited.
    const uint64_t periods = ThreadCloud::getNbPeriods();
    startPacer([](int) { return std::vector<PackedValue>(); });
    ASSERT_TRUE(waitFor([&] { return ThreadCloud::getNbPeriods() > periods; }));
    stopPacer();
    ThreadCloud::destroy();
    Json::Value r = read();
    EXPECT_EQ(r["sets"].size(), 5u);
    EXPECT_EQ(closedSets(r).size(), 5u);
    for (const std::string& f : files())
        EXPECT_EQ(f.find("_temp"), std::string::npos) << f;
    // The definition of the stopped time went into the last set.
    std::vector<Json::Value> sets = closedSets(r);
    std::vector<Json::Value> cog = recordsOf(sets.back(), "def", 13);
    EXPECT_EQ(cog.size(), 1u);
}

// Ids beyond the table, types that are not exported, an overlong CAN frame
// and oversized batches are refused with a line; a string without
// terminator is cut to 31 characters.
TEST_F(CloudExport, MalformedFieldsAreRefused)
{
    ASSERT_TRUE(startExport());
    PackedValue opaque = value(3, 30, DataValue::Opaque);
    PackedValue unknown = value(3, 31, DataValue::UnknownDt);
    PackedValue longFrame = value(3, 32, DataValue::CanFrame);
    longFrame.data.cf.can_dlc = 9;
    PackedValue unterminated = value(3, 33, DataValue::String);
    memset(unterminated.data.s, 'x', sizeof unterminated.data.s);
    ASSERT_TRUE(pushValues({floatValue(3, 20000, 1.0f), floatValue(3, 65535, 1.0f), opaque, unknown, longFrame,
                            unterminated, floatValue(3, 19999, 4.0f)}));
    ASSERT_TRUE(pushDefs({def(3, 20000, DataValue::Float, "nav", "Beyond"), def(3, 30, DataValue::Opaque, "nav", "Blob"),
                          def(3, 33, DataValue::String, "nav", "Text")}));
    auto big = std::make_unique<ThreadCloud::PackedValuesArray>();
    big->size = ThreadCloud::MAX_BATCH + 1;
    EXPECT_FALSE(ThreadCloud::pushValuesToSend(big.get()));
    auto bigDefs = std::make_unique<ThreadCloud::PackedDefArray>();
    bigDefs->size = ThreadCloud::MAX_BATCH + 1;
    EXPECT_FALSE(ThreadCloud::pushDefToSend(bigDefs.get()));
    EXPECT_FALSE(ThreadCloud::pushValuesToSend(nullptr));
    startPacer([](int) { return std::vector<PackedValue>(); });
    ASSERT_TRUE(waitFor([&] { return logged("value 3.65535 of type 3 refused"); }));
    // A few periods, so that what was kept is written.
    const uint64_t periods = ThreadCloud::getNbPeriods();
    ASSERT_TRUE(waitFor([&] { return ThreadCloud::getNbPeriods() >= periods + 3; }));
    stopPacer();
    ThreadCloud::setStatus(ThreadCloud::Stop);
    ASSERT_TRUE(waitFor([&] { return closedCount() == 1; }));

    std::vector<Json::Value> sets = closedSets(read());
    ASSERT_EQ(sets.size(), 1u);
    const Json::Value& hd = sets[0]["files"]["hd"];
    EXPECT_TRUE(hd["error"].isNull()) << hd["error"];
    ASSERT_EQ(hd["records"].size(), 2u) << hd;
    std::vector<Json::Value> text = recordsOf(sets[0], "hd", 33);
    ASSERT_EQ(text.size(), 1u);
    EXPECT_EQ(text[0]["value"].asString(), std::string(31, 'x'));
    EXPECT_EQ(recordsOf(sets[0], "hd", 19999).size(), 1u);
    const Json::Value& defs = sets[0]["files"]["def"]["records"];
    ASSERT_EQ(defs.size(), 1u);
    EXPECT_EQ(defs[0]["name"].asString(), "Text");

    std::string t = log();
    for (const char* line : {"value 3.20000 of type 3 refused: id out of range", "value 3.30 of type 6 refused",
                             "value 3.31 of type 0 refused", "value 3.32 of type 5 refused: CAN frame longer",
                             "definition 3.20000 of type 3 refused", "definition 3.30 of type 6 refused",
                             "batch of 1025 values refused", "1025 definitions refused"})
        EXPECT_NE(t.find(line), std::string::npos) << line;
}

// With the thread held and the queue full, Start, Stop and the Bomb still
// act as soon as the thread goes on.
enum class Control { Stop, Start, Bomb };

std::string controlName(const testing::TestParamInfo<Control>& i)
{
    switch (i.param) {
    case Control::Stop: return "Stop";
    case Control::Start: return "Start";
    default: return "Bomb";
    }
}

class CloudFullQueue : public CloudExport, public testing::WithParamInterface<Control>
{
};

TEST_P(CloudFullQueue, ControlsGetThrough)
{
    ASSERT_TRUE(startExport());
    if (GetParam() == Control::Start) {
        ThreadCloud::setStatus(ThreadCloud::Stop);
        ASSERT_TRUE(waitFor([] { return ThreadCloud::getStatus() == ThreadCloud::Stop; }));
    }
    g_hold = true;
    ASSERT_TRUE(pushDefs({def(3, 12, DataValue::Float, "nav", "SOG")}));
    ASSERT_TRUE(waitFor([] { return g_held.load(); }));
    // Definitions are queued at any status.
    long pushed = 0;
    while (pushDefs({def(3, 12, DataValue::Float, "nav", "SOG")}))
        ++pushed;
    EXPECT_GE(pushed, ThreadCloud::QUEUE_SIZE - 2);
    EXPECT_EQ(ThreadCloud::bufferUsage(), 100.0f);

    switch (GetParam()) {
    case Control::Stop:
        ThreadCloud::setStatus(ThreadCloud::Stop);
        g_hold = false;
        ASSERT_TRUE(waitFor([] { return ThreadCloud::getStatus() == ThreadCloud::Stop; }));
        ASSERT_TRUE(waitFor([&] { return closedCount() == 1; }));
        break;
    case Control::Start:
        ThreadCloud::setStatus(ThreadCloud::Start);
        g_hold = false;
        ASSERT_TRUE(waitFor([] { return ThreadCloud::getStatus() == ThreadCloud::Start; }));
        break;
    case Control::Bomb: {
        std::thread destroyer(ThreadCloud::destroy);
        ASSERT_TRUE(waitFor([] { return ThreadCloud::getInstance() == nullptr; }));
        g_hold = false;
        destroyer.join();
        EXPECT_EQ(closedCount(), 1u);
        EXPECT_EQ(ThreadCloud::getStatus(), ThreadCloud::Stop);
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(StopStartBomb, CloudFullQueue, testing::Values(Control::Stop, Control::Start, Control::Bomb),
                         controlName);

// A set that cannot be completed (the partition is full) keeps its "_temp"
// names; once there is room again the next set closes under final names.
TEST_F(CloudExport, FullPartitionLeavesTempNames)
{
    if (unshare(CLONE_NEWNS) != 0)
        GTEST_SKIP() << "no private mount namespace here (unshare -m: " << strerror(errno) << ")";
    mkdir(cloudDir().c_str(), 0755);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || mount("cloudtest", cloudDir().c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs: " << strerror(errno);
    ASSERT_TRUE(startExport());
    ASSERT_TRUE(waitFor([&] { return files().size() == 3; }));
    {
        int fd = open((cloudDir() + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        std::vector<char> block(4096, 'f');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        while (write(fd, block.data(), 1) > 0) {
        }
        close(fd);
    }
    ThreadCloud::setStatus(ThreadCloud::Stop);
    ASSERT_TRUE(waitFor([] { return ThreadCloud::getStatus() == ThreadCloud::Stop; }));
    ASSERT_TRUE(waitFor([&] { return logged("Error while closing cloud file: "); }));
    Json::Value r = read();
    ASSERT_EQ(r["sets"].size(), 1u);
    for (const char* f : {"def", "hd", "ld"})
        EXPECT_TRUE(r["sets"][0]["files"][f]["temp"].asBool()) << f;

    ASSERT_EQ(unlink((cloudDir() + "/filler").c_str()), 0);
    ThreadCloud::setStatus(ThreadCloud::Start);
    ASSERT_TRUE(waitFor([] { return ThreadCloud::getStatus() == ThreadCloud::Start; }));
    ThreadCloud::setStatus(ThreadCloud::Stop);
    ASSERT_TRUE(waitFor([&] { return closedCount() == 1; }));
    ThreadCloud::destroy();
    umount2(cloudDir().c_str(), MNT_DETACH);
}

// Static calls race with destroy() and a new create(): nothing is used after
// it is freed (the sanitizers watch), every call returns.
TEST_F(CloudExport, StaticCallsRaceWithDestroyAndCreate)
{
    ASSERT_TRUE(startExport());
    std::atomic<bool> done{false};
    std::thread sender([&] {
        for (int i = 0; !done.load(); ++i) {
            pushValues({floatValue(3, 12, float(i))});
            pushDefs({def(3, 12, DataValue::Float, "nav", "SOG")});
            ThreadCloud::pushKeepAlive();
            ThreadCloud::bufferUsage();
            ThreadCloud::setStatus(i % 2 ? ThreadCloud::Start : ThreadCloud::Stop);
        }
    });
    for (int i = 0; i < 5; ++i) {
        ThreadCloud::destroy();
        ThreadCloud::create(m_conf);
    }
    done = true;
    sender.join();
    ThreadCloud::destroy();
    for (const std::string& f : files())
        EXPECT_EQ(f.find("_temp"), std::string::npos) << f;
}

} // namespace

namespace {

// The export follows the recording: Stop, Start and a power cut of the
// recording thread reach it, a Start while recording included.
TEST_F(CloudExport, FollowsTheRecordingStatus)
{
    setenv("CORVANE_RECORD_CURDIR", m_dir.path().c_str(), 1);
    setenv("HARDWARE_DATALOGGER", "true", 1);
    ASSERT_TRUE(startExport());
    ASSERT_TRUE(ThreadDataLogger::create());
    ThreadDataLogger::setStatus(ThreadDataLogger::Stop);
    ASSERT_TRUE(waitFor([] { return ThreadCloud::getStatus() == ThreadCloud::Stop; }));
    EXPECT_TRUE(waitFor([&] { return closedCount() == 1; }));
    ThreadDataLogger::setStatus(ThreadDataLogger::Start);
    ASSERT_TRUE(waitFor([] { return ThreadCloud::getStatus() == ThreadCloud::Start; }));
    ASSERT_TRUE(ThreadDataLogger::pushLowBatt());
    ASSERT_TRUE(waitFor([] { return ThreadCloud::getStatus() == ThreadCloud::Stop; }));
    EXPECT_TRUE(waitFor([&] { return closedCount() == 2; }));
    // Recording restarted by hand: the export too, then a Start while
    // recording, which only the export acts on.
    ThreadDataLogger::setStatus(ThreadDataLogger::Start);
    ASSERT_TRUE(waitFor([] { return ThreadDataLogger::isRecording() && ThreadCloud::getStatus() == ThreadCloud::Start; }));
    ThreadCloud::setStatus(ThreadCloud::Stop);
    ASSERT_TRUE(waitFor([] { return ThreadCloud::getStatus() == ThreadCloud::Stop; }));
    ThreadDataLogger::setStatus(ThreadDataLogger::Start);
    EXPECT_TRUE(waitFor([] { return ThreadCloud::getStatus() == ThreadCloud::Start; }));
    ThreadDataLogger::destroy();
}

} // namespace
