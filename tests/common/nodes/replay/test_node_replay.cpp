// The "replay" node deployed with real CSV files into a "capture" node. Every
// replay case is one line of a table: the file, the settings, the values of
// column "v" in the order they must arrive, and the gaps between the sends
// as the receiver reads them from the messages' send stamps. Order and counts
// are exact; zero gaps are within 200 ms, and the files put 500 ms and more
// around them. The pace is checked over each run of successive timed gaps: a
// loaded machine makes a send late, which lengthens its gap (and, where the
// node keeps to the file's clock, shortens the next one), so the run as a
// whole may not be faster than the file by 40 %, and at least one of its gaps
// must keep to the file within 40 %. Runs of one or two gaps are long (250 ms
// a gap and more) so that 40 % of them covers a late send. A pace wrong by a
// real factor fails either way.
#include "../CaptureDeployTest.h"

#include "nodes/UcDataValue.h"
#include "nodes/replay/NodeReplayContainer.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace deploytest;
using nodetest::Captured;
using nodetest::capture;
using nodetest::capturedOn;
using testsupport::waitFor;

namespace {

constexpr int WAIT_MS = 20000;

NodeReplayContainer* replayNode()
{
    return dynamic_cast<NodeReplayContainer*>(node("rp"));
}

std::string topology(const std::string& file, const std::string& settings, const std::string& revision = "20")
{
    return R"([{"id":"rp","type":"replay","name":"rp","revision":")" + revision + R"(","filePath":")" + file +
           R"(",)" + settings + R"(,"wires":[[{"node":"cap","targetPort":0}],[{"node":"cap","targetPort":1}]]},
               {"id":"cap","type":"capture","name":"cap"}])";
}

// One stamp per line, column "stamp" then "v".
const char* const STAMP = R"("separatorType":",","timestampFormat":"\"%Y-%m-%dT%H:%M:%S\"","outputDicos":[{"headersTypeKey":"x,d"}])";
const char* const FREQ10 = R"("separatorType":",","frequency":"10","outputDicos":[{"headersTypeKey":"d"}])";
const char* const FREQ4 = R"("separatorType":",","frequency":"4","outputDicos":[{"headersTypeKey":"d"}])";
constexpr double AT_ONCE_MS = 200;

// The dashboard "Restart" button pushed at one tick and released at the next.
void pushRestart(NodeReplayContainer* rp)
{
    UcDataValue* button = rp->findUcDataValue("Restart");
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->setVal(true));
    rp->onCycleTick();
    ASSERT_TRUE(rp->restartButtonHeld());
    ASSERT_TRUE(button->setVal(false));
    rp->onCycleTick();
}

void setSpeed(NodeReplayContainer* rp, int speed)
{
    UcDataValue* value = rp->findUcDataValue("Replay_speed");
    ASSERT_NE(value, nullptr);
    ASSERT_TRUE(value->setVal(speed));
    rp->onCycleTick();
    ASSERT_EQ(rp->replaySpeed(), float(speed));
}

struct ReplayCase {
    const char* name;
    std::string csv;
    std::string settings;
    int speed; // "Replay_speed" set before the start; 0: left at 1
    std::vector<float> values; // column "v" of each send, in order
    std::vector<int> gapsMs;   // between successive sends; -1: not checked
    bool endOfRecord;          // the node ends in "End of record reached"
    std::string logged;        // a state change the log must show
    bool restartAfterEnd;      // "Restart" pushed once the end is reached
};

std::string lines(const std::vector<std::string>& l)
{
    std::string out;
    for (const std::string& s : l)
        out += s + "\n";
    return out;
}

const ReplayCase CASES[] = {
    {"FrequencyTenLines", "v\n0\n1\n2\n3\n4\n5\n6\n7\n8\n9\n", FREQ10, 0,
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {100, 100, 100, 100, 100, 100, 100, 100, 100}, true, "", false},
    {"StampsOneSecondApartAtSpeedTwo",
     lines({"stamp,v", "2024-05-01T10:00:00,1", "2024-05-01T10:00:01,2", "2024-05-01T10:00:02,3"}), STAMP, 2,
     {1, 2, 3}, {500, 500}, true, "", false},
    {"IdenticalStampsFollowAtOnce",
     lines({"stamp,v", "2024-05-01T10:00:00.0,1", "2024-05-01T10:00:00.5,2", "2024-05-01T10:00:00.5,3",
            "2024-05-01T10:00:01.0,4"}),
     STAMP, 0, {1, 2, 3, 4}, {500, 0, 500}, true, "Could not replay data at the desired pace.", false},
    {"SixFieldsInAFiveColumnFileAreSkipped", "a,b,c,d,v\n0,0,0,0,1\n0,0,0,0,0,2\n0,0,0,0,3\n",
     R"("separatorType":",","frequency":"4","outputDicos":[{"headersTypeKey":"x,x,x,x,d"}])", 0, {1, 3}, {500}, true,
     "Data size (6) not equal to headers size (5)", false},
    {"LoopStartsAgainAtOnce",
     lines({"stamp,v", "2024-05-01T10:00:00.0,1", "2024-05-01T10:00:00.5,2", "2024-05-01T10:00:01.0,3"}),
     std::string(STAMP) + R"(,"loop":true)", 0, {1, 2, 3, 1, 2, 3, 1}, {500, 500, 0, 500, 500, 0}, false, "",
     false},
    {"RestartAfterTheEnd", "v\n1\n2\n3\n", FREQ4, 0, {1, 2, 3, 1, 2, 3}, {250, 250, -1, 250, 250}, true, "",
     true},
    {"StampsOutOfOrderAreSentAtOnce",
     lines({"stamp,v", "2024-05-01T10:00:00.0,1", "2024-05-01T10:00:01.0,2", "2024-05-01T10:00:00.5,3",
            "2024-05-01T10:00:01.5,4"}),
     STAMP, 0, {1, 2, 3, 4}, {1000, 0, 500}, true, "Timestamps are not in chronological order.", false},
    // Across midnight: the date column counts.
    {"DateAndTimeInTwoColumns",
     lines({"date;time;v", "2024-02-29;23:59:59.5;1", "2024-03-01;00:00:00.0;2", "2024-03-01;00:00:00.5;3"}),
     R"("separatorType":";","timestampFormat":"\"%Y-%m-%d\",\"%H:%M:%S\"",
        "outputDicos":[{"headersTypeKey":"x,x,d"}])",
     0, {1, 2, 3}, {500, 500}, true, "", false},
    {"LastLineWithoutLineEnd", "v\r\n1\r\n2\r\n3\r\n4\r\n5", FREQ10, 0, {1, 2, 3, 4, 5}, {100, 100, 100, 100}, true,
     "", false},
};

void PrintTo(const ReplayCase& c, std::ostream* os)
{
    *os << c.name;
}

class Replay : public nodetest::CaptureDeployTest, public ::testing::WithParamInterface<ReplayCase>
{
};

std::string caseName(const ::testing::TestParamInfo<ReplayCase>& info)
{
    return info.param.name;
}

// The gap (ms) between sends i and i + 1, from their send stamps.
double gapMs(const std::vector<Captured>& got, size_t i)
{
    return double(got[i + 1].stampUs() - got[i].stampUs()) / 1000.0;
}

} // namespace

TEST_P(Replay, SendsTheFileAtItsPace)
{
    const ReplayCase& c = GetParam();
    ASSERT_TRUE(deploy(topology(m_dir.write("record.csv", c.csv), c.settings)));
    NodeReplayContainer* rp = replayNode();
    ASSERT_NE(rp, nullptr);
    if (c.speed)
        setSpeed(rp, c.speed);
    Deployer::getInstance()->start();

    const size_t n = c.values.size();
    if (c.restartAfterEnd) {
        ASSERT_TRUE(waitFor([&] { return rp->getStateReason() == "End of record reached"; }, WAIT_MS)) << log();
        ASSERT_TRUE(waitFor([&] { return capturedOn(0).size() == n / 2; }, WAIT_MS));
        pushRestart(rp);
    }
    ASSERT_TRUE(waitFor([&] { return capturedOn(0).size() >= n; }, WAIT_MS)) << log();
    if (c.endOfRecord) {
        ASSERT_TRUE(waitFor([&] { return rp->getStateReason() == "End of record reached"; }, WAIT_MS)) << log();
        EXPECT_TRUE(rp->isStatePermanent());
        EXPECT_EQ(rp->getState(), NodeBase::OPERATIONAL);
        EXPECT_EQ(capturedOn(0).size(), n);
        EXPECT_EQ(rp->linesSent(), n);
    }
    const std::vector<Captured> got = capturedOn(0);
    for (size_t i = 0; i < n; ++i)
        EXPECT_EQ(got[i].number("v"), c.values[i]) << "send " << i;
    for (size_t i = 0; i < c.gapsMs.size();) {
        if (c.gapsMs[i] <= 0) {
            if (c.gapsMs[i] == 0) {
                EXPECT_LT(gapMs(got, i), AT_ONCE_MS) << "gap " << i;
            }
            ++i;
            continue;
        }
        // The run of timed gaps from i.
        double measured = 0, expected = 0, closest = HUGE_VAL;
        const size_t first = i;
        for (; i < c.gapsMs.size() && c.gapsMs[i] > 0; ++i) {
            measured += gapMs(got, i);
            expected += c.gapsMs[i];
            closest = std::min(closest, gapMs(got, i) / c.gapsMs[i]);
        }
        EXPECT_GE(measured, 0.6 * expected) << "gaps " << first << " to " << i - 1 << " came too fast";
        EXPECT_LE(closest, 1.4) << "gaps " << first << " to " << i - 1 << ": none at the file's pace";
    }
    if (!c.logged.empty()) {
        EXPECT_TRUE(logged(c.logged)) << log();
    }
    EXPECT_TRUE(capturedOn(1).empty()); // output 1 has no type keys
}

INSTANTIATE_TEST_SUITE_P(Files, Replay, ::testing::ValuesIn(CASES), caseName);

namespace {
typedef nodetest::CaptureDeployTest ReplayNode;
} // namespace

// An empty field leaves that value as the previous line gave it; each output
// takes the columns of its own type keys.
TEST_F(ReplayNode, EmptyFieldKeepsThePreviousValue)
{
    ASSERT_TRUE(start(topology(m_dir.write("r.csv", "v,count,name\n1,10,alpha\n2,,\n3,30,gamma\n"),
                               R"("separatorType":",","frequency":"20","outputDicos":[{"headersTypeKey":"d,i"},
                                  {"headersTypeKey":"x,x,s"}])")));
    ASSERT_TRUE(waitFor([] { return capturedOn(0).size() == 3; }, WAIT_MS)) << log();
    const std::vector<Captured> out0 = capturedOn(0);
    EXPECT_EQ(out0[1].number("v"), 2.0f);
    EXPECT_EQ(out0[1].number("count"), 10.0f);
    EXPECT_EQ(out0[1].types.at("count"), DataValue::Integer);
    EXPECT_EQ(out0[2].number("count"), 30.0f);
    EXPECT_FALSE(out0[0].has("name"));
    // Output 1's only column was empty on line 2: nothing to send then.
    ASSERT_TRUE(waitFor([] { return capturedOn(1).size() == 2; }, WAIT_MS));
    EXPECT_EQ(capturedOn(1)[0].texts.at("name"), "alpha");
    EXPECT_EQ(capturedOn(1)[1].texts.at("name"), "gamma");
}

// Numbers out of the range of their type (1e39 is past a float), or not
// numbers at all, are warnings: the field is skipped, the rest of the line
// goes out. (State changes are rate-limited: not every warning is logged.)
TEST_F(ReplayNode, FieldsOutOfRangeAreNotInterpretable)
{
    ASSERT_TRUE(start(topology(m_dir.write("r.csv", "v,big,huge\n1,99999999999,1e999\n2,x,1e39\n3,4,5\n"),
                               R"("separatorType":",","frequency":"20","outputDicos":[{"headersTypeKey":"d,i,d"}])")));
    ASSERT_TRUE(waitFor([] { return capturedOn(0).size() == 3; }, WAIT_MS)) << log();
    const std::vector<Captured> out = capturedOn(0);
    EXPECT_EQ(out[0].number("v"), 1.0f);
    EXPECT_FALSE(out[0].has("big"));
    EXPECT_FALSE(out[1].has("huge"));
    EXPECT_EQ(out[2].number("big"), 4.0f);
    EXPECT_EQ(out[2].number("huge"), 5.0f);
    EXPECT_TRUE(logged("Data \"99999999999\" not interpretable as integer")) << log();
    EXPECT_TRUE(logged("Data \"1e999\" not interpretable as double")) << log();
}

// A looped file whose every pass plays nothing (empty, or every line
// refused), or whose stamps span no time, stops instead of spinning.
TEST_F(ReplayNode, LoopWithoutAnythingToPaceStops)
{
    struct Case {
        const char* csv;
        const char* reason;
        size_t sends;
    } cases[] = {
        {"stamp,v\n", "No playable line in file: replay stopped", 0},
        {"stamp,v\nnot a date,1\n2024-05-01,2,3\n", "No playable line in file: replay stopped", 0},
        {"stamp,v\n2024-05-01T10:00:00,1\n2024-05-01T10:00:00,2\n", "Timestamps of the file span no time: replay stopped",
         2},
    };
    std::string topo = "[";
    for (size_t i = 0; i < 3; ++i) {
        const std::string id = "rp" + std::to_string(i);
        topo += R"({"id":")" + id + R"(","type":"replay","name":")" + id + R"(","revision":"21","filePath":")" +
                m_dir.write(id + ".csv", cases[i].csv) + R"(",)" + STAMP + R"(,"loop":"true",
                 "wires":[[{"node":"cap","targetPort":)" + std::to_string(i) + "}]]},";
    }
    topo += R"({"id":"cap","type":"capture","name":"cap"}])";
    ASSERT_TRUE(start(topo));
    for (size_t i = 0; i < 3; ++i) {
        auto* rp = dynamic_cast<NodeReplayContainer*>(node("rp" + std::to_string(i)));
        ASSERT_TRUE(waitFor([&] { return rp->stopped(); }, WAIT_MS)) << i << log();
        EXPECT_EQ(rp->getStateReason(), cases[i].reason) << i;
        EXPECT_EQ(rp->getState(), NodeBase::WARNING) << i;
        // Sent before the stop; the capture may still be taking them in.
        EXPECT_TRUE(waitFor([&] { return capturedOn(uint8_t(i)).size() >= cases[i].sends; }, WAIT_MS)) << i;
        EXPECT_EQ(capturedOn(uint8_t(i)).size(), cases[i].sends) << i;
    }
}

// In time-stamp mode a restart cuts the wait for the next line short: that
// line is dropped and the replay starts again with the first line, at once.
TEST_F(ReplayNode, RestartWhileWaitingForTheNextStamp)
{
    ASSERT_TRUE(start(topology(m_dir.write("r.csv", lines({"stamp,v", "2024-05-01T10:00:00,1", "2024-05-01T10:00:01,2",
                                                            "2024-05-01T10:00:10,3", "2024-05-01T10:00:10.2,4"})),
                               STAMP)));
    NodeReplayContainer* rp = replayNode();
    ASSERT_TRUE(waitFor([] { return capturedOn(0).size() == 2; }, WAIT_MS)) << log();
    const uint64_t pushed = capturedOn(0)[1].stampUs();
    pushRestart(rp);
    ASSERT_TRUE(waitFor([] { return capturedOn(0).size() == 3; }, WAIT_MS)) << log();
    EXPECT_EQ(capturedOn(0)[2].number("v"), 1.0f);
    EXPECT_LT(capturedOn(0)[2].stampUs() - pushed, 5000000u); // long before line 3 was due
    ASSERT_TRUE(waitFor([] { return capturedOn(0).size() >= 4; }, WAIT_MS));
    EXPECT_EQ(capturedOn(0)[3].number("v"), 2.0f);
    EXPECT_FALSE(rp->stopped());
}

// "Replay_speed" 0 holds the next line back for as long as it stays 0; the
// line then follows its stamp gap.
TEST_F(ReplayNode, SpeedZeroPauses)
{
    ASSERT_TRUE(deploy(topology(
        m_dir.write("r.csv", lines({"stamp,v", "2024-05-01T10:00:00.0,1", "2024-05-01T10:00:01.0,2"})), STAMP)));
    NodeReplayContainer* rp = replayNode();
    setSpeed(rp, 0);
    Deployer::getInstance()->start();
    ASSERT_TRUE(waitFor([] { return capturedOn(0).size() == 1; }, WAIT_MS)) << log();
    const uint64_t first = capturedOn(0)[0].stampUs();
    // The pause is the stimulus: one second held at speed 0.
    const uint64_t pauseUs = 1000000;
    ASSERT_FALSE(waitFor([] { return capturedOn(0).size() > 1; }, int(pauseUs / 1000)));
    setSpeed(rp, 1);
    ASSERT_TRUE(waitFor([] { return capturedOn(0).size() == 2; }, WAIT_MS)) << log();
    // The pause, then the line's own second, less what a loaded machine may
    // have delayed the node before it paused (up to 40 % of that second).
    const uint64_t gap = capturedOn(0)[1].stampUs() - first;
    EXPECT_GE(gap, pauseUs + 1000000 * 6 / 10);
    EXPECT_EQ(capturedOn(0)[1].number("v"), 2.0f);
}

// A frequency above 1 MHz still gives a 1 ms period; the timer's limits hold
// at both ends.
TEST_F(ReplayNode, PeriodStaysWithinTheTimersLimits)
{
    struct {
        double hz;
        uint32_t us;
    } periods[] = {{10, 100000}, {1000, 1000}, {2e6, 1000}, {INFINITY, 1000}, {0.01, 30000000},
                   {1e-9, 30000000}, {0, 0}, {-5, 0}, {NAN, 0}};
    for (const auto& p : periods)
        EXPECT_EQ(NodeReplayContainer::periodUsFor(p.hz), p.us) << p.hz;

    ASSERT_TRUE(start(topology(m_dir.write("r.csv", "v\n1\n2\n3\n4\n5\n"),
                               R"("frequency":2000000,"outputDicos":[{"headersTypeKey":"d"}])")));
    NodeReplayContainer* rp = replayNode();
    EXPECT_TRUE(rp->hasTimer());
    EXPECT_EQ(rp->periodUs(), 1000u);
    ASSERT_TRUE(waitFor([&] { return rp->getStateReason() == "End of record reached"; }, WAIT_MS)) << log();
    ASSERT_TRUE(waitFor([] { return capturedOn(0).size() >= 5; }, WAIT_MS));
    EXPECT_EQ(capturedOn(0).size(), 5u);
}

// Settings that leave the node without a replay: the state tells why, no
// thread is made, nothing is sent.
TEST_F(ReplayNode, RefusedSettings)
{
    struct Case {
        const char* revision;
        const char* settings;
        const char* reason;
        bool permanent;
    } cases[] = {
        {"30", FREQ10, "Node revision mismatch, please replace this box", true},
        {"20", R"("frequency":"10","filePath":"/nonexistent/r.csv")", "File not found", true},
        {"20", R"("separatorType":",","frequency":"10","outputDicos":[{"headersTypeKey":"d,d,d"}])",
         "Number of type keys (3) must not exceed number of variables in file (2)", true},
        {"20", R"("timestampFormat":"\"%Y\",%H")", "Timestamp format must be surrounded by quotes", false},
        {"20", R"("outputDicos":[])", "Timestamp format missing", true},
        {"20", R"("frequency":"fast")", "Invalid frequency 'fast'", true},
    };
    std::string topo = "[";
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const std::string id = "rp" + std::to_string(i);
        std::string settings = cases[i].settings;
        if (settings.find("filePath") == std::string::npos)
            settings += R"(,"filePath":")" + m_dir.write("r.csv", "a,v\n1,2\n") + "\"";
        topo += R"({"id":")" + id + R"(","type":"replay","name":")" + id + R"(","revision":")" +
                cases[i].revision + R"(",)" + settings + R"(,"wires":[[{"node":"cap","targetPort":0}]]},)";
    }
    topo += R"({"id":"cap","type":"capture","name":"cap"}])";
    ASSERT_TRUE(start(topo));
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        auto* rp = dynamic_cast<NodeReplayContainer*>(node("rp" + std::to_string(i)));
        ASSERT_NE(rp, nullptr);
        EXPECT_EQ(rp->getState(), NodeBase::ERROR) << i;
        EXPECT_EQ(rp->getStateReason(), cases[i].reason) << i;
        EXPECT_EQ(rp->isStatePermanent(), cases[i].permanent) << i;
        EXPECT_FALSE(rp->hasTimer() || rp->hasConsumer()) << i;
        rp->onCycleTick(); // nothing to do, nothing to crash
    }
    EXPECT_TRUE(capture()->captured().empty());
}
