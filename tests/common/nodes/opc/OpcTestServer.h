#pragma once
// Where the node-opcua server that the test fixture started listens.

#include "corvane_test_paths.h"

#include <cstdint>
#include <fstream>
#include <string>

namespace opctest {

// The port of the shared server (0 when the fixture did not start it).
inline uint16_t serverPort()
{
    std::ifstream in(std::string(CORVANE_BINARY_DIR) + "/opcua-test-server/port");
    int port = 0;
    in >> port;
    return uint16_t(port);
}

inline std::string url(uint16_t port) { return "opc.tcp://127.0.0.1:" + std::to_string(port); }

} // namespace opctest
