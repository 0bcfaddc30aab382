/*
 * Turns the messages that reach a node into JSON text and hands them to a back-end function. In
 * full speed mode onInput builds and sends each message itself. Otherwise it keeps one entry per
 * group, and publish, called from another thread, sends the entries not sent yet. One mutex guards
 * those entries and another the back-end pointer; the two are never held together.
 */
#include "nodes/probe/NodeProbe.h"

#include "Application.h"
#include "nodes/NodeFactory.h"
#include "nodes/probe/ThreadProbes.h"
#include "utils/Utils.h"
#include "utils/system/MutexAttr.h"

#include <sstream>
#include <vector>

CORVANE_NODE_KIND(NodeProbe, "probe");

// Only a JSON boolean true selects full speed; the text "true" does not. Registration comes last
// because the publishing thread may call publish at once, which needs both mutexes ready.
NodeProbe::NodeProbe(const Json::Value& value) : Node(value)
{
    if (MutexAttr::pthread_mutex_robust_init(&m_backendMutex) != 0)
        Application::notifyConstructorError("NodeProbe:NodeProbe: failed to initialize m_backendMutex\n");
    if (MutexAttr::pthread_mutex_robust_init(&m_histNodeDataTableMutex) != 0)
        Application::notifyConstructorError("NodeProbe:NodeProbe: failed to initialize m_histNodeDataTableMutex\n");
    const Json::Value& fs = value["fullspeed"];
    m_fullspeeed = fs.isBool() && fs.asBool();
    if (!m_fullspeeed)
        ThreadProbes::registerProbe(this);
}

// Unregistering comes first: it waits for a publishing round in progress, so publish can no longer
// be using the mutexes when they are destroyed.
NodeProbe::~NodeProbe()
{
    ThreadProbes::unregisterProbe(this);
    pthread_mutex_destroy(&m_histNodeDataTableMutex);
    pthread_mutex_destroy(&m_backendMutex);
}

void NodeProbe::setBackend(ProbeBackend backend)
{
    MutexLock lock(m_backendMutex);
    m_probeBackend = backend;
}

// The prefix keeps a group named "12" that has no identifier apart from the group whose identifier
// is 12.
std::string NodeProbe::keyOf(const NodeData& data)
{
    GroupId id = data.getGroupId();
    return id == unsetGroupId ? "name:" + data.getName() : std::to_string(id);
}

// The mutex stays held during the call, so once setBackend returns, the former function is no
// longer running.
void NodeProbe::callBackend(const Json::Value& message)
{
    MutexLock lock(m_backendMutex);
    if (m_probeBackend)
        m_probeBackend(message);
}

void NodeProbe::onInput(const NodeData* data, uint8_t, uint8_t)
{
    if (!m_once) {
        if (m_fullspeeed)
            setState(WARNING, "Full speed mode selected", false);
        else
            setState(OPERATIONAL, "", false);
        m_once = true;
    }
    {
        // An early exit that saves the work below. The back end may be removed right after it, so
        // callBackend tests the pointer again.
        MutexLock lock(m_backendMutex);
        if (!m_probeBackend)
            return;
    }
    timespec ts;
    data->getTimeStamp(&ts);
    std::string key = keyOf(*data);
    if (m_fullspeeed) {
        // Only this input thread uses the table in this mode.
        auto it = m_histNodeDataTable.find(key);
        // Stays 0 for the first message of a group, which freqText shows as an unknown frequency.
        uint64_t elapse = 0;
        if (it != m_histNodeDataTable.end()) {
            elapse = Utils::timespec2usec(&ts) - Utils::timespec2usec(&it->second.old);
            it->second.old = ts;
        } else {
            m_histNodeDataTable[key].old = ts;
        }
        callBackend(buildMessage(*data, elapse));
        return;
    }
    MutexLock lock(m_histNodeDataTableMutex);
    auto it = m_histNodeDataTable.find(key);
    if (it != m_histNodeDataTable.end()) {
        HistNodeData& h = it->second;
        h.elapse = Utils::timespec2usec(&ts) - Utils::timespec2usec(&h.old);
        h.old = ts;
        h.nodeData.lightUpdateFrom(*data);
        h.sent = false;
    } else {
        HistNodeData& h = m_histNodeDataTable[key];
        h.elapse = 0;
        h.old = ts;
        h.nodeData.lightCopy(*data);
        h.sent = false;
    }
}

void NodeProbe::publish()
{
    std::vector<std::pair<NodeData, uint64_t>> copies;
    {
        MutexLock lock(m_histNodeDataTableMutex);
        for (auto& e : m_histNodeDataTable) {
            if (e.second.sent)
                continue;
            copies.emplace_back(e.second.nodeData, e.second.elapse);
            // Set under the same lock as the copy, so a message that arrives during the back-end
            // calls marks the entry unsent again and goes out in the next round.
            e.second.sent = true;
        }
    }
    for (const auto& c : copies)
        callBackend(buildMessage(c.first, c.second));
}

// With 100000 us between messages, 1e6 / 100000 gives "(10 Hz)". Zero is answered first, as it has
// no frequency.
std::string NodeProbe::freqText(uint64_t elapse)
{
    if (elapse == 0)
        return "(--.- Hz)";
    std::ostringstream s;
    s << "(" << float(1e6 / double(elapse)) << " Hz)";
    return s.str();
}

std::string NodeProbe::valueText(const NodeDataValue& value)
{
    std::ostringstream s;
    // The quotes tell the text "12" from the number 12.
    if (value.isString())
        s << '"' << value << '"';
    else
        s << value;
    PhysicalUnit::UNIT unit = value.getUnit();
    if (unit == PhysicalUnit::ANGULAR_DEGREES_180)
        s << " °(+/-180)";
    else if (unit == PhysicalUnit::ANGULAR_DEGREES_360)
        s << " °(0/360)";
    else if (unit != PhysicalUnit::UNSET)
        s << " " << _unitSym(unit);
    return s.str();
}

// Reads neither the table nor the back-end pointer, so callers run it without holding either
// mutex.
Json::Value NodeProbe::buildMessage(const NodeData& data, uint64_t elapse) const
{
    char stamp[32] = {};
    data.getRealStampStr(stamp);
    Json::Value msg(Json::objectValue);
    msg["name"] = data.getName();
    msg["stamp"] = stamp;
    msg["freq"] = freqText(elapse);
    Json::Value values(Json::objectValue);
    for (auto it = data.cbegin(); it != data.cend(); ++it)
        values[it->first] = valueText(*it->second);
    msg["values"] = values;
    Json::Value ret(Json::objectValue);
    ret["kalvo_id"] = getID();
    ret["red_id"] = getRedID();
    ret["msg"] = msg;
    return ret;
}
