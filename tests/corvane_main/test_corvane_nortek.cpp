// The real corvane binary reading one Nortek stream through "udp_in" into
// three "nortek" nodes (standard naming, "Specific" port, "Specific"
// starboard): every value and unit at /api/v1/data matches a python3 oracle
// (records and checksums by struct, values in numpy float32 or double), and
// heads that cannot start a frame neither stall the decoder nor change a
// value.

#include "CorvaneProcess.h"
#include "DataApi.h"
#include "nodes/nortek/NortekOracle.h"
#include "tests/common/support/OracleSkip.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <arpa/inet.h>
#include <cmath>
#include <map>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

using testsupport::CorvaneProcess;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

const char* const NODES[3] = {"std", "port", "stbd"};

class CorvaneNortek : public testing::Test
{
protected:
    void SetUp() override
    {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        m_to.sin_family = AF_INET;
        m_to.sin_port = htons(uint16_t(m_udpPort));
        m_to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    void TearDown() override { close(m_fd); }
    void datagram(const std::string& bytes)
    {
        ASSERT_EQ(sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&m_to), sizeof m_to),
                  ssize_t(bytes.size()));
    }
    // `bytes` in datagrams of 1 to 1400 bytes.
    void send(const std::string& bytes)
    {
        for (size_t pos = 0; pos < bytes.size();) {
            const size_t n = std::min(bytes.size() - pos, size_t(1 + m_rng() % 1400));
            datagram(bytes.substr(pos, n));
            pos += n;
        }
    }
    void expect(const nortektest::OracleRecord& r)
    {
        for (int k = 0; k < 3; ++k)
            for (const std::string& name : r.values[k].getMemberNames()) {
                const Json::Value& v = r.values[k][name];
                if (v[0].asString() != "o")
                    m_expected[std::string(NODES[k]) + "#" + v[3].asString()][name] = v;
            }
    }
    // Lines of what /api/v1/data shows apart from the expected values.
    std::string mismatches() { return testsupport::oracleMismatches(m_port, m_expected); }

    TempDir m_dir;
    int m_port = testsupport::freePort();
    int m_udpPort = testsupport::freePort();
    int m_fd = -1;
    sockaddr_in m_to{};
    std::mt19937 m_rng{66};
    std::map<std::string, std::map<std::string, Json::Value>> m_expected;
};

} // namespace

TEST_F(CorvaneNortek, ThreeNamingsOnTheDataApiAndBadHeadsNeverStall)
{
    const std::vector<nortektest::OracleRecord> records = nortektest::oracleRecords(6603, 30);
    if (records.empty())
        SKIP_WITHOUT_ORACLE("python3 with numpy is not usable");
    const std::string node = R"(,"type":"nortek","revision":12,"wires":[[],[],[],[],[],[],[],[]]})";
    const std::string topology = R"([{"id":"u","type":"udp_in","name":"u","localport":")" +
                                 std::to_string(m_udpPort) + R"(","addts":true,"wires":[[{"node":"std","targetPort":0},
        {"node":"port","targetPort":0},{"node":"stbd","targetPort":0}]]},
        {"id":"std","name":"std")" + node + R"(,
        {"id":"port","name":"port","convention":"Specific","installation":"Port")" + node + R"(,
        {"id":"stbd","name":"stbd","convention":"Specific","installation":"Starboard")" + node + "]";
    auto env = testsupport::unitEnvironment(m_dir, m_port, topology, R"({"DefaultDecimals":{"display":9}})");
    CorvaneProcess p({"--console"}, env);
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();

    // The udp_in node binds after start-up: the first record goes again until
    // it shows.
    expect(records[0]);
    std::string diff;
    ASSERT_TRUE(waitFor(
        [&] {
            datagram(records[0].bytes);
            return (diff = mismatches()).empty();
        },
        20000))
        << diff << p.err();

    std::string stream;
    for (size_t i = 1; i < records.size(); ++i) {
        stream += records[i].bytes;
        expect(records[i]);
    }
    send(stream);
    EXPECT_TRUE(waitFor([&] { return (diff = mismatches()).empty(); }, 20000)) << diff;

    // A head of size 0, then a head whose checksum fails followed at once by
    // a record, then a frame whose data checksum fails: the records behind
    // them are decoded and the bad frame changes nothing.
    const nortektest::OracleRecord& a = records[1];
    const nortektest::OracleRecord& b = records[2];
    std::string badHead = b.bytes, badData = records[3].bytes;
    badHead[9] = char(badHead[9] ^ 0x40);
    badData[badData.size() - 1] = char(badData.back() ^ 0x01);
    datagram(std::string("\xA5\x00\x00\x00\x00\x00\x00\x00\x00\x00", 10) + a.bytes);
    datagram(badHead + b.bytes + badData);
    expect(a);
    expect(b);
    EXPECT_TRUE(waitFor([&] { return (diff = mismatches()).empty(); }, 20000)) << diff;
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0) << p.err();
}
