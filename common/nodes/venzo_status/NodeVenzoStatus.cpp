/*
 * Surveys the registered nodes on every tenth cycle tick and publishes how many are in ERROR and
 * in WARNING. onCycleTick counts the ticks and calls scan, which sorts the nodes into two Watch
 * records through note, copies each record to its output through publish, then sends both. Flags
 * and counts start afresh at each scan, while the collected names persist.
 */
#include "nodes/venzo_status/NodeVenzoStatus.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeFactory.h"

CORVANE_NODE_KIND(NodeVenzoStatus, "venzo_status");

namespace venzo {

SeenNames::Outcome SeenNames::add(const std::string& name)
{
    // Looked up before the capacity test, so a name already kept is still KNOWN when the list is
    // full.
    for (const std::string& kept : m_names)
        if (kept == name)
            return KNOWN;
    if (m_names.size() >= CAPACITY)
        return DROPPED;
    m_names.push_back(name);
    return KEPT;
}

} // namespace venzo

namespace {

constexpr uint8_t OUT_ERROR = 0;
constexpr uint8_t OUT_WARNING = 1;

bool flag(const Json::Value& object, const char* key)
{
    const Json::Value& v = object.isObject() ? object[key] : Json::Value::nullSingleton();
    // Only a JSON true switches the option on; a 1 or the text "true" counts as false.
    return v.isBool() && v.asBool();
}

} // namespace

// The starting count shifts the first scan: index 13 starts at 3 and scans on the seventh tick,
// index 0 on the tenth.
NodeVenzoStatus::NodeVenzoStatus(const Json::Value& object) : Node(object), m_cycleCount(uint8_t(m_nodeIndex % 10))
{
    m_errors.label = "error";
    m_errors.keepNames = flag(object, "errnames");
    m_warnings.label = "warning";
    m_warnings.keepNames = flag(object, "warnames");
    m_nodeData[OUT_ERROR]["error"] = false;
    m_nodeData[OUT_ERROR]["error_nb"] = int32_t(0);
    m_nodeData[OUT_WARNING]["warning"] = false;
    m_nodeData[OUT_WARNING]["warning_nb"] = int32_t(0);
}

NodeVenzoStatus::~NodeVenzoStatus() = default;

void NodeVenzoStatus::onCycleTick()
{
    const uint8_t n = uint8_t(m_cycleCount + 1);
    if (n <= 9) {
        m_cycleCount = n;
        return;
    }
    m_cycleCount = 0;
    scan();
}

void NodeVenzoStatus::note(Watch& watch, const Node& node)
{
    watch.flag = true;
    ++watch.count;
    if (!watch.keepNames)
        return;
    // scan does not reset fullLogged, so the overflow is logged once per watch.
    if (watch.names.add(node.getName()) == venzo::SeenNames::DROPPED && !watch.fullLogged) {
        watch.fullLogged = true;
        Log << getName() << ": more than " << venzo::SeenNames::CAPACITY << " node names seen in " << watch.label
            << ", further names are dropped" << std::endl;
    }
}

void NodeVenzoStatus::scan()
{
    m_errors.flag = m_warnings.flag = false;
    m_errors.count = m_warnings.count = 0;
    // The registry stays as deployed while the graph runs; the states move
    // under their owners' threads and are read atomically.
    for (const auto& entry : NodeBase::getGenNodeList()) {
        const Node* node = dynamic_cast<const Node*>(entry.second);
        if (!node || !node->hasState())
            continue;
        const NodeState state = node->getState();
        if (state == ERROR)
            note(m_errors, *node);
        else if (state == WARNING)
            note(m_warnings, *node);
    }
    publish(m_errors, OUT_ERROR);
    publish(m_warnings, OUT_WARNING);
    // The state first: whoever sees the counts sees the node working.
    setState(OPERATIONAL, "", false);
    send(&m_nodeData[OUT_ERROR], OUT_ERROR);
    send(&m_nodeData[OUT_WARNING], OUT_WARNING);
}

void NodeVenzoStatus::publish(Watch& watch, uint8_t output)
{
    NodeData& out = m_nodeData[output];
    const std::string label = watch.label;
    if (watch.keepNames) {
        const std::vector<std::string>& names = watch.names.names();
        // Names keep their position in the list, so a given suffix stays with the same node name
        // from scan to scan.
        for (size_t i = 0; i < names.size(); ++i)
            out[label + "_" + std::to_string(i)] = names[i];
    }
    out[label] = watch.flag;
    out[label + "_nb"] = int32_t(watch.count);
}
