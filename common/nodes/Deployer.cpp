/*
 * Builds the node graph from the topology file, runs it and takes it down again. deploy() reads
 * the file, makes the nodes, expands the subflows, notes the names and only then connects;
 * start(), stop() and undeploy() follow in that order. The nodes are held in NodeBase's
 * registries, while the state kept here is the file name, the status and the single instance.
 * Status changes go through setStatus, which also drives the engine run flag and the alarm checks.
 */
#include "nodes/Deployer.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/ElementName.h"
#include "nodes/GroupNames.h"
#include "nodes/Node.h"
#include "nodes/NodeBase.h"
#include "nodes/NodeDataValueAdd.h"
#include "nodes/NodeFactory.h"
#include "nodes/flows/Flow.h"
#include "nodes/flows/SubFlowInstance.h"
#include "nodes/TopologyFile.h"
#include "utils/system/EngineRunFlag.h"

#include <json/value.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

Deployer* Deployer::m_pInstance = nullptr;
std::string Deployer::m_fileName;
std::atomic<Deployer::DeployStatus> Deployer::m_status{Deployer::IDLE};

namespace {

// Indexed by DeployStatus, so the order must match the enumerators; statusName relies on ERROR
// being the last.
const char* const STATUS_NAMES[] = {"IDLE",    "DEPLOYING",   "DEPLOYED",   "RUNNING",
                                    "STOPPED", "UNDEPLOYING", "UNDEPLOYED", "ERROR"};

// True when `element` sits on a flow page made earlier whose "disabled" is
// the boolean true (a string "true" does not disable).
bool onDisabledPage(const std::string& z)
{
    if (z.empty())
        return false;
    // The lookup finds only what is already made, so a page has to come before its elements.
    NodeBase* page = NodeBase::getNodeBaseByID(z);
    if (!page)
        return false;
    const Json::Value object = page->getValue();
    const Json::Value& disabled = TopologyFile::at(object, "disabled");
    return disabled.isBool() && disabled.asBool();
}

} // namespace

Deployer::Deployer(const std::string& path)
{
    m_fileName = path;
}

Deployer* Deployer::create(const std::string& path)
{
    // Once an instance exists, the path of a later call is not used.
    if (!m_pInstance)
        m_pInstance = new Deployer(path);
    return m_pInstance;
}

void Deployer::destroy()
{
    delete m_pInstance;
    m_pInstance = nullptr;
}

void Deployer::resetStatus()
{
    // Does nothing while an instance exists, so destroy() has to come first.
    if (!m_pInstance)
        setStatus(IDLE);
}

const char* Deployer::statusName(DeployStatus status)
{
    return status <= ERROR ? STATUS_NAMES[status] : "UNKNOWN";
}

void Deployer::setStatus(DeployStatus status)
{
    // The run flag is true in RUNNING alone, so any other status clears it. Alarm checks come on
    // earlier, already at DEPLOYED.
    m_status.store(status, std::memory_order_release);
    EngineRunFlag::set(status == RUNNING);
    // Values written while the graph is built only settle: alarms and
    // warnings latch from the first change after deployment has ended.
    NodeDataValueAdd::setAlarmChecksEnabled(status != IDLE && status != DEPLOYING);
}

// Returns false so that deploy() can end with one statement. Nodes made before the failure are not
// deleted here; undeploy() does that.
bool Deployer::fail()
{
    setStatus(ERROR);
    return false;
}

// Must run after the subflows are expanded, as it walks the list of nodes made so far.
void Deployer::noteNodeNames()
{
    std::map<std::string, std::vector<NodeID>> byName;
    std::vector<Node*> holders;
    for (const auto& entry : NodeBase::getGenNodeList()) {
        Node* node = dynamic_cast<Node*>(entry.second);
        if (node && node->holdsValues()) {
            byName[node->getName()].push_back(entry.first);
            holders.push_back(node);
        }
    }
    // Each name's values are those of the first node made that holds values
    // under it, not of a comment, link end or disabled node made before it.
    std::sort(holders.begin(), holders.end(),
              [](const Node* a, const Node* b) { return a->getNodeIndex() < b->getNodeIndex(); });
    // Outputs are listed by node index, then by output number: of two nodes sharing a name, with
    // indexes 4 and 9, those of node 4 come first.
    std::vector<NodeData*> groups;
    for (Node* node : holders)
        for (uint8_t i = 0; i < node->getNbOutputs(); ++i)
            groups.push_back(node->getOutput(i));
    GroupNames::holdNames(groups);
    // Sorting the ids makes the warning independent of the registry's order. Names borne by one
    // node are skipped here but stay in the map handed over below.
    for (auto& named : byName) {
        std::sort(named.second.begin(), named.second.end());
        if (named.second.size() < 2)
            continue;
        std::string ids;
        for (const NodeID& id : named.second)
            ids += (ids.empty() ? "" : ", ") + id;
        Log << "WARNING, node name \"" << named.first << "\" is borne by " << named.second.size() << " nodes (" << ids
            << "): requests that name it are refused" << std::endl;
    }
    NodeBase::setValueNodeNames(std::move(byName));
}

bool Deployer::deploy()
{
    // Set before any node is made, so that alarm checks are off while values settle.
    setStatus(DEPLOYING);
    Flow::installHooks();
    Log << "Deployer: Opening " << m_fileName << "..." << std::endl;

    Json::Value root;
    std::string errors;
    TopologyFile::Result read = TopologyFile::read(m_fileName, root, errors);
    if (read == TopologyFile::Result::MISSING) {
        // No topology yet: the unit runs an empty graph.
        Log << "Unable to open " << m_fileName << std::endl;
        // This return comes before the factory loop, so not even the default system node is made.
        setStatus(DEPLOYED);
        return true;
    }
    Log << "Deployer: Parsing JSON configuration file..." << std::endl;
    if (read == TopologyFile::Result::INVALID) {
        Log << "ERROR, the topology file " << m_fileName << " is not valid JSON: " << errors << std::endl;
        return fail();
    }
    if (read == TopologyFile::Result::TOO_LARGE) {
        Log << "ERROR, the topology file " << m_fileName << " is refused: " << errors
            << " (the limits are " << TopologyFile::MAX_BYTES << " bytes and " << TopologyFile::MAX_VALUES
            << " values)" << std::endl;
        return fail();
    }

    Log << "Deployer: Factory loop..." << std::endl;
    bool hasSystem = false;
    std::vector<Json::Value> elements = TopologyFile::elements(std::move(root));
    for (size_t i = 0; i < elements.size(); ++i) {
        const Json::Value& element = elements[i];
        if (!element.isObject()) {
            Log << "ERROR, topology element " << i << " is not an object" << std::endl;
            return fail();
        }
        std::string type = TopologyFile::member(element, "type");
        std::string z = TopologyFile::member(element, "z");
        // Flow editors export the boxes drawn around nodes as elements of
        // their own; they are drawing only and make nothing.
        if (type == "group")
            continue;
        if (onDisabledPage(z)) {
            // A skipped node leaves its name behind; pages and elements with "subflow:" in their
            // type do not.
            if (type != "tab" && type.find("subflow:") == std::string::npos)
                NodeBase::registerDisabledNode(TopologyFile::member(element, "name"));
            continue;
        }
        // One element that cannot be made ends the whole deployment.
        if (!NodeBase::factory(element, std::string())) {
            Log << "ERROR, failed to instantiate type " << type << ": " << ElementName::describe(element) << std::endl;
            return fail();
        }
        if (type == "system")
            hasSystem = true;
    }
    // A system element on a disabled page was skipped before it could set the flag, so the default
    // is made in that case too.
    if (!hasSystem) {
        Json::Value system(Json::objectValue);
        system["id"] = "0.0";
        system["type"] = "system";
        system["name"] = "SYSTEM";
        NodeBase::factory(system, std::string());
    }

    Log << "Deployer: Subflows ..." << std::endl;
    if (!NodeBase::instanciateAllSubflowsObjects())
        return fail();

    noteNodeNames();

    Log << "Deployer: Connections ..." << std::endl;
    // Connecting waits until all nodes exist, so a node can be wired to one listed after it.
    for (auto& entry : NodeBase::getGenNodeList()) {
        if (!entry.second->connect()) {
            Log << "Deployer: error while performing connections" << std::endl;
            return fail();
        }
    }

    Log << "Deployer: Check inner loops ..." << std::endl;
    // A loop is only reported; the deployment still succeeds.
    if (NodeBase::isCyclic()) {
        Log << "**************************************" << std::endl;
        Log << "* WARNING, node graph contains a loop *" << std::endl;
        Log << "**************************************" << std::endl;
    } else {
        Log << "Deployer: Graph does not contain a loop" << std::endl;
    }
    setStatus(DEPLOYED);
    return true;
}

void Deployer::start()
{
    // The status changes after the nodes have been started, so the run flag is still off during
    // this call. stop() mirrors this: the flag stays on until NodeBase::stop() returns.
    NodeBase::start();
    setStatus(RUNNING);
}

void Deployer::stop()
{
    Log << "DEPLOYER: STOP ALL NODES" << std::endl;
    NodeBase::stop();
    setStatus(STOPPED);
}

void Deployer::undeploy()
{
    Log << "DEPLOYER: UNDEPLOYING" << std::endl;
    setStatus(UNDEPLOYING);
    Log << "--- Undeployer: delete all nodes ...." << std::endl;
    // The loop deletes the nodes without removing their entries, so the registries must be cleared
    // right after it, before anything looks a node up.
    for (auto& entry : NodeBase::getGenNodeList()) {
        NodeBase* element = entry.second;
        if (element->logNodeInfo())
            Log << " --- delete " << element->getName() << std::endl;
        delete element;
    }
    NodeBase::clearRegistries();
    Log << "--- Undeployer: all nodes deleted ...." << std::endl;
    setStatus(UNDEPLOYED);
}
