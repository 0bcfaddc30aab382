// Sending, wiring, channels, the bounded input queue and link nodes.
#include "NodeTestEnv.h"
#include "tests/common/support/StderrCapture.h"

#include <atomic>
#include <chrono>
#include <map>

using namespace nodetest;

namespace {

// A "link in"/"link out" node: handles messages on the sender's thread and
// passes them on.
class PassNode : public Node
{
public:
    explicit PassNode(const Json::Value& v) : Node(v) {}
    void onInput(const NodeData* msg, uint8_t, uint8_t) override
    {
        // Recorded before passing on, so once a message has reached the receiver behind this node,
        // its entries here are already complete. The vectors have no lock of their own.
        m_threads.push_back(std::this_thread::get_id());
        m_ptrs.push_back(msg);
        send(msg, 0);
    }
    std::vector<std::thread::id> m_threads;
    std::vector<const NodeData*> m_ptrs;
};

// One entry of a node's "wires" table. The outer array of that table has one element per output,
// the inner array one per wire.
std::string wire(const std::string& id, int port) { return "{\"node\":\"" + id + "\",\"targetPort\":" + std::to_string(port) + "}"; }

// The sender's buffer for that output is reused by successive calls, so a given sender must be
// driven by one thread at a time.
void sendSeq(RecordingNode* s, int seq, uint8_t output = 0)
{
    s->out(output)["seq"] = int32_t(seq);
    s->send(&s->out(output), output);
}

} // namespace

// 0, 1, ..., n - 1.
std::vector<int> upTo(int n)
{
    // With n = 0 the result is empty.
    std::vector<int> v(n);
    for (int i = 0; i < n; ++i)
        v[i] = i;
    return v;
}

// Adds a group of identically wired senders to the fixture, for the tests where several threads
// feed one receiver.
class SendersTest : public NodeTest
{
protected:
    // Nodes s0..s<n-1> (named S0..), each wired to input 0 of `target`.
    std::vector<RecordingNode*> makeSenders(int n, const std::string& target)
    {
        // The target is named by id and may be created later, as long as it exists when the wires
        // are connected.
        std::vector<RecordingNode*> out;
        for (int i = 0; i < n; ++i) {
            std::string k = std::to_string(i);
            out.push_back(make("{\"id\":\"s" + k + "\",\"type\":\"t\",\"name\":\"S" + k + "\",\"wires\":[[" + wire(target, 0) + "]]}"));
        }
        return out;
    }
};

TEST_F(NodeTest, FanOutDeliversEveryMessageOncePerWireInOrderWithTheSendersStamp)
{
    // r3 is wired twice into input 1: it gets two channels and each message twice.
    RecordingNode* s = make(R"({"id":"s","type":"t","name":"S","wires":[[)" + wire("r1", 0) + "," + wire("r2", 0) + "," +
                            wire("r3", 1) + "," + wire("r3", 1) + "]]}");
    RecordingNode* r1 = make(R"({"id":"r1","type":"t","name":"R1"})");
    RecordingNode* r2 = make(R"({"id":"r2","type":"t","name":"R2"})");
    RecordingNode* r3 = make(R"({"id":"r3","type":"t","name":"R3"})");
    deploy();

    // 200 stays clear of the queue's bound even for r3, which gets 2 * 200 = 400 messages, so a
    // slow receiver loses nothing.
    const int N = 200;
    std::vector<timespec> stamps;
    for (int i = 0; i < N; ++i) {
        sendSeq(s, i);
        timespec ts;
        // Read before the next send, because the same buffer carries the next message and its
        // stamp.
        s->out().getTimeStamp(&ts);
        stamps.push_back(ts);
    }
    struct Expect {
        RecordingNode* node;
        size_t perChannel;
        std::vector<uint8_t> channels;
    };
    // The expected total is messages per channel times channels: 200 for r1 and r2, 400 for r3.
    for (const Expect& e : {Expect{r1, N, {0}}, Expect{r2, N, {0}}, Expect{r3, N, {0, 1}}}) {
        SCOPED_TRACE(e.node->getName());
        ASSERT_TRUE(e.node->waitCount(e.perChannel * e.channels.size()));
        std::map<uint8_t, std::vector<int>> seqByChannel;
        for (const Received& r : e.node->received()) {
            EXPECT_NE(r.ptr, &s->out()) << "the receiver works on its own copy";
            EXPECT_NE(r.thread, std::this_thread::get_id());
            EXPECT_EQ(r.input, e.node == r3 ? 1 : 0);
            // Fatal on purpose: seq is used as an index into stamps right below.
            ASSERT_GE(r.seq, 0);
            EXPECT_EQ(r.stamp.tv_sec, stamps[r.seq].tv_sec);
            EXPECT_EQ(r.stamp.tv_nsec, stamps[r.seq].tv_nsec);
            // Split by channel because the messages of r3's two wires are mixed in one list, and
            // the order is checked within a wire.
            seqByChannel[r.channel].push_back(r.seq);
        }
        ASSERT_EQ(seqByChannel.size(), e.channels.size());
        for (uint8_t ch : e.channels)
            EXPECT_EQ(seqByChannel[ch], upTo(N)) << "channel " << int(ch);
    }
    // Nothing more arrives later.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A late duplicate would push the count above N, which the earlier wait for a minimum could
    // not show.
    EXPECT_EQ(r1->count(), size_t(N));
}

TEST_F(NodeTest, WiresIntoOneInputGetTheirOwnChannelsInLinkingOrder)
{
    RecordingNode* a = make(R"({"id":"a","type":"t","name":"A","wires":[[)" + wire("r", 0) + "]]}");
    RecordingNode* b = make(R"({"id":"b","type":"t","name":"B","wires":[[)" + wire("r", 0) + "]]}");
    RecordingNode* r = make(R"({"id":"r","type":"t","name":"R"})");
    // Connected by hand, a before b, because the order of these two calls decides the channels:
    // a's wire gets 0 and b's gets 1.
    ASSERT_TRUE(a->connect());
    ASSERT_TRUE(b->connect());
    NodeBase::start();
    sendSeq(a, 1);
    sendSeq(b, 2);
    ASSERT_TRUE(r->waitCount(2));
    // The sequence number tells which sender a message came from: 1 is from a, 2 from b.
    for (const Received& rec : r->received())
        EXPECT_EQ(rec.channel, rec.seq == 1 ? 0 : 1);
    // The counter of an input is 8 bits: the 257th wire gets channel 0 again.
    RecordingNode* c = make(R"({"id":"c","type":"t","name":"C"})");
    for (int i = 0; i < 256; ++i)
        c->reserveChannel(3);
    // The 256 calls above took channels 0 to 255, so the counter has wrapped round to 0.
    EXPECT_EQ(c->reserveChannel(3), 0);
    // Another input counts for itself and starts at 0, whatever input 3 has used up.
    EXPECT_EQ(c->reserveChannel(4), 0);
}

TEST_F(NodeTest, FullQueueDropsTheOldestMessagesAndLogsEachLoss)
{
    RecordingNode* s = make(R"({"id":"s","type":"t","name":"S","wires":[[)" + wire("r", 0) + "]]}");
    RecordingNode* r = make(R"({"id":"r","type":"t","name":"R"})");
    deploy();
    // Holding the handler keeps the input thread from draining the queue, which makes the number
    // of losses exact.
    r->hold();
    sendSeq(s, 0);
    // Without this wait message 0 could still be queued when the burst starts. It would then be
    // dropped as the oldest, and the counts below would be off.
    ASSERT_TRUE(r->waitEntered()); // message 0 is being handled, the queue is empty

    // The counter is static and shared by all receivers in the process, so only its growth during
    // this test means anything.
    uint32_t overflowBefore = ThreadInputData::getInputOverflow();
    testsupport::StderrCapture capture;
    for (int i = 1; i <= 600; ++i)
        sendSeq(s, i);
    capture.restore();
    // 600 messages go into a queue that holds 512, so 600 - 512 = 88 are lost, namely numbers 1 to
    // 88.
    EXPECT_EQ(ThreadInputData::getInputOverflow() - overflowBefore, 88u);
    EXPECT_EQ(r->getInputThread()->pending(), ThreadInputData::m_FIFO_MAX_SIZE);
    EXPECT_NE(capture.text().find("R: Input FIFO full, oldest msg lost"), std::string::npos);

    r->release();
    // The 512 queued messages plus message 0, which was already being handled.
    ASSERT_TRUE(r->waitCount(513));
    std::vector<int> seqs;
    for (const Received& rec : r->received())
        seqs.push_back(rec.seq);
    // Message 0 had left the queue before the overflow and survives. After it come 89 to 600,
    // which are the 512 newest.
    std::vector<int> expected{0};
    for (int i = 89; i <= 600; ++i)
        expected.push_back(i);
    EXPECT_EQ(seqs, expected);
}

TEST_F(NodeTest, OnlyRunningNodesReceive)
{
    struct Case {
        const char* what;
        std::function<void(RecordingNode*)> prepare;
        bool delivered;
    };
    // The last argument of setState freezes the state. A warning or a plain error still lets
    // messages in, while a frozen error blocks them just as a stop does.
    const std::vector<Case> cases = {
        {"started", [](RecordingNode*) {}, true},
        {"warning", [](RecordingNode* n) { n->setState(NodeBase::WARNING, "w", false); }, true},
        {"error", [](RecordingNode* n) { n->setState(NodeBase::ERROR, "e", false); }, true},
        {"frozen error", [](RecordingNode* n) { n->setState(NodeBase::ERROR, "e", true); }, false},
        {"stopped", [](RecordingNode* n) { n->setState(NodeBase::STOPPED, "", false); }, false},
    };
    std::string wires;
    // All receivers hang on the same output, so one send tests every state with the same message.
    for (size_t i = 0; i < cases.size(); ++i)
        wires += (i ? "," : "") + wire("r" + std::to_string(i), 0);
    RecordingNode* s = make(R"({"id":"s","type":"t","name":"S","wires":[[)" + wires + "]]}");
    std::vector<RecordingNode*> receivers;
    for (size_t i = 0; i < cases.size(); ++i)
        receivers.push_back(make("{\"id\":\"r" + std::to_string(i) + "\",\"type\":\"t\",\"name\":\"R" + std::to_string(i) + "\"}"));
    RecordingNode* stateless = make(R"({"id":"x","type":"t","name":"X","hasNoState":false})");
    deploy();
    // The states are changed after deploy, since that is what starts the nodes and the first case
    // relies on it.
    for (size_t i = 0; i < cases.size(); ++i)
        cases[i].prepare(receivers[i]);
    sendSeq(s, 7);
    ASSERT_TRUE(stateless->connect());
    // No wire leads to this node, so the message is handed to its input directly.
    stateless->onInputStore(&s->out(), 0, 0);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        // Waiting makes sense just for the receivers that should get something. The others share
        // the single pause below, after which the exact counts are compared.
        if (cases[i].delivered) {
            EXPECT_TRUE(receivers[i]->waitCount(1));
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(receivers[i]->count(), cases[i].delivered ? 1u : 0u) << cases[i].what;
    EXPECT_EQ(stateless->count(), 0u) << "a node without state never runs";
}

TEST_F(NodeTest, LinkNodesHandleTheSendersBufferOnTheSendersThread)
{
    RecordingNode* s = make(R"({"id":"s","type":"t","name":"S","wires":[[)" + wire("li", 0) + "]]}");
    auto* linkIn = makeAs<PassNode>(R"({"id":"li","type":"link in","name":"LI","wires":[[)" + wire("lo", 0) + "]]}");
    auto* linkOut = makeAs<PassNode>(R"({"id":"lo","type":"link out","name":"LO","wires":[[)" + wire("r", 0) + "]]}");
    RecordingNode* r = make(R"({"id":"r","type":"t","name":"R"})");
    // Without an input thread there is no queue to hand over to, which is why the handler has to
    // run inside the caller's send.
    EXPECT_EQ(linkIn->getInputThread(), nullptr);
    EXPECT_EQ(linkOut->getInputThread(), nullptr);
    deploy();

    sendSeq(s, 5);
    // Both link nodes ran before send returned, on this thread, with the sender's buffer.
    ASSERT_EQ(linkIn->m_threads.size(), 1u);
    // Fatal, together with the check above, because the first elements are read next.
    ASSERT_EQ(linkOut->m_threads.size(), 1u);
    EXPECT_EQ(linkIn->m_threads[0], std::this_thread::get_id());
    EXPECT_EQ(linkOut->m_threads[0], std::this_thread::get_id());
    // The same address at both link nodes means that the message went through the chain without
    // being copied.
    EXPECT_EQ(linkIn->m_ptrs[0], &s->out());
    EXPECT_EQ(linkOut->m_ptrs[0], &s->out());
    // The final receiver is an ordinary node with its own thread, so unlike the link nodes it may
    // not have run yet and must be waited for.
    ASSERT_TRUE(r->waitCount(1));
    EXPECT_EQ(r->received()[0].seq, 5);
    EXPECT_NE(r->received()[0].ptr, &s->out());
}

TEST_F(NodeTest, SlowOnInputIsReportedAboveTheThreshold)
{
    struct Case {
        const char* threshold; // null: unset (10 ms)
        bool reported;
    };
    // The same delay is judged against both thresholds: 15 ms is above the default of 10 ms and
    // below 1000 ms.
    for (const Case& c : {Case{nullptr, true}, Case{"1000", false}}) {
        SCOPED_TRACE(c.threshold ? c.threshold : "default");
        if (c.threshold)
            setenv("TOO_LONG_THREASHOLD", c.threshold, 1);
        else
            unsetenv("TOO_LONG_THREASHOLD");
        // Both rounds create their nodes within one test, so the ids must differ for the wires to
        // find the right receiver.
        std::string id = c.threshold ? "slow2" : "slow1";
        RecordingNode* s = make("{\"id\":\"s" + id + "\",\"type\":\"t\",\"name\":\"S" + id + "\",\"wires\":[[" + wire(id, 0) + "]]}");
        RecordingNode* r = make("{\"id\":\"" + id + "\",\"type\":\"t\",\"name\":\"" + id + "\"}");
        // Long enough to exceed the default threshold without slowing the test down.
        r->m_sleepMs = 15;
        // Connected and started one by one, not through deploy, because just this round's pair is
        // concerned.
        ASSERT_TRUE(s->connect());
        s->onStart();
        r->onStart();
        testsupport::StderrCapture capture;
        sendSeq(s, 1);
        ASSERT_TRUE(r->waitCount(1));
        // The report follows onInput; stopping joins the thread.
        r->onStop();
        capture.restore();
        std::string log = capture.text();
        // The receiver's name equals its id, so the id can be searched for in the log. The
        // comparison with the expected flag also fails when a report appears that should not.
        EXPECT_EQ(log.find("Warning, too long onInput call for node " + id + " : ") != std::string::npos, c.reported) << log;
        if (c.reported) {
            EXPECT_NE(log.find(" msecs"), std::string::npos);
        }
    }
    // The environment belongs to the whole process, and a leftover value would change the
    // threshold for later tests.
    unsetenv("TOO_LONG_THREASHOLD");
}

TEST_F(NodeTest, StopLeavesQueuedMessagesUnhandled)
{
    RecordingNode* s = make(R"({"id":"s","type":"t","name":"S","wires":[[)" + wire("r", 0) + "]]}");
    RecordingNode* r = make(R"({"id":"r","type":"t","name":"R"})");
    deploy();
    r->hold();
    sendSeq(s, 0);
    // Message 0 must be inside the handler before the others are sent, so that exactly those ten
    // are left in the queue.
    ASSERT_TRUE(r->waitEntered());
    for (int i = 1; i <= 10; ++i)
        sendSeq(s, i);
    // Fetched before the stop begins, so that the other thread's progress can be watched through
    // it.
    ThreadInputData* input = r->getInputThread();
    // onStop joins the input thread, which is stuck in the held handler. Called from here it would
    // block before release could be reached.
    std::thread stopper([r] { r->onStop(); });
    // The stop is under way (the thread then joins on the held message).
    const bool stopping = testsupport::waitFor([&] { return input->isStopped(); });
    // Done whatever the wait returned: without it neither the input thread nor the stopper could
    // finish.
    r->release();
    stopper.join();
    // Asserted after the join, because a fatal failure returns at once and destroying a thread
    // that is still joinable terminates the program.
    ASSERT_TRUE(stopping);
    sendSeq(s, 11); // dropped: the node is stopped
    // Just message 0 was handled. Messages 1 to 10 were still queued at the stop, and 11 came
    // after it.
    EXPECT_EQ(r->count(), 1u);
    EXPECT_EQ(r->getState(), NodeBase::STOPPED);
}

TEST_F(NodeTest, SendsThatDeliverNothing)
{
    // Output 0 has one wire, output 1 exists but has none.
    RecordingNode* s = make(R"({"id":"s","type":"t","name":"S","wires":[[)" + wire("r", 0) + "],[]]}");
    RecordingNode* r = make(R"({"id":"r","type":"t","name":"R"})");
    deploy();
    ASSERT_EQ(s->getNbOutputs(), 2);
    s->send(&s->out(), 1); // output without wires
    s->send(&s->out(), 3); // beyond the outputs
    // This flag is global to the application. It is cleared again right after the send, so that
    // the next case fails to deliver for its own reason and later tests are not affected.
    Application::setEnd(true);
    sendSeq(s, 1); // the application is ending
    Application::setEnd(false);
    // Emptied while output 0 is still wired and the receiver is running, so the missing values are
    // the one thing that can hold this send back.
    s->out().clear();
    s->send(&s->out(), 0); // no values
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // One check covers all four sends, as none of them may arrive.
    EXPECT_EQ(r->count(), 0u);
}

TEST_F(NodeTest, WiringErrorsFailTheConnection)
{
    // Two empty wire lists still declare two outputs, so the valid indices are 0 and 1.
    RecordingNode* two = make(R"({"id":"two","type":"t","name":"Two","wires":[[],[]]})");
    RecordingNode* r = make(R"({"id":"r","type":"t","name":"R"})");
    RecordingNode* dangling = make(R"({"id":"d","type":"t","name":"D","wires":[[)" + wire("nowhere", 0) + "]]}");
    RecordingNode* lost = make(R"({"id":"l","type":"t","name":"L","z":"nopage"})");

    struct Case {
        const char* what;
        // Returns whether linking or connecting succeeded; each case must give false and log its
        // own line.
        std::function<bool()> act;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"link beyond outputs", [&] { return two->link(2, r, 0); },
         "ERROR, unable to link Two (t, id two) at index 2, wire table as only 2 entries"},
        {"missing target", [&] { return dangling->connect(); }, "ERROR , wire ID nowhere of D (t, id d) not found"},
        {"missing flow", [&] { return lost->connect(); }, "ERROR, flow nopage of L (t, id l) not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::StderrCapture capture;
        EXPECT_FALSE(c.act());
        capture.restore();
        EXPECT_NE(capture.text().find(c.line), std::string::npos) << capture.text();
    }
    // The same target at the last valid index works, so the first case failed because of the index
    // alone.
    EXPECT_TRUE(two->link(1, r, 0));
}

TEST_F(SendersTest, SeveralSendersIntoOneReceiverDeliverEveryMessageOnceInOrderPerWire)
{
    const int SENDERS = 4, PER_SENDER = 3000;
    std::vector<RecordingNode*> senders = makeSenders(SENDERS, "r");
    RecordingNode* r = make(R"({"id":"r","type":"t","name":"R"})");
    deploy();
    uint32_t overflowBefore = ThreadInputData::getInputOverflow();
    std::vector<std::thread> threads;
    // The sender is captured by value because the loop variable changes with each turn while the
    // threads are running.
    for (RecordingNode* s : senders)
        threads.emplace_back([s, r] {
            // The check and the send are separate steps, so all four threads may pass at a count
            // of 256 and bring it to about 260, still well under the bound of 512.
            for (int i = 0; i < PER_SENDER; ++i) {
                // Stay well below the queue's bound so that nothing is dropped.
                while (r->getInputThread()->pending() > 256)
                    std::this_thread::yield();
                sendSeq(s, i);
            }
        });
    for (std::thread& t : threads)
        t.join();
    ASSERT_TRUE(r->waitCount(size_t(SENDERS * PER_SENDER)));
    // Gives a surplus message time to show up before the list is compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ThreadInputData::getInputOverflow(), overflowBefore);
    // The senders use the same sequence numbers, so the channel is what tells their messages
    // apart. Each wire has its own.
    std::map<uint8_t, std::vector<int>> seqByChannel;
    for (const Received& rec : r->received())
        seqByChannel[rec.channel].push_back(rec.seq);
    ASSERT_EQ(seqByChannel.size(), size_t(SENDERS));
    // Comparing whole lists catches a lost, repeated or reordered message alike.
    for (auto& entry : seqByChannel)
        EXPECT_EQ(entry.second, upTo(PER_SENDER)) << "channel " << int(entry.first);
}

TEST_F(SendersTest, ConcurrentOverflowKeepsTheNewestMessages)
{
    const int SENDERS = 4, PER_SENDER = 500;
    std::vector<RecordingNode*> senders = makeSenders(SENDERS, "r");
    RecordingNode* r = make(R"({"id":"r","type":"t","name":"R"})");
    deploy();
    r->hold();
    // A message to occupy the handler. Its number is outside the range sent later, which starts at
    // 0.
    sendSeq(senders[0], -5);
    ASSERT_TRUE(r->waitEntered());
    uint32_t overflowBefore = ThreadInputData::getInputOverflow();
    testsupport::StderrCapture capture;
    std::vector<std::thread> threads;
    for (RecordingNode* s : senders)
        threads.emplace_back([s] {
            for (int i = 0; i < PER_SENDER; ++i)
                sendSeq(s, i);
        });
    for (std::thread& t : threads)
        t.join();
    capture.restore();
    const size_t kept = ThreadInputData::m_FIFO_MAX_SIZE;
    // 4 * 500 = 2000 messages go into a queue of 512, so 1488 are lost however the threads
    // interleave.
    EXPECT_EQ(ThreadInputData::getInputOverflow() - overflowBefore, SENDERS * PER_SENDER - kept);
    r->release();
    ASSERT_TRUE(r->waitCount(kept + 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<Received> got = r->received();
    ASSERT_EQ(got.size(), kept + 1);
    // What is kept is, per sender, an unbroken run ending with its last message.
    std::map<uint8_t, std::vector<int>> seqByChannel;
    // Starts at 1 to skip the held message, which was taken out before the overflow and is not
    // part of any run.
    for (size_t i = 1; i < got.size(); ++i)
        seqByChannel[got[i].channel].push_back(got[i].seq);
    // The number of channels is not checked: a sender that finishes early may have had all of its
    // messages pushed out by the others.
    for (auto& entry : seqByChannel) {
        const std::vector<int>& seqs = entry.second;
        EXPECT_EQ(seqs.back(), PER_SENDER - 1) << "channel " << int(entry.first);
        // Dropping from the old end can shorten a sender's run only at its start, so a gap inside
        // it would mean that a newer message was lost before an older one.
        for (size_t i = 1; i < seqs.size(); ++i)
            EXPECT_EQ(seqs[i], seqs[i - 1] + 1) << "channel " << int(entry.first);
    }
}

TEST_F(NodeTest, LinkNodeSharedBySeveralSenderThreads)
{
    // Each sender forwards from its own onInput (holding its node mutex) into
    // one "link in", which passes on under its own node mutex.
    const int SENDERS = 3, PER_SENDER = 300;
    // The chain is feed, sender, link, receiver. Each feed drives its own sender, so that the
    // senders' handlers run on different input threads and meet in the link node.
    std::vector<RecordingNode*> feeds, senders;
    for (int i = 0; i < SENDERS; ++i) {
        std::string k = std::to_string(i);
        feeds.push_back(make("{\"id\":\"f" + k + "\",\"type\":\"t\",\"name\":\"F" + k + "\",\"wires\":[[" + wire("s" + k, 0) + "]]}"));
        senders.push_back(make("{\"id\":\"s" + k + "\",\"type\":\"t\",\"name\":\"S" + k + "\",\"wires\":[[" + wire("li", 0) + "]]}"));
        senders.back()->m_forward = true;
        // Filled in before deploy, while no input thread is using the buffer yet.
        senders.back()->out()["src"] = int32_t(i);
        senders.back()->out()["seq"] = int32_t(0);
    }
    auto* link = makeAs<PassNode>(R"({"id":"li","type":"link in","name":"LI","wires":[[)" + wire("r", 0) + "]]}");
    RecordingNode* r = make(R"({"id":"r","type":"t","name":"R"})");
    deploy();
    // The senders' onInput forwards their own buffer: give it the sequence
    // number of the message just received.
    std::vector<std::thread> threads;
    // Counts messages entering any of the three chains; compared with the receiver's count it
    // gives the number still on their way.
    std::atomic<size_t> sent{0};
    for (int i = 0; i < SENDERS; ++i)
        threads.emplace_back([&, i] {
            for (int n = 0; n < PER_SENDER; ++n) {
                // Keep the chain's queues from overflowing: bound what is on
                // its way anywhere along it (feed, sender or receiver queue),
                // as the input threads may start or run late.
                for (size_t got = r->count(); sent.load() - got > 150; got = r->count())
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                // Counted before the send, so the difference above cannot go below zero and wrap.
                // Three threads passing the check together bring it to 153 at most.
                ++sent;
                sendSeq(feeds[i], n);
            }
        });
    for (std::thread& t : threads)
        t.join();
    ASSERT_TRUE(r->waitCount(size_t(SENDERS * PER_SENDER)));
    // The link node records a message before passing it on, so with all 900 at the receiver its
    // list is complete and no longer changing.
    EXPECT_EQ(link->m_threads.size(), size_t(SENDERS * PER_SENDER));
    for (const std::thread::id& t : link->m_threads)
        EXPECT_NE(t, std::this_thread::get_id()) << "the link ran on the senders' input threads";
}

namespace {

// A receiver that writes into the message it was handed (its own copy) and
// records what it read before and after.
class RewritingNode : public Node
{
public:
    // Two ways to get at a writable value, by key and by iterator, since a copy must be separate
    // from the others whichever is used. None is the reader that must notice nothing.
    enum class Write { Lookup, Iteration, None };
    explicit RewritingNode(const Json::Value& v) : Node(v) {}

    void onInput(const NodeData* msg, uint8_t, uint8_t channel) override
    {
        // Filled in locally without the lock and published at the end.
        Seen seen;
        seen.channel = channel;
        seen.seq = msg->get("seq").asInteger();
        // The sender wrote v<k> = seq * 100 + k before each send.
        seen.consistent = true;
        // Once one value differs the result stays false. For seq 3 the values must run from 300 to
        // 311; a buffer refilled too early would mix in those of another seq.
        for (int k = 0; k < VALUES; ++k)
            seen.consistent = seen.consistent && msg->get("v" + std::to_string(k)).asInteger() == seen.seq * 100 + k;
        // The handler gets a const pointer although the message is the receiver's own, so the cast
        // is needed in order to write to it.
        NodeData* mine = const_cast<NodeData*>(msg);
        // Leaves v1 alone on purpose, so that reading it later shows that changing some values did
        // not disturb the rest.
        if (m_write == Write::Lookup) {
            (*mine)["seq"] = int32_t(m_mark);
            (*mine)["v0"] = int32_t(m_mark);
        } else if (m_write == Write::Iteration) {
            // Overwrites whatever the message holds, v1 included.
            for (auto& entry : *mine)
                *entry.second = int32_t(m_mark);
        }
        if (m_rendezvous)
            m_rendezvous(); // let the other receivers write theirs first
        // Read through the original pointer after the meeting, when a write by another receiver
        // into shared storage would be visible.
        seen.seqAfter = msg->get("seq").asInteger();
        seen.v0After = msg->get("v0").asInteger();
        seen.v1After = msg->get("v1").asInteger();
        // Taken only now, because holding it during the meeting would block count() and seen() for
        // the test's thread.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_seen.push_back(seen);
    }

    struct Seen {
        uint8_t channel = 0;
        int seq = 0;
        bool consistent = false;
        int seqAfter = 0, v0After = 0, v1After = 0;
    };
    // Returns a copy, so the caller can walk through it while messages are still arriving.
    std::vector<Seen> seen()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen.size();
    }

    // Shared by fill and the check in onInput, which must agree on the number of values.
    static constexpr int VALUES = 12;
    // This and the next two are read by the input thread without the lock, so they must be set
    // before the node is started.
    Write m_write = Write::None;
    int m_mark = 0;
    std::function<void()> m_rendezvous;

private:
    std::mutex m_mutex;
    std::vector<Seen> m_seen;
};

// Overwrites the values of the previous message in place. Seq 3 gives v0 = 300 up to v11 = 311.
void fill(RecordingNode* s, int seq)
{
    for (int k = 0; k < RewritingNode::VALUES; ++k)
        s->out()["v" + std::to_string(k)] = int32_t(seq * 100 + k);
    s->out()["seq"] = int32_t(seq);
}

} // namespace

TEST_F(NodeTest, ReceiversOfOneMessageEachChangeTheirOwnCopy)
{
    RecordingNode* s = make(R"({"id":"s","type":"t","name":"S","wires":[[)" + wire("a", 0) + "," + wire("b", 0) + "," +
                            wire("c", 0) + "]]}");
    auto* a = makeAs<RewritingNode>(R"({"id":"a","type":"t","name":"A"})");
    auto* b = makeAs<RewritingNode>(R"({"id":"b","type":"t","name":"B"})");
    auto* c = makeAs<RewritingNode>(R"({"id":"c","type":"t","name":"C"})");
    a->m_write = RewritingNode::Write::Lookup;
    a->m_mark = -1;
    b->m_write = RewritingNode::Write::Iteration;
    b->m_mark = -2;
    // Each of the three reads its copy again only once all three have
    // written (or, for c, not written) theirs.
    std::atomic<int> written{0};
    std::atomic<int> round{0};
    // Each message brings three arrivals, so message 4 waits for a total of 3 * 5 = 15. The
    // arrival that reaches the target moves the round on.
    auto meet = [&] {
        int target = 3 * (round.load() + 1);
        if (written.fetch_add(1) + 1 == target)
            ++round;
        testsupport::waitFor([&] { return written.load() >= target; }, 10000);
    };
    // The three nodes share one meeting and its counters, which outlive the lambda's uses because
    // they are locals of the test.
    for (RewritingNode* n : {a, b, c})
        n->m_rendezvous = meet;
    deploy();

    const int N = 20;
    for (int i = 0; i < N; ++i) {
        fill(s, i);
        s->send(&s->out(), 0);
        // The next message must wait until all three have recorded this one. By then the round has
        // moved on, and no receiver can work out its target from the old one.
        ASSERT_TRUE(eventually([&] { return a->count() > size_t(i) && b->count() > size_t(i) && c->count() > size_t(i); }));
    }
    struct Expect {
        RewritingNode* node;
        int seqAfter, v0After, v1After; // -9: what was sent
    };
    // The marks -1 and -2 and the sent values, which start at 0, leave -9 free to mean
    // "unchanged". Node a keeps v1 because it writes just seq and v0.
    for (const Expect& e : {Expect{a, -1, -1, -9}, Expect{b, -2, -2, -2}, Expect{c, -9, -9, -9}}) {
        SCOPED_TRACE(e.node->getName());
        std::vector<RewritingNode::Seen> seen = e.node->seen();
        ASSERT_EQ(seen.size(), size_t(N));
        for (int i = 0; i < N; ++i) {
            EXPECT_EQ(seen[i].seq, i);
            EXPECT_TRUE(seen[i].consistent) << "message " << i << " arrived as sent";
            // For message 7, a must read back -1, -1 and 701, b three times -2, and c the sent 7,
            // 700 and 701.
            EXPECT_EQ(seen[i].seqAfter, e.seqAfter == -9 ? i : e.seqAfter);
            EXPECT_EQ(seen[i].v0After, e.v0After == -9 ? i * 100 : e.v0After);
            EXPECT_EQ(seen[i].v1After, e.v1After == -9 ? i * 100 + 1 : e.v1After);
        }
    }
    // The sender's buffer is untouched by what the receivers wrote.
    EXPECT_EQ(s->out().get("seq").asInteger(), N - 1);
    // The last message was number 19, so v0 is still 1900 and not one of the marks.
    EXPECT_EQ(s->out().get("v0").asInteger(), (N - 1) * 100);
}

TEST_F(SendersTest, FourSendersIntoReceiversThatRewriteTheirMessages)
{
    // Four sender threads write and send their buffers as fast as the
    // receivers keep up; two receivers of every message rewrite their copies
    // while the senders refill their buffers. Each copy must hold exactly
    // what its sender wrote before that send.
    const int SENDERS = 4, PER_SENDER = 1500;
    // Built here and not with makeSenders, because each output needs two wires, one to each
    // receiver.
    std::vector<RecordingNode*> senders;
    for (int i = 0; i < SENDERS; ++i) {
        std::string k = std::to_string(i);
        senders.push_back(make("{\"id\":\"s" + k + "\",\"type\":\"t\",\"name\":\"S" + k + "\",\"wires\":[[" + wire("r", 0) +
                               "," + wire("w", 0) + "]]}"));
    }
    auto* r = makeAs<RewritingNode>(R"({"id":"r","type":"t","name":"R"})");
    auto* w = makeAs<RewritingNode>(R"({"id":"w","type":"t","name":"W"})");
    // The receivers write in different ways, so both kinds of access run while the senders are
    // refilling their buffers.
    r->m_write = RewritingNode::Write::Lookup;
    r->m_mark = -1;
    w->m_write = RewritingNode::Write::Iteration;
    w->m_mark = -2;
    deploy();
    uint32_t overflowBefore = ThreadInputData::getInputOverflow();
    std::atomic<size_t> sent{0};
    std::vector<std::thread> threads;
    // The sender is captured by value because the loop variable moves on. The rest may be
    // references, as the threads are joined before those locals go away.
    for (RecordingNode* s : senders)
        threads.emplace_back([&, s] {
            for (int i = 0; i < PER_SENDER; ++i) {
                // Stay well below the queue's bound so that nothing is dropped.
                while (sent.load() - std::min(r->count(), w->count()) > 256)
                    std::this_thread::yield();
                // Refilling starts right after the previous send, possibly before the receivers
                // have looked at that message. This is what puts the copies to the test.
                fill(s, i);
                s->send(&s->out(), 0);
                // Counted after the send, so a fast receiver can be ahead of it for a moment. The
                // unsigned difference then wraps to a huge value and the loop above just yields
                // once more.
                ++sent;
            }
        });
    for (std::thread& t : threads)
        t.join();
    const size_t total = size_t(SENDERS * PER_SENDER);
    // The slower receiver decides, since both get all 4 * 1500 = 6000 messages.
    ASSERT_TRUE(eventually([&] { return r->count() >= total && w->count() >= total; }, 60));
    EXPECT_EQ(ThreadInputData::getInputOverflow(), overflowBefore);
    for (RewritingNode* n : {r, w}) {
        SCOPED_TRACE(n->getName());
        std::map<uint8_t, std::vector<int>> seqByChannel;
        for (const RewritingNode::Seen& seen : n->seen()) {
            // Fatal, so that one broken copy does not flood the output with thousands of follow-up
            // failures.
            ASSERT_TRUE(seen.consistent) << "message " << seen.seq << " of channel " << int(seen.channel);
            // Both ways of writing set seq and v0, so the same two checks fit either node. v1 is
            // left out because r does not write it.
            EXPECT_EQ(seen.seqAfter, n->m_mark);
            EXPECT_EQ(seen.v0After, n->m_mark);
            seqByChannel[seen.channel].push_back(seen.seq);
        }
        ASSERT_EQ(seqByChannel.size(), size_t(SENDERS));
        // The original seq was saved before the rewrite, so the order within each wire can still
        // be checked.
        for (auto& entry : seqByChannel)
            EXPECT_EQ(entry.second, upTo(PER_SENDER)) << "channel " << int(entry.first);
    }
}
