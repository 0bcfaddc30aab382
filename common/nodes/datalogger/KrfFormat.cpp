/*
 * Converts node values, times and names into the forms a KRF recording stores: type codes, payload
 * sizes, fixed text fields and the file name. The functions keep no state; the type lookups search
 * two constant tables. The codes and field sizes come from the header that KrfReader also uses, so
 * both sides must agree on them.
 */
#include "nodes/datalogger/KrfFormat.h"

#include "nodes/DataValue.h"
#include "physical_unit_c.h"

#include <cstdio>
#include <cstring>

namespace Krf {

namespace {

struct TypeMapping {
    DataValue::DataType nodeType;
    KrfRecordType recordType;
};

// The node value types that can be recorded, with the record type each becomes.
const TypeMapping TYPE_MAPPINGS[] = {
    {DataValue::Boolean, KRF_BOOL},     {DataValue::Integer, KRF_INTEGER},  {DataValue::Float, KRF_FLOAT},
    {DataValue::String, KRF_STRING},    {DataValue::CanFrame, KRF_CANFRAME}, {DataValue::TimeStamp, KRF_TIMESTAMP},
    {DataValue::Double, KRF_DOUBLE},
};

struct PayloadSize {
    KrfRecordType recordType;
    size_t size;
};

// Strings and CAN frames are left out because each record carries its own length.
const PayloadSize FIXED_PAYLOADS[] = {
    {KRF_BOOL, sizeof(DATALOGGER_FRAME_BOOL)},   {KRF_INTEGER, sizeof(DATALOGGER_FRAME_INTEGER)},
    {KRF_FLOAT, sizeof(DATALOGGER_FRAME_FLOAT)}, {KRF_DOUBLE, sizeof(DATALOGGER_FRAME_DOUBLE)},
    {KRF_TIMESTAMP, sizeof(DATALOGGER_FRAME_TIMESTAMP)},
};

} // namespace

KrfRecordType recordTypeOf(uint8_t nodeValueType)
{
    for (const TypeMapping& m : TYPE_MAPPINGS)
        if (m.nodeType == nodeValueType)
            return m.recordType;
    return KRF_UNUSED;
}

size_t fixedPayloadSize(uint8_t recordType)
{
    for (const PayloadSize& p : FIXED_PAYLOADS)
        if (p.recordType == recordType)
            return p.size;
    return 0;
}

PORTABLE_TIMESTAMP portable(const timespec& t)
{
    PORTABLE_TIMESTAMP p;
    p.tv_sec = uint64_t(int64_t(t.tv_sec)); // sign-extended
    p.tv_nsec = uint32_t(t.tv_nsec);
    return p;
}

// Truncating before subtracting counts millisecond boundaries, not elapsed time: from 10 s 999999
// ns to 10 s 1000000 ns is 10001 - 10000 = 1. The result is negative when t is before start.
int64_t blockTimeMs(const timespec& t, const PORTABLE_TIMESTAMP& start)
{
    int64_t now = int64_t(t.tv_sec) * 1000 + int64_t(t.tv_nsec) / 1000000;
    int64_t origin = int64_t(start.tv_sec) * 1000 + int64_t(start.tv_nsec) / 1000000;
    return now - origin;
}

uint64_t timestampUs(int64_t sec, long nsec) { return uint64_t(sec * 1000000 + nsec / 1000); }

void writeUnitSymbols(DataLogFileHeader* header)
{
    memset(header->logHeader.unitSymbol, 0, sizeof header->logHeader.unitSymbol);
    // The index is the unit's enum value, and KrfReader::unitSymbol finds an entry by the same
    // position.
    for (unsigned u = 0; u < PhysicalUnit::LAST && u < KRF_UNIT_SYMBOLS; ++u)
        copyText(header->logHeader.unitSymbol[u], KRF_NAME_LEN, _unitSym(PhysicalUnit::UNIT(u)));
}

void copyText(char* field, size_t size, const char* text)
{
    memset(field, 0, size);
    // Stopping at size - 1 keeps the last zero byte as terminator: a 40-character name in a
    // 32-byte field keeps 31.
    if (text && size > 0)
        memcpy(field, text, strnlen(text, size - 1));
}

std::string fileName(const std::string& dir, const char* serial, const struct tm& local, unsigned suffix)
{
    std::string name = dir + "/krf" + std::to_string(KRF_VERSION) + "-";
    size_t len = serial ? strlen(serial) : 0;
    if (len >= 7)
        name.append(serial + len - 7, 7);
    char date[32];
    strftime(date, sizeof date, "%Y%m%d-%H%M%S", &local);
    name += "-";
    name += date;
    if (suffix > 0) {
        char tail[16];
        // Two digits keep the names in order up to 99; "_100" would sort before "_11".
        snprintf(tail, sizeof tail, "_%02u", suffix);
        name += tail;
    }
    return name + ".krf";
}

} // namespace Krf
