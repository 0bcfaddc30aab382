/*
 * Bridges node messages, datagrams and CAN frames. Interrogator and DVL messages and datagrams
 * become CAN frames that wait in two queues, and a timer for each queue sends one frame per tick,
 * which spreads a burst over time. In the other direction, received CAN frames fill one byte block
 * per stream, sent out when the stream's trigger identifier arrives. The constructor reads the
 * settings, numbers the inputs and makes the queues; connect creates the timers, which run between
 * onStart and onStop.
 */
#include "nodes/tavix/NodeTavix.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeRevision.h"
#include "nodes/NodeSettings.h"
#include "nodes/TopologyFile.h"
#include "nodes/tavix/TavixEncoding.h"
#include "nodes/tavix/TavixTables.h"
#include "utils/network/PortSettings.h"
#include "utils/system/MutexAttr.h"

#include <cstdint>
#include <cstring>

CORVANE_NODE_KIND(NodeTavix, "tavix");

namespace {

// Lengths, rates and the layout are decimal, identifiers hexadecimal text.
// Each is checked as written: one that its field cannot hold (a frequency of
// 65536 would wrap to no timer, an identifier of 9 hex digits to another
// identifier) or that is not a whole number puts the error naming its key in
// `refused` (the first one kept) and reads 0.
long long decimal(const Json::Value& object, const char* key, long long max, std::string& refused)
{
    return NodeSettings::integer(object, key, 0, max, 0, refused);
}

uint32_t hexadecimal(const Json::Value& object, const char* key, std::string& refused)
{
    return uint32_t(NodeSettings::hexadecimal(object, key, UINT32_MAX, 0, refused));
}

void logNotScalar(const std::string& name) { Log << name << " is not scalar" << std::endl; }

} // namespace

NodeTavix::NodeTavix(const Json::Value& value) : Node(value)
{
    memset(m_udpFrame, 0xFF, sizeof m_udpFrame); // frames not yet received read as all ones
    // Returning here leaves both queue pointers null, which is what connect() and onInput() test
    // before doing any work.
    if (!NodeRevision::matches(value, 2)) {
        setState(ERROR, NodeRevision::MISMATCH, true);
        return;
    }
    std::string refused;
    // A missing or refused frequency reads 0, and connect() then creates no timers.
    m_intFreq = uint16_t(decimal(value, "intFreq", UINT16_MAX, refused));
    m_boat = uint8_t(decimal(value, "boat", UINT8_MAX, refused));
    m_FoStdCAN = PortSettings::flag(value, "FO_stdCAN", false);
    m_divider = uint16_t(decimal(value, "FO_divider", UINT16_MAX, refused));
    if (m_divider == 0) {
        // Every interrogator message is then copied, as with 1.
        Log << "Tavix " << getName() << ": \"FO_divider\" missing or 0, taken as 1" << std::endl;
        m_divider = 1;
    }
    m_Dvl = PortSettings::flag(value, "dvl", false);
    // Reading goes on after a refused key, so the inputs are still numbered and the queues still
    // made; the ERROR state keeps connect() from creating the timers.
    if (!refused.empty())
        setState(ERROR, refused, true);
    readStreams(value);

    // Inputs are numbered without gaps, so a number depends on the settings: with "dvl" and both
    // stream kinds, DVL takes the two after INPUT_HYPERION, UDP the third and CAN the fourth; with
    // CAN streams alone, CAN comes directly after INPUT_HYPERION.
    uint8_t next = INPUT_HYPERION + 1;
    if (m_Dvl) {
        m_InputDvlP = next++;
        m_InputDvlS = next++;
    }
    bool udp = false, can = false;
    // All streams of one kind share a single input; the stream is picked later, by datagram length
    // or by CAN identifier.
    for (uint8_t i = 0; i < m_nbStreams; ++i) {
        udp = udp || m_stream[i].type == UDP;
        can = can || m_stream[i].type == CAN;
    }
    if (udp)
        m_InputUdp = next++;
    if (can)
        m_InputCan = next++;

    // Names are free text: two nodes of one name must not share queues.
    m_pQueueCanHs.reset(new Queue("/TAVIX_QUEUE_HS_" + getUniqueName(), QUEUE_SIZE, QUEUE_MSG_SIZE, true, true));
    m_pQueueCanStd.reset(new Queue("/TAVIX_QUEUE_STD_" + getUniqueName(), QUEUE_SIZE, QUEUE_MSG_SIZE, true, true));
}

void NodeTavix::readStreams(const Json::Value& value)
{
    const Json::Value& streams = TopologyFile::at(value, "streams");
    if (!streams.isArray())
        return;
    if (streams.size() > MAX_STREAMS) {
        // Nothing past the eighth is read: the records and blocks hold eight.
        setState(ERROR, TOO_MANY_STREAMS, true);
        return;
    }
    // An entry that is not an object, or is of another type, still uses up its index, so stream i
    // keeps block i in m_udpFrame.
    m_nbStreams = uint8_t(streams.size());
    std::string refused;
    for (Json::ArrayIndex i = 0; i < streams.size(); ++i) {
        const Json::Value& s = streams[i];
        if (!s.isObject())
            continue;
        BridgeStream& r = m_stream[i];
        const std::string type = TopologyFile::member(s, "type");
        if (type == "UDP") {
            r.type = UDP;
            r.udpLength = uint16_t(decimal(s, "udpLength", UINT16_MAX, refused));
            r.udpToCanId = hexadecimal(s, "udpToCanId", refused);
            // A refused key is named before what its 0 would make of the stream.
            if (!refused.empty())
                setState(ERROR, refused, true);
            // A datagram longer than a block is refused at configuration time.
            if (r.udpLength > BLOCK_SIZE)
                setState(ERROR, "Bad UDP input configuration", true);
        } else if (type == "CAN") {
            r.type = CAN;
            r.canFirstId = hexadecimal(s, "canFirstId", refused);
            r.canLastId = hexadecimal(s, "canLastId", refused);
            r.canTriggerId = hexadecimal(s, "canTriggerId", refused);
            if (!refused.empty())
                setState(ERROR, refused, true);
            // The subtraction is unsigned, so a last identifier below the first wraps to a huge
            // number and is refused as well. A range of 0x100 to 0x1FF differs by 255 and passes,
            // 256 identifiers being the limit. The trigger must lie inside the range, or the block
            // would never be sent.
            if (r.canLastId - r.canFirstId >= 256 || r.canTriggerId < r.canFirstId || r.canTriggerId > r.canLastId)
                setState(ERROR, "Bad CAN input configuration", true);
        }
    }
}

NodeTavix::~NodeTavix()
{
    // The timers go first: they drain the queues.
    m_timerHs.stop();
    m_timerStd.stop();
}

bool NodeTavix::connect()
{
    if (!disabled() && getState() != ERROR && m_intFreq != 0 && m_pQueueCanHs) {
        // Each tick sends at most one frame, so intFreq is also the highest number of frames a
        // second on each output: 400 gives a period of 2500 microseconds.
        const uint32_t period = uint32_t(1000000.0 / m_intFreq);
        m_timerHs.create("Timer-CanHs-" + getName(), period, &NodeTavix::timerCbCanHS, this);
        m_timerStd.create("Timer-CanStd-" + getName(), period, &NodeTavix::timerCbCanStd, this);
    }
    return Node::connect();
}

void NodeTavix::onStart()
{
    Node::onStart();
    m_timerHs.start();
    m_timerStd.start();
}

void NodeTavix::onStop()
{
    Node::onStop();
    m_timerHs.stop();
    m_timerStd.stop();
}

void NodeTavix::onInput(const NodeData* message, uint8_t input, uint8_t)
{
    if (!message || !m_pQueueCanHs)
        return;
    // The numbers compared here are those the constructor gave out, and an input that matches none
    // of them is ignored.
    if (input == INPUT_HYPERION)
        encodeHyperion(*message);
    else if (input == m_InputDvlP)
        encodeDvl(*message, false);
    else if (input == m_InputDvlS)
        encodeDvl(*message, true);
    else if (input == m_InputUdp)
        udpToCan(*message);
    else if (input == m_InputCan)
        canToBlock(*message);
}

void NodeTavix::queue(Queue* q, const can_frame& f, const char* fullReason)
{
    // There is no second try: a frame the queue does not take is lost, and the warning tells which
    // queue was full.
    if (!q->send(&f, sizeof f, 0))
        setState(WARNING, fullReason, false);
}

void NodeTavix::encodeHyperion(const NodeData& message)
{
    // An unknown boat number leaves zero rows, so nothing is encoded, though the message still
    // counts for the divider.
    const char* const(*table)[TavixTables::COLUMNS] = nullptr;
    size_t rows = 0;
    if (m_boat == TAVIX_RB1) {
        table = TavixTables::keys_hyp_rb1;
        rows = TavixTables::RB1_ROWS;
    } else if (m_boat == TAVIX_RB2) {
        table = TavixTables::keys_hyp_rb2;
        rows = TavixTables::RB2_ROWS;
    }
    // Decided once per message, so either all of its rows are copied to the standard queue or
    // none.
    const bool toStd = m_FoStdCAN && m_divCpt % m_divider == 0;
    for (size_t r = 0; r < rows; ++r) {
        const can_frame f = TavixEncoding::interrogatorFrame(table[r], r, message, logNotScalar);
        queue(m_pQueueCanHs.get(), f, HS_FULL);
        if (toStd)
            queue(m_pQueueCanStd.get(), f, STD_FULL);
    }
    // After a copied message the counter restarts at 1. With a divider of 3, the next two messages
    // see 1 and 2 and are not copied, the third sees 3 and is. Restarting also keeps the counter
    // from growing past the divider.
    if (m_divCpt % m_divider != 0)
        ++m_divCpt;
    else
        m_divCpt = 1;
}

void NodeTavix::encodeDvl(const NodeData& message, bool starboard)
{
    // Both sides use the same rows; the flag alone tells dvlFrame which side the message came
    // from.
    for (size_t r = 0; r < TavixTables::DVL_ROWS; ++r)
        queue(m_pQueueCanStd.get(), TavixEncoding::dvlFrame(r, starboard, message, logNotScalar), STD_FULL);
}

void NodeTavix::udpToCan(const NodeData& message)
{
    auto first = message.begin();
    // Only the first value of the message is looked at, whatever its name.
    if (first == message.end() || first->second->type() != DataValue::Opaque) {
        setState(ERROR, "Only opaque bytes are allowed at UDP input", false);
        return;
    }
    const NodeDataValue& v = *first->second;
    const size_t n = v.opaqueSize();
    for (uint8_t i = 0; i < m_nbStreams; ++i) {
        const BridgeStream& s = m_stream[i];
        // The length is the only thing that ties a datagram to a stream. Of two UDP streams with
        // the same udpLength the first takes it, and a length that no stream has is dropped
        // without a state change.
        if (s.type != UDP || s.udpLength != n)
            continue;
        for (const can_frame& f :
             TavixEncoding::datagramFrames(reinterpret_cast<const uint8_t*>(v.opaqueData()), n, s.udpToCanId))
            queue(m_pQueueCanStd.get(), f, STD_FULL);
        return;
    }
}

void NodeTavix::canToBlock(const NodeData& message)
{
    auto first = message.begin();
    if (first == message.end() || first->second->type() != DataValue::CanFrame) {
        setState(ERROR, "Only CAN frames are allowed at CAN input", false);
        return;
    }
    const can_frame& f = first->second->canFrameData();
    // Each identifier owns a slot of eight bytes, so a shorter frame is ignored rather than
    // leaving a slot half updated.
    if (f.can_dlc != 8)
        return;
    for (uint8_t i = 0; i < m_nbStreams; ++i) {
        const BridgeStream& s = m_stream[i];
        if (s.type != CAN || f.can_id < s.canFirstId || f.can_id > s.canLastId)
            continue;
        // The slot follows from the distance to the first identifier: with canFirstId 0x100, frame
        // 0x103 fills bytes 24 to 31.
        const uint64_t at = uint64_t(f.can_id - s.canFirstId) * 8;
        if (at + 8 > BLOCK_SIZE)
            return;
        memcpy(m_udpFrame[i] + at, f.data, 8);
        // The trigger's own data is copied before the block goes out. Other slots hold the last
        // data received, or 0xFF if none came yet, since the block is not cleared after sending.
        if (f.can_id == s.canTriggerId) {
            // Both ends of the range count: 0x100 to 0x107 is 8 identifiers, so 64 bytes.
            const uint64_t length = std::min<uint64_t>((uint64_t(s.canLastId) - s.canFirstId + 1) * 8, BLOCK_SIZE);
            NodeData& out = *getOutput(OUTPUT_UDP);
            out["data"].setOpaque(reinterpret_cast<const char*>(m_udpFrame[i]), uint16_t(length));
            if (!m_onceUdp) {
                m_onceUdp = true;
                setState(OPERATIONAL, "", false);
            }
            send(&out, OUTPUT_UDP);
        }
        // The first stream whose range holds the identifier takes the frame; where ranges overlap,
        // later streams do not see it.
        return;
    }
}

void NodeTavix::drain(Queue* q, uint8_t output, bool& once)
{
    // Held from taking the frame to sending it, since this runs from the timers and touches the
    // node's state and outputs.
    MutexLock lock(m_nodeMutex);
    can_frame f;
    // With an empty queue the tick passes without output.
    if (!q->recv(&f, sizeof f))
        return;
    NodeData* out = getOutput(output);
    if (!out)
        return;
    (*out)["can"] = f;
    // Each output reports OPERATIONAL only with its first frame, so later frames do not overwrite
    // a state set since.
    if (!once) {
        once = true;
        setState(OPERATIONAL, "", false);
    }
    send(out, output);
}

void NodeTavix::timerCbCanHS(void* node)
{
    // This is the pointer connect() gave the timer, so the timers must be stopped before the node
    // and its queues go.
    NodeTavix* n = static_cast<NodeTavix*>(node);
    n->drain(n->m_pQueueCanHs.get(), OUTPUT_CAN_HS, n->m_onceCanHs);
}

void NodeTavix::timerCbCanStd(void* node)
{
    NodeTavix* n = static_cast<NodeTavix*>(node);
    n->drain(n->m_pQueueCanStd.get(), OUTPUT_CAN_STD, n->m_onceCanStd);
}
