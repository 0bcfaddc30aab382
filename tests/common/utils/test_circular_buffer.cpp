/*
 * Checks a bounded buffer that refuses what does not fit instead of overwriting. Single elements
 * go in and out through pointers, while runs of bytes go in with push_multiple, are copied out by
 * get_bytes without leaving the buffer, and are removed by drop_bytes. The later tests cover
 * elements that own memory, a caller's copy function, and several producers against one consumer,
 * who peeks, checks and only then drops.
 */
#include "utils/CircularBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {
// Reads without removing. max must not exceed the 64 bytes of buf, and len starts at 99 so that an
// empty buffer has to set it to 0.
std::string peek(CircularBuffer<char>& b, size_t max = 64)
{
    char buf[64];
    size_t len = 99;
    EXPECT_TRUE(b.get_bytes(buf, max, len));
    return std::string(buf, len);
}
} // namespace

TEST(CircularBuffer, BytesWrapAroundTheEnd)
{
    CircularBuffer<char> b(8);
    ASSERT_TRUE(b.push_multiple("abcd", 4));
    ASSERT_TRUE(b.drop_bytes(4));
    ASSERT_TRUE(b.push_multiple("ABCDEF", 6)); // 4 at the end, 2 from index 0: head at 2
    EXPECT_EQ(b.count(), 6u);
    EXPECT_EQ(b.getFree(), 2u);

    EXPECT_FALSE(b.push_multiple("xyz", 3)); // refused whole
    EXPECT_EQ(peek(b), "ABCDEF");
    EXPECT_TRUE(b.push_multiple("gh", 2));
    EXPECT_EQ(b.getFree(), 0u);
    EXPECT_EQ(peek(b), "ABCDEFgh");
    EXPECT_EQ(peek(b, 3), "ABC");

    char c = 0;
    EXPECT_FALSE(b.push(&c));
    EXPECT_TRUE(b.first(&c));
    EXPECT_EQ(c, 'A');
    EXPECT_TRUE(b.drop_bytes(5));
    EXPECT_EQ(peek(b), "Fgh");
    EXPECT_TRUE(b.push_multiple("12345", 5)); // wraps again
    EXPECT_EQ(peek(b), "Fgh12345");

    EXPECT_TRUE(b.drop_bytes(100)); // more than held: empties
    EXPECT_EQ(b.count(), 0u);
    EXPECT_EQ(peek(b), "");
    EXPECT_FALSE(b.pop(&c));
    EXPECT_FALSE(b.first(&c));
    EXPECT_TRUE(b.push_multiple("", 0));
}

TEST(CircularBuffer, ZeroCapacityRefusesEverything)
{
    CircularBuffer<char> b(0);
    char c = 'x';
    EXPECT_FALSE(b.push(&c));
    EXPECT_FALSE(b.push_multiple("a", 1));
    EXPECT_TRUE(b.push_multiple("", 0));
    EXPECT_TRUE(b.drop_bytes(3));
    EXPECT_EQ(peek(b), "");
}

TEST(CircularBuffer, VectorWindowFullKeepsOldest)
{
    CircularBuffer<std::vector<float>> w(2);
    std::vector<float> a{1, 2}, b{3}, c{4, 5, 6};
    EXPECT_TRUE(w.push(&a));
    EXPECT_TRUE(w.push(&b));
    EXPECT_FALSE(w.push(&c));
    std::vector<float> out;
    EXPECT_TRUE(w.pop(&out));
    EXPECT_EQ(out, a);
    EXPECT_TRUE(w.push(&c));
    EXPECT_TRUE(w.pop(&out));
    EXPECT_EQ(out, b);
    EXPECT_TRUE(w.pop(&out));
    EXPECT_EQ(out, c);
    EXPECT_FALSE(w.pop(&out));
}

TEST(CircularBuffer, CopyFunctionUsed)
{
    struct Rec {
        int v;
        int copies;
    };
    // The function runs once on the way in and once on the way out, so copies goes from 0 to 1 to
    // 2.
    CircularBuffer<Rec> b(4, [](Rec* dst, const Rec* src) {
        dst->v = src->v;
        dst->copies = src->copies + 1;
    });
    Rec r{7, 0}, out{};
    ASSERT_TRUE(b.push(&r));
    ASSERT_TRUE(b.pop(&out));
    EXPECT_EQ(out.v, 7);
    EXPECT_EQ(out.copies, 2);
}

// Four producers write tagged records while one consumer cuts them out:
// every record arrives whole, each producer's records in order, none lost.
TEST(CircularBuffer, ProducersAndConsumerOnOtherThreads)
{
    constexpr int PRODUCERS = 4, RECORDS = 5000;
    struct Record {
        uint32_t producer;
        uint32_t seq;
        uint32_t check;
    };
    // A Record is 12 bytes and 1000 is no multiple of 12, so records are regularly split across
    // the end of the buffer.
    CircularBuffer<char> b(1000);
    std::vector<std::thread> producers;
    for (uint32_t p = 0; p < PRODUCERS; ++p)
        producers.emplace_back([&b, p] {
            for (uint32_t i = 0; i < RECORDS;) {
                Record r{p, i, p * 1000003u ^ i};
                // A refused record left nothing behind, so the same i is tried again and the
                // sequence has no gaps.
                if (b.push_multiple(reinterpret_cast<const char*>(&r), sizeof r))
                    ++i;
                else
                    std::this_thread::yield();
            }
        });

    std::vector<uint32_t> next(PRODUCERS, 0);
    int received = 0, bad = 0;
    char buf[sizeof(Record) * 16];
    while (received < PRODUCERS * RECORDS && bad == 0) {
        size_t len = 0;
        b.get_bytes(buf, sizeof buf, len);
        // Rounds down to whole records: 30 bytes would give 24 and leave 6 for the next round.
        size_t whole = len / sizeof(Record) * sizeof(Record);
        if (whole == 0) {
            std::this_thread::yield();
            continue;
        }
        for (size_t off = 0; off < whole; off += sizeof(Record)) {
            Record r;
            // buf need not be aligned for a Record, so the bytes are copied instead of cast.
            memcpy(&r, buf + off, sizeof r);
            if (r.producer >= PRODUCERS || r.seq != next[r.producer] || r.check != (r.producer * 1000003u ^ r.seq))
                ++bad;
            else
                ++next[r.producer];
            ++received;
        }
        // With a single consumer the bytes just checked are still the oldest ones, so this removes
        // exactly them.
        b.drop_bytes(whole);
    }
    for (auto& t : producers)
        t.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(received, PRODUCERS * RECORDS);
    EXPECT_EQ(b.count(), 0u);
}
