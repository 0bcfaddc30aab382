// The decoder on real-looking streams: values checked against python3-nmea2,
// and a mixed stream with noise, bad checksums and over-long lines cut into
// two chunks at every byte.

#include "Nmea0183TestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include "corvane_test_paths.h"

namespace {

// Decoder settings shared by both tests. GSV is left out on purpose of the mixed stream, which
// feeds one and expects no send for it.
const char* ALL = R"({"sentences":["GGA","RMC","GLL","MWV","VHW","HDG","VTG","DBT","ZDA","XDR","VDM","PRDM",
  "PENON","PHTRO","HDT"]})";

// Returns what the command writes to standard output, or an empty string if the pipe can't be
// opened. The exit status is not reported, so a caller has to judge success by the output.
std::string run(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

} // namespace

TEST(Nmea0183Stream, ValuesAgreeWithPythonNmea2)
{
    std::string corpus = std::string(CORVANE_TEST_DATA_DIR) + "/oracle_sentences.txt";
    std::string script = std::string(CORVANE_SOURCE_DIR) + "/tests/common/nodes/nmea0183/oracle_values.py";
    std::istringstream lines(run("/usr/bin/python3 " + script + " " + corpus));
    TestDecoder d(ALL);
    std::string line;
    // Counts compared values, not sentences. If the script gives no output the loop body does not
    // run, and this count is what makes the test fail.
    unsigned checked = 0;
    while (std::getline(lines, line)) {
        Json::Value expect;
        ASSERT_TRUE(Json::Reader().parse(line, expect)) << line;
        std::string sentence = expect["sentence"].asString();
        SCOPED_TRACE(sentence);
        // The oracle's sentences come without a line end, and the framing needs one to release the
        // sentence. The result of 1 also ensures that back() below has a send to return.
        ASSERT_EQ(d.feed(sentence + "\r\n"), 1u);
        const Sent& s = d.m_sent.back();
        for (const std::string& name : expect["values"].getMemberNames()) {
            const Json::Value& v = expect["values"][name];
            ASSERT_TRUE(s.has(name)) << name;
            const SentValue& got = s.at(name);
            // The oracle's JSON type selects the text comparison; for other values the type the
            // decoder sent selects integer or floating comparison.
            if (v.isString()) {
                EXPECT_EQ(got.text, v.asString()) << name;
            } else if (got.type == DataValue::Integer) {
                EXPECT_EQ(got.i, v.asInt()) << name;
            } else {
                // The tolerance is half a unit of the seventh decimal for Doubles. For others it
                // is relative with a floor: 274.07 allows about 0.0027, and 0.34 allows 0.00001.
                double want = v.asDouble();
                // Positions are Doubles and agree to 7 decimals.
                double tolerance = got.type == DataValue::Double ? 5e-8 : 1e-5 * std::max(1.0, std::fabs(want));
                EXPECT_NEAR(got.d, want, tolerance) << name;
            }
            ++checked;
        }
    }
    EXPECT_GT(checked, 60u); // the oracle ran and answered every sentence
}

TEST(Nmea0183Stream, MixedStreamSplitAtEveryByteGivesTheSameValuesAndTimes)
{
    struct Part {
        std::string bytes;
        bool decoded; // a listed sentence with a good checksum
    };
    // The first part gives its length, 11, because the literal starts with a NUL byte and would
    // otherwise become an empty string.
    const std::vector<Part> parts = {
        {std::string("\x00\x7f garbage ", 11), false},
        {nmeaSentence("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"), true},
        {nmeaSentence("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W"), true},
        {"$IIMWV,270.0,R,10.0,M,A*FF\r\n", false}, // bad checksum
        {nmeaSentence("IIMWV,270.0,R,10.0,M,A"), true},
        {nmeaSentence("IIMWV,45.0,T,12.0,N,A"), true},
        {"$GPTXT," + std::string(500, 'z') + "\r\n", false}, // over-long
        {nmeaSentence("VWVHW,245.1,T,246.1,M,6.5,N,12.0,K"), true},
        {"$GPGGA,1235", false}, // cut short by the next start
        {nmeaSentence("HCHDG,98.3,2.0,W,12.6,E"), true},
        {nmeaSentence("IIXDR,C,21.5,C,AIRT,L,35,S,SALT"), true},
        {nmeaSentence("!AIVDM,1,1,,A,13aEOK?P00PD2wVMdLDRhgvL289?,0"), true},
        {nmeaSentence("PRDM,2,-1525,1490,12345,87,41,48,125,301"), true},
        {nmeaSentence("PENON,1,TT01,512,3.65,21.5,12,-3,498"), true},
        {nmeaSentence("PHTRO,1.72,M,0.34,T"), true},
        {nmeaSentence("GPGSV,1,1,00"), false}, // not listed
        {"\r\n\r\n", false},
        {nmeaSentence("HEHDT,274.07,T"), true},
    };
    std::string stream;
    std::vector<size_t> starts; // of the decoded sentences
    for (const Part& p : parts) {
        // Taken before the part is appended, so it is the offset of the sentence's first byte: 11
        // for the GGA after the garbage.
        if (p.decoded)
            starts.push_back(stream.size());
        stream += p.bytes;
    }

    TestDecoder d(ALL);
    timespec t0{100, 0};
    // An output keeps its values between sends and record() copies them all, so sends of a fresh
    // decoder could carry fewer values than later ones. The second pass is the one to compare
    // with.
    d.feed(stream, &t0); // every value made once
    d.m_sent.clear();
    d.feed(stream, &t0);
    const std::vector<Sent> reference = d.m_sent;
    // One send per decoded part, in stream order, which lets reference[i] and starts[i] describe
    // the same sentence.
    ASSERT_EQ(reference.size(), starts.size());
    // 270 degrees relative is reported as 270 - 360 = -90.
    EXPECT_FLOAT_EQ(reference[2].at("MWV_AWA").f, -90.0f);
    EXPECT_FLOAT_EQ(reference[3].at("MWV_TWS").f, 12.0f);

    // Running from 1 to size - 1 keeps both chunks non-empty. The same decoder serves all splits;
    // the stream ends with a complete line, so no half sentence carries over into the next pass.
    for (size_t k = 1; k < stream.size(); ++k) {
        SCOPED_TRACE("split at " + std::to_string(k));
        d.m_sent.clear();
        timespec t1{1, 0}, t2{2, 0};
        d.feed(stream.substr(0, k), &t1);
        d.feed(stream.substr(k), &t2);
        ASSERT_EQ(d.m_sent.size(), reference.size());
        for (size_t i = 0; i < reference.size(); ++i) {
            const Sent& got = d.m_sent[i];
            ASSERT_EQ(got.pos, reference[i].pos);
            // With equal sizes, finding each reference name below proves that both sends carry the
            // same set of names.
            ASSERT_EQ(got.values.size(), reference[i].values.size());
            for (const auto& kv : reference[i].values) {
                // The reference was dated 100 and these chunks 1 and 2, so the time differs by
                // design and is checked on its own below.
                if (kv.first == "KLV_TS")
                    continue;
                const SentValue& g = got.at(kv.first);
                ASSERT_EQ(g.type, kv.second.type) << kv.first;
                ASSERT_EQ(g.text, kv.second.text) << kv.first;
                ASSERT_EQ(g.i, kv.second.i) << kv.first;
                // Exact equality is right here, since the same bytes are decoded. NaN does not
                // equal itself and needs its own test.
                ASSERT_TRUE(g.f == kv.second.f || (std::isnan(g.f) && std::isnan(kv.second.f))) << kv.first;
            }
            // Dated by the chunk that held the sentence's first byte.
            ASSERT_EQ(got.at("KLV_TS").text, starts[i] < k ? "1.0" : "2.0") << "sentence " << i;
        }
    }
}
