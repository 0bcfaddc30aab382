// Decoding and encoding of PGN payloads: the cases where a field's value
// depends on a rule of its own (not-available codes, units, texts, counted
// bytes, multiplexers, special PGNs), each against bytes worked out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "CodecTestSupport.h"

using namespace codectest;
using namespace PhysicalUnit;

namespace {

// Checks the codec in both directions against tables of hand-worked payloads. decodeHex turns hex
// text into a list of named values, and encodeList turns such a list into hex text plus the
// encoder's status. Both make a new codec for each call, so cases don't influence one another; a
// single test keeps codec and entries across messages to check just that. Some tests feed the
// output of one direction to the other. Encoding changes the list it is given, so the tests also
// look at what became of its items.
enum class Expect { Absent, NaN, Number, Int, Uint, Bool, Text, Bytes };

struct DecodeCase {
    const char* what;
    int db; // 0: edge-case database, 1: shipped database
    uint32_t pgn;
    const char* payload; // hex; bytes after it in the buffer are poison (0x00)
    bool allVar;
    // An empty name means that the whole decoding must give no entries.
    const char* field;
    // Picks among entries of the same name, counted from 0, as repeating groups produce them.
    int nth;
    Expect expect;
    // Serves Number, Int, Uint and Bool alike; a double holds each 32-bit integer exactly.
    double number = 0;
    // Serves Text and Bytes. It is compared as a C string, so expected bytes can't include a zero.
    const char* text = "";
};

QList<sDispValue> decodeHex(uint32_t pgn, const char* payload, bool allVar, int db)
{
    std::vector<uint8_t> buf = bytes(payload);
    // The size is taken before the buffer grows, so the codec is told only of the received bytes.
    // It is a uint8_t, which limits a payload to 255 bytes.
    const uint8_t size = uint8_t(buf.size());
    // Bits missing from a short payload must read as ones, so zeros behind it expose a read too
    // far: FDFF12 has to give 0xFF12 for "Plain", where the padding would give 0x0012.
    buf.resize(256, 0x00); // what a stack buffer may hold beyond the received bytes
    N2kXmlCodec codec;
    return codec.decode(db ? shipped() : edgeCases(), 255, pgn, buf.data(), size, allVar, 1,
                        QStringLiteral("can0"));
}

} // namespace

// The table is run through one loop: decode, look the field up, then check the type before the
// value, since the type tells which member of the entry holds it.
TEST(N2kCodecDecode, EdgeCases)
{
    // Multi-byte numbers are low byte first. "Speed" in 000202 is 0x0202 = 514, times 0.01 is 5.14
    // m/s, or about 9.99 knots. "SignedAngle" 0x8000 is -32768, times 0.0001 is -3.2768 rad, then
    // turned into degrees. In 65003 a key byte decides the size of what follows: 0134120256017856
    // reads as key 1 with 0x1234, key 2 with 0x56 and key 1 with 0x5678.
    const DecodeCase cases[] = {
        {"16-bit scaled 0xFFFF is a valid NaN", 0, 65000, "FFFFFFFFFF7F0000", false, "Hundredths", 0, Expect::NaN},
        {"16-bit scaled 0xFFFE is a valid NaN", 0, 65000, "FEFF", false, "Hundredths", 0, Expect::NaN},
        {"16-bit scaled 0xFFFD is 655.33", 0, 65000, "FDFF", false, "Hundredths", 0, Expect::Number, 655.33},
        {"unit-less 0xFFFF is a number", 0, 65000, "FFFFFFFF", false, "Plain", 0, Expect::Uint, 65535},
        {"unit-less 0xFFFE is a number", 0, 65000, "FFFFFEFF", false, "Plain", 0, Expect::Uint, 65534},
        {"signed angle 0x7FFF is NaN", 0, 65000, "00000000FF7F0000", false, "SignedAngle", 0, Expect::NaN},
        {"signed angle 0x8000 in degrees", 0, 65000, "0000000000800000", false, "SignedAngle", 0, Expect::Number,
         -3.2768 * double(57.29578f)},
        {"1-bit field 1 is true, never NaN", 0, 65001, "FF", false, "Flag", 0, Expect::Bool, 1},
        {"m/s in knots", 0, 65001, "000202", false, "Speed", 0, Expect::Number, 514 * 0.01 * 1.9438444},
        {"two's complement 0xFFFD is -3", 0, 65001, "000000FDFF", false, "Signed", 0, Expect::Int, -3},
        {"two's complement 0x7FFF is NaN", 0, 65001, "000000FF7F", false, "Signed", 0, Expect::NaN},
        {"state name", 0, 65001, "000000000000" "01", false, "Mode", 0, Expect::Text, 0, "Boat"},
        {"value without a state in decimal", 0, 65001, "000000000000" "09", false, "Mode", 0, Expect::Text, 0, "9"},
        {"\"_\" field hidden", 0, 65001, "0000000000000000", false, "_Fill", 0, Expect::Absent},
        {"\"_\" field with bAllVar", 0, 65001, "00000000000000AA", true, "_Fill", 0, Expect::Uint, 170},
        {"counted ASCII text", 0, 65002, "0501414243" "07", false, "Label", 0, Expect::Bytes, 0, "ABC"},
        {"field after a counted text starts at its end", 0, 65002, "0501414243" "07", false, "After", 0,
         Expect::Uint, 7},
        {"counted text of size 2 is empty", 0, 65002, "0201" "09", false, "Label", 0, Expect::Bytes, 0, ""},
        {"... and moves 16 bits", 0, 65002, "0201" "09", false, "After", 0, Expect::Uint, 9},
        {"UTF-16 counted text", 0, 65002, "0600410042" "00", false, "Label", 0, Expect::Bytes, 0, "AB"},
        {"counted text larger than the field", 0, 65002, "3001414243", false, "Label", 0, Expect::Absent},
        {"counted text running past the payload", 0, 65002, "1401414243", false, "Label", 0, Expect::Absent},
        {"odd UTF-16 size", 0, 65002, "0500414243", false, "Label", 0, Expect::Absent},
        {"unknown text encoding", 0, 65002, "0509414243", false, "Label", 0, Expect::Absent},
        {"fixed string of 0xFF is empty", 0, 65002, "0201" "00" "FFFFFFFFFFFFFFFF", false, "Fixed", 0, Expect::Bytes,
         0, ""},
        {"fixed string ends at 0xFF", 0, 65002, "0201" "00" "4869FF4142434445" "4142FF", false, "Fixed", 0,
         Expect::Bytes, 0, "Hi"},
        {"short fixed string simplified", 0, 65002, "0201" "00" "0000000000000000" "20410A", false, "Short", 0,
         Expect::Text, 0, "A"},
        {"field cut off by a short payload reads ones", 0, 65000, "FDFF12", false, "Plain", 0, Expect::Uint, 0xFF12},
        {"field starting beyond a short payload absent", 0, 65000, "FDFF12", false, "SignedAngle", 0, Expect::Absent},
        {"three repeating groups: first", 0, 65003, "0134120256017856", true, "_Key", 0, Expect::Text, 0, "KeyA"},
        {"three repeating groups: second", 0, 65003, "0134120256017856", true, "_Key", 1, Expect::Text, 0, "KeyB"},
        {"three repeating groups: third", 0, 65003, "0134120256017856", true, "_Key", 2, Expect::Text, 0, "KeyA"},
        {"three repeating groups: last value", 0, 65003, "0134120256017856", true, "ValueA", 1, Expect::Uint, 0x5678},
        {"repeating selector near the end reads ones", 0, 65003, "0134120256" "0178", true, "ValueA", 1,
         Expect::Uint, 0xFF78},
        {"selector entry of a branch", 0, 65004, "FF020100", false, "Kind", 0, Expect::Text, 0, "KindY"},
        {"field of the selected branch", 0, 65004, "FF020100", false, "FieldY", 0, Expect::Uint, 1},
        {"unknown branch adds nothing", 0, 65004, "FF090100", false, "Kind", 0, Expect::Absent},
        {"date", 0, 65005, "204E", false, "Date", 0, Expect::Text, 0, "2024-10-04"},
        {"date not available", 0, 65005, "FEFF", false, "Date", 0, Expect::Text, 0, ""},
        {"time of 100 us", 0, 65005, "0000" "074BE51A", false, "Time", 0, Expect::Text, 0, "12:32:03.456"},
        {"time of ms", 0, 65005, "0000FFFFFFFF" "8087B002", false, "Millis", 0, Expect::Text, 0, "12:32:03.456"},
        {"base-128 of three groups", 0, 126720, "D7DF02", false, "FlexMsgValUint", 0, Expect::Uint, 45015},
        {"base-128 of one group", 0, 126720, "050000", false, "FlexMsgValUint", 0, Expect::Uint, 5},
        {"zigzag", 0, 126720, "000000" "050000", false, "FlexMsgValSint", 0, Expect::Int, -3},
        {"rudder ratio from its logarithm", 0, 130845, "9F79FB3F", false, "Set_Autopilot_Rud2RateRatio1", 0,
         Expect::Uint, 2},
        {"rudder ratio saturates", 0, 130845, "FFFFFFFF", false, "Set_Autopilot_Rud2RateRatio1", 0, Expect::Uint,
         4294967295.0},
        {"binary counted by the two bytes before", 1, 129795, "0000000000000000000000" "1000" "AABBCC", false,
         "BinaryData", 0, Expect::Bytes, 0, "\xAA\xBB"},
        {"wind reference 0x7FFF ignored", 1, 65341, "7D99FFFF00FFFF7F", false, "Autopilot_WindReference", 0,
         Expect::Absent},
        {"wind reference value", 1, 65341, "7D99FFFF00FF1000", false, "Autopilot_WindReference", 0, Expect::Number,
         16 * 0.0001 * double(57.29578f)},
        {"manufacturer selector", 1, 65341, "7D99FFFF00FF1000", false, "ManufacturerCode", 0, Expect::Text, 0, "B_G"},
        {"longitude west kept to 1e-7", 1, 129025, "F12B6B1B8E5E36FF", false, "Longitude", 0, Expect::Number,
         -1.3214066},
        {"latitude south kept to 1e-7", 1, 129025, "973C55D58E5E36FF", false, "Latitude", 0, Expect::Number,
         -71.5834217},
        {"DSC address: two digits per byte", 1, 129808, "7070" "3314005F1E" "6E", false, "DscMessageAddress", 0,
         Expect::Text, 0, "5120009530"},
        {"DSC address not available", 1, 129808, "7070" "FFFFFFFFFF" "6E", false, "DscMessageAddress", 0,
         Expect::Text, 0, ""},
        // 129540: a count, then 12-byte satellites (PRN, elevation, azimuth, SNR, residuals, status)
        {"satellite counted", 1, 129540, "01FF02" "05AC0D983AA00F00000000F2" "07AC0D983AA00F00000000F2"
                                        "09AC0D983AA00F00000000F2", false, "Prn2", 0, Expect::Uint, 7},
        {"satellite beyond the count not available", 1, 129540,
         "01FF02" "05AC0D983AA00F00000000F2" "07AC0D983AA00F00000000F2" "09AC0D983AA00F00000000F2", false, "Prn3",
         0, Expect::NaN},
        {"... to the last copy", 1, 129540, "01FF02" "05AC0D983AA00F00000000F2" "07AC0D983AA00F00000000F2", false,
         "Status16", 0, Expect::NaN},
        {"satellite counted but not received not available", 1, 129540,
         "01FF0C" "05AC0D983AA00F00000000F2" "07AC0D983AA00F00000000F2", false, "Elevation3", 0, Expect::NaN},
        {"count not available: the satellites received", 1, 129540,
         "01FFFF" "05AC0D983AA00F00000000F2" "07AC0D983AA00F00000000F2", false, "Prn2", 0, Expect::Uint, 7},
        {"... and not the others", 1, 129540, "01FFFF" "05AC0D983AA00F00000000F2" "07AC0D983AA00F00000000F2", false,
         "Prn3", 0, Expect::NaN},
        {"65411 read with the layout of 65410", 1, 65411, "FE07010578563412", false, "productId", 0, Expect::Text, 0,
         "Corvane"},
        {"unknown PGN", 1, 65199, "0102030405060708", false, "", 0, Expect::Absent},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.what);
        const QList<sDispValue> out = decodeHex(c.pgn, c.payload, c.allVar, c.db);
        if (!*c.field) {
            EXPECT_TRUE(out.isEmpty());
            continue;
        }
        const sDispValue* v = find(out, c.field, c.nth);
        // Absent is settled before anything is dereferenced, as a null result is what it asks for.
        if (c.expect == Expect::Absent) {
            EXPECT_EQ(v, nullptr);
            continue;
        }
        ASSERT_NE(v, nullptr);
        // A value that is not available still counts as a valid entry: it comes as NaN, not with
        // valid cleared.
        EXPECT_TRUE(v->valid);
        EXPECT_FALSE(v->ignore);
        switch (c.expect) {
        case Expect::NaN:
            EXPECT_EQ(v->type, N2kType::Double);
            EXPECT_TRUE(std::isnan(v->value.d));
            break;
        case Expect::Number:
            EXPECT_EQ(v->type, N2kType::Double);
            // The tolerance is relative above 1 and absolute below. For -71.5834217 it is about
            // 7e-8, less than the 1e-7 step of a position, so a value one step off fails.
            EXPECT_NEAR(v->value.d, c.number, 1e-9 * std::max(1.0, std::fabs(c.number)));
            break;
        // In zigzag form odd codes are negative: 5 stands for -(5 + 1) / 2 = -3.
        case Expect::Int:
            EXPECT_EQ(v->type, N2kType::Integer);
            EXPECT_EQ(v->value.i, int32_t(c.number));
            break;
        // Base-128 groups come lowest first, with the top bit set on all but the last: D7 DF 02 is
        // 87 + 95 * 128 + 2 * 16384 = 45015.
        case Expect::Uint:
            EXPECT_EQ(v->type, N2kType::UnsignedInt);
            EXPECT_EQ(v->value.ui, uint32_t(c.number));
            break;
        case Expect::Bool:
            EXPECT_EQ(v->type, N2kType::Boolean);
            EXPECT_EQ(v->value.b, c.number != 0);
            break;
        // Dates count days from 1970-01-01: 204E is 0x4E20 = 20000, which is 2024-10-04. Times are
        // cut to milliseconds, not rounded: 074BE51A is 451234567 units of 100 us, 45123.4567 s,
        // and shows as 12:32:03.456. A DSC address has two decimal digits per byte, so 33 14 00 5F
        // 1E reads 51 20 00 95 30.
        case Expect::Text:
            EXPECT_EQ(v->type, N2kType::String);
            EXPECT_EQ(v->valueStr.toStdString(), c.text);
            break;
        // The size byte of a counted text includes itself and the encoding byte: 05 01 41 42 43
        // holds three characters. UTF-16 text is compared after conversion, so 0600410042 00 gives
        // the two bytes of "AB".
        case Expect::Bytes:
            EXPECT_EQ(v->type, N2kType::Opaque);
            EXPECT_EQ(v->valueAr.toStdString(), c.text);
            break;
        // Only Absent would get here, and it has left the loop above.
        default:
            break;
        }
    }
}

// Entries kept from one message to the next hold nothing of the message
// before: each decoding equals a fresh one, whatever came first.
TEST(N2kCodecDecode, KeptEntriesEqualFreshOnes)
{
    // PGNs come back after others with less in them: the second 129540 counts one satellite after
    // a message that brought two, and the second 126996 has 0xFF where the first has its first
    // text. A value left over from before would show in these.
    const struct {
        uint32_t pgn;
        const char* payload;
    } stream[] = {
        {129029, "014151b48e6a2f0080352901548906ff7fdc78afa783ffffffffffffffff7ff2ff09ff7fff7fffffff7fff"},
        {126996, "3408d20454616c756e65ffffffffffffffffffffffffffffffffffffffffffffffff342effffffffffffffffff"
                 "ffffffffffffffffffffffffffffffffffffffffffff52ffffffffffffffffffffffffffffffffffffffffffff"
                 "ffffffffffffffff5400ffffffffffffffffffffffffffffffffffffffffffffffffffffffffff0102"},
        {129540, "11fc0c02c4092823800c00000000f2057c15e457ac0d00000000f2"},
        {130306, "012602e02efaffff"},
        {129540, "11fc0102c4092823800c00000000f2"},
        {126996, "3408d204ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff342e322e3137ffffff"
                 "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
                 "ffffffffffffffff544c4e2d303030343137ffffffffffffffffffffffffffffffffffffffffffff0102"},
        {129029, "014151b48e6a2f0080352901548906ff7fdc78afa783ffffffffffffffff7ff2ff09ff7fff7fffffff7fff"},
        {129808, "70703314005f1e6e"},
        {65341, "419fffff02ff8813"},
    };
    // Codec and entries live outside the loop on purpose, since the test is about what they carry
    // from one message to the next.
    N2kXmlCodec codec;
    N2kDecoded kept;
    for (const auto& m : stream) {
        SCOPED_TRACE(m.pgn);
        std::vector<uint8_t> buf = bytes(m.payload);
        const uint8_t size = uint8_t(buf.size());
        // Padded with ones here, while decodeHex pads with zeros. A codec that used bytes behind
        // the payload would give different results on the two sides.
        buf.resize(256, 0xFF);
        codec.decode(shipped(), 255, m.pgn, buf.data(), size, false, 1, QStringLiteral("can0"), kept);
        const QList<sDispValue> fresh = decodeHex(m.pgn, m.payload, false, 1);
        // The sizes must agree before the loop, because it indexes both lists with the same i.
        ASSERT_EQ(kept.size(), fresh.size());
        for (int i = 0; i < fresh.size(); ++i) {
            const sDispValue& a = kept[i];
            const sDispValue& b = fresh[i];
            SCOPED_TRACE(b.name.toStdString());
            EXPECT_EQ(a.name, b.name);
            EXPECT_EQ(a.type, b.type);
            EXPECT_EQ(a.unitType, b.unitType);
            EXPECT_EQ(a.forcedDecimals, b.forcedDecimals);
            EXPECT_EQ(a.position, b.position);
            // Only the member that belongs to the type is compared. NaN needs a branch of its own,
            // as it never equals itself.
            if (b.type == N2kType::String)
                EXPECT_EQ(a.valueStr, b.valueStr);
            else if (b.type == N2kType::Opaque)
                EXPECT_EQ(a.valueAr, b.valueAr);
            else if (b.type == N2kType::Double && std::isnan(b.value.d))
                EXPECT_TRUE(std::isnan(a.value.d));
            else
                EXPECT_EQ(a.value.ulli, b.value.ulli);
        }
    }
}

TEST(N2kCodecDecode, PositionsAreMarkedForDoublePrecision)
{
    const QList<sDispValue> out = decodeHex(129025, "973C55D58E5E36FF", false, 1);
    ASSERT_NE(find(out, "Longitude"), nullptr);
    EXPECT_TRUE(find(out, "Longitude")->position);
    // The wind angle is an angle as well but not a position, so the mark can't follow from the
    // unit alone.
    const QList<sDispValue> wind = decodeHex(130306, "00E8030010FFFFFF", false, 1);
    EXPECT_FALSE(find(wind, "WindAngle")->position);
}

TEST(N2kCodecDecode, UnitsOfAngles)
{
    // Three angles with three units: plain degrees for a signed angle of the edge cases, 0 to 360
    // for the wind and the 180 form for a latitude, which also asks for seven decimals.
    const QList<sDispValue> out = decodeHex(65000, "000000000080FF00", false, 0);
    EXPECT_EQ(find(out, "SignedAngle")->unitType, ANGULAR_DEGREES);
    const QList<sDispValue> ship = decodeHex(130306, "00E8030010FFFFFF", false, 1);
    EXPECT_EQ(find(ship, "WindAngle")->unitType, ANGULAR_DEGREES_360);
    EXPECT_EQ(find(ship, "WindSpeed")->unitType, NAUTICAL_KNOTS);
    const QList<sDispValue> pos = decodeHex(129025, "0000000000000000", false, 1);
    ASSERT_NE(find(pos, "Latitude"), nullptr);
    EXPECT_EQ(find(pos, "Latitude")->unitType, ANGULAR_DEGREES_180);
    EXPECT_EQ(find(pos, "Latitude")->forcedDecimals, 7);
}

TEST(N2kCodecDecode, DeviceFunctionKeyedWithItsClass)
{
    const sMessage* m = shipped()->findMessage(60928);
    ASSERT_NE(m, nullptr);
    QString expected;
    // The key joins class and function as class * 1000 + function: 60 * 1000 + 140 = 60140. Taking
    // the name from the database keeps the test independent of its wording.
    for (const sSignal& s : m->signalVector)
        if (s.name == QLatin1String("DeviceFunction"))
            expected = s.stateHash.value(60140);
    // An empty name would mean that the database has no such key, and the comparison below would
    // then prove nothing.
    ASSERT_FALSE(expected.isEmpty());
    // function 140 in byte 5; class 60 in the 7 bits after one reserved bit
    const QList<sDispValue> out = decodeHex(60928, "00000000008C7900", false, 1);
    ASSERT_NE(find(out, "DeviceFunction"), nullptr);
    EXPECT_EQ(find(out, "DeviceFunction")->valueStr, expected);
}

namespace {

// The encoder's status with the bytes it produced. The hex text is empty when encoding failed.
struct Encoded {
    sEncodeStatus st;
    std::string hex;
};

// The list is taken by reference because encode changes it: it sets the ignore and tooLarge flags
// and may add items, and the callers check these afterwards.
Encoded encodeList(uint32_t pgn, QList<sDispValue>& list, int db = 0, uint8_t sizeMax = 0)
{
    N2kXmlParser* p = db ? shipped() : edgeCases();
    const sMessage* m = p->findMessage(pgn);
    // A sizeMax of 0 means the message's own payload size, or 8 bytes for a PGN the database
    // doesn't know. Other values make the buffer smaller than the message needs.
    uint8_t size = sizeMax ? sizeMax : uint8_t(m ? m->payload : 8);
    // Exactly the buffer's size on the heap, so a write beyond it is caught.
    std::vector<uint8_t> buf(size);
    N2kXmlCodec codec;
    Encoded e;
    e.st = codec.encode(p, 255, pgn, buf.data(), size, list, QStringLiteral("can0"));
    // The buffer starts as zeros, so each FF in the text was written by the encoder. Only the
    // reported size is shown, which can be less than the buffer.
    e.hex = hex(buf.data(), e.st.valid ? e.st.size : 0);
    return e;
}

} // namespace

TEST(N2kCodecEncode, EdgeCases)
{
    struct Case {
        const char* what;
        uint32_t pgn;
        QList<sDispValue> items;
        // The complete payload, including fields no item is given for. Those are all ones, but
        // 0x7FFF in a signed field, and "_" fields have their default, such as AA at the end of
        // 65001.
        const char* hex;
    };
    // An invalid item differs from NaN: its field is left as if no item were given, FFFF, while
    // NaN is written as its own code, FEFF.
    sDispValue invalid = item("Hundredths", 1);
    invalid.valid = false;
    sDispValue integer;
    integer.name = QStringLiteral("Plain");
    integer.type = N2kType::Integer;
    // 70000 is 0x11170. The field has 16 bits and no scale, so 0x1170 remains and goes out as 70
    // 11.
    integer.value.i = 70000;
    sDispValue flag;
    flag.name = QStringLiteral("Flag");
    flag.type = N2kType::Boolean;
    // False has to clear its bit, which turns the first byte from FF into FE.
    flag.value.b = false;
    // 10 knots are 5.144 m/s, or 514 steps of 0.01, written 02 02. 350 degrees are 6.1087 rad, or
    // 61087 = 0xEE9F, and -10 degrees gives the same bytes after adding 360. Counted text adds two
    // to its length: "Boat" is 06 01 and four characters. 300 is 0x012C, so "FieldY" writes 2C 01
    // and its selector, 02, is worked out from the field's name.
    const Case cases[] = {
        {"empty list: not available per kind, \"_\" from its default", 65001, {}, "FFFFFFFF7FFFFFAA"},
        {"rounding half away from zero", 65001, {item("Byte", 2.5), item("Signed", -2.5)}, "FFFFFFFDFF03FFAA"},
        {"10 knots in a m/s field", 65001, {item("Speed", 10, NAUTICAL_KNOTS)}, "FF0202FF7FFFFFAA"},
        {"state by name", 65001, {itemText("Mode", "Boat"), flag}, "FEFFFFFF7FFF01AA"},
        {"a value without a state, as decoded, is its number", 65001, {itemText("Mode", "9")}, "FFFFFFFF7FFF09AA"},
        {"NaN gives the NaN code", 65000, {item("Hundredths", NAN)}, "FEFFFFFFFF7FFFFF"},
        {"invalid item leaves all ones", 65000, {invalid}, "FFFFFFFFFF7FFFFF"},
        {"350 degrees", 65000, {item("Heading", 350, ANGULAR_DEGREES)}, "FFFFFFFFFF7F9FEE"},
        {"-10 degrees wrapped once", 65000, {item("Heading", -10, ANGULAR_DEGREES)}, "FFFFFFFFFF7F9FEE"},
        {"scaled value beyond the field goes out as NaN", 65000, {item("Hundredths", 700)}, "FEFFFFFFFF7FFFFF"},
        // 0.145 / 0.01 is 14.499999999999998, though 0.145 x 100 is 14.5
        {"a quotient just below a half rounds down", 65000, {item("Hundredths", 0.145)}, "0E00FFFFFF7FFFFF"},
        {"negative value in an unsigned scaled field", 65000, {item("Hundredths", -1)}, "FEFFFFFFFF7FFFFF"},
        {"angle beyond a signed field", 65000, {item("SignedAngle", 1000, ANGULAR_DEGREES)}, "FFFFFFFFFE7FFFFF"},
        {"unscaled integer keeps its low bits", 65000, {integer}, "FFFF7011FF7FFFFF"},
        {"counted text \"Boat\"", 65002, {itemText("Label", "Boat"), item("After", 5)},
         "0601426F617405" "0000000000000000" "000000"},
        {"counted text counts UTF-8 bytes", 65002, {itemText("Label", QString::fromUtf8("\xC3\xA9\xC3\xA9"))},
         "0601C3A9C3A9FF" "0000000000000000" "000000"},
        {"fixed text never cut inside a character", 65002,
         {itemText("Short", QString::fromUtf8("ab\xC3\xA9")), itemText("Fixed", "Hi")},
         "0201FF" "4869000000000000" "616200"},
        {"selector inferred from a field", 65004, {item("FieldY", 300)}, "FF022C01FFFFFFFF"},
        {"selector given as a branch name", 65004, {itemText("Kind", "KindX"), item("FieldX", 7)},
         "FF0107FFFFFFFFFF"},
        {"repeating groups", 65003, {itemText("_Key", "KeyA"), item("ValueA", 0x1234), itemText("_Key", "KeyB"),
                                     item("ValueB", 0x56)},
         "0134120256"},
        {"base-128 of 45015 in three groups", 126720, {item("FlexMsgValUint", 45015), item("FlexMsgValSint", -3)},
         "D7DF02050000FFFFFFFFFFFFFFFFFFFF"},
        {"rudder ratio as its logarithm", 130845, {item("Set_Autopilot_Rud2RateRatio1", 2)}, "9F79FB3FFFFFFFFF"},
        {"rudder ratio 0 not available", 130845, {item("Set_Autopilot_Rud2RateRatio1", 0)}, "FFFFFFFFFFFFFFFF"},
        {"time texts", 65005,
         {itemText("Date", "2024-10-04"), itemText("Time", "12:32:03.456"), itemText("Millis", "12:32:03.456"),
          itemText("Duration", "00:01:30.500")},
         "204E" "004BE51A" "8087B002" "84610100" "FFFF"},
        {"time text that does not parse", 65005, {itemText("Date", "yesterday")}, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The case is const, so encoding works on a copy and the original size stays there for
        // comparison.
        QList<sDispValue> list = c.items;
        const Encoded e = encodeList(c.pgn, list);
        EXPECT_TRUE(e.st.valid) << e.st.errorText.toStdString();
        EXPECT_EQ(e.hex, c.hex);
        // A selector inferred from one of its fields is added only while encoding and is gone
        // again afterwards.
        EXPECT_EQ(list.size(), c.items.size());
        // The flag marks an item that no field took; each item here has one, even the invalid one.
        for (const sDispValue& v : list)
            EXPECT_FALSE(v.ignore) << v.name.toStdString();
    }
}

// Three base-128 groups hold 2097151 (and -1048576 to 1048575 zigzagged):
// a value past that goes out not available and is flagged, never cut. Not a
// number goes out not available, unflagged, as in every other field.
TEST(N2kCodecEncode, Base128FieldsNeverWrap)
{
    struct Case {
        const char* name;
        double value;
        const char* hex; // the field's three bytes
        bool tooLarge;
    };
    // 2097151 is 2^21 - 1, three full groups: FF FF 7F. Zigzag doubles the value, so 1048575
    // becomes 2097150, FE FF 7F, and -1048576 becomes 2097151. Not available is FF FF FF, which
    // differs from the largest value only in the top bit of the last byte, so a valid number never
    // looks like it.
    const Case cases[] = {
        {"FlexMsgValUint", 2097151, "FFFF7F", false}, {"FlexMsgValUint", 2097152, "FFFFFF", true},
        {"FlexMsgValUint", 3000000, "FFFFFF", true},  {"FlexMsgValSint", 1048575, "FEFF7F", false},
        {"FlexMsgValSint", -1048576, "FFFF7F", false}, {"FlexMsgValSint", 1048576, "FFFFFF", true},
        {"FlexMsgValSint", -2000000, "FFFFFF", true}, {"FlexMsgValUint", NAN, "FFFFFF", false},
        {"FlexMsgValSint", NAN, "FFFFFF", false},     {"FlexMsgValUint", 0, "000000", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value));
        QList<sDispValue> list{item(c.name, c.value)};
        const Encoded e = encodeList(126720, list);
        ASSERT_TRUE(e.st.valid) << e.st.errorText.toStdString();
        // Two hex digits per byte: the unsigned field fills bytes 0 to 2 and the signed one bytes
        // 3 to 5, hence the offsets 0 and 6.
        EXPECT_EQ(e.hex.substr(std::string(c.name) == "FlexMsgValUint" ? 0 : 6, 6), c.hex);
        EXPECT_EQ(list[0].tooLarge, c.tooLarge);
    }
}

TEST(N2kCodecEncode, Failures)
{
    struct Case {
        const char* what;
        uint32_t pgn;
        QList<sDispValue> items;
        // Size of the buffer in bytes; 0 takes the message's own.
        uint8_t sizeMax;
        const char* error;
    };
    // "Boat" needs 6 bytes and can't go into 4. With 10 bytes the text and "After" end at byte 7,
    // and it is the 8-byte field "Fixed", given no item, that runs over. An empty list still
    // writes the two bytes of an empty text, which fills a buffer of 2. "FieldY" ends at byte 4,
    // one past a buffer of 3. 254 characters would need a count of 256, too large for its byte.
    const Case cases[] = {
        {"state name not in the table", 65001, {itemText("Mode", "Sail")}, 0, "Unknow State of variable 'Mode'"},
        {"branch name not defined", 65004, {itemText("Kind", "Nope")}, 0, "!!! Mux Value 'Nope' not defined in Kind"},
        {"branch number not defined", 65004, {item("Kind", 9)}, 0, "!!! UInt Mux Value '9' not defined in Kind"},
        {"text beyond the buffer", 65002, {itemText("Label", "Boat")}, 4, "Try to encode beyond reserved memory"},
        {"text of 254 characters", 65002, {itemText("Label", QString(254, QLatin1Char('x')))}, 0,
         "Try to encode beyond reserved memory"},
        // A field without an item after a long text is checked like one with an item.
        {"missing field beyond the buffer", 65002, {itemText("Label", "Boat"), item("After", 1)}, 10,
         "Try to encode beyond reserved memory"},
        {"empty list in a buffer too small", 65002, {}, 2, "Try to encode beyond reserved memory"},
        {"field of an inferred branch beyond the buffer", 65004, {item("FieldY", 5)}, 3,
         "Try to encode beyond reserved memory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QList<sDispValue> list = c.items;
        const Encoded e = encodeList(c.pgn, list, 0, c.sizeMax);
        EXPECT_FALSE(e.st.valid);
        // A failure reports no bytes at all, even if some fields were written before it.
        EXPECT_EQ(e.st.size, 0);
        EXPECT_EQ(e.st.errorText.toStdString(), c.error);
        // an inferred selector item is taken out again on failure too
        EXPECT_EQ(list.size(), c.items.size());
    }
}

TEST(N2kCodecEncode, DeviceFunctionNamedWithItsClass)
{
    // The function's name depends on the class, so encoding has to find 140 again from a name that
    // was looked up under 60140. Class and function both come from this decoded list.
    const QList<sDispValue> in = decodeHex(60928, "00000000008C7900", false, 1);
    QList<sDispValue> list = in;
    const Encoded e = encodeList(60928, list, 1);
    ASSERT_TRUE(e.st.valid);
    // function 140 alone in its byte; the class after the spare bit, which
    // takes its default 0
    EXPECT_EQ(e.hex.substr(10, 4), "8C78");
}

TEST(N2kCodecEncode, HeadingReferenceStaysInTheList)
{
    // A heading in magnetic degrees says which reference it uses, so the encoder adds an item for
    // it. Unlike an inferred selector, this one stays in the list.
    QList<sDispValue> list{item("Heading", 10, ANGULAR_MAGNETIC_DEGREES)};
    const Encoded e = encodeList(127250, list, 1);
    ASSERT_TRUE(e.st.valid);
    EXPECT_EQ(e.st.priority, 2);
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[1].name, QStringLiteral("HeadingSensorReference"));
    EXPECT_FALSE(list[1].ignore);
    EXPECT_EQ(list[1].value.ui, 1u);
    // reference 1 in bits 56-57, the reserved bits after it from their default
    EXPECT_EQ(e.hex.substr(14, 2), "FD");

    // With a reference given, nothing is added and the given 0 wins over what the unit implies:
    // the two low bits are 00, and the byte is FC instead of FD.
    QList<sDispValue> given{item("Heading", 10, ANGULAR_MAGNETIC_DEGREES), itemUint("HeadingSensorReference", 0)};
    const Encoded g = encodeList(127250, given, 1);
    EXPECT_EQ(given.size(), 2);
    EXPECT_EQ(g.hex.substr(14, 2), "FC");
}

TEST(N2kCodecEncode, ItemsNoFieldTookKeepTheirIgnoreFlag)
{
    QList<sDispValue> list{item("FieldX", 1), item("Unknown", 2)};
    // The flags are set beforehand because encoding clears them only for items a field has taken.
    // "FieldX" is taken, with its selector inferred, and "Unknown" is not.
    for (sDispValue& v : list)
        v.ignore = true;
    const Encoded e = encodeList(65004, list);
    ASSERT_TRUE(e.st.valid);
    ASSERT_EQ(list.size(), 2);
    EXPECT_FALSE(list[0].ignore);
    EXPECT_TRUE(list[1].ignore);
}

TEST(N2kCodecEncode, DecimalDigitsAndPositions)
{
    struct Case {
        const char* what;
        uint32_t pgn;
        QList<sDispValue> items;
        // Offset in the hex text, two characters per byte: 4 is byte 2, where the DSC address
        // starts.
        size_t at;
        const char* hex;
    };
    // Five bytes hold ten digits, two in each. 659304991 has nine and gets a leading 0: 06 59 30
    // 49 91, written 06 3B 1E 31 5B. 1234 ends in 12 and 34, written 0C 22. Eleven digits don't
    // fit, so the address goes out as not available instead of being cut.
    const Case cases[] = {
        {"DSC address as digits", 129808, {itemText("DscMessageAddress", "5120009530")}, 4, "3314005F1E"},
        {"an odd count of digits starts with 0", 129808, {item("DscMessageAddress", 659304991)}, 4, "063B1E315B"},
        {"fewer digits are padded", 129808, {itemUint("DscMessageAddress", 1234)}, 4, "0000000C22"},
        {"no digits: not available", 129808, {itemText("DscMessageAddress", "12ab")}, 4, "FFFFFFFFFF"},
        {"too many digits: not available", 129808, {itemText("DscMessageAddress", "51200095301")}, 4, "FFFFFFFFFF"},
        {"positions west and south", 129025, {item("Latitude", -71.5834217), item("Longitude", -1.3214066)}, 0,
         "973C55D58E5E36FF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QList<sDispValue> list = c.items;
        const Encoded e = encodeList(c.pgn, list, 1);
        ASSERT_TRUE(e.st.valid) << e.st.errorText.toStdString();
        // Only as many characters as the case gives are compared, so other fields of the message
        // don't matter.
        EXPECT_EQ(e.hex.substr(c.at, strlen(c.hex)), c.hex);
    }
}

namespace {

// Copies are named from 1, and copy k gets PRN 10 + k, so that a value read back shows which copy
// it came from: "Prn3" is 13. The other satellite fields are left without items.
QList<sDispValue> satellitesGiven(int copies)
{
    QList<sDispValue> list;
    for (int k = 1; k <= copies; ++k) {
        list.append(item(("Prn" + std::to_string(k)).c_str(), 10 + k));
        list.append(item(("Snr" + std::to_string(k)).c_str(), 40));
    }
    return list;
}

} // namespace

TEST(N2kCodecEncode, FastPacketsGoOutAtTheirUsedLength)
{
    sDispValue request = itemText("ManufacturerCode", "B_G");
    struct Case {
        const char* what;
        uint32_t pgn;
        QList<sDispValue> items;
        int size;
    };
    QList<sDispValue> three = satellitesGiven(3);
    // Three satellites are given but the count says 2, so the third is not sent.
    QList<sDispValue> counted = three;
    counted.append(item("SatsInView", 2));
    QList<sDispValue> tooMany = satellitesGiven(1);
    // The count is far above the 16 copies the message has, and the length must stop at those.
    tooMany.append(item("SatsInView", 40));
    // Sizes in bytes. A satellite message has 3 bytes ahead of its 12-byte copies, so two copies
    // make 27 and sixteen make 195. One reference station adds 4 bytes to the 43 of a position.
    const Case cases[] = {
        {"GNSS position without reference station", 129029,
         {item("Latitude", 47.5), item("Longitude", -3.25), item("ReferenceStations", 0)}, 43},
        {"a reference station", 129029, {item("ReferenceStations", 1), item("ReferenceStationId1", 7)}, 47},
        {"counted satellites", 129540, counted, 3 + 2 * 12},
        {"satellites without a count: up to the last given", 129540, three, 3 + 3 * 12},
        {"a count beyond the copies the message holds", 129540, tooMany, 3 + 16 * 12},
        {"a maker's request layout", 130845, {request, item("Address", 3), itemText("CommandFlag",
                                                                                   "Req_Autopilot_RudderGain")}, 6},
        {"fixed-length fast packet unchanged", 126996, {item("ProductCode", 77)}, 134},
        {"single frame unchanged", 130306, {item("WindSpeed", 3)}, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QList<sDispValue> list = c.items;
        // Set first, so that the check below proves that encoding cleared the flag on each item,
        // including those of a satellite left out.
        for (sDispValue& v : list)
            v.ignore = true;
        const Encoded e = encodeList(c.pgn, list, 1);
        ASSERT_TRUE(e.st.valid) << e.st.errorText.toStdString();
        EXPECT_EQ(e.st.size, c.size);
        for (const sDispValue& v : list)
            EXPECT_FALSE(v.ignore) << v.name.toStdString() << ": values of copies not sent are no mapping error";
    }

    // What goes out reads back: the count written, the copies beyond it not available.
    QList<sDispValue> list = three;
    // No count is in this list, so the encoder writes the 3 it found. The payload is 39 bytes
    // long, and "Prn4" lies beyond it.
    const Encoded e = encodeList(129540, list, 1);
    const QList<sDispValue> back = decodeHex(129540, e.hex.c_str(), false, 1);
    ASSERT_NE(find(back, "SatsInView"), nullptr);
    EXPECT_EQ(find(back, "SatsInView")->value.ui, 3u);
    EXPECT_EQ(find(back, "Prn3")->value.ui, 13u);
    EXPECT_TRUE(std::isnan(find(back, "Prn4")->value.d));
}

TEST(N2kCodecRoundTrip, ShippedMessagesOfTheBenchmark)
{
    // Values chosen to be exact in the fields' resolution.
    struct Case {
        uint32_t pgn;
        QList<sDispValue> items;
    };
    const Case cases[] = {
        {130306, {item("Sid", 7), item("WindSpeed", 12.5, NAUTICAL_KNOTS), item("WindAngle", 45, ANGULAR_DEGREES),
                  itemText("Reference", "Apparent")}},
        {129029, {item("Sid", 1), itemText("Date", "2026-12-14"), itemText("Time", "22:05:51.250"),
                  item("Latitude", 47.1234567), item("Longitude", -3.5), item("Altitude", 12.25),
                  item("NumberOfSvs", 9), item("Hdop", 0.8), item("ReferenceStations", 0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pgn);
        QList<sDispValue> list = c.items;
        const Encoded e = encodeList(c.pgn, list, 1);
        ASSERT_TRUE(e.st.valid) << e.st.errorText.toStdString();
        const QList<sDispValue> out = decodeHex(c.pgn, e.hex.c_str(), false, 1);
        // Runs over the case's own items rather than the encoded list, which may have been
        // changed.
        for (const sDispValue& in : c.items) {
            SCOPED_TRACE(in.name.toStdString());
            const sDispValue* v = find(out, in.name.toLatin1().constData());
            ASSERT_NE(v, nullptr);
            // Text is compared as text. For a decoded double the tolerance is 1e-4 of the value
            // above 1, such as 0.00125 for 12.5, which leaves room for unit conversion; counts
            // come back as integers and must be equal.
            if (in.type == N2kType::String)
                EXPECT_EQ(v->valueStr, in.valueStr);
            else if (v->type == N2kType::Double)
                EXPECT_NEAR(v->value.d, in.value.d, 1e-4 * std::max(1.0, std::fabs(in.value.d)));
            else
                EXPECT_EQ(double(v->value.ui), in.value.d);
        }
    }
}

TEST(N2kCodecEncode, BandGChannelValuesOneGroupEach)
{
    // The three values are stored as 3050 = 0x0BEA, 1250 = 0x04E2 and 1500 = 0x05DC. Two bytes
    // come before each: the low 12 bits are the key and the top 4 the length, so 38 40 is 0x4038,
    // key 56 with 4 bytes, and EF 20 is 0x20EF, key 239 with 2.
    QList<sDispValue> list{item("User1", 30.5), item("User2", 12.5), item("Remote0", 1.5)};
    const Encoded e = encodeList(130824, list, 1);
    ASSERT_TRUE(e.st.valid) << e.st.errorText.toStdString();
    // B&G's keys (User1 56, User2 57, Remote0 239), each with its value's
    // length: 4 bytes of hundredths for a user channel, 2 of thousandths for
    // a remote one.
    EXPECT_EQ(e.hex, "7D99" "3840" "EA0B0000" "3940" "E2040000" "EF20" "DC05");
    for (const sDispValue& v : list)
        EXPECT_FALSE(v.ignore) << v.name.toStdString();
    // and reads back
    const QList<sDispValue> back = decodeHex(130824, e.hex.c_str(), false, 1);
    for (const sDispValue& v : list) {
        const sDispValue* b = find(back, v.name.toStdString().c_str());
        ASSERT_NE(b, nullptr) << v.name.toStdString();
        // Compared without a tolerance: each value has to come back as the very same double.
        EXPECT_EQ(b->value.d, v.value.d) << v.name.toStdString();
    }
}
