// The offline tool on real files: sorting a raw database into the reader's
// order, compression that Python's zlib reads and writes, the source filter
// test, and the name checks of the header generator.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "DatabaseToolRun.h"
#include "N2kModelJson.h"
#include "corvane_test_paths.h"
#include "support/TestSupport.h"

using namespace n2kdbtest;
using testsupport::TempDir;

namespace {

const std::string kData = CORVANE_TEST_DATA_DIR;

std::vector<std::string> names(const SignalVector& v)
{
    std::vector<std::string> out;
    for (const sSignal& s : v)
        out.push_back(s.dispName.toStdString());
    return out;
}

} // namespace

TEST(N2kDatabaseTools, SortGivesTheReadersOrderAndKeepsEveryField)
{
    TempDir dir;
    const std::string sorted = dir.path() + "/sorted.xml";
    ASSERT_EQ(run(tool("sort " + kData + "/sorter/raw.xml " + sorted)).status, 0);
    const std::string text = dir.read("sorted.xml");
    EXPECT_EQ(text.rfind("<?xml version='1.0' encoding='ISO-8859-1'?>\n<DIM-PROJECT>\n <PRJ-DATA>", 0), 0u) << text;

    bool parsed = false;
    auto p = load(sorted, &parsed);
    EXPECT_TRUE(parsed) << "a sorted database reads without warning";
    EXPECT_EQ(p->proj.name.toStdString(), "Raw database");
    std::vector<uint32_t> order;
    for (const sMessage& m : p->MessageList)
        order.push_back(m.identifier);
    EXPECT_EQ(order, (std::vector<uint32_t>{0xEA00, 0x1F10D, 0x1F801}));

    ASSERT_NE(p->findMessage(0xEA00), nullptr);
    EXPECT_TRUE(p->findMessage(0xEA00)->signalVector.empty());
    // Fields sharing a start bit all stay, in the order of the raw file.
    EXPECT_EQ(names(p->findMessage(0x1F801)->signalVector),
              (std::vector<std::string>{"Latitude", "&Latitude Word A", "&Latitude Word B", "Longitude"}));
    const sMessage* rudder = p->findMessage(0x1F10D);
    ASSERT_NE(rudder, nullptr);
    EXPECT_EQ(names(rudder->signalVector), (std::vector<std::string>{"Angle Order"}));
    ASSERT_EQ(rudder->muxMask.muxValueVector.size(), 2u);
    EXPECT_EQ(names(rudder->muxMask.muxValueVector[0].signalVector),
              (std::vector<std::string>{"Direction", "Reserved A"}));
    EXPECT_EQ(rudder->muxMask.muxValueVector[1].name.toStdString(), "Backup");
    EXPECT_EQ(rudder->muxMask.elseValue.name.toStdString(), "Other");

    // Multiplexers nested too deep are refused, not walked until the stack ends.
    EXPECT_EQ(run(tool("sort " + kData + "/databases/deep_mux.xml " + dir.path() + "/deep.xml")).status, 1);

    // Sorting a sorted file changes nothing.
    const std::string again = dir.path() + "/again.xml";
    ASSERT_EQ(run(tool("sort " + sorted + " " + again)).status, 0);
    EXPECT_EQ(dir.read("again.xml"), text);
}

TEST(N2kDatabaseTools, CompressionMatchesPythonZlib)
{
    TempDir dir;
    const std::string input = kData + "/databases/nested_mux.xml";
    ASSERT_EQ(run(tool("zip " + input + " " + dir.path() + "/db.z")).status, 0);
    const ToolRun py = run("/usr/bin/python3 -c 'import sys, zlib; d = open(sys.argv[1], \"rb\").read(); "
                       "raw = open(sys.argv[2], \"rb\").read(); "
                       "print(int.from_bytes(d[:4], \"big\") == len(raw) and zlib.decompress(d[4:]) == raw)' " +
                       dir.path() + "/db.z " + input);
    EXPECT_EQ(py.out, "True\n");

    ASSERT_EQ(run("/usr/bin/python3 -c 'import sys, zlib; raw = open(sys.argv[1], \"rb\").read(); "
                  "open(sys.argv[2], \"wb\").write(len(raw).to_bytes(4, \"big\") + zlib.compress(raw, 6))' " +
                  input + " " + dir.path() + "/py.z")
                  .status,
              0);
    ASSERT_EQ(run(tool("unzip " + dir.path() + "/py.z " + dir.path() + "/back.xml")).status, 0);
    std::ifstream in(input, std::ios::binary);
    std::stringstream original;
    original << in.rdbuf();
    EXPECT_EQ(dir.read("back.xml"), original.str());

    // An empty file round-trips; unreadable or damaged input is an error and
    // leaves an existing target as it was.
    dir.write("empty", "");
    ASSERT_EQ(run(tool("zip " + dir.path() + "/empty " + dir.path() + "/empty.z")).status, 0);
    ASSERT_EQ(run(tool("unzip " + dir.path() + "/empty.z " + dir.path() + "/empty.back")).status, 0);
    EXPECT_EQ(dir.read("empty.back"), "");
    dir.write("target", "kept");
    dir.write("damaged.z", std::string("\0\0\0\x10garbage", 11));
    EXPECT_EQ(run(tool("unzip " + dir.path() + "/damaged.z " + dir.path() + "/target")).status, 1);
    EXPECT_EQ(run(tool("zip " + dir.path() + "/absent " + dir.path() + "/target")).status, 1);
    EXPECT_EQ(run(tool("unzip " + dir.path() + "/absent " + dir.path() + "/target")).status, 1);
    EXPECT_EQ(dir.read("target"), "kept");
    // A target that cannot be made is an error, not silence.
    EXPECT_EQ(run(tool("zip " + input + " " + dir.path() + "/no/such/dir/db.z")).status, 1);
    EXPECT_EQ(run(tool("sort " + input + " " + dir.path())).status, 1);
}

TEST(N2kDatabaseTools, SourceFilter)
{
    const std::string db = kData + "/databases/four_item_name.xml";
    struct Case {
        const char* source;
        const char* pgn;
        const char* answer;
    } cases[] = {
        {"35", "130306", "accepted\n"}, // listed in the message name
        {"12", "130306", "accepted\n"}, // sends one field of it
        {"35", "127250", "refused\n"},
        {"40", "127250", "refused\n"},
        {"99", "130306", "refused\n"}, // no such source
    };
    for (const Case& c : cases) {
        const ToolRun r = run(tool("filter " + db + " " + c.source + " " + c.pgn));
        EXPECT_EQ(r.status, 0) << c.source << " " << c.pgn;
        EXPECT_EQ(r.out.substr(r.out.find_last_of('\n', r.out.size() - 2) + 1), c.answer) << c.source << " " << c.pgn;
    }
    EXPECT_EQ(run(tool("filter " + db + " 256 130306")).status, 2);
    EXPECT_EQ(run(tool("filter " + db + " 35 x")).status, 2);
    EXPECT_EQ(run(tool("bogus")).status, 2);
}

TEST(N2kDatabaseTools, NameChecksAndCollector)
{
    bool parsed = false;
    auto p = load(kData + "/databases/nested_mux.xml", &parsed);
    ASSERT_TRUE(parsed);
    sMessage m = *p->findMessage(126720);

    QList<QString> collected;
    N2kXmlParser::searchSignalsInMux(&m.muxMask, &collected);
    QStringList list(collected);
    EXPECT_EQ(list.join(",").toStdString(), "Gain,Mode_Select,Rudder");

    // "Gain" is a field of two layouts of one mask: a name the generated
    // headers cannot hold twice.
    p->thisPGN = 126720;
    Channels c = capture([&] { p->displayMux(&m.muxMask, ""); });
    EXPECT_TRUE(p->hasError());
    ASSERT_FALSE(c.debug.empty());
    EXPECT_EQ(c.debug[0], "!!!!! Error !!!!!Gain signal redefinition, PGN126720");

    bool parsed2 = false;
    auto clean = load(kData + "/databases/second_muxmask.xml", &parsed2);
    sMessage other = *clean->findMessage(130820);
    capture([&] { clean->displayMux(&other.muxMask, ""); });
    EXPECT_FALSE(clean->hasError());
}

// A disk that refuses part of the file (here a 512-byte file size limit):
// the tool says so and the file written before stays whole.
TEST(N2kDatabaseTools, WritesTheDiskRefusesKeepTheOldFile)
{
    TempDir dir;
    dir.write("sorted.xml", "old");
    const std::string limited = "trap '' XFSZ; ulimit -f 1; ";
    EXPECT_EQ(run(limited + tool("sort " + kData + "/sorter/raw.xml " + dir.path() + "/sorted.xml")).status, 1);
    EXPECT_EQ(dir.read("sorted.xml"), "old");
    EXPECT_EQ(run(tool("sort " + kData + "/sorter/raw.xml " + dir.path() + "/sorted.xml")).status, 0);
    const std::string sorted = dir.read("sorted.xml");
    ASSERT_GT(sorted.size(), 512u);

    dir.write("n2k_sources.json", "old");
    EXPECT_EQ(run(limited + tool("sources " + dir.path() + "/sorted.xml " + dir.path())).status, 1);
    EXPECT_EQ(dir.read("n2k_sources.json"), "old");
}
