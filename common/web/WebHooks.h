#pragma once
// Seams between the web server and the services that live elsewhere: the
// websocket event server (set to WSServer by default; tests put observers in
// its place), the data recorder and the node kinds of later subsystems. Each
// owner installs its functions before ThreadWebServer::create(); a route
// whose hook is absent answers as if the service had nothing (recorder
// stopped, no node of the kind, empty protocol list).

#include <json/value.h>

#include <string>

class NodeBase;

namespace WebHooks {

// Publishing turns, queued probe/spectrum texts and discrete events; by
// default the WSServer functions of the same names.
struct Ws {
    void (*publishVarChanged)() = nullptr;
    void (*publishNodeDataChanged)() = nullptr;
    void (*publishUCDataChanged)() = nullptr;
    void (*publishCurveChanged)() = nullptr;
    void (*probePublish)(const std::string& text) = nullptr;
    void (*hyperionPublish)(const std::string& text) = nullptr;
    void (*publish)(const std::string& event, const Json::Value& message) = nullptr;
};

// ThreadDataLogger.
struct Recorder {
    bool (*isRecording)() = nullptr;
    // False when the request could not be queued.
    bool (*toggle)() = nullptr;
    bool (*updateNote)(const std::string& note) = nullptr;
    // What keeps the unit from recording; empty when nothing does.
    std::string (*cannotRecord)() = nullptr;
};

// A node kind queried by name on its route: `isKind` tells whether a graph
// element is of the kind (typically a dynamic_cast).
struct NodeKind {
    bool (*isKind)(NodeBase* node) = nullptr;
    Json::Value (*getKnownVariables)(NodeBase* node) = nullptr;
    void (*toggle)(NodeBase* node) = nullptr; // interrogators only
};

// NodePythonFunction and NodeIxBlue.
struct Python {
    bool (*isKind)(NodeBase* node) = nullptr;
    Json::Value (*getPythonStatus)(NodeBase* node) = nullptr;
};

void setWs(const Ws& hooks);
const Ws& ws();
void setRecorder(const Recorder& hooks);
const Recorder& recorder();
// `route` is one of "/api/v1/h5000", "/api/v1/wtp", "/api/v1/nke",
// "/api/v1/varfilter", "/api/v1/datalogger", "/api/v1/hyperion",
// "/api/v1/sentea". False for any other route.
bool setNodeKind(const std::string& route, const NodeKind& hooks);
const NodeKind& nodeKind(const std::string& route);
void setPython(const Python& hooks);
const Python& python();
void setIxBlueProtocols(Json::Value (*getProtocols)());
Json::Value (*ixBlueProtocols())();

// Publishes a discrete websocket event when a websocket server is hooked in.
void publish(const std::string& event, const Json::Value& message);

} // namespace WebHooks
