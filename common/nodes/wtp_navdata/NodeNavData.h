#pragma once
// "navdata": renames the navigation values of a B&G processor to the short
// names the rest of the graph uses (BSP, TWA, TWD, TWS, AWS, AWA). The
// sender is told by the message's group name, which is the sending node's
// name: "WTP" (a "wtp" node) or "H5000" (an "h5000-ws" node). Every message
// of a known source rewrites all six values (NaN for a name it lacks) and
// sends them; the units are fixed, whatever the incoming value carries.

#include "nodes/Node.h"

#include <json/value.h>

class NodeNavData : public Node
{
public:
    static constexpr const char* SOURCE_WTP = "WTP";
    static constexpr const char* SOURCE_H5000 = "H5000";

    explicit NodeNavData(const Json::Value& object);
    ~NodeNavData() override;

    void onInput(const NodeData* data, uint8_t input, uint8_t channel) override;
};
