#pragma once
// The services that Application brings up and tears down in its fixed order
// but that live in parts of the program linked in later (graph pages, the NMEA
// 2000 database and codec, the web and websocket servers, the probes). Each
// plugs its calls in here before Application::start; Application calls them
// at their place in the sequence and skips the ones left null.

#include <string>

class N2kXmlParser;
class N2kXmlCodec;

namespace ApplicationServices {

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
};

void set(const Hooks& hooks);
const Hooks& get();

} // namespace ApplicationServices
