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

// The flow reaches the process through its environment, and the check over HTTP looks only for the
// item's quoted varname in the response, not for a particular number.
TEST(OpcEndToEnd, ADeployedOpcInPutsItsValueAtTheDataRoute)
{
    const uint16_t server = opctest::serverPort();
    // Port 0 means there is no server, so the test skips before a URL is built from it.
    if (server == 0)
        GTEST_SKIP() << "no node-opcua test server (tools/npm not installed)";
    // Declared before the process, so it is destroyed after it.
    TempDir dir;
    const int port = testsupport::freePort();
    std::map<std::string, std::string> env = testsupport::unitEnvironment(dir, port, R"([
 {"id": "t", "type": "tab", "label": "Plant", "disabled": false, "info": ""},
 {"id": "opc", "type": "opc_in", "z": "t", "name": "plant", "revision": 12, "url": ")" +
                                       opctest::url(server) + R"(",
  "namespaceindex": 1, "policy": "subscription", "varnames": "",
  "items": [{"idtype": 0, "identifier": 2253, "varname": "PlantCounter"}], "wires": [[]]}
])");
    CorvaneProcess p({"--console"}, env);
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();
    std::string data;
    // Polls because the start message does not prove a value has been read; `data` keeps the last
    // response for the failure text.
    EXPECT_TRUE(waitFor([&] {
        data = testsupport::httpExchange(port, "GET /api/v1/data HTTP/1.1\r\nHost: x\r\n\r\n");
        return data.find("\"PlantCounter\"") != std::string::npos;
    }, 20000)) << data;
    // Reached even when the value never showed, since that check does not abort: SIGINT must still
    // end in exit code 0.
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0);
}
