#pragma once
// "varfilter": lets the variables named in "vars" through on output 0 under
// their own names; with "splitter" every other variable goes to output 1.
// Both outputs keep every value they received and are sent for every
// message. It also remembers each variable name that reached it, with the
// unit it first had, for the web pages' variable pickers (/api/v1/varfilter).

#include "nodes/KnownVariables.h"
#include "nodes/Node.h"
#include "nodes/VariableOrigins.h"

#include <json/value.h>
#include <string>
#include <unordered_set>

class NodeVarFilter : public Node
{
public:
    explicit NodeVarFilter(const Json::Value& object);
    ~NodeVarFilter() override;

    void onInput(const NodeData* data, uint8_t input, uint8_t channel) override;

    // [{"name": ..., "unit": symbol}] for every name seen, newest first; from
    // any thread (the web server's workers).
    Json::Value getKnownVariables() { return m_knownData.toJson(); }

private:
    bool m_once = false;
    bool m_splitter = false;
    std::unordered_set<std::string> m_wantedVars;
    KnownVariables m_knownData{"NodeVarFilter"};
    // The channel of the wire that first carried each name; input thread only.
    VariableOrigins m_origins;
};
