// Sentence cutting and chunk dating of the NMEA 0183 framing.

#include "nodes/nmea0183/Nmea0183Framer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

// One delivered piece, copied out of the callback: its text as handed over and the time entry the
// framer gave it.
struct Piece {
    std::string text;
    TimeStampElt ts;
};

timespec T(long s) { return timespec{s, 0}; }

// Drives one framer the way a live input would: each feed pushes a chunk, then decodes at once,
// and pieces gathers the results over successive feeds. Bytes that do not yet form a piece stay in
// the framer for the next feed.
struct Harness {
    Nmea0183Framer framer{"framer-test"};
    std::vector<Piece> pieces;

    void feed(const std::string& bytes, const timespec* ts)
    {
        framer.push(bytes.data(), bytes.size(), ts);
        framer.decode([this](char* s, int len, const TimeStampElt& t) {
            // The piece must be NUL-terminated exactly at len, so test input must not put a NUL
            // byte inside a piece.
            EXPECT_EQ(size_t(len), strlen(s));
            pieces.push_back(Piece{std::string(s, size_t(len)), t});
        });
        // The times always cover exactly the bytes held.
        size_t covered = 0;
        for (const TimeStampElt& e : framer.timeQueue())
            covered += e.nbBytes;
        // Runs after each feed of each test, so a wrong byte count shows at the chunk that caused
        // it. Chunks pushed without a time count here too: their bytes need an entry, marked as
        // not known.
        EXPECT_EQ(covered, framer.buffered());
    }
    // Passing nullptr picks the pointer overload. A literal 0 would be ambiguous between the two,
    // so pass a long variable for second 0.
    void feed(const std::string& bytes, long sec)
    {
        timespec ts = T(sec);
        feed(bytes, &ts);
    }
};

} // namespace

TEST(Nmea0183Framer, CutsPiecesAsTheStreamDelimitsThem)
{
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> pieces;
        // Bytes still held after decoding, such as the 4 of "$B,1" that wait for their line end.
        size_t left;
    };
    // 7 + 400 + 2 = 409 bytes. The table expects the first MAX_SENTENCE_LEN of them as a piece
    // without a line end, and the rest dropped up to the next start.
    std::string longBody = "$GPTXT," + std::string(400, 'x') + "\r\n";
    // A sentence cut by a new start gets "\r\n" appended, so "$GGA,1,2" comes out two bytes longer
    // than it went in. Text ahead of the first start is dropped, while text after a line end
    // becomes a piece.
    const Case cases[] = {
        {"one", "$GPHDT,1.0,T*00\r\n", {"$GPHDT,1.0,T*00\r\n"}, 0},
        {"ais start", "!AIVDM,1,1,,A,1,0*00\r\n", {"!AIVDM,1,1,,A,1,0*00\r\n"}, 0},
        {"noise before", "xyz$A\r\n", {"$A\r\n"}, 0},
        {"tail waits", "$A\r\n$B,1", {"$A\r\n"}, 4},
        {"cut by a new start", "$GGA,1,2$HDT,3\r\n", {"$GGA,1,2\r\n", "$HDT,3\r\n"}, 0},
        {"cut by an ais start", "$GGA,1!AIVDM\r\n", {"$GGA,1\r\n", "!AIVDM\r\n"}, 0},
        {"text between lines", "$A\r\njunk$B\r\n", {"$A\r\n", "junk\r\n", "$B\r\n"}, 0},
        {"bare CR is not a line end", "$A\rB\r\n", {"$A\rB\r\n"}, 0},
        {"empty lines", "$A\r\n\r\n\r\n$B\r\n", {"$A\r\n", "\r\n", "\r\n", "$B\r\n"}, 0},
        {"only noise", "no sentence here", {}, 0},
        {"too long", longBody + "$B\r\n", {longBody.substr(0, Nmea0183Framer::MAX_SENTENCE_LEN), "$B\r\n"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.feed(c.input, nullptr);
        std::vector<std::string> got;
        for (const Piece& p : h.pieces)
            got.push_back(p.text);
        EXPECT_EQ(got, c.pieces);
        EXPECT_EQ(h.framer.buffered(), c.left);
    }
}

TEST(Nmea0183Framer, SentenceTakesTheTimeOfItsFirstByteAndPartlyUsedChunksShrink)
{
    Harness h;
    // Two sentences and the start of a third in chunk 1, the rest in chunk 2.
    h.feed("$A,1\r\n$B,2\r\n$C,", 1);
    // Chunk 1 holds 6 + 6 + 3 = 15 bytes. The two whole sentences use 12, which leaves "$C," and
    // an entry of 3.
    ASSERT_EQ(h.pieces.size(), 2u);
    EXPECT_EQ(h.pieces[0].ts.ts.tv_sec, 1);
    EXPECT_EQ(h.pieces[1].ts.ts.tv_sec, 1);
    ASSERT_EQ(h.framer.timeEntries(), 1u);
    EXPECT_EQ(h.framer.timeQueue().front().nbBytes, 3u); // reduced, not removed
    h.feed("3\r\n$D,4\r\n", 2);
    ASSERT_EQ(h.pieces.size(), 4u);
    // "$C,3" began in chunk 1 and keeps its time, although its end came with chunk 2.
    EXPECT_EQ(h.pieces[2].ts.ts.tv_sec, 1);
    EXPECT_EQ(h.pieces[3].ts.ts.tv_sec, 2);
    EXPECT_EQ(h.framer.timeEntries(), 0u);
}

TEST(Nmea0183Framer, NoiseCoveringPartOfAChunkKeepsLaterTimesOnTheirBytes)
{
    Harness h;
    h.feed("ab", 1);   // noise only: dropped with its time
    h.feed("cd$A,", 2); // two more noise bytes, then a sentence start
    EXPECT_EQ(h.framer.timeEntries(), 1u);
    // Of the 5 bytes in this chunk the noise "cd" is taken off the entry too, leaving 3 for "$A,".
    EXPECT_EQ(h.framer.timeQueue().front().nbBytes, 3u);
    h.feed("1\r\n$B,2\r\n", 3);
    ASSERT_EQ(h.pieces.size(), 2u);
    EXPECT_EQ(h.pieces[0].ts.ts.tv_sec, 2);
    EXPECT_EQ(h.pieces[1].ts.ts.tv_sec, 3);
}

TEST(Nmea0183Framer, ChunksWithoutTimeGiveNoTime)
{
    Harness h;
    h.feed("$A\r\n", nullptr);
    // The first byte decides: "$B" keeps time 5 though its line end comes undated, and "$C" must
    // not inherit that 5.
    h.feed("$B", 5);
    h.feed("\r\n$C\r\n", nullptr);
    ASSERT_EQ(h.pieces.size(), 3u);
    EXPECT_FALSE(h.pieces[0].ts.known);
    EXPECT_TRUE(h.pieces[1].ts.known);
    EXPECT_EQ(h.pieces[1].ts.ts.tv_sec, 5);
    EXPECT_FALSE(h.pieces[2].ts.known);
}

TEST(Nmea0183Framer, OverflowDropsBytesAndTheirTimesTogether)
{
    Harness h;
    // 1 + (INPUT_BUFFER_SIZE - 11) bytes leave exactly 10 free. With no line end or second start,
    // nothing is cut and all of it stays buffered.
    std::string big = "$" + std::string(Nmea0183Framer::INPUT_BUFFER_SIZE - 11, 'x');
    h.feed(big, 1);
    EXPECT_EQ(h.framer.buffered(), big.size());
    h.feed("$HDT,12\r\n$X", 2); // 11 bytes, 10 free
    // Both the held bytes and the chunk that did not fit are gone, so even the complete "$HDT,12"
    // line in that chunk yields no piece.
    EXPECT_EQ(h.framer.buffered(), 0u);
    EXPECT_EQ(h.framer.timeEntries(), 0u);
    EXPECT_TRUE(h.pieces.empty());
    // The next sentence is dated by its own chunk, not by a dropped one.
    h.feed("$A\r\n", 3);
    ASSERT_EQ(h.pieces.size(), 1u);
    EXPECT_EQ(h.pieces[0].ts.ts.tv_sec, 3);
}

TEST(Nmea0183Framer, FullTimeQueueIsCleanedWithoutShiftingLaterTimes)
{
    Harness h;
    h.feed("$", 1);
    // With the "$" this makes TS_QUEUE_MAX + 1 dated one-byte chunks, one more than the queue may
    // hold, and no delimiter lets any of them be consumed.
    for (long i = 0; i < long(Nmea0183Framer::TS_QUEUE_MAX); ++i)
        h.feed("x", 100 + i);
    EXPECT_LE(h.framer.timeEntries(), Nmea0183Framer::TS_QUEUE_MAX);
    h.feed("\r\n$B\r\n", 7);
    ASSERT_EQ(h.pieces.size(), 2u);
    EXPECT_FALSE(h.pieces[0].ts.known); // its time went with the cleaning
    EXPECT_EQ(h.pieces[1].ts.ts.tv_sec, 7);
}

// A stream of sentences and noise, cut into random chunks each dated with
// its index: every sentence arrives whole, dated by its first byte's chunk.
TEST(Nmea0183Framer, RandomChunkingKeepsPiecesAndTimes)
{
    std::string stream;
    std::vector<size_t> starts;
    for (int i = 0; i < 200; ++i) {
        // The 8 noise bytes come before sentences 0, 7, 14 and so on. The first sentence therefore
        // starts at offset 8 and the second at 17.
        if (i % 7 == 0)
            stream += "\x01garbage";
        starts.push_back(stream.size());
        stream += "$S" + std::to_string(i) + ",abc\r\n";
    }
    // A fixed seed makes a failure repeatable. The generator runs on across rounds, so each round
    // draws new cuts.
    std::mt19937 rng(12345);
    for (int round = 0; round < 20; ++round) {
        Harness h;
        // Maps each stream offset to the index of the chunk that carried it, which is also that
        // chunk's time in seconds.
        std::vector<long> chunkOf(stream.size());
        size_t pos = 0;
        long chunk = 0;
        while (pos < stream.size()) {
            size_t n = std::min(stream.size() - pos, size_t(rng() % 40 + 1));
            for (size_t k = 0; k < n; ++k)
                chunkOf[pos + k] = chunk;
            h.feed(stream.substr(pos, n), chunk);
            pos += n;
            ++chunk;
        }
        // Garbage after a line end becomes a piece of its own.
        std::vector<Piece> sentences;
        for (const Piece& p : h.pieces)
            if (p.text[0] == '$')
                sentences.push_back(p);
        // Must stop the test on a mismatch, because the loop below indexes both vectors in step.
        ASSERT_EQ(sentences.size(), starts.size());
        for (size_t i = 0; i < starts.size(); ++i) {
            EXPECT_EQ(sentences[i].text, "$S" + std::to_string(i) + ",abc\r\n");
            EXPECT_EQ(sentences[i].ts.ts.tv_sec, chunkOf[starts[i]]) << "sentence " << i;
        }
    }
}
