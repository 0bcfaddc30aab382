// The real corvane binary reading a radar altimeter on a serial line (socat
// pty): frames from a python3 oracle (float32 numpy altitudes) written in
// random chunks with one byte lost mid-stream next to a data byte 0xFE; the
// last frame's altitude and SNR show exactly at /api/v1/data.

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
#include <random>

using testsupport::CorvaneProcess;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

// "altitude" and "SNR" of node "alt" as shown, empty when absent.
std::pair<std::string, std::string> shown(int port)
{
    std::string raw, altitude, snr;
    for (const Json::Value& e : testsupport::dataEntries(port, raw))
        if (e.isObject() && e["nodeId"].asString() == "alt") {
            if (e["name"].asString() == "altitude")
                altitude = e["value"].asString();
            else if (e["name"].asString() == "SNR")
                snr = e["value"].asString();
        }
    return {altitude, snr};
}

} // namespace

TEST(CorvaneAltimeter, LastFrameAfterALostByteShowsExactly)
{
    std::vector<Json::Value> frames =
        inertialtest::oracleLines("tests/common/nodes/ainstein/ainstein_oracle.py", "631 60 9");
    if (frames.empty())
        SKIP_WITHOUT_ORACLE("python3 with numpy is not usable");
    TempDir dir;
    const int port = testsupport::freePort();
    SocatPty pty;
    const std::string topology =
        R"([{"id":"p","type":"serial-port","name":"port","serialport":"COM1","device":")" + pty.deviceA() +
        R"(","baudrate":"115200","databits":"8","stopbits":"1","parity":"None","flowcontrol":"None"},
        {"id":"i","type":"serial in","name":"in","port":"p","addts":true,"wires":[[{"node":"alt","targetPort":0}]]},
        {"id":"alt","type":"ainstein","name":"alt","uartid":9,"wires":[[],[]]}])";
    auto env = testsupport::unitEnvironment(dir, port, topology, R"({"DefaultDecimals":{"display":9}})");
    env["HARDWARE_TYPE"] = "REAL"; // serial ports open on the unit only
    CorvaneProcess p({"--console"}, env);
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();
    const int fd = pty.openB();
    ASSERT_GE(fd, 0);

    std::string stream;
    for (const Json::Value& f : frames)
        stream += inertialtest::fromHex(f["frame"].asString());
    std::mt19937 rng(631);
    for (size_t pos = 0; pos < stream.size();) {
        const size_t n = std::min(stream.size() - pos, size_t(1 + rng() % 16));
        ASSERT_TRUE(Utils::writeAll(fd, stream.data() + pos, n));
        pos += n;
    }
    const Json::Value& last = frames.back();
    const float altitude = float(last["altitude"].asDouble());
    std::pair<std::string, std::string> got;
    EXPECT_TRUE(waitFor(
        [&] {
            got = shown(port);
            return !got.first.empty() &&
                   std::fabs(strtod(got.first.c_str(), nullptr) - double(altitude)) <= 0.5e-9 &&
                   got.second == std::to_string(last["snr"].asInt());
        },
        20000))
        << got.first << " " << got.second << " want " << altitude << " " << last["snr"].asInt() << p.err();
    close(fd);
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0) << p.err();
}
