// The real corvane binary with a deployed "opc_in" node: the value it reads
// from the node-opcua test server shows at the REST data route.
#include "CorvaneProcess.h"
#include "OpcTestServer.h"
#include "support/HttpClient.h"
#include "support/LoopbackSocket.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

using testsupport::CorvaneProcess;
using testsupport::TempDir;
using testsupport::waitFor;

TEST(OpcEndToEnd, ADeployedOpcInPutsItsValueAtTheDataRoute)
{
    const uint16_t server = opctest::serverPort();
    if (server == 0)
        GTEST_SKIP() << "no node-opcua test server (tools/npm not installed)";
    TempDir dir;
    const int port = testsupport::freePort();
    dir.write("conf/corvane.json", R"([
 {"id": "t", "type": "tab", "label": "Plant", "disabled": false, "info": ""},
 {"id": "opc", "type": "opc_in", "z": "t", "name": "plant", "revision": 12, "url": ")" +
                                       opctest::url(server) + R"(",
  "namespaceindex": 1, "policy": "subscription", "varnames": "",
  "items": [{"idtype": 0, "identifier": 2253, "varname": "PlantCounter"}], "wires": [[]]}
])");
    dir.write("conf/corvane.conf", "{}");
    dir.write("dev/ttyprintk", "");
    dir.write("root/web/public/index.html", "");
    mkdir((dir.path() + "/var").c_str(), 0755);
    mkdir((dir.path() + "/var/log").c_str(), 0755);
    std::map<std::string, std::string> env = {
        {"CORVANE_CONF", dir.path() + "/conf"},
        {"CORVANE_ROOT", dir.path() + "/root"},
        {"CORVANE_DEVICE_ROOT", dir.path()},
        {"CORVANE_NMEA_PLUGIN_DIR", std::string(CORVANE_BINARY_DIR) + "/plugins"},
        {"CORVANEAPP_PORT", std::to_string(port)},
        {"HARDWARE_JSON", ""},
        {"HARDWARE_DATALOGGER", ""},
        {"HALT_IF_LOW_BATT", ""},
    };
    CorvaneProcess p({"--console"}, env);
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();
    std::string data;
    EXPECT_TRUE(waitFor([&] {
        data = testsupport::httpExchange(port, "GET /api/v1/data HTTP/1.1\r\nHost: x\r\n\r\n");
        return data.find("\"PlantCounter\"") != std::string::npos;
    }, 20000)) << data;
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0);
}
