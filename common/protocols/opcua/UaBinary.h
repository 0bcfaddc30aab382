#pragma once
// OPC UA binary encoding: the built-in types this client sends and reads.
// The reader never trusts a length: every read checks the bytes left, an
// array count is checked against the bytes left before anything is made,
// and nested values (variants in variants, inner diagnostics) are limited in
// depth. A failed read leaves the reader failed and every later read yields
// zeros, so a decoder checks ok() once at the end.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace opcua {

using StatusCode = uint32_t;
constexpr StatusCode GOOD = 0;
inline bool isBad(StatusCode s) { return (s & 0x80000000u) != 0; }

// Built-in type numbers of the encoding.
enum BuiltinType : uint8_t {
    T_BOOLEAN = 1, T_SBYTE, T_BYTE, T_INT16, T_UINT16, T_INT32, T_UINT32, T_INT64, T_UINT64, T_FLOAT, T_DOUBLE,
    T_STRING, T_DATETIME, T_GUID, T_BYTESTRING, T_XMLELEMENT, T_NODEID, T_EXPANDEDNODEID, T_STATUSCODE,
    T_QUALIFIEDNAME, T_LOCALIZEDTEXT, T_EXTENSIONOBJECT, T_DATAVALUE, T_VARIANT, T_DIAGNOSTICINFO,
};

struct NodeId
{
    // The identifier kinds of the encoding: numeric, text, and the two
    // opaque ones (a GUID's 16 bytes, a byte string), kept as bytes in
    // `str` so that an identifier sent back is encoded as it came.
    enum Kind : uint8_t { NUMERIC = 0, STRING = 3, GUID = 4, BYTESTRING = 5 };

    uint16_t ns = 0;
    bool isString = false; // not numeric
    Kind kind = NUMERIC;
    uint32_t num = 0;
    std::string str;

    static NodeId numeric(uint16_t ns, uint32_t id) { NodeId n; n.ns = ns; n.num = id; return n; }
    static NodeId string(uint16_t ns, std::string s)
    {
        NodeId n; n.ns = ns; n.isString = true; n.kind = STRING; n.str = std::move(s); return n;
    }
};

// A decoded variant: scalars of the types the nodes convert keep their
// value; anything else keeps only its type (and whether it was an array).
struct Variant
{
    uint8_t type = 0; // 0: empty
    bool isArray = false;
    bool isNull = false; // a null String or ByteString
    bool b = false;
    int64_t i = 0;      // SByte, Int16, Int32, Int64, DateTime (ticks)
    uint64_t u = 0;     // Byte, UInt16, UInt32, UInt64
    float f = 0.0f;
    double d = 0.0;
    std::string bytes;  // String, ByteString
};

struct DataValue
{
    bool hasValue = false;
    Variant value;
    StatusCode status = GOOD;
};

class Reader
{
public:
    static constexpr int MAX_DEPTH = 8;

    Reader(const uint8_t* data, size_t size) : m_p(data), m_size(size) {}

    bool ok() const { return m_ok; }
    size_t left() const { return m_ok ? m_size - m_pos : 0; }
    size_t pos() const { return m_pos; }
    void fail() { m_ok = false; }

    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    uint64_t u64();
    int32_t i32() { return int32_t(u32()); }
    double f64();
    float f32();
    bool boolean() { return u8() != 0; }
    // Length-prefixed bytes; `isNull` tells the length -1.
    std::string bytes(bool* isNull = nullptr);
    void skip(size_t n);
    // An array count: -1 and 0 give 0; a count that cannot fit in what is
    // left (each element at least minSize bytes) fails the reader.
    uint32_t arrayCount(size_t minSize = 1);

    NodeId nodeId();
    void skipExpandedNodeId();
    std::string localizedText();
    void skipQualifiedName() { u16(); skipBytes(); }
    void skipBytes() { int32_t n = i32(); if (n > 0) skip(size_t(n)); }
    void skipDiagnosticInfo(int depth = 0);
    // The encoding's type id and body of an ExtensionObject; `body` is empty
    // for a body-less object.
    uint32_t extensionObject(std::string& body);
    DataValue dataValue(int depth = 0);
    Variant variant(int depth = 0);
    // Skips one value of a built-in type.
    void skipBuiltin(uint8_t type, int depth);
    // The leading response header: its service result.
    StatusCode responseHeader();

private:
    bool need(size_t n);

    const uint8_t* m_p;
    size_t m_size;
    size_t m_pos = 0;
    bool m_ok = true;
};

class Writer
{
public:
    void u8(uint8_t v) { m_buf.push_back(v); }
    void u16(uint16_t v);
    void u32(uint32_t v);
    void u64(uint64_t v);
    void i32(int32_t v) { u32(uint32_t(v)); }
    void f64(double v);
    void boolean(bool v) { u8(v ? 1 : 0); }
    void bytes(const std::string& s) { i32(int32_t(s.size())); m_buf.insert(m_buf.end(), s.begin(), s.end()); }
    void nullBytes() { i32(-1); }
    void nodeId(const NodeId& id);
    // The four-byte form of a namespace 0 type id.
    void typeId(uint32_t id) { nodeId(NodeId::numeric(0, id)); }
    void requestHeader(const NodeId& authToken, uint32_t handle, uint32_t timeoutHint);
    void emptyExtensionObject() { u8(0); u8(0); u8(0); }
    void raw(const std::vector<uint8_t>& b) { m_buf.insert(m_buf.end(), b.begin(), b.end()); }
    void put32At(size_t pos, uint32_t v);

    std::vector<uint8_t>& buf() { return m_buf; }
    size_t size() const { return m_buf.size(); }

private:
    std::vector<uint8_t> m_buf;
};

// Now as OPC UA DateTime (100 ns ticks since 1601-01-01).
int64_t nowDateTime();

// The standard name of a status code; "Unknown StatusCode" otherwise.
const char* statusName(StatusCode code);

} // namespace opcua
