/*
 * Builds and checks the Talune datagrams: '#', a type byte, the body, '*' and an XOR checksum.
 * Short messages such as hellos and requests are made as strings, while Packer gathers records
 * into larger datagrams and passes each to a sink. valid() is the test for received datagrams and
 * accepts only the types its caller lists.
 */
#include "nodes/talune/TaluneCodec.h"

#include "utils/Utils.h"

#include <cstring>

namespace Talune {

uint8_t checksum(const uint8_t* bytes, size_t len)
{
    uint8_t x = 0;
    for (size_t i = 0; i < len; ++i)
        x ^= bytes[i];
    return x;
}

bool valid(const uint8_t* bytes, size_t len, const char* accepted)
{
    // The length is tested first, since len - 2 would wrap for an empty datagram.
    if (len < HEADER_SIZE + CHECKSUM_SIZE || bytes[0] != '#' || bytes[len - 2] != '*' ||
        bytes[len - 1] != checksum(bytes, len - 1))
        return false;
    // strchr also finds the terminating zero, so a zero type byte must be refused separately.
    return bytes[1] != 0 && strchr(accepted, char(bytes[1])) != nullptr;
}

size_t payloadSize(uint8_t wireType)
{
    switch (wireType) {
    case WIRE_BOOLEAN: return sizeof(PackedValueBool);
    case WIRE_INTEGER: return sizeof(PackedValueInt);
    case WIRE_FLOAT: return sizeof(PackedValueDouble);
    case WIRE_STRING: return sizeof(PackedValueString);
    case WIRE_CANFRAME: return sizeof(PackedValueCanFrame);
    case WIRE_TIMESTAMP: return sizeof(PackedValueTimeStamp);
    default: return 0;
    }
}

size_t writeRecord(const PackedValue& value, uint8_t* out)
{
    // The type must fit the record's single byte: 257 would otherwise be written as 1.
    if (value.type < 0 || value.type > 0xFF)
        return 0;
    const size_t payload = payloadSize(uint8_t(value.type));
    if (payload == 0)
        return 0;
    out[0] = uint8_t(value.type);
    // Every member of the union starts with the identifier.
    memcpy(out + 1, &value.data, payload);
    return 1 + payload;
}

void copyName(char (&field)[NAME_SIZE], const std::string& text)
{
    memset(field, 0, NAME_SIZE);
    // A character cut in two would reach the other unit as invalid UTF-8.
    memcpy(field, text.data(), Utils::utf8PrefixLength(text.data(), text.size(), NAME_SIZE - 1));
}

std::string readName(const char* field)
{
    const void* nul = memchr(field, 0, NAME_SIZE);
    return std::string(field, nul ? size_t(static_cast<const char*>(nul) - field) : NAME_SIZE);
}

namespace {

std::string closed(std::string d)
{
    // The checksum covers the '*' too, as valid() expects.
    d += '*';
    d += char(checksum(reinterpret_cast<const uint8_t*>(d.data()), d.size()));
    return d;
}

} // namespace

std::string hello(char version)
{
    return closed(std::string{'#', COM_RQST, version});
}

std::string keepAlive()
{
    return closed(std::string{'#', KEEP_ALIVE});
}

std::string request(char type, int32_t id)
{
    std::string d{'#', type};
    d.append(reinterpret_cast<const char*>(&id), sizeof id);
    return closed(d);
}

Packer::Packer(char type, size_t closeFrom, Sink sink, void* arg) : m_closeFrom(closeFrom), m_sink(sink), m_arg(arg)
{
    m_buf[0] = '#';
    m_buf[1] = uint8_t(type);
}

void Packer::add(const void* record, size_t size)
{
    // Every caller's threshold leaves room for the largest record of its
    // kind; this keeps the buffer safe whatever the threshold.
    if (m_len + size + CHECKSUM_SIZE > MAX_DATAGRAM)
        finish();
    memcpy(m_buf + m_len, record, size);
    m_len += size;
    if (m_len >= m_closeFrom)
        finish();
}

// Sends the records still below the threshold; without this call after the last add() they would
// stay in the buffer.
void Packer::flush()
{
    if (m_len > HEADER_SIZE)
        finish();
}

void Packer::finish()
{
    m_buf[m_len] = '*';
    m_buf[m_len + 1] = checksum(m_buf, m_len + 1);
    // The sink gets the reused buffer itself, so it must take the bytes before returning.
    // Afterwards only the length is reset: '#' and the type stay for the next datagram.
    m_sink(m_arg, m_buf, m_len + CHECKSUM_SIZE);
    ++m_sent;
    m_len = HEADER_SIZE;
}

} // namespace Talune
