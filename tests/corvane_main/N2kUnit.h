#pragma once
// A unit on a test bus hub standing for can0, for the end-to-end tests of
// the NMEA 2000 nodes: its "net2000_handle" node, its environment with the
// database and sources file under its installation root, and a bus peer
// that repeats PGNs (n2k_pgn_peer.py), and what canboat reads of the
// hub's candump log.

#include "CorvaneProcess.h"
#include "support/LoopbackSocket.h"
#include "libn2kstack/can_drivers/testbus_hub.h"
#include "tests/libn2kstack/canboat_decoder.h"

#include <json/json.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <utility>
#include <string>
#include <vector>

namespace testsupport {

// The NMEA 0183 sentence of `body` (between "$" and "*"), checksum and CR LF.
inline std::string withChecksum(const std::string& body)
{
    uint8_t sum = 0;
    for (char c : body)
        sum ^= uint8_t(c);
    char tail[8];
    snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    return "$" + body + tail;
}

inline std::string handleNode(const std::string& id, const std::string& address)
{
    return R"({"id":")" + id + R"(","type":"net2000_handle","name":")" + id + R"(","can_port":"can0",
        "baudrate":"250000","unique_number":"10)" + address + R"(","manuf_code":"2046","function_class":"25130",
        "industry_group":"4","self_conf_address":true,"source_address":")" + address + R"(","model_id":"Corvane",
        "wires":[]})";
}

// A unit on the hub of `hubDir` with the database and sources file under its
// installation root.
struct N2kUnit {
    N2kUnit(const std::string& hubDir, const std::string& topology)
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
    TempDir dir;
    int port = 0;
    std::map<std::string, std::string> env;
};

// A hub for can0 in a directory of its own that logs every frame as a
// candump line; started by the test.
struct LoggedHub {
    LoggedHub() : hub(dir.path() + "/can0.sock", "can0") { hub.setLogFile(log); }
    TempDir dir;
    TestBusHub hub;
    const std::string log = dir.path() + "/candump.log";
};

// Writes the "<pgn> <payload hex>" lines a following peer sends, whole at
// once (the peer never reads half a file).
inline void writePeerPayloads(const std::string& payloadFile, const std::string& payloads)
{
    std::ofstream(payloadFile + ".new") << payloads;
    std::filesystem::rename(payloadFile + ".new", payloadFile);
}

// Starts n2k_pgn_peer.py on the hub socket `hubSocket` with source address
// `source`, repeating the "<pgn> <payload hex>" lines of `payloads`
// (written to `payloadFile`); null unless it reported it is sending. It
// ends when the hub stops; pclose it then. A following peer reads the file
// again whenever writePeerPayloads changes it.
inline FILE* startPgnPeer(const std::string& hubSocket, int source, const std::string& payloads,
                          const std::string& payloadFile, bool follow = false)
{
    writePeerPayloads(payloadFile, payloads);
    FILE* peer = popen(("/usr/bin/python3 " + std::string(CORVANE_SOURCE_DIR) + "/tests/corvane_main/n2k_pgn_peer.py " +
                        hubSocket + " " + std::to_string(source) + (follow ? " " : " < ") + payloadFile).c_str(),
                       "r");
    if (!peer)
        return nullptr;
    char line[32] = {};
    if (!fgets(line, sizeof line, peer) || std::string(line) != "sending\n") {
        pclose(peer);
        return nullptr;
    }
    return peer;
}

// Every frame of the candump log `log`: its identifier and payload bytes.
inline std::vector<std::pair<uint32_t, std::vector<uint8_t>>> logFramesWithIds(const std::string& log)
{
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> out;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        const size_t hash = line.find('#');
        if (hash == std::string::npos || hash < 8)
            continue;
        const uint32_t id = uint32_t(strtoul(line.substr(hash - 8, 8).c_str(), nullptr, 16));
        std::vector<uint8_t> bytes;
        for (size_t k = hash + 1; k + 1 < line.size(); k += 2)
            bytes.push_back(uint8_t(strtoul(line.substr(k, 2).c_str(), nullptr, 16)));
        out.emplace_back(id, bytes);
    }
    return out;
}

// The frames of the candump log `log` with this PGN and source, as payload
// bytes.
inline std::vector<std::vector<uint8_t>> logFrames(const std::string& log, uint32_t pgn, int source)
{
    std::vector<std::vector<uint8_t>> out;
    for (const auto& frame : logFramesWithIds(log))
        if (int(frame.first & 0xFF) == source && ((frame.first >> 8) & 0x3FFFF) == pgn)
            out.push_back(frame.second);
    return out;
}

// The whole fast-packet messages of `pgn` from `source` in the candump log,
// reassembled from their frames; a PDU1 PGN to any destination.
inline std::vector<std::vector<uint8_t>> logFastPackets(const std::string& log, uint32_t pgn, int source)
{
    std::vector<std::vector<uint8_t>> done;
    std::map<int, std::vector<uint8_t>> open; // by sequence number
    std::map<int, size_t> length;
    for (const auto& frame : logFramesWithIds(log)) {
        uint32_t framePgn = (frame.first >> 8) & 0x3FFFF;
        if (((framePgn >> 8) & 0xFF) < 240)
            framePgn &= 0x3FF00;
        const std::vector<uint8_t>& f = frame.second;
        if (int(frame.first & 0xFF) != source || framePgn != pgn || f.size() < 2)
            continue;
        const int seq = f[0] >> 5;
        if ((f[0] & 0x1F) == 0) {
            length[seq] = f[1];
            open[seq].assign(f.begin() + 2, f.end());
        } else if (open.count(seq)) {
            open[seq].insert(open[seq].end(), f.begin() + 1, f.end());
        }
        if (open.count(seq) && open[seq].size() >= length[seq]) {
            open[seq].resize(length[seq]);
            done.push_back(open[seq]);
            open.erase(seq);
        }
    }
    return done;
}

// Every field of the sources file's `source` as an output node's variable,
// those of `mapped` ({pgn, field}) taken from the value of the same name and
// sending their PGN, the others unmapped (the output node refuses a list
// that lacks one).
inline Json::Value sourceVariables(const std::string& source,
                                   const std::set<std::pair<std::string, std::string>>& mapped)
{
    std::ifstream in(CORVANE_SOURCE_DIR "/resources/n2k_sources.json");
    Json::Value sources;
    in >> sources;
    Json::Value vars(Json::arrayValue);
    for (const Json::Value& s : sources["source"]) {
        if (s["name"].asString() != source)
            continue;
        for (const Json::Value& pgn : s["pgn_list"])
            for (const Json::Value& field : pgn["var_list"]) {
                Json::Value v;
                v["pgnnumber"] = pgn["value"].asString();
                v["varname"] = field.asString();
                const bool used = mapped.count({pgn["value"].asString(), field.asString()}) != 0;
                v["mapping"] = used ? field.asString() : "none";
                v["sync"] = used ? "true" : "false";
                vars.append(v);
            }
    }
    return vars;
}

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
    for (const Json::Value& v :
         canboat::follow(std::string(CORVANE_SOURCE_DIR) + "/tests/corvane_main/n2k_candump_decode.js", log))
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

} // namespace testsupport
