#pragma once
// A corvane unit on a test bus hub standing for can0, with the NMEA 2000
// database and sources file under its installation root, and what canboat's
// decoder reads in the hub's candump log.

#include "CorvaneProcess.h"
#include "libn2kstack/can_drivers/testbus_hub.h"
#include "support/LoopbackSocket.h"
#include "tests/libn2kstack/canboat_decoder.h"

#include <json/json.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace n2kunit {

// A "net2000_handle" node on can0 claiming `address`.
inline std::string handleNode(const std::string& id, const std::string& address)
{
    return R"({"id":")" + id + R"(","type":"net2000_handle","name":")" + id + R"(","can_port":"can0",
        "baudrate":"250000","unique_number":"10)" + address + R"(","manuf_code":"2046","function_class":"25130",
        "industry_group":"4","self_conf_address":true,"source_address":")" + address + R"(","model_id":"Corvane",
        "wires":[]})";
}

// A unit on the hub of `hubDir` with the database and sources file under its
// installation root.
struct Unit {
    Unit(const std::string& hubDir, const std::string& topology)
    {
        port = testsupport::freePort();
        env = testsupport::unitEnvironment(dir, port, topology);
        std::filesystem::create_directories(dir.path() + "/root/resources");
        for (const char* f : {"N2KdatabaseSorted.xml", "n2k_sources.json"})
            std::filesystem::create_symlink(std::string(CORVANE_SOURCE_DIR) + "/resources/" + f,
                                            dir.path() + "/root/resources/" + f);
        env["CORVANE_N2K_CAN"] = "testbus";
        env["CORVANE_N2K_TESTBUS_DIR"] = hubDir;
        env["DISABLE_CAN0"] = "";
    }
    testsupport::TempDir dir;
    int port = 0;
    std::map<std::string, std::string> env;
};

// A test bus hub for can0 in a temporary directory, logging every frame as
// candump lines to `log`; started by the test.
struct LoggedHub {
    LoggedHub() : hub(dir.path() + "/can0.sock", "can0"), log(dir.path() + "/candump.log") { hub.setLogFile(log); }
    testsupport::TempDir dir;
    TestBusHub hub;
    std::string log;
};

struct Message {
    double t;
    int pgn;
    int src;
    int dst;
    int prio;
    Json::Value fields;
};

// The messages of `pgn` in the candump log `log`, decoded by canboat.
inline std::vector<Message> decodeLog(const std::string& log, int pgn)
{
    std::vector<Message> out;
    for (const Json::Value& v : canboat::jsonLines(canboat::runCommand(
             "node " + std::string(CORVANE_SOURCE_DIR) + "/tests/corvane_main/n2k_candump_decode.js " +
             canboat::modulesDir() + " " + log)))
        if (v["pgn"].asInt() == pgn)
            out.push_back({v["t"].asDouble(), v["pgn"].asInt(), v["src"].asInt(), v["dst"].asInt(), v["prio"].asInt(),
                           v["fields"]});
    return out;
}

// Payload lines "<pgn> <hex>" built by canboat's encoder from a JSON array of
// {"pgn", "fields"} (canboat's field names and SI units).
inline std::string canboatPayloads(const std::string& messages)
{
    return canboat::runCommand("node " + std::string(CORVANE_SOURCE_DIR) +
                               "/tests/corvane_main/n2k_canboat_payloads.js " + canboat::modulesDir() + " '" +
                               messages + "'");
}

// Starts n2k_pgn_peer.py from address `source` on the hub at `socketPath`,
// repeating the payload lines `payloads` (written to `payloadFile`); null
// unless the peer said it is sending. pclose() it after the hub stopped.
inline FILE* startPgnPeer(const std::string& socketPath, int source, const std::string& payloadFile,
                          const std::string& payloads)
{
    std::ofstream(payloadFile) << payloads;
    FILE* peer = popen(("/usr/bin/python3 " + std::string(CORVANE_SOURCE_DIR) +
                        "/tests/corvane_main/n2k_pgn_peer.py " + socketPath + " " + std::to_string(source) + " < " +
                        payloadFile)
                           .c_str(),
                       "r");
    char line[32] = {};
    if (peer && !(fgets(line, sizeof line, peer) && std::string(line) == "sending\n")) {
        pclose(peer);
        return nullptr;
    }
    return peer;
}

} // namespace n2kunit
