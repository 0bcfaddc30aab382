/*
 * Applies the bit rate and control mode of one CAN interface while the node is being constructed,
 * and keeps a registry of such nodes for detecting contradictions. The constructor reads the
 * settings, looks for a conflict, registers the node and then runs the set-up steps, ending early
 * if the settings or the conflict check fail. Failures go through fail(), which leaves the node in
 * ERROR and keeps the first cycle tick from declaring it operational. The destructor undoes both
 * parts: it leaves the registry and stops an interface that the node had brought down.
 */
#include "nodes/can/NodeCANPort.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeFactory.h"
#include "nodes/TopologyFile.h"
#include "nodes/can/CanInterface.h"
#include "nodes/system/NodeSystem.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>

CORVANE_NODE_KIND(NodeCANPort, "canbus-port");

namespace {

// Guards the array and its count together. Entries below the count are live nodes in order of
// construction; the rest are null.
std::mutex g_instancesMutex;
NodeCANPort* g_instances[NodeCANPort::MAX_CANPORT_CONFIG] = {};
uint8_t g_instanceCount = 0;
std::atomic<NodeCANPort::HandleConflictFn> g_handleConflict{nullptr};

// The set-up steps in the order they run, with the text of their failure.
struct Step {
    // configure() appends the interface name and the system's text, giving for example "unable to
    // stop can0:No such device".
    const char* failure;
    std::string (*run)(const std::string& itf, uint32_t bitrate);
};
// The order matters: the kernel accepts a new bit rate only while the interface is down, so stop
// comes first and start last.
const Step STEPS[] = {
    {"unable to stop ", [](const std::string& itf, uint32_t) { return CanInterface::stop(itf); }},
    {"unable to set bitrate for ", [](const std::string& itf, uint32_t b) { return CanInterface::setBitrate(itf, b); }},
    {"unable to set control mode for ", [](const std::string& itf, uint32_t) { return CanInterface::setControlMode(itf); }},
    {"unable to start ", [](const std::string& itf, uint32_t) { return CanInterface::start(itf); }},
};

} // namespace

void NodeCANPort::setHandleConflictCheck(HandleConflictFn check)
{
    g_handleConflict.store(check);
}

NodeCANPort* const* NodeCANPort::getInstances()
{
    return g_instances;
}

uint8_t NodeCANPort::getInstanceNb()
{
    std::lock_guard<std::mutex> lock(g_instancesMutex);
    return g_instanceCount;
}

NodeCANPort::NodeCANPort(const Json::Value& value) : Node(value)
{
    std::string itf;
    if (!readSettings(value, itf))
        return;
    std::string conflict = findConflict(itf);
    if (!conflict.empty()) {
        m_conflict = true;
        fail(conflict);
        return;
    }
    // Set only once the conflict check has passed, so a refused node keeps an empty name, and
    // before registration, because findConflict() compares the names of registered nodes.
    m_itfname = itf;
    {
        std::lock_guard<std::mutex> lock(g_instancesMutex);
        if (g_instanceCount < MAX_CANPORT_CONFIG)
            g_instances[g_instanceCount++] = this;
    }
    if (configure(itf))
        NodeSystem::setCanBaudrate(m_baudrate, itf);
}

NodeCANPort::~NodeCANPort()
{
    {
        // A later deployment walks the registry: it must not find this node.
        std::lock_guard<std::mutex> lock(g_instancesMutex);
        for (uint8_t i = 0; i < g_instanceCount; ++i) {
            if (g_instances[i] == this) {
                // Closes the gap and keeps the order: removing A from {A, B, C} gives {B, C, C},
                // and the line after the loop clears the last slot and lowers the count to 2.
                for (uint8_t j = i; j + 1 < g_instanceCount; ++j)
                    g_instances[j] = g_instances[j + 1];
                g_instances[--g_instanceCount] = nullptr;
                break;
            }
        }
    }
    // A node refused for its settings or a conflict, or whose first step failed, never took the
    // interface down and must not stop it now.
    if (m_configured) {
        std::string err = CanInterface::stop(m_itfname);
        if (!err.empty())
            Log << "unable to stop " << m_itfname << ":" << err << std::endl;
    }
}

bool NodeCANPort::readSettings(const Json::Value& value, std::string& itf)
{
    itf = TopologyFile::member(value, "canport");
    std::string baud = TopologyFile::member(value, "canbaud");
    if (itf.empty()) {
        fail("Missing CAN interface name (canport)");
        return false;
    }
    // Checked before anything touches the interface: a bad rate must not
    // leave it stopped.
    const char* begin = baud.c_str();
    char* end = nullptr;
    errno = 0;
    unsigned long rate = strtoul(begin, &end, 10);
    // "250000" passes; "250k" leaves text unread, an empty text has no digits, and "0" is no rate.
    // The minus sign is tested separately because strtoul accepts it and wraps the value round.
    if (end == begin || *end != 0 || errno != 0 || baud[0] == '-' || rate == 0 || rate > 0xFFFFFFFFul) {
        fail("Invalid CAN bit rate (canbaud): '" + baud + "'");
        return false;
    }
    m_baudrate = uint32_t(rate);
    return true;
}

std::string NodeCANPort::findConflict(const std::string& itf)
{
    {
        // The node itself is not registered yet, so it meets only earlier ones. Two nodes for can0
        // at 250000 agree; 250000 against 500000 is a conflict. The lock ends with this block, so
        // the installed check runs without it and may call getInstanceNb() without deadlock.
        std::lock_guard<std::mutex> lock(g_instancesMutex);
        for (uint8_t i = 0; i < g_instanceCount; ++i)
            if (g_instances[i]->m_itfname == itf && g_instances[i]->m_baudrate != m_baudrate)
                return "Conflicting can port config detected";
    }
    HandleConflictFn handle = g_handleConflict.load();
    if (handle && handle(itf, m_baudrate))
        return "Conflicting n2k handle detected";
    return std::string();
}

bool NodeCANPort::configure(const std::string& itf)
{
    // Ends at the first failure, so later steps never run on an interface that an earlier one
    // could not prepare.
    for (const Step& step : STEPS) {
        std::string err = step.run(itf, m_baudrate);
        if (!err.empty()) {
            fail(step.failure + itf + ":" + err);
            return false;
        }
        // Down from here on (or about to be): deleting the node stops it.
        m_configured = true;
    }
    return true;
}

void NodeCANPort::fail(const std::string& message)
{
    m_initSuccess = false;
    Log << getName() << ": " << message << std::endl;
    setState(ERROR, message + "\n", true);
}

void NodeCANPort::onCycleTick()
{
    // ERROR from construction stays in place, and the operational state is reported on one tick
    // only.
    if (m_once || !m_initSuccess)
        return;
    m_once = true;
    setState(OPERATIONAL, "", false);
}
