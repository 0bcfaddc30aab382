// The real corvane binary reading a Victron battery monitor on a serial line
// (socat pty pair): a stream opened mid-block, blocks of two checksummed
// parts, some damaged after their checksum was made. The data API shows the
// values of the good parts only. And a Watt&Sea wind generator's "Aero-v2"
// frames in UDP datagrams (frames by a python3 oracle), a frame cut over
// three datagrams and headers no frame can have among them.

#include "CorvaneProcess.h"
#include "DataApi.h"
#include "nodes/serial/SocatPty.h"
#include "nodes/victron/VictronBlocks.h"
#include "nodes/wattandsea/WattAndSeaOracle.h"
#include "support/HttpClient.h"
#include "utils/Utils.h"
#include "tests/common/support/OracleSkip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <map>
#include <sys/socket.h>
#include <unistd.h>

using testsupport::CorvaneProcess;
using testsupport::TempDir;
using testsupport::waitFor;
using namespace victrontest;

namespace {

// The values of group `group` on /api/v1/data; `decimals` the decimals each
// is shown with.
std::map<std::string, std::string> shown(int port, const std::string& group, std::string& raw,
                                         std::map<std::string, int>* decimals = nullptr)
{
    std::map<std::string, std::string> out;
    for (const Json::Value& e : testsupport::dataEntries(port, raw))
        if (e.isObject() && e["group"].asString() == group) {
            out[e["name"].asString()] = e["value"].asString();
            if (decimals)
                (*decimals)[e["name"].asString()] = e["decimalsDisplay"].asInt();
        }
    return out;
}

// A digit of the value `value` in `s` raised by one after the checksum was made.
std::string damage(std::string s, const std::string& value)
{
    const size_t at = s.find(value);
    s[at + 1] = char(s[at + 1] + 1);
    return s;
}

} // namespace

TEST(CorvanePower, VictronValuesOfGoodPartsOnly)
{
    TempDir dir;
    const int port = testsupport::freePort();
    SocatPty pty;
    const std::string topology = R"([{"id":"p","type":"serial-port","name":"port","serialport":"COM1","device":")" +
                                 pty.deviceA() + R"(","baudrate":"19200","databits":"8","stopbits":"1",
        "parity":"None","flowcontrol":"None"},
        {"id":"i","type":"serial in","name":"in","port":"p","addts":true,"wires":[[{"node":"vic","targetPort":0}]]},
        {"id":"vic","type":"victron","name":"vic","revision":1,"wires":[[]]}])";
    auto env = testsupport::unitEnvironment(dir, port, topology, R"({"DefaultDecimals":{"display":6}})");
    env["HARDWARE_TYPE"] = "REAL"; // serial ports open on the unit only
    CorvaneProcess p({"--console"}, env);
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();
    const int fd = pty.openB();
    ASSERT_GE(fd, 0);

    // Opened mid-block, then the example block.
    std::string stream = "876\r\nChecksum\t\x42";
    stream += block({{"V", "12650"}, {"I", "-1250"}, {"SOC", "876"}});
    // The main part damaged (a voltage of 13.65 V must never show), the
    // history part good.
    stream += damage(block({{"V", "12650"}, {"SOC", "500"}}), "12650") + part({{"H1", "-55000"}});
    // The main part good, the history part damaged.
    stream += block({{"V", "12650"}, {"I", "-1250"}, {"SOC", "876"}}) +
              damage(part({{"H1", "-55000"}, {"H7", "11900"}}), "11900");
    stream += START_KEY;
    ASSERT_TRUE(Utils::writeAll(fd, stream.data(), stream.size()));

    std::string raw;
    std::map<std::string, std::string> values;
    auto number = [&](const char* name) {
        auto it = values.find(name);
        return it == values.end() ? NAN : strtod(it->second.c_str(), nullptr);
    };
    EXPECT_TRUE(waitFor(
        [&] {
            values = shown(port, "vic", raw);
            return number("vbat") == 12.65 && number("ibat") == -1.25 && number("soc") == 87.6 &&
                   number("deepestDischarge") == -55.0;
        },
        20000))
        << raw << p.err();
    EXPECT_EQ(values.count("vbatMin"), 0u) << raw;

    // A later good block replaces the values; damaged ones never showed.
    stream = block({{"V", "13100"}, {"SOC", "990"}}).substr(START_KEY.size()) + START_KEY;
    ASSERT_TRUE(Utils::writeAll(fd, stream.data(), stream.size()));
    EXPECT_TRUE(waitFor(
        [&] {
            values = shown(port, "vic", raw);
            EXPECT_NE(number("vbat"), 13.65);
            EXPECT_NE(number("soc"), 50.0);
            return number("vbat") == 13.1 && number("soc") == 99.0;
        },
        20000))
        << raw;
    close(fd);
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0) << p.err();
}

TEST(CorvanePower, WattAndSeaAeroV2OverUdp)
{
    const auto oracle = wattandseatest::oracleFrames();
    if (oracle.empty())
        SKIP_WITHOUT_ORACLE("python3 with crcmod and numpy is not usable");
    TempDir dir;
    const int port = testsupport::freePort();
    const int udpPort = testsupport::freePort();
    const std::string topology = R"([{"id":"u","type":"udp_in","name":"udp","localport":")" +
                                 std::to_string(udpPort) + R"(","addts":true,"wires":[[{"node":"ws","targetPort":0}]]},
        {"id":"ws","type":"wattandsea","name":"ws","revision":20,"protocol":"Aero-v2","wires":[[],[]]}])";
    auto env = testsupport::unitEnvironment(dir, port, topology, R"({"DefaultDecimals":{"display":6}})");
    CorvaneProcess p({"--console"}, env);
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();

    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(udpPort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto sendDatagram = [&](const std::string& bytes) {
        ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  ssize_t(bytes.size()));
    };
    const std::string conv = oracle.at("converter").bytes;
    const std::string servo = oracle.at("servo").bytes;
    // Lengths of 65529 and 0: bad heads, one byte each.
    const std::string bad65529("\xFF\xFF\xFD\x00\x01\xF9\xFF\x55", 8);
    const std::string bad0("\xFF\xFF\xFD\x00\x00\x00\x00\x55", 8);

    std::string raw;
    std::map<std::string, std::string> out0, out1;
    auto number = [](const std::map<std::string, std::string>& m, const char* name) {
        auto it = m.find(name);
        return it == m.end() ? NAN : strtod(it->second.c_str(), nullptr);
    };
    // What the data API shows apart from the oracle's values; values are shown
    // with the device's decimals where it has some.
    auto mismatches = [&] {
        std::string diff;
        for (const auto* f : {&oracle.at("converter"), &oracle.at("servo")}) {
            std::map<std::string, int> decimals;
            const auto values = shown(port, f->output ? "ws#1" : "ws#0", raw, &decimals);
            (f->output ? out1 : out0) = values;
            for (const std::string& name : f->values.getMemberNames()) {
                const int dec = decimals.count(name) && decimals[name] >= 0 ? decimals[name] : 6;
                const double want = f->values[name][1].asDouble();
                const double got = number(values, name.c_str());
                if (!(std::fabs(got - want) <= 0.5 * std::pow(10.0, -dec) + 1e-9))
                    diff += name + " shows " + std::to_string(got) + ", oracle " + std::to_string(want) + "\n";
            }
        }
        return diff;
    };
    // The udp_in node binds after start-up: datagrams go again until every
    // value shows.
    std::string diff;
    EXPECT_TRUE(waitFor(
        [&] {
            sendDatagram(bad65529 + conv.substr(0, 6));
            sendDatagram(conv.substr(6, 9));
            sendDatagram(conv.substr(15) + bad0 + servo);
            return (diff = mismatches()).empty();
        },
        20000))
        << diff << raw << p.err();
    EXPECT_EQ(number(out1, "Current"), 0.135); // 134.5 mA rounded away from zero
    close(fd);
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0) << p.err();
}
