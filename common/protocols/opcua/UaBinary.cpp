/*
 * Decodes and encodes the OPC UA binary format, whose numbers are little-endian. Reader moves
 * m_pos through a buffer, and need() guards the raw reads: once one runs past the end, m_ok stays
 * false and later reads yield zeros or empty strings. Callers can therefore decode a whole
 * structure and test the state once at the end. Skipped fields must still be consumed exactly, or
 * everything after them is misread. Writer appends to m_buf in the matching layout, and
 * statusName() turns result codes into text for messages.
 */
#include "protocols/opcua/UaBinary.h"

#include <cstring>
#include <ctime>

namespace opcua {

bool Reader::need(size_t n)
{
    // Compares with the bytes left instead of computing m_pos + n, which could wrap around for a
    // huge n. This relies on m_pos never exceeding m_size.
    if (!m_ok || n > m_size - m_pos) {
        m_ok = false;
        return false;
    }
    return true;
}

uint8_t Reader::u8()
{
    if (!need(1))
        return 0;
    return m_p[m_pos++];
}

uint16_t Reader::u16()
{
    if (!need(2))
        return 0;
    // The low byte comes first: 34 12 reads as 0x1234.
    uint16_t v = uint16_t(m_p[m_pos] | (m_p[m_pos + 1] << 8));
    m_pos += 2;
    return v;
}

uint32_t Reader::u32()
{
    if (!need(4))
        return 0;
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | m_p[m_pos + size_t(i)];
    m_pos += 4;
    return v;
}

uint64_t Reader::u64()
{
    // Two statements fix the order of the reads, low half first; within a single expression the
    // compiler could choose either order.
    uint64_t lo = u32();
    uint64_t hi = u32();
    return lo | (hi << 32);
}

double Reader::f64()
{
    uint64_t bits = u64();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

float Reader::f32()
{
    uint32_t bits = u32();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

void Reader::skip(size_t n)
{
    if (need(n))
        m_pos += n;
}

std::string Reader::bytes(bool* isNull)
{
    int32_t n = i32();
    // A negative length means a null string and zero an empty one. Both return an empty string, so
    // only this flag tells them apart.
    if (isNull)
        *isNull = m_ok && n < 0;
    // The length is checked against the remaining data before anything is allocated, so a false
    // length costs no memory.
    if (n <= 0 || !need(size_t(n)))
        return std::string();
    std::string s(reinterpret_cast<const char*>(m_p + m_pos), size_t(n));
    m_pos += size_t(n);
    return s;
}

uint32_t Reader::arrayCount(size_t minSize)
{
    int32_t n = i32();
    if (!m_ok || n <= 0)
        return 0;
    if (minSize == 0)
        minSize = 1;
    // Each element takes at least minSize bytes, which bounds a believable count: with 40 bytes
    // left and minSize 4, 10 passes and 11 fails. Callers can then loop up to the count without
    // running far past the data.
    if (size_t(n) > (m_size - m_pos) / minSize) {
        m_ok = false;
        return 0;
    }
    return uint32_t(n);
}

NodeId Reader::nodeId()
{
    NodeId id;
    uint8_t enc = u8();
    // The low six bits select the layout. The upper two are flags of the expanded form, which
    // skipExpandedNodeId() handles.
    switch (enc & 0x3F) {
    case 0:
        id.num = u8();
        break;
    case 1:
        id.ns = u8();
        id.num = u16();
        break;
    case 2:
        id.ns = u16();
        id.num = u32();
        break;
    case 3:
        id.ns = u16();
        id.isString = true;
        id.kind = NodeId::STRING;
        id.str = bytes();
        break;
    case 4:
        id.ns = u16();
        id.isString = true;
        id.kind = NodeId::GUID;
        if (need(16)) {
            // The GUID stays as its 16 bytes in wire order, so Writer::nodeId() can send it back
            // unchanged.
            id.str.assign(reinterpret_cast<const char*>(m_p + m_pos), 16);
            m_pos += 16;
        }
        break;
    case 5:
        id.ns = u16();
        id.isString = true;
        id.kind = NodeId::BYTESTRING;
        id.str = bytes();
        break;
    default:
        fail();
    }
    return id;
}

void Reader::skipExpandedNodeId()
{
    if (!need(1))
        return;
    // Only peeks at the flags, because nodeId() has to read the same byte again as its encoding.
    uint8_t flags = m_p[m_pos];
    nodeId();
    if (flags & 0x80)
        skipBytes();
    if (flags & 0x40)
        u32();
}

std::string Reader::localizedText()
{
    uint8_t mask = u8();
    // The locale precedes the text, so it has to be skipped even though only the text is returned.
    if (mask & 0x01)
        skipBytes();
    return (mask & 0x02) ? bytes() : std::string();
}

void Reader::skipDiagnosticInfo(int depth)
{
    // Each nested level can cost as little as one byte (0x40), so without this limit a long run of
    // them would exhaust the stack.
    if (depth > MAX_DEPTH) {
        fail();
        return;
    }
    uint8_t mask = u8();
    for (uint8_t bit : {0x01, 0x02, 0x04, 0x08})
        if (mask & bit)
            u32();
    if (mask & 0x10)
        skipBytes();
    if (mask & 0x20)
        u32();
    if (mask & 0x40)
        skipDiagnosticInfo(depth + 1);
}

uint32_t Reader::extensionObject(std::string& body)
{
    NodeId type = nodeId();
    uint8_t enc = u8();
    body.clear();
    // 1 marks a byte string body and 2 an XML one, both with a length in front; 0 means no body
    // follows.
    if (enc == 1 || enc == 2)
        body = bytes();
    else if (enc != 0)
        fail();
    // Only numeric type ids are passed on, without their namespace; 0 stands for any other kind.
    return type.isString ? 0 : type.num;
}

DataValue Reader::dataValue(int depth)
{
    DataValue dv;
    if (depth > MAX_DEPTH) {
        fail();
        return dv;
    }
    uint8_t mask = u8();
    if (mask & 0x01) {
        dv.hasValue = true;
        dv.value = variant(depth + 1);
    }
    if (mask & 0x02)
        dv.status = u32();
    if (mask & 0x04)
        u64();
    // The order on the wire is not the order of the bits: the source picoseconds (0x10) come
    // before the server time stamp (0x08).
    if (mask & 0x10)
        u16();
    if (mask & 0x08)
        u64();
    if (mask & 0x20)
        u16();
    return dv;
}

// Consumes one value of a built-in type without keeping it. Types that can contain other values
// pass on depth + 1, so mixed nesting of variants, data values and diagnostics shares one limit.
void Reader::skipBuiltin(uint8_t type, int depth)
{
    switch (type) {
    case T_BOOLEAN: case T_SBYTE: case T_BYTE: skip(1); break;
    case T_INT16: case T_UINT16: skip(2); break;
    case T_INT32: case T_UINT32: case T_FLOAT: case T_STATUSCODE: skip(4); break;
    case T_INT64: case T_UINT64: case T_DOUBLE: case T_DATETIME: skip(8); break;
    case T_GUID: skip(16); break;
    case T_STRING: case T_BYTESTRING: case T_XMLELEMENT: skipBytes(); break;
    case T_NODEID: nodeId(); break;
    case T_EXPANDEDNODEID: skipExpandedNodeId(); break;
    case T_QUALIFIEDNAME: skipQualifiedName(); break;
    case T_LOCALIZEDTEXT: localizedText(); break;
    case T_EXTENSIONOBJECT: { std::string body; extensionObject(body); break; }
    case T_DATAVALUE: dataValue(depth + 1); break;
    case T_VARIANT: variant(depth + 1); break;
    case T_DIAGNOSTICINFO: skipDiagnosticInfo(depth + 1); break;
    default: fail();
    }
}

Variant Reader::variant(int depth)
{
    Variant v;
    if (depth > MAX_DEPTH) {
        fail();
        return v;
    }
    uint8_t enc = u8();
    uint8_t type = enc & 0x3F;
    if (type == 0) {
        // An empty variant carries nothing more (arrays of nothing included).
        if (enc & 0x80)
            arrayCount();
        return v;
    }
    if (type > T_DIAGNOSTICINFO) {
        fail();
        return v;
    }
    v.type = type;
    // Array elements are consumed but not stored; the caller learns only the type and that it was
    // an array.
    if (enc & 0x80) {
        v.isArray = true;
        uint32_t n = arrayCount(1);
        for (uint32_t k = 0; k < n && m_ok; ++k)
            skipBuiltin(type, depth);
        // The dimensions of a matrix follow its elements, as a counted list of 32-bit numbers.
        if (enc & 0x40) {
            uint32_t dims = arrayCount(4);
            skip(size_t(dims) * 4);
        }
        return v;
    }
    // The type decides which member holds the value: signed integers and date-times in i, unsigned
    // ones in u, strings and localized text in bytes.
    switch (type) {
    case T_BOOLEAN: v.b = boolean(); break;
    case T_SBYTE: v.i = int8_t(u8()); break;
    case T_BYTE: v.u = u8(); break;
    case T_INT16: v.i = int16_t(u16()); break;
    case T_UINT16: v.u = u16(); break;
    case T_INT32: v.i = i32(); break;
    case T_UINT32: v.u = u32(); break;
    case T_INT64: case T_DATETIME: v.i = int64_t(u64()); break;
    case T_UINT64: v.u = u64(); break;
    case T_FLOAT: v.f = f32(); break;
    case T_DOUBLE: v.d = f64(); break;
    case T_STRING: case T_BYTESTRING: v.bytes = bytes(&v.isNull); break;
    case T_LOCALIZEDTEXT: v.bytes = localizedText(); break;
    // The remaining types are read past, so the result carries their type but no value.
    default: skipBuiltin(type, depth);
    }
    return v;
}

StatusCode Reader::responseHeader()
{
    u64();        // time stamp
    u32();        // request handle
    // A header cut short before this field reads as 0, which is the code for Good, so the result
    // counts only if the reader has not failed.
    StatusCode result = u32();
    skipDiagnosticInfo();
    // The string table and the additional header are of no use here, but must be consumed so that
    // the reader stands at the response body.
    uint32_t n = arrayCount(4);
    for (uint32_t k = 0; k < n && m_ok; ++k)
        skipBytes();
    std::string body;
    extensionObject(body);
    return result;
}

void Writer::u16(uint16_t v)
{
    u8(uint8_t(v));
    u8(uint8_t(v >> 8));
}

void Writer::u32(uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        u8(uint8_t(v >> (8 * i)));
}

void Writer::u64(uint64_t v)
{
    u32(uint32_t(v));
    u32(uint32_t(v >> 32));
}

void Writer::f64(double v)
{
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    u64(bits);
}

// Picks the shortest numeric layout that fits. In namespace 0, id 255 takes two bytes (00 FF) and
// id 256 takes four (01 00 00 01); namespace 300 needs the seven-byte layout whatever the id.
void Writer::nodeId(const NodeId& id)
{
    if (id.isString && id.kind == NodeId::GUID && id.str.size() == 16) {
        u8(4);
        u16(id.ns);
        m_buf.insert(m_buf.end(), id.str.begin(), id.str.end());
    } else if (id.isString) {
        u8(id.kind == NodeId::BYTESTRING ? 5 : 3);
        u16(id.ns);
        bytes(id.str);
    } else if (id.ns == 0 && id.num <= 0xFF) {
        u8(0);
        u8(uint8_t(id.num));
    } else if (id.ns <= 0xFF && id.num <= 0xFFFF) {
        u8(1);
        u8(uint8_t(id.ns));
        u16(uint16_t(id.num));
    } else {
        u8(2);
        u16(id.ns);
        u32(id.num);
    }
}

void Writer::requestHeader(const NodeId& authToken, uint32_t handle, uint32_t timeoutHint)
{
    // The order of these fields is fixed by the protocol and must not change.
    nodeId(authToken);
    u64(uint64_t(nowDateTime()));
    u32(handle);
    u32(0);      // no diagnostics
    nullBytes(); // audit entry
    u32(timeoutHint);
    emptyExtensionObject();
}

void Writer::put32At(size_t pos, uint32_t v)
{
    // Overwrites bytes already in the buffer, for a value known only after later data was written.
    // It never grows the buffer: bytes that would fall past the end are dropped.
    for (size_t i = 0; i < 4 && pos + i < m_buf.size(); ++i)
        m_buf[pos + i] = uint8_t(v >> (8 * i));
}

int64_t nowDateTime()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // DateTime counts steps of 100 nanoseconds from the start of 1601, so the seconds are scaled
    // up, the nanoseconds scaled down, and the constant shifts the origin from 1970.
    return int64_t(ts.tv_sec) * 10000000 + ts.tv_nsec / 100 + 116444736000000000LL;
}

namespace {

struct StatusNameEntry
{
    StatusCode code;
    const char* name;
};

// The standard names of the codes a server or this client gives.
const StatusNameEntry STATUS_NAMES[] = {
    {0x00000000, "Good"},
    {0x40000000, "Uncertain"},
    {0x80000000, "Bad"},
    {0x80010000, "BadUnexpectedError"},
    {0x80020000, "BadInternalError"},
    {0x80030000, "BadOutOfMemory"},
    {0x80040000, "BadResourceUnavailable"},
    {0x80050000, "BadCommunicationError"},
    {0x80060000, "BadEncodingError"},
    {0x80070000, "BadDecodingError"},
    {0x80080000, "BadEncodingLimitsExceeded"},
    {0x80090000, "BadUnknownResponse"},
    {0x800A0000, "BadTimeout"},
    {0x800B0000, "BadServiceUnsupported"},
    {0x800C0000, "BadShutdown"},
    {0x800D0000, "BadServerNotConnected"},
    {0x800E0000, "BadServerHalted"},
    {0x800F0000, "BadNothingToDo"},
    {0x80100000, "BadTooManyOperations"},
    {0x80110000, "BadDataTypeIdUnknown"},
    {0x80120000, "BadCertificateInvalid"},
    {0x80130000, "BadSecurityChecksFailed"},
    {0x801F0000, "BadUserAccessDenied"},
    {0x80200000, "BadIdentityTokenInvalid"},
    {0x80210000, "BadIdentityTokenRejected"},
    {0x80220000, "BadSecureChannelIdInvalid"},
    {0x80230000, "BadInvalidTimestamp"},
    {0x80240000, "BadNonceInvalid"},
    {0x80250000, "BadSessionIdInvalid"},
    {0x80260000, "BadSessionClosed"},
    {0x80270000, "BadSessionNotActivated"},
    {0x80280000, "BadSubscriptionIdInvalid"},
    {0x802A0000, "BadRequestHeaderInvalid"},
    {0x802B0000, "BadTimestampsToReturnInvalid"},
    {0x802C0000, "BadRequestCancelledByClient"},
    {0x80310000, "BadNoCommunication"},
    {0x80320000, "BadWaitingForInitialData"},
    {0x80330000, "BadNodeIdInvalid"},
    {0x80340000, "BadNodeIdUnknown"},
    {0x80350000, "BadAttributeIdInvalid"},
    {0x80360000, "BadIndexRangeInvalid"},
    {0x80370000, "BadIndexRangeNoData"},
    {0x80380000, "BadDataEncodingInvalid"},
    {0x80390000, "BadDataEncodingUnsupported"},
    {0x803A0000, "BadNotReadable"},
    {0x803B0000, "BadNotWritable"},
    {0x803C0000, "BadOutOfRange"},
    {0x803D0000, "BadNotSupported"},
    {0x803E0000, "BadNotFound"},
    {0x803F0000, "BadObjectDeleted"},
    {0x80400000, "BadNotImplemented"},
    {0x80410000, "BadMonitoringModeInvalid"},
    {0x80420000, "BadMonitoredItemIdInvalid"},
    {0x80430000, "BadMonitoredItemFilterInvalid"},
    {0x80440000, "BadMonitoredItemFilterUnsupported"},
    {0x80450000, "BadFilterNotAllowed"},
    {0x804F0000, "BadServerUriInvalid"},
    {0x80540000, "BadSecurityModeRejected"},
    {0x80550000, "BadSecurityPolicyRejected"},
    {0x80560000, "BadTooManySessions"},
    {0x80570000, "BadUserSignatureInvalid"},
    {0x80580000, "BadApplicationSignatureInvalid"},
    {0x80740000, "BadTypeMismatch"},
    {0x80770000, "BadTooManySubscriptions"},
    {0x80780000, "BadTooManyPublishRequests"},
    {0x80790000, "BadNoSubscription"},
    {0x807A0000, "BadSequenceNumberUnknown"},
    {0x807B0000, "BadMessageNotAvailable"},
    {0x807D0000, "BadTcpServerTooBusy"},
    {0x807E0000, "BadTcpMessageTypeInvalid"},
    {0x807F0000, "BadTcpSecureChannelUnknown"},
    {0x80800000, "BadTcpMessageTooLarge"},
    {0x80810000, "BadTcpNotEnoughResources"},
    {0x80820000, "BadTcpInternalError"},
    {0x80830000, "BadTcpEndpointUrlInvalid"},
    {0x80840000, "BadRequestInterrupted"},
    {0x80850000, "BadRequestTimeout"},
    {0x80860000, "BadSecureChannelClosed"},
    {0x80870000, "BadSecureChannelTokenUnknown"},
    {0x80880000, "BadSequenceNumberInvalid"},
    {0x80890000, "BadConfigurationError"},
    {0x808A0000, "BadNotConnected"},
    {0x808B0000, "BadDeviceFailure"},
    {0x808C0000, "BadSensorFailure"},
    {0x808D0000, "BadOutOfService"},
    {0x808E0000, "BadDeadbandFilterInvalid"},
    {0x809B0000, "BadNoData"},
    {0x80AC0000, "BadConnectionRejected"},
    {0x80AD0000, "BadDisconnect"},
    {0x80AE0000, "BadConnectionClosed"},
    {0x80AF0000, "BadInvalidState"},
    {0x80B00000, "BadEndOfStream"},
    {0x80B70000, "BadMaxConnectionsReached"},
    {0x80B80000, "BadRequestTooLarge"},
    {0x80B90000, "BadResponseTooLarge"},
    {0x80BE0000, "BadProtocolVersionUnsupported"},
};

} // namespace

const char* statusName(StatusCode code)
{
    // The low 16 bits carry info bits that do not change the name.
    StatusCode main = code & 0xFFFF0000u;
    // A linear search, so the table needs no particular order. The result is never null and points
    // to static text that the caller must not free.
    for (const StatusNameEntry& e : STATUS_NAMES)
        if (e.code == main)
            return e.name;
    return "Unknown StatusCode";
}

} // namespace opcua
