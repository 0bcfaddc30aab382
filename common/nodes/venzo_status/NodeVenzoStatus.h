#pragma once
// "venzo_status": once a second, whether any node of the running graph is in
// ERROR or in WARNING and how many ("error", "error_nb" on output 0,
// "warning", "warning_nb" on output 1). With "errnames" / "warnames" the
// names of the nodes seen in that state since start follow as "error_0",
// "error_1", ... and "warning_0", ...: first seen first, never removed.
//
// The scan runs on the cycle thread every tenth cycle, the node index
// spreading the nodes of this kind over the second. It reads each node's
// state through its atomic accessor and its name, fixed since deployment.

#include "nodes/Node.h"

#include <cstdint>
#include <string>
#include <vector>

namespace venzo {

// Names in the order first seen, each once, at most CAPACITY of them: as
// many as an output carries beside the flag and the count. One more would
// fill the output, and that is a permanent ERROR that ends the scans.
class SeenNames
{
public:
    static constexpr size_t CAPACITY = NodeData::MAX_VALUES_PER_GROUP - 2;
    enum Outcome { KEPT, KNOWN, DROPPED };

    Outcome add(const std::string& name);
    const std::vector<std::string>& names() const { return m_names; }

private:
    std::vector<std::string> m_names;
};

} // namespace venzo

class NodeVenzoStatus : public Node
{
public:
    explicit NodeVenzoStatus(const Json::Value& object);
    ~NodeVenzoStatus() override;

    void onCycleTick() override;
    void onInput(const NodeData*, uint8_t, uint8_t) override {}

private:
    struct Watch {
        const char* label; // "error" or "warning"
        bool keepNames = false;
        venzo::SeenNames names;
        bool fullLogged = false;
        bool flag = false;
        uint16_t count = 0;
    };
    void scan();
    void note(Watch& watch, const Node& node);
    void publish(Watch& watch, uint8_t output);

    uint8_t m_cycleCount = 0;
    Watch m_errors;
    Watch m_warnings;
};
