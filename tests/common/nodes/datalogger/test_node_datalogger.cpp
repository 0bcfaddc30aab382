// The "datalogger" node deployed from a topology, fed by a tube that the test
// drives; what it recorded is read back from the file by the independent
// python reader.
#include "../DeployTestEnv.h"
#include "RecorderTestSupport.h"

#include "ThreadMidnight.h"
#include "ThreadPeon.h"
#include "nodes/ThreadInputData.h"
#include "nodes/datalogger/KrfReader.h"
#include "nodes/datalogger/NodeDataLogger.h"
#include "nodes/datalogger/ThreadDataLogger.h"
#include "utils/Utils.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <unistd.h>
#include <vector>

using namespace deploytest;
using testsupport::waitFor;

namespace {

constexpr int WAIT_MS = 20000;

std::string topology(const std::string& settings)
{
    return R"([
      {"id":"src","type":"tube","name":"boat","wires":[[{"node":"dl","targetPort":0}]]},
      {"id":"mk","type":"tube","name":"mark","wires":[[{"node":"dl","targetPort":0}]]},
      {"id":"en","type":"tube","name":"enable","wires":[[{"node":"dl","targetPort":1}]]},
      {"id":"dl","type":"datalogger","name":"logger","revision":20)" +
           settings + R"(}])";
}

using Values = std::vector<std::pair<const char*, NodeDataValue>>;

// Values are written in place, as a node writes its output: a value keeps
// its variable identifier from one message to the next.
void sendFrom(const std::string& id, const Values& values)
{
    Node* n = node(id);
    NodeData& out = *n->getOutput(0);
    for (const auto& v : values)
        out[v.first] = v.second;
    n->send(&out, 0);
}

// The recorded values of each variable ("group.name"), in order, as the
// python reader gives them.
std::map<std::string, std::vector<Json::Value>> recordedByName(const Json::Value& r)
{
    std::map<std::string, std::vector<Json::Value>> out;
    for (const Json::Value& block : r["blocks"])
        for (const Json::Value& v : block["values"])
            out[r["vars"][std::to_string(v[0].asInt())]["name"].asString()].push_back(v[1]);
    return out;
}

class DataLoggerTest : public DeployTest
{
protected:
    void SetUp() override
    {
        DeployTest::SetUp();
        mkdir(rec().c_str(), 0755);
        setenv("CORVANE_RECORD_CURDIR", rec().c_str(), 1);
        setenv("HARDWARE_DATALOGGER", "true", 1);
        unsetenv("CORVANE_RECORD_ARCHDIR");
    }
    std::string rec() const { return m_dir.path() + "/rec"; }
    NodeDataLogger* logger() { return dynamic_cast<NodeDataLogger*>(node("dl")); }

    bool listed(const std::string& fullName)
    {
        for (const Json::Value& v : logger()->getKnownVariables())
            if (v["name"].asString() == fullName)
                return true;
        return false;
    }
    // Messages are handled in order: once a new marker variable (from a
    // group of its own) is listed, every earlier message went through the node.
    void drain(const char* marker)
    {
        sendFrom("mk", {{marker, NodeDataValue(int32_t(1))}});
        ASSERT_TRUE(waitFor([&] { return listed(std::string("mark.") + marker); }, WAIT_MS)) << marker;
    }
    // Stops recording (queued behind the values) and reads the closed file.
    Json::Value stopAndRead()
    {
        ThreadDataLogger::setStatus(ThreadDataLogger::Stop);
        EXPECT_TRUE(waitFor([] { return !ThreadDataLogger::isRecording(); }, WAIT_MS));
        std::vector<std::string> files = krftest::recordings(rec());
        EXPECT_FALSE(files.empty());
        return files.empty() ? Json::Value() : krftest::readWithPython(files.back());
    }
    void ticks(int n)
    {
        for (int i = 0; i < n; ++i)
            NodeBase::cycleTick();
    }
};

NodeDataValue opaque() { return NodeDataValue("\x01\x02\x03", 3); }

NodeDataValue doubleValue(double d)
{
    NodeDataValue v;
    v.setDouble(d);
    return v;
}

struct Step {
    NodeDataValue coarse, fine, nan, count, text;
};

// One value per variable and message; what each variable must have recorded.
struct DetectionCase {
    const char* settings;
    std::vector<float> coarse, fine, nan;
    std::vector<Json::Value> count, text;
};

void PrintTo(const DetectionCase& c, std::ostream* os) { *os << c.settings; }

const float NaN = std::nanf("");

std::vector<Step> steps()
{
    return {
        {NodeDataValue(1.0f), NodeDataValue(1.0f), NodeDataValue(NaN), NodeDataValue(int32_t(2)),
         NodeDataValue("a")},
        // Within half the last decimal of the reference: nothing.
        {NodeDataValue(1.004f), NodeDataValue(1.000004f), NodeDataValue(NaN), NodeDataValue(int32_t(2)),
         NodeDataValue("a")},
        // The slow drift passes the precision of the last recorded value.
        {NodeDataValue(1.006f), NodeDataValue(1.000008f), NodeDataValue(1.0f), NodeDataValue(2.5f),
         NodeDataValue("b")},
        {NodeDataValue(1.006f), NodeDataValue(1.000012f), NodeDataValue(1.0f), NodeDataValue(-2.5f),
         NodeDataValue("b")},
        // A String for the Integer variable is not recorded.
        {NodeDataValue(1.006f), NodeDataValue(1.000012f), NodeDataValue(1.0f), NodeDataValue("x"),
         NodeDataValue("b")},
    };
}

class ChangeDetection : public DataLoggerTest, public testing::WithParamInterface<DetectionCase>
{
};

} // namespace

TEST_P(ChangeDetection, RecordsWhatMovedAtTheAcquisitionDecimals)
{
    const DetectionCase& c = GetParam();
    ASSERT_TRUE(deploy(topology(c.settings)));
    Deployer::getInstance()->start();
    ASSERT_TRUE(ThreadDataLogger::isRecording());
    for (const Step& s : steps())
        sendFrom("src", {{"Coarse", s.coarse},
                         {"Fine", s.fine},
                         {"Nan", s.nan},
                         {"Count", s.count},
                         {"Text", s.text},
                         {"Blob", opaque()}});
    drain("End");
    EXPECT_TRUE(listed("boat.Blob"));
    Json::Value r = stopAndRead();
    EXPECT_FALSE(r.isMember("error")) << r["error"].asString();
    auto rec = recordedByName(r);
    auto floats = [&](const char* name) {
        std::vector<float> out;
        for (const Json::Value& v : rec[name])
            out.push_back(v.isNull() ? NaN : v.asFloat());
        return out;
    };
    auto same = [](const std::vector<float>& got, const std::vector<float>& want) {
        if (got.size() != want.size())
            return false;
        for (size_t i = 0; i < got.size(); ++i)
            if (!(got[i] == want[i] || (std::isnan(got[i]) && std::isnan(want[i]))))
                return false;
        return true;
    };
    EXPECT_TRUE(same(floats("boat.Coarse"), c.coarse)) << testing::PrintToString(floats("boat.Coarse"));
    EXPECT_TRUE(same(floats("boat.Fine"), c.fine)) << testing::PrintToString(floats("boat.Fine"));
    EXPECT_TRUE(same(floats("boat.Nan"), c.nan)) << testing::PrintToString(floats("boat.Nan"));
    EXPECT_EQ(rec["boat.Count"], c.count);
    EXPECT_EQ(rec["boat.Text"], c.text);
    EXPECT_EQ(rec.count("boat.Blob"), 0u) << "an Opaque value is listed, never recorded";

    // Declarations: name, unit and the decimals of each variable.
    std::map<std::string, Json::Value> vars;
    for (const Json::Value& v : r["vars"])
        vars[v["name"].asString()] = v;
    EXPECT_EQ(vars["boat.Coarse"]["nbDec"].asInt(), 2);
    EXPECT_EQ(vars["boat.Fine"]["nbDec"].asInt(), 5);
    EXPECT_EQ(vars["boat.Count"]["type"].asInt(), 2);
    EXPECT_EQ(vars.count("boat.Blob"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangeDetection,
    testing::Values(
        DetectionCase{R"(,"full_log":false,"decimals":"2","decvars":[{"name":"Fine","decimals":"5"}])",
                      {1.0f, 1.006f},
                      {1.0f, 1.000008f},
                      {NaN, 1.0f},
                      {2, 3, -3},
                      {"a", "b"}},
        // "full_log": every value of every message, converted to the declared type.
        DetectionCase{R"(,"decimals":2,"decvars":[{"name":"Fine","decimals":5}])",
                      {1.0f, 1.004f, 1.006f, 1.006f, 1.006f},
                      {1.0f, 1.000004f, 1.000008f, 1.000012f, 1.000012f},
                      {NaN, NaN, 1.0f, 1.0f, 1.0f},
                      {2, 2, 3, -3},
                      {"a", "a", "b", "b", "b"}}),
    [](const testing::TestParamInfo<DetectionCase>& i) { return i.index == 0 ? "OnChange" : "FullLog"; });

// Rate-limited mode: at most one block per period for the group, carrying
// the latest value of each variable and the time of the latest message.
TEST_F(DataLoggerTest, FreqLimitWritesOneBlockPerPeriodWithTheLatestValues)
{
    ASSERT_TRUE(deploy(topology(R"(,"freq_limit":"500","full_log":false)")));
    Deployer::getInstance()->start();
    ASSERT_TRUE(ThreadDataLogger::isRecording());
    std::vector<int64_t> sentMs;
    timespec t0, t;
    Utils::now_monotonic(&t0);
    for (int i = 0; i < 100; ++i) { // 50 Hz for 2 s
        Utils::now_monotonic(&t);
        sentMs.push_back(krftest::ms(t));
        sendFrom("src", {{"Counter", NodeDataValue(int32_t(i))}, {"Fixed", NodeDataValue(7.0f)}});
        usleep(20000);
    }
    Utils::now_monotonic(&t);
    const int64_t durationMs = krftest::ms(t) - krftest::ms(t0);
    // The last values go out with the timer's next turn: the one that lists
    // the marker (its group waits for the timer too, and each turn sends
    // every group that has something), or an earlier one.
    drain("End");
    EXPECT_TRUE(listed("boat.Counter"));
    Json::Value r = stopAndRead();
    const int64_t start = krftest::ms(r["startMono"]);

    std::vector<int> counters;
    std::vector<int64_t> times;
    for (const Json::Value& block : r["blocks"])
        for (const Json::Value& v : block["values"])
            if (r["vars"][std::to_string(v[0].asInt())]["name"].asString() == "boat.Counter") {
                counters.push_back(v[1].asInt());
                times.push_back(block["t"].asInt64());
            }
    ASSERT_GE(counters.size(), 2u);
    EXPECT_LE(int64_t(counters.size()), durationMs / 500 + 3) << testing::PrintToString(counters);
    EXPECT_LT(counters.size(), 20u) << "not one block per message";
    EXPECT_EQ(counters.back(), 99) << "the latest value is recorded";
    for (size_t i = 0; i < counters.size(); ++i) {
        if (i > 0) {
            EXPECT_GT(counters[i], counters[i - 1]);
        }
        // Time of the latest message of the group: not before it was sent.
        ASSERT_GE(counters[i], 0);
        EXPECT_GE(times[i] + start, sentMs[size_t(counters[i])] - 1) << i;
        if (size_t(counters[i]) + 1 < sentMs.size()) {
            EXPECT_LT(times[i] + start, sentMs[size_t(counters[i]) + 1] + 1000) << i;
        }
    }
    // "Fixed" never moved: recorded once.
    size_t fixed = 0;
    for (const Json::Value& block : r["blocks"])
        for (const Json::Value& v : block["values"])
            fixed += r["vars"][std::to_string(v[0].asInt())]["name"].asString() == "boat.Fixed";
    EXPECT_EQ(fixed, 1u);
}

namespace {
std::atomic<bool> g_hold{false};
void holdRecorder()
{
    while (g_hold.load())
        usleep(1000);
}
} // namespace

// A full recording queue: the flush cannot be queued ("Dataloger queue
// overflow"); values that could not be queued stay due and reach the file
// once the queue drains.
TEST_F(DataLoggerTest, FullQueueReportsOverflowAndTheValuesFollowLater)
{
    ASSERT_TRUE(deploy(topology(R"(,"full_log":false)")));
    Deployer::getInstance()->start();
    ASSERT_TRUE(ThreadDataLogger::isRecording());
    sendFrom("src", {{"SOG", NodeDataValue(5.0f)}});
    drain("Mark1");

    g_hold = true;
    ThreadDataLogger::setBeforePopHook(holdRecorder);
    ASSERT_TRUE(krftest::declare({{2000, 19999, DataValue::Float, 0, "fill", "F", 1}}));
    timespec now;
    Utils::now_monotonic(&now);
    int filled = 0;
    while (krftest::push(now, 1, {krftest::floatValue(2000, 19999, 0.0f)}) && filled < 100000)
        ++filled;
    ASSERT_GT(filled, 0);
    EXPECT_GE(ThreadDataLogger::bufferUsage(), 99.0f);

    sendFrom("src", {{"SOG", NodeDataValue(6.0f)}}); // refused by the full queue
    sendFrom("src", {{"Mark1", NodeDataValue(int32_t(2))}});
    ASSERT_TRUE(waitFor([&] { return logged("ThreadDataLogger send failed"); }, WAIT_MS));
    usleep(100000);
    ticks(NodeDataLogger::STATS_TICKS);
    EXPECT_EQ(logger()->getState(), NodeBase::ERROR);
    EXPECT_EQ(logger()->getStateReason(), "Dataloger queue overflow");

    g_hold = false;
    ASSERT_TRUE(waitFor([] { return ThreadDataLogger::bufferUsage() == 0.0f; }, WAIT_MS));
    ticks(NodeDataLogger::STATS_TICKS);
    EXPECT_EQ(logger()->getState(), NodeBase::OPERATIONAL);
    // The same 6.0 again: it was never queued, so it still differs from 5.0.
    sendFrom("src", {{"SOG", NodeDataValue(6.0f)}});
    drain("Mark2");
    ThreadDataLogger::setBeforePopHook(nullptr);
    Json::Value r = stopAndRead();
    auto rec = recordedByName(r);
    ASSERT_EQ(rec["boat.SOG"].size(), 2u);
    EXPECT_EQ(rec["boat.SOG"][0].asFloat(), 5.0f);
    EXPECT_EQ(rec["boat.SOG"][1].asFloat(), 6.0f);
}

// A start of recording declares every variable again into the new file:
// "Nb Variables" grows and the variables are listed again; the enable input
// stops and starts recording for the unit.
TEST_F(DataLoggerTest, EnableInputAndRestartDeclareAgain)
{
    // The count runs over the life of the program: earlier tests add to it.
    const int32_t earlier = int32_t(ThreadDataLogger::getNbVariables());
    ASSERT_TRUE(deploy(topology("")));
    Deployer::getInstance()->start();
    ASSERT_TRUE(ThreadDataLogger::isRecording());
    sendFrom("src", {{"AWA", NodeDataValue(30.0f)}, {"AWS", NodeDataValue(12.0f)}});
    drain("M1");
    ticks(NodeDataLogger::STATS_TICKS);
    const int32_t declared = outInt("dl", "Nb Variables");
    EXPECT_EQ(declared - earlier, 3);
    EXPECT_TRUE(node("dl")->getOutput(0)->get("Activated").asBoolean());

    sendFrom("en", {{"Enable", NodeDataValue(false)}});
    ASSERT_TRUE(waitFor([] { return !ThreadDataLogger::isRecording(); }, WAIT_MS));
    sendFrom("en", {{"Enable", NodeDataValue(true)}});
    ASSERT_TRUE(waitFor([] { return ThreadDataLogger::isRecording(); }, WAIT_MS));
    EXPECT_EQ(krftest::recordings(rec()).size(), 2u);

    sendFrom("src", {{"AWA", NodeDataValue(30.0f)}, {"AWS", NodeDataValue(12.0f)}});
    drain("M2");
    ticks(NodeDataLogger::STATS_TICKS);
    // AWA, AWS and the markers' group again ("M1" and the new "M2").
    EXPECT_EQ(outInt("dl", "Nb Variables"), declared + 4);
    const Json::Value known = logger()->getKnownVariables();
    int awa = 0;
    for (const Json::Value& v : known)
        awa += v["name"].asString() == "boat.AWA";
    EXPECT_EQ(awa, 2);
    EXPECT_TRUE(known[0]["name"].asString() == "mark.M2" || known[0]["name"].asString() == "mark.M1")
        << "newest first";

    sendFrom("en", {{"Enable", NodeDataValue(3.0f)}});
    ASSERT_TRUE(waitFor([&] { return logger()->getState() == NodeBase::WARNING; }, WAIT_MS));
    EXPECT_EQ(logger()->getStateReason(), "Only boolean are allowed as Enable input");

    Json::Value r = stopAndRead();
    auto recorded = recordedByName(r);
    ASSERT_FALSE(recorded["boat.AWA"].empty());
    EXPECT_EQ(recorded["boat.AWA"].back().asFloat(), 30.0f) << "the new file holds the value again";
    bool listedInFile = false;
    for (const Json::Value& v : r["vars"])
        listedInFile = listedInFile || v["name"].asString() == "boat.AWA";
    EXPECT_TRUE(listedInFile);
}

// Settings that cannot be used: a wrong revision stops the node; a repeated
// "decvars" name keeps its first mapping with a permanent WARNING.
TEST_F(DataLoggerTest, RevisionAndRepeatedDecvars)
{
    ASSERT_TRUE(deploy(R"([
      {"id":"a","type":"datalogger","name":"old","revision":12},
      {"id":"b","type":"datalogger","name":"dup","revision":21,
       "decvars":[{"name":"X","decimals":"1"},{"name":"X","decimals":"3"}]}])"));
    EXPECT_EQ(node("a")->getState(), NodeBase::ERROR);
    EXPECT_EQ(node("a")->getStateReason(), "Node revision mismatch, please replace this box");
    EXPECT_EQ(node("b")->getState(), NodeBase::WARNING);
    EXPECT_EQ(node("b")->getStateReason(), "Configuration error: Variable 'X' is already mapped.");
    EXPECT_TRUE(node("b")->isStatePermanent());
}

// "Flow Rate" is KiB per second of the uncompressed recording between two
// statistics, whatever the time between them.
TEST_F(DataLoggerTest, FlowRateIsPerSecond)
{
    ASSERT_TRUE(deploy(topology("")));
    Deployer::getInstance()->start();
    ASSERT_TRUE(ThreadDataLogger::isRecording());
    // The recorded size once the recording thread wrote everything queued.
    auto settledSize = [] {
        uint64_t size = ThreadDataLogger::getCurrentLoggedSize();
        for (;;) {
            usleep(300000);
            const uint64_t now = ThreadDataLogger::getCurrentLoggedSize();
            if (now == size && ThreadDataLogger::bufferUsage() == 0.0f)
                return size;
            size = now;
        }
    };
    drain("M1");
    const uint64_t s0 = settledSize();
    const uint64_t a0 = testsupport::nowMs();
    ticks(NodeDataLogger::STATS_TICKS);
    const uint64_t b0 = testsupport::nowMs();
    for (int i = 0; i < 200; ++i)
        sendFrom("src", {{"SOG", NodeDataValue(float(i))}, {"COG", NodeDataValue(float(i) * 2.0f)}});
    drain("M2");
    const uint64_t s1 = settledSize();
    ASSERT_GT(s1, s0);
    while (testsupport::nowMs() < b0 + 2500)
        usleep(10000);
    const uint64_t a1 = testsupport::nowMs();
    ticks(NodeDataLogger::STATS_TICKS);
    const uint64_t b1 = testsupport::nowMs();
    const double kib = double(s1 - s0) / 1024.0;
    const float rate = outFloat("dl", "Flow Rate");
    EXPECT_GE(rate, float(kib / (double(b1 - a0) / 1000.0)) * 0.999f);
    EXPECT_LE(rate, float(kib / (double(a1 - b0) / 1000.0)) * 1.001f);
    EXPECT_EQ(node("dl")->getOutput(0)->get("Flow Rate").getUnit(), PhysicalUnit::KILOBYTES_PER_SECOND);
}

// Only the first datalogger flushes; any other is told OPERATIONAL at each
// statistics, and both list what reached them.
TEST_F(DataLoggerTest, SecondDataloggerReportsOperational)
{
    ASSERT_TRUE(deploy(R"([
      {"id":"src","type":"tube","name":"boat","wires":[[{"node":"dl","targetPort":0},{"node":"dl2","targetPort":0}]]},
      {"id":"dl","type":"datalogger","name":"first","revision":20},
      {"id":"dl2","type":"datalogger","name":"second","revision":22}])"));
    Deployer::getInstance()->start();
    auto* first = dynamic_cast<NodeDataLogger*>(node("dl"));
    auto* second = dynamic_cast<NodeDataLogger*>(node("dl2"));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->dataloggerId(), 0);
    EXPECT_EQ(second->dataloggerId(), 1);
    sendFrom("src", {{"SOG", NodeDataValue(5.0f)}});
    ASSERT_TRUE(waitFor([&] { return second->getKnownVariables().size() == 1u; }, WAIT_MS));
    ticks(NodeDataLogger::STATS_TICKS);
    EXPECT_EQ(second->getState(), NodeBase::OPERATIONAL);
    EXPECT_EQ(first->getState(), NodeBase::OPERATIONAL);
}

// Positions are Double values: they are recorded as float64, so that points
// a few decimetres apart stay apart, and change detection works at the
// decimals asked for.
TEST_F(DataLoggerTest, DoubleValuesAreRecordedInFullPrecision)
{
    ASSERT_TRUE(deploy(topology(R"(,"full_log":false,"decvars":[{"name":"Lon","decimals":7}])")));
    Deployer::getInstance()->start();
    ASSERT_TRUE(ThreadDataLogger::isRecording());
    // Fixes 0.34 m apart near the antimeridian, the last one repeated.
    std::vector<double> sent;
    for (int i = 0; i < 10; ++i)
        sent.push_back(179.9833783 - i * 0.0000034);
    for (double lon : sent)
        sendFrom("src", {{"Lon", doubleValue(lon)}});
    sendFrom("src", {{"Lon", doubleValue(sent.back() + 0.00000004)}}); // within half the 7th decimal
    drain("End");
    Json::Value r = stopAndRead();
    EXPECT_FALSE(r.isMember("error")) << r["error"].asString();
    int lonId = -1;
    for (const std::string& id : r["vars"].getMemberNames())
        if (r["vars"][id]["name"].asString() == "boat.Lon")
            lonId = std::stoi(id);
    ASSERT_GE(lonId, 0);
    EXPECT_EQ(r["vars"][std::to_string(lonId)]["type"].asInt(), 4) << "float64 records";
    EXPECT_EQ(r["vars"][std::to_string(lonId)]["nbDec"].asInt(), 7);
    std::vector<double> got;
    auto recorded = recordedByName(r);
    for (const Json::Value& v : recorded["boat.Lon"])
        got.push_back(v.asDouble());
    EXPECT_EQ(got, sent);

    // The library's reader gives the same numbers.
    KrfReader reader;
    ASSERT_TRUE(reader.open(krftest::recordings(rec()).back())) << reader.error();
    std::vector<double> read;
    KrfReader::Record record;
    while (reader.next(record))
        if (record.kind == KrfReader::Record::Value && record.id == lonId) {
            EXPECT_EQ(record.type, KRF_DOUBLE);
            read.push_back(record.d);
        }
    EXPECT_TRUE(reader.error().empty()) << reader.error();
    EXPECT_EQ(read, sent);
}

namespace {

// The midnight thread's wait ends each time the test asks for a midnight.
std::atomic<int> g_midnightsAsked{0}, g_midnightsRun{0};
void realNow(timespec* now) { Utils::now_realtime(now); }
int sleepToMidnight(const timespec*)
{
    if (g_midnightsRun.load() < g_midnightsAsked.load()) {
        ++g_midnightsRun;
        return 0;
    }
    usleep(1000);
    return EINTR;
}

enum class Swap { Size, Midnight };

class SwapUnderLoad : public DataLoggerTest, public testing::WithParamInterface<Swap>
{
protected:
    void SetUp() override
    {
        DataLoggerTest::SetUp();
        ThreadPeon::create(); // closed files are synchronised there, as in the program
    }
    void TearDown() override
    {
        DataLoggerTest::TearDown();
        ThreadMidnight::destroy();
        ThreadMidnight::setClock(nullptr, nullptr);
        ThreadPeon::destroy();
        unsetenv("CORVANE_MAX_LOG_FILE_SIZE_BYTES");
    }
};

} // namespace

// Numbered values at 50,000 a second while files are swapped (by size, or at
// midnight): every value is in the file whose time span holds it, at the
// time it reached the node, and each file ends where the next one starts.
TEST_P(SwapUnderLoad, EveryValueReachesTheFiles)
{
    if (GetParam() == Swap::Size) {
        setenv("CORVANE_MAX_LOG_FILE_SIZE_BYTES", "900000", 1);
    } else {
        g_midnightsAsked = 0;
        g_midnightsRun = 0;
        ThreadMidnight::setClock(realNow, sleepToMidnight);
        ThreadMidnight::create();
    }
    ASSERT_TRUE(deploy(topology("")));
    Deployer::getInstance()->start();
    ASSERT_TRUE(ThreadDataLogger::isRecording());

    constexpr int PER_MESSAGE = 100;
    constexpr int MESSAGES = 1000;
    constexpr int64_t PERIOD_NS = 2000000; // 500 messages a second: 50,000 values
    constexpr int FLUSH_EVERY = 100;       // messages: 0.2 s
    std::vector<std::string> names;
    for (int i = 0; i < PER_MESSAGE; ++i) {
        char name[8];
        snprintf(name, sizeof name, "V%03d", i);
        names.push_back(name);
    }
    Node* src = node("src");
    NodeData& out = *src->getOutput(0);
    ThreadInputData* input = node("dl")->getInputThread();
    ASSERT_NE(input, nullptr);
    const uint32_t overflowBefore = ThreadInputData::getInputOverflow();
    std::vector<int64_t> sentMs;
    timespec t0;
    Utils::now_monotonic(&t0);
    const int64_t t0ns = int64_t(t0.tv_sec) * 1000000000 + t0.tv_nsec;
    for (int m = 0; m < MESSAGES; ++m) {
        // Paced, and never ahead of the node: a slow machine slows the test
        // rather than overflowing the node's own input.
        timespec now;
        do {
            Utils::now_monotonic(&now);
        } while (int64_t(now.tv_sec) * 1000000000 + now.tv_nsec < t0ns + m * PERIOD_NS && usleep(200) == 0);
        ASSERT_TRUE(waitFor([&] { return input->pending() < 64; }, WAIT_MS));
        for (int i = 0; i < PER_MESSAGE; ++i)
            out[names[size_t(i)].c_str()] = NodeDataValue(int32_t(m * PER_MESSAGE + i));
        Utils::now_monotonic(&now);
        sentMs.push_back(krftest::ms(now));
        src->send(&out, 0);
        if (m % FLUSH_EVERY == FLUSH_EVERY - 1)
            ticks(NodeDataLogger::STATS_TICKS); // the periodic flush, and the size check
        if (GetParam() == Swap::Midnight && m % 300 == 150)
            ++g_midnightsAsked;
    }
    drain("End");
    ThreadDataLogger::setStatus(ThreadDataLogger::Stop);
    ASSERT_TRUE(waitFor([] { return !ThreadDataLogger::isRecording(); }, WAIT_MS));
    EXPECT_EQ(ThreadInputData::getInputOverflow(), overflowBefore) << "the node itself dropped messages";
    EXPECT_FALSE(logged("values dropped")) << log();
    EXPECT_FALSE(logged("ThreadDataLogger send failed")) << log();

    const std::vector<std::string> files = krftest::recordings(rec());
    ASSERT_GE(files.size(), 3u) << "not enough swaps to tell";
    // Per value: the earliest time it was recorded at (a value that came late
    // for a snapshot is repeated in it, later).
    std::vector<int64_t> at(size_t(MESSAGES) * PER_MESSAGE, -1);
    Json::Value previousEnd;
    for (size_t k = 0; k < files.size(); ++k) {
        SCOPED_TRACE(files[k]);
        Json::Value r = krftest::readWithPython(files[k]);
        ASSERT_FALSE(r.isMember("error")) << r["error"].asString();
        EXPECT_EQ(r["closed"].asInt(), 1);
        EXPECT_TRUE(r["streamComplete"].asBool());
        const int64_t start = krftest::ms(r["startMono"]), end = krftest::ms(r["endMono"]);
        if (k > 0) {
            EXPECT_EQ(r["startMono"], previousEnd) << "files tile in time";
        }
        previousEnd = r["endMono"];
        const Json::Value& blocks = r["blocks"];
        for (Json::ArrayIndex b = k > 0 ? 1 : 0; b < blocks.size(); ++b) { // after the snapshot
            const int64_t t = start + blocks[b]["t"].asInt64();
            if (k + 1 < files.size()) {
                EXPECT_LE(t, end) << "a value after the file's end";
            }
            for (const Json::Value& v : blocks[b]["values"]) {
                const std::string name = r["vars"][std::to_string(v[0].asInt())]["name"].asString();
                if (name.compare(0, 6, "boat.V") != 0)
                    continue;
                const int64_t n = v[1].asInt64();
                ASSERT_TRUE(n >= 0 && n < int64_t(at.size())) << n;
                if (at[size_t(n)] < 0 || t < at[size_t(n)])
                    at[size_t(n)] = t;
            }
        }
    }
    size_t missing = 0;
    for (size_t n = 0; n < at.size(); ++n)
        if (at[n] < 0 && ++missing <= 10)
            ADD_FAILURE() << "value " << n << " (message " << n / PER_MESSAGE << ") is in no file";
    EXPECT_EQ(missing, 0u);
    // Each message's values keep the time it reached the node.
    for (int m = 0; m < MESSAGES && missing == 0; ++m) {
        const int64_t t = at[size_t(m) * PER_MESSAGE];
        for (int i = 1; i < PER_MESSAGE; ++i)
            ASSERT_EQ(at[size_t(m * PER_MESSAGE + i)], t) << "message " << m;
        ASSERT_GE(t, sentMs[size_t(m)]) << "message " << m;
        if (m > 0) {
            ASSERT_GE(t, at[size_t(m - 1) * PER_MESSAGE]) << "message " << m;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BySizeAndAtMidnight, SwapUnderLoad, testing::Values(Swap::Size, Swap::Midnight),
                         [](const testing::TestParamInfo<Swap>& i) {
                             return i.param == Swap::Size ? "Size" : "Midnight";
                         });

// A unit started without its recording environment says at once what is
// missing, in the log and in the node's state, instead of waiting for a
// recorder that cannot start.
struct MissingSetup {
    const char* name;
    bool hardware;
    bool curdir;
    const char* reason;
};

class DataLoggerWithoutSetup : public DataLoggerTest, public testing::WithParamInterface<MissingSetup>
{
};

TEST_P(DataLoggerWithoutSetup, StateAndLogNameWhatIsMissing)
{
    const MissingSetup& p = GetParam();
    if (!p.hardware)
        unsetenv("HARDWARE_DATALOGGER");
    if (!p.curdir)
        unsetenv("CORVANE_RECORD_CURDIR");
    ASSERT_TRUE(deploy(topology("")));
    Deployer::getInstance()->start();
    EXPECT_EQ(logger()->getState(), NodeBase::WARNING);
    EXPECT_EQ(logger()->getStateReason(), std::string("Cannot record: ") + p.reason);
    const std::string text = log();
    EXPECT_NE(text.find(std::string("ThreadDataLogger: this unit cannot record: ") + p.reason), std::string::npos)
        << text;
    // The start did not wait for a recorder that cannot become ready.
    EXPECT_EQ(text.find("took too much time to start"), std::string::npos) << text;
    EXPECT_FALSE(ThreadDataLogger::toggleStatus());
    EXPECT_EQ(ThreadDataLogger::cannotRecord(), p.reason);
    EXPECT_FALSE(ThreadDataLogger::isRecording());
    EXPECT_TRUE(krftest::recordings(rec()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Environment, DataLoggerWithoutSetup,
    testing::Values(MissingSetup{"NoHardware", false, true, "HARDWARE_DATALOGGER is not \"true\""},
                    MissingSetup{"NoCurrentDirectory", true, false, "CORVANE_RECORD_CURDIR is not set"},
                    MissingSetup{"Neither", false, false,
                                 "HARDWARE_DATALOGGER is not \"true\", CORVANE_RECORD_CURDIR is not set"}),
    [](const testing::TestParamInfo<MissingSetup>& i) { return std::string(i.param.name); });
