#pragma once
// Seams between the REST routes and the services that live elsewhere (the
// websocket event server, graph pages, live curves, the data recorder and
// node kinds of later subsystems). Each owner installs its functions before
// ThreadWebServer::create(); a route whose hook is absent answers as if the
// service had nothing (no page, no curve, recorder stopped, no such node).

#include <json/value.h>

#include <string>

class NodeBase;

namespace WebHooks {

// WSServer: publishing turns, queued probe/spectrum texts and discrete events.
struct Ws {
    void (*publishVarChanged)() = nullptr;
    void (*publishNodeDataChanged)() = nullptr;
    void (*publishUCDataChanged)() = nullptr;
    void (*publishCurveChanged)() = nullptr;
    void (*probePublish)(const std::string& text) = nullptr;
    void (*hyperionPublish)(const std::string& text) = nullptr;
    void (*publish)(const std::string& event, const Json::Value& message) = nullptr;
};

// GraphsPages registry.
struct GraphPages {
    Json::Value (*toJson)() = nullptr;
    // Makes a page from `request`; false when refused, else `page` holds the
    // new page's JSON.
    bool (*createPage)(const Json::Value& request, Json::Value& page) = nullptr;
    bool (*hasPage)(const std::string& name) = nullptr;
    bool (*updatePage)(const std::string& name, const Json::Value& data) = nullptr;
    bool (*deletePage)(const std::string& name) = nullptr;
    Json::Value (*possibleDurations)() = nullptr;
};

// LiveCurves registry: create/destroy follow ThreadWebServer's.
struct Curves {
    void (*create)() = nullptr;
    void (*destroy)() = nullptr;
    Json::Value (*allCurvesJson)() = nullptr;
    Json::Value (*nodeCurvesJson)(NodeBase* node) = nullptr;
};

// ThreadDataLogger.
struct Recorder {
    bool (*isRecording)() = nullptr;
    void (*toggle)() = nullptr;
    bool (*updateNote)(const std::string& note) = nullptr;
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
void setGraphPages(const GraphPages& hooks);
const GraphPages& graphPages();
void setCurves(const Curves& hooks);
const Curves& curves();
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
