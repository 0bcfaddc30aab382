// The real corvane binary fed through its ZeroMQ and Modbus nodes: NMEA 0183
// sentences from a pyzmq publisher and registers written by mbpoll reach the
// REST API.
#include "CorvaneProcess.h"
#include "support/HttpClient.h"
#include "utils/network/NetTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>

#include "corvane_test_paths.h"

using testsupport::CorvaneProcess;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

// Publishes an MWV sentence on argv[1] every 50 ms.
const char* const NMEA_PUBLISHER = R"(
import sys, time, zmq
s = zmq.Context().socket(zmq.PUB)
s.bind(sys.argv[1])
while True:
    s.send(b'$IIMWV,270.0,R,10.0,M,A*0A\r\n'); time.sleep(0.05)
)";

// Two separate chains share one tab: the ZeroMQ source feeds the decoder, while the Modbus slave
// has no wires, so its register must reach the API without a downstream node. Both ports are
// spliced in as quoted JSON strings.
std::string topology(uint16_t zmqPort, uint16_t modbusPort)
{
    return R"([{"id":"t","type":"tab","label":"Ports","disabled":false},
 {"id":"z","type":"zeromq_in","z":"t","name":"NMEA over ZeroMQ","revision":1,"client":true,"serverip":"127.0.0.1",
  "serverport":")" + std::to_string(zmqPort) + R"(","comtype":"Subscribe","topic":"$IIMWV","addts":true,
  "wires":[[{"node":"d","targetPort":0}]]},
 {"id":"d","type":"nmea0183_decoder","z":"t","name":"NMEA 0183","sentences":["MWV"],"wires":[[]]},
 {"id":"s","type":"modbus_in","z":"t","name":"Tank slave","revision":"10","context":"TCP","master":false,
  "localport":")" + std::to_string(modbusPort) + R"(","slaveid":"1",
  "maps":[{"varname":"tank_level","type":"2","addr":"3"}],"wires":[]}])";
}

} // namespace

TEST(CorvanePorts, ZeroMQAndModbusValuesReachTheRestApi)
{
    // Declared first, so it is destroyed last, after the publisher and the process whose
    // environment is built from it.
    TempDir dir;
    const uint16_t zmqPort = testsupport::freePort(), modbusPort = testsupport::freePort();
    const uint16_t port = testsupport::freePort();
    std::map<std::string, std::string> env = testsupport::unitEnvironment(dir, port, topology(zmqPort, modbusPort));
    // The publisher binds and the node connects as its client. ZeroMQ drops what is published
    // before a subscription exists, so the sentence has to be sent repeatedly. The topic $IIMWV
    // matches as a prefix of each message.
    nettest::PeerProcess publisher(NMEA_PUBLISHER, {"tcp://127.0.0.1:" + std::to_string(zmqPort)});
    CorvaneProcess p({"--console"}, env);
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();

    std::string data;
    EXPECT_TRUE(waitFor([&] {
        data = testsupport::httpExchange(port, "GET /api/v1/data HTTP/1.1\r\nHost: x\r\n\r\n");
        return data.find("\"MWV_AWA\"") != std::string::npos;
    }, 15000)) << data;

    // With -0 references count from zero, so -r 3 is the address 3 mapped to tank_level; -t 4
    // selects holding registers and -a 1 matches the slave id.
    const std::string write = "mbpoll -m tcp -a 1 -0 -1 -t 4 -r 3 -p " + std::to_string(modbusPort) +
                              " 127.0.0.1 321 >/dev/null 2>&1";
    // A failed write is simply tried again; repeating it is harmless because the value is the
    // same.
    EXPECT_TRUE(waitFor([&] { return std::system(write.c_str()) == 0; }, 15000));
    EXPECT_TRUE(waitFor([&] {
        data = testsupport::httpExchange(port, "GET /api/v1/data HTTP/1.1\r\nHost: x\r\n\r\n");
        return data.find("\"tank_level\"") != std::string::npos && data.find("321") != std::string::npos;
    }, 15000)) << data;

    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0) << p.err();
}
