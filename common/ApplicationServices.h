#pragma once
// The services that Application brings up and tears down in its fixed order
// but that live in parts of the program linked in later (graph pages, the NMEA
// 2000 database and codec, the web and websocket servers, the probes, the
// node engine's deployer). Each plugs its calls in here before
// Application::start; Application calls them at their place in the sequence
// and skips the ones left null.
//
// Without deployer calls, Application deploys through a small stand-in that
// reads the topology file: a missing file is an empty graph, a file that is
// not a JSON array fails, and every element fails too (no node kind can be
// made without the engine).

#include <string>

class N2kXmlParser;
class N2kXmlCodec;

namespace ApplicationServices {

// Deployer status, as the node engine numbers it.
enum DeployStatus : int {
    IDLE = 0,
    DEPLOYING = 1,
    DEPLOYED = 2,
    RUNNING = 3,
    STOPPED = 4,
    UNDEPLOYING = 5,
    UNDEPLOYED = 6,
    ERROR = 7,
};

struct Hooks {
    using Step = void (*)();

    Step graphsPagesCreate = nullptr;
    Step graphsPagesDestroy = nullptr;
    // Makes the NMEA 2000 database from the XML file at `path` and parses it.
    N2kXmlParser* (*n2kParserCreate)(const std::string& path) = nullptr;
    N2kXmlCodec* (*n2kCodecCreate)() = nullptr;
    void (*n2kDelete)(N2kXmlParser* parser, N2kXmlCodec* codec) = nullptr;
    Step webServerCreate = nullptr; // ThreadWebServer::create
    Step webServerDestroy = nullptr;
    Step probesCreate = nullptr;    // ThreadProbes::create
    Step probesDestroy = nullptr;
    Step wsServerCreate = nullptr;  // WSServer::create
    Step wsServerStop = nullptr;
    Step wsServerDestroy = nullptr;

    // Deployer::create(path), deploy(), status, start(), stop(), undeploy(),
    // destroy(); all set or all null.
    void (*deployerCreate)(const std::string& topologyPath) = nullptr;
    Step deployerDeploy = nullptr;
    DeployStatus (*deployerStatus)() = nullptr;
    Step deployerStart = nullptr;
    Step deployerStop = nullptr;
    Step deployerUndeploy = nullptr;
    Step deployerDestroy = nullptr;
};

void set(const Hooks& hooks);
const Hooks& get();

} // namespace ApplicationServices
