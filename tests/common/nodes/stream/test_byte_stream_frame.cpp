// The shared frame of the stream decoders, on a small protocol of its own:
// 0xA5, a 16-bit payload length, the payload and the XOR of the payload.
// Each row feeds chunks with or without times and checks the frames handed
// over with their times, the time queue left, the log lines and warnings.

#include "nodes/stream/ByteStreamFrame.h"
#include "tests/common/support/StderrCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Frame = ByteStreamFrame;
// Never passed to the decoder as a time: feed() turns it into a null time pointer, and the decode
// callback and queue() turn a missing time back into it, so rows compare plain numbers.
constexpr long UNTIMED = -1;

// Builds a valid frame, length low byte first as the cut callback reads it. "ab" gives A5 02 00 61
// 62 03, the last byte being 0x61 ^ 0x62. The two length bytes limit the payload to 65535 bytes.
std::string frame(const std::string& payload)
{
    std::string f = "\xA5";
    f += char(payload.size() & 0xFF);
    f += char(payload.size() >> 8);
    f += payload;
    char sum = 0;
    for (char c : payload)
        sum ^= c;
    return f + sum;
}

struct Chunk {
    std::string bytes;
    long sec; // UNTIMED: no time value
};
struct Got {
    std::string payload;
    long sec;
    bool operator==(const Got& o) const { return payload == o.payload && sec == o.sec; }
};
struct Entry {
    long sec; // UNTIMED: an entry of bytes without time
    uint32_t nbBytes;
    bool operator==(const Entry& o) const { return sec == o.sec && nbBytes == o.nbBytes; }
};
std::ostream& operator<<(std::ostream& os, const Got& g) { return os << "{" << g.payload << ", " << g.sec << "}"; }
std::ostream& operator<<(std::ostream& os, const Entry& e) { return os << "{" << e.sec << ", " << e.nbBytes << "}"; }

struct Harness {
    std::vector<Got> got;
    std::vector<std::string> warnings;
    // Declared after the vectors its callbacks fill, so they exist before it and outlive it.
    // Inside Harness this name hides the free function frame().
    Frame frame;

    // The callbacks capture this, so a copied Harness would still record into the original; build
    // it in place.
    explicit Harness(size_t capacity)
        : frame([&] {
              Frame::Protocol p;
              p.tag = "TEST";
              p.capacity = capacity;
              p.cut = [](const uint8_t* b, size_t avail) {
                  // Tested before the length, since one byte is enough to reject a head. It needs
                  // avail to be at least 1.
                  if (b[0] != 0xA5)
                      return Frame::Cut::skip();
                  if (avail < 3)
                      return Frame::Cut::needMore();
                  // The 4 bytes added are the marker, the two length bytes and the sum: "ab" gives
                  // 2 + 4 = 6.
                  return Frame::Cut::frame(size_t(b[1] | b[2] << 8) + 4);
              };
              p.check = [](const uint8_t* f, size_t len, std::string& reason) {
                  uint8_t sum = 0;
                  // Starts after the three head bytes and stops before the sum byte.
                  for (size_t i = 3; i + 1 < len; ++i)
                      sum ^= f[i];
                  reason = "bad sum";
                  return sum == f[len - 1];
              };
              p.decode = [this](const uint8_t* f, size_t len, const Frame::TimeStampElt& t) {
                  // Recorded before the verdict below, so unrecognised payloads appear in got too.
                  got.push_back({std::string(reinterpret_cast<const char*>(f) + 3, len - 4),
                                 t.hasTime() ? long(t.ts.tv_sec) : UNTIMED});
                  // With an empty payload f[3] is the sum byte, which is 0, so such a frame counts
                  // as recognised.
                  return f[3] != 'x'; // payloads opening with 'x' are not recognised
              };
              p.warn = [this](const std::string& r) { warnings.push_back(r); };
              p.badHeadReason = "bad head";
              return p;
          }())
    {
    }

    Frame::Pass feed(const Chunk& c)
    {
        timespec ts{c.sec, 0};
        Frame::Pass pass = frame.input(c.bytes.data(), c.bytes.size(), c.sec == UNTIMED ? nullptr : &ts);
        // The time entries always cover exactly the bytes held.
        size_t covered = 0;
        for (const Frame::TimeStampElt& e : frame.timeQueue())
            covered += e.nbBytes;
        EXPECT_EQ(covered, frame.buffered());
        return pass;
    }
    std::vector<Entry> queue() const
    {
        // Called after the last chunk, this shows the times of the bytes still waiting for the
        // rest of their frame.
        std::vector<Entry> q;
        for (const Frame::TimeStampElt& e : frame.timeQueue())
            q.push_back({e.known ? long(e.ts.tv_sec) : UNTIMED, e.nbBytes});
        return q;
    }
};

struct Row {
    const char* name;
    std::vector<Chunk> chunks;
    std::vector<Got> frames;
    std::vector<Entry> queue;
    std::vector<std::string> warnings;
    std::string log; // a line the pass must log ("" none)
    size_t capacity;
};
// Far above the 1036 bytes of the longest row, so only the row with its own small capacity can
// overflow.
constexpr size_t BIG = 102400;

std::vector<Row> rows()
{
    const std::string f6 = frame("abcdef"); // 10 bytes
    const std::string ab = frame("ab"), cd = frame("cd");
    std::string longPayload(1026, 'L');
    const std::string longFrame = frame(longPayload); // 1030 bytes
    // One timed chunk per byte gives 1030 time entries for a single unfinished frame, enough to
    // pass the 1024 the queue holds. The long frame then loses its time, while "ab", sent
    // afterwards, must still be dated 2000.
    std::vector<Chunk> byteByByte;
    for (size_t i = 0; i < longFrame.size(); ++i)
        byteByByte.push_back({longFrame.substr(i, 1), long(i + 1)});
    byteByByte.push_back({ab, 2000});
    // A false start whose length takes in the good frame behind it.
    const std::string falseStart = std::string("\xA5\x05\x00", 3) + ab;

    // The false start claims 5 + 4 = 9 bytes, exactly its own 3 plus the 6 of "ab", so the sum of
    // "ab" (03) is compared with A4 and fails. Dropping only the first byte lets the search reach
    // the real "ab". In the overflow row, 3 held bytes plus 40 new ones exceed 32.
    return {
        {"frame over three chunks, the third chunk keeps its bytes after it",
         {{f6.substr(0, 3), 1}, {f6.substr(3, 3), 2}, {f6.substr(6) + "\xA5\x02", 3}},
         {{"abcdef", 1}},
         {{3, 2}},
         {},
         "",
         BIG},
        {"frame ending with the third chunk",
         {{f6.substr(0, 3), 1}, {f6.substr(3, 3), 2}, {f6.substr(6), 3}},
         {{"abcdef", 1}},
         {},
         {},
         "",
         BIG},
        {"two frames in one chunk", {{ab + cd, 5}}, {{"ab", 5}, {"cd", 5}}, {}, {}, "", BIG},
        {"untimed chunks",
         {{ab.substr(0, 4), UNTIMED}, {ab.substr(4) + cd.substr(0, 2), UNTIMED}},
         {{"ab", UNTIMED}},
         {{UNTIMED, 2}},
         {},
         "",
         BIG},
        {"garbage before a timed frame",
         {{std::string("\x00\x11\x22", 3) + ab + cd.substr(0, 3), 7}},
         {{"ab", 7}},
         {{7, 3}},
         {},
         "",
         BIG},
        {"a chunk of garbage only, then a frame", {{"\x01\x02", 1}, {ab, 2}}, {{"ab", 2}}, {}, {}, "", BIG},
        {"untimed bytes then a timed chunk",
         {{ab.substr(0, 2), UNTIMED}, {ab.substr(2) + cd, 3}},
         {{"ab", UNTIMED}, {"cd", 3}},
         {},
         {},
         "",
         BIG},
        {"overflow drops the chunk, the buffer and the queue",
         {{ab.substr(0, 3), 1}, {std::string(40, '\xA5'), 2}, {cd, 3}},
         {{"cd", 3}},
         {},
         {},
         "TEST input buffer overflow",
         32},
        {"the 1025th timed chunk folds the queue without misdating",
         byteByByte,
         {{longPayload, UNTIMED}, {"ab", 2000}},
         {},
         {},
         "TEST tsQueue abnormally full, clean queue",
         BIG},
        {"a bad frame costs its first byte only",
         {{falseStart + cd, 4}},
         {{"ab", 4}, {"cd", 4}},
         {},
         {"bad sum"},
         "",
         BIG},
        {"a bad head right after a frame is told, noise before is not",
         {{std::string(1, '\0') + ab + std::string(1, '\0') + cd, 6}},
         {{"ab", 6}, {"cd", 6}},
         {},
         {"bad head"},
         "",
         BIG},
        {"a partial head waits", {{ab + "\xA5", 8}, {"\x02", 9}}, {{"ab", 8}}, {{8, 1}, {9, 1}}, {}, "", BIG},
    };
}

} // namespace

TEST(ByteStreamFrame, Table)
{
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        // Opened before the Harness so that it captures whatever the decoder logs from its
        // construction on.
        testsupport::StderrCapture log;
        Harness h(row.capacity);
        for (const Chunk& c : row.chunks)
            h.feed(c);
        EXPECT_EQ(h.got, row.frames);
        EXPECT_EQ(h.queue(), row.queue);
        EXPECT_EQ(h.warnings, row.warnings);
        // An empty log field leaves stderr unchecked; it does not assert silence.
        if (!row.log.empty()) {
            EXPECT_NE(log.text().find(row.log), std::string::npos) << log.text();
        }
    }
}

TEST(ByteStreamFrame, OperationalFollowsTheLastFrameHandedOver)
{
    Harness h(1024);
    // Both frames count as handed over although "xy" is refused by decode; being last, it sets
    // lastRecognised to false.
    Frame::Pass p = h.feed({frame("ab") + frame("xy"), 1});
    EXPECT_EQ(p.handed, 2u);
    EXPECT_FALSE(p.lastRecognised);
    p = h.feed({frame("xy") + frame("ab"), 2});
    EXPECT_TRUE(p.lastRecognised);
    // A bad frame is not handed over: the good one before it decides.
    p = h.feed({frame("cd") + std::string("\xA5\x01\x00zq", 5), 3});
    // The tail declares one payload byte, 'z', so its sum should be 0x7A, but 'q' is 0x71.
    EXPECT_EQ(p.handed, 1u);
    EXPECT_TRUE(p.lastRecognised);
    EXPECT_EQ(h.warnings, std::vector<std::string>{"bad sum"});
    p = h.feed({std::string("\x01\x02", 2), 4});
    EXPECT_EQ(p.handed, 0u);
    // Neither byte is the marker, so both are skipped at once instead of waiting for more input.
    EXPECT_EQ(h.frame.buffered(), 0u);
}
