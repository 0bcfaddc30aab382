/*
 * Turns each subflow instance into its own copy of the template's nodes and routes messages
 * through that copy. Expansion comes first: instanciateAllSubflowsObjects() makes the ports and
 * clones, and connect() then looks the clones up by id to wire them. At run time a message to the
 * instance goes through m_in to clones or straight to a port, and what reaches a port leaves
 * through the instance's wires for that output. The states of the clones are folded into one state
 * for the instance.
 */
#include "nodes/flows/SubFlowInstance.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/ElementName.h"
#include "nodes/NodeFactory.h"
#include "nodes/TopologyFile.h"
#include "nodes/flows/SubFlow.h"

#include <json/value.h>

namespace {

// Subflows inside subflows are expanded level by level; a template that
// (indirectly) holds an instance of itself would never end.
constexpr int MAX_NESTING = 8;

bool hasOwner(const NodeBase* element)
{
    // instanciateTemplateObjects() writes "owner" into each copy it makes, so a string there tells
    // a clone from a node drawn in the template.
    return element->getValue()["owner"].isString();
}

// The instances registered now that have not been expanded yet.
std::vector<SubFlowInstance*> pendingInstances()
{
    std::vector<SubFlowInstance*> out;
    for (auto& entry : NodeBase::getGenNodeList())
        if (auto* instance = dynamic_cast<SubFlowInstance*>(entry.second))
            if (!instance->expanded())
                out.push_back(instance);
    return out;
}

} // namespace

// ---- SubFlowInstance -------------------------------------------------------------

SubFlowInstance::SubFlowInstance(const Json::Value& object) : Node(object) {}

SubFlowInstance::~SubFlowInstance()
{
    // The links and ports are deleted here, but not the clones, which are also entered in the node
    // registry.
    for (Link* link : m_in)
        delete link;
    for (Link* link : m_out)
        delete link;
    for (SubFlowInstanceOut* port : m_ports)
        delete port;
}

bool NodeBase::instanciateAllSubflowsObjects()
{
    bool ok = true;
    std::vector<SubFlowInstance*> pending = pendingInstances();
    // Each round expands the instances made by the previous one (instances
    // cloned from inside a template).
    for (int level = 0; !pending.empty(); ++level) {
        // Levels 0 to 7 expand instances; any still pending at level 8 make the whole expansion
        // fail instead of looping forever.
        if (level == MAX_NESTING) {
            Log << "ERROR, subflows nested deeper than " << MAX_NESTING << " levels, does a subflow contain itself?"
                << std::endl;
            return false;
        }
        // The whole round is tried even after one instance fails, so the log names each broken
        // one; no further round is then started.
        for (SubFlowInstance* instance : pending)
            if (!instance->instanciateTemplateObjects())
                ok = false;
        if (!ok)
            return false;
        pending = pendingInstances();
    }
    return ok;
}

std::string SubFlowInstance::templateId() const
{
    // For the type "subflow:ab12" the text starts at 0 and the id after its 8 characters is
    // "ab12"; without the marker the id is empty.
    size_t at = m_type.find("subflow:");
    return at == std::string::npos ? std::string() : m_type.substr(at + 8);
}

std::string SubFlowInstance::getName() const
{
    std::string name = TopologyFile::member(m_value, "name");
    return name.empty() ? m_SubFlowName + "-" + m_id : name;
}

bool SubFlowInstance::instanciateTemplateObjects()
{
    // Set before any step that can fail, so pendingInstances() does not pick this instance again
    // whatever the outcome.
    m_expanded = true;
    const std::string tid = templateId();
    SubFlow* subflow = dynamic_cast<SubFlow*>(getNodeBaseByID(tid));
    if (!subflow) {
        Log << "ERROR, subflow " << tid << " of " << ElementName::describe(*this) << " not found" << std::endl;
        return false;
    }
    m_pSubFlow = subflow;
    // Must be set before getName() is called: an instance without a name of its own builds its
    // name from it, and the port and clone names start with that name.
    m_SubFlowName = subflow->getName();
    const std::string name = getName();

    m_template = subflow->getValue();
    const Json::Value& outs = TopologyFile::at(m_template, "out");
    Json::ArrayIndex nbOut = outs.isArray() ? outs.size() : 0;
    // Port ids count from 1 but indexes from 0, so ".out1" is m_ports[0]. m_out grows together
    // with m_ports, which lets link() check an output number against its size.
    for (Json::ArrayIndex k = 1; k <= nbOut; ++k) {
        Json::Value port(Json::objectValue);
        port["id"] = m_id + ".out" + std::to_string(k);
        port["name"] = name + ".out" + std::to_string(k);
        auto* out = new SubFlowInstanceOut(port);
        m_ports.push_back(out);
        addLinkToNode(&m_out, out, 0);
    }

    // The template's own inner nodes, not the clones other instances made.
    std::vector<Json::Value> copies;
    for (auto& entry : getGenNodeList()) {
        NodeBase* inner = entry.second;
        const std::string& type = inner->getType();
        // Clones keep the template's id in "z", so the owner test is what keeps them out. Without
        // it, once instance s1 has made s1.n3, instance s2 of the same template would clone that
        // too, as s2.s1.n3.
        if (inner == this || type == "tab" || type == "subflow" || hasOwner(inner))
            continue;
        if (TopologyFile::member(inner->getValue(), "z") != tid)
            continue;
        Json::Value copy = inner->getValue();
        // Only the id, name and owner change. The copied "wires" still name the template's inner
        // ids, which connectTemplateObjects() translates.
        copy["id"] = m_id + "." + inner->getID();
        copy["name"] = name + "_" + inner->getName();
        copy["owner"] = m_id;
        copies.push_back(copy);
    }
    // Made after the walk: each clone enters the registry being walked.
    for (const Json::Value& copy : copies) {
        NodeBase* made = NodeBase::factory(copy, std::string());
        Node* clone = dynamic_cast<Node*>(made);
        if (!clone) {
            Log << "ERROR, " << ElementName::describe(*this) << " could not make " << copy["id"].asString()
                << std::endl;
            return false;
        }
        clone->setSubFlowInstance(this);
        m_nodesInstances.push_back(clone);
    }
    return true;
}

Node* SubFlowInstance::findClone(const std::string& innerId) const
{
    return dynamic_cast<Node*>(getNodeBaseByID(m_id + "." + innerId));
}

bool SubFlowInstance::connect()
{
    // A disabled instance reports success without wiring anything, so it does not fail the
    // deployment.
    if (disabled())
        return true;
    if (!connectTemplateObjects()) {
        Log << "Failed to connect template objects" << std::endl;
        return false;
    }
    if (!connectIN()) {
        Log << "Failed to connect IN ports" << std::endl;
        return false;
    }
    if (!connectOUT()) {
        Log << "Failed to connect OUT ports" << std::endl;
        return false;
    }
    return Node::connect();
}

bool SubFlowInstance::connectTemplateObjects()
{
    for (Node* clone : m_nodesInstances) {
        // The copy has to outlive the loops below, because wires refers into it.
        const Json::Value object = clone->getValue();
        const Json::Value& wires = TopologyFile::at(object, "wires");
        if (!wires.isArray())
            continue;
        for (Json::ArrayIndex i = 0; i < wires.size(); ++i) {
            if (!wires[i].isArray())
                continue;
            for (const Json::Value& end : wires[i]) {
                // A wire to inner node n3 in instance s1 becomes a wire to s1.n3, so clones of
                // different instances never get linked to each other here.
                std::string id = m_id + "." + TopologyFile::member(end, "node");
                Node* target = dynamic_cast<Node*>(getNodeBaseByID(id));
                if (!target) {
                    Log << "ERROR , wire ID " << id << " of " << ElementName::describe(*clone) << " not found"
                        << std::endl;
                    return false;
                }
                if (!clone->link(uint8_t(i), target, TopologyFile::portNumber(end, "targetPort")))
                    return false;
            }
        }
    }
    return true;
}

bool SubFlowInstance::connectIN()
{
    // Only the first entry of the template's "in" is used. If it has no array of wires, the step
    // succeeds and adds no links.
    const Json::Value& wires = TopologyFile::at(TopologyFile::at(TopologyFile::at(m_template, "in"), Json::ArrayIndex(0)), "wires");
    if (!wires.isArray())
        return true;
    for (const Json::Value& end : wires) {
        std::string innerId = TopologyFile::member(end, "node");
        Node* target = findClone(innerId);
        if (!target) {
            Log << "ERROR, node " << innerId << " of subflow " << templateId() << " not found for "
                << ElementName::describe(*this) << std::endl;
            return false;
        }
        addLinkToNode(&m_in, target, TopologyFile::portNumber(end, "targetPort"));
    }
    return true;
}

bool SubFlowInstance::connectOUT()
{
    const std::string tid = templateId();
    const Json::Value& outs = TopologyFile::at(m_template, "out");
    for (size_t p = 0; p < m_ports.size(); ++p) {
        SubFlowInstanceOut* port = m_ports[p];
        // Entry p of the template's "out" belongs to m_ports[p], as both follow the same order.
        // Its wires are stored backwards: each end names the source that feeds the port.
        const Json::Value& wires = TopologyFile::at(TopologyFile::at(outs, Json::ArrayIndex(p)), "wires");
        if (!wires.isArray())
            continue;
        for (const Json::Value& end : wires) {
            std::string innerId = TopologyFile::member(end, "id");
            // A source that is the template itself means the output is drawn straight from the
            // subflow's input, so the port joins the clones in m_in and onInput() feeds it
            // directly.
            if (innerId == tid) {
                Log << "Adding output " << port->getName() << " --directly-- to IN" << std::endl;
                addLinkToNode(&m_in, port, 0);
                continue;
            }
            Node* source = findClone(innerId);
            if (!source) {
                Log << "ERROR, node " << innerId << " of subflow " << templateId() << " not found for "
                    << ElementName::describe(*this) << std::endl;
                return false;
            }
            if (!source->link(TopologyFile::portNumber(end, "port"), port, 0))
                return false;
        }
    }
    return true;
}

bool SubFlowInstance::link(uint8_t output, Node* target, uint8_t input)
{
    if (!Node::link(output, target, input))
        return false;
    // m_out has one entry per port, so this check also guards the m_ports index below. Before
    // expansion it is empty and each output is refused.
    if (output >= m_out.size()) {
        Log << "ERROR, " << ElementName::describe(*this) << " output size " << m_out.size() << " too small for output "
            << unsigned(output) << std::endl;
        return false;
    }
    // The port gets the address of the table's entry, not a copy, so wires added to this output
    // later are forwarded too as long as that entry stays in place.
    m_ports[output]->setOutWires(&(*m_pWiresTable)[output]);
    return true;
}

void SubFlowInstance::onInput(const NodeData* data, uint8_t, uint8_t)
{
    // The input number and channel received are ignored: each message goes to all the links of the
    // single template input, with the port and channel of each link.
    for (const Link* link : m_in)
        link->pNode->onInputStore(data, link->targetInput, link->channel);
}

void SubFlowInstance::onStart()
{
    Node::onStart();
    // The ports are not in the node registry, so the instance passes start and stop on to them
    // itself.
    for (SubFlowInstanceOut* port : m_ports)
        port->onStart();
}

void SubFlowInstance::onStop()
{
    Node::onStop();
    for (SubFlowInstanceOut* port : m_ports)
        port->onStop();
}

SubFlowInstanceOut* SubFlowInstance::outputPort(size_t index) const
{
    return index < m_ports.size() ? m_ports[index] : nullptr;
}

void SubFlowInstance::notifyStateChange(const Node*, NodeState)
{
    // The arguments are not used; the state is worked out afresh from all clones. Starting from
    // ERROR lets the first clone with a lower state replace it, and a clone in ERROR ends the scan
    // at once.
    NodeState lowest = ERROR;
    for (const Node* clone : m_nodesInstances) {
        NodeState state = clone->getState();
        if (state == ERROR) {
            setState(ERROR, "At least subflow instance node " + clone->getName() + " is in ERROR\n", false);
            return;
        }
        if (state < lowest)
            lowest = state;
    }
    setState(lowest, "", false);
}

// ---- SubFlowInstanceOut ----------------------------------------------------------

SubFlowInstanceOut::SubFlowInstanceOut(const Json::Value& object) : Node(object) {}
SubFlowInstanceOut::~SubFlowInstanceOut() = default;

void SubFlowInstanceOut::onInput(const NodeData* data, uint8_t, uint8_t)
{
    // Stays null until link() wires this output, so messages for an unwired output are dropped.
    if (!m_pWires)
        return;
    for (const Link* link : *m_pWires)
        link->pNode->onInputStore(data, link->targetInput, link->channel);
}
