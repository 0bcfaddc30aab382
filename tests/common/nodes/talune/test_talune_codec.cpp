// The datagrams of the unit link: fixed messages, validation, packing
// limits and the reading rules that must stay inside the datagram.
#include "nodes/talune/TaluneCodec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Talune;

namespace {

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// `types` lists the type characters one end takes: "135" for the emitter, "024" for the receiver.
bool accepted(const std::string& d, const char* types)
{
    return valid(reinterpret_cast<const uint8_t*>(d.data()), d.size(), types);
}

// The lengths of the datagrams a packer sends.
struct Collected {
    std::vector<std::string> datagrams;
    // A plain function with a void pointer, as the Packer expects; `arg` must point to a
    // Collected. The bytes are copied because some tests read them after the Packer is gone.
    static void sink(void* arg, const uint8_t* b, size_t n)
    {
        static_cast<Collected*>(arg)->datagrams.emplace_back(reinterpret_cast<const char*>(b), n);
    }
};

// The name is derived from the identifier, so a reader can check that both come from the same
// record. The fields not set here are zero.
PackedDef definition(uint32_t raw)
{
    PackedDef d{};
    d.id = raw;
    copyName(d.groupName, "GPS");
    copyName(d.varName, "V" + std::to_string(raw));
    d.type = 3;
    return d;
}

} // namespace

TEST(TaluneCodec, FixedMessagesAreByteExact)
{
    // The last byte is the XOR of all those before it: 23^35=16, and 16^2A=3C.
    EXPECT_EQ(bytes(keepAlive()), (std::vector<uint8_t>{0x23, 0x35, 0x2A, 0x3C}));
    EXPECT_EQ(bytes(hello()), (std::vector<uint8_t>{0x23, 0x30, 0x33, 0x2A, 0x0A}));
    const std::string defAll = request(DEF_RQST, ALL), valAll = request(VALUE_RQST, ALL);
    ASSERT_EQ(defAll.size(), 8u);
    EXPECT_EQ(uint8_t(defAll.back()), 0x38);
    EXPECT_EQ(uint8_t(valAll.back()), 0x3A);
    // varId 5, groupId 2: its bytes and its raw key.
    const std::string one = request(VALUE_RQST, int32_t(ID(2, 5).raw));
    // The identifier travels low byte first, with the variable in the lower half and the group in
    // the upper: 2*65536+5=131077.
    EXPECT_EQ(bytes(one.substr(2, 4)), (std::vector<uint8_t>{0x05, 0x00, 0x02, 0x00}));
    EXPECT_EQ(ID(2, 5).raw, 131077u);
}

TEST(TaluneCodec, ValidationRefusesBrokenFramesAndTheOtherEndsTypes)
{
    const std::string good = request(DEF_RQST, 7);
    std::string flipped = good;
    flipped.back() = char(flipped.back() ^ 0x10);
    std::string noStar = good;
    noStar[noStar.size() - 2] = '+';
    // The checksum is computed again over the altered bytes, so the misplaced star is the only
    // reason left to refuse the datagram.
    noStar.back() = char(checksum(reinterpret_cast<const uint8_t*>(noStar.data()), noStar.size() - 1));
    struct Case {
        const char* what;
        std::string datagram;
        const char* types;
        bool ok;
    } cases[] = {
        {"request at the emitter", good, "135", true},
        {"request at the receiver", good, "024", false},
        {"hello at the receiver", hello(), "024", true},
        {"hello at the emitter", hello(), "135", false},
        {"keep-alive at the emitter", keepAlive(), "135", true},
        {"3 bytes", std::string("#5*"), "135", false},
        {"misplaced star", noStar, "135", false},
        {"one checksum bit off", flipped, "135", false},
        {"no hash", "x" + good.substr(1), "135", false},
        {"empty", std::string(), "135", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(accepted(c.datagram, c.types), c.ok) << c.what;
}

TEST(TaluneCodec, DefinitionsGoTwentyFiveToADatagram)
{
    Collected out;
    // The packer calls the sink by itself whenever a datagram is full; only the remainder depends
    // on flush().
    Packer p(DEF_MSG, DEF_CLOSE_ABOVE + 1, &Collected::sink, &out);
    for (uint32_t i = 0; i < 60; ++i) {
        PackedDef d = definition(i);
        p.add(&d, sizeof d);
    }
    p.flush();
    ASSERT_EQ(out.datagrams.size(), 3u);
    // 25 records of 79 bytes plus four of framing make 1979. The last ten give 10*79+4=794.
    EXPECT_EQ(out.datagrams[0].size(), 1979u);
    EXPECT_EQ(out.datagrams[1].size(), 1979u);
    EXPECT_EQ(out.datagrams[2].size(), 794u);
    // What the receiver reads back: every record, in order.
    std::vector<uint32_t> ids;
    for (const std::string& d : out.datagrams) {
        const uint8_t* b = reinterpret_cast<const uint8_t*>(d.data());
        ASSERT_TRUE(valid(b, d.size(), "2"));
        forEachDefinition(b, d.size(), [&](const PackedDef& def) {
            // The name must match the identifier of the same record, which would fail if records
            // were read at a wrong offset.
            EXPECT_EQ(readName(def.varName), "V" + std::to_string(def.id));
            ids.push_back(RawId(def.id));
        });
    }
    ASSERT_EQ(ids.size(), 60u);
    for (uint32_t i = 0; i < 60; ++i)
        EXPECT_EQ(ids[i], i);
}

TEST(TaluneCodec, ValueDatagramsNeverExceedTheirSize)
{
    // Only strings: 55 records, 2039 bytes.
    Collected strings;
    {
        Packer p(VALUE_MSG, VALUES_CLOSE_FROM, &Collected::sink, &strings);
        PackedValue v{};
        v.type = WIRE_STRING;
        uint8_t rec[64];
        for (int i = 0; i < 55; ++i)
            p.add(rec, writeRecord(v, rec));
        p.flush();
    }
    ASSERT_EQ(strings.datagrams.size(), 1u);
    // 55*37+4=2039. One more string would make 2076, over the 2048 allowed, so this is the fullest
    // datagram of strings.
    EXPECT_EQ(strings.datagrams[0].size(), 2039u);

    // Every mix stays within 2048 bytes and reads back whole.
    const int32_t types[] = {WIRE_BOOLEAN, WIRE_INTEGER, WIRE_FLOAT, WIRE_STRING, WIRE_CANFRAME, WIRE_TIMESTAMP};
    Collected mixed;
    size_t records = 0;
    {
        Packer p(VALUE_MSG, VALUES_CLOSE_FROM, &Collected::sink, &mixed);
        uint8_t rec[64];
        for (uint32_t i = 0; i < 3000; ++i) {
            PackedValue v{};
            v.type = types[(i * 7 + i / 5) % 6];
            v.id = i;
            // The identifier doubles as the payload, so the contents vary from record to record.
            memcpy(static_cast<void*>(&v.data), &v.id, sizeof v.id);
            const size_t n = writeRecord(v, rec);
            // The writer and the size table must agree, since a reader steps from record to record
            // by recordSize().
            ASSERT_EQ(n, recordSize(uint8_t(v.type)));
            p.add(rec, n);
            ++records;
        }
        p.flush();
    }
    size_t read = 0;
    for (const std::string& d : mixed.datagrams) {
        EXPECT_LE(d.size(), MAX_DATAGRAM);
        const uint8_t* b = reinterpret_cast<const uint8_t*>(d.data());
        ASSERT_TRUE(valid(b, d.size(), "4"));
        // Identifiers were given in sending order, so comparing them with a running count across
        // datagrams catches a lost, repeated or swapped record. The result is true only if the
        // body was read to its end.
        EXPECT_TRUE(forEachValue(b, d.size(), [&](const ValueRecord& r) { EXPECT_EQ(r.id.raw, read++); }));
    }
    // Without this total, records missing at the end would go unnoticed.
    EXPECT_EQ(read, records);
}

// A size is five bytes of type and identifier plus the payload. Zero marks a type with no record,
// and that includes 10: a Double is defined with it but sent as type 3.
TEST(TaluneCodec, RecordSizesOfEachType)
{
    const struct {
        uint8_t type;
        size_t size;
    } sizes[] = {{1, 6}, {2, 9}, {3, 13}, {4, 37}, {5, 21}, {9, 13}, {0, 0}, {6, 0}, {7, 0}, {10, 0}, {255, 0}};
    for (const auto& s : sizes)
        EXPECT_EQ(recordSize(s.type), s.size) << int(s.type);
}

TEST(TaluneCodec, ReadingStopsBeforeTheClosingStar)
{
    // An integer record whose payload would run into the closing pair.
    std::string body = std::string("#4") + char(WIRE_BOOLEAN) + std::string("\x01\x00\x00\x00\x01", 5) +
                       char(WIRE_INTEGER) + std::string("\x02\x00\x00\x00\x07\x00", 6) + "*";
    // The second record has seven of its nine bytes, and the star and checksum would supply
    // exactly the other two. A reader bounded by the datagram's length instead of the star would
    // accept it.
    body += char(checksum(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    const uint8_t* b = reinterpret_cast<const uint8_t*>(body.data());
    ASSERT_TRUE(valid(b, body.size(), "4"));
    std::vector<uint32_t> seen;
    // The reader reports failure only when it meets the bad record, so the callback has already
    // had the first one. A caller must expect records to be delivered before a false result.
    EXPECT_FALSE(forEachValue(b, body.size(), [&](const ValueRecord& r) { seen.push_back(r.id.raw); }));
    EXPECT_EQ(seen, std::vector<uint32_t>{1});

    // An unknown type byte ends the reading too.
    std::string unknown = std::string("#4") + char(7) + std::string(4, '\0') + "*";
    unknown += char(checksum(reinterpret_cast<const uint8_t*>(unknown.data()), unknown.size()));
    // With no size known for type 7, the reader cannot find the next record, so it stops without
    // calling back.
    EXPECT_FALSE(forEachValue(reinterpret_cast<const uint8_t*>(unknown.data()), unknown.size(),
                              [&](const ValueRecord&) { ADD_FAILURE(); }));

    // Identifiers: 7 bytes hold one whole identifier only.
    std::string ids = std::string("#1") + std::string("\x01\x00\x00\x00\x02\x00\x00", 7) + "*";
    // Three bytes are left after the first identifier. With the star they would pass for a second
    // one, 0x2A000002.
    ids += char(checksum(reinterpret_cast<const uint8_t*>(ids.data()), ids.size()));
    std::vector<int32_t> got;
    forEachIdentifier(reinterpret_cast<const uint8_t*>(ids.data()), ids.size(), [&](int32_t id) { got.push_back(id); });
    EXPECT_EQ(got, std::vector<int32_t>{1});

    // A definition record cut by the star is not read.
    PackedDef d = definition(9);
    std::string defs = std::string("#2") + std::string(reinterpret_cast<const char*>(&d), sizeof d - 1) + "*";
    // The record is one byte short, 78 of 79, and the star would fill the gap if it were counted
    // as data.
    defs += char(checksum(reinterpret_cast<const uint8_t*>(defs.data()), defs.size()));
    forEachDefinition(reinterpret_cast<const uint8_t*>(defs.data()), defs.size(),
                      [&](const PackedDef&) { ADD_FAILURE(); });
}

TEST(TaluneCodec, NamesAreReadWithinTheirField)
{
    char field[NAME_SIZE];
    memset(field, 'A', sizeof field);
    // The field holds no NUL, so reading must stop at its 32 bytes.
    EXPECT_EQ(readName(field), std::string(32, 'A'));
    copyName(field, std::string(40, 'B'));
    // Writing keeps the last byte for the NUL, which leaves 31 for the name.
    EXPECT_EQ(readName(field), std::string(31, 'B'));
    EXPECT_EQ(field[31], '\0');
}

// A name or text longer than its field keeps its whole characters only: the
// other unit must never receive the first bytes of a character.
TEST(TaluneCodec, LongNamesAreCutAtAWholeCharacter)
{
    const std::string e = "\xC3\xA9";            // é, 2 bytes
    const std::string euro = "\xE2\x82\xAC";     // €, 3 bytes
    const std::string sail = "\xE2\x9B\xB5";     // ⛵, 3 bytes
    const std::string boat = "\xF0\x9F\x9A\xA2"; // 🚢, 4 bytes
    auto times = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += s;
        return out;
    };
    // At most 31 bytes are kept, and a character that would cross that limit is dropped whole. The
    // French text reaches 30 bytes before its first two-byte letter, so the cut falls there.
    // Twenty such letters are 40 bytes: 15 fill 30, and the 31st byte stays unused. 29+2, 28+3 and
    // 27+4 fit exactly.
    const struct {
        std::string text, kept;
    } cases[] = {
        {"Capteur pression huile moteur " + e + "t" + e, "Capteur pression huile moteur "},
        {std::string(29, 'x') + e + "y", std::string(29, 'x') + e},
        {std::string(30, 'x') + e, std::string(30, 'x')},
        {std::string(29, 'x') + euro, std::string(29, 'x')},
        {std::string(28, 'x') + euro + "y", std::string(28, 'x') + euro},
        {std::string(28, 'x') + boat, std::string(28, 'x')},
        {std::string(27, 'x') + boat + "y", std::string(27, 'x') + boat},
        {std::string(30, 'x') + sail + sail, std::string(30, 'x')},
        {times(e, 20), times(e, 15)},
        {std::string(31, 'x') + e, std::string(31, 'x')},
        {"short " + e, "short " + e},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        char field[NAME_SIZE];
        // Filling with 'Z' exposes any byte copyName() leaves untouched: everything after the kept
        // text must be NUL, not just the byte that ends it.
        memset(field, 'Z', sizeof field);
        copyName(field, c.text);
        EXPECT_EQ(readName(field), c.kept);
        for (size_t i = c.kept.size(); i < NAME_SIZE; ++i)
            EXPECT_EQ(field[i], '\0') << i;
    }
}
