// The real corvane binary reading a Victron battery monitor on a serial line
// (socat pty pair): a stream opened mid-block, blocks of two checksummed
// parts, some damaged after their checksum was made. The data API shows the
// values of the good parts only.

#include "CorvaneProcess.h"
#include "DataApi.h"
#include "nodes/serial/SocatPty.h"
#include "nodes/victron/VictronBlocks.h"
#include "support/HttpClient.h"
#include "utils/Utils.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <map>

using testsupport::CorvaneProcess;
using testsupport::TempDir;
using testsupport::waitFor;
using namespace victrontest;

namespace {

// The values of group `group` on /api/v1/data.
std::map<std::string, std::string> shown(int port, const std::string& group, std::string& raw)
{
    std::map<std::string, std::string> out;
    for (const Json::Value& e : testsupport::dataEntries(port, raw))
        if (e.isObject() && e["group"].asString() == group)
            out[e["name"].asString()] = e["value"].asString();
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
    // The main part damaged (a voltage of 22.65 V must never show), the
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
            values = shown(port, "vic#0", raw);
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
            values = shown(port, "vic#0", raw);
            EXPECT_NE(number("vbat"), 22.65);
            EXPECT_NE(number("soc"), 50.0);
            return number("vbat") == 13.1 && number("soc") == 99.0;
        },
        20000))
        << raw;
    close(fd);
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0) << p.err();
}
