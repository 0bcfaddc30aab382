#pragma once
// The datagrams of the unit-to-unit link, written and read by both ends
// ("talune_out" publishes, "talune_in" asks and republishes).
//
// A datagram is '#', a type digit, a payload, '*' and the exclusive OR of
// every byte before it; at most 2048 bytes. Numbers are little-endian and
// records packed. Reading never goes past the byte before the closing '*':
// a record or identifier that would is not taken.

#include "ID.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace Talune {

constexpr char COM_RQST = '0';   // hello, emitter to receiver: the version
constexpr char DEF_RQST = '1';   // receiver to emitter: identifiers
constexpr char DEF_MSG = '2';    // emitter to receiver: definitions
constexpr char VALUE_RQST = '3'; // receiver to emitter: identifiers
constexpr char VALUE_MSG = '4';  // emitter to receiver: value records
constexpr char KEEP_ALIVE = '5'; // receiver to emitter
constexpr char VERSION = '3';

constexpr size_t HEADER_SIZE = 2;
constexpr size_t CHECKSUM_SIZE = 2;
constexpr size_t MAX_DATAGRAM = 2048;
constexpr int32_t ALL = -1;
constexpr size_t COM_MAX_VARS = 1024;
constexpr uint32_t RQST_PERIOD_MS = 1000;
constexpr uint32_t ALIVE_PERIOD_MS = 5000;
// A definitions datagram is closed once it is longer than this (25 records).
constexpr size_t DEF_CLOSE_ABOVE = 1967;
// A values datagram is closed once it is this long or longer: the largest
// record (37 bytes) and the closing pair would no longer fit.
constexpr size_t VALUES_CLOSE_FROM = 2010;

// The types a value record carries on the wire (DataValue::DataType numbers).
constexpr uint8_t WIRE_BOOLEAN = 1;
constexpr uint8_t WIRE_INTEGER = 2;
constexpr uint8_t WIRE_FLOAT = 3; // a double on the wire
constexpr uint8_t WIRE_STRING = 4;
constexpr uint8_t WIRE_CANFRAME = 5;
constexpr uint8_t WIRE_TIMESTAMP = 9;
// The definition type of a value kept in double precision; its records
// travel as WIRE_FLOAT.
constexpr int32_t DEF_DOUBLE = 10;

constexpr size_t NAME_SIZE = 32;
constexpr size_t CANFRAME_SIZE = 16;

// Identifiers inside the packed records are kept as their raw number
// (varId + groupId x 65536): an ID there would sit misaligned.
#pragma pack(push, 1)
struct PackedDef {
    RawId id;
    char groupName[NAME_SIZE];
    char varName[NAME_SIZE];
    int32_t type;
    bool fullPrec;
    uint8_t nbDecDisplay;
    uint8_t nbDecAcq;
    int32_t unitId;
};

struct PackedValueBool {
    RawId id;
    bool b;
};
struct PackedValueInt {
    RawId id;
    int32_t i;
};
struct PackedValueDouble {
    RawId id;
    double d;
};
struct PackedValueString {
    RawId id;
    char s[NAME_SIZE];
};
struct PackedValueCanFrame {
    RawId id;
    uint8_t cf[CANFRAME_SIZE]; // a SocketCAN can_frame as it lies in memory
};
struct PackedValueTimeStamp {
    RawId id;
    uint64_t ts; // microseconds
};

union PackedValueData {
    PackedValueBool b;
    PackedValueInt i;
    PackedValueDouble d;
    PackedValueString s;
    PackedValueCanFrame cf;
    PackedValueTimeStamp ts;
    PackedValueData() { memset(static_cast<void*>(this), 0, sizeof *this); }
};

struct PackedValue {
    int32_t type; // the wire type
    RawId id;
    PackedValueData data;
};
#pragma pack(pop)

static_assert(sizeof(PackedDef) == 79, "definition record");
static_assert(sizeof(PackedValueBool) == 5 && sizeof(PackedValueInt) == 8 && sizeof(PackedValueDouble) == 12 &&
                  sizeof(PackedValueString) == 36 && sizeof(PackedValueCanFrame) == 20 &&
                  sizeof(PackedValueTimeStamp) == 12,
              "value payloads");
static_assert(sizeof(PackedValueData) == 36, "largest payload");

// The definitions and values that one input message hands to the sender.
struct PackedDefArray {
    uint32_t size = 0;
    PackedDef defs[COM_MAX_VARS];
};
struct PackedValuesArray {
    uint32_t size = 0;
    PackedValue values[COM_MAX_VARS];
};

// The exclusive OR of `len` bytes.
uint8_t checksum(const uint8_t* bytes, size_t len);

// Framing, checksum, and a type among `accepted` (a C string of digits).
bool valid(const uint8_t* bytes, size_t len, const char* accepted);

// The size of the payload of a record of `wireType` (0: not a known type).
size_t payloadSize(uint8_t wireType);
// Type byte and payload: 0 for an unknown type.
inline size_t recordSize(uint8_t wireType)
{
    const size_t p = payloadSize(wireType);
    return p ? 1 + p : 0;
}

// Writes the record of `value` (type byte, identifier, payload); its size,
// 0 when its type is not sent.
size_t writeRecord(const PackedValue& value, uint8_t* out);

// Copies `text` into a 32-byte field: at most 31 bytes, cut at a whole UTF-8
// character, NUL-padded.
void copyName(char (&field)[NAME_SIZE], const std::string& text);
// A 32-byte field up to its first NUL, all 32 bytes without one.
std::string readName(const char* field);

// The fixed messages.
std::string hello(char version = VERSION);
std::string keepAlive();
// '#', DEF_RQST or VALUE_RQST, the identifier, '*', checksum.
std::string request(char type, int32_t id);

// One datagram being filled: '#' and its type, records, then the closing
// pair. Every finished datagram goes to the sink.
class Packer
{
public:
    typedef void (*Sink)(void* arg, const uint8_t* bytes, size_t len);

    // Closes the datagram once its length reaches `closeFrom`.
    Packer(char type, size_t closeFrom, Sink sink, void* arg);

    void add(const void* record, size_t size);
    // Sends what holds at least one record.
    void flush();
    size_t sent() const { return m_sent; }

private:
    void finish();

    uint8_t m_buf[MAX_DATAGRAM];
    size_t m_len = HEADER_SIZE;
    size_t m_closeFrom;
    Sink m_sink;
    void* m_arg;
    size_t m_sent = 0;
};

// The identifiers of a request, in order; each one ends before the '*'.
template <typename Fn>
void forEachIdentifier(const uint8_t* bytes, size_t len, Fn fn)
{
    for (size_t pos = HEADER_SIZE; pos + 4 + CHECKSUM_SIZE <= len; pos += 4) {
        int32_t id;
        memcpy(&id, bytes + pos, sizeof id);
        fn(id);
    }
}

// The definition records of a DEF_MSG datagram, in order.
template <typename Fn>
void forEachDefinition(const uint8_t* bytes, size_t len, Fn fn)
{
    for (size_t pos = HEADER_SIZE; pos + sizeof(PackedDef) + CHECKSUM_SIZE <= len; pos += sizeof(PackedDef)) {
        PackedDef def;
        memcpy(static_cast<void*>(&def), bytes + pos, sizeof def);
        fn(def);
    }
}

// One value record as read: the payload starts after the identifier.
struct ValueRecord {
    uint8_t type;
    ID id;
    const uint8_t* payload;
};

// The value records of a VALUE_MSG datagram, in order. True when every
// record was read; false at an unknown type byte or a record cut by the
// closing pair, which end the reading there.
template <typename Fn>
bool forEachValue(const uint8_t* bytes, size_t len, Fn fn)
{
    const size_t end = len - CHECKSUM_SIZE;
    for (size_t pos = HEADER_SIZE; pos < end;) {
        ValueRecord r;
        r.type = bytes[pos];
        const size_t size = recordSize(r.type);
        if (size == 0 || pos + size > end)
            return false;
        memcpy(&r.id.raw, bytes + pos + 1, sizeof r.id.raw);
        r.payload = bytes + pos + 1 + sizeof(ID);
        fn(r);
        pos += size;
    }
    return true;
}

} // namespace Talune
