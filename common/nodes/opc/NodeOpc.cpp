/*
 * Builds a client node for one OPC UA server from its JSON settings and turns timer ticks and
 * input messages into read requests for a ThreadOpc. The constructor and readItems() check the
 * settings, and a refused setting leaves the node in ERROR, so connect() creates no threads for
 * it. Otherwise connect() creates the ThreadOpc and, for the "onRequest" policy with at least one
 * item, a timer, which onStart() and onStop() run and end. Requests only go into the ThreadOpc's
 * queue here, and the server is contacted on that thread. The timer callback uses the ThreadOpc,
 * so the timer is stopped and joined first.
 */
#include "nodes/opc/NodeOpc.h"

#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeRevision.h"
#include "nodes/NodeSettings.h"
#include "nodes/TopologyFile.h"
#include "utils/system/ThreadTimer.h"

#include <json/json.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>

CORVANE_NODE_KIND(NodeOpc, "opc_in", "opc_out");

namespace {

// An Integer value, or a Float rounded half away from zero; false otherwise.
bool integerOf(const NodeDataValue& v, long long& out)
{
    if (v.isInteger()) {
        out = v.asInteger();
        return true;
    }
    if (v.isFloat() || v.isDouble()) {
        double d = v.asDouble();
        // NaN has no nearest integer and is refused; infinities are saturated below.
        if (std::isnan(d))
            return false;
        d = std::round(d);
        // double(LLONG_MAX) rounds up to 2^63, which a long long cannot hold, so the test is >=
        // and the cast sees only values in range. Casting a double outside the range would be
        // undefined behaviour.
        out = d >= double(LLONG_MAX) ? LLONG_MAX : d <= double(LLONG_MIN) ? LLONG_MIN : (long long)d;
        return true;
    }
    return false;
}

// Clamps instead of wrapping: 3000000000 becomes 2147483647, not a negative number.
int32_t saturate32(long long v)
{
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : int32_t(v);
}

} // namespace

NodeOpc::NodeOpc(const Json::Value& value) : ThreadedNode(value)
{
    m_opcInfo.directionIn = getType() == TYPE_IN;
    m_opcInfo.nodeName = getName();
    m_opcInfo.uniqueName = getUniqueName();
    unsigned revision = 0;
    // Integer division accepts revisions 10 to 19 and refuses the rest.
    if (!NodeRevision::low8(value, revision) || revision / 10 != 1) {
        setState(ERROR, "Node revision mismatch, please replace this box", true);
        return;
    }
    m_opcInfo.url = TopologyFile::member(value, "url");
    // Whole numbers are checked as written: namespace 65537 is not 1.
    std::string refused;
    m_opcInfo.nsIndex = uint16_t(NodeSettings::integer(value, "namespaceindex", 0, UINT16_MAX, 0, refused));
    if (!refused.empty()) {
        setState(ERROR, refused, true);
        return;
    }
    // Any other policy text means subscription to data changes, and any other "varnames" text
    // means the configured names.
    m_opcInfo.onRqst = TopologyFile::member(value, "policy") == "onRequest";
    m_opcInfo.useDisplayNames = TopologyFile::member(value, "varnames") == "DisplayNames";
    readItems(TopologyFile::at(value, "items"));
}

// Fills m_data in the order of the JSON array; that position is the index later passed to
// pushItemRqst(). One refused item clears the whole list and returns false, so a partly read
// configuration is never used.
bool NodeOpc::readItems(const Json::Value& items)
{
    // Not an error: without items an "opc_in" node can still serve requests from its input.
    if (!items.isArray())
        return true;
    if (items.size() > ThreadOpc::MAX_DATA) {
        setState(ERROR,
                 "Configuration error: Maximum number of settings is reached (max " +
                     std::to_string(ThreadOpc::MAX_DATA) + ").",
                 true);
        return false;
    }
    for (Json::ArrayIndex i = 0; i < items.size(); ++i) {
        const Json::Value& item = items[i];
        ThreadOpc::DataInfo d;
        // A type, numeric identifier or period that is no whole number its
        // field holds would read another node, or at another period.
        std::string refused;
        d.idType = uint8_t(NodeSettings::integer(item, "idtype", 0, UINT8_MAX, 0, refused));
        std::string identifier = TopologyFile::member(item, "identifier");
        if (d.idType == ThreadOpc::NUMERIC)
            d.idNum = int32_t(NodeSettings::integer(item, "identifier", INT32_MIN, INT32_MAX, 0, refused));
        d.idStr = identifier;
        d.varName = TopologyFile::member(item, "varname");
        if (d.varName.empty())
            d.varName = identifier;
        // Whole ticks from the milliseconds, saturated: a long period stays long.
        const long long ticks =
            NodeSettings::integer(item, "period", 0, INT32_MAX, 0, refused) / TIMER_PERIOD_MS;
        // The division drops the remainder: 25 ms gives 2 ticks, and 5 ms gives 0, which onTimer()
        // treats like 1. 700000 ms gives 70000 ticks, stored as 65535 because the field has 16
        // bits.
        d.period = uint16_t(ticks > 0xFFFF ? 0xFFFF : ticks);
        if (!refused.empty()) {
            setState(ERROR, refused, true);
            m_data.clear();
            return false;
        }
        // Numeric items are exempt: pushItemRqst() sends their number with an empty text.
        if (d.idType != ThreadOpc::NUMERIC && identifier.size() >= ThreadOpc::OPC_STRING_LENGTH) {
            // A request carries at most 63 characters: a cut identifier would
            // read another node.
            setState(ERROR,
                     "Configuration error: Identifier longer than " +
                         std::to_string(ThreadOpc::OPC_STRING_LENGTH - 1) + " characters: " + d.varName,
                     true);
            m_data.clear();
            return false;
        }
        m_data.push_back(d);
    }
    return true;
}

NodeOpc::~NodeOpc()
{
    // The timer goes first because onTimer() calls into m_pThreadOpc; deleting the ThreadOpc while
    // the timer runs would leave it a dangling pointer.
    if (m_pThreadTimer) {
        m_pThreadTimer->stop();
        m_pThreadTimer->join();
        delete m_pThreadTimer;
    }
    if (m_pThreadOpc) {
        m_pThreadOpc->stop();
        m_pThreadOpc->pushBomb();
        m_pThreadOpc->join();
        delete m_pThreadOpc;
    }
}

// Creates the threads without starting them, and only once: a second call finds m_pThreadOpc set
// and goes straight to the base class.
bool NodeOpc::connect()
{
    if (!disabled() && getState() != ERROR && !m_pThreadOpc) {
        m_pThreadOpc = new ThreadOpc(this, m_opcInfo, m_data);
        if (m_opcInfo.onRqst && !m_data.empty()) {
            m_pThreadTimer = new ThreadTimer("Timer-" + getName(), TIMER_PERIOD_MS * 1000);
            m_pThreadTimer->setTimerCallback(&NodeOpc::onTimer, this);
        }
    }
    return ThreadedNode::connect();
}

void NodeOpc::onStart()
{
    ThreadedNode::onStart();
    if (m_pThreadOpc)
        m_pThreadOpc->start();
    if (m_pThreadTimer)
        m_pThreadTimer->start();
}

void NodeOpc::onStop()
{
    ThreadedNode::onStop();
    // A node left without threads (ERROR at connection, disabled) has
    // nothing to stop.
    if (m_pThreadTimer) {
        m_pThreadTimer->stop();
        m_pThreadTimer->join();
    }
    if (m_pThreadOpc) {
        m_pThreadOpc->stop();
        // stop() alone does not end a wait for a request; the bomb does, so that join() returns
        // sooner.
        m_pThreadOpc->pushBomb();
        m_pThreadOpc->join();
    }
}

void NodeOpc::onTimer(void* self)
{
    auto* node = static_cast<NodeOpc*>(self);
    NodeState state = node->getState();
    // A passing ERROR, such as a failed connection, still lets requests be queued; a permanent one
    // does not.
    if (!(state == STARTED || state == OPERATIONAL || state == WARNING ||
          (state == ERROR && !node->isStatePermanent())))
        return;
    for (size_t i = 0; i < node->m_data.size(); ++i) {
        ThreadOpc::DataInfo& d = node->m_data[i];
        // With a period of 3, the third tick after a reset sends the request, 30 ms later. Periods
        // 0 and 1 send at each tick.
        if (++d.timerCnt < d.period)
            continue;
        d.timerCnt = 0;
        if (d.idType == ThreadOpc::NUMERIC || d.idType == ThreadOpc::STRING)
            node->m_pThreadOpc->pushItemRqst(i);
    }
}

// Turns a message with "IdType", "Id" and an optional "VarName" into one read request. The
// identifier is kept both as number and as text, since the type decides which one is used.
void NodeOpc::onInput(const NodeData* message, uint8_t, uint8_t)
{
    if (!m_opcInfo.directionIn || !m_pThreadOpc || !message)
        return;
    long long number = 0;
    if (!message->has("IdType") || !integerOf(message->get("IdType"), number)) {
        setState(WARNING, "IdType required on input", false);
        return;
    }
    uint8_t idType = uint8_t(number);
    int32_t idNum = 0;
    std::string idStr;
    bool idOk = message->has("Id");
    if (idOk) {
        const NodeDataValue& id = message->get("Id");
        // A Float is rounded first: 7.5 gives the number 8 and the text "8".
        if (integerOf(id, number)) {
            idNum = saturate32(number);
            idStr = std::to_string(idNum);
        } else if (id.isString()) {
            idStr = id.asString();
        } else if (id.isOpaque()) {
            // The buffer is zero-filled, so the text ends at the first NUL or at the end of the
            // buffer.
            std::string buf(NodeDataValue::MAX_OPAQUE_SIZE, '\0');
            if (id.getOpaqueBufferCopy(&buf[0]))
                idStr = std::string(buf.c_str());
            else
                idOk = false;
        } else {
            idOk = false;
        }
        // A textual Id also gets a number, for a NUMERIC type: "42" gives 42, while text without
        // leading digits gives 0.
        if (idOk && !id.isInteger() && !id.isFloat() && !id.isDouble())
            idNum = saturate32(strtoll(idStr.c_str(), nullptr, 10));
    }
    ThreadOpc::OpcRqst rqst;
    std::string varName;
    if (message->has("VarName") && message->get("VarName").isString())
        varName = message->get("VarName").asString();
    if (varName.empty())
        varName = idType == ThreadOpc::NUMERIC ? std::to_string(idNum) : idStr;
    // A longer identifier text than a request holds is refused, not cut.
    if (!idOk || !ThreadOpc::makeRqst(rqst, idType, idNum, idStr, varName)) {
        setState(WARNING, "Id required on input", false);
        return;
    }
    // makeRqst() marked the request NO_ITEM, so ThreadOpc::pop() treats it as a single read and
    // not as a periodic one.
    m_pThreadOpc->pushRqst(&rqst);
}
