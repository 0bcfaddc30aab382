#pragma once
// "h5000-ws": chosen variables of a B&G H5000 processor, read over its
// websocket by an H5000Client (a Qt object of the main thread's event
// loop, which sends output 0 and sets this node's states). The node tells
// the client what to subscribe to, starts and stops it with the graph, and
// lists the processor's variables for the web pages ("/api/v1/h5000").

#include "nodes/ThreadedNode.h"

#include <json/value.h>
#include <string>

class H5000Client;

class NodeH5000Ws : public ThreadedNode
{
public:
    explicit NodeH5000Ws(const Json::Value& object);
    ~NodeH5000Ws() override;

    void onStart() override;
    void onStop() override;

    // [{"id", "name", "unit"}] of every variable the processor described
    // so far (subscribed or not), in no particular order; any thread.
    Json::Value getKnownVariables() const;

    const std::string& getUrl() const { return m_url; }

private:
    std::string m_url;
    H5000Client* m_pClient = nullptr;
};
