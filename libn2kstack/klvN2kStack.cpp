// Stack core: library and instance set-up, buffer pools, frame reception and
// routing, fast-packet reassembly, single-frame sending, the 10 ms tick, the
// definition table and the application-level send.
#include "libn2kstack/klvN2kStack.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "libn2kstack/clock_driver.h"
#include "libn2kstack/clock_drivers/clock_manual.h"
#include "libn2kstack/nvm_drivers/nvm_file.h"
#include "libn2kstack/timer_driver.h"

// Received CAN frames enter through klvProcessNmea2KMessages, which reads one frame per call,
// filters it against the slot's definition table and either queues it whole or adds it to a
// fast-packet reassembly. Finished messages wait on the recOut/recIn list for
// klvGetNextNmea2KMessage. Outgoing messages borrow a pool buffer, are filled, and are given up to
// a send call. State lives in this array, one slot per handle, with one mutex for each buffer
// pool. The 10 ms tick counts timers down and sends periodic PGNs, while klvProcessNmea2KMessages
// drops expired reassemblies. klvInitNmea2K must run first, then klvOpenNmea2K; buffers are
// refused until the address claim has ended.
nmea2KStack stacks[N2K_MAX_STACKS];
// Atomic because the tick and the buffer requests read it without taking g_initMutex. It is set
// last during set-up and cleared first during reset.
std::atomic<bool> libInitialized{false};

namespace {

// Serialises set-up, opening and reset, so two callers cannot pick the same free slot or start the
// drivers twice.
pthread_mutex_t g_initMutex = PTHREAD_MUTEX_INITIALIZER;
clock_dev_t* g_clockDev = nullptr;
timer_dev_t* g_timerDev = nullptr;

// Counted in 10 ms ticks, so a reassembly is given up about 760 ms after its last accepted frame.
constexpr uint16_t kFpTimeoutTicks = 76;

// Holds a mutex for the length of a scope. The early returns in reassembleFastPacket and
// klvGetNmea2KTxMsgObject rely on the destructor to unlock.
class Lock
{
public:
    explicit Lock(pthread_mutex_t& m) : m_m(m) { pthread_mutex_lock(&m_m); }
    ~Lock() { pthread_mutex_unlock(&m_m); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    pthread_mutex_t& m_m;
};

// Prepares the mutexes and threads the buffers of each pool onto a free list. It runs for each
// slot during klvInitNmea2K, before any slot can be opened, and must not run again until
// n2kResetStack has destroyed the mutexes.
void initSlot(nmea2KStack& s, uint8_t index)
{
    s.handle = index;
    pthread_mutex_init(&s.acMutex, nullptr);
    pthread_mutex_init(&s.sfMutex, nullptr);
    pthread_mutex_init(&s.fpMutex, nullptr);
    pthread_mutex_init(&s.tpMutex, nullptr);
    pthread_mutex_init(&s.fpTxQueueMutex, nullptr);
    s.sf.free = nullptr;
    // Counting down while pushing at the head leaves msg[0] at the front, so buffers are first
    // handed out in index order.
    for (int i = N2K_SF_BUFFERS - 1; i >= 0; --i) {
        internalMsgType* m = &s.sf.msg[i];
        m->msg.data = s.sf.data[i];
        // The kind is written here once and is not touched by takeLocked. Releasing a buffer picks
        // the pool and its mutex from this field, so changing it later would put the buffer on the
        // wrong list.
        m->nmeaType = N2K_MSG_SINGLE_FRAME;
        m->next = s.sf.free;
        s.sf.free = m;
    }
    s.fp.free = nullptr;
    s.fp.count = 0;
    for (int i = N2K_FP_BUFFERS - 1; i >= 0; --i) {
        internalMsgType* m = &s.fp.msg[i].base;
        m->msg.data = s.fp.data[i];
        m->nmeaType = N2K_MSG_FAST_PACKET;
        m->next = s.fp.free;
        s.fp.free = m;
    }
    s.tp.free = nullptr;
    for (int i = N2K_TP_BUFFERS - 1; i >= 0; --i) {
        internalMsgType* m = &s.tp.msg[i].base;
        m->msg.data = s.tp.data[i];
        m->nmeaType = N2K_MSG_TRANSPORT;
        m->next = s.tp.free;
        s.tp.free = m;
    }
    s.recOut = s.recIn = nullptr;
    s.startFPTxQueue = s.endFPTxQueue = nullptr;
    s.fpRxInProgress = nullptr;
    s.startBamTxQue = s.endBamTxQue = nullptr;
    s.bamRxInProgress = s.cmTxInProgress = s.cmRxInProgress = nullptr;
    s.cmplxSeq = 0;
}

// Takes a buffer of a kind from its free list; the caller holds the pool's mutex.
internalMsgType* takeLocked(nmea2KStack& s, uint8_t kind)
{
    internalMsgType** head = nullptr;
    if (kind == N2K_MSG_SINGLE_FRAME)
        head = &s.sf.free;
    else if (kind == N2K_MSG_FAST_PACKET)
        head = &s.fp.free;
    else if (kind == N2K_MSG_TRANSPORT)
        head = &s.tp.free;
    // An unknown kind and an empty pool both give null. The pools never grow, so the caller has to
    // cope with running out.
    if (!head || !*head)
        return nullptr;
    internalMsgType* m = *head;
    *head = m->next;
    m->next = nullptr;
    // Only the header fields are reset. The payload still holds whatever its last user wrote, so a
    // sender must fill the bytes it counts in lengthUsed.
    m->msg.priority = 0;
    m->msg.msgId.pgn = 0;
    m->msg.sourceAddr = 0;
    m->msg.lengthUsed = 0;
    if (kind == N2K_MSG_FAST_PACKET)
        ++s.fp.count;
    return m;
}

// Pushes the buffer back on the free list of its own kind; the caller holds that pool's mutex. The
// buffer must be off every other list and be released once only, because next is overwritten and a
// second release would link the free list to itself.
void releaseLocked(nmea2KStack& s, internalMsgType* m)
{
    if (m->nmeaType == N2K_MSG_SINGLE_FRAME) {
        m->next = s.sf.free;
        s.sf.free = m;
    } else if (m->nmeaType == N2K_MSG_FAST_PACKET) {
        m->next = s.fp.free;
        s.fp.free = m;
        --s.fp.count;
    } else if (m->nmeaType == N2K_MSG_TRANSPORT) {
        m->next = s.tp.free;
        s.tp.free = m;
    }
}

// Null means the kind is not one of the three pools. Callers use that as their check for a bad
// kind before locking.
pthread_mutex_t* poolMutex(nmea2KStack& s, uint8_t kind)
{
    switch (kind) {
    case N2K_MSG_SINGLE_FRAME:
        return &s.sfMutex;
    case N2K_MSG_FAST_PACKET:
        return &s.fpMutex;
    case N2K_MSG_TRANSPORT:
        return &s.tpMutex;
    default:
        return nullptr;
    }
}

// State checks shared by every buffer request: 0 or the refusal code.
klvNmeaStatus mayTakeBuffer(klvN2KHandle handle)
{
    // The order decides which code the caller sees: library not ready, slot not open, claim still
    // running, then no usable address. The handle is range-checked before it indexes the array.
    if (!libInitialized)
        return N2K_ERR_NOT_INITIALISED;
    if (handle >= N2K_MAX_STACKS || !(stacks[handle].curState & N2K_STATE_OPEN))
        return N2K_ERR_NOT_OPEN;
    if (stacks[handle].curState & N2K_STATE_CLAIMING)
        return N2K_ERR_CLAIM_PENDING;
    if (stacks[handle].sa >= N2K_ADDR_NULL)
        return N2K_ERR_NO_ADDRESS;
    return N2K_OK;
}

// Orders reassemblies by PGN and then by source address. PGN 0x1F805 from address 0x23 gives
// 0x1F80523. For an addressed PGN the low byte is still the destination, so addressed and
// broadcast messages from one sender get different keys.
uint32_t fpKey(const internalMsgType* m)
{
    return ((m->msg.msgId.pgn & 0x1FFFF) << 8) | m->msg.sourceAddr;
}

// Walks with a pointer to the link itself, so removing the head needs no special case. The caller
// holds fpMutex; a message that is not on the list is left alone.
void unlinkFp(nmea2KStack& s, internalMsgType* m)
{
    for (internalMsgType** p = &s.fpRxInProgress; *p; p = &(*p)->next) {
        if (*p == m) {
            *p = m->next;
            m->next = nullptr;
            return;
        }
    }
}

// Keeps the in-progress list in ascending key order, which lets reassembleFastPacket stop its
// search at the first key that is not smaller. The caller holds fpMutex.
void insertFpSorted(nmea2KStack& s, internalMsgType* m)
{
    uint32_t key = fpKey(m);
    internalMsgType** p = &s.fpRxInProgress;
    while (*p && fpKey(*p) <= key)
        p = &(*p)->next;
    m->next = *p;
    *p = m;
}

void queueSingleFrame(nmea2KStack& s, const klvRawCanMsg& f)
{
    klvNmea2KMsg* msg = nullptr;
    // The request goes through the usual state checks, so single frames that arrive while the
    // address claim is running are not queued either.
    if (klvGetNmea2KTxMsgObject(s.handle, N2K_MSG_SINGLE_FRAME, &msg) != N2K_OK)
        return; // no buffer: the frame is lost
    // The 29-bit identifier holds the source in bits 0-7, the PGN in bits 8-24 and the priority in
    // bits 26-28. For 0x0DF80523 that is source 0x23, PGN 0x1F805 and priority 3. An addressed PGN
    // keeps its destination in the low byte.
    uint32_t id = f.msgID & 0x1FFFFFFF;
    msg->sourceAddr = static_cast<klvNad>(id & 0xFF);
    msg->msgId.pgn = (id >> 8) & 0x1FFFF;
    msg->priority = static_cast<uint8_t>((id >> 26) & 7);
    // The DLC is capped because it becomes the message length, and later code copies that many
    // bytes.
    msg->lengthUsed = f.dlc > 8 ? 8 : f.dlc;
    memcpy(msg->data, f.data, 8);
    // This cast works because msg is the first member of internalMsgType, so both pointers have
    // the same address. Moving that member would break every conversion of this kind.
    n2kQueueReceived(&s, reinterpret_cast<internalMsgType*>(msg));
}

// Serves the protocol PGNs in place and queues the rest for the application. pgn arrives with its
// destination byte already cleared, so it can be compared with the PGN constants; dest is either
// the global address or this node's own.
void routeSingleFrame(nmea2KStack& s, const klvRawCanMsg& f, uint32_t pgn, uint8_t dest)
{
    const klvNad sa = s.sa;
    const uint8_t dlc = f.dlc > 8 ? 8 : f.dlc;
    switch (pgn) {
    case PGN_ISO_REQUEST:
        // The requested PGN is sent low byte first, so 00 EE 00 asks for 0xEE00, the address
        // claim. The claim is answered here, and the request is still queued so the application
        // sees it too.
        if (dlc >= 3 && f.data[0] == 0x00 && f.data[1] == 0xEE && f.data[2] == 0x00)
            PerformAddressClaim(s.handle, nullptr, N2K_ADDR_GLOBAL, true);
        queueSingleFrame(s, f);
        return;
    case PGN_TP_DT:
        if (dest == N2K_ADDR_GLOBAL)
            BamTPDataReceived(&s, &f);
        else
            ConnectionTPDataReceived(&s, &f);
        return;
    case PGN_TP_CM:
        if (dest != N2K_ADDR_GLOBAL && dest == sa) {
            // The first data byte is the control code of the transport connection. Codes outside
            // this list are dropped, and no addressed connection frame reaches the application.
            switch (f.data[0]) {
            case 16:
                ProcessTPRtsReception(&s, &f);
                break;
            case 17:
                ProcessTPCtsReception(&s, &f);
                break;
            case 19:
                ProcessTPEomAckReception(&s, &f);
                break;
            case 255:
                ProcessTPConnAbortReception(&s, &f);
                break;
            default:
                break;
            }
            return;
        }
        // Global connection frames other than a broadcast announcement fall through and are queued
        // like ordinary messages.
        if (dest == N2K_ADDR_GLOBAL && f.data[0] == 32) {
            ProcessTPBamReception(&s, &f);
            return;
        }
        queueSingleFrame(s, f);
        return;
    case PGN_ACKNOWLEDGE:
        return;
    case PGN_ADDRESS_CLAIM:
        // Only a claim sent from this node's own address is a conflict. Claims from other
        // addresses are simply queued.
        if ((f.msgID & 0xFF) == sa)
            PerformAddressClaim(s.handle, &f, N2K_ADDR_GLOBAL, false);
        queueSingleFrame(s, f);
        return;
    default:
        queueSingleFrame(s, f);
        return;
    }
}

// Adds one frame to the message its PGN, destination and sender belong to. Frame 0 carries the
// total length and 6 data bytes, and later frames carry 7 each. A frame that arrives out of turn
// costs the whole message, since there is no way to ask for a repeat.
void reassembleFastPacket(nmea2KStack& s, const klvRawCanMsg& f)
{
    const uint32_t id = f.msgID & 0x1FFFFFFF;
    const uint32_t pgnWithDest = (id >> 8) & 0x1FFFF;
    const uint8_t source = static_cast<uint8_t>(id & 0xFF);
    const uint32_t key = (pgnWithDest << 8) | source;
    // The first byte packs a 5-bit frame counter below a 3-bit sequence number: 0x43 is frame 3 of
    // sequence 2. With counters 0 to 31 one sequence can carry at most 6 + 31 * 7 = 223 bytes.
    const uint8_t counter = f.data[0] & 0x1F;
    const uint8_t sequence = f.data[0] >> 5;
    internalMsgType* complete = nullptr;
    {
        // The tick walks this list and decrements its timeouts from the timer callback, so
        // finding, changing and unlinking an entry must happen under one hold of the mutex.
        Lock lock(s.fpMutex);
        internalMsgType* entry = s.fpRxInProgress;
        while (entry && fpKey(entry) < key)
            entry = entry->next;
        // The search stops at the first key not below the wanted one, which may belong to another
        // message, so equality still has to be checked.
        if (entry && fpKey(entry) != key)
            entry = nullptr;
        auto* fp = reinterpret_cast<nmea2KFPMsgInt*>(entry);
        if (entry && counter != 0) {
            if (sequence != fp->sequence)
                return; // a frame of another sequence: ignored
            const int received = entry->msg.lengthUsed;
            // Derives the next counter from the bytes already stored: 6 bytes expect frame 1, 13
            // expect frame 2, 20 expect frame 3. A repeated frame fails this test too. After a
            // drop, the remaining frames find no entry and are ignored until the next frame 0.
            if (counter != (received - 6) / 7 + 1) {
                unlinkFp(s, entry); // lost or out-of-order frame: the message is dropped
                releaseLocked(s, entry);
                return;
            }
            // The last frame may be padded, so only the missing bytes are taken. With 10 bytes
            // expected and 6 stored, frame 1 adds 4.
            const int n = std::min(7, fp->bytesExpected - received);
            if (n > 0) {
                memcpy(entry->msg.data + received, f.data + 1, static_cast<size_t>(n));
                entry->msg.lengthUsed = static_cast<uint16_t>(received + n);
            }
            if (entry->msg.lengthUsed >= fp->bytesExpected) {
                unlinkFp(s, entry);
                complete = entry;
            } else {
                // Each accepted frame renews the full timeout, so the limit applies to the gap
                // between frames and not to the whole message.
                fp->timeout = kFpTimeoutTicks;
            }
        } else if (entry) {
            // A new first frame restarts the reassembly in the same buffer.
            if (f.data[1] > N2K_FP_MAX_BYTES) {
                unlinkFp(s, entry);
                releaseLocked(s, entry);
                return;
            }
            fp->sequence = sequence;
            fp->bytesExpected = f.data[1];
            entry->msg.priority = static_cast<uint8_t>((id >> 26) & 7);
            const int n = std::min(6, static_cast<int>(fp->bytesExpected));
            memcpy(entry->msg.data, f.data + 2, static_cast<size_t>(n));
            entry->msg.lengthUsed = static_cast<uint16_t>(n);
            // A message of 6 bytes or fewer, even an empty one, is already complete with its first
            // frame and must leave the list now, because no later frame will finish it.
            if (entry->msg.lengthUsed >= fp->bytesExpected) {
                unlinkFp(s, entry);
                complete = entry;
            } else {
                fp->timeout = kFpTimeoutTicks;
            }
        } else {
            // Without an entry, only a first frame with a length that fits the buffer can start a
            // message.
            if (counter != 0 || f.data[1] > N2K_FP_MAX_BYTES)
                return;
            // The checks and the take are done separately here because fpMutex is already held.
            // klvGetNmea2KTxMsgObject would lock the same non-recursive mutex again and hang.
            if (mayTakeBuffer(s.handle) != N2K_OK)
                return;
            internalMsgType* m = takeLocked(s, N2K_MSG_FAST_PACKET);
            if (!m)
                return; // no buffer: the message is lost
            auto* nfp = reinterpret_cast<nmea2KFPMsgInt*>(m);
            m->msg.sourceAddr = source;
            m->msg.msgId.pgn = pgnWithDest;
            m->msg.priority = static_cast<uint8_t>((id >> 26) & 7);
            nfp->sequence = sequence;
            nfp->bytesExpected = f.data[1];
            const int n = std::min(6, static_cast<int>(nfp->bytesExpected));
            memcpy(m->msg.data, f.data + 2, static_cast<size_t>(n));
            m->msg.lengthUsed = static_cast<uint16_t>(n);
            if (m->msg.lengthUsed >= nfp->bytesExpected) {
                // A message completed by its first frame never goes on the in-progress list, so
                // there is nothing to unlink.
                complete = m;
            } else {
                nfp->timeout = kFpTimeoutTicks;
                insertFpSorted(s, m);
            }
        }
    }
    // The mutex has been released by now. A finished message is off the in-progress list, so
    // neither the tick nor the timeout sweep can still reach it.
    if (!complete)
        return;
    // A group function that asks this node for its address claim triggers the claim, and the
    // message is still queued afterwards.
    if (n2kMessagePgn(&complete->msg) == PGN_GROUP_FUNCTION && ComplexAddressClaimRequestForMe(s.handle, &complete->msg))
        PerformAddressClaim(s.handle, nullptr, N2K_ADDR_GLOBAL, true);
    n2kQueueReceived(&s, complete);
}

// Decides whether a frame is wanted and how it is framed, using the definition table. Protocol
// PGNs go through the same lookup, so address claims, ISO requests and transport frames are
// handled only when the table lists them.
void routeFrame(nmea2KStack& s, const klvRawCanMsg& f)
{
    const uint32_t id = f.msgID & 0x1FFFFFFF;
    uint32_t pgn = (id >> 8) & 0x1FFFF;
    uint8_t dest = N2K_ADDR_GLOBAL;
    // In an addressed PGN the low byte is the destination. 0xEA23 becomes PGN 0xEA00 for address
    // 0x23; without clearing that byte the table lookup would fail.
    if (n2kIsPdu1(pgn)) {
        dest = static_cast<uint8_t>(pgn & 0xFF);
        pgn &= ~0xFFu;
    }
    n2kMessageDef* def = findMsgDef(s.handle, pgn);
    if (!def)
        return;
    const bool claiming = (s.curState & N2K_STATE_CLAIMING) != 0;
    // While a claim is running the node has no settled address, so only global frames are
    // accepted.
    if (!(dest == N2K_ADDR_GLOBAL || (!claiming && dest == s.sa)))
        return;
    // The defined length picks the framing, not the frame's DLC, because each frame of a fast
    // packet has the size of an ordinary one. A wrong msgLength in the table would make the first
    // byte be read as the wrong thing.
    if (def->msgLength <= 8)
        routeSingleFrame(s, f, pgn, dest);
    else
        reassembleFastPacket(s, f);
}

// Runs from klvProcessNmea2KMessages and returns to the pool the entries that the tick has counted
// down to zero. Without it, senders that stop halfway would slowly use up the fast-packet buffers.
void dropTimedOutReassemblies(nmea2KStack& s)
{
    Lock lock(s.fpMutex);
    internalMsgType** p = &s.fpRxInProgress;
    while (*p) {
        internalMsgType* m = *p;
        // After a removal p stays where it is, since its link already points at the next entry. It
        // moves on only past entries that are kept.
        if (reinterpret_cast<nmea2KFPMsgInt*>(m)->timeout == 0) {
            *p = m->next;
            m->next = nullptr;
            releaseLocked(s, m);
        } else {
            p = &m->next;
        }
    }
}

// Clears the whole field first and copies at most size - 1 characters, so the text always ends in
// a zero byte and no old characters remain. Longer text is cut, and null gives an empty field.
void copyText(char* field, size_t size, const char* text)
{
    memset(field, 0, size);
    if (text)
        strncpy(field, text, size - 1);
}

// Frees what nmea2000_set_usedMessagesDef gave a definition table; the table
// itself belongs to the caller. Cleared entries are skipped, so a table shared
// by two instances is freed once.
void freeDefinitionState(n2kMessageDef* defs)
{
    if (!defs)
        return;
    for (n2kMessageDef* d = defs; d->pgn != 0; ++d) {
        if (n2kMessage* st = d->state) {
            for (rcvCallBackNode* n = st->rcvCallBackHead; n;) {
                // The successor is saved before the node is freed, because n->next may not be read
                // afterwards.
                rcvCallBackNode* next = n->next;
                free(n);
                n = next;
            }
            pthread_mutex_destroy(&st->rcvCallBackMutex);
            delete st;
        }
        free(d->pRxSignals);
        free(d->pTxSignals);
        d->state = nullptr;
        d->pRxSignals = nullptr;
        d->pTxSignals = nullptr;
    }
}

} // namespace

// Stops the timer, closes the open slots and returns each record to its initial state, so
// klvInitNmea2K can start again. Definition tables are walked here, so their owner must keep them
// alive until this has returned.
void n2kResetStack()
{
    Lock lock(g_initMutex);
    const bool wasInitialized = libInitialized;
    // Cleared before anything is torn down, so a tick that starts from now on returns at once.
    libInitialized = false;
    // The timer first: its tick walks every instance.
    if (g_timerDev && timer_driver) {
        timer_driver->stop(g_timerDev);
        timer_driver->close(g_timerDev); // joins the timer's thread, if it has one
    }
    free(g_timerDev);
    free(g_clockDev);
    g_timerDev = nullptr;
    g_clockDev = nullptr;
    for (nmea2KStack& s : stacks) {
        if (s.curState & N2K_STATE_OPEN) {
            n2k_fpTxQueueStop(&s);
            can_dev_close(s.can_dev);
            if (nvm_driver && s.nvm_dev)
                nvm_driver->close(s.nvm_dev);
        }
        free(s.can_dev);
        free(s.nvm_dev);
        freeDefinitionState(s.usedMessagesDef);
        // The mutexes exist only if klvInitNmea2K ran initSlot, and destroying one that was never
        // initialised is undefined.
        if (wasInitialized) {
            pthread_mutex_destroy(&s.acMutex);
            pthread_mutex_destroy(&s.sfMutex);
            pthread_mutex_destroy(&s.fpMutex);
            pthread_mutex_destroy(&s.tpMutex);
            pthread_mutex_destroy(&s.fpTxQueueMutex);
        }
        // Back to the all-zero record of static storage.
        s.~nmea2KStack();
        // Rebuilt in place, so the array and its addresses stay the same. The free lists are empty
        // until klvInitNmea2K runs initSlot again.
        new (&s) nmea2KStack();
    }
    can_driver = nullptr;
    clock_driver = nullptr;
    timer_driver = nullptr;
    nvm_driver = nullptr;
    nvm_file_forget();
    clock_manual_set(0);
}

nmea2KStack* n2kOpenStack(klvN2KHandle handle)
{
    if (!libInitialized || handle >= N2K_MAX_STACKS || !(stacks[handle].curState & N2K_STATE_OPEN))
        return nullptr;
    return &stacks[handle];
}

uint32_t n2kMessagePgn(const klvNmea2KMsg* msg)
{
    uint32_t pgn = msg->msgId.pgn & 0x1FFFF;
    if (n2kIsPdu1(pgn))
        pgn &= ~0xFFu;
    return pgn;
}

// The 32-bit microsecond value wraps after about 71 minutes, so compare times by unsigned
// subtraction. Without a driver the result is 0.
uint32_t n2kClockUs()
{
    return clock_driver ? clock_driver->read(g_clockDev) : 0;
}

// Builds the 29-bit identifier, the reverse of the split in queueSingleFrame. PGN 0x1F805 with
// priority 3 from 0x23 becomes 0x0DF80523. The masks keep an oversized PGN or priority from
// spilling into other fields.
uint32_t n2kFrameId(uint32_t pgn, uint8_t priority, klvNad sa)
{
    return (((pgn & 0x1FFFF) | (static_cast<uint32_t>(priority & 7) << 18)) << 8) | sa;
}

klvNmeaStatus n2kWriteFrame(nmea2KStack* s, klvRawCanMsg* frame)
{
    frame->msgType = KLV_RAW_MSG_TYPE;
    return can_dev_write(s->can_dev, frame) == 0 ? N2K_OK : N2K_ERR_CAN_WRITE;
}

// Appends at recIn and hands out from recOut, which keeps arrival order. The list takes over the
// buffer until klvGetNextNmea2KMessage removes it.
void n2kQueueReceived(nmea2KStack* s, internalMsgType* m)
{
    m->next = nullptr;
    if (s->recIn)
        s->recIn->next = m;
    else
        s->recOut = m;
    s->recIn = m;
}

// Takes the pool's mutex itself, so a caller that already holds it must use n2kReleaseLocked
// instead. Null arguments and unknown kinds are ignored.
void n2kFreeBuffer(nmea2KStack* s, internalMsgType* m)
{
    if (!s || !m)
        return;
    pthread_mutex_t* mutex = poolMutex(*s, m->nmeaType);
    if (!mutex)
        return;
    Lock lock(*mutex);
    releaseLocked(*s, m);
}

void n2kReleaseLocked(nmea2KStack* s, internalMsgType* m)
{
    if (s && m)
        releaseLocked(*s, m);
}

// For callers that already hold the pool's mutex. It applies the same state checks as
// klvGetNmea2KTxMsgObject, but each refusal comes back as null without a reason.
internalMsgType* n2kTakeLocked(nmea2KStack* s, uint8_t kind)
{
    if (!s || mayTakeBuffer(s->handle) != N2K_OK)
        return nullptr;
    return takeLocked(*s, kind);
}

// Addresses above 253 cannot be used as a sender's own address: 254 stands for no address and 255
// for everyone.
bool n2kCannotSend(const nmea2KStack* s)
{
    return (s->curState & N2K_STATE_CLAIMING) || s->sa > 253;
}

extern "C" {

// Safe to call repeatedly: once it has succeeded, later calls return N2K_OK and change nothing. An
// unknown driver name is only reported, and set-up goes on with the driver named in the message.
klvNmeaStatus klvInitNmea2K(void)
{
    Lock lock(g_initMutex);
    if (libInitialized)
        return N2K_OK;
    if (can_driver_init() != 0)
        fprintf(stderr, "ERROR, n2kstack: unknown CAN driver in CORVANE_N2K_CAN, using %s\n", can_driver->name);
    nvm_driver_init();
    if (clock_driver_init() != 0)
        fprintf(stderr, "ERROR, n2kstack: unknown clock driver in CORVANE_N2K_CLOCK, using %s\n", clock_driver->name);
    if (timer_driver_init() != 0)
        fprintf(stderr, "ERROR, n2kstack: unknown timer driver in CORVANE_N2K_TIMER, using %s\n", timer_driver->name);
    g_clockDev = static_cast<clock_dev_t*>(calloc(1, sizeof(clock_dev_t)));
    g_timerDev = static_cast<timer_dev_t*>(calloc(1, sizeof(timer_dev_t)));
    // Either allocation may have failed, and free accepts null, so both are released.
    // libInitialized stays false and the call can be repeated.
    if (!g_clockDev || !g_timerDev) {
        free(g_clockDev);
        free(g_timerDev);
        g_clockDev = nullptr;
        g_timerDev = nullptr;
        return N2K_ERR_NO_MEMORY;
    }
    for (uint8_t i = 0; i < N2K_MAX_STACKS; ++i)
        initSlot(stacks[i], i);
    // The slots are prepared before the timer starts. A failure here does not fail the set-up, but
    // without the tick no timeout runs down and no periodic PGN is sent.
    if (timer_driver->open(g_timerDev, 10) == 0) {
        timer_driver->set_callback(g_timerDev, klvUpdateNmea2KTimers);
        timer_driver->start(g_timerDev);
    } else {
        fprintf(stderr, "ERROR, n2kstack: cannot start the 10 ms timer\n");
    }
    // Set last, so ticks that fire earlier return without touching the slots.
    libInitialized = true;
    return N2K_OK;
}

// Takes the lowest free slot, opens its CAN and NVM devices and leaves it in the claiming state.
// The handle returned is the slot index. On success the slot owns both device records, and
// n2kResetStack frees them.
klvNmeaStatus klvOpenNmea2K(const char* canPort, klvNad startAddress, klvNmea2KName* name, klvN2KHandle* pHandle)
{
    if (!libInitialized)
        return N2K_ERR_NOT_INITIALISED;
    Lock lock(g_initMutex);
    auto* can = static_cast<can_dev_t*>(calloc(1, sizeof(can_dev_t)));
    auto* nvm = static_cast<nvm_dev_t*>(calloc(1, sizeof(nvm_dev_t)));
    int slot = -1;
    // The search ends as soon as slot is set. If it stays -1 all slots are in use, which is
    // reported with the same code as a failed allocation.
    for (int i = 0; i < N2K_MAX_STACKS && slot < 0; ++i)
        if (!(stacks[i].curState & N2K_STATE_OPEN))
            slot = i;
    klvNmeaStatus rc = N2K_OK;
    if (!can || !nvm || slot < 0)
        rc = N2K_ERR_NO_MEMORY;
    else if (startAddress > 250 || !name || !pHandle)
        rc = N2K_ERR_BAD_ARG;
    if (rc != N2K_OK) {
        free(can);
        free(nvm);
        return rc;
    }
    int canRc = can_dev_open(can, canPort, 0);
    if (canRc != 0) {
        free(can);
        free(nvm);
        return static_cast<klvNmeaStatus>(canRc);
    }
    can_dev_set_configuration(can, CanBaudRate_250K);
    if (nvm_driver && nvm_driver->open(nvm, static_cast<uint8_t>(slot)) != 0) {
        can_dev_close(can);
        free(can);
        free(nvm);
        return N2K_ERR_TX;
    }
    nmea2KStack& s = stacks[slot];
    s.handle = static_cast<uint8_t>(slot);
    s.can_dev = can;
    s.nvm_dev = nvm;
    s.sa = startAddress;
    s.saStart = startAddress;
    s.acState = 0;
    s.acTimer = 0;
    s.acWrapped = false;
    s.allNvmReadCurrentAddress = 0;
    s.allNvmReadInProgress = false;
    s.lastNVMReadPktSentDate = 0;
    s.fpTimer = 0;
    s.pgnListSeq = s.prodInfoSeq = s.pgnTransmitPGNSeq = 0;
    s.timeTrigger = false;
    s.activeAutoSend = false;
    s.periodicCallback = nullptr;
    memcpy(s.name.klvADNameChunks, name->klvADNameChunks, 8);
    // Keeps the low 21 bits of the NAME, which hold the device's identity number, so devices with
    // different numbers get different seeds.
    s.acSeed = static_cast<uint32_t>(name->value & 0x1FFFFF);
    if (n2k_fpTxQueueInit(&s) != 0) {
        can_dev_close(can);
        free(can);
        free(nvm);
        return N2K_ERR_NO_MEMORY;
    }
    // Written after the rest of the record. The tick skips slots without the open bit, so setting
    // it sooner would let it work on half-filled fields. The claiming bit blocks buffers and
    // sending until the claim is settled.
    s.curState = N2K_STATE_OPEN | N2K_STATE_CLAIMING;
    *pHandle = static_cast<klvN2KHandle>(slot);
    return N2K_OK;
}

klvNad klvCurrentNmea2KNad(klvN2KHandle handle)
{
    nmea2KStack* s = n2kOpenStack(handle);
    if (!s)
        return N2K_ADDR_NULL;
    // A running claim is reported as the global address and a slot that is not open as the null
    // address, so a caller can tell the two apart.
    if (s->curState & N2K_STATE_CLAIMING)
        return N2K_ADDR_GLOBAL;
    return s->sa;
}

klvNad klvGetNad(klvN2KHandle handle) { return klvCurrentNmea2KNad(handle); }

// On success the caller owns the buffer and must hand it to a send call or to
// klvFreeNmea2KRxMsgObject; otherwise the pool shrinks by one. msgSize is one of the N2K_MSG_
// kinds, not a byte count.
klvNmeaStatus klvGetNmea2KTxMsgObject(klvN2KHandle handle, uint8_t msgSize, klvNmea2KMsg** msg)
{
    klvNmeaStatus rc = mayTakeBuffer(handle);
    if (rc != N2K_OK)
        return rc;
    nmea2KStack& s = stacks[handle];
    pthread_mutex_t* mutex = poolMutex(s, msgSize);
    if (!mutex || !msg)
        return N2K_ERR_BAD_ARG;
    Lock lock(*mutex);
    internalMsgType* m = takeLocked(s, msgSize);
    if (!m)
        return N2K_ERR_NO_BUFFER;
    *msg = &m->msg;
    return N2K_OK;
}

// Returns the buffer to the pool it came from and clears the caller's pointer, so a second call
// with the same variable is refused instead of releasing the buffer twice.
klvNmeaStatus klvFreeNmea2KRxMsgObject(klvN2KHandle handle, klvNmea2KMsg** msg)
{
    if (handle >= N2K_MAX_STACKS || !msg || !*msg)
        return N2K_ERR_BAD_ARG;
    auto* m = reinterpret_cast<internalMsgType*>(*msg);
    if (m->nmeaType < N2K_MSG_SINGLE_FRAME || m->nmeaType > N2K_MSG_TRANSPORT)
        return N2K_ERR_BAD_ARG;
    n2kFreeBuffer(&stacks[handle], m);
    *msg = nullptr;
    return N2K_OK;
}

uint8_t klvMessageType(klvNmea2KMsg* msg)
{
    if (!msg)
        return 0;
    uint8_t kind = reinterpret_cast<internalMsgType*>(msg)->nmeaType;
    return kind >= N2K_MSG_SINGLE_FRAME && kind <= N2K_MSG_TRANSPORT ? kind : 0;
}

// Removes the oldest received message and passes its buffer to the caller, who releases it with
// klvFreeNmea2KRxMsgObject.
klvNmeaStatus klvGetNextNmea2KMessage(klvN2KHandle handle, klvNmea2KMsg** msg)
{
    if (!libInitialized)
        return N2K_ERR_NOT_INITIALISED;
    nmea2KStack* s = n2kOpenStack(handle);
    if (!s)
        return N2K_ERR_NOT_OPEN;
    if (!s->recOut)
        return N2K_ERR_RX_EMPTY;
    internalMsgType* m = s->recOut;
    s->recOut = m->next;
    // When the list runs empty, recIn has to be cleared too. Otherwise n2kQueueReceived would
    // append the next message to a buffer that has already left the list.
    if (!s->recOut)
        s->recIn = nullptr;
    m->next = nullptr;
    if (msg)
        *msg = &m->msg;
    return N2K_OK;
}

// Takes over the buffer once the first check has passed: the caller's pointer is cleared and the
// buffer goes back to its pool whether or not the write succeeds.
klvNmeaStatus klvSendNmea2KSingleFrame(klvN2KHandle handle, klvNmea2KMsg** msg)
{
    if (!msg || !*msg || handle >= N2K_MAX_STACKS)
        return N2K_ERR_BAD_ARG;
    nmea2KStack& s = stacks[handle];
    auto* m = reinterpret_cast<internalMsgType*>(*msg);
    *msg = nullptr;
    if (m->nmeaType != N2K_MSG_SINGLE_FRAME) {
        n2kFreeBuffer(&s, m);
        return N2K_ERR_BAD_ARG;
    }
    klvNmeaStatus rc = N2K_OK;
    // While the node may not send, the message is discarded and the result is still N2K_OK, so
    // that code does not prove that a frame went out.
    if (!n2kCannotSend(&s)) {
        klvRawCanMsg frame;
        memset(&frame, 0, sizeof(frame));
        frame.msgID = n2kFrameId(m->msg.msgId.pgn, m->msg.priority, s.sa);
        frame.dlc = static_cast<uint8_t>(std::min<uint16_t>(m->msg.lengthUsed, 8));
        memcpy(frame.data, m->msg.data, 8);
        rc = n2kWriteFrame(&s, &frame);
    }
    n2kFreeBuffer(&s, m);
    return rc;
}

// Stamps the sequence number and puts the message on the transmit queue. N2K_OK means queued, not
// sent. The caller's pointer is cleared, and the buffer must not be touched afterwards.
klvNmeaStatus klvSendNmea2KFastPacket(klvN2KHandle handle, klvNmea2KMsg** msg, uint8_t* sequence)
{
    if (!msg || !*msg || handle >= N2K_MAX_STACKS)
        return N2K_ERR_BAD_ARG;
    nmea2KStack& s = stacks[handle];
    auto* m = reinterpret_cast<internalMsgType*>(*msg);
    *msg = nullptr;
    if (m->nmeaType != N2K_MSG_FAST_PACKET || !sequence) {
        n2kFreeBuffer(&s, m);
        return N2K_ERR_BAD_ARG;
    }
    // Uses the counter's low three bits and then advances it: 9 gives sequence 1 and leaves 10.
    // The 8-bit counter wraps from 255 to 0 without a jump, since 256 is a multiple of 8.
    reinterpret_cast<nmea2KFPMsgInt*>(m)->sequence = static_cast<uint8_t>((*sequence)++ & 7);
    n2k_pushMsgOnFpTxQueue(&s, m);
    return N2K_OK;
}

// Does one round of work for a slot: at most one frame is read, then the claim, the timeout sweep
// and the transport transfers each get a turn. It has to be called often enough to keep up with
// the bus, and also when no frames arrive.
void klvProcessNmea2KMessages(klvN2KHandle handle)
{
    nmea2KStack* s = n2kOpenStack(handle);
    if (!s)
        return;
    klvRawCanMsg frame;
    memset(&frame, 0, sizeof(frame));
    if (can_dev_read(s->can_dev, &frame) == 0)
        routeFrame(*s, frame);
    PerformAddressClaim(handle, nullptr, N2K_ADDR_GLOBAL, false);
    dropTimedOutReassemblies(*s);
    TransmitNextBroadcastTP(s);
    ClearIncompleteBroadcastTP(s);
    PerformTPConnectionUpdate(s);
    ClearIncompleteTxConnectionTP(s);
    ClearIncompleteRxConnectionTP(s);
}

// The timer driver's callback, run every 10 ms. It lowers the counters and leaves removal of
// expired reassemblies to klvProcessNmea2KMessages.
void klvUpdateNmea2KTimers(void)
{
    if (!libInitialized)
        return;
    for (uint8_t h = 0; h < N2K_MAX_STACKS; ++h) {
        nmea2KStack& s = stacks[h];
        if (!(s.curState & N2K_STATE_OPEN))
            continue;
        {
            // Locked in a block of its own, because the periodic send below may need a fast-packet
            // buffer and would lock fpMutex again.
            Lock lock(s.fpMutex);
            if (s.fpTimer)
                --s.fpTimer;
            for (internalMsgType* m = s.fpRxInProgress; m; m = m->next) {
                auto* fp = reinterpret_cast<nmea2KFPMsgInt*>(m);
                if (fp->timeout)
                    --fp->timeout;
            }
        }
        {
            Lock lock(s.acMutex);
            if (s.acTimer)
                --s.acTimer;
        }
        n2kTpTimerTick(&s);
        TransmitReceiveTimeoutPeriodicN2K(h);
    }
}

// ---- definition table ----

void nmea2000_set_usedMessagesDef(klvN2KHandle handle, n2kMessageDef* msgDefs)
{
    if (handle >= N2K_MAX_STACKS)
        return;
    nmea2KStack& s = stacks[handle];
    s.usedMessagesDef = msgDefs;
    if (!msgDefs)
        return;
    for (n2kMessageDef* d = msgDefs; d->pgn != 0; ++d) {
        auto* state = new (std::nothrow) n2kMessage();
        // A zero length still allocates one byte, because calloc may return null for size zero and
        // that would look like a failure.
        const size_t size = d->msgLength ? d->msgLength : 1;
        auto* rx = static_cast<uint8_t*>(calloc(1, size));
        auto* tx = static_cast<uint8_t*>(calloc(1, size));
        if (!state || !rx || !tx || pthread_mutex_init(&state->rcvCallBackMutex, nullptr) != 0) {
            delete state;
            free(rx);
            free(tx);
            // The entry remains in the table with null pointers, and the functions that use the
            // state or buffers check for that. The remaining definitions are still set up.
            d->state = nullptr;
            d->pRxSignals = nullptr;
            d->pTxSignals = nullptr;
            fprintf(stderr, "ERROR, n2kstack: no memory for the definition of PGN %u\n", d->pgn);
            continue;
        }
        d->state = state;
        d->pRxSignals = rx;
        d->pTxSignals = tx;
        // The NVM pointers refer to the entry's own buffers, not to copies, so what ReceivePGN
        // stores can be read through them directly.
        if (d->msgLength == 8) {
            if (d->pgn == PGN_NVM_READ_REQUEST)
                s.pNvmReadRequest = rx;
            else if (d->pgn == PGN_NVM_WRITE_REQUEST)
                s.pNvmWriteRequest = rx;
            else if (d->pgn == PGN_NVM_READ_REPLY)
                s.pNvmReadReply = tx;
            else if (d->pgn == PGN_NVM_WRITE_REPLY)
                s.pNvmWriteReply = tx;
        }
    }
}

// Linear search in which the first match wins. PGN 0 marks the end of the table and so can never
// be found. Addressed PGNs must be listed with a zero low byte, since routeFrame clears the
// destination first.
n2kMessageDef* findMsgDef(klvN2KHandle handle, uint32_t pgn)
{
    if (handle >= N2K_MAX_STACKS)
        return nullptr;
    n2kMessageDef* d = stacks[handle].usedMessagesDef;
    if (!d || pgn == 0)
        return nullptr;
    for (; d->pgn != 0; ++d)
        if (d->pgn == pgn)
            return d;
    return nullptr;
}

int16_t IndexInN2kMessages(klvN2KHandle handle, uint32_t pgn)
{
    n2kMessageDef* d = findMsgDef(handle, pgn);
    return d ? static_cast<int16_t>(d - stacks[handle].usedMessagesDef) : -1;
}

// idx is not compared with the table's length; the caller has to stop at the entry with PGN 0.
n2kMessageDef* n2k_get_messageDef(klvN2KHandle handle, uint8_t idx)
{
    if (handle >= N2K_MAX_STACKS || !stacks[handle].usedMessagesDef)
        return nullptr;
    return &stacks[handle].usedMessagesDef[idx];
}

// A callback is appended at the tail, so the list keeps registration order, and registering twice
// makes two nodes. A null cb removes instead: every node whose argument equals arg goes, whichever
// function it holds.
bool nmea2000_set_rcvCallBack(klvN2KHandle handle, uint32_t pgn, PGN_RCV_FUNCPTR cb, void* arg)
{
    n2kMessageDef* d = findMsgDef(handle, pgn);
    if (!d || !d->state)
        return false;
    n2kMessage* st = d->state;
    Lock lock(st->rcvCallBackMutex);
    if (cb) {
        auto* node = static_cast<rcvCallBackNode*>(malloc(sizeof(rcvCallBackNode)));
        if (!node)
            return true;
        node->rcvCallBack = cb;
        node->rcvCallBackArg = arg;
        node->next = nullptr;
        rcvCallBackNode** p = &st->rcvCallBackHead;
        while (*p)
            p = &(*p)->next;
        *p = node;
    } else {
        rcvCallBackNode** p = &st->rcvCallBackHead;
        while (*p) {
            if ((*p)->rcvCallBackArg == arg) {
                rcvCallBackNode* gone = *p;
                *p = gone->next;
                free(gone);
            } else {
                p = &(*p)->next;
            }
        }
    }
    return true;
}

// Copies the definition's transmit buffer into a pool buffer and sends it as a single frame or
// fast packet. All fast packets sent here share one sequence counter per slot.
int TransmitPGN(klvN2KHandle handle, uint32_t thisPgn, uint8_t msgLength, uint8_t msgPriority, uint8_t destAdd,
                n2kMessageDef* msgDef)
{
    if (!msgDef || !msgDef->pTxSignals || msgDef->msgLength > N2K_FP_MAX_BYTES)
        return N2K_ERR_TX;
    // Framing follows the defined length, not msgLength. Sending 5 bytes of a 20-byte definition
    // is still a fast packet, matching how routeFrame reads such a PGN.
    const uint8_t kind = msgDef->msgLength <= 8 ? N2K_MSG_SINGLE_FRAME : N2K_MSG_FAST_PACKET;
    klvNmea2KMsg* msg = nullptr;
    if (klvGetNmea2KTxMsgObject(handle, kind, &msg) != N2K_OK)
        return N2K_ERR_TX;
    msg->priority = msgPriority;
    msg->msgId.pgn = thisPgn & 0x1FFFF;
    // Only addressed PGNs have room for a destination. For the others the low byte is part of the
    // PGN itself, so destAdd is ignored.
    if (n2kIsPdu1(msg->msgId.pgn))
        msg->msgId.b.ps = destAdd;
    // Never copies more than the definition's buffer holds, even if the caller asks for more.
    const uint8_t len = std::min(msgLength, msgDef->msgLength);
    memcpy(msg->data, msgDef->pTxSignals, len);
    msg->lengthUsed = len;
    if (kind == N2K_MSG_SINGLE_FRAME)
        return klvSendNmea2KSingleFrame(handle, &msg);
    return klvSendNmea2KFastPacket(handle, &msg, &stacks[handle].pgnTransmitPGNSeq);
}

// ---- product and configuration information ----

#define N2K_SCALAR_ACCESSORS(field, type)                                                                          \
    void nmea2000_set_##field(klvN2KHandle handle, type v)                                                         \
    {                                                                                                              \
        if (handle < N2K_MAX_STACKS)                                                                               \
            stacks[handle].field = v;                                                                              \
    }                                                                                                              \
    type nmea2000_get_##field(klvN2KHandle handle) { return handle < N2K_MAX_STACKS ? stacks[handle].field : 0; }

// The getter returns a pointer into the slot's record, so the text changes with the next set call.
// A handle out of range gives null.
#define N2K_TEXT_ACCESSORS(field)                                                                                  \
    void nmea2000_set_##field(klvN2KHandle handle, const char* text)                                               \
    {                                                                                                              \
        if (handle < N2K_MAX_STACKS)                                                                               \
            copyText(stacks[handle].field, sizeof(stacks[handle].field), text);                                    \
    }                                                                                                              \
    const char* nmea2000_get_##field(klvN2KHandle handle)                                                          \
    {                                                                                                              \
        return handle < N2K_MAX_STACKS ? stacks[handle].field : nullptr;                                           \
    }

// Each line expands to a setter and a getter named after the field, here nmea2000_set_productCode
// and nmea2000_get_productCode. Setters ignore a handle out of range, and scalar getters then
// return 0.
N2K_SCALAR_ACCESSORS(productCode, uint8_t)
N2K_SCALAR_ACCESSORS(databaseVersion, uint16_t)
N2K_SCALAR_ACCESSORS(certifLevel, uint8_t)
N2K_SCALAR_ACCESSORS(loadEqui, uint16_t)
N2K_TEXT_ACCESSORS(modelId)
N2K_TEXT_ACCESSORS(manufacturerSoftwareVersion)
N2K_TEXT_ACCESSORS(manufacturerModelVersion)
N2K_TEXT_ACCESSORS(manufacturerModelSerialCode)
N2K_TEXT_ACCESSORS(installationDescription1)
N2K_TEXT_ACCESSORS(installationDescription2)
N2K_TEXT_ACCESSORS(manufacturerInfo)

// ---- periodic machinery ----

bool nmea2000_set_cycleTime(klvN2KHandle handle, uint32_t pgn, uint32_t delayMs)
{
    n2kMessageDef* d = findMsgDef(handle, pgn);
    if (!d)
        return false;
    // The field has 16 bits, so the longest cycle is 65535 ms. The values N2K_CYCLE_ON_DEMAND and
    // N2K_CYCLE_RX_ONLY switch periodic sending off for this PGN.
    d->cycleTime = static_cast<uint16_t>(delayMs);
    return true;
}

bool SignalsReadyToSend(klvN2KHandle handle, uint32_t thisPgn, bool ready)
{
    n2kMessageDef* d = findMsgDef(handle, thisPgn);
    if (!d || !d->state)
        return false;
    if (ready) {
        d->state->flags |= N2K_FLAG_READY_TO_TRANSMIT;
        // Lets the tick skip the table until some PGN has been marked ready. Withdrawing one PGN
        // leaves it set, as others may still be ready.
        stacks[handle].activeAutoSend = true;
    } else {
        d->state->flags &= static_cast<uint8_t>(~N2K_FLAG_READY_TO_TRANSMIT);
    }
    return true;
}

bool nmea2000_set_readyToSend(klvN2KHandle handle, uint32_t pgn) { return SignalsReadyToSend(handle, pgn, true); }

void nmea2000_set_periodicCallback(klvN2KHandle handle, PeriodicCallback cb)
{
    if (handle < N2K_MAX_STACKS)
        stacks[handle].periodicCallback = cb;
}

void nmea2000_set_timeTrigger(klvN2KHandle handle, bool v)
{
    if (handle < N2K_MAX_STACKS)
        stacks[handle].timeTrigger = v;
}

bool nmea2000_get_timeTrigger(klvN2KHandle handle)
{
    return handle < N2K_MAX_STACKS && stacks[handle].timeTrigger;
}

bool isReceivedSignalsValid(klvN2KHandle handle, uint32_t pgn)
{
    n2kMessageDef* d = findMsgDef(handle, pgn);
    return d && d->state && (d->state->flags & N2K_FLAG_RECEIVED);
}

bool isReceivedMessageInTimeOut(klvN2KHandle handle, uint32_t pgn)
{
    n2kMessageDef* d = findMsgDef(handle, pgn);
    return d && d->state && !(d->state->flags & N2K_FLAG_RECEIVED_TIMEOUT);
}

n2kMessageDef* ReceivePGN(klvN2KHandle handle, klvNmea2KMsg* canMsg, uint32_t pgn)
{
    n2kMessageDef* d = findMsgDef(handle, pgn);
    if (!d || !d->pRxSignals || !d->state || !canMsg)
        return nullptr;
    // Copies the shorter of the two lengths. After a short message the rest of the buffer keeps
    // the bytes of earlier messages.
    memcpy(d->pRxSignals, canMsg->data, std::min<size_t>(d->msgLength, canMsg->lengthUsed));
    d->state->flags |= N2K_FLAG_RECEIVED;
    return d;
}

// Called for each open slot on every tick. The application callback runs before the table is
// walked, so signals it updates can go out in the same tick.
void TransmitReceiveTimeoutPeriodicN2K(klvN2KHandle handle)
{
    if (handle >= N2K_MAX_STACKS)
        return;
    nmea2KStack& s = stacks[handle];
    // Loaded once into a local, so the pointer tested is the one called even if it is replaced
    // meanwhile.
    if (PeriodicCallback cb = s.periodicCallback.load())
        cb(handle);
    if (!s.activeAutoSend || !s.usedMessagesDef)
        return;
    const uint32_t now = n2kClockUs();
    for (n2kMessageDef* d = s.usedMessagesDef; d->pgn != 0; ++d) {
        if (d->cycleTime == N2K_CYCLE_ON_DEMAND || d->cycleTime == N2K_CYCLE_RX_ONLY || !d->state)
            continue;
        if (!(d->state->flags & N2K_FLAG_READY_TO_TRANSMIT))
            continue;
        // Unsigned subtraction stays right across the clock's wrap: from 0xFFFFFF00 to 0x00000100
        // is 512 us. A cycle of 100 ms is compared as 100000 us.
        if (now - d->state->lastSentDateUsec < static_cast<uint32_t>(d->cycleTime) * 1000u)
            continue;
        // Recorded before sending and whatever the result, so a failed send is retried a full
        // cycle later and not on the next tick.
        d->state->lastSentDateUsec = now;
        TransmitPGN(handle, d->pgn, d->msgLength, d->priority, N2K_ADDR_GLOBAL, d);
    }
}

// ---- sequence counters and NVM accessors ----

uint8_t* nmea2000_get_pgnListSeq(klvN2KHandle handle)
{
    return handle < N2K_MAX_STACKS ? &stacks[handle].pgnListSeq : nullptr;
}

uint8_t* nmea2000_get_prodInfoSeq(klvN2KHandle handle)
{
    return handle < N2K_MAX_STACKS ? &stacks[handle].prodInfoSeq : nullptr;
}

uint8_t* nmea2000_get_pgnTransmitPGNSeq(klvN2KHandle handle)
{
    return handle < N2K_MAX_STACKS ? &stacks[handle].pgnTransmitPGNSeq : nullptr;
}

// Returns the counter itself so the caller can advance it. Unlike the getters above, it requires
// the slot to be open.
uint8_t* klvComplexReqAckCmdSequence(klvN2KHandle handle)
{
    nmea2KStack* s = n2kOpenStack(handle);
    return s ? &s->cmplxSeq : nullptr;
}

struct nvm_dev* nmea2000_get_nvm_dev(klvN2KHandle handle)
{
    return handle < N2K_MAX_STACKS ? stacks[handle].nvm_dev : nullptr;
}

// The fallback is a zero of the field's own type, so a handle out of range gives null for the
// pointers, false for the flag and 0 for the numbers.
#define N2K_FIELD_GETTER(name, field, type)                                                                        \
    type nmea2000_get_##name(klvN2KHandle handle) { return handle < N2K_MAX_STACKS ? stacks[handle].field : decltype(stacks[0].field){}; }
#define N2K_FIELD_SETTER(name, field, type)                                                                        \
    void nmea2000_set_##name(klvN2KHandle handle, type v)                                                          \
    {                                                                                                              \
        if (handle < N2K_MAX_STACKS)                                                                               \
            stacks[handle].field = v;                                                                              \
    }

// These stay null until nmea2000_set_usedMessagesDef has met the matching PGN with a defined
// length of 8.
N2K_FIELD_GETTER(pNvmReadRequest, pNvmReadRequest, uint8_t*)
N2K_FIELD_GETTER(pNvmReadReply, pNvmReadReply, uint8_t*)
N2K_FIELD_GETTER(pNvmWriteRequest, pNvmWriteRequest, uint8_t*)
N2K_FIELD_GETTER(pNvmWriteReply, pNvmWriteReply, uint8_t*)
N2K_FIELD_GETTER(allNvmReadInProgress, allNvmReadInProgress, bool)
N2K_FIELD_SETTER(allNvmReadInProgress, allNvmReadInProgress, bool)
N2K_FIELD_GETTER(allNvmReadCurrentAddress, allNvmReadCurrentAddress, uint16_t)
N2K_FIELD_SETTER(allNvmReadCurrentAddress, allNvmReadCurrentAddress, uint16_t)
N2K_FIELD_GETTER(lastNVMReadPktSentDate, lastNVMReadPktSentDate, uint32_t)
N2K_FIELD_SETTER(lastNVMReadPktSentDate, lastNVMReadPktSentDate, uint32_t)

} // extern "C"
