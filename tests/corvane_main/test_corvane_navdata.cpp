// The real corvane binary with "navdata" nodes behind script nodes named
// "H5000" and "wtp" (a UDP datagram from the test picks what the scripts
// send): the renamed values on /api/v1/data, and an unknown source.
#include "CorvaneProcess.h"
#include "DataApi.h"
#include "nodes/DataValue.h"
#include "support/LoopbackSocket.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <cstring>
#include <string>
#include <utility>

using testsupport::CorvaneProcess;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

// The H5000 stand-in: "1" sends the boat speed alone, anything else every
// name, the boat speed as an Integer.
const char* const H5000_SCRIPT = "s = bytes(msg['data']).decode()\n"
                                 "if s == '1':\n"
                                 "    rep = {'Boat Speed': 5.5}\n"
                                 "else:\n"
                                 "    rep = {'Boat Speed': 7, 'True Wind Angle': 190.0, 'True Wind Direction': -10.0,\n"
                                 "           'True Wind Speed': 12.5, 'Apparent Wind Speed': 14.0,\n"
                                 "           'Apparent Wind Angle': 30.0}\n";

std::string topology(int udpPort)
{
    Json::Value all(Json::arrayValue);
    auto wire = [](Json::Value& n, const char* to) {
        n["wires"][0][0]["node"] = to;
        n["wires"][0][0]["targetPort"] = 0;
    };
    Json::Value u;
    u["id"] = "feed";
    u["type"] = "udp_in";
    u["name"] = "feed";
    u["localport"] = std::to_string(udpPort);
    u["wires"][0][0]["node"] = "py_h";
    u["wires"][0][0]["targetPort"] = 0;
    u["wires"][0][1]["node"] = "py_w";
    u["wires"][0][1]["targetPort"] = 0;
    all.append(u);
    auto script = [&](const char* id, const char* name, const char* func, const char* to) {
        Json::Value p;
        p["id"] = id;
        p["type"] = "python_function";
        p["name"] = name;
        p["func"] = func;
        p["outputs"] = 1;
        if (to)
            wire(p, to);
        else
            p["wires"][0] = Json::Value(Json::arrayValue);
        all.append(p);
    };
    script("py_h", "H5000", H5000_SCRIPT, "nav_h");
    script("py_w", "wtp", "rep = {'TW_angle': 190.0, 'Boatspeed': 6.0}", "nav_w");
    // Tells whether "nav_w" ever sent.
    script("after_w", "after_w", "rep = {'seen': 1}", nullptr);
    for (const char* id : {"nav_h", "nav_w"}) {
        Json::Value n;
        n["id"] = id;
        n["type"] = "navdata";
        n["name"] = id;
        if (std::string(id) == "nav_w")
            wire(n, "after_w");
        else
            n["wires"][0] = Json::Value(Json::arrayValue);
        all.append(n);
    }
    return Json::writeString(Json::StreamWriterBuilder(), all);
}

// The text of value `name` of group `group` on /api/v1/data ("" when absent).
std::string dataText(int port, const std::string& group, const std::string& name)
{
    for (const Json::Value& v : testsupport::httpGetJson(port, "/api/v1/data"))
        if (v.isObject() && v["group"].asString() == group && v["name"].asString() == name)
            return v["value"].asString();
    return "";
}

} // namespace

TEST(CorvaneNavData, RenamedValuesOfTheH5000AndNothingFromAnUnknownSource)
{
    TempDir dir;
    const int port = testsupport::freePort();
    const int udpPort = testsupport::freePort();
    CorvaneProcess unit({"--console"}, testsupport::unitEnvironment(dir, port, topology(udpPort)));
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();
    const int sock = testsupport::udpSocket();
    ASSERT_GE(sock, 0);
    const sockaddr_in to = testsupport::loopback(uint16_t(udpPort));
    auto step = [&](const char* text) {
        sendto(sock, text, strlen(text), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    };

    // The boat speed alone: the five others are NaN.
    ASSERT_TRUE(waitFor([&] {
        step("1");
        return testsupport::dataValue(port, "BSP", "nav_h") == 5.5;
    }, 20000)) << unit.err();
    for (const char* name : {"TWA", "TWD", "TWS", "AWS", "AWA"})
        EXPECT_EQ(dataText(port, "nav_h", name), "nan") << name;

    ASSERT_TRUE(waitFor([&] {
        step("2");
        return testsupport::dataValue(port, "BSP", "nav_h") == 7.0;
    }, 20000)) << unit.err();
    // The node writes its values one after the other, the boat speed first.
    const std::pair<const char*, double> renamed[] = {
        {"TWA", -170.0}, {"TWD", 350.0}, {"TWS", 12.5}, {"AWS", 14.0}, {"AWA", 30.0}};
    for (const auto& r : renamed)
        EXPECT_TRUE(waitFor([&] { return testsupport::dataValue(port, r.first, "nav_h") == r.second; }))
            << r.first << " " << dataText(port, "nav_h", r.first);
    for (const Json::Value& v : testsupport::httpGetJson(port, "/api/v1/data")) {
        if (v["group"].asString() == "nav_h") {
            EXPECT_EQ(v["type"].asUInt(), unsigned(DataValue::Float)) << v["name"].asString();
        }
    }

    // Behind the script named "wtp": an error, and nothing sent on.
    EXPECT_TRUE(unit.waitErr("Node ERROR: nav_w = Unknown data source:wtp")) << unit.err();
    EXPECT_EQ(dataText(port, "nav_w", "TWA"), "nan");
    EXPECT_EQ(dataText(port, "after_w", "seen"), "");
    close(sock);
    unit.signal(SIGINT);
    EXPECT_EQ(unit.wait(), 0) << unit.err();
}
