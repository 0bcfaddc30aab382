/*
 * Cuts a byte stream that arrives in arbitrary chunks into frames, using the callbacks in
 * m_protocol to find, check and decode them. store() adds a chunk to the ring buffer and its
 * length and time to m_tsQueue; walk() then passes over everything held and removes what it has
 * used. Both stores must lose the same number of bytes, or later frames would take the time of the
 * wrong chunk. feed() and onMessage() add the node's state to this path.
 */
#include "nodes/stream/ByteStreamFrame.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/Node.h"
#include "nodes/NodeData.h"
#include "nodes/stream/ChunkTimeQueue.h"

#include <algorithm>
#include <utility>

// The work area is as large as the ring buffer, so walk() can copy out all held bytes at once.
ByteStreamFrame::ByteStreamFrame(Protocol protocol)
    : m_protocol(std::move(protocol)),
      m_pInputBuffer(new CircularBuffer<char>(uint32_t(m_protocol.capacity))),
      m_work(m_protocol.capacity)
{
}

ByteStreamFrame::~ByteStreamFrame() = default;

size_t ByteStreamFrame::buffered() { return m_pInputBuffer->count(); }

void ByteStreamFrame::clear()
{
    m_pInputBuffer->drop_bytes(m_protocol.capacity);
    m_tsQueue.clear();
}

bool ByteStreamFrame::store(const char* bytes, size_t len, const timespec* ts)
{
    if (!m_pInputBuffer->push_multiple(bytes, len)) {
        Log << m_protocol.tag << " input buffer overflow" << std::endl;
        // The held bytes go with their times: a time left behind would date
        // the next frames with the wrong chunk.
        clear();
        return false;
    }
    // An empty chunk holds no bytes to date, so it gets no entry in the time queue.
    if (len == 0)
        return true;
    TimeStampElt elt;
    elt.nbBytes = uint32_t(len);
    if (ts) {
        elt.ts = *ts;
        elt.known = true;
    }
    ChunkTimeQueue::append(m_tsQueue, elt, m_protocol.tag);
    return true;
}

void ByteStreamFrame::consume(size_t n) { ChunkTimeQueue::consume(m_tsQueue, n); }

ByteStreamFrame::Pass ByteStreamFrame::walk()
{
    Pass pass;
    size_t n = 0;
    // The callbacks need contiguous bytes, which a ring buffer cannot promise. This copy serves
    // the whole pass; the buffer itself is trimmed at the end.
    m_pInputBuffer->get_bytes(reinterpret_cast<char*>(m_work.data()), m_work.size(), n);
    const uint8_t* data = m_work.data();
    size_t pos = 0;
    // True right after a frame: a head that does not fit there is news; in
    // the search for sync it is not.
    bool inStep = false;
    std::string reason;
    while (pos < n) {
        const size_t avail = n - pos;
        const Cut cut = m_protocol.cut(data + pos, avail);
        if (cut.kind == Cut::NeedMore || cut.kind == Cut::EndPass)
            break;
        if (cut.kind == Cut::Skip || cut.length == 0) {
            if (inStep && !m_protocol.badHeadReason.empty() && m_protocol.warn)
                m_protocol.warn(m_protocol.badHeadReason);
            inStep = false;
            // At least one byte goes, so the loop always advances, and at most what is left: a
            // length of 0 skips 1, a length of 12 with 5 bytes left skips 5.
            size_t skip = std::min(std::max<size_t>(cut.length, 1), avail);
            consume(skip);
            pos += skip;
            continue;
        }
        if (cut.length > avail)
            break; // the rest of the frame is still to come
        TimeStampElt time;
        // Read before the frame is consumed, while the front entry is still the chunk holding its
        // first byte. With two 10-byte chunks, a 14-byte frame takes the first time and the frame
        // after it the second.
        if (!m_tsQueue.empty() && m_tsQueue.front().known)
            time = m_tsQueue.front();
        reason.clear();
        if (m_protocol.check && !m_protocol.check(data + pos, cut.length, reason)) {
            if (m_protocol.warn)
                m_protocol.warn(reason);
            inStep = false;
            // Dropping a single byte resumes the search inside the rejected frame, where a real
            // one may begin; WholeFrame jumps past it.
            size_t cost = m_protocol.badFrameCost == BadFrameCost::WholeFrame ? cut.length : 1;
            consume(cost);
            pos += cost;
            continue;
        }
        consume(cut.length);
        // The limit affects only what decode sees: with maxFrame 256, a 300-byte frame hands over
        // 256 bytes but all 300 are consumed. A maxFrame of 0 means no limit.
        size_t handed = m_protocol.maxFrame ? std::min(cut.length, m_protocol.maxFrame) : cut.length;
        // Overwritten by each frame, so the last one handed over in the pass decides; without a
        // decode callback it is false.
        pass.lastRecognised = m_protocol.decode && m_protocol.decode(data + pos, handed, time);
        ++pass.handed;
        pos += cut.length;
        inStep = true;
    }
    // One drop covers the whole pass and equals the sum of the consume() calls above, which keeps
    // bytes and times in step.
    if (pos)
        m_pInputBuffer->drop_bytes(pos);
    pass.consumed = pos;
    return pass;
}

ByteStreamFrame::Pass ByteStreamFrame::input(const char* bytes, size_t len, const timespec* ts)
{
    if (!store(bytes, len, ts))
        return Pass();
    return walk();
}

ByteStreamFrame::Chunk ByteStreamFrame::pick(const NodeData& message, DataValue::DataType payloadType)
{
    Chunk chunk;
    const NodeDataValue* time = nullptr;
    // If several values have the same type, the last one met is used.
    for (const auto& kv : message) {
        if (kv.second->type() == payloadType)
            chunk.payload = kv.second;
        else if (kv.second->type() == DataValue::TimeStamp)
            time = kv.second;
    }
    if (time) {
        chunk.timed = true;
        chunk.ts = time->asTimeStamp();
    }
    return chunk;
}

void ByteStreamFrame::onMessage(Node& node, const NodeData& message)
{
    const Chunk chunk = pick(message);
    if (!chunk.payload) {
        node.setState(NodeBase::ERROR, NO_OPAQUE, false);
        return;
    }
    feed(node, chunk.payload->opaqueData(), chunk.payload->opaqueSize(), chunk.time());
}

ByteStreamFrame::Pass ByteStreamFrame::feed(Node& node, const char* bytes, size_t len, const timespec* ts)
{
    Pass pass = input(bytes, len, ts);
    // Otherwise the node's state is left as it was: a chunk without a complete frame is no error.
    if (pass.handed && pass.lastRecognised)
        node.setState(NodeBase::OPERATIONAL, "", false);
    return pass;
}

void ByteStreamFrame::stamp(NodeData& out, const TimeStampElt& time)
{
    if (time.hasTime())
        out["KLV_TS"] = time.ts;
}
