/*
 * Connects the node graph to raw CAN traffic in one direction, chosen by the node's type. The
 * constructor reads the filter and the disable switches, connect() looks up the port node and
 * creates the companion thread from its interface name, and onStart() runs that thread. For
 * reception the thread does the work; for output, onInput() writes through the socket the thread
 * opened. A settings error found in the constructor leaves the state at ERROR, and connect() then
 * creates no thread, which the other methods check for.
 */
#include "nodes/can/NodeSocketCAN.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeFactory.h"
#include "nodes/TopologyFile.h"
#include "nodes/can/CanInterface.h"
#include "nodes/can/NodeCANPort.h"
#include "utils/network/PortSettings.h"

#include <json/value.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

CORVANE_NODE_KIND(NodeSocketCAN, "canbus in", "canbus out");

NodeSocketCAN::NodeSocketCAN(const Json::Value& value)
    : ThreadedNode(value)
    , m_directionIn(getType() == TYPE_IN)
    , m_addTs(PortSettings::flag(value, "addts", false))
    , m_portname(TopologyFile::member(value, "port"))
{
    m_filter.filterHeader = PortSettings::flag(value, "filterheader", false);
    if (m_filter.filterHeader) {
        const Json::Value& frames = TopologyFile::at(value, "frames");
        if (frames.isArray()) {
            m_filter.useList = true;
            for (Json::ArrayIndex i = 0; i < frames.size(); ++i) {
                // The counter is a uint8_t, so 255 is the most it can hold; a 256th entry ends the
                // loop with an ERROR instead of wrapping the count to 0.
                if (m_filter.nbCanIds >= ThreadSocketCAN::MAX_CAN_IDS) {
                    setState(ERROR, "Too many CAN IDs defined", true);
                    break;
                }
                m_filter.canIds[m_filter.nbCanIds++] = readCanId(TopologyFile::at(TopologyFile::at(frames, i), "canid"));
            }
        } else if (value.isMember("canid")) {
            m_filter.canId = readCanId(TopologyFile::at(value, "canid"));
        } else {
            // With neither, an empty list: no frame passes, not even one
            // with identifier 0.
            m_filter.useList = true;
        }
    }
    m_disableCan0 = CanInterface::disabledByEnvironment("DISABLE_CAN0");
    m_disableCan1 = CanInterface::disabledByEnvironment("DISABLE_CAN1");
}

NodeSocketCAN::~NodeSocketCAN()
{
    if (m_pThreadSocketCAN) {
        // Ends a thread that never ran too (deployment failed before start).
        m_pThreadSocketCAN->stop();
        // The thread uses this node and its own members while running, so it must have ended
        // before the delete.
        m_pThreadSocketCAN->join();
        delete m_pThreadSocketCAN;
    }
}

// A hexadecimal identifier of 1 to 29 bits; anything else is a settings
// error and reads 0.
uint32_t NodeSocketCAN::readCanId(const Json::Value& text)
{
    std::string s = text.isString() ? text.asString() : std::string();
    const char* begin = s.c_str();
    char* end = nullptr;
    errno = 0;
    unsigned long id = strtoul(begin, &end, 16);
    // The first character must be a hex digit because strtoul would also skip blanks and accept a
    // sign. "18FEF100" and "0x1F" pass; "0x" leaves the x unread, and a JSON number was already
    // turned into an empty string above.
    bool number = !s.empty() && isxdigit(static_cast<unsigned char>(s[0])) && end != begin && *end == 0 && errno == 0;
    // The highest identifier is 1FFFFFFF, so "20000000" is refused.
    if (!number || id == 0 || id > CAN_EFF_MASK) {
        setState(ERROR, "Invalid CAN ID parameter (0, above 29 bits, or not a number)", true);
        return 0;
    }
    return uint32_t(id);
}

bool NodeSocketCAN::connect()
{
    // An existing thread is kept, so connecting again does not create a second one.
    if (disabled() || getState() == ERROR || m_pThreadSocketCAN)
        return ThreadedNode::connect();
    // The cast also gives null when the identifier belongs to a node of another kind.
    m_pNodeCANPort = dynamic_cast<NodeCANPort*>(NodeBase::getNodeBaseByID(m_portname));
    if (!m_pNodeCANPort) {
        Log << "Failed to get can port config " << m_portname << std::endl;
        setState(ERROR, "Failed to get can port config", false);
        // Set-up failures are reported through the node's state, not through the return value.
        return true;
    }
    // Asked before initSucceeded(), since a conflict clears that flag too and would otherwise show
    // the less precise message.
    if (m_pNodeCANPort->isConflicting() || m_pNodeCANPort->getItfName().empty()) {
        setState(ERROR, "Conflicting can port config detected", true);
        return true;
    }
    if (!m_pNodeCANPort->initSucceeded()) {
        setState(ERROR, "Failed to init can port", true);
        return true;
    }
    m_canName = m_pNodeCANPort->getItfName();
    // Only created here, with a name such as "SockCAN-can0_IN"; the socket is opened when
    // onStart() runs it.
    m_pThreadSocketCAN = new ThreadSocketCAN(this, "SockCAN-" + m_canName + (m_directionIn ? "_IN" : "_OUT"),
                                             m_canName, m_directionIn, m_addTs, m_filter);
    return ThreadedNode::connect();
}

void NodeSocketCAN::onStart()
{
    ThreadedNode::onStart();
    if (m_pThreadSocketCAN)
        m_pThreadSocketCAN->start();
}

void NodeSocketCAN::onStop()
{
    ThreadedNode::onStop();
    if (m_pThreadSocketCAN) {
        m_pThreadSocketCAN->stop();
        // Waits for the thread but keeps the object, which the destructor deletes.
        m_pThreadSocketCAN->join();
    }
}

bool NodeSocketCAN::writable() const
{
    // Any other interface name is refused, as is the empty name held before connect() succeeds.
    return (m_canName == "can0" && !m_disableCan0) || (m_canName == "can1" && !m_disableCan1);
}

void NodeSocketCAN::onInput(const NodeData* message, uint8_t, uint8_t)
{
    // Such messages are dropped without changing the node's state.
    if (m_directionIn || !m_pThreadSocketCAN || !writable())
        return;
    m_pThreadSocketCAN->send(message);
}
