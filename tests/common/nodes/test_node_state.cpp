// Node states: repeats, permanence, the rate window, the ERROR count, the
// node error log, and input and output timeouts.
#include "NodeTestEnv.h"
#include "ThreadCycle.h"
#include "tests/common/support/StderrCapture.h"
#include "utils/system/EngineRunFlag.h"

#include <regex>

using namespace nodetest;

namespace {

// Checks how a node's state is put in force, published, counted and logged, and how silent ports
// change it. The small subclasses open up the rate window, the history and the per-node tick, so a
// test can close the window or pass a cycle without waiting for the engine's clock. A change first
// takes effect in the node itself; its publication to stderr, the history and the error log can
// lag behind, and a later tick or change brings it out. The ERROR count is shared by all nodes of
// the process, so tests compare it with a value read at their start. The timeout tests deploy a
// graph, let one tick arm the deadlines, then tick until a port is found silent.
class StateNode : public RecordingNode
{
public:
    using RecordingNode::RecordingNode;
    // Moves the rate window's start 2 s back, as if it had long closed.
    void expireWindow() { m_oldSetStateTime.tv_sec -= 2; }
    // Runs the cycle step of this one node with the current monotonic time, without going through
    // NodeBase::cycleTick(), so other nodes are left alone.
    void tick()
    {
        timespec now;
        Utils::now_monotonic(&now);
        _onCycleTick(now);
    }
    // Counts published changes: one held back by the rate window is missing here although
    // getState() already returns it.
    size_t historyCount() const { return getStateChangeBuf().count; }
};

// Refuses its settings for good in its constructor.
class MisconfiguredNode : public RecordingNode
{
public:
    explicit MisconfiguredNode(const Json::Value& v) : RecordingNode(v)
    {
        // The last argument makes the state permanent. Later calls to setState, and the start and
        // stop of the node, must then leave both state and reason as set here.
        setState(ERROR, "Configuration error: no port", true);
    }
};

// Keeps the state changes of its nodes out of stderr and the node error log; the state itself
// still changes and can be read back.
class QuietNode : public StateNode
{
public:
    using StateNode::StateNode;
    bool logNodeInfo() override { return false; }
};

// Counts occurrences, overlapping ones included, as the search resumes one character after each
// hit: "aa" is found twice in "aaa". An empty `what` matches at each position and at the end,
// giving size() + 1.
size_t countOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

// Splits at newlines and drops them. A newline at the very end adds no empty last line, and an
// empty text gives an empty list, so the size can be compared directly with the number of lines
// logged.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// Matches a stamp such as "05/03/2024 14:07:09.123". It has no anchors of its own; the tests add
// "^" and "$" around the whole line.
const char* const DATE_RE = R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3})";

} // namespace

TEST_F(NodeTest, RepeatedStateChangesNothing)
{
    StateNode* n = makeAs<StateNode>(R"({"id":"n","type":"t","name":"N"})");
    // Closes the window that creating the node may have opened, so the change below is published
    // at once and the stderr count does not depend on earlier changes.
    n->expireWindow();
    testsupport::StderrCapture capture;
    n->setState(NodeBase::OPERATIONAL, "", false);
    // Read after the first change, so that the second, with the same state and reason, is the one
    // that must not add an entry.
    size_t history = n->historyCount();
    n->setState(NodeBase::OPERATIONAL, "", false);
    capture.restore();
    EXPECT_EQ(n->historyCount(), history);
    EXPECT_EQ(countOf(capture.text(), "Node OPERATIONAL: N"), 1u);
}

TEST_F(NodeTest, ChangesBeyondTheRateWindowTakeEffectAtOnceAndArePublishedWhenItCloses)
{
    StateNode* n = makeAs<StateNode>(R"({"id":"n","type":"t","name":"N"})");
    uint16_t errorsBefore = NodeBase::getNbNodesOnErrorState();
    n->expireWindow();
    timespec opened;
    // Taken before the first change, so the window cannot have opened earlier than this; the wait
    // further down is measured from here.
    Utils::now_monotonic(&opened);
    testsupport::StderrCapture capture;
    const char* reasons[] = {"a", "b", "c", "d", "e", "f"};
    // The states alternate so that no change is a repeat: "a" is WARNING, "b" OPERATIONAL, and so
    // on to "f", OPERATIONAL. These six use up what the window lets through.
    for (int i = 0; i < 6; ++i)
        n->setState(i % 2 ? NodeBase::OPERATIONAL : NodeBase::WARNING, reasons[i], false);
    n->setState(NodeBase::ERROR, "sensor lost", false); // the seventh change in the window
    std::string during = capture.text();

    // In force at once: state, reason and the ERROR count...
    EXPECT_EQ(n->getState(), NodeBase::ERROR);
    EXPECT_EQ(n->getStateReason(), "sensor lost");
    EXPECT_EQ(NodeBase::getNbNodesOnErrorState(), errorsBefore + 1);
    // ...but not yet logged or in the history.
    EXPECT_EQ(n->getCurState().reason, "f");
    // Each published change writes one "Node " text to stderr, so six means that the seventh was
    // held. Other output containing "Node " would upset this count.
    EXPECT_EQ(countOf(during, "Node "), 6u);
    EXPECT_EQ(readFile("/var/log/NodeErrors.log").find("sensor lost"), std::string::npos);

    // A tick inside the window publishes nothing.
    n->tick();
    EXPECT_EQ(n->getCurState().reason, "f");

    // Once the window has closed, the next tick publishes the latest state
    // without any further change being asked for.
    timespec now;
    // Waits until 1100 ms after `opened`, in steps of 50 ms. The real clock is used here instead
    // of expireWindow(), so this also checks that the window closes by itself.
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Utils::now_monotonic(&now);
    } while (Utils::msecDiff(&now, &opened) < 1100);
    n->tick();
    capture.restore();
    NodeBase::StateChange cur = n->getCurState();
    EXPECT_EQ(cur.state, NodeBase::ERROR);
    EXPECT_EQ(cur.reason, "sensor lost");
    // Exactly one line: the held change must be written when it is published, and not a second
    // time for having been asked for earlier.
    EXPECT_EQ(countOf(capture.text(), "Node ERROR: N = sensor lost"), 1u);
    EXPECT_NE(readFile("/var/log/NodeErrors.log").find("Node ERROR: N = sensor lost"), std::string::npos);

    // The publication opened a new window: the next change goes out at once.
    n->setState(NodeBase::OPERATIONAL, "recovered", false);
    EXPECT_EQ(n->getCurState().reason, "recovered");
    EXPECT_EQ(NodeBase::getNbNodesOnErrorState(), errorsBefore);
}

TEST_F(NodeTest, HeldChangesThatEndOnThePublishedStateAddNothing)
{
    StateNode* n = makeAs<StateNode>(R"({"id":"n","type":"t","name":"N"})");
    n->expireWindow();
    // Fills the window with six published changes, "0" to "5". The last one is OPERATIONAL with
    // reason "5", the state that the held changes below return to.
    for (int i = 0; i < 6; ++i)
        n->setState(i % 2 ? NodeBase::OPERATIONAL : NodeBase::WARNING, std::to_string(i), false);
    size_t history = n->historyCount();
    n->setState(NodeBase::WARNING, "flap", false);
    // Same state and reason as the last published change. What counts at publication is the latest
    // state, so the "flap" in between leaves no trace in the history.
    n->setState(NodeBase::OPERATIONAL, "5", false);
    n->expireWindow();
    n->tick();
    EXPECT_EQ(n->historyCount(), history);
    EXPECT_EQ(n->getCurState().reason, "5");
    // A held change is also published by the next change after the window.
    n->setState(NodeBase::WARNING, "flap", false);
    n->expireWindow();
    n->setState(NodeBase::ERROR, "x", false);
    std::vector<std::string> reasons;
    for (const Json::Value& s : n->stateHistoryToJson())
        reasons.push_back(s["reason"].asString());
    // Must stop the test when it fails: with fewer than two entries, size() - 2 would wrap to a
    // huge index.
    ASSERT_GE(reasons.size(), 2u);
    EXPECT_EQ(reasons[reasons.size() - 2], "flap");
    EXPECT_EQ(reasons.back(), "x");
}

TEST_F(NodeTest, PermanentErrorSurvivesStartAndStopAndKeepsTheNodeOutOfTheGraph)
{
    auto* n = makeAs<MisconfiguredNode>(R"({"id":"n","type":"t","name":"N"})");
    deploy();
    EXPECT_EQ(n->getState(), NodeBase::ERROR);
    n->setState(NodeBase::OPERATIONAL, "", false);
    NodeBase::cycleTick();
    // The deployed node was not ticked, so its permanent ERROR kept it out of the running graph. A
    // node that starts normally counts one tick per cycleTick().
    EXPECT_EQ(n->m_ticks.load(), 0);
    n->onStop();
    EXPECT_EQ(n->getState(), NodeBase::ERROR);
    EXPECT_EQ(n->getStateReason(), "Configuration error: no port");
    EXPECT_TRUE(n->isStatePermanent());
}

TEST_F(NodeTest, ErrorCountFollowsTransitions)
{
    StateNode* n = makeAs<StateNode>(R"({"id":"n","type":"t","name":"N"})");
    struct Step {
        NodeBase::NodeState state;
        const char* reason;
        int count; // relative to the start
    };
    // Covers entering ERROR, a new reason within ERROR (still counted once), and leaving it to
    // WARNING, OPERATIONAL and STOPPED. The eight changes follow each other faster than a window
    // publishes them, so the count has to follow the state in force, not the published one.
    const Step steps[] = {
        {NodeBase::ERROR, "a", 1},   {NodeBase::ERROR, "b", 1},      {NodeBase::WARNING, "", 0},
        {NodeBase::ERROR, "c", 1},   {NodeBase::OPERATIONAL, "", 0}, {NodeBase::OPERATIONAL, "x", 0},
        {NodeBase::ERROR, "d", 1},   {NodeBase::STOPPED, "", 0},
    };
    int base = NodeBase::getNbNodesOnErrorState();
    for (const Step& s : steps) {
        n->setState(s.state, s.reason, false);
        EXPECT_EQ(int(NodeBase::getNbNodesOnErrorState()) - base, s.count) << s.reason;
    }
}

TEST_F(NodeTest, ConcurrentStateChangesKeepTheErrorCountExact)
{
    std::vector<StateNode*> nodes;
    for (int i = 0; i < 3; ++i)
        nodes.push_back(makeAs<StateNode>("{\"id\":\"n" + std::to_string(i) + "\",\"type\":\"t\",\"name\":\"N" + std::to_string(i) + "\"}"));
    int base = NodeBase::getNbNodesOnErrorState();
    // Keeps the output of up to 12,000 state changes off the terminal.
    testsupport::StderrCapture capture;
    std::vector<std::thread> threads;
    // Two threads per node, flapping between ERROR and OPERATIONAL with
    // their own reasons; the cycle tick publishes held states meanwhile.
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            // Threads 0 and 1 share node 0, 2 and 3 node 1, 4 and 5 node 2, so each node is
            // contended by two threads and the count by all six.
            StateNode* n = nodes[t / 2];
            for (int i = 0; i < 2000; ++i)
                n->setState(i % 2 ? NodeBase::OPERATIONAL : NodeBase::ERROR, "t" + std::to_string(t), false);
        });
    std::atomic<bool> done{false};
    std::thread ticker([&] {
        while (!done)
            NodeBase::cycleTick();
    });
    for (std::thread& th : threads)
        th.join();
    // Set after the workers have ended, so ticks overlap their whole run. The ticker uses `done`
    // by reference and must be joined before it goes out of scope.
    done = true;
    ticker.join();
    capture.restore();
    // The expected number is read from the nodes themselves, so a single lost or doubled update of
    // the shared count shows as a difference.
    int inError = 0;
    for (StateNode* n : nodes)
        inError += n->getState() == NodeBase::ERROR;
    EXPECT_EQ(int(NodeBase::getNbNodesOnErrorState()) - base, inError);
}

TEST_F(NodeTest, NodeWithoutStateStaysUnknown)
{
    StateNode* n = makeAs<StateNode>(R"({"id":"n","type":"t","name":"N","hasNoState":false})");
    deploy();
    n->setState(NodeBase::ERROR, "x", false);
    EXPECT_EQ(n->getState(), NodeBase::UNKNOWN);
    EXPECT_EQ(n->historyCount(), 0u);
    // With an empty history getCurState() still returns an entry: UNKNOWN, date 0 and no reason.
    NodeBase::StateChange cur = n->getCurState();
    EXPECT_EQ(cur.state, NodeBase::UNKNOWN);
    EXPECT_EQ(cur.date, 0u);
    EXPECT_EQ(cur.reason, "");
}

TEST_F(NodeTest, ErrorChangesGoToTheNodeErrorLogUnlessTheKindIsQuiet)
{
    StateNode* n = makeAs<StateNode>(R"({"id":"n","type":"t","name":"N"})");
    QuietNode* q = makeAs<QuietNode>(R"({"id":"q","type":"t","name":"Q"})");
    n->expireWindow();
    // Each node has its own window, so both are closed here; otherwise a missing line could come
    // from a held change and not from the kind being quiet.
    q->expireWindow();
    testsupport::StderrCapture capture;
    n->setState(NodeBase::WARNING, "low", false);
    n->setState(NodeBase::ERROR, "port lost", false);
    q->setState(NodeBase::ERROR, "quiet", false);
    capture.restore();
    EXPECT_EQ(q->getState(), NodeBase::ERROR);
    EXPECT_EQ(capture.text().find("quiet"), std::string::npos);
    EXPECT_NE(capture.text().find("Node WARNING: N = low"), std::string::npos);

    std::vector<std::string> log = lines(readFile("/var/log/NodeErrors.log"));
    // Two lines: the opening line and the one ERROR of `n`. Its WARNING goes to stderr but not to
    // this file, and the ERROR of `q` to neither. The check also guards the indexing below.
    ASSERT_EQ(log.size(), 2u) << readFile("/var/log/NodeErrors.log");
    EXPECT_TRUE(std::regex_match(log[0], std::regex(std::string("^") + DATE_RE +
                                                    ": ------------------------- CORVANE START ----------------------------$")))
        << log[0];
    // Unlike the opening line, a state line has no colon after its date.
    EXPECT_TRUE(std::regex_match(log[1], std::regex(std::string("^") + DATE_RE + " Node ERROR: N = port lost$"))) << log[1];
}

TEST_F(NodeTest, NodeErrorLogIsMovedAsidePastItsSize)
{
    makeAs<StateNode>(R"({"id":"n","type":"t","name":"N"})"); // opens the log
    const std::string payload(1000, 'x');
    // With its date a line takes about 1,035 bytes, so 600 lines come to some 620 KB. The checks
    // below need that to pass NODE_ERRORS_LOG_MAX exactly once; if the limit changes much, N must
    // change with it.
    const int N = 600;
    for (int i = 0; i < N; ++i)
        Node::logStateToFile("line " + std::to_string(i) + " " + payload);
    std::string old = readFile("/var/log/NodeErrors_1.log");
    std::string cur = readFile("/var/log/NodeErrors.log");
    EXPECT_GT(old.size(), size_t(Node::NODE_ERRORS_LOG_MAX));
    // The file may pass the limit by no more than one line, and 1100 is a little above the length
    // of a line.
    EXPECT_LT(old.size(), size_t(Node::NODE_ERRORS_LOG_MAX) + 1100);
    EXPECT_LT(cur.size(), size_t(Node::NODE_ERRORS_LOG_MAX));
    EXPECT_EQ(cur.find("CORVANE START"), std::string::npos) << "the new file has no opening line";
    EXPECT_NE(old.find("CORVANE START"), std::string::npos);
    // Nothing lost across the move, in order.
    std::vector<std::string> all = lines(old);
    for (const std::string& l : lines(cur))
        all.push_back(l);
    ASSERT_EQ(all.size(), size_t(N + 1));
    EXPECT_NE(all[1].find(" line 0 "), std::string::npos);
    // 599 is N - 1 written out; change it together with N.
    EXPECT_NE(all.back().find(" line 599 "), std::string::npos);
}

TEST_F(NodeTest, StateHandlerIsToldWhileFollowed)
{
    StateNode* n = makeAs<StateNode>(R"({"id":"n","type":"t","name":"N"})");
    n->expireWindow();
    std::vector<std::string> told;
    // The new reason must already be in force when the handler runs, and reading it from inside
    // the handler must not block.
    n->setStateChangeHandler([&](NodeBase::NodeState s, uint64_t date, const std::string& reason, const NodeID& red) {
        told.push_back(NodeBase::nodeStateName(s) + "/" + reason + "/" + red);
        EXPECT_EQ(n->getStateReason(), reason); // the handler may read the node back
        EXPECT_GT(date, 1600000000000u);
    });
    // No red ID has been set yet, so this change must not reach the handler; `told` then holds a
    // single entry.
    n->setState(NodeBase::WARNING, "not followed", false);
    n->setRedID("red1");
    n->setState(NodeBase::ERROR, "followed", false);
    EXPECT_EQ(told, std::vector<std::string>{"ERROR/followed/red1"});
    n->setStateChangeHandler(nullptr); // `told` goes out of scope
}

// Tells its followers of every state change by sending on its output.
class AnnouncingNode : public StateNode
{
public:
    using StateNode::StateNode;
    // Runs as part of the state change, so the send re-enters the node on the thread that changed
    // the state. The state goes out on output 0 as a 32-bit integer.
    void onStateChangedCb(NodeState state, const std::string&) override
    {
        m_nodeData[0]["state"] = int32_t(state);
        send(&m_nodeData[0], 0);
    }
};

// ---- Timeouts ------------------------------------------------------------------

class TimeoutTest : public NodeTest
{
protected:
    // Ticks every node until `cond` holds (at most 5 s).
    bool tickUntil(const std::function<bool()>& cond)
    {
        // Ticks before each check, so the condition is tested on fresh results and at least one
        // cycle runs even if it already holds.
        return eventually([&] {
            NodeBase::cycleTick();
            return cond();
        }, 5);
    }
    // Hands a message straight to the node's input, without a wire or a sending node. With
    // `withValues` false the message is empty, which still counts as traffic.
    static void sendTo(StateNode* n, uint8_t input, bool withValues = true)
    {
        NodeData msg;
        if (withValues)
            msg["v"] = 1.0f;
        n->onInputStore(&msg, input, 0);
    }
};

TEST_F(TimeoutTest, SilentInputGoesWarningAndDataRestoresThePreviousState)
{
    StateNode* n = makeAs<StateNode>(R"({"id":"n","type":"t","name":"N","inputTimeouts":[150]})");
    deploy();
    n->setState(NodeBase::OPERATIONAL, "fine", false);
    NodeBase::cycleTick(); // arms the deadlines
    ASSERT_TRUE(tickUntil([&] { return n->getState() == NodeBase::WARNING; }));
    // The reason holds a line per silent port, hence the newline at its end.
    EXPECT_EQ(n->getStateReason(), "Timeout port IN 0\n");
    sendTo(n, 0, false); // a message without values restarts the input too
    EXPECT_EQ(n->getState(), NodeBase::OPERATIONAL);
    EXPECT_EQ(n->getStateReason(), "fine");
    // It fires again once the input is silent again.
    ASSERT_TRUE(tickUntil([&] { return n->getState() == NodeBase::WARNING; }));
}

// Timeouts are whole milliseconds: a number beyond the 64-bit range, or one
// longer than the longest timeout, reads as the longest; a fraction is cut.
TEST_F(TimeoutTest, NumbersBeyondTheRangeReadAsTheLongestTimeout)
{
    StateNode* n = makeAs<StateNode>(R"({"id":"n","type":"t","name":"N",
        "inputTimeouts":[1e300,2.5e19,1e13,"99999999999999999999",-0.5,0.5,150.7,"200"]})");
    const uint64_t longest = Node::MAX_TIMEOUT_MS;
    // 2.5e19 is above 2^64 (about 1.8e19), while 1e13 fits in 64 bits but exceeds the longest
    // timeout; both read as the longest. -0.5 and 0.5 are cut to 0, 150.7 to 150, and the text
    // "200" is taken as a number.
    const uint64_t expected[] = {longest, longest, longest, longest, 0, 0, 150, 200};
    ASSERT_TRUE(n->tout().input);
    for (size_t i = 0; i < std::size(expected); ++i)
        EXPECT_EQ(n->tout().input[i].timeoutVal, expected[i]) << i;
}

// A kind may raise and end a timeout itself, on a port that has no timeout
// configured (the node then has no timeout table until that moment).
TEST_F(TimeoutTest, TimeoutRaisedOnANodeWithoutTimeouts)
{
    StateNode* n = makeAs<StateNode>(R"({"id":"n","type":"t","name":"N"})");
    deploy();
    n->setState(NodeBase::OPERATIONAL, "fine", false);
    // The first argument picks the side: false is an output, as the "OUT 7" in the reason shows.
    // The trigger has to create the table it counts in.
    n->onTimeoutTrigger(false, 7);
    EXPECT_EQ(n->getState(), NodeBase::WARNING);
    EXPECT_EQ(n->getStateReason(), "Timeout port OUT 7\n");
    EXPECT_EQ(n->tout().nbOutTout, 1);
    NodeBase::cycleTick(); // nothing configured: nothing more to watch
    n->onTimeoutExit(false, 7);
    EXPECT_EQ(n->getState(), NodeBase::OPERATIONAL);
    EXPECT_EQ(n->getStateReason(), "fine");
}

TEST_F(TimeoutTest, ErrorIsKeptThroughATimeout)
{
    StateNode* n = makeAs<StateNode>(R"({"id":"n","type":"t","name":"N","inputTimeouts":[100]})");
    deploy();
    n->setState(NodeBase::ERROR, "device fault", false);
    NodeBase::cycleTick();
    // Waits on the count of silent inputs, as the state gives no sign: ERROR outranks the WARNING
    // of a timeout and stays.
    ASSERT_TRUE(tickUntil([&] { return n->tout().nbInTout == 1; }));
    EXPECT_EQ(n->getState(), NodeBase::ERROR);
    sendTo(n, 0);
    EXPECT_EQ(n->tout().nbInTout, 0);
    EXPECT_EQ(n->getState(), NodeBase::ERROR);
    EXPECT_EQ(n->getStateReason(), "device fault");
}

TEST_F(TimeoutTest, StateComesBackOnlyWhenEveryPortHasData)
{
    StateNode* n = makeAs<StateNode>(
        R"({"id":"n","type":"t","name":"N","inputTimeouts":[100,0,100],"outputTimeouts":[100]})");
    deploy();
    n->setState(NodeBase::OPERATIONAL, "ok", false);
    NodeBase::cycleTick();
    // A timeout of 0 means none, so input 1 is not among the two silent inputs expected here. With
    // the output, three ports must get data before the state returns.
    ASSERT_TRUE(tickUntil([&] { return n->tout().nbInTout == 2 && n->tout().nbOutTout == 1; }));
    EXPECT_EQ(n->getState(), NodeBase::WARNING);
    // No tick runs from here to the end, so a port that has been served cannot time out again
    // between the checks.
    sendTo(n, 1); // no timeout on input 1
    sendTo(n, 0);
    EXPECT_EQ(n->getState(), NodeBase::WARNING);
    sendTo(n, 2);
    EXPECT_EQ(n->getState(), NodeBase::WARNING);
    n->out()["v"] = 2.0f;
    // Sending on an output ends its timeout, as receiving does for an input. This was the last
    // silent port, so the saved state and reason come back.
    n->send(&n->out(), 0);
    EXPECT_EQ(n->getState(), NodeBase::OPERATIONAL);
    EXPECT_EQ(n->getStateReason(), "ok");
}

TEST_F(TimeoutTest, OutputTimeoutReasonAndNoDeadlineBeforeTheFirstTick)
{
    StateNode* n = makeAs<StateNode>(R"({"id":"n","type":"t","name":"N","outputTimeouts":["100"]})");
    deploy();
    // Twice the timeout: had the deadline been counted from the deployment, the first tick would
    // already raise the WARNING.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    NodeBase::cycleTick(); // first entry: arms, never fires
    EXPECT_EQ(n->getState(), NodeBase::STARTED);
    ASSERT_TRUE(tickUntil([&] { return n->getState() == NodeBase::WARNING; }));
    EXPECT_EQ(n->getStateReason(), "Timeout port OUT 0\n");
}

TEST_F(TimeoutTest, StoppedNodeIsNotTicked)
{
    StateNode* n = makeAs<StateNode>(R"({"id":"n","type":"t","name":"N","inputTimeouts":[10]})");
    // Three ticks 20 ms apart would be ample for a timeout of 10 ms, but the node has not been
    // deployed and stays STOPPED.
    for (int i = 0; i < 3; ++i) {
        NodeBase::cycleTick();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(n->m_ticks.load(), 0);
    EXPECT_EQ(n->getState(), NodeBase::STOPPED);
    deploy();
    NodeBase::cycleTick();
    EXPECT_EQ(n->m_ticks.load(), 1);
}

TEST_F(TimeoutTest, TheCycleClockDrivesTimeouts)
{
    StateNode* n = makeAs<StateNode>(R"({"id":"n","type":"t","name":"N","inputTimeouts":[300]})");
    deploy();
    n->setState(NodeBase::OPERATIONAL, "", false);
    // The hooks are in place and the run flag is set before the clock thread is created, so its
    // cycles reach the nodes. At the end the thread is destroyed before the flag is cleared.
    NodeBase::installCycleHooks();
    EngineRunFlag::set(true);
    ThreadCycle::create();
    EXPECT_TRUE(eventually([&] { return n->getState() == NodeBase::WARNING; }, 10));
    EXPECT_GT(n->m_ticks.load(), 2);
    sendTo(n, 0);
    // The clock is still running, so this check has to come within 300 ms of the message, before
    // the input can time out again.
    EXPECT_EQ(n->getState(), NodeBase::OPERATIONAL);
    ThreadCycle::destroy();
    EngineRunFlag::set(false);
}

TEST_F(TimeoutTest, KindMaySendFromItsStateCallbackDuringATimeoutRestore)
{
    // The output timeout of 100 s cannot fire within this test. It is there so that each send has
    // an output deadline to renew in the timeout record.
    auto* n = makeAs<AnnouncingNode>(
        R"({"id":"n","type":"t","name":"N","inputTimeouts":[100],"outputTimeouts":[100000],"wires":[[{"node":"r","targetPort":0}]]})");
    RecordingNode* r = make(R"({"id":"r","type":"t","name":"R"})");
    deploy();
    n->setState(NodeBase::OPERATIONAL, "ok", false);
    NodeBase::cycleTick();
    ASSERT_TRUE(tickUntil([&] { return n->getState() == NodeBase::WARNING; }));
    // The restore runs under the timeout record's lock; the callback's send
    // takes it again on the same thread.
    std::thread feeder([&] { sendTo(n, 0); });
    // If the callback's send could not take the lock a second time on its thread, the feeder would
    // never end and the test would hang here.
    feeder.join();
    EXPECT_EQ(n->getState(), NodeBase::OPERATIONAL);
    EXPECT_EQ(n->getStateReason(), "ok");
    ASSERT_TRUE(r->waitCount(3)); // OPERATIONAL, WARNING, OPERATIONAL (at least)
    // The record is still usable: the input times out again.
    ASSERT_TRUE(tickUntil([&] { return n->getState() == NodeBase::WARNING; }));
}
