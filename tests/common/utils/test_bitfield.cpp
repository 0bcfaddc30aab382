/*
 * Checks a bit set of fixed length and a set of change marks that threads may share. The first
 * tests pin the bit set's rules: indexes past the end are ignored, first() answers one-based with
 * 0 for none, and two sets combine only when their sizes match. The last two cover marks, which
 * setters add and takeAndReset moves into a caller's bit set, leaving none behind.
 */
#include "utils/Bitfield.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

TEST(Bitfield, SizesAndBounds)
{
    // The size is nb / 32 + 1 words of 4 bytes, so 31 bits need 4 bytes, 32 bits already take 8
    // and 2048 bits take 65 words, 260 bytes.
    const struct {
        uint32_t nb;
        size_t bytes;
    } cases[] = {{0, 4}, {1, 4}, {31, 4}, {32, 8}, {63, 8}, {64, 12}, {2048, 260}};
    for (const auto& c : cases) {
        Bitfield b(c.nb);
        EXPECT_EQ(b.sizeInBytes(), c.bytes) << c.nb;
        // The index just past the usable bits is refused although its byte exists.
        b.set(c.nb);
        b.toggle(c.nb);
        EXPECT_FALSE(b.get(c.nb));
        EXPECT_EQ(b.first(), 0u) << c.nb;
        if (c.nb) {
            b.set(c.nb - 1);
            EXPECT_TRUE(b.get(c.nb - 1));
            EXPECT_EQ(b.first(), c.nb);
        }
    }
    Bitfield huge(10);
    // At the largest index a bound tested as index + 1 would wrap to 0 and let the write through.
    huge.set(0xFFFFFFFFu);
    EXPECT_FALSE(huge.get(0xFFFFFFFFu));
}

TEST(Bitfield, SetClearToggleFirst)
{
    Bitfield b(100);
    b.set(0);
    EXPECT_EQ(b.first(), 1u);
    b.clear(0);
    b.set(31);
    EXPECT_EQ(b.first(), 32u);
    b.set(70);
    b.clear(31);
    EXPECT_EQ(b.first(), 71u);
    b.toggle(70);
    b.toggle(33);
    EXPECT_FALSE(b.get(70));
    EXPECT_TRUE(b.get(33));
    EXPECT_EQ(b.first(), 34u);
    b.reset();
    EXPECT_EQ(b.first(), 0u);
}

TEST(Bitfield, AndOrOnlyWithSameSize)
{
    Bitfield a(64), b(64), small(32);
    a.set(1);
    a.set(40);
    b.set(40);
    b.set(50);
    // This is bit 8. If the operators below ignored the size difference, |= would bring bit 8 into
    // the larger set and &= would wipe bit 1 from its first word.
    small.set(40 % 32);

    Bitfield both = a;
    both &= b;
    EXPECT_FALSE(both.get(1));
    EXPECT_TRUE(both.get(40));
    EXPECT_FALSE(both.get(50));

    Bitfield any = a;
    any |= b;
    EXPECT_TRUE(any.get(1) && any.get(40) && any.get(50));

    Bitfield unchanged = a;
    unchanged &= small;
    unchanged |= small;
    EXPECT_TRUE(unchanged.get(1) && unchanged.get(40));
    EXPECT_FALSE(unchanged.get(8));

    // Copies are independent; assignment takes the other's size.
    Bitfield c(8);
    c = a;
    EXPECT_EQ(c.sizeInBytes(), 12u);
    c.clear(1);
    EXPECT_TRUE(a.get(1));
}

TEST(Bitfield, TextForm)
{
    Bitfield b(8);
    b.set(0);
    b.set(3);
    std::ostringstream out;
    out << b;
    // Bits print with the lowest index on the left, and each row starts with the byte offset of
    // its word.
    EXPECT_EQ(out.str(), "0:\t:10010000 00000000 00000000 00000000 \n");

    Bitfield two(32);
    two.set(32 + 0); // ignored
    two.set(31);
    std::stringstream s;
    s << two;
    EXPECT_EQ(s.str(), "0:\t:00000000 00000000 00000000 00000001 \n"
                       "4:\t:00000000 00000000 00000000 00000000 \n");
}

TEST(ChangeMarks, TakeGivesTheMarksOnceAndClearsThem)
{
    ChangeMarks marks(40);
    Bitfield out(1);
    marks.takeAndReset(out);
    EXPECT_EQ(out.bits(), 40u);
    EXPECT_EQ(out.first(), 0u);
    marks.set(0);
    marks.set(33);
    marks.set(40); // beyond the marks: ignored
    marks.takeAndReset(out);
    EXPECT_TRUE(out.get(0) && out.get(33));
    EXPECT_EQ(out.sizeInBytes(), Bitfield(40).sizeInBytes());
    out.clear(0);
    out.clear(33);
    EXPECT_EQ(out.first(), 0u) << "nothing else was marked";
    marks.takeAndReset(out);
    EXPECT_EQ(out.first(), 0u) << "a take clears what it gave";
}

// Writers mark while the publisher takes: every mark shows in exactly one take.
TEST(ChangeMarks, ConcurrentMarksAreNeitherLostNorRepeated)
{
    constexpr uint32_t WRITERS = 4, PER_WRITER = 5000;
    ChangeMarks marks(WRITERS * PER_WRITER);
    std::vector<int> seen(WRITERS * PER_WRITER, 0);
    std::atomic<uint32_t> done{0};
    std::vector<std::thread> writers;
    for (uint32_t w = 0; w < WRITERS; ++w)
        writers.emplace_back([&, w] {
            // Interleaved indexes, so the writers share words.
            for (uint32_t k = 0; k < PER_WRITER; ++k)
                marks.set(k * WRITERS + w);
            // Counted only after the writer's last mark, so a total of 4 means that all 20000
            // marks have been made.
            done.fetch_add(1);
        });
    Bitfield taken(1);
    auto collect = [&] {
        marks.takeAndReset(taken);
        for (uint32_t i = 0; i < WRITERS * PER_WRITER; ++i)
            seen[i] += taken.get(i) ? 1 : 0;
    };
    while (done.load() < WRITERS)
        collect();
    for (std::thread& t : writers)
        t.join();
    // Marks set after the last take in the loop are still pending, and this take fetches them.
    collect();
    for (uint32_t i = 0; i < WRITERS * PER_WRITER; ++i)
        ASSERT_EQ(seen[i], 1) << "mark " << i;
}
