#pragma once
// Route handlers of the REST API. Each route has one stateless handler object
// that overrides only the methods the route serves; the entry methods test
// the stop flag, answer the CORS preflight, check the API key of requests
// that change state, then run the route's work method.

#include <CivetServer.h>

#include <json/value.h>

#include <string>

class NodeBase;
class Node;

class WebHandler : public CivetHandler
{
public:
    enum Method : unsigned { GET = 1, POST = 2, PUT = 4, DELETE = 8, OPTIONS = 16 };

    // `methods`: the methods served; `actsAfterEnd`: those that still act once
    // the application is ending.
    explicit WebHandler(unsigned methods, unsigned actsAfterEnd = 0);

    bool handleGet(CivetServer* server, mg_connection* conn) override;
    bool handlePost(CivetServer* server, mg_connection* conn) override;
    bool handlePut(CivetServer* server, mg_connection* conn) override;
    bool handleDelete(CivetServer* server, mg_connection* conn) override;
    bool handleOptions(CivetServer* server, mg_connection* conn) override;

    // Requests that have entered a handler and not left it yet.
    static int inFlight();

protected:
    virtual bool __handleGet(CivetServer*, mg_connection*) { return false; }
    virtual bool __handlePost(CivetServer*, mg_connection*) { return false; }
    virtual bool __handlePut(CivetServer*, mg_connection*) { return false; }
    virtual bool __handleDelete(CivetServer*, mg_connection*) { return false; }

    // Node registry look-ups for the routes. While the graph is being deployed
    // or undeployed the registries change: 409 "Graph is being deployed".
    // A name that names no node: 409 with `unknownText` followed by the name.
    static NodeBase* findNode(mg_connection* conn, const std::string& name, const std::string& unknownText);
    // findNode() for a processing node; another graph element (a flow page...)
    // gets 409 "Not a processing node: " and the name.
    static Node* findProcessingNode(mg_connection* conn, const std::string& name, const std::string& unknownText);
    static bool graphStable(mg_connection* conn);
    // Reads the body (for its form fields) and the "name" parameter; refuses
    // with 400 "no name parameter".
    static bool nameParam(mg_connection* conn, std::string& body, std::string& name);

private:
    bool entry(Method method, CivetServer* server, mg_connection* conn);

    unsigned m_methods;
    unsigned m_actsAfterEnd;
};

// One class per route; each declares the work methods of the methods it serves.
class ToggleRecordHandler : public WebHandler
{
public:
    using WebHandler::WebHandler;

protected:
    bool __handlePost(CivetServer* server, mg_connection* conn) override;
};

class AlarmAckHandler : public WebHandler
{
public:
    using WebHandler::WebHandler;

protected:
    bool __handlePost(CivetServer* server, mg_connection* conn) override;
};

class CurrentRecNote : public WebHandler
{
public:
    using WebHandler::WebHandler;

protected:
    bool __handlePost(CivetServer* server, mg_connection* conn) override;
};

class StatusHandler : public WebHandler
{
public:
    using WebHandler::WebHandler;

protected:
    bool __handleGet(CivetServer* server, mg_connection* conn) override;
};

class DataHandler : public WebHandler
{
public:
    using WebHandler::WebHandler;

protected:
    bool __handleGet(CivetServer* server, mg_connection* conn) override;
    bool __handlePost(CivetServer* server, mg_connection* conn) override;
};

class UcDataHandler : public WebHandler
{
public:
    using WebHandler::WebHandler;

protected:
    bool __handleGet(CivetServer* server, mg_connection* conn) override;
    bool __handlePost(CivetServer* server, mg_connection* conn) override;
};

class GroupsHandler : public WebHandler
{
public:
    using WebHandler::WebHandler;

protected:
    bool __handleGet(CivetServer* server, mg_connection* conn) override;
};

class NodesHandler : public WebHandler
{
public:
    using WebHandler::WebHandler;

protected:
    bool __handleGet(CivetServer* server, mg_connection* conn) override;
};

class AlarmsHandler : public WebHandler
{
public:
    using WebHandler::WebHandler;

protected:
    bool __handleGet(CivetServer* server, mg_connection* conn) override;
    bool __handlePost(CivetServer* server, mg_connection* conn) override;
    bool __handleDelete(CivetServer* server, mg_connection* conn) override;
};

class RebootHandler : public WebHandler
{
public:
    using WebHandler::WebHandler;

protected:
    bool __handlePost(CivetServer* server, mg_connection* conn) override;
};

class PythonHandler : public WebHandler
{
public:
    using WebHandler::WebHandler;

protected:
    bool __handleGet(CivetServer* server, mg_connection* conn) override;
};

class ResetExtremaHandler : public WebHandler
{
public:
    using WebHandler::WebHandler;

protected:
    bool __handlePost(CivetServer* server, mg_connection* conn) override;
};

class ExportExtremaHandler : public WebHandler
{
public:
    using WebHandler::WebHandler;

protected:
    bool __handleGet(CivetServer* server, mg_connection* conn) override;
};

class VersionHandler : public WebHandler
{
public:
    using WebHandler::WebHandler;

protected:
    bool __handleGet(CivetServer* server, mg_connection* conn) override;
};

class GraphPagesHandler : public WebHandler
{
public:
    using WebHandler::WebHandler;

protected:
    bool __handleGet(CivetServer* server, mg_connection* conn) override;
};

class GraphPageHandler : public WebHandler
{
public:
    using WebHandler::WebHandler;

protected:
    bool __handlePost(CivetServer* server, mg_connection* conn) override;
    bool __handlePut(CivetServer* server, mg_connection* conn) override;
    bool __handleDelete(CivetServer* server, mg_connection* conn) override;
};

class GraphDurationsHandler : public WebHandler
{
public:
    using WebHandler::WebHandler;

protected:
    bool __handleGet(CivetServer* server, mg_connection* conn) override;
};

class IxBlueHandler : public WebHandler
{
public:
    using WebHandler::WebHandler;

protected:
    bool __handleGet(CivetServer* server, mg_connection* conn) override;
};

class Nmea0183Handler : public WebHandler
{
public:
    using WebHandler::WebHandler;

protected:
    bool __handleGet(CivetServer* server, mg_connection* conn) override;
};

class DecimalsHandler : public WebHandler
{
public:
    using WebHandler::WebHandler;

protected:
    bool __handleGet(CivetServer* server, mg_connection* conn) override;
    bool __handlePut(CivetServer* server, mg_connection* conn) override;
};

class CurvesHandler : public WebHandler
{
public:
    using WebHandler::WebHandler;

protected:
    bool __handleGet(CivetServer* server, mg_connection* conn) override;
};

class UnitsHandler : public WebHandler
{
public:
    using WebHandler::WebHandler;

protected:
    bool __handleGet(CivetServer* server, mg_connection* conn) override;
};

// Variables known to a node of one kind found by its "name" parameter; with
// `withToggle`, POST "cmd"="toggle" toggles it (interrogators). The kind
// itself is reached through WebHooks::nodeKind(route).
class SelectableOutputHandler : public WebHandler
{
public:
    SelectableOutputHandler(const char* route, const char* kindTag, const char* unknownPostText, bool withToggle);

protected:
    bool __handleGet(CivetServer* server, mg_connection* conn) override;
    bool __handlePost(CivetServer* server, mg_connection* conn) override;

private:
    const char* m_route;
    const char* m_kindTag;
    const char* m_unknownPostText;
};
