// The parser host: plug-in lookup, sentence framing and checksum, id matching, record ownership.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nmea0183_parser/nmea.h"
#include "corvane_test_paths.h"

namespace {

// Checks the parser host from the outside: where it finds its plug-ins, which sentences it
// accepts, how addresses map to record prefixes, and who owns a record's memory. Tests build
// sentences with withChecksum, parse them with parse, and mostly hold the result in a Record that
// frees it. The plug-in directory and the environment variables are shared by the whole process,
// so lookup tests set up their own and the NmeaParser fixture selects the regular directory before
// each of its tests.
std::string withChecksum(const std::string& body)
{
    unsigned sum = 0;
    for (char c : body) {
        sum ^= static_cast<unsigned char>(c);
    }
    // Needs four bytes: '*', two digits and the NUL. The sum is an XOR of single bytes, so it
    // never exceeds FF.
    char tail[8];
    std::snprintf(tail, sizeof(tail), "*%02X", sum);
    return "$" + body + tail + "\r\n";
}

// Owns one parse result and frees it at the end of the scope, also when an ASSERT leaves the test
// early. A null result is fine, because nmea_free accepts null.
struct Record {
    nmea_s* r;
    explicit Record(nmea_s* record) : r(record) {}
    ~Record() { nmea_free(r); }
    // Two copies would free the same record twice.
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
};

// Verifies the checksum unless told otherwise. The caller owns the result and must pass it to
// nmea_free or wrap it in a Record.
nmea_s* parse(const std::string& text, int checksum = 1)
{
    return nmea_parse(text.c_str(), static_cast<int>(text.size()), checksum, nullptr);
}

class NmeaParser : public ::testing::Test {
protected:
    // A failed ASSERT in SetUp keeps the test body from running, so no test runs against an
    // incomplete set of plug-ins.
    void SetUp() override { ASSERT_EQ(nmea_set_plugin_dir(NMEA_TEST_PLUGIN_DIR), 35); }
};

} // namespace

TEST(NmeaPluginLookup, EnvironmentVariableNamesTheDirectory)
{
    // Set ahead of the parse, which triggers the lookup; unlike the tests below, this one does not
    // force a new lookup.
    setenv("CORVANE_NMEA_PLUGIN_DIR", NMEA_TEST_PLUGIN_DIR, 1);
    Record gga(parse(withChecksum("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,")));
    ASSERT_NE(gga.r, nullptr);
    EXPECT_STREQ(gga.r->prefix, "GGA");
    EXPECT_STREQ(nmea_plugin_dir(), NMEA_TEST_PLUGIN_DIR);
}

TEST(NmeaPluginLookup, InstallationRootHoldsThePlugins)
{
    // This variable also names a plug-in directory and is left set by the test above, so it is
    // cleared to let the root decide.
    unsetenv("CORVANE_NMEA_PLUGIN_DIR");
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char root[] = "/tmp/nmea_root_XXXXXX";
    ASSERT_NE(mkdtemp(root), nullptr);
    std::string lib = std::string(root) + "/lib";
    ASSERT_EQ(mkdir(lib.c_str(), 0755), 0);
    // The link makes the built plug-ins appear under lib/nmea of the temporary root without
    // copying them.
    ASSERT_EQ(symlink(NMEA_TEST_PLUGIN_DIR, (lib + "/nmea").c_str()), 0);
    setenv("CORVANE_ROOT", root, 1);
    // The default lookup again, with this environment: an earlier test of the
    // same process may have loaded the plug-ins already.
    nmea_set_plugin_dir(nullptr);

    Record mwv(parse(withChecksum("IIMWV,214.8,R,0.1,K,A")));
    ASSERT_NE(mwv.r, nullptr);
    EXPECT_EQ(std::string(nmea_plugin_dir()), lib + "/nmea");

    // rmdir removes only empty directories, so the order is link, lib, root. unlink removes the
    // link and leaves the plug-ins it points to.
    unlink((lib + "/nmea").c_str());
    rmdir(lib.c_str());
    rmdir(root);
}

// Nothing set: an installed host looks in nmea/ beside itself (lib/nmea of the root).
TEST(NmeaPluginLookup, UnsetLooksBesideTheHostLibrary)
{
    // Both variables may still be set by earlier tests in this process.
    unsetenv("CORVANE_NMEA_PLUGIN_DIR");
    unsetenv("CORVANE_ROOT");
    Dl_info host;
    // dladdr finds the library that contains nmea_parse and returns 0 on failure, unlike most C
    // calls.
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&nmea_parse), &host), 0);
    const std::string library = host.dli_fname;
    ASSERT_NE(library.find("libnmea0183.so"), std::string::npos) << library;
    nmea_set_plugin_dir(nullptr);
    Record gga(parse(withChecksum("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,")));
    // The expected directory replaces the file name: a host at /x/lib/libnmea0183.so gives
    // /x/lib/nmea.
    EXPECT_EQ(std::string(nmea_plugin_dir()), library.substr(0, library.rfind('/')) + "/nmea");
}

TEST(NmeaPluginLookup, WithoutPluginsOnlyTheHostsOwnSentencesParse)
{
    char empty[] = "/tmp/nmea_empty_XXXXXX";
    ASSERT_NE(mkdtemp(empty), nullptr);
    // The result is the number of plug-ins loaded, and an empty directory gives 0.
    EXPECT_EQ(nmea_set_plugin_dir(empty), 0);
    Record gga(parse(withChecksum("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,")));
    // GGA comes from a plug-in, so it is rejected here, while DBT below is parsed by the host
    // itself.
    EXPECT_EQ(gga.r, nullptr);
    Record dbt(parse(withChecksum("SDDBT,7.8,f,2.4,M,1.3,F")));
    ASSERT_NE(dbt.r, nullptr);
    // The sentence gives the depth as 7.8 feet, 2.4 metres and 1.3 fathoms; the record takes the
    // value in front of M.
    EXPECT_DOUBLE_EQ(reinterpret_cast<nmea_dbt_s*>(dbt.r)->depthMeters, 2.4);
    rmdir(empty);
}

TEST(NmeaPluginLookup, MissingDirectoryStillParsesTheHostsOwnSentences)
{
    EXPECT_EQ(nmea_set_plugin_dir("/nonexistent/nmea/plugins"), 0);
    Record vtg(parse(withChecksum("GPVTG,054.7,T,034.4,M,005.5,N,010.2,K,A")));
    ASSERT_NE(vtg.r, nullptr);
    EXPECT_STREQ(vtg.r->prefix, "VTG");
}

// Changing the directory while a record of the old plug-ins is alive: the record stays
// usable and the replaced plug-in table is still held, not leaked.
TEST(NmeaPluginLookup, RecordOutlivesADirectoryChange)
{
    ASSERT_EQ(nmea_set_plugin_dir(NMEA_TEST_PLUGIN_DIR), 35);
    Record gga(parse(withChecksum("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,")));
    ASSERT_NE(gga.r, nullptr);
    // Two switches in a row: the first drops the plug-ins that made the record, the second loads
    // them again. The record is freed only at the end of the test, after both.
    EXPECT_EQ(nmea_set_plugin_dir("/nonexistent/nmea/plugins"), 0);
    EXPECT_EQ(nmea_set_plugin_dir(NMEA_TEST_PLUGIN_DIR), 35);
    EXPECT_STREQ(gga.r->prefix, "GGA");
}

// A plug-in that cannot allocate its record gives no record; its set_default is never reached.
TEST(NmeaPluginLookup, FailedAllocationGivesNoRecord)
{
    // The directory holds a single plug-in, the one whose allocation fails.
    ASSERT_EQ(nmea_set_plugin_dir(NMEA_TEST_FAILING_PLUGIN_DIR), 1);
    EXPECT_EQ(parse(withChecksum("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,")), nullptr);
    // The host's own kinds are unaffected.
    Record hdm(parse(withChecksum("HCHDM,238.5,M")));
    EXPECT_NE(hdm.r, nullptr);
}

TEST_F(NmeaParser, IdentifierMatching)
{
    struct Case {
        std::string address;
        const char* prefix; // nullptr: rejected
    };
    // Standard sentences match on the letters after a two-letter talker, so GPGGA and GNGGA both
    // give GGA. Others, such as PGOEX or INDYN, match as a whole address. Unknown, lower-case, too
    // long or too short addresses give no record.
    const std::vector<Case> cases = {
        { "GPGGA", "GGA" },  { "GNGGA", "GGA" },    { "IIXDR", "XDR" },     { "WIXDR", "XDR" },
        { "PGOEX", "PGOEX" }, { "INDYN", "INDYN" }, { "VMNLA", "VMNLA" },   { "HEHDT", "HDT" },
        { "IIVWR", "VWR" },  { "PSXN", "PSXN" },    { "PTXT", "PTXT" },     { "KALVO", "KALVO" },
        { "PRDID", "PRDID" }, { "PHLIN", "PHLIN" }, { "GPBWC", "BWC" },     { "RAOSD", "OSD" },
        { "GPXYZ", nullptr }, { "PXXXX", nullptr }, { "gpgga", nullptr },   { "GPGGAX", nullptr },
        { "GG", nullptr },   { "", nullptr },       { "GP GGA", nullptr },  { "PGGA1", nullptr },
    };
    for (const Case& c : cases) {
        Record rec(parse(withChecksum(c.address + ",1,2,3")));
        if (c.prefix == nullptr) {
            EXPECT_EQ(rec.r, nullptr) << c.address;
        } else {
            ASSERT_NE(rec.r, nullptr) << c.address;
            EXPECT_STREQ(rec.r->prefix, c.prefix) << c.address;
            EXPECT_EQ(rec.r->errors, 0);
            EXPECT_NE(rec.r->parser, nullptr);
        }
    }
}

TEST_F(NmeaParser, AisSentencesStartWithAnExclamationMark)
{
    std::string vdm = withChecksum("AIVDM,2,1,3,B,55P5TL01VIaAL@7WKO@mBplU@<PDhh000000001S;AJ::4A80?4i@E53,0");
    // withChecksum writes '$'. Replacing it leaves the checksum valid, because the sum starts
    // after the first character.
    vdm[0] = '!';
    Record rec(parse(vdm));
    ASSERT_NE(rec.r, nullptr);
    auto* ais = reinterpret_cast<nmea_vdm_s*>(rec.r);
    EXPECT_EQ(ais->n_sentences, 2);
    EXPECT_EQ(ais->i_sentence, 1);
    EXPECT_EQ(ais->msg_id, 3);
    EXPECT_STREQ(ais->ais_channel, "B");
    EXPECT_STREQ(ais->msg, "55P5TL01VIaAL@7WKO@mBplU@<PDhh000000001S;AJ::4A80?4i@E53");
    EXPECT_EQ(ais->nb_fill_bits, 0);
}

TEST_F(NmeaParser, Checksum)
{
    const std::string good = withChecksum("HEHDT,274.07,T"); // ...*hh\r\n
    // The tail is five characters: '*', two digits, '\r' and '\n'.
    const std::string body = good.substr(0, good.size() - 5); // without "*hh\r\n"
    std::string lower = good;
    lower[lower.size() - 4] = static_cast<char>(std::tolower(lower[lower.size() - 4]));
    lower[lower.size() - 3] = static_cast<char>(std::tolower(lower[lower.size() - 3]));
    std::string wrong = good;
    // Changes the last digit to one that surely differs. This sentence sums to 19, so it becomes
    // 10.
    wrong[wrong.size() - 3] = wrong[wrong.size() - 3] == '0' ? '1' : '0';
    std::string corrupted = good;
    // Index 8 is the 7 of 274.07, giving 254.07 under the old checksum.
    corrupted[8] = '5'; // a digit of the heading changed in transit

    struct Case {
        std::string text;
        bool withCheck;
        bool withoutCheck;
    };
    // Each text is parsed with and without verification. A missing, incomplete or overlong
    // checksum counts as wrong when verified and is ignored otherwise.
    const std::vector<Case> cases = {
        { good, true, true },
        { good.substr(0, good.size() - 2), true, true }, // no line end
        { lower, true, true },
        { wrong, false, true },
        { corrupted, false, true },
        { body + "\r\n", false, true },          // no checksum
        { body + "*\r\n", false, true },         // '*' alone
        { body + "*5\r\n", false, true },        // one digit
        { body + "*5G\r\n", false, true },       // not hexadecimal
        { good.substr(0, good.size() - 2) + "7\r\n", false, true }, // three digits
    };
    for (const Case& c : cases) {
        Record checked(parse(c.text, 1));
        EXPECT_EQ(checked.r != nullptr, c.withCheck) << c.text;
        Record unchecked(parse(c.text, 0));
        EXPECT_EQ(unchecked.r != nullptr, c.withoutCheck) << c.text;
        if (unchecked.r != nullptr && c.text == body + "\r\n") {
            // Without a '*' to end the data, the line end must still not disturb the fields.
            EXPECT_DOUBLE_EQ(reinterpret_cast<nmea_hehdt_s*>(unchecked.r)->heading, 274.07);
        }
    }
}

TEST_F(NmeaParser, FramingRejectsWhatIsNotASentence)
{
    const std::string good = withChecksum("HEHDT,274.07,T");
    // Covers empty input, a missing or late start character, control bytes and excess length. The
    // literal with \x01 is split in two because a hexadecimal escape would otherwise take in the 4
    // that follows.
    const std::vector<std::string> rejected = {
        "",
        "\r\n",
        "$",
        "HEHDT,274.07,T",
        " $HEHDT,274.07,T",
        "garbage between sentences\r\n",
        std::string("$HEHDT,27\x01" "4.07,T"),
        std::string("$HEHDT,274.07,T\x7f"),
        "$" + std::string(NMEA_MAX_SENTENCE_LENGTH + 10, 'A'),
    };
    for (const std::string& text : rejected) {
        // Verification is off, so the rejection comes from the framing and not from a missing
        // checksum.
        Record rec(parse(text, 0));
        EXPECT_EQ(rec.r, nullptr) << text;
    }
    // A null text, a negative length and a zero length give no record, even though the last two
    // come with a valid sentence.
    EXPECT_EQ(nmea_parse(nullptr, 10, 0, nullptr), nullptr);
    EXPECT_EQ(nmea_parse(good.c_str(), -1, 0, nullptr), nullptr);
    EXPECT_EQ(nmea_parse(good.c_str(), 0, 0, nullptr), nullptr);
}

TEST_F(NmeaParser, LengthAndNulBoundTheSentence)
{
    // Only the given length is read: the heading is cut to "27".
    const std::string text = "$HEHDT,274.07,T";
    // The first nine characters are "$HEHDT,27".
    Record cut(nmea_parse(text.c_str(), 9, 0, nullptr));
    ASSERT_NE(cut.r, nullptr);
    EXPECT_DOUBLE_EQ(reinterpret_cast<nmea_hehdt_s*>(cut.r)->heading, 27.0);

    // A NUL ends the sentence even when the length says more.
    const char withNul[] = "$HEHDT,12.5\0,T,garbage";
    // sizeof counts past the inner NUL, so the length covers the garbage too; only the closing NUL
    // is subtracted.
    Record nul(nmea_parse(withNul, sizeof(withNul) - 1, 0, nullptr));
    ASSERT_NE(nul.r, nullptr);
    EXPECT_DOUBLE_EQ(reinterpret_cast<nmea_hehdt_s*>(nul.r)->heading, 12.5);
}

// Text pointers of a record belong to the record, not to the caller's buffer.
TEST_F(NmeaParser, TextPointersOutliveTheCallersBuffer)
{
    auto* buffer = new std::string(
        withChecksum("GPRMB,A,4.08,R,START,DEST,3345.12,S,15108.45,E,12.3,270.0,5.6,A,D"));
    nmea_s* record = parse(*buffer);
    ASSERT_NE(record, nullptr);
    // Overwriting before the delete makes a pointer into the old buffer show up as wrong text,
    // even if the freed memory is left untouched.
    std::fill(buffer->begin(), buffer->end(), 'X');
    delete buffer;
    auto* rmb = reinterpret_cast<nmea_rmb_s*>(record);
    EXPECT_STREQ(rmb->origWaypointId, "START");
    EXPECT_STREQ(rmb->destWaypointId, "DEST");
    nmea_free(record);
}

TEST_F(NmeaParser, EmptyPointerFieldsAreNull)
{
    Record rec(parse(withChecksum("GPRMB,V,,,,,,,,,,,,V")));
    ASSERT_NE(rec.r, nullptr);
    auto* rmb = reinterpret_cast<nmea_rmb_s*>(rec.r);
    // An empty field gives a null pointer and not an empty string, so readers of these members
    // must check before using them.
    EXPECT_EQ(rmb->origWaypointId, nullptr);
    EXPECT_EQ(rmb->destWaypointId, nullptr);
    EXPECT_TRUE(std::isnan(rmb->crossTrackErr));
}

TEST_F(NmeaParser, FreeAcceptsNull)
{
    nmea_free(nullptr);
}

// The first calls may come from several threads at once: plug-ins load once, every call gets its record.
TEST(NmeaParserThreads, ConcurrentFirstUse)
{
    setenv("CORVANE_NMEA_PLUGIN_DIR", NMEA_TEST_PLUGIN_DIR, 1);
    const std::string sentence = withChecksum("GPGLL,4916.45,N,12311.12,W,225444,A");
    // Atomic because the four threads add to it without a lock.
    std::atomic<int> parsed{ 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                nmea_s* r = parse(sentence);
                // 12311.12 W is 123 degrees and 11.12 minutes, so 123 + 11.12 / 60 = 123.1853,
                // negative for west. The bound accepts that value and rejects a default or
                // unconverted one.
                if (r != nullptr && reinterpret_cast<nmea_gpgll_s*>(r)->longitude < -123.18) {
                    ++parsed;
                }
                nmea_free(r);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Four threads with 500 parses each; a single lost or wrong record lowers the total.
    EXPECT_EQ(parsed.load(), 2000);
}
