// Text form of CAN frames: reading texts back into frames, and the round trip
// with the writer.

#include "utils/can_utils.h"
#include "tests/common/support/TextMutation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// A dlc of 255 stands for the number of bytes given. Other values are kept as they are, for remote
// frames that have a length but no data and for lengths above 8. Unused data bytes stay 0, which
// the comparisons below depend on.
can_frame frame(canid_t id, std::vector<uint8_t> bytes, uint8_t dlc = 255)
{
    can_frame cf;
    memset(&cf, 0, sizeof cf);
    cf.can_id = id;
    cf.can_dlc = dlc == 255 ? uint8_t(bytes.size()) : dlc;
    for (size_t i = 0; i < bytes.size() && i < 8; ++i)
        cf.data[i] = bytes[i];
    return cf;
}

// Also holds the writer to its return value, which must be the length of the text. Eight digits,
// the # and eight bytes with separators come to 32 characters, well inside the buffer.
std::string text(const can_frame& cf, char sep = ' ', int maxdlen = 8)
{
    char buf[64];
    int n = sprint_canframe(buf, &cf, sep, maxdlen);
    EXPECT_EQ(n, int(strlen(buf)));
    return buf;
}

// Prints all eight data bytes whatever the dlc, so a stray byte past the length makes two frames
// differ.
std::string describe(const can_frame& cf)
{
    char buf[80];
    snprintf(buf, sizeof buf, "id %08X dlc %u data %02X %02X %02X %02X %02X %02X %02X %02X", cf.can_id, cf.can_dlc,
             cf.data[0], cf.data[1], cf.data[2], cf.data[3], cf.data[4], cf.data[5], cf.data[6], cf.data[7]);
    return buf;
}

void expectSame(const can_frame& got, const can_frame& want, const std::string& what)
{
    EXPECT_EQ(describe(got), describe(want)) << what;
}

} // namespace

TEST(CanFrameText, ReadsTexts)
{
    const canid_t EFF = CAN_EFF_FLAG, RTR = CAN_RTR_FLAG, ERR = CAN_ERR_FLAG;
    // Identifiers above 7FF, or written with eight digits, become extended frames, so 7FF stays
    // standard and 800 gets the flag. 20000004 has the error flag's bit and stays an error frame.
    // A byte keeps the low eight bits of its number, so 1122 gives 22, and a ninth byte is
    // dropped. A remote length above 8 is read as 0.
    struct Case {
        const char* text;
        can_frame want;
    } cases[] = {
        {"7FF#01", frame(0x7FF, {0x01})},
        {"800#01", frame(0x800 | EFF, {0x01})},
        {"123#", frame(0x123, {})},
        {"123", frame(0x123, {})},
        {"123#1122", frame(0x123, {0x22})},
        {"050#00 01 02 03 04 05 06 07 08", frame(0x050, {0, 1, 2, 3, 4, 5, 6, 7})},
        {"18EEFF20#01 02", frame(0x18EEFF20 | EFF, {0x01, 0x02})},
        {"  0x1F0#AB", frame(0x1F0, {0xAB})},
        {"123#01.02:03", frame(0x123, {1, 2, 3})},
        {"123#0x10 0x20", frame(0x123, {0x10, 0x20})},
        {"20000004#00 01", frame(0x20000004, {0x00, 0x01})},
        {"1FFFFFFF#", frame(0x1FFFFFFF | EFF, {})},
        // Eight digits are how an extended frame with a small identifier is written.
        {"00000100#05", frame(0x100 | EFF, {0x05})},
        // No digit after a separator: the bytes end there.
        {"123#ZZ", frame(0x123, {})},
        {"123#11  ", frame(0x123, {0x11})},
        {"123#11 ", frame(0x123, {0x11})},
        {"123#11 -5", frame(0x123, {0x11})},
        {"123##11", frame(0x123, {})},
        // Remote request frames as the writer puts them.
        {"123#R4", frame(0x123 | RTR, {}, 4)},
        {"123#R", frame(0x123 | RTR, {})},
        {"18EEFF20#R8", frame(0x18EEFF20 | EFF | RTR, {}, 8)},
        {"123#R9", frame(0x123 | RTR, {})},
        // Identifiers that would spill into the flag bits give the empty frame.
        {"1FFFFFFFF#", frame(0, {})},
        {"40000000#01", frame(0, {})},
        {"FFFFFFFFFFFFFFFFFFFF#01", frame(0, {})},
        {"-1#01", frame(0, {})},
        {" +7FF#01", frame(0x7FF, {0x01})},
        {"-#01", frame(0, {})},
        {"3FFFFFFF#", frame(0x1FFFFFFF | ERR, {})},
        {"", frame(0, {})},
        {"#01", frame(0, {0x01})},
    };
    for (const Case& c : cases)
        expectSame(canFrameFromString(c.text), c.want, c.text);
    expectSame(canFrameFromString(nullptr), frame(0, {}), "null");
}

TEST(CanFrameText, WritesFrames)
{
    // A dlc of 12 is written as eight bytes, and a smaller maxdlen cuts the data further. A remote
    // frame writes R and its length, or R alone for length 0.
    struct Case {
        can_frame cf;
        int maxdlen;
        const char* want;
    } cases[] = {
        {frame(0x050, {0, 1, 2, 3, 4, 5, 6, 7}), 8, "050#00 01 02 03 04 05 06 07"},
        {frame(0x18EEFF20 | CAN_EFF_FLAG, {1, 2}), 8, "18EEFF20#01 02"},
        {frame(0x123, {}), 8, "123#"},
        {frame(0x123, {1, 2, 3, 4, 5, 6, 7, 8}, 12), 8, "123#01 02 03 04 05 06 07 08"},
        {frame(0x123, {1, 2, 3, 4}), 2, "123#01 02"},
        {frame(0x123 | CAN_RTR_FLAG, {}, 4), 8, "123#R4"},
        {frame(0x123 | CAN_RTR_FLAG, {}), 8, "123#R"},
        {frame(0x20000004, {0, 4}), 8, "20000004#00 04"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text(c.cf, ' ', c.maxdlen), c.want);
}

// Every frame of up to 8 bytes, remote ones included, reads back from its text.
TEST(CanFrameText, RandomFramesRoundTrip)
{
    std::mt19937 rng(29);
    std::uniform_int_distribution<uint32_t> any;
    for (int i = 0; i < 10000; ++i) {
        // One draw decides the shape from separate bits: the lowest two choose the kind of frame,
        // bit 4 a short or full identifier for extended remote frames, and the bits from 8 up the
        // length, 0 to 8.
        uint32_t r = any(rng);
        can_frame cf = frame(0, {});
        switch (r % 4) {
        case 0: cf.can_id = any(rng) & CAN_SFF_MASK; break;
        case 1: cf.can_id = (any(rng) & CAN_EFF_MASK) | CAN_EFF_FLAG; break;
        case 2: cf.can_id = (any(rng) & (r & 16 ? 0x7FF : CAN_EFF_MASK)) | CAN_EFF_FLAG | CAN_RTR_FLAG; break;
        default: cf.can_id = (any(rng) & CAN_ERR_MASK) | CAN_ERR_FLAG; break;
        }
        cf.can_dlc = uint8_t((r >> 8) % 9);
        // The text of a remote frame has no data, so bytes set here would be lost on the way back.
        if (!(cf.can_id & CAN_RTR_FLAG))
            for (int b = 0; b < cf.can_dlc; ++b)
                cf.data[b] = uint8_t(any(rng));
        std::string t = text(cf);
        expectSame(canFrameFromString(t.c_str()), cf, t);
        if (HasFailure())
            return;
    }
}

// Damaged texts never read past their end (ASan watches) and always give a
// frame that the writer and the reader agree on.
TEST(CanFrameText, DamagedTextsGiveSoundFrames)
{
    std::mt19937 rng(2029);
    testsupport::TextMutation m(rng);
    const std::vector<std::string> seeds = {"18EEFF20#01 02 03 04 05 06 07 08", "123#R4", "7FF#", "0x800#0xFF 10",
                                            "20000004#00 01 02 03 04 05 06 07"};
    for (int i = 0; i < 20000; ++i) {
        std::string s = seeds[m.pick(seeds.size())];
        for (size_t k = 1 + m.pick(3); k > 0; --k) {
            switch (m.pick(4)) {
            case 0: m.anyByte(s); break;
            case 1: m.cut(s); break;
            case 2: m.removeRange(s); break;
            // Most inserted characters are ones the reader gives a meaning to, which reaches its
            // branches more often than random bytes would.
            default: s.insert(m.pick(s.size() + 1), 1, "0123456789ABCDEF# R-x"[m.pick(21)]); break;
            }
        }
        // A heap copy of exactly the text's size, so a read past its end is caught.
        std::vector<char> heap(s.c_str(), s.c_str() + s.size() + 1);
        can_frame cf = canFrameFromString(heap.data());
        ASSERT_LE(cf.can_dlc, 8) << s;
        for (int b = cf.can_dlc; b < 8; ++b)
            ASSERT_EQ(cf.data[b], 0) << s;
        // An error frame keeps its flag and never gains the extended one, as with 3FFFFFFF above.
        ASSERT_FALSE((cf.can_id & CAN_EFF_FLAG) && (cf.can_id & CAN_ERR_FLAG)) << s;
        if (cf.can_id & CAN_RTR_FLAG) {
            ASSERT_EQ(cf.data[0], 0) << s;
        }
        // The new text may differ from the damaged one. What must hold is that reading it gives
        // the same frame, as the writer's text is the normal form.
        std::string again = text(cf);
        expectSame(canFrameFromString(again.c_str()), cf, s + " -> " + again);
        if (HasFailure())
            return;
    }
}
