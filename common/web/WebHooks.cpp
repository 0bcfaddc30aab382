/*
 * Keeps the installed service hooks in file-level variables and hands them out as const
 * references, so a route calls a service only through a function pointer. Setters copy whole
 * tables and take no lock, so installation has to be finished before requests are served. Hooks
 * may be null, and callers test them before calling, as publish() does.
 */
#include "web/WebHooks.h"

#include "web/WSServer.h"

#include <map>

namespace WebHooks {
namespace {

Ws defaultWs()
{
    Ws ws;
    ws.publishVarChanged = WSServer::publishVarChanged;
    ws.publishNodeDataChanged = WSServer::publishNodeDataChanged;
    ws.publishUCDataChanged = WSServer::publishUCDataChanged;
    ws.publishCurveChanged = WSServer::publishCurveChanged;
    ws.probePublish = WSServer::probePublish;
    ws.hyperionPublish = WSServer::hyperionPublish;
    ws.publish = WSServer::publish;
    return ws;
}

// setWs() replaces the whole set, so a pointer left null in its argument loses its WSServer
// default.
Ws s_ws = defaultWs();
Recorder s_recorder;
Python s_python;
Json::Value (*s_ixBlue)() = nullptr;

// The node-kind routes, in the order of the route table.
const char* const KIND_ROUTES[] = {
    "/api/v1/h5000", "/api/v1/wtp",       "/api/v1/nke",    "/api/v1/hyperion",
    "/api/v1/sentea", "/api/v1/varfilter", "/api/v1/datalogger",
};

// Built on first use with an empty entry per route; no key is added later, so references from
// nodeKind() stay valid.
std::map<std::string, NodeKind>& kinds()
{
    static std::map<std::string, NodeKind> table = [] {
        std::map<std::string, NodeKind> t;
        for (const char* route : KIND_ROUTES)
            t[route] = NodeKind();
        return t;
    }();
    return table;
}

} // namespace

void setWs(const Ws& hooks) { s_ws = hooks; }
const Ws& ws() { return s_ws; }
void setRecorder(const Recorder& hooks) { s_recorder = hooks; }
const Recorder& recorder() { return s_recorder; }
void setPython(const Python& hooks) { s_python = hooks; }
const Python& python() { return s_python; }
void setIxBlueProtocols(Json::Value (*getProtocols)()) { s_ixBlue = getProtocols; }
Json::Value (*ixBlueProtocols())() { return s_ixBlue; }

bool setNodeKind(const std::string& route, const NodeKind& hooks)
{
    auto it = kinds().find(route);
    if (it == kinds().end())
        return false;
    it->second = hooks;
    return true;
}

const NodeKind& nodeKind(const std::string& route)
{
    // An unknown route yields null pointers, just like a known route without hooks.
    static const NodeKind none;
    auto it = kinds().find(route);
    return it == kinds().end() ? none : it->second;
}

void publish(const std::string& event, const Json::Value& message)
{
    if (s_ws.publish)
        s_ws.publish(event, message);
}

} // namespace WebHooks
