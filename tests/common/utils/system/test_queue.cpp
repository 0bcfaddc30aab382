/*
 * Exercises Queue on real system message queues, from naming and error reports to blocking,
 * priorities, load and timed waits. The constructor takes a name, a capacity in messages, a
 * message size and two flags that make receiving and sending non-blocking. Names get the process
 * id appended, so parallel runs of the program stay apart, and the tests use different names.
 * Destroying a Queue removes its name. Results from threads are read through an atomic or after a
 * join.
 */
#include "Application.h"
#include "utils/system/Queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string withPid(const std::string& name) { return name + "-" + std::to_string(getpid()); }

} // namespace

TEST(Queue, NameNormalisation)
{
    const std::pair<const char*, const char*> cases[] = {
        {"/PEON_QUEUE", "/PEON_QUEUE"}, {"SERIAL/A", "/SERIAL-A"}, {"a/b/c", "/a-b-c"},
        {"/x/y", "/x-y"},               {"", "/"},                 {"//x", "/-x"},
    };
    for (auto& c : cases)
        EXPECT_EQ(Queue::formatName(c.first), c.second) << c.first;

    testing::internal::CaptureStderr();
    Queue q("SERIAL/A", 4, 8, true, true);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(q.getName(), withPid("/SERIAL-A").c_str());
    EXPECT_NE(log.find("QUEUE " + withPid("/SERIAL-A") + " ready."), std::string::npos) << log;
}

// Long names (a node's free-text name before its identifier) keep apart
// even when they differ only past the system's limit; the name of one queue
// stays the same from one object to the next.
TEST(Queue, LongNamesThatDifferOnlyAtTheirEndKeepApart)
{
    // The shared part is 56 characters long and the ends add 16, so the names differ from the 58th
    // character on.
    const std::string base = "/TAVIX_QUEUE_HS_" + std::string(40, 'N');
    Queue a(base + "-1a2b3c4d.5e6f7a", 4, 8, true, true);
    Queue b(base + "-9f8e7d6c.5b4a39", 4, 8, true, true);
    EXPECT_LE(strlen(a.getName()), Queue::NAME_MAX_LEN);
    EXPECT_STRNE(a.getName(), b.getName());
    EXPECT_EQ(Queue::systemName(base + "-1a2b3c4d.5e6f7a"), a.getName());
    const std::string name = a.getName();
    // The process id must survive the shortening: for id 1234 the last five characters have to be
    // -1234.
    EXPECT_EQ(name.compare(name.size() - std::to_string(getpid()).size() - 1, std::string::npos, withPid("")), 0)
        << name;
    int v = 42, out = 0;
    ASSERT_TRUE(a.send(&v, sizeof v, 0));
    char buf[8];
    EXPECT_FALSE(b.recv(buf, sizeof buf)) << "b is a queue of its own";
    // A second object of the same name opens the same queue and finds the message a sent, so
    // opening does not empty it.
    Queue again(base + "-1a2b3c4d.5e6f7a", 4, 8, true, true);
    ASSERT_TRUE(again.recv(buf, sizeof buf));
    memcpy(&out, buf, sizeof out);
    EXPECT_EQ(out, 42);
}

TEST(Queue, NonBlockingSidesFailSilently)
{
    Queue q("/NB", 2, 4, true, true);
    char buf[4] = {1, 2, 3, 4};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(q.recv(buf, sizeof buf)) << "empty queue";
    EXPECT_TRUE(q.send(buf, 4, 0));
    EXPECT_TRUE(q.send(buf, 4, 0));
    EXPECT_FALSE(q.send(buf, 4, 0)) << "full queue";
    std::string log = testing::internal::GetCapturedStderr();
    // A full or empty queue is a normal outcome on a non-blocking side, so nothing may be logged.
    EXPECT_EQ(log, "");
    EXPECT_FLOAT_EQ(q.usage(), 1.0f);
}

TEST(Queue, BlockingSideErrorsAreLogged)
{
    Queue q("/BLK", 2, 4, false, false);
    char big[8] = {};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(q.send(big, sizeof big, 0)) << "record larger than the message size";
    // The queue is empty and the reader blocks, yet this returns: the buffer size is checked
    // before any waiting.
    EXPECT_FALSE(q.recv(big, 2)) << "buffer smaller than the message size";
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(withPid("/BLK") + " send error: Message too long"), std::string::npos) << log;
    EXPECT_NE(log.find(withPid("/BLK") + " recv err Message too long"), std::string::npos) << log;
}

TEST(Queue, Usage)
{
    Queue q("/USAGE", 256, 4, true, true);
    EXPECT_FLOAT_EQ(q.usage(), 0.0f);
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(q.send(&i, sizeof i, 0));
    EXPECT_FLOAT_EQ(q.usage(), 0.25f);
}

TEST(Queue, HighestPriorityFirstThenOldestFirst)
{
    Queue q("/PRIO", 8, 1, true, true);
    // d has priority 5, then c and e share 1, and a, b and f share 0, in the order they were sent.
    const std::pair<char, unsigned> sent[] = {{'a', 0}, {'b', 0}, {'c', 1}, {'d', 5}, {'e', 1}, {'f', 0}};
    for (auto& s : sent)
        ASSERT_TRUE(q.send(&s.first, 1, s.second));
    std::string order;
    char c;
    while (q.recv(&c, 1))
        order += c;
    EXPECT_EQ(order, "dceabf");
}

TEST(Queue, UnusableQueueReportsConstructorError)
{
    // The error list is shared by the whole process, so it is cleared first for the count of 1 to
    // hold, and again at the end for later tests.
    Application::clearConstructorErrors();
    Queue q("/BAD", 0, 16, true, true);
    ASSERT_EQ(Application::constructorErrors().size(), 1u);
    EXPECT_EQ(Application::constructorErrors().front(),
              "Queue:mq_open (RD) failed for " + withPid("/BAD") + " err Invalid argument\n");
    char buf[16] = {};
    EXPECT_FALSE(q.send(buf, 1, 0));
    EXPECT_FALSE(q.recv(buf, sizeof buf));
    EXPECT_FLOAT_EQ(q.usage(), 0.0f);
    Application::clearConstructorErrors();
}

TEST(Queue, DestructionRemovesTheName)
{
    {
        Queue q("/GONE", 4, 4, true, true);
        int v = 1;
        // Stays unread: it would show up as a usage of 0.25 below if the old queue were still
        // there.
        ASSERT_TRUE(q.send(&v, sizeof v, 0));
    }
    Queue again("/GONE", 4, 4, true, true);
    EXPECT_FLOAT_EQ(again.usage(), 0.0f);
}

TEST(Queue, BlockingReaderWaitsForAProducer)
{
    Queue q("/WAIT", 4, sizeof(int), false, true);
    std::atomic<int> got{-1};
    std::thread consumer([&] {
        int v = 0;
        if (q.recv(&v, sizeof v))
            got = v;
    });
    // Gives the consumer time to enter recv. A slower start weakens the check but cannot fail it,
    // as got stays -1 until a message comes.
    usleep(50000);
    EXPECT_EQ(got.load(), -1) << "recv returned on an empty blocking queue";
    int v = 7;
    ASSERT_TRUE(q.send(&v, sizeof v, 0));
    consumer.join();
    EXPECT_EQ(got.load(), 7);
}

// Four producers flood one consumer through a small queue: every record
// arrives once, and each producer's records arrive in order.
TEST(Queue, ManyProducersOneConsumerUnderLoad)
{
    struct Rec {
        int producer;
        int seq;
        char pad[56];
    };
    constexpr int PRODUCERS = 4, PER_PRODUCER = 20000;
    // Both sides block, so a producer that finds the 16 places taken waits instead of losing its
    // record.
    Queue q("/LOAD", 16, sizeof(Rec), false, false);
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p)
        producers.emplace_back([&q, p] {
            for (int i = 0; i < PER_PRODUCER; ++i) {
                Rec r{p, i, {}};
                if (!q.send(&r, sizeof r, 0))
                    return;
            }
        });
    std::vector<int> next(PRODUCERS, 0);
    int bad = 0;
    // Takes exactly the 80000 records sent; one more recv would block, and so would the last one
    // after a lost record.
    for (int n = 0; n < PRODUCERS * PER_PRODUCER; ++n) {
        Rec r;
        ASSERT_TRUE(q.recv(&r, sizeof r));
        // The range tests come first so that next is not indexed with a bad producer; the
        // increment happens only when they pass.
        if (r.producer < 0 || r.producer >= PRODUCERS || r.seq != next[r.producer]++)
            ++bad;
    }
    for (auto& t : producers)
        t.join();
    EXPECT_EQ(bad, 0);
    for (int p = 0; p < PRODUCERS; ++p)
        EXPECT_EQ(next[p], PER_PRODUCER);
    EXPECT_FLOAT_EQ(q.usage(), 0.0f);
}

namespace {

uint64_t monotonicMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

} // namespace

// A reader with a gather window takes lazy messages no sooner than the window
// after the first of them, and in their order; a message that is not lazy, or a
// queue a quarter full, ends the wait at once.
TEST(Queue, GatherWindowHoldsLazyMessagesUntilSomethingWakes)
{
    constexpr unsigned WINDOW_MS = 300;
    constexpr uint64_t LONG_WINDOW_MS = 60000;
    struct Case {
        const char* what;
        unsigned window;
        long capacity;
        int lazy;       // lazy messages sent first
        bool thenUrgent; // then one that wakes
    };
    // Three messages in 64 places stay under the quarter of 16, so the window ends the first wait;
    // two in 8 are a quarter. The 60 s window makes an early end easy to tell from a timeout.
    const Case cases[] = {
        {"lazy messages wait for the window", WINDOW_MS, 64, 3, false},
        {"a message that wakes ends the window", unsigned(LONG_WINDOW_MS), 64, 1, true},
        {"a quarter full ends the window", unsigned(LONG_WINDOW_MS), 8, 2, false},
    };
    for (const Case& c : cases) {
        Queue q("/GATHER", c.capacity, sizeof(int), false, true);
        q.setGatherWindowMs(c.window);
        // The reader thread writes got and firstAt without a lock, so they are read after its
        // join.
        std::vector<int> got;
        uint64_t firstAt = 0;
        std::thread reader([&] {
            for (int i = 0; i < c.lazy + (c.thenUrgent ? 1 : 0); ++i) {
                int v = 0;
                if (!q.recv(&v, sizeof v))
                    return;
                if (got.empty())
                    firstAt = monotonicMs();
                got.push_back(v);
            }
        });
        // Taken before the first send, so the measured wait includes the whole window; the 5 ms
        // allowed below leave room for clock rounding.
        const uint64_t sentAt = monotonicMs();
        for (int i = 0; i < c.lazy; ++i)
            ASSERT_TRUE(q.send(&i, sizeof i, 0, true)) << c.what;
        if (c.thenUrgent) {
            int v = 99;
            ASSERT_TRUE(q.send(&v, sizeof v, 0)) << c.what;
        }
        reader.join();
        if (c.window == WINDOW_MS)
            EXPECT_GE(firstAt - sentAt, WINDOW_MS - 5) << c.what;
        else
            EXPECT_LT(firstAt - sentAt, LONG_WINDOW_MS / 2) << c.what;
        std::vector<int> want;
        for (int i = 0; i < c.lazy; ++i)
            want.push_back(i);
        if (c.thenUrgent)
            want.push_back(99);
        EXPECT_EQ(got, want) << c.what;
    }
}


// A timed receive waits on a non-blocking reader too: it returns a message
// sent during the wait, gives up at its deadline, and wake() ends it early
// once, leaving queued messages for the next call.
TEST(Queue, TimedReceiveEndsOnAMessageTheDeadlineOrAWakeUp)
{
    Queue q("/TIMED", 4, sizeof(int), true, true);
    // Makes the absolute monotonic time that recvUntil takes. Nanoseconds must stay below one
    // second: 990 ms plus 30 ms carries to 1 s and 20 ms.
    auto in = [](long ms) {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        t.tv_sec += time_t(ms / 1000);
        t.tv_nsec += (ms % 1000) * 1000000L;
        if (t.tv_nsec >= 1000000000L) {
            t.tv_nsec -= 1000000000L;
            ++t.tv_sec;
        }
        return t;
    };
    int v = 0;
    const timespec soon = in(30);
    EXPECT_FALSE(q.recvUntil(&v, sizeof v, soon));
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    EXPECT_TRUE(now.tv_sec > soon.tv_sec || (now.tv_sec == soon.tv_sec && now.tv_nsec >= soon.tv_nsec))
        << "returned before its deadline";

    std::thread producer([&] {
        int x = 5;
        q.send(&x, sizeof x, 0);
    });
    EXPECT_TRUE(q.recvUntil(&v, sizeof v, in(60000)));
    EXPECT_EQ(v, 5);
    producer.join();

    // The wake-up may come before or during the wait; it ends this call either way, since it is
    // kept until a receive uses it up.
    std::thread waker([&] { q.wake(); });
    EXPECT_FALSE(q.recvUntil(&v, sizeof v, in(60000))) << "the wake-up ended no wait";
    waker.join();
    int x = 6;
    ASSERT_TRUE(q.send(&x, sizeof x, 0));
    // Comes before the call and while a message is queued: the next receive returns false, the one
    // after it gets 6.
    q.wake();
    EXPECT_FALSE(q.recvUntil(&v, sizeof v, in(60000)));
    EXPECT_TRUE(q.recvUntil(&v, sizeof v, in(60000)));
    EXPECT_EQ(v, 6);
}
