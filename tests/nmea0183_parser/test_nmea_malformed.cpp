// However malformed, a sentence gives a record or no record: never a crash, an overread or an
// unterminated text. Run under AddressSanitizer in the sanitizer build.
#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "nmea0183_parser/nmea.h"
#include "support/record_fields.h"
#include "corvane_test_paths.h"
#include "tests/common/support/TextMutation.h"

namespace {

// Feeds damaged sentences to the parser and checks whatever record comes back. seedSentences
// collects real sentences, mutate damages them, and parseAndCheck parses the exact bytes and
// inspects each field; a separate test runs hand-picked edge cases through the same check.
// Rejection is a valid outcome throughout, so the random test also counts accepted sentences to
// show that parsing is really exercised. The plug-in directory is chosen before the first parse in
// both tests.
std::vector<std::string> seedSentences()
{
    std::vector<std::string> seeds;
    // Keeps just the sentence lines, so the expected fields, comments and "rejected" marks of the
    // golden fixtures are skipped.
    auto readFile = [&](const std::string& path) {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && (line[0] == '$' || line[0] == '!')) {
                seeds.push_back(line);
            }
        }
    };
    const std::string data = CORVANE_TEST_DATA_DIR;
    readFile(data + "/oracle_corpus.txt");
    if (DIR* d = opendir((data + "/golden").c_str())) {
        while (dirent* e = readdir(d)) {
            if (std::strstr(e->d_name, ".txt") != nullptr) {
                readFile(data + "/golden/" + e->d_name);
            }
        }
        closedir(d);
    }
    return seeds;
}

// Parses `bytes` exactly as given (no terminator after them) and checks the record, if any.
void parseAndCheck(const std::string& bytes, int checksum)
{
    // A heap copy of exactly the sentence's size, so a read past it is caught.
    std::vector<char> copy(bytes.begin(), bytes.end());
    // An empty vector may return a null data pointer. The extra byte gives a real address, while
    // the length passed below stays 0.
    if (copy.empty()) {
        copy.push_back('\0');
    }
    nmea_s* record = nmea_parse(copy.data(), static_cast<int>(bytes.size()), checksum, nullptr);
    // No record is an accepted answer here; only a returned record has to be well formed.
    if (record == nullptr) {
        return;
    }
    ASSERT_EQ(record->errors, 0);
    ASSERT_NE(record->prefix, nullptr);
    std::vector<nmea_test::FieldValue> fields;
    ASSERT_TRUE(nmea_test::recordFields(record, fields)) << record->prefix;
    for (const nmea_test::FieldValue& f : fields) {
        ASSERT_TRUE(f.terminated) << record->prefix << "." << f.name << " in " << bytes;
        if (f.type == nmea_test::FieldType::Pointer && !f.isNull) {
            // A pointer text comes from the sentence, so one longer than the whole input would
            // mean it ran past its end.
            ASSERT_LE(f.text.size(), bytes.size());
        }
    }
    nmea_free(record);
}

// Applies one to four random changes in turn, each to the result of the one before. The changes
// draw on rng, so the same seed sentence and generator state give the same text.
std::string mutate(const std::string& seed, std::mt19937& rng)
{
    std::string s = seed;
    testsupport::TextMutation m(rng);
    auto pick = [&](size_t n) { return m.pick(n); };
    int steps = 1 + static_cast<int>(pick(4));
    for (int i = 0; i < steps; ++i) {
        switch (pick(9)) {
        case 0: // random byte, binary included
            m.anyByte(s);
            break;
        case 1: // many commas
            // The position may equal the size, which appends; this also keeps the insertion valid
            // on a string that earlier steps emptied.
            s.insert(pick(s.size() + 1), std::string(1 + pick(1000), ','));
            break;
        case 2: // cut
            m.cut(s);
            break;
        case 3: // remove a range
            m.removeRange(s);
            break;
        case 4: // duplicate a range (extra fields)
            // An index into an empty string has no valid value, so this step is skipped when
            // nothing is left.
            if (!s.empty()) {
                size_t at = pick(s.size());
                // substr stops at the end of the string, so a length beyond it simply gives a
                // shorter part.
                std::string part = s.substr(at, pick(40));
                s.insert(pick(s.size() + 1), part);
            }
            break;
        case 5: // checksum removed
            // Everything from the first '*' on goes, including a line end after the checksum.
            if (size_t star = s.find('*'); star != std::string::npos) {
                s.resize(star);
            }
            break;
        case 6: // long field
            // One digit repeated up to 299 times, to overrun fixed-size fields and number
            // conversions.
            s.insert(pick(s.size() + 1), std::string(pick(300), static_cast<char>('0' + pick(10))));
            break;
        case 7: // structural characters
            // The literal has eight characters, so the index never reaches its closing NUL.
            s.insert(pick(s.size() + 1), 1, "$!*,.-\r\n"[pick(8)]);
            break;
        default: // line end
            s += "\r\n";
            break;
        }
    }
    return s;
}

} // namespace

TEST(NmeaMalformed, HandPickedSentences)
{
    ASSERT_EQ(nmea_set_plugin_dir(NMEA_TEST_PLUGIN_DIR), 35);
    std::vector<std::string> cases = {
        "$GPGGA" + std::string(1000, ','),
        "$IIXDR" + std::string(1000, ','),
        "$IIXDR,C,1,C," + std::string(200, 'X') + ",P,2,B," + std::string(64, 'Y'),
        "$PENON,1,0123456789,2",
        "$PENON,1,012345678901234567890123456789",
        "$PIXSE,SUBGP1," + std::string(50, '1') + "," + std::string(50, '2') + ",",
        "$PIXSE,SUBGP1XYZ,1,2,3",
        "$PIXSE,SUBGP1,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25",
        "$GPRMC,,,,,,,,,,,E",
        "$GPGGA,1,.,N,..,W",
        "$GPGGA,1,12.,N,1234567890123456789012345678901234567890.5,W",
        "$PRDM,1,99999999999999999999,-99999999999999999999",
        "$CRMOB,FFFFFFFFFFFFFFFFFFFF",
        "$PSBGI,99999999999999999999",
        "$GPZDA,1234567890123,123,123,123456,123,123",
        "$TTM,1e400,-1e400,nan,inf",
        "!AIVDM,1,1,,A",
        "$PTXT",
        "$PTXT,",
        "$",
        "!",
        "$,,,",
        "$*00",
        "$GPGGA*",
    };
    // Covers the bytes 0x80 to 0xBF, which are negative where char is signed and would make a bad
    // index if used without a cast.
    for (size_t i = 0; i < 64; ++i) {
        cases.push_back("$HEHDT," + std::string(1, static_cast<char>(0x80 + i)) + ",T");
    }
    // An XDR with more quadruples than the record holds.
    std::string manyXdr = "$IIXDR";
    // Quadruple i is "C,i,C,Ti", so the id tells which quadruple a record slot came from.
    for (int i = 0; i < 40; ++i) {
        manyXdr += ",C," + std::to_string(i) + ",C,T" + std::to_string(i);
    }
    cases.push_back(manyXdr);
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        // Each text runs without and with checksum verification, then with a line end, since most
        // have no valid checksum and would be turned away early when it is verified.
        parseAndCheck(text, 0);
        parseAndCheck(text, 1);
        parseAndCheck(text + "\r\n", 0);
    }

    std::string xdrText = manyXdr + "\r\n";
    nmea_s* xdr = nmea_parse(xdrText.c_str(), static_cast<int>(xdrText.size()), 0, nullptr);
    ASSERT_NE(xdr, nullptr);
    // The count must stop at the array's capacity. Slot 31 holding "T31" shows that the quadruples
    // are stored in order and the surplus is cut from the end.
    EXPECT_EQ(reinterpret_cast<nmea_iixdr_s*>(xdr)->nbTransducers, NMEA_XDR_MAX_TRANSDUCERS);
    EXPECT_STREQ(reinterpret_cast<nmea_iixdr_s*>(xdr)->transducers[31].id, "T31");
    nmea_free(xdr);
}

TEST(NmeaMalformed, RandomMutationsOfRealSentences)
{
    ASSERT_EQ(nmea_set_plugin_dir(NMEA_TEST_PLUGIN_DIR), 35);
    const std::vector<std::string> seeds = seedSentences();
    ASSERT_GT(seeds.size(), 50u);
    // A fixed seed repeats the same random sequence on each run, so a reported case can be tracked
    // down.
    std::mt19937 rng(20240601);
    int accepted = 0;
    const int cases = 4000;
    for (int i = 0; i < cases; ++i) {
        // Cycles through the seeds, so each one is mutated many times over the 4000 cases.
        const std::string& seed = seeds[static_cast<size_t>(i) % seeds.size()];
        std::string text = mutate(seed, rng);
        parseAndCheck(text, 0);
        parseAndCheck(text, 1);
        // A failed ASSERT only returns from parseAndCheck, so the loop must look for it here to
        // stop and report the input.
        if (HasFatalFailure()) {
            FAIL() << "case " << i << ": " << text;
        }
        nmea_s* r = nmea_parse(text.c_str(), static_cast<int>(text.size()), 0, nullptr);
        // Adds 1 for a record and 0 for none; more than 1000 of the 4000 must be accepted.
        accepted += r != nullptr;
        nmea_free(r);
    }
    // The mutations keep enough sentences acceptable to reach the plug-ins' parsing.
    EXPECT_GT(accepted, cases / 4);
}
