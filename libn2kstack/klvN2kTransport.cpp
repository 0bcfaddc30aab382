// Transport protocol: broadcast announce (BAM) and connection mode (RTS, CTS,
// data, end-of-message acknowledgement, abort), sending and receiving, up to
// 500 bytes per message.
#include <pthread.h>

#include <algorithm>
#include <cstring>

#include "libn2kstack/klvN2kStack.h"

namespace {

// Each transfer keeps its place in one of these states, and the periodic functions act on it. A
// connection send goes TP_TO_START, TP_WAIT_CTS, TP_SENDING, back to TP_WAIT_CTS per window, then
// TP_WAIT_EOM. A connection reception alternates between TP_CTS_TO_SEND and TP_WAIT_DATA. A
// broadcast uses TP_TO_START and TP_SENDING when sent, TP_WAIT_DATA when received.
enum TpState : uint8_t {
    TP_TO_START = 0, // sending: BAM or RTS not yet sent
    TP_SENDING = 1,  // sending packets
    TP_CTS_TO_SEND = 2,
    TP_WAIT_DATA = 3,
    TP_WAIT_CTS = 4,
    TP_WAIT_EOM = 5
};

enum : uint8_t { CM_RTS = 16, CM_CTS = 17, CM_EOM = 19, CM_BAM = 32, CM_ABORT = 255 };

// Timeouts count calls of n2kTpTimerTick. This one is the gap after a BAM announce and between its
// data packets.
constexpr uint16_t kBamSpacingTicks = 6;
// Longest silence accepted between packets of a broadcast, or inside an open CTS window.
constexpr uint16_t kPacketTicks = 26;
// Used when the peer has to react: to an RTS, to the last packet of a window or message, or to a
// CTS.
constexpr uint16_t kConnectionTicks = 126;
// Replaces the running timeout when a peer holds the connection with a CTS for zero packets.
constexpr uint16_t kHoldTicks = 56;
constexpr uint8_t kTpPriority = 6;

// The cast relies on base being the first member of nmea2KTPMsgInt, so it is valid only for
// buffers of the transport pool.
nmea2KTPMsgInt* tpOf(internalMsgType* m) { return reinterpret_cast<nmea2KTPMsgInt*>(m); }

// Low byte first: bytes 0x2C 0x01 give 300.
uint16_t lengthOfFrame(const klvRawCanMsg* f) { return static_cast<uint16_t>(f->data[1] | (f->data[2] << 8)); }
klvNad senderOf(const klvRawCanMsg* f) { return static_cast<klvNad>(f->msgID & 0xFF); }

// Rounds up to 7-byte packets: 7 bytes need 1, 8 need 2, 500 need 72. An empty message still
// counts as one packet. The result fits a byte because callers keep lengths within
// N2K_TP_MAX_BYTES.
uint8_t packetCount(uint16_t length) { return static_cast<uint8_t>(length == 0 ? 1 : (length - 1) / 7 + 1); }

// ISO 11783-3 carries a PDU1 PGN with its destination byte 0 in every
// connection-management frame. Some senders put the destination there:
// received PGNs are compared in this form, so both are understood.
uint32_t standardPgn(uint32_t pgn)
{
    // For example 0xEA12 becomes 0xEA00, while 0xFED8 is PDU2 and keeps its low byte, which is
    // part of the PGN.
    return n2kIsPdu1(pgn) ? (pgn & ~0xFFu) : pgn;
}

uint32_t pgnOfFrame(const klvRawCanMsg* f)
{
    return standardPgn(f->data[5] | (f->data[6] << 8) | (uint32_t(f->data[7]) << 16));
}

// The PGN of a message as carried in connection-management frames.
uint32_t cmPgn(const internalMsgType* m) { return standardPgn(m->msg.msgId.pgn & 0x1FFFF); }

klvNmeaStatus sendCm(nmea2KStack* s, klvNad dest, uint8_t priority, const uint8_t data[8])
{
    klvRawCanMsg frame;
    memset(&frame, 0, sizeof(frame));
    // The low byte of PGN_TP_CM is zero, so OR-ing in the destination forms the complete PDU1
    // number.
    frame.msgID = n2kFrameId(PGN_TP_CM | dest, priority, s->sa);
    frame.dlc = 8;
    memcpy(frame.data, data, 8);
    return n2kWriteFrame(s, &frame);
}

// Common layout of the connection-management frames built here: control byte, four bytes whose
// meaning depends on it, then the PGN low byte first, as pgnOfFrame reads it back.
void fillCm(uint8_t d[8], uint8_t control, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4, uint32_t pgn)
{
    d[0] = control;
    d[1] = b1;
    d[2] = b2;
    d[3] = b3;
    d[4] = b4;
    d[5] = static_cast<uint8_t>(pgn);
    d[6] = static_cast<uint8_t>(pgn >> 8);
    d[7] = static_cast<uint8_t>(pgn >> 16);
}

klvNmeaStatus sendAnnounce(nmea2KStack* s, internalMsgType* m, uint8_t control, klvNad dest)
{
    uint8_t d[8];
    const uint16_t len = m->msg.lengthUsed;
    // RTS and BAM share this layout. A 20-byte message announces 20, 0 and 3 packets. In an RTS
    // the 0xFF in byte 4 tells the peer that it may allow any number of packets per CTS.
    fillCm(d, control, uint8_t(len), uint8_t(len >> 8), packetCount(len), 0xFF, cmPgn(m));
    return sendCm(s, dest, kTpPriority, d);
}

// Packet `number` (from 1) of a message: 7 bytes from (number - 1) x 7, 0xFF past the end.
klvNmeaStatus sendData(nmea2KStack* s, internalMsgType* m, klvNad dest, uint8_t number)
{
    klvRawCanMsg frame;
    memset(&frame, 0, sizeof(frame));
    frame.msgID = n2kFrameId(PGN_TP_DT | dest, kTpPriority, s->sa);
    frame.dlc = 8;
    memset(frame.data, 0xFF, 8);
    frame.data[0] = number;
    const int offset = (number - 1) * 7;
    // Packet 3 of a 20-byte message starts at offset 14 and carries 6 bytes, leaving one 0xFF from
    // the memset. The number must be at least 1, otherwise the offset is negative.
    for (int i = 0; i < 7 && offset + i < m->msg.lengthUsed; ++i)
        frame.data[1 + i] = m->msg.data[offset + i];
    return n2kWriteFrame(s, &frame);
}

klvNmeaStatus sendAbort(nmea2KStack* s, klvNad dest, uint32_t pgn)
{
    uint8_t d[8];
    fillCm(d, CM_ABORT, 0xFF, 0xFF, 0xFF, 0xFF, pgn);
    return sendCm(s, dest, kTpPriority, d);
}

// Sends the next CTS of a reception; on success the window opens.
void sendCts(nmea2KStack* s, nmea2KTPMsgInt* e)
{
    internalMsgType* m = &e->base;
    // Two packets at a time, never more than remain nor than the sender said it takes.
    const int remaining = packetCount(m->msg.lengthUsed) - e->nextSeqId;
    // With 20 bytes (3 packets) and no sender limit, the first CTS allows 2 packets from number 1,
    // the second allows 1 from number 3. The floor of 1 matters because a CTS for zero packets
    // means hold.
    const uint8_t allowed = static_cast<uint8_t>(std::max(1, std::min({2, remaining, int(e->maxPerCts)})));
    uint8_t d[8];
    fillCm(d, CM_CTS, allowed, static_cast<uint8_t>(e->nextSeqId + 1), 0xFF, 0xFF, cmPgn(m));
    // If the driver refuses the frame nothing changes: the entry stays in TP_CTS_TO_SEND, set by
    // the callers beforehand, and PerformTPConnectionUpdate tries again.
    if (sendCm(s, m->msg.sourceAddr, kTpPriority, d) == N2K_OK) {
        e->dataFrameCount = allowed;
        e->timeout = kConnectionTicks;
        e->tpState = TP_WAIT_DATA;
    }
}

void unlink(internalMsgType** head, internalMsgType* m)
{
    // Walking the links rather than the entries lets the head be removed like any other entry. An
    // entry that is not in the list is left alone.
    for (internalMsgType** p = head; *p; p = &(*p)->next) {
        if (*p == m) {
            *p = m->next;
            // Loops that remove entries must read next beforehand, since it is cleared here.
            m->next = nullptr;
            return;
        }
    }
}

// Inserts after every entry whose peer is the same or lower.
void insertByPeer(internalMsgType** head, internalMsgType* m)
{
    // The list stays sorted by peer address, with messages for the same peer adjacent and in the
    // order they were queued. PerformTPConnectionUpdate depends on this to spot a busy peer by
    // looking at one neighbour.
    internalMsgType** p = head;
    while (*p && (*p)->msg.sourceAddr <= m->msg.sourceAddr)
        p = &(*p)->next;
    m->next = *p;
    *p = m;
}

internalMsgType* findPeer(internalMsgType* head, klvNad peer)
{
    // With several messages queued for one peer this returns the oldest, which is the one whose
    // connection is started first.
    for (internalMsgType* m = head; m; m = m->next)
        if (m->msg.sourceAddr == peer)
            return m;
    return nullptr;
}

// Ends a message being sent: status written, removed from its list, buffer freed. tpMutex held.
void endSend(nmea2KStack* s, internalMsgType** head, internalMsgType* m, klvNmeaStatus status)
{
    // The status goes through the pointer the sender gave to klvSendNmea2KTransport, so that
    // variable must stay valid until the transfer has ended.
    nmea2KTPMsgInt* e = tpOf(m);
    if (e->state)
        *e->state = status;
    e->tpState = TP_TO_START;
    unlink(head, m);
    n2kReleaseLocked(s, m);
}

// For receptions, which have no sender status to report. The caller holds tpMutex, and m must not
// be used afterwards.
void dropEntry(nmea2KStack* s, internalMsgType** head, internalMsgType* m)
{
    unlink(head, m);
    n2kReleaseLocked(s, m);
}

// Stores packet data; true when the message is complete. tpMutex held.
bool storePacket(nmea2KTPMsgInt* e, const klvRawCanMsg* f)
{
    // The caller has already checked that the packet number is nextSeqId + 1, and the announced
    // length was limited to the buffer size when the reception began.
    internalMsgType* m = &e->base;
    const int offset = e->nextSeqId * 7;
    // Keeps padding out of the message: for 20 bytes the third packet has offset 14 and stores 6
    // bytes. For an announced length of 0 nothing is copied and the first packet completes the
    // message.
    const int n = std::min(7, m->msg.lengthUsed - offset);
    if (n > 0)
        memcpy(m->msg.data + offset, f->data + 1, static_cast<size_t>(n));
    // From here nextSeqId is the number of packets received, which the end-of-message
    // acknowledgement reports.
    ++e->nextSeqId;
    return e->nextSeqId * 7 >= m->msg.lengthUsed;
}

// A completed reception goes to the receive queue after the claim-related checks. tpMutex not held.
void deliver(nmea2KStack* s, internalMsgType* m, bool broadcast)
{
    // A commanded address is accepted only from a broadcast, with the new address at data offset
    // 8. Whichever branch is taken, the message is still queued afterwards. Queueing is reserved
    // to the poll thread, so the data handlers that call this must run there.
    const uint32_t pgn = n2kMessagePgn(&m->msg);
    if (broadcast && CommandedAddressForMe(s->handle, &m->msg))
        PerformAddressClaim(s->handle, nullptr, m->msg.data[8], false);
    else if (pgn == PGN_GROUP_FUNCTION && ComplexAddressClaimRequestForMe(s->handle, &m->msg))
        PerformAddressClaim(s->handle, nullptr, N2K_ADDR_GLOBAL, true);
    n2kQueueReceived(s, m);
}

// Starts or restarts the reception entry of a peer; null when no buffer. tpMutex held.
nmea2KTPMsgInt* receptionEntry(nmea2KStack* s, internalMsgType** head, klvNad peer)
{
    // A peer has at most one entry per list. A new announcement reuses the existing buffer, and
    // the caller must then reset length, sequence and state so that the old partial data is
    // abandoned.
    internalMsgType* m = findPeer(*head, peer);
    if (!m) {
        m = n2kTakeLocked(s, N2K_MSG_TRANSPORT);
        if (!m)
            return nullptr;
        // The address must be set before the insertion, which sorts by it.
        m->msg.sourceAddr = peer;
        insertByPeer(head, m);
    }
    return tpOf(m);
}

} // namespace

extern "C" klvNmeaStatus klvSendNmea2KTransport(klvN2KHandle handle, klvNmea2KMsg** msg, klvNad destination,
                                                klvNmeaStatus* msgState)
{
    // When an argument check fails the caller keeps its buffer. Once the checks pass, *msg is
    // cleared and the buffer belongs to the stack, whatever happens to the message.
    if (!msg || !*msg || handle >= N2K_MAX_STACKS)
        return N2K_ERR_BAD_ARG;
    nmea2KStack* s = &stacks[handle];
    internalMsgType* m = reinterpret_cast<internalMsgType*>(*msg);
    if (m->nmeaType != N2K_MSG_TRANSPORT)
        return N2K_ERR_BAD_ARG;
    *msg = nullptr;
    nmea2KTPMsgInt* e = tpOf(m);
    // A length above the buffer size is cut down, for example 600 to 500.
    m->msg.lengthUsed = std::min<uint16_t>(m->msg.lengthUsed, N2K_TP_MAX_BYTES);
    pthread_mutex_lock(&s->tpMutex);
    if (destination > N2K_ADDR_MAX_CLAIMABLE && destination != N2K_ADDR_GLOBAL) {
        // Ownership has already passed, so the buffer must return to the pool here. Nothing is
        // queued and msgState is not written.
        n2kReleaseLocked(s, m);
        pthread_mutex_unlock(&s->tpMutex);
        return N2K_OK;
    }
    // A zero timeout lets a broadcast be announced on the next TransmitNextBroadcastTP that finds
    // it at the head of the queue.
    e->timeout = 0;
    e->tpState = TP_TO_START;
    e->nextSeqId = 0;
    e->dataFrameCount = 0;
    // The in-progress status is written under the mutex before the entry is linked, so it cannot
    // overwrite a final status.
    e->state = msgState;
    if (msgState)
        *msgState = N2K_TP_IN_PROGRESS;
    m->next = nullptr;
    // For messages being sent, sourceAddr holds the destination, which lets both directions share
    // the peer lookup. Broadcasts go into a first-in, first-out queue, connections into the sorted
    // list.
    if (destination == N2K_ADDR_GLOBAL) {
        m->msg.sourceAddr = N2K_ADDR_GLOBAL;
        if (s->endBamTxQue)
            s->endBamTxQue->next = m;
        else
            s->startBamTxQue = m;
        s->endBamTxQue = m;
    } else {
        m->msg.sourceAddr = destination;
        insertByPeer(&s->cmTxInProgress, m);
    }
    pthread_mutex_unlock(&s->tpMutex);
    return N2K_OK;
}

void TransmitNextBroadcastTP(nmea2KStack* s)
{
    // Each call does at most one step for the head of the queue: the announce or one data packet.
    // Later broadcasts wait until the head has ended, so packets of two messages are not mixed.
    pthread_mutex_lock(&s->tpMutex);
    internalMsgType* m = s->startBamTxQue;
    if (m && tpOf(m)->timeout == 0) {
        nmea2KTPMsgInt* e = tpOf(m);
        klvNmeaStatus end = 1; // 1: not ended
        // A broadcast not yet announced simply waits until sending is possible. One already under
        // way is aborted, as receivers match its packets by source address and that address may
        // change.
        if (n2kCannotSend(s)) {
            if (e->tpState != TP_TO_START)
                end = N2K_TP_ABORTED;
        } else if (e->tpState == TP_TO_START) {
            // A refused announce leaves state and timeout untouched, so the next call repeats it.
            if (sendAnnounce(s, m, CM_BAM, N2K_ADDR_GLOBAL) == N2K_OK) {
                e->tpState = TP_SENDING;
                e->nextSeqId = 0;
                e->timeout = kBamSpacingTicks;
            }
        } else if (sendData(s, m, N2K_ADDR_GLOBAL, static_cast<uint8_t>(e->nextSeqId + 1)) != N2K_OK) {
            // Unlike the announce, a refused data packet is not repeated: the broadcast ends.
            end = N2K_TP_ABORTED;
        } else {
            ++e->nextSeqId;
            // For 14 bytes the second packet brings this to 14 < 14, so the message ends at once
            // without another gap.
            if (e->nextSeqId * 7 < m->msg.lengthUsed)
                e->timeout = kBamSpacingTicks;
            else
                end = N2K_OK;
        }
        if (end != 1) {
            // The tail must be cleared together with the head, otherwise the next broadcast would
            // be linked behind a released buffer.
            s->startBamTxQue = m->next;
            if (!s->startBamTxQue)
                s->endBamTxQue = nullptr;
            m->next = nullptr;
            if (e->state)
                *e->state = end;
            e->tpState = TP_TO_START;
            n2kReleaseLocked(s, m);
        }
    }
    pthread_mutex_unlock(&s->tpMutex);
}

void ClearIncompleteBroadcastTP(nmea2KStack* s)
{
    pthread_mutex_lock(&s->tpMutex);
    for (internalMsgType* m = s->bamRxInProgress; m;) {
        internalMsgType* next = m->next;
        // The timeout restarts on the announce and on each packet, so zero means the sender fell
        // silent. No abort is sent, since a broadcast has no connection to close.
        if (tpOf(m)->timeout == 0)
            dropEntry(s, &s->bamRxInProgress, m);
        m = next;
    }
    pthread_mutex_unlock(&s->tpMutex);
}

void PerformTPConnectionUpdate(nmea2KStack* s)
{
    // Each connection advances by at most one frame per call, so a long message does not hold up
    // the others. While the instance may not send, connections stay as they are.
    pthread_mutex_lock(&s->tpMutex);
    if (!n2kCannotSend(s)) {
        // Comparing with one neighbour is enough because the list is sorted. With three messages
        // for peer 5, the second and third both see peer 5 before them and wait. When the first is
        // removed, the second can start.
        const internalMsgType* previous = nullptr;
        for (internalMsgType* m = s->cmTxInProgress; m; previous = m, m = m->next) {
            nmea2KTPMsgInt* e = tpOf(m);
            // One connection per peer at a time: a second RTS would make the peer
            // restart its reception and take the first message's packets for the second.
            const bool peerBusy = previous && previous->msg.sourceAddr == m->msg.sourceAddr;
            if (e->tpState == TP_TO_START && !peerBusy) {
                if (sendAnnounce(s, m, CM_RTS, m->msg.sourceAddr) == N2K_OK) {
                    e->timeout = kConnectionTicks;
                    e->tpState = TP_WAIT_CTS;
                }
            } else if (e->tpState == TP_SENDING) {
                // If the driver refuses the packet, nextSeqId does not move and the same packet is
                // sent on the next call.
                if (sendData(s, m, m->msg.sourceAddr, static_cast<uint8_t>(e->nextSeqId + 1)) == N2K_OK) {
                    ++e->nextSeqId;
                    if (e->dataFrameCount)
                        --e->dataFrameCount;
                    // Past the last packet nothing is left to send, whatever the CTS allowed.
                    const bool allSent = e->nextSeqId * 7 >= m->msg.lengthUsed;
                    // Take 20 bytes: after a CTS for 2 packets the window is used up and the state
                    // becomes TP_WAIT_CTS. If the next CTS allows 255, packet 3 is the last and
                    // the state becomes TP_WAIT_EOM despite the 254 left over.
                    if (e->dataFrameCount == 0 || allSent) {
                        e->timeout = kConnectionTicks;
                        e->tpState = allSent ? TP_WAIT_EOM : TP_WAIT_CTS;
                    }
                }
            }
        }
        // A CTS that the driver refused is tried again.
        for (internalMsgType* m = s->cmRxInProgress; m; m = m->next)
            if (tpOf(m)->tpState == TP_CTS_TO_SEND)
                sendCts(s, tpOf(m));
    }
    pthread_mutex_unlock(&s->tpMutex);
}

void ClearIncompleteTxConnectionTP(nmea2KStack* s)
{
    pthread_mutex_lock(&s->tpMutex);
    for (internalMsgType* m = s->cmTxInProgress; m;) {
        internalMsgType* next = m->next;
        nmea2KTPMsgInt* e = tpOf(m);
        // The two exempt states do not wait for the peer. A message queued behind a busy peer has
        // timeout 0 from the start, and one in TP_SENDING may see its old timeout run out while
        // the driver is refusing frames.
        if (e->tpState != TP_TO_START && e->tpState != TP_SENDING && e->timeout == 0)
            endSend(s, &s->cmTxInProgress, m, N2K_TP_ABORTED);
        m = next;
    }
    pthread_mutex_unlock(&s->tpMutex);
}

void ClearIncompleteRxConnectionTP(nmea2KStack* s)
{
    pthread_mutex_lock(&s->tpMutex);
    for (internalMsgType* m = s->cmRxInProgress; m;) {
        internalMsgType* next = m->next;
        // An entry in TP_CTS_TO_SEND can also have timeout 0, but there the delay is on this side,
        // so it is kept until its CTS goes out.
        if (tpOf(m)->tpState == TP_WAIT_DATA && tpOf(m)->timeout == 0) {
            // Must come before the drop, which releases the buffer that the address and PGN are
            // read from.
            sendAbort(s, m->msg.sourceAddr, cmPgn(m));
            dropEntry(s, &s->cmRxInProgress, m);
        }
        m = next;
    }
    pthread_mutex_unlock(&s->tpMutex);
}

void ProcessTPCtsReception(nmea2KStack* s, const klvRawCanMsg* f)
{
    pthread_mutex_lock(&s->tpMutex);
    internalMsgType* m = findPeer(s->cmTxInProgress, senderOf(f));
    if (m && cmPgn(m) == pgnOfFrame(f)) {
        nmea2KTPMsgInt* e = tpOf(m);
        const uint8_t allowed = f->data[1];
        const uint8_t next = f->data[2];
        // Zero packets means the peer needs time: the connection stays open, but another CTS must
        // arrive before the hold timeout ends.
        if (allowed == 0) {
            e->dataFrameCount = 0;
            e->tpState = TP_WAIT_CTS;
            e->timeout = kHoldTicks;
        } else if (next >= 1 && next <= e->nextSeqId + 1 && next <= packetCount(m->msg.lengthUsed)) {
            // Packet numbers start at 1; a request for packet 0 or past the end would
            // send data from outside the message, so it is ignored.
            e->nextSeqId = static_cast<uint8_t>(next - 1);
            e->dataFrameCount = allowed;
            e->tpState = TP_SENDING;
        }
    }
    pthread_mutex_unlock(&s->tpMutex);
}

void ProcessTPEomAckReception(nmea2KStack* s, const klvRawCanMsg* f)
{
    pthread_mutex_lock(&s->tpMutex);
    // PGN, length and state must all match, so an acknowledgement arriving before the last packet
    // was sent does not report success.
    internalMsgType* m = findPeer(s->cmTxInProgress, senderOf(f));
    if (m && cmPgn(m) == pgnOfFrame(f) && m->msg.lengthUsed == lengthOfFrame(f) &&
        tpOf(m)->tpState == TP_WAIT_EOM)
        endSend(s, &s->cmTxInProgress, m, N2K_OK);
    pthread_mutex_unlock(&s->tpMutex);
}

void ProcessTPConnAbortReception(nmea2KStack* s, const klvRawCanMsg* f)
{
    const klvNad peer = senderOf(f);
    const uint32_t pgn = pgnOfFrame(f);
    pthread_mutex_lock(&s->tpMutex);
    // Several messages may be queued for this peer, so the search goes on past those with another
    // PGN. The abort does not say which direction it closes, hence a send and a reception are both
    // looked up.
    for (internalMsgType* m = s->cmTxInProgress; m; m = m->next) {
        if (m->msg.sourceAddr == peer && cmPgn(m) == pgn) {
            endSend(s, &s->cmTxInProgress, m, N2K_TP_ABORTED);
            // The loop must stop here because m has been unlinked and released.
            break;
        }
    }
    internalMsgType* r = findPeer(s->cmRxInProgress, peer);
    if (r && cmPgn(r) == pgn)
        dropEntry(s, &s->cmRxInProgress, r);
    pthread_mutex_unlock(&s->tpMutex);
}

void ProcessTPRtsReception(nmea2KStack* s, const klvRawCanMsg* f)
{
    const klvNad peer = senderOf(f);
    const uint32_t pgn = pgnOfFrame(f);
    const uint16_t length = lengthOfFrame(f);
    pthread_mutex_lock(&s->tpMutex);
    nmea2KTPMsgInt* e = nullptr;
    // A length of 500 is accepted, 501 is not. The peer's earlier reception is dropped even when
    // the new RTS is refused, since the peer has given it up by starting another.
    if (!findMsgDef(s->handle, pgn) || length > N2K_TP_MAX_BYTES) {
        if (internalMsgType* old = findPeer(s->cmRxInProgress, peer))
            dropEntry(s, &s->cmRxInProgress, old);
    } else {
        e = receptionEntry(s, &s->cmRxInProgress, peer);
    }
    if (!e) {
        // Refusal: the RTS goes back to its sender with bytes 0-4 set to 0xFF.
        uint8_t d[8];
        memcpy(d, f->data, 8);
        // Setting byte 0 to 0xFF makes the control byte CM_ABORT, while bytes 5 to 7 keep the PGN
        // exactly as the peer wrote it.
        memset(d, 0xFF, 5);
        sendCm(s, peer, static_cast<uint8_t>((f->msgID >> 26) & 7), d);
        pthread_mutex_unlock(&s->tpMutex);
        return;
    }
    internalMsgType* m = &e->base;
    m->msg.priority = static_cast<uint8_t>((f->msgID >> 26) & 7);
    // A PDU1 PGN is stored with this instance's address as destination, for example 0xEF00 with
    // address 0x23 as 0xEF23. cmPgn removes it again for the replies.
    m->msg.msgId.pgn = n2kIsPdu1(pgn) ? (pgn | s->sa) : pgn;
    m->msg.lengthUsed = length;
    e->nextSeqId = 0;
    e->dataFrameCount = 0;
    // 0xFF: no limit; 0 is no valid limit and is read the same way.
    e->maxPerCts = f->data[4] == 0 ? 0xFF : f->data[4];
    e->timeout = 0;
    e->state = nullptr;
    // Set before sendCts, so that a refused CTS leaves the entry in the state that gets it
    // retried.
    e->tpState = TP_CTS_TO_SEND;
    sendCts(s, e);
    pthread_mutex_unlock(&s->tpMutex);
}

void ConnectionTPDataReceived(nmea2KStack* s, const klvRawCanMsg* f)
{
    const klvNad peer = senderOf(f);
    internalMsgType* complete = nullptr;
    pthread_mutex_lock(&s->tpMutex);
    internalMsgType* m = findPeer(s->cmRxInProgress, peer);
    if (m) {
        nmea2KTPMsgInt* e = tpOf(m);
        // Packets must arrive strictly in order. A gap or a repeated packet ends the reception,
        // and the peer is told with an abort.
        if (f->data[0] != e->nextSeqId + 1) {
            sendAbort(s, peer, cmPgn(m));
            dropEntry(s, &s->cmRxInProgress, m);
        } else if (storePacket(e, f)) {
            uint8_t d[8];
            fillCm(d, CM_EOM, uint8_t(m->msg.lengthUsed), uint8_t(m->msg.lengthUsed >> 8), e->nextSeqId, 0xFF,
                   cmPgn(m));
            sendCm(s, peer, kTpPriority, d);
            // Unlinked but not released: the buffer itself moves on to the receive queue, so the
            // data is not copied.
            unlink(&s->cmRxInProgress, m);
            complete = m;
        } else {
            if (e->dataFrameCount)
                --e->dataFrameCount;
            // Inside the window the next packet is due soon. When the window is used up, the next
            // CTS is sent right away and sets its own, longer timeout.
            if (e->dataFrameCount) {
                e->timeout = kPacketTicks;
            } else {
                e->tpState = TP_CTS_TO_SEND;
                sendCts(s, e);
            }
        }
    }
    pthread_mutex_unlock(&s->tpMutex);
    // Delivery runs after the unlock, as deliver requires. The entry is no longer in a list, so
    // the other functions here cannot reach it.
    if (complete)
        deliver(s, complete, false);
}

void ProcessTPBamReception(nmea2KStack* s, const klvRawCanMsg* f)
{
    const klvNad peer = senderOf(f);
    const uint32_t pgn = pgnOfFrame(f);
    const uint16_t length = lengthOfFrame(f);
    pthread_mutex_lock(&s->tpMutex);
    // An unwanted or oversized broadcast is ignored without a reply, but it still ends the peer's
    // earlier one, whose packets can no longer be told apart from the new ones.
    if (!findMsgDef(s->handle, pgn) || length > N2K_TP_MAX_BYTES) {
        if (internalMsgType* old = findPeer(s->bamRxInProgress, peer))
            dropEntry(s, &s->bamRxInProgress, old);
    } else if (nmea2KTPMsgInt* e = receptionEntry(s, &s->bamRxInProgress, peer)) {
        internalMsgType* m = &e->base;
        m->msg.priority = static_cast<uint8_t>((f->msgID >> 26) & 7);
        // The destination of a broadcast PDU1 message is the global address rather than this
        // instance's own.
        m->msg.msgId.pgn = n2kIsPdu1(pgn) ? (pgn | N2K_ADDR_GLOBAL) : pgn;
        m->msg.lengthUsed = length;
        e->nextSeqId = 0;
        e->timeout = kPacketTicks;
        e->state = nullptr;
        e->tpState = TP_WAIT_DATA;
    }
    pthread_mutex_unlock(&s->tpMutex);
}

void BamTPDataReceived(nmea2KStack* s, const klvRawCanMsg* f)
{
    internalMsgType* complete = nullptr;
    pthread_mutex_lock(&s->tpMutex);
    internalMsgType* m = findPeer(s->bamRxInProgress, senderOf(f));
    if (m) {
        nmea2KTPMsgInt* e = tpOf(m);
        // After a gap the reception is dropped silently. The remaining packets find no entry and
        // are ignored until the peer announces again.
        if (f->data[0] != e->nextSeqId + 1) {
            dropEntry(s, &s->bamRxInProgress, m);
        } else if (storePacket(e, f)) {
            unlink(&s->bamRxInProgress, m);
            complete = m;
        } else {
            e->timeout = kPacketTicks;
        }
    }
    pthread_mutex_unlock(&s->tpMutex);
    if (complete)
        deliver(s, complete, true);
}

void n2kTpTimerTick(nmea2KStack* s)
{
    pthread_mutex_lock(&s->tpMutex);
    // Only the head of the broadcast queue is timed, because the ones behind it have not started.
    if (s->startBamTxQue && tpOf(s->startBamTxQue)->timeout)
        --tpOf(s->startBamTxQue)->timeout;
    // Countdowns stop at zero, so zero means expired or not running, and the clearing functions
    // use the state to tell these apart where both can occur.
    for (internalMsgType* list : {s->bamRxInProgress, s->cmTxInProgress, s->cmRxInProgress})
        for (internalMsgType* m = list; m; m = m->next)
            if (tpOf(m)->timeout)
                --tpOf(m)->timeout;
    pthread_mutex_unlock(&s->tpMutex);
}
