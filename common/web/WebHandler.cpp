#include "web/WebHandler.h"

#include "Application.h"
#include "application_logger/ApplicationLogger.h"
#include "nodes/Deployer.h"
#include "nodes/Node.h"
#include "nodes/NodeBase.h"
#include "web/WebApiKey.h"
#include "web/WebHooks.h"
#include "web/WebRequest.h"

#include <civetweb.h>

#include <atomic>
#include <exception>

namespace {

std::atomic<int> s_inFlight{0};

struct InFlight {
    InFlight() { s_inFlight.fetch_add(1); }
    ~InFlight() { s_inFlight.fetch_sub(1); }
};

const char* methodName(WebHandler::Method method)
{
    switch (method) {
    case WebHandler::GET:
        return "GET";
    case WebHandler::POST:
        return "POST";
    case WebHandler::PUT:
        return "PUT";
    case WebHandler::DELETE:
        return "DELETE";
    case WebHandler::OPTIONS:
        return "OPTIONS";
    }
    return "?";
}

// A handler that threw: logged once with its route, answered 400 unless it
// had already answered.
void refuseFailed(WebHandler::Method method, mg_connection* conn, const std::string& what)
{
    const mg_request_info* ri = mg_get_request_info(conn);
    Log << "ERROR, web route " << (ri && ri->local_uri ? ri->local_uri : "?") << " " << methodName(method) << ": "
        << what << std::endl;
    if (!Web::replied())
        Web::replyError(conn, 400, "Bad request: " + what);
}

} // namespace

WebHandler::WebHandler(unsigned methods, unsigned actsAfterEnd) : m_methods(methods), m_actsAfterEnd(actsAfterEnd) {}

int WebHandler::inFlight() { return s_inFlight.load(); }

bool WebHandler::handleGet(CivetServer* server, mg_connection* conn) { return entry(GET, server, conn); }
bool WebHandler::handlePost(CivetServer* server, mg_connection* conn) { return entry(POST, server, conn); }
bool WebHandler::handlePut(CivetServer* server, mg_connection* conn) { return entry(PUT, server, conn); }
bool WebHandler::handleDelete(CivetServer* server, mg_connection* conn) { return entry(DELETE, server, conn); }
bool WebHandler::handleOptions(CivetServer* server, mg_connection* conn) { return entry(OPTIONS, server, conn); }

bool WebHandler::entry(Method method, CivetServer* server, mg_connection* conn)
{
    // Every reply says "Connection: close", and the server closes the
    // connection once the handler is done. Told so, it no longer reads first
    // what the handler left unread of the body: a client that announced a
    // body and does not send it would hold the worker for another request
    // time-out after its reply, one that trickles it in for as long as the
    // announced length lasts.
    mg_disable_connection_keep_alive(conn);
    if (!(m_methods & method))
        return false; // the server library answers methods a route does not serve
    InFlight inFlight;
    if (Application::theEnd() && !(m_actsAfterEnd & method))
        return true; // no reply bytes: the client sees the connection closed
    Web::resetReplied();
    if (method == OPTIONS) {
        Web::replyPreflight(conn);
        return true;
    }
    if ((method == POST || method == PUT || method == DELETE) && !WebApiKey::isAuthorized(conn)) {
        Web::replyError(conn, 401, "Missing or wrong API key");
        return true;
    }
    try {
        switch (method) {
        case GET:
            return __handleGet(server, conn);
        case POST:
            return __handlePost(server, conn);
        case PUT:
            return __handlePut(server, conn);
        case DELETE:
            return __handleDelete(server, conn);
        case OPTIONS:
            break;
        }
    } catch (const std::exception& e) {
        // Members of an unexpected JSON type and the like: refuse the request
        // rather than let the exception reach the server library.
        refuseFailed(method, conn, e.what());
    } catch (...) {
        refuseFailed(method, conn, "unknown exception");
    }
    return true;
}

bool WebHandler::graphStable(mg_connection* conn)
{
    const Deployer::DeployStatus status = Deployer::getStatus();
    if (status == Deployer::DEPLOYING || status == Deployer::UNDEPLOYING) {
        Web::replyError(conn, 409, "Graph is being deployed");
        return false;
    }
    return true;
}

bool WebHandler::nameParam(mg_connection* conn, std::string& body, std::string& name)
{
    if (!Web::readHttpBody(conn, body, Web::JSON_BODY_SIZE))
        return false;
    if (Web::getParam(conn, body, "name", name))
        return true;
    Web::replyError(conn, 400, "no name parameter");
    return false;
}

NodeBase* WebHandler::findNode(mg_connection* conn, const std::string& name, const std::string& unknownText)
{
    if (!graphStable(conn))
        return nullptr;
    // A name that several nodes holding values bear would reach only one of
    // them: refused rather than answered for a node the client may not mean.
    if (const std::vector<NodeID>* shared = NodeBase::nodesSharingName(name)) {
        Web::replyError(conn, 409, "Ambiguous node name: " + name + " names " + std::to_string(shared->size()) + " nodes");
        return nullptr;
    }
    NodeBase* node = NodeBase::getNodeBaseByName(name);
    if (!node)
        Web::replyError(conn, 409, unknownText + name);
    return node;
}

Node* WebHandler::findProcessingNode(mg_connection* conn, const std::string& name, const std::string& unknownText)
{
    NodeBase* base = findNode(conn, name, unknownText);
    if (!base)
        return nullptr;
    Node* node = dynamic_cast<Node*>(base);
    if (!node)
        Web::replyError(conn, 409, "Not a processing node: " + name);
    return node;
}

// ---- Node-kind routes ----

SelectableOutputHandler::SelectableOutputHandler(const char* route, const char* kindTag, const char* unknownPostText,
                                                 bool withToggle)
    : WebHandler(withToggle ? unsigned(GET | POST | OPTIONS) : unsigned(GET), withToggle ? unsigned(POST) : 0u), m_route(route), m_kindTag(kindTag),
      m_unknownPostText(unknownPostText)
{
}

namespace {

// The node named `name` when it is of the route's kind; otherwise the
// refusal is written and null returned.
NodeBase* kindNode(mg_connection* conn, const WebHooks::NodeKind& kind, const std::string& name,
                   const std::string& unknownText, NodeBase* (*find)(mg_connection*, const std::string&,
                                                                     const std::string&))
{
    NodeBase* node = find(conn, name, unknownText);
    if (!node)
        return nullptr;
    if (!kind.isKind || !kind.isKind(node)) {
        Web::replyError(conn, 409, "Wrong node kind: " + name);
        return nullptr;
    }
    return node;
}

} // namespace

bool SelectableOutputHandler::__handleGet(CivetServer*, mg_connection* conn)
{
    std::string body, name;
    if (!nameParam(conn, body, name))
        return true;
    const WebHooks::NodeKind& kind = WebHooks::nodeKind(m_route);
    NodeBase* node = kindNode(conn, kind, name, std::string("Unknown ") + m_kindTag + " node:", findNode);
    if (!node)
        return true;
    Web::replyJson(conn, kind.getKnownVariables ? kind.getKnownVariables(node) : Json::Value(Json::arrayValue));
    return true;
}

bool SelectableOutputHandler::__handlePost(CivetServer*, mg_connection* conn)
{
    std::string body, name, cmd;
    if (!nameParam(conn, body, name))
        return true;
    if (!Web::getParam(conn, body, "cmd", cmd)) {
        Web::replyError(conn, 400, "no cmd parameter");
        return true;
    }
    const WebHooks::NodeKind& kind = WebHooks::nodeKind(m_route);
    NodeBase* node = kindNode(conn, kind, name, m_unknownPostText, findNode);
    if (!node)
        return true;
    if (cmd == "toggle" && kind.toggle)
        kind.toggle(node);
    Web::replyOk(conn);
    return true;
}
