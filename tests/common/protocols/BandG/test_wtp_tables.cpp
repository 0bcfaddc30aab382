// The WTP datagram checksum against python3-crcmod, and the parsers of the
// WTP processor's configuration file and variable tables.

#include "protocols/BandG/WtpFtp.h"
#include "protocols/BandG/WtpUdpMulticast.h"
#include "tests/common/support/PythonOracle.h"
#include "tests/common/support/OracleSkip.h"

#include <QBuffer>

#include <gtest/gtest.h>

#include <random>

namespace {

// Feeds in-memory text to the WTP parsers and compares what they return with results written out
// by hand, while the checksum is compared with an outside implementation. userDir and tables wrap
// each text in a read-only QBuffer, so no file is touched. tables keeps one BgVars across all its
// texts, and describe turns that map into one ordered string which a test can compare in a single
// step. Several cases sit on the edge of the 255-character read limit, where the piece boundary
// decides what the parser sees.
bool userDir(const std::string& text, std::string& dir)
{
    QByteArray bytes(text.data(), int(text.size()));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    return WtpFtp::getUserDir(buffer, dir);
}

BgVars tables(const std::vector<std::string>& texts)
{
    // One map is passed to every call, so a later text adds to or replaces what an earlier one
    // defined. The last table case relies on this: its second text redefines 12, while 20 stays
    // from the first.
    BgVars vars;
    for (const std::string& text : texts) {
        // The buffer reads this array through a pointer, so the array has to outlive it.
        QByteArray bytes(text.data(), int(text.size()));
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        // A text that defines nothing must still count as read: the "no section" case expects true
        // here and an empty map.
        EXPECT_TRUE(WtpFtp::getBgVars(buffer, vars));
    }
    return vars;
}

std::string describe(const BgVars& vars)
{
    // Sorting by number makes the string independent of the iteration order of vars. The pointers
    // refer into vars, which must not change while they are in use.
    std::map<uint16_t, const BgVar*> sorted;
    for (const auto& v : vars)
        sorted[v.first] = &v.second;
    std::string out;
    // Each entry ends in a space, so the expected strings do too; an empty map gives an empty
    // string.
    for (const auto& v : sorted)
        out += std::to_string(v.first) + ":" + v.second->name + "/" + v.second->shortName + "/" +
               std::to_string(v.second->decimals) + "/" + std::to_string(int(v.second->type)) + " ";
    return out;
}

} // namespace

TEST(WtpTables, DatagramCrcIsXmodem)
{
    // The fixed seed gives the same datagrams on every run, so a mismatch can be reproduced.
    std::mt19937 rng(20240611);
    std::vector<std::string> hex;
    std::vector<std::vector<uint8_t>> data;
    for (int i = 0; i < 200; ++i) {
        // Lengths run from 0 to 299, so an empty datagram is possible.
        std::vector<uint8_t> d(rng() % 300);
        for (uint8_t& b : d)
            b = uint8_t(rng());
        std::string h;
        char two[3];
        for (uint8_t b : d) {
            snprintf(two, sizeof two, "%02x", b);
            h += two;
        }
        // A dash stands in for an empty datagram, which would otherwise be a blank input line; the
        // script strips it and computes the checksum of no bytes.
        hex.push_back(h.empty() ? "-" : h);
        data.push_back(d);
    }
    const auto answers = testsupport::pythonOracle(
        "-c 'import sys, crcmod.predefined\n"
        "f = crcmod.predefined.mkCrcFun(\"xmodem\")\n"
        "for l in sys.stdin: print(f(bytes.fromhex(l.strip().strip(\"-\"))))'",
        hex);
    if (answers.empty())
        SKIP_WITHOUT_ORACLE("python3-crcmod missing");
    // Answers belong to datagrams by position, so a differing count has to end the test before the
    // loop indexes both.
    ASSERT_EQ(answers.size(), data.size());
    for (size_t i = 0; i < data.size(); ++i)
        EXPECT_EQ(WtpUdpMulticast::crc(data[i].data(), data[i].size()), std::stoul(answers[i].at(0))) << hex[i];
}

TEST(WtpTables, UserDirectoryOfTheConfigurationFile)
{
    // 255 characters of comment, then the rest of that line: the next piece,
    // read as a line of its own.
    const std::string longComment = "#" + std::string(254, 'c') + "Dir Tail\n";
    // "Dir " and 251 letters fill the 255 characters exactly, so "More" falls into the next piece
    // and must not reach the result.
    const std::string longDirLine = "Dir " + std::string(251, 'd') + "More\n";
    // The first directory entry wins, so longComment yields "Tail" and not the later "Right".
    // Blanks inside a name are dropped, and "dir" and "Dir" are accepted while "DIR" is not. The
    // fourth case is 255 characters with its line feed, so the next line is read whole.
    struct Case {
        std::string text;
        bool found;
        std::string dir;
    } cases[] = {
        {"# Dir Hidden\ndir User 1\r\n", true, "User1"},
        {"Version 3\nDir  My\tDir \r\n", true, "MyDir"},
        {longComment + "Dir Right\n", true, "Tail"},
        {"#" + std::string(253, 'c') + "\nDir Right\n", true, "Right"},
        // A directory line over 255 characters: its first piece holds it.
        {longDirLine, true, std::string(251, 'd')},
        {"DIR Upper\nname=x\n", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        std::string dir;
        EXPECT_EQ(userDir(c.text, dir), c.found) << c.text;
        EXPECT_EQ(dir, c.dir) << c.text;
    }
}

TEST(WtpTables, VariableTables)
{
    // Lines of over 255 characters are read in pieces of 255, the rest of
    // such a line being the next piece.
    const std::string tail = "# " + std::string(253, 'c') + "99 Tail T 0 0 0 x\n";
    // The 16 characters up to the description plus 239 letters make 255, so the definition of 14
    // starts a piece of its own and is read as well.
    const std::string longDesc = "13 Long L 1 0 2 " + std::string(239, 'd') + "14 Next N 2 0 1 x\n";
    const std::string exact = "15 Full F 1 0 0 " + std::string(238, 'e') + "\n"; // 255 with its line feed
    // A definition needs seven pieces: number, name, short name, decimals, one that does not show
    // in the result, type and description.
    struct Case {
        const char* what;
        std::vector<std::string> texts;
        std::string expected;
    } cases[] = {
        {"six pieces", {"[variables]\n12 Boatspeed BSP 2 0 0\n"}, ""},
        {"seven pieces", {"[variables]\n12 Boatspeed BSP 2 0 0 x\n"}, "12:Boatspeed/BSP/2/0 "},
        // The line feed left alone after a carriage return is a piece.
        {"crlf", {"[variables]\r\n12 Boatspeed BSP 2 0 2\r\n"}, "12:Boatspeed/BSP/2/2 "},
        {"before the section", {"12 Pre P 1 0 0 x\n[variables and more\n13 In I 1 0 1 x\n"}, "13:In/I/1/1 "},
        {"comment, then = ends",
         {"[variables]\n# 14 C C 1 0 0 x\n12 B S 1 0 0 x\nfoo=bar\n15 After A 1 0 0 x\n"}, "12:B/S/1/0 "},
        {"[ ends", {"[variables]\n12 B S 1 0 0 x\n[other]\n15 After A 1 0 0 x\n"}, "12:B/S/1/0 "},
        {"16 bits", {"[variables]\n65548 Big B 3 0 5 x\n"}, "12:Big/B/3/5 "},
        {"no section", {"12 B S 1 0 0 x\n"}, ""},
        {"heading words", {"[variables]\nNum Name Short Dec X Type Desc\n"}, ""},
        {"long comment", {"[variables]\n" + tail + "12 B S 1 0 0 x\n"}, "12:B/S/1/0 99:Tail/T/0/0 "},
        {"long definition", {"[variables]\n" + longDesc + "12 B S 1 0 0 x\n"},
         "12:B/S/1/0 13:Long/L/1/2 14:Next/N/2/1 "},
        {"255 characters", {"[variables]\n" + exact + "12 B S 1 0 0 x\n"}, "12:B/S/1/0 15:Full/F/1/0 "},
        {"long line ending in =", {"[variables]\n12 B S 1 0 0 x\n# " + std::string(253, 'c') + "=\n13 C C 1 0 0 x\n"},
         "12:B/S/1/0 "},
        {"user table overrides",
         {"[variables]\n12 Boatspeed BSP 2 0 0 x\n20 Heading HDG 1 0 2 x\n", "[variables]\n12 MyBsp MB 3 0 0 x\n"},
         "12:MyBsp/MB/3/0 20:Heading/HDG/1/2 "},
    };
    // Two cases need arithmetic. 65548 is cut to 16 bits, 65548 - 65536 = 12. In the long line
    // ending in "=", the comment fills 255 characters, so "=" becomes a piece of its own and ends
    // the section before 13 is reached.
    for (const Case& c : cases)
        EXPECT_EQ(describe(tables(c.texts)), c.expected) << c.what;
}

TEST(WtpTables, KindsToUnits)
{
    // 6 and -1 lie just outside the known kinds and must fall back to UNSET, as 0 does.
    const std::vector<std::pair<int, PhysicalUnit::UNIT>> kinds = {
        {0, PhysicalUnit::UNSET}, {1, PhysicalUnit::ANGULAR_DEGREES_180}, {2, PhysicalUnit::ANGULAR_DEGREES_360},
        {3, PhysicalUnit::SECONDS}, {4, PhysicalUnit::NAUTICAL_MILES}, {5, PhysicalUnit::VOLTS},
        {6, PhysicalUnit::UNSET}, {-1, PhysicalUnit::UNSET},
    };
    for (const auto& k : kinds)
        EXPECT_EQ(bgVarTypeToPhysicalUnit(WTP_TYPE(k.first)), k.second) << k.first;
}
