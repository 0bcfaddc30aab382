// The real corvane binary reading an SBG unit and a KVH unit on two serial
// lines (socat ptys): the values and units at /api/v1/data match a python3
// oracle (frames and CRCs by struct and crcmod, values in float32 numpy),
// and bad input (corrupted frames, false heads, 200 kB of random bytes)
// neither stops the unit nor changes a value.

#include "CorvaneProcess.h"
#include "DataApi.h"
#include "nodes/serial/SocatPty.h"
#include "nodes/stream/InertialOracle.h"
#include "support/HttpClient.h"
#include "utils/Utils.h"
#include "tests/common/support/OracleSkip.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <map>
#include <random>


using testsupport::CorvaneProcess;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

using inertialtest::OracleFrame;

// The oracle's frames by round.
std::vector<std::vector<OracleFrame>> oracle(const std::string& kind, int seed, int rounds)
{
    const std::vector<OracleFrame> frames = inertialtest::oracleFrames(kind, seed, rounds);
    const size_t perRound = frames.size() / size_t(rounds);
    std::vector<std::vector<OracleFrame>> out;
    for (size_t n = 0; perRound && n < frames.size(); n += perRound)
        out.emplace_back(frames.begin() + long(n), frames.begin() + long(n + perRound));
    return out;
}

class CorvaneInertial : public testing::Test
{
protected:
    // Writes `bytes` in pieces of 1 to 64 bytes.
    void write(int fd, const std::string& bytes)
    {
        for (size_t pos = 0; pos < bytes.size();) {
            size_t n = std::min(bytes.size() - pos, size_t(1 + m_rng() % 64));
            ASSERT_TRUE(Utils::writeAll(fd, bytes.data() + pos, n));
            pos += n;
        }
    }
    // Values by output group ("sbg#3"): several outputs have a "TimeStamp".
    void expect(const std::string& node, const std::vector<OracleFrame>& round)
    {
        for (const OracleFrame& f : round)
            for (const std::string& name : f.values.getMemberNames())
                m_expected[node + "#" + std::to_string(f.output)][name] = f.values[name];
    }
    // Lines of what /api/v1/data shows apart from the expected values.
    std::string mismatches() { return testsupport::oracleMismatches(m_port, m_expected); }

    TempDir m_dir;
    int m_port = testsupport::freePort();
    std::mt19937 m_rng{57};
    std::map<std::string, std::map<std::string, Json::Value>> m_expected;
};

std::string serialChain(const std::string& tag, const std::string& device, const std::string& decoder, int outputs)
{
    std::string wires;
    for (int o = 0; o < outputs; ++o)
        wires += o ? ",[]" : "[]";
    return R"({"id":"p)" + tag + R"(","type":"serial-port","name":"port)" + tag + R"(","serialport":"COM)" +
           std::to_string(tag == "sbg" ? 1 : 2) + R"(","device":")" + device +
           R"(","baudrate":"115200","databits":"8","stopbits":"1","parity":"None","flowcontrol":"None"},
        {"id":"i)" + tag + R"(","type":"serial in","name":"in)" + tag + R"(","port":"p)" + tag +
           R"(","addts":true,"wires":[[{"node":")" + tag + R"(","targetPort":0}]]},
        {"id":")" + tag + R"(","name":")" + tag + R"(","revision":20,)" + decoder + R"(,"wires":[)" + wires + "]}";
}

} // namespace

TEST_F(CorvaneInertial, ValuesOnTheDataApiAndBadInputChangesNothing)
{
    auto sbg = oracle("sbg", 5701, 4);
    auto kvh = oracle("kvh", 5702, 4);
    if (sbg.empty() || kvh.empty())
        SKIP_WITHOUT_ORACLE("python3 with crcmod and numpy is not usable");
    SocatPty sbgPty, kvhPty;
    const std::string topology =
        "[" +
        serialChain("sbg", sbgPty.deviceA(),
                    R"("type":"sbg","msg01":true,"msg02":true,"msg03":true,"msg06":true,"msg08":true,
                       "msg09":true,"msg13":true,"msg14":true,"msg15":true)",
                    9) +
        "," +
        serialChain("kvh", kvhPty.deviceA(),
                    R"("type":"kvh","p20":true,"p28":true,"p36":true,"p47":true,"p48":true,"p58":true,
                       "p71":true,"p73":true)",
                    8) +
        "]";
    auto env = testsupport::unitEnvironment(m_dir, m_port, topology, R"({"DefaultDecimals":{"display":9}})");
    env["HARDWARE_TYPE"] = "REAL"; // serial ports open on the unit only
    CorvaneProcess p({"--console"}, env);
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();
    int sbgFd = sbgPty.openB(), kvhFd = kvhPty.openB();
    ASSERT_GE(sbgFd, 0);
    ASSERT_GE(kvhFd, 0);

    // Two rounds of good frames, the second with longer SBG payloads.
    for (int r = 0; r < 2; ++r) {
        for (const OracleFrame& f : sbg[size_t(r)])
            write(sbgFd, f.bytes);
        for (const OracleFrame& f : kvh[size_t(r)])
            write(kvhFd, f.bytes);
        expect("sbg", sbg[size_t(r)]);
        expect("kvh", kvh[size_t(r)]);
    }
    std::string diff;
    EXPECT_TRUE(waitFor([&] { return (diff = mismatches()).empty(); }, 20000)) << diff << p.err();

    // Bad input: every frame of round 2 corrupted (end byte, CRC, a payload
    // byte), heads no frame can have, 200 kB of random bytes.
    std::string badSbg, badKvh;
    for (size_t i = 0; i < sbg[2].size(); ++i) {
        std::string f = sbg[2][i].bytes;
        const size_t at[] = {f.size() - 1, f.size() - 3, 8};
        f[at[i % 3]] = char(f[at[i % 3]] ^ 0x04);
        badSbg += f;
    }
    for (const OracleFrame& k : kvh[2]) {
        std::string f = k.bytes;
        f[6] = char(f[6] ^ 0x04); // the payload no longer matches the CRC
        badKvh += f;
    }
    badSbg += std::string("\xFF\x5A\x06\x00\xFF\xFF", 6);
    // A header whose LRC holds, claiming 200 bytes, and 100 bytes of it.
    std::string head("\x00\x14\xC8\x34\x12", 5);
    head[0] = char(-(0x14 + 0xC8 + 0x34 + 0x12));
    badKvh += head + std::string(100, '\x11');
    std::mt19937 noise(2024);
    std::string random(200 * 1024, '\0');
    for (char& c : random)
        c = char(noise());
    // 0x55 bytes then end any false frame begun in the noise: none of them
    // opens an SBG frame or passes the KVH header check.
    const std::string flush(4200, '\x55');
    write(sbgFd, badSbg + random + flush);
    write(kvhFd, badKvh + random + flush);
    // One good frame each after it: once these show, the bad input has been
    // read, and every other value must be what it was.
    write(sbgFd, sbg[3][0].bytes);
    // A header can pass its one-byte LRC by chance across the end of the 0x55
    // run and this packet (it does for this one): the packet comes again
    // until such a false packet of up to 260 bytes is complete and fails.
    for (int i = 0; i < 13; ++i)
        write(kvhFd, kvh[3][5].bytes);
    expect("sbg", {sbg[3][0]});
    expect("kvh", {kvh[3][5]});
    EXPECT_TRUE(waitFor([&] { return (diff = mismatches()).empty(); }, 30000)) << diff;

    // A frame cut short, then good frames: these are decoded and nothing of
    // the bad input shows.
    write(sbgFd, sbg[3][4].bytes.substr(0, 20));
    write(kvhFd, kvh[3][0].bytes.substr(0, 30));
    for (const OracleFrame& f : sbg[3])
        write(sbgFd, f.bytes);
    for (const OracleFrame& f : kvh[3])
        write(kvhFd, f.bytes);
    expect("sbg", sbg[3]);
    expect("kvh", kvh[3]);
    EXPECT_TRUE(waitFor([&] { return (diff = mismatches()).empty(); }, 30000)) << diff;
    close(sbgFd);
    close(kvhFd);

    // The burst of warnings is published at most six a second: the last
    // state shows once the window is over.
    for (const char* id : {"sbg", "kvh"}) {
        std::string state;
        EXPECT_TRUE(waitFor([&] {
            for (const Json::Value& n : testsupport::httpGetJson(m_port, "/api/v1/nodes"))
                if (n.isObject() && n["id"].asString() == id)
                    state = n["state"].asString();
            return state == "OPERATIONAL";
        })) << id << " " << state;
    }
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0) << p.err();
}
