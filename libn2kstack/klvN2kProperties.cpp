// Network-management responders: ISO request, PGN lists, product and
// configuration information, NACK, and the request/command/acknowledge group
// function with its request for address claim by NAME.
#include <algorithm>
#include <cstring>

#include "libn2kstack/klvN2kStack.h"
#include "libn2kstack/nvm_driver.h"

namespace {

// Status words of messages that went out by transport protocol; only written.
klvNmeaStatus txListState;
klvNmeaStatus rxListState;
klvNmeaStatus prodInfoState;

// Listed ahead of the application's own PGNs; these 9 entries and the selector byte take 28 bytes.
const uint32_t kTxListFixed[] = {PGN_ACKNOWLEDGE, PGN_ISO_REQUEST,    PGN_TP_DT,    PGN_TP_CM,      PGN_ADDRESS_CLAIM,
                                 PGN_GROUP_FUNCTION, PGN_PGN_LIST, PGN_PRODUCT_INFO, PGN_CONFIG_INFO};
const uint32_t kRxListFixed[] = {PGN_ACKNOWLEDGE, PGN_ISO_REQUEST,  PGN_TP_DT,
                                 PGN_TP_CM,       PGN_ADDRESS_CLAIM, PGN_GROUP_FUNCTION};

// Two 2-byte numbers, four 32-byte texts and two single bytes.
constexpr uint8_t kProductInfoLength = 134;
// Leaves room for 73 PGNs: 1 + 3 * 73 = 220, and one more would need 223.
constexpr int kMaxListBytes = 222;

enum GroupFunction : uint8_t { GF_REQUEST = 0, GF_COMMAND = 1, GF_ACKNOWLEDGE = 2 };

// Parameter error codes of the group function acknowledgement.
enum : uint8_t {
    PARAM_OK = 0,
    PARAM_INVALID_FIELD = 1,
    PARAM_OUT_OF_RANGE = 3,
    PARAM_ACCESS_DENIED = 4,
    PARAM_NOT_SUPPORTED = 5
};

// PGN error code for a request too short to be examined.
constexpr uint8_t PGN_ERR_REQUEST_NOT_SUPPORTED = 4;

// Least significant byte first: 14 F0 01 reads as 0x1F014. The caller must have checked that three
// bytes are present.
uint32_t readPgn(const uint8_t* p) { return p[0] | (p[1] << 8) | (uint32_t(p[2]) << 16); }

// Sends a built buffer as a fast packet with a sequence counter, or by transport protocol.
void sendBuilt(klvN2KHandle handle, klvNmea2KMsg* m, klvNad destination, uint8_t* sequence, klvNmeaStatus* state)
{
    if (klvMessageType(m) == N2K_MSG_TRANSPORT)
        klvSendNmea2KTransport(handle, &m, destination, state);
    else
        klvSendNmea2KFastPacket(handle, &m, sequence);
}

// Product text of 32 bytes: at most 30 characters, a zero byte, then spaces.
void productText(uint8_t* out, const char* text)
{
    memset(out, ' ', 32);
    // Capped at 30, so the zero lands at index 30 at the latest and the last byte stays a space.
    // "ABC" becomes three letters, a zero and 28 spaces.
    size_t n = strnlen(text, 30);
    memcpy(out, text, n);
    out[n] = 0;
}

// The group-function acknowledgement in a buffer of a kind. False when no buffer.
bool sendGroupAck(klvN2KHandle handle, uint8_t kind, uint32_t pgn, klvNad destination, uint8_t pgnError,
                  uint8_t intervalErr, uint8_t paramCount, const uint8_t* params)
{
    klvNmea2KMsg* m = nullptr;
    if (klvGetNmea2KTxMsgObject(handle, kind, &m) != N2K_OK)
        return false;
    m->priority = 3;
    m->msgId.pgn = PGN_GROUP_FUNCTION | destination;
    uint8_t* d = m->data;
    d[0] = GF_ACKNOWLEDGE;
    PushBytes(pgn, d + 1, 3);
    // PGN error in the low half, interval error in the high half: 4 and 3 give 0x34.
    d[4] = static_cast<uint8_t>((pgnError & 0x0F) | (intervalErr << 4));
    d[5] = paramCount;
    for (int i = 0; i < paramCount; ++i) {
        uint8_t& b = d[6 + i / 2];
        const uint8_t code = params ? (params[i] & 0x0F) : 0;
        // Two codes per byte, first one low. An even index presets the high half to F, which
        // remains if the count is odd: codes 0, 3, 5 become 0x30, 0xF5. Missing params count as
        // code 0.
        b = (i % 2 == 0) ? static_cast<uint8_t>(0xF0 | code) : static_cast<uint8_t>((b & 0x0F) | (code << 4));
    }
    m->lengthUsed = static_cast<uint16_t>(6 + (paramCount + 1) / 2);
    sendBuilt(handle, m, destination, &stacks[handle].cmplxSeq, nullptr);
    return true;
}

// Accepts an interval of all FF and, for each of the two bytes after it, FF or 0. Reads up to
// d[9], so callers first make sure that at least 11 bytes arrived.
bool transmissionIntervalDefault(const uint8_t* d)
{
    return d[4] == 0xFF && d[5] == 0xFF && d[6] == 0xFF && d[7] == 0xFF && (d[8] == 0xFF || d[8] == 0) &&
           (d[9] == 0xFF || d[9] == 0);
}

// A group-function request (function 0).
void groupRequest(klvN2KHandle handle, const klvNmea2KMsg* msg, bool addressed, klvNad requester, uint32_t pgn)
{
    const uint8_t* d = msg->data;
    const int len = msg->lengthUsed;
    // A successful answer uses the same message type as the request, while refusals go out as fast
    // packets.
    const uint8_t kind = klvMessageType(const_cast<klvNmea2KMsg*>(msg));
    const klvNad replyTo = addressed ? requester : N2K_ADDR_GLOBAL;
    if (pgn == PGN_ADDRESS_CLAIM)
        return; // answered by the address claim (request by NAME)
    // Other PGNs cannot be requested this way. An addressed request is refused and a global one
    // gets no answer.
    if (pgn != PGN_PGN_LIST && pgn != PGN_PRODUCT_INFO) {
        if (!addressed)
            return;
        // Stricter than transmissionIntervalDefault: here a zero in d[8] or d[9] also yields 3, as
        // does a request under 10 bytes.
        const uint8_t interval = len >= 10 && d[4] == 0xFF && d[5] == 0xFF && d[6] == 0xFF && d[7] == 0xFF &&
                                         d[8] == 0xFF && d[9] == 0xFF
                                     ? 0
                                     : 3;
        // Serves as the PGN error and as the code of every parameter: 4 if the application
        // transmits the PGN, 5 if not.
        const uint8_t code = PGNinApplicativeTxList(handle, pgn) ? PARAM_ACCESS_DENIED : PARAM_NOT_SUPPORTED;
        const uint8_t count = len > 10 ? d[10] : 0;
        uint8_t codes[256];
        memset(codes, code, sizeof(codes));
        sendGroupAck(handle, N2K_MSG_FAST_PACKET, pgn, requester, code, interval, count, codes);
        return;
    }
    // A request cut before its parameter count cannot be examined.
    if (len < 11) {
        if (addressed)
            TransmitComplexNack(handle, pgn, requester, PGN_ERR_REQUEST_NOT_SUPPORTED, 0, 0, nullptr);
        return;
    }
    bool nack = false;
    uint8_t intervalErr = 0;
    // A wrong interval is noted but the parameters are still examined, so one acknowledgement
    // reports both.
    if (!transmissionIntervalDefault(d)) {
        intervalErr = 3;
        nack = true;
    }
    // Codes are kept here, bounded by the count byte; every read is bounded by the received length.
    uint8_t codes[256];
    int count = d[10];
    bool wantTx = false, wantRx = false;
    int pos = 11;
    for (int i = 0; i < count; ++i) {
        if (pos + 1 >= len) { // field or value missing: truncated request
            codes[i] = PARAM_INVALID_FIELD;
            nack = true;
            // The count shrinks to the parameters examined, so the acknowledgement ends with the
            // one that failed and no unset code is sent.
            count = i + 1;
            break;
        }
        const uint8_t field = d[pos];
        if (pgn == PGN_PGN_LIST) {
            if (field == 1) {
                const uint8_t sel = d[pos + 1];
                // Selector 0 asks for the transmit list and 1 for the receive list, the same
                // values transmitList puts in its first byte.
                codes[i] = sel <= 1 ? PARAM_OK : PARAM_OUT_OF_RANGE;
                if (sel == 0)
                    wantTx = true;
                else if (sel == 1)
                    wantRx = true;
                else
                    nack = true;
                pos += 2;
                continue;
            }
        } else {
            // Value lengths of the product information fields; size 0 marks an unknown field.
            int size = 0;
            if (field == 2 || field == 1)
                size = 2;
            else if (field >= 3 && field <= 6)
                size = 32;
            if (size && pos + 1 + size > len) {
                codes[i] = PARAM_INVALID_FIELD;
                nack = true;
                count = i + 1;
                break;
            }
            // The product code is the one field compared with our own, so a request can single out
            // a product.
            if (field == 2) {
                const uint16_t value = static_cast<uint16_t>(d[pos + 1] | (d[pos + 2] << 8));
                codes[i] = value == stacks[handle].productCode ? PARAM_OK : PARAM_OUT_OF_RANGE;
                nack = nack || codes[i] != PARAM_OK;
                pos += 1 + size;
                continue;
            }
            // A field with a known length is refused but stepped over, so later parameters still
            // get their own codes.
            if (size) {
                codes[i] = PARAM_NOT_SUPPORTED;
                nack = true;
                pos += 1 + size;
                continue;
            }
        }
        // The length of an unknown field is not known, so whatever follows cannot be located and
        // the scan stops.
        codes[i] = PARAM_INVALID_FIELD;
        nack = true;
        count = i + 1;
        break;
    }
    // One failed parameter withholds the whole answer. A global request that does not match stays
    // unanswered.
    if (nack) {
        if (addressed)
            TransmitComplexNack(handle, pgn, requester, 0, intervalErr, static_cast<uint8_t>(count), codes);
        return;
    }
    if (pgn == PGN_PGN_LIST) {
        // No parameters means no filter, so both lists are sent.
        if (count == 0)
            wantTx = wantRx = true;
        if (wantTx)
            TransmitTxList(handle, replyTo, kind);
        if (wantRx)
            TransmitRxList(handle, replyTo, kind);
    } else {
        TransmitProductInfo(handle, replyTo, kind);
    }
}

// A group-function command (function 1), only when addressed to us.
void groupCommand(klvN2KHandle handle, const klvNmea2KMsg* msg, klvNad requester, uint32_t pgn)
{
    const uint8_t* d = msg->data;
    const int len = msg->lengthUsed;
    if (len < 6) {
        TransmitComplexNack(handle, pgn, requester, 3, 3, 0, nullptr);
        return;
    }
    int count = d[5];
    uint8_t codes[256];
    memset(codes, PARAM_NOT_SUPPORTED, sizeof(codes));
    uint8_t pgnError = 3;
    int pos = 6;
    if (pgn == PGN_ADDRESS_CLAIM) {
        // Parameters are read as pairs of field and one-byte value; only field 3, the ECU
        // instance, has an effect.
        for (int i = 0; i < count; ++i, pos += 2) {
            if (pos + 1 >= len) {
                codes[i] = PARAM_INVALID_FIELD;
                count = i + 1;
                break;
            }
            if (d[pos] == 3)
                klvChangeUniqueInstance(handle, d[pos + 1]);
        }
    } else if (pgn == PGN_CONFIG_INFO) {
        for (int i = 0; i < count; ++i) {
            // field, length (counting itself and the encoding byte), encoding, characters
            if (pos + 2 >= len || d[pos + 1] < 2) {
                codes[i] = PARAM_INVALID_FIELD;
                count = i + 1;
                break;
            }
            const uint8_t field = d[pos];
            // A length byte of 7 means 5 characters.
            const int declared = d[pos + 1] - 2;
            const bool ascii = d[pos + 2] == 1;
            // Only the characters present, and no more than the description holds.
            const int present = std::max(0, len - (pos + 3));
            // The smallest of the declared, received and storable lengths, which leaves one byte
            // of text for the closing zero.
            const int n = std::min({declared, present, static_cast<int>(sizeof(stacks[0].installationDescription2)) - 1});
            // Only field 2 in encoding 1 is stored, and only with a memory attached; other fields
            // are stepped over.
            if (field == 2 && ascii && stacks[handle].nvm_dev && nvm_driver) {
                uint8_t text[sizeof(stacks[0].installationDescription2)];
                memcpy(text, d + pos + 3, static_cast<size_t>(n));
                text[n] = 0;
                // Stored from offset 1 with its closing zero, hence n + 1 bytes.
                nvm_driver->write(stacks[handle].nvm_dev, 1, text, static_cast<uint32_t>(n + 1));
            }
            // Tested after the write, so the part of a cut text that did arrive is stored before
            // the field is reported as invalid.
            if (declared > present) {
                codes[i] = PARAM_INVALID_FIELD;
                count = i + 1;
                break;
            }
            // The length byte does not count the field number, hence the extra 1: a length of 7
            // advances 8 bytes.
            pos += 1 + d[pos + 1];
        }
    } else if (pgn != PGN_PGN_LIST && pgn != PGN_PRODUCT_INFO) {
        pgnError = PGNinApplicativeTxList(handle, pgn) ? 3 : 5;
    }
    TransmitComplexNack(handle, pgn, requester, pgnError, 3, static_cast<uint8_t>(count), codes);
}

} // namespace

// Least significant byte first: 0x1F014 with count 3 is stored as 14 F0 01. The count must not
// exceed 4, the width of data.
void PushBytes(uint32_t data, uint8_t* storage, uint8_t count)
{
    for (uint8_t i = 0; i < count; ++i)
        storage[i] = static_cast<uint8_t>(data >> (8 * i));
}

uint8_t* addPgnNumberAt(uint32_t pgn, uint8_t* position)
{
    PushBytes(pgn, position, 3);
    return position + 3;
}

// A message counts as transmitted unless its cycle time marks it receive-only; a PGN without a
// definition gives 0.
uint8_t PGNinApplicativeTxList(klvN2KHandle handle, uint32_t pgn)
{
    n2kMessageDef* d = findMsgDef(handle, pgn);
    return d && d->cycleTime != N2K_CYCLE_RX_ONLY ? 1 : 0;
}

namespace {

// Builds either list: selector byte, the library's fixed PGNs, then the application's PGNs of the
// same direction.
void transmitList(klvN2KHandle handle, klvNad destination, uint8_t msgType, bool tx)
{
    klvNmea2KMsg* m = nullptr;
    if (klvGetNmea2KTxMsgObject(handle, msgType, &m) != N2K_OK)
        return;
    n2kMessageDef* listDef = findMsgDef(handle, PGN_PGN_LIST);
    if (!listDef) {
        // The buffer is already ours at this point and must be given back before leaving.
        klvFreeNmea2KRxMsgObject(handle, &m);
        return;
    }
    m->priority = 6;
    m->msgId.pgn = PGN_PGN_LIST | destination;
    m->data[0] = tx ? 0 : 1;
    uint8_t* p = m->data + 1;
    if (tx)
        for (uint32_t pgn : kTxListFixed)
            p = addPgnNumberAt(pgn, p);
    else
        for (uint32_t pgn : kRxListFixed)
            p = addPgnNumberAt(pgn, p);
    // The list message's own definition can lower the limit further. PGNs that no longer fit are
    // left out without notice.
    const int limit = std::min<int>(listDef->msgLength, kMaxListBytes);
    // The definition table ends at an entry whose PGN is 0.
    for (n2kMessageDef* d = stacks[handle].usedMessagesDef; d && d->pgn; ++d) {
        if ((d->cycleTime != N2K_CYCLE_RX_ONLY) != tx)
            continue;
        if (p - m->data + 3 > limit)
            break;
        p = addPgnNumberAt(d->pgn, p);
    }
    m->lengthUsed = static_cast<uint16_t>(p - m->data);
    sendBuilt(handle, m, destination, &stacks[handle].pgnListSeq, tx ? &txListState : &rxListState);
}

} // namespace

void TransmitTxList(klvN2KHandle handle, klvNad destination, uint8_t msgType)
{
    transmitList(handle, destination, msgType, true);
}

void TransmitRxList(klvN2KHandle handle, klvNad destination, uint8_t msgType)
{
    transmitList(handle, destination, msgType, false);
}

// Fills the fixed 134-byte layout from the instance. The destination is not part of the PGN here
// and matters to the transport path only.
void TransmitProductInfo(klvN2KHandle handle, klvNad destination, uint8_t msgType)
{
    klvNmea2KMsg* m = nullptr;
    if (klvGetNmea2KTxMsgObject(handle, msgType, &m) != N2K_OK)
        return;
    const nmea2KStack& s = stacks[handle];
    uint8_t* d = m->data;
    m->priority = 6;
    m->msgId.pgn = PGN_PRODUCT_INFO;
    PushBytes(s.databaseVersion, d, 2);
    // Low byte of the 16-bit product code that groupRequest compares; the high byte is sent as 0.
    d[2] = s.productCode;
    d[3] = 0;
    // Copied as 32 raw bytes, so modelId must already be in its padded form, unlike the three
    // texts below.
    memcpy(d + 4, s.modelId, 32);
    productText(d + 36, s.manufacturerSoftwareVersion);
    productText(d + 68, s.manufacturerModelVersion);
    productText(d + 100, s.manufacturerModelSerialCode);
    d[132] = s.certifLevel;
    // Sent in units of 50, rounded down: 150 becomes 3.
    d[133] = static_cast<uint8_t>(s.loadEqui / 50);
    m->lengthUsed = kProductInfoLength;
    sendBuilt(handle, m, destination, &stacks[handle].prodInfoSeq, &prodInfoState);
}

void TransmitConfigurationInfo(klvN2KHandle handle, klvNad destination, uint8_t msgType)
{
    klvNmea2KMsg* m = nullptr;
    if (klvGetNmea2KTxMsgObject(handle, msgType, &m) != N2K_OK)
        return;
    const nmea2KStack& s = stacks[handle];
    m->priority = 6;
    m->msgId.pgn = PGN_CONFIG_INFO;
    uint8_t* p = m->data;
    for (const char* text : {s.installationDescription1, s.installationDescription2, s.manufacturerInfo}) {
        // The length byte counts itself, the encoding, the text and the closing zero: "abc" is
        // sent as 6, 1, a, b, c, 0. With the cap of 68, three texts take at most 213 bytes.
        const size_t n = strnlen(text, 68);
        *p++ = static_cast<uint8_t>(n + 3);
        *p++ = 1;
        memcpy(p, text, n);
        p += n;
        *p++ = 0;
    }
    m->lengthUsed = static_cast<uint16_t>(p - m->data);
    // Shares its sequence counter and status word with the product information.
    sendBuilt(handle, m, destination, &stacks[handle].prodInfoSeq, &prodInfoState);
}

// Goes to all nodes; the refused PGN is in the last three bytes.
void TransmitNack(klvN2KHandle handle, uint32_t pgn, klvNad /*destination*/)
{
    klvNmea2KMsg* m = nullptr;
    if (klvGetNmea2KTxMsgObject(handle, N2K_MSG_SINGLE_FRAME, &m) != N2K_OK)
        return;
    m->priority = 6;
    m->msgId.pgn = PGN_ACKNOWLEDGE | N2K_ADDR_GLOBAL;
    uint8_t* d = m->data;
    d[0] = 1;
    d[1] = d[2] = d[3] = d[4] = 0xFF;
    PushBytes(pgn, d + 5, 3);
    m->lengthUsed = 8;
    klvSendNmea2KSingleFrame(handle, &m);
}

void TransmitComplexNack(klvN2KHandle handle, uint32_t pgn, klvNad destination, uint8_t pgnError, uint8_t intervalErr,
                         uint8_t paramCount, const uint8_t* params)
{
    sendGroupAck(handle, N2K_MSG_FAST_PACKET, pgn, destination, pgnError, intervalErr, paramCount, params);
}

// Answers requests sent to our address or to everyone, and stays silent while the instance holds
// no usable address (above 253).
void IsoRequestResponder(klvN2KHandle handle, klvNmea2KMsg* canMsg)
{
    if (!canMsg || klvCurrentNmea2KNad(handle) > 253)
        return;
    const klvNad sa = stacks[handle].sa;
    const klvNad dest = canMsg->msgId.b.ps;
    if ((dest != sa && dest != N2K_ADDR_GLOBAL) || canMsg->lengthUsed < 3)
        return;
    const bool addressed = dest == sa;
    const klvNad requester = canMsg->sourceAddr;
    const uint32_t pgn = readPgn(canMsg->data);
    switch (pgn) {
    case PGN_PGN_LIST: {
        // An addressed request gets the lists sent to the requester, a global one gets them sent
        // to everyone.
        const klvNad to = addressed ? requester : N2K_ADDR_GLOBAL;
        TransmitRxList(handle, to, N2K_MSG_FAST_PACKET);
        TransmitTxList(handle, to, N2K_MSG_FAST_PACKET);
        break;
    }
    case PGN_PRODUCT_INFO:
        TransmitProductInfo(handle, N2K_ADDR_GLOBAL, N2K_MSG_FAST_PACKET);
        break;
    case PGN_CONFIG_INFO:
        TransmitConfigurationInfo(handle, N2K_ADDR_GLOBAL, N2K_MSG_FAST_PACKET);
        break;
    // Kept as its own case so that an addressed request for the claim is not refused by the
    // default branch; the claim state machine answers it.
    case PGN_ADDRESS_CLAIM:
        break;
    default:
        // A global request for an unsupported PGN gets no refusal.
        if (addressed)
            TransmitNack(handle, pgn, requester);
        break;
    }
}

// Byte 0 selects the function and bytes 1 to 3 hold the PGN, hence the minimum of 4 bytes.
// Received acknowledgements are ignored, so two nodes cannot keep answering each other.
void NmeaComplexRCAResponder(klvN2KHandle handle, klvNmea2KMsg* canMsg)
{
    if (!canMsg || klvCurrentNmea2KNad(handle) > 253 || canMsg->lengthUsed < 4)
        return;
    const klvNad dest = canMsg->msgId.b.ps;
    const bool addressed = dest == stacks[handle].sa;
    const klvNad requester = canMsg->sourceAddr;
    const uint32_t pgn = readPgn(canMsg->data + 1);
    switch (canMsg->data[0]) {
    case GF_REQUEST:
        groupRequest(handle, canMsg, addressed, requester, pgn);
        break;
    case GF_COMMAND:
        if (addressed)
            groupCommand(handle, canMsg, requester, pgn);
        break;
    default:
        break;
    }
}

// True when the interval is default and every NAME field given matches ours; a request without
// fields matches too. On a mismatch it may also send the acknowledgement itself, so a call is more
// than a test.
bool ComplexAddressClaimRequestForMe(klvN2KHandle handle, const klvNmea2KMsg* message)
{
    if (!message || handle >= N2K_MAX_STACKS || message->lengthUsed <= 10)
        return false;
    const uint8_t* d = message->data;
    const int len = message->lengthUsed;
    if (d[0] != GF_REQUEST || readPgn(d + 1) != PGN_ADDRESS_CLAIM)
        return false;
    const nmea2KStack& s = stacks[handle];
    const uint8_t* name = s.name.klvADNameChunks;
    bool mismatch = false;
    uint8_t intervalErr = 0;
    if (!transmissionIntervalDefault(d)) {
        intervalErr = 3;
        mismatch = true;
    }
    int count = d[10];
    uint8_t codes[256];
    int pos = 11;
    for (int i = 0; i < count; ++i) {
        // Past the end, field 0 with size 1 is assumed, which the truncation test below then
        // catches.
        const uint8_t field = pos < len ? d[pos] : 0;
        const int size = field == 2 ? 2 : (field == 1 ? 3 : 1);
        if (pos + size >= len) { // truncated
            codes[i] = PARAM_INVALID_FIELD;
            mismatch = true;
            count = i + 1;
            break;
        }
        const uint8_t* v = d + pos + 1;
        bool match = true;
        switch (field) {
        case 2:
            // The code spans two NAME bytes, three bits in byte 2 and eight in byte 3: C0 FF gives
            // 6 | 2040 = 2046.
            match = ((v[0] | (v[1] << 8)) & 0x7FF) == (((name[2] >> 5) | (name[3] << 3)) & 0x7FF);
            break;
        case 3:
            match = (v[0] & 0x07) == (name[4] & 0x07);
            break;
        case 4:
            match = (v[0] & 0x1F) == (name[4] >> 3);
            break;
        case 5:
            match = v[0] == name[5];
            break;
        case 7:
            // The class starts at bit 1 of byte 6, so the NAME side is shifted while the request
            // value is not.
            match = (v[0] & 0x7F) == (name[6] >> 1);
            break;
        case 8:
            match = (v[0] & 0x0F) == (name[7] & 0x0F);
            break;
        case 9:
            match = (v[0] & 0x07) == ((name[7] >> 4) & 0x07);
            break;
        default:
            match = false;
            break;
        }
        // Fields 1, 6 and those outside 2 to 9 are reported as invalid, but the scan goes on using
        // the size assumed above.
        const bool known = field >= 2 && field <= 9 && field != 6;
        codes[i] = !known ? PARAM_INVALID_FIELD : (match ? PARAM_OK : PARAM_OUT_OF_RANGE);
        mismatch = mismatch || codes[i] != PARAM_OK;
        pos += 1 + size;
    }
    if (!mismatch)
        return true;
    const bool addressed = message->msgId.b.ps != N2K_ADDR_GLOBAL;
    // A global request that does not match stays unanswered, and with the null address there is no
    // valid source to answer from.
    if (addressed && s.sa != N2K_ADDR_NULL) {
        // A request that came by transport protocol is answered the same way, anything else by
        // fast packet.
        const uint8_t kind = klvMessageType(const_cast<klvNmea2KMsg*>(message)) == N2K_MSG_TRANSPORT
                                 ? N2K_MSG_TRANSPORT
                                 : N2K_MSG_FAST_PACKET;
        sendGroupAck(handle, kind, PGN_ADDRESS_CLAIM, message->sourceAddr, 0, intervalErr, static_cast<uint8_t>(count),
                     codes);
    }
    return false;
}
