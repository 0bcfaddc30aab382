// The real corvane binary on a test bus hub standing for can0: simulated
// frames written by "canbus out", read back by "canbus in", served as "can"
// on the data API.
#include "CorvaneProcess.h"
#include "support/HttpClient.h"
#include "libn2kstack/can_drivers/testbus_hub.h"

#include <gtest/gtest.h>

#include <json/reader.h>
#include <map>
#include <regex>
#include <sstream>

using testsupport::CorvaneProcess;
using testsupport::TempDir;
using testsupport::waitFor;

// Nothing wires "out" to "in": they share only the port node, so a frame can get from one to the
// other just over the hub.
TEST(CorvaneRawCan, SimulatedFramesGoRoundTheBusToTheDataApi)
{
    TempDir dir;
    dir.write("dev/ttyprintk", "");
    dir.write("root/web/public/index.html", "");
    // The socket lies in the directory passed as CORVANE_N2K_TESTBUS_DIR and bears the port's
    // name, can0. The hub is started before the program that uses it.
    TestBusHub hub(dir.path() + "/can0.sock", "can0");
    ASSERT_TRUE(hub.start());
    dir.write("conf/corvane.json", R"([
        {"id":"port","type":"canbus-port","name":"port","canport":"can0","canbaud":"250000","wires":[]},
        {"id":"sim","type":"simulcan","name":"sim","wires":[[{"node":"out","targetPort":0}]]},
        {"id":"out","type":"canbus out","name":"out","port":"port","wires":[]},
        {"id":"in","type":"canbus in","name":"in","port":"port","wires":[]}])");
    const int port = testsupport::freePort();
    std::map<std::string, std::string> env = {
        {"CORVANE_CONF", dir.path() + "/conf"},
        {"CORVANE_ROOT", dir.path() + "/root"},
        {"CORVANE_DEVICE_ROOT", dir.path()},
        {"HARDWARE_JSON", ""},
        {"HARDWARE_DATALOGGER", ""},
        {"HALT_IF_LOW_BATT", ""},
        {"CORVANE_N2K_CAN", "testbus"},
        {"CORVANE_N2K_TESTBUS_DIR", dir.path()},
        {"DISABLE_CAN0", ""},
        {"CORVANEAPP_PORT", std::to_string(port)},
    };
    CorvaneProcess p({"--console"}, env);
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();
    // Identifier, '#', then eight fixed bytes: 05A and 07F fit, 078 does not.
    const std::regex form("0(5[0-9A-F]|7[9ABCF]|83)#00 01 02 03 04 05 06 07");
    std::string data, seen;
    EXPECT_TRUE(waitFor([&] {
        data = testsupport::httpExchange(port, "GET /api/v1/data HTTP/1.1\r\nHost: x\r\n\r\n");
        size_t body = data.find("\r\n\r\n");
        Json::Value root;
        // A reply without a header end becomes empty text, which fails to parse and leads to
        // another poll.
        std::istringstream in(body == std::string::npos ? std::string() : data.substr(body + 4));
        Json::CharReaderBuilder b;
        std::string errs;
        if (!Json::parseFromStream(b, in, &root, &errs) || !root.isArray())
            return false;
        // `seen` lives outside the lambda, so the last value found is still there for the failure
        // message.
        for (const Json::Value& v : root)
            if (v.isObject() && v["nodeId"] == "in" && v["name"] == "can")
                seen = v["value"].asString();
        return std::regex_match(seen, form);
    }, 15000)) << seen << "\n" << data;
    EXPECT_GT(hub.framesRouted(), 0u);
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0);
    // The hub goes last, so the program has its bus until it has ended.
    hub.stop();
}
