/*
 * Builds recording files byte by byte in four header versions and checks that KrfReader decodes
 * them. makeFile writes a raw header laid out by a Layout row, then a gzip stream, usually from
 * oldStream; the tests open the result and pull records with next() until it returns false. The
 * versioned test compares those records with a second reader in Python. Others damage the magic,
 * version, records or file length, and the last checks file naming and time conversion without any
 * file.
 */
#include "RecorderTestSupport.h"
#include "nodes/datalogger/KrfFormat.h"
#include "nodes/datalogger/KrfReader.h"
#include "../../support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

using testsupport::TempDir;

namespace {

// Header offsets of each version, as the format description gives them.
struct Layout {
    uint32_t version;
    size_t groups, varName, unitSymbol, variables, headerSize;
};
// The offsets follow from the slot sizes: in version 1, 33861 - 1093 = 32768 bytes, or 1024 group
// names of 32 bytes, while version 4 has 65536, or 2048. The variable table is 140000 bytes in
// each row, 20000 entries of 7.
const Layout LAYOUTS[] = {
    {1, 1093, 33861, 673861, 677957, 817957},
    {2, 1093, 33861, 673861, 677957, 817957},
    {3, 1173, 33941, 673941, 678037, 818037},
    {4, 1173, 66709, 706709, 710805, 850805},
};

class Bytes
{
public:
    explicit Bytes(size_t size) : m_b(size, 0) {}
    template <typename T>
    void put(size_t off, T v)
    {
        // Offsets such as 1089 are not aligned for their type, so the bytes are copied instead of
        // written through a cast pointer. Nothing checks that off plus the size fits the buffer.
        memcpy(&m_b[off], &v, sizeof v);
    }
    // Copies no terminator; the zero-filled buffer supplies it as long as the text is shorter than
    // its field.
    void text(size_t off, const std::string& s) { memcpy(&m_b[off], s.data(), s.size()); }
    std::string m_b;
};

// One file of `version`: variable 7 ("engine.Rpm", float), 8 ("engine.Fuel",
// double, older writers), 9 ("engine.Mode", string), then `stream`.
std::string makeFile(const TempDir& dir, const Layout& l, const std::string& stream, const std::string& name = "",
                     const char* magic = "OVLK")
{
    Bytes h(l.headerSize);
    h.text(0, magic);
    h.put<uint64_t>(28, 1000); // monotonic start
    h.text(52, "old note");
    h.put<uint8_t>(1084, 1);
    h.put<uint32_t>(1089, l.version);
    if (l.version >= 3)
        h.text(1093, "SER-OLD");
    h.text(l.groups + 2 * 32, "engine");
    const char* names[] = {"Rpm", "Fuel", "Mode"};
    const uint8_t types[] = {KRF_FLOAT, KRF_DOUBLE, KRF_STRING};
    for (uint16_t i = 0; i < 3; ++i) {
        uint16_t id = uint16_t(7 + i);
        h.text(l.varName + id * 32, names[i]);
        // A table entry is 7 bytes, found by id: the id at 0, the group slot at 2, the type at 4
        // and the unit slot at 5. Group 2 and unit 3 must match the slots filled with "engine" and
        // "m".
        h.put<uint16_t>(l.variables + id * 7, id);
        h.put<uint16_t>(l.variables + id * 7 + 2, 2);
        h.put<uint8_t>(l.variables + id * 7 + 4, types[i]);
        h.put<uint8_t>(l.variables + id * 7 + 5, 3);
    }
    h.text(l.unitSymbol + 3 * 32, "m");
    std::string path = dir.path() + "/" + (name.empty() ? "v" + std::to_string(l.version) : name) + ".krf";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The header goes out uncompressed through the descriptor first; gzdopen then continues at the
    // current file position, so the gzip data starts exactly at headerSize.
    EXPECT_EQ(write(fd, h.m_b.data(), h.m_b.size()), ssize_t(h.m_b.size()));
    gzFile gz = gzdopen(fd, "wb");
    if (!stream.empty())
        gzwrite(gz, stream.data(), unsigned(stream.size()));
    // Flushes the compressed data and also closes fd, which gzdopen took over.
    gzclose(gz);
    return path;
}

template <typename T>
void append(std::string& s, T v)
{
    s.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// One block: the marker 0xFFFF, its time (64 bits in version 4, 32 before), then each value behind
// its variable id. The string carries a length byte and no terminator.
std::string oldStream(uint32_t version)
{
    std::string s;
    append<uint16_t>(s, 0xFFFF);
    if (version == 4)
        append<int64_t>(s, 1234);
    else
        append<uint32_t>(s, 1234);
    append<uint16_t>(s, 7);
    append<float>(s, 2400.5f);
    append<uint16_t>(s, 8);
    append<double>(s, 0.125);
    append<uint16_t>(s, 9);
    append<uint8_t>(s, 4);
    s += "Auto";
    return s;
}

} // namespace

class KrfVersions : public testing::TestWithParam<Layout>
{
};

TEST_P(KrfVersions, ReaderAndIndependentReaderAgree)
{
    TempDir dir;
    const Layout& l = GetParam();
    std::string path = makeFile(dir, l, oldStream(l.version));

    KrfReader r;
    ASSERT_TRUE(r.open(path)) << r.error();
    EXPECT_EQ(r.version(), l.version);
    EXPECT_EQ(r.headerSize(), l.headerSize);
    EXPECT_EQ(std::string(r.info().m_note), "old note");
    EXPECT_EQ(r.info().closed, 1);
    EXPECT_EQ(std::string(r.info().serial), l.version >= 3 ? "SER-OLD" : "");
    EXPECT_EQ(r.fullName(8), "engine.Fuel");
    EXPECT_EQ(r.unitSymbol(r.variable(7).unitId), "m");
    KrfReader::Record rec;
    ASSERT_TRUE(r.next(rec));
    EXPECT_EQ(rec.kind, KrfReader::Record::BlockTime);
    EXPECT_EQ(rec.timeMs, 1234);
    ASSERT_TRUE(r.next(rec));
    EXPECT_EQ(rec.f, 2400.5f);
    ASSERT_TRUE(r.next(rec));
    EXPECT_EQ(rec.d, 0.125);
    ASSERT_TRUE(r.next(rec));
    EXPECT_EQ(rec.s, "Auto");
    // next() returns false for a normal end, a cut stream and an error alike, so truncated() and
    // error() are needed to tell them apart.
    EXPECT_FALSE(r.next(rec));
    EXPECT_FALSE(r.truncated());
    EXPECT_TRUE(r.error().empty()) << r.error();

    Json::Value py = krftest::readWithPython(path);
    EXPECT_EQ(py["headerSize"].asUInt(), l.headerSize);
    EXPECT_EQ(py["vars"]["9"]["name"].asString(), "engine.Mode");
    EXPECT_EQ(py["blocks"][0]["t"].asInt(), 1234);
    EXPECT_EQ(py["blocks"][0]["values"][1][1].asDouble(), 0.125);
    EXPECT_EQ(py["blocks"][0]["values"][2][1].asString(), "Auto");
}

INSTANTIATE_TEST_SUITE_P(OneToFour, KrfVersions, testing::ValuesIn(LAYOUTS),
                         [](const testing::TestParamInfo<Layout>& i) { return "v" + std::to_string(i.param.version); });

TEST(KrfReader, RefusesWhatItCannotRead)
{
    TempDir dir;
    const Layout& v4 = LAYOUTS[3];
    struct Case {
        const char* what;
        std::string path;
        bool opens;
        const char* error;
    };
    // Ten bytes keep just the version 4 block start: 2 for the marker and 8 for the time.
    std::string longString = oldStream(4).substr(0, 10);
    append<uint16_t>(longString, 9);
    // All 33 characters do follow, so the failure comes from the length and not from a stream that
    // ends early.
    append<uint8_t>(longString, 33);
    longString += std::string(33, 's');
    std::string undeclared = oldStream(4).substr(0, 10);
    append<uint16_t>(undeclared, 100);
    Layout v5 = v4;
    v5.version = 5;
    Case cases[] = {
        {"magic", makeFile(dir, v4, oldStream(4), "magic", "KRF!"), false, "is not a KRF file"},
        {"version", makeFile(dir, v5, oldStream(4)), false, "unsupported KRF version 5"},
        {"string", makeFile(dir, v4, longString, "string"), true, "is 33 bytes long"},
        {"undeclared", makeFile(dir, v4, undeclared, "undeclared"), true, "variable 100 in the stream has no declaration"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KrfReader r;
        ASSERT_EQ(r.open(c.path), c.opens) << r.error();
        KrfReader::Record rec;
        // This also runs after a refused open, where next() must return false and leave the error
        // from open() in place.
        while (r.next(rec)) {
        }
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
}

TEST(KrfReader, StreamCutInsideARecordEndsAtTheLastCompleteOne)
{
    TempDir dir;
    std::string path = makeFile(dir, LAYOUTS[3], oldStream(4));
    // Cut the compressed stream: no trailer, the last record incomplete.
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // A gzip trailer takes 8 bytes, so removing 12 also takes 4 bytes of compressed data.
    ASSERT_EQ(truncate(path.c_str(), st.st_size - 12), 0);
    KrfReader r;
    ASSERT_TRUE(r.open(path));
    KrfReader::Record rec;
    int n = 0;
    while (r.next(rec))
        ++n;
    EXPECT_TRUE(r.truncated());
    EXPECT_TRUE(r.error().empty());
    // An upper bound, since how much can still be decompressed depends on zlib; the whole stream
    // holds 4 records, the block time and three values.
    EXPECT_LE(n, 4);
}

TEST(KrfFormat, FileNamesAndTimes)
{
    struct tm t {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 14;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 7;
    // The name takes the last seven characters of the serial; the six-character and null serials
    // below leave that part empty. Suffix 0 adds nothing, and 2 becomes "_02".
    EXPECT_EQ(Krf::fileName("/rec", "TAL-0012345678", t, 0), "/rec/krf4-2345678-20261214-090507.krf");
    EXPECT_EQ(Krf::fileName("/rec", "123456", t, 0), "/rec/krf4--20261214-090507.krf");
    EXPECT_EQ(Krf::fileName("/rec", nullptr, t, 2), "/rec/krf4--20261214-090507_02.krf");
    // Plain name order is the order files were started in: the first file of
    // a second, its later ones, then the next second's.
    std::vector<std::string> started;
    for (unsigned suffix : {0u, 1u, 2u, 9u, 10u, 99u})
        started.push_back(Krf::fileName("/rec", "TAL-0012345678", t, suffix));
    t.tm_sec = 8;
    started.push_back(Krf::fileName("/rec", "TAL-0012345678", t, 0));
    std::vector<std::string> sorted = started;
    std::sort(sorted.begin(), sorted.end());
    // Holds because '.' sorts before '_', and two-digit suffixes put 02 and 09 before 10.
    EXPECT_EQ(sorted, started);
    // Each time is cut to milliseconds before the difference.
    PORTABLE_TIMESTAMP start{10, 999999999};
    // Only 1 ns apart, but 11000 ms minus 10999 ms gives 1.
    EXPECT_EQ(Krf::blockTimeMs({11, 0}, start), 1);
    EXPECT_EQ(Krf::timestampUs(1, 500000999), 1500000u);
    EXPECT_EQ(Krf::portable({-1, 5}).tv_sec, 0xFFFFFFFFFFFFFFFFull);
}
