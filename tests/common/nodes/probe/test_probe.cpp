// The probe node: what it records and publishes, per group, in its two
// modes, and the text it makes of each value.
#include "tests/common/nodes/DeployTestEnv.h"

#include "nodes/probe/NodeProbe.h"
#include "nodes/probe/ThreadProbes.h"
#include "utils/system/MutexAttr.h"

#include <gmock/gmock.h>

#include <mutex>
#include <vector>

using namespace deploytest;
using testing::HasSubstr;

namespace {

// Guards g_published, since capture() runs on the probe thread in the last test while the test's
// own thread reads.
std::mutex g_mutex;
std::vector<Json::Value> g_published;

void capture(const Json::Value& json)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_published.push_back(json);
}

// Returns a copy, so callers can go through it without holding the lock while more messages
// arrive.
std::vector<Json::Value> published()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_published;
}

// Gives null when the node found is not a probe.
NodeProbe* probe(const std::string& id) { return dynamic_cast<NodeProbe*>(node(id)); }

// Hands `msg` stamped at `ms` to the probe as its input thread would.
void feed(NodeProbe* p, NodeData& msg, uint64_t ms)
{
    // The stamp is made up from `ms`, and the frequency shown follows from the stamps, so the
    // expected rates do not depend on how fast the test runs.
    timespec ts;
    Utils::msecToTimespec(ms, &ts);
    msg.stamp(ts);
    // Calling onInput() directly means that the node's mutex has to be taken here.
    MutexLock lock(*p->getNodeMutex());
    p->onInput(&msg, 0, 0);
}

// Only "p" is wired to the tube, for the test that uses the real message path; "fast" gets its
// messages through feed() alone.
const char* TOPOLOGY = R"([
  {"id":"src","type":"tube","name":"src","wires":[[{"node":"p","targetPort":0}]]},
  {"id":"p","type":"probe","name":"p"},
  {"id":"fast","type":"probe","name":"fast","fullspeed":true}
])";

} // namespace

// Each test reads only what its own probes published.
class ProbeTest : public DeployTest
{
protected:
    void SetUp() override
    {
        DeployTest::SetUp();
        std::lock_guard<std::mutex> lock(g_mutex);
        // The list is global and outlives a test, so leftovers would upset the counts of the next
        // one.
        g_published.clear();
    }
};

TEST_F(ProbeTest, DefaultModePublishesEachGroupAtMostOncePerTurnWithItsNewestValues)
{
    ASSERT_TRUE(deploy(TOPOLOGY)) << log();
    Deployer::getInstance()->start();
    NodeProbe* p = probe("p");
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(ThreadProbes::isRegistered(p));
    p->setRedID("editor-p");
    p->setBackend(&capture);

    NodeData msg;
    msg.setGroup("wind");
    msg["TWS"] = 10.0f;
    feed(p, msg, 1000);
    // Stands for one turn of the probe thread, which this test does not create.
    p->publish();
    std::vector<Json::Value> got = published();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["kalvo_id"].asString(), "p");
    EXPECT_EQ(got[0]["red_id"].asString(), "editor-p");
    EXPECT_EQ(got[0]["msg"]["name"].asString(), "wind");
    EXPECT_EQ(got[0]["msg"]["freq"].asString(), "(--.- Hz)") << "first message of the group";
    EXPECT_EQ(got[0]["msg"]["stamp"].asString().size(), 12u) << got[0]["msg"]["stamp"].asString();

    // Several messages between two turns: one publication, newest values,
    // names missing from the last message keep their value.
    msg["AWA"] = 30.0f;
    feed(p, msg, 1100);
    // A separate message without AWA, to show that the value 30 from the message before is kept.
    NodeData newer;
    newer.setGroup("wind");
    newer["TWS"] = 12.0f;
    feed(p, newer, 1200);
    p->publish();
    p->publish();
    got = published();
    ASSERT_EQ(got.size(), 2u) << "nothing new, nothing published";
    // The last two stamps are 1100 and 1200: 100 ms apart, so 10 Hz.
    EXPECT_EQ(got[1]["msg"]["freq"].asString(), "(10 Hz)");
    EXPECT_THAT(got[1]["msg"]["values"]["TWS"].asString(), HasSubstr("12"));
    EXPECT_THAT(got[1]["msg"]["values"]["AWA"].asString(), HasSubstr("30"));
    EXPECT_EQ(p->getState(), NodeBase::OPERATIONAL);
}

// Groups whose identifiers differ by 256 must not share one entry.
TEST_F(ProbeTest, GroupsKeepSeparateEntriesWhateverTheirIdentifiers)
{
    ASSERT_TRUE(deploy(TOPOLOGY)) << log();
    NodeProbe* p = probe("p");
    p->setBackend(&capture);
    // Keeps each group alive. The messages are allocated one by one, so `first` and `collide` stay
    // valid when the vector grows.
    std::vector<std::unique_ptr<NodeData>> groups;
    NodeData* first = nullptr;
    NodeData* collide = nullptr;
    // Names new groups until one has an identifier exactly 256 above the first. The limit of 600
    // ends the search if that never happens.
    for (int k = 0; !collide && k < 600; ++k) {
        groups.emplace_back(new NodeData);
        groups.back()->setGroup("g" + std::to_string(k));
        if (!first)
            first = groups.back().get();
        else if (groups.back()->getGroupId() == first->getGroupId() + 256)
            collide = groups.back().get();
    }
    ASSERT_NE(collide, nullptr);
    (*first)["x"] = 1.0f;
    (*collide)["y"] = 2.0f;
    // Stamps 1000, 1100, 1200 for one group and 1000, 1050, 1100 for the other. In a shared entry
    // the intervals would mix and neither rate would come out right.
    for (int i = 0; i < 3; ++i) {
        feed(p, *first, 1000 + 100 * i);  // 10 Hz
        feed(p, *collide, 1000 + 50 * i); // 20 Hz
    }
    p->publish();
    std::vector<Json::Value> got = published();
    ASSERT_EQ(got.size(), 2u);
    // Sorted by name, so the test does not depend on the order in which the groups are published.
    std::map<std::string, Json::Value> byName;
    for (const Json::Value& m : got)
        byName[m["msg"]["name"].asString()] = m["msg"];
    EXPECT_EQ(byName[first->getName()]["freq"].asString(), "(10 Hz)");
    EXPECT_EQ(byName[collide->getName()]["freq"].asString(), "(20 Hz)");
    EXPECT_TRUE(byName[first->getName()]["values"].isMember("x"));
    EXPECT_FALSE(byName[first->getName()]["values"].isMember("y"));
}

TEST_F(ProbeTest, ValueTextsCarryQuotesAndUnits)
{
    struct Case {
        NodeDataValue value;
        PhysicalUnit::UNIT unit;
        const char* expected;
    };
    Case cases[] = {
        {NodeDataValue("abc"), PhysicalUnit::UNSET, "\"abc\""},
        {NodeDataValue(12.5f), PhysicalUnit::ANGULAR_DEGREES_360, "12.5 °(0/360)"},
        {NodeDataValue(-12.5f), PhysicalUnit::ANGULAR_DEGREES_180, "-12.5 °(+/-180)"},
        {NodeDataValue(3.5f), PhysicalUnit::METERS_PER_SECOND, "3.5 m/s"},
        {NodeDataValue(int32_t(7)), PhysicalUnit::UNSET, "7"},
    };
    for (Case& c : cases) {
        // The unit is set on the value itself, which is why the cases are not const.
        c.value.setUnit(c.unit);
        EXPECT_EQ(NodeProbe::valueText(c.value), c.expected);
    }
    // Zero stands for no interval yet and gives the placeholder instead of a division.
    EXPECT_EQ(NodeProbe::freqText(0), "(--.- Hz)");
    // The argument is an interval in microseconds: 1000000 / 300000 = 3.33333.
    EXPECT_EQ(NodeProbe::freqText(300000), "(3.33333 Hz)");
}

TEST_F(ProbeTest, FullSpeedPublishesEveryMessageAtOnceAndWarns)
{
    ASSERT_TRUE(deploy(TOPOLOGY)) << log();
    NodeProbe* f = probe("fast");
    ASSERT_TRUE(f->isFullSpeed());
    // Not served by the probe thread: the three publications below come straight from feed(), with
    // no call of publish().
    EXPECT_FALSE(ThreadProbes::isRegistered(f));
    f->setBackend(&capture);
    NodeData msg;
    msg.setGroup("imu");
    msg["roll"] = 1.0f;
    feed(f, msg, 1000);
    feed(f, msg, 1010);
    feed(f, msg, 1020);
    std::vector<Json::Value> got = published();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0]["msg"]["freq"].asString(), "(--.- Hz)");
    // Stamps 10 ms apart give 100 Hz; the first message has no predecessor and so no rate.
    EXPECT_EQ(got[2]["msg"]["freq"].asString(), "(100 Hz)");
    EXPECT_EQ(f->getState(), NodeBase::WARNING);
    EXPECT_EQ(f->getStateReason(), "Full speed mode selected");
}

TEST_F(ProbeTest, WithoutListenerNothingIsRecordedButTheStateFollows)
{
    ASSERT_TRUE(deploy(TOPOLOGY)) << log();
    NodeProbe* p = probe("p");
    NodeData msg;
    msg.setGroup("g");
    msg["v"] = 1.0f;
    feed(p, msg, 1000);
    EXPECT_EQ(p->getState(), NodeBase::OPERATIONAL);
    p->setBackend(&capture);
    p->publish();
    EXPECT_TRUE(published().empty()) << "the message before the listener was not kept";
    // Removing the listener stops the recording again, so the message at 1100 must not turn up
    // once a listener is back.
    p->setBackend(nullptr);
    feed(p, msg, 1100);
    p->setBackend(&capture);
    p->publish();
    EXPECT_TRUE(published().empty());
}

TEST_F(ProbeTest, TheProbeThreadPublishesAboutEvery300Ms)
{
    ASSERT_TRUE(deploy(TOPOLOGY)) << log();
    Deployer::getInstance()->start();
    // Set before the thread is created, so that its first turn already has a listener.
    probe("p")->setBackend(&capture);
    ThreadProbes::create();
    Node* src = node("src");
    NodeData* out = src->getOutput(0);
    // 10 messages a second for about 1.5 s, through the real message path.
    uint64_t start = testsupport::nowMs();
    for (int i = 0; i < 15; ++i) {
        (*out)["seq"] = int32_t(i);
        src->send(out, 0);
        usleep(100000);
    }
    // Measured before the wait below, so the limit on the number of publications covers the
    // sending time; its margin of 3 takes in the turns after that.
    uint64_t elapsed = testsupport::nowMs() - start;
    // Value 14 is the last one sent. Waiting for it shows that the newest message still gets
    // published after the input stops.
    EXPECT_TRUE(testsupport::waitFor([] {
        std::vector<Json::Value> g = published();
        return !g.empty() && g.back()["msg"]["values"]["seq"].asString() == "14";
    }));
    // Ends the thread before the results are read, so the list no longer grows.
    ThreadProbes::destroy();
    std::vector<Json::Value> got = published();
    // One turn per 300 ms at most, whatever the input rate; generous lower
    // bound for a loaded machine.
    EXPECT_LE(got.size(), elapsed / 300 + 3);
    EXPECT_GE(got.size(), 2u);
    // Skips the first publication, which may still carry the placeholder "(--.- Hz)"; std::stof
    // would throw on it.
    for (size_t i = 1; i < got.size(); ++i) {
        std::string freq = got[i]["msg"]["freq"].asString();
        // Drops the opening bracket; std::stof then stops at the space before Hz.
        float hz = std::stof(freq.substr(1));
        // The messages are sent about 100 ms apart, so some 10 Hz is expected. The wide limits
        // leave room for uneven sleeping.
        EXPECT_GT(hz, 3.0f) << freq;
        EXPECT_LT(hz, 30.0f) << freq;
    }
}
