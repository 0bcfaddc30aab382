#pragma once
// Reads KRF recordings of versions 1 to 4: the header tables, then the
// records of the compressed stream one by one. A recording that was never
// closed decodes up to its last complete record.

#include "nodes/datalogger/KrfFormat.h"

#include <cstdint>
#include <string>
#include <vector>
#include <zlib.h>

class KrfReader
{
public:
    struct Record {
        enum Kind { BlockTime, Value } kind = BlockTime;
        int64_t timeMs = 0; // BlockTime: milliseconds from the monotonic start
        uint16_t id = 0;    // Value: variable id
        uint8_t type = 0;   // Value: KrfRecordType
        bool b = false;
        int32_t i = 0;
        float f = 0;
        double d = 0;
        std::string s;
        uint32_t canId = 0;
        std::vector<uint8_t> canData;
        uint64_t us = 0; // KRF_TIMESTAMP
    };

    KrfReader() = default;
    ~KrfReader();
    KrfReader(const KrfReader&) = delete;
    KrfReader& operator=(const KrfReader&) = delete;

    // Reads the header and opens the stream; false with error() set for a
    // file that is not a KRF recording or of a later version.
    bool open(const std::string& path);
    const std::string& error() const { return m_error; }

    uint32_t version() const { return m_info.krfversion; }
    size_t headerSize() const { return m_headerSize; }
    // Fields that an older version lacks (serial, uid, firmware) are zero.
    const LogInfoKRF3& info() const { return m_info; }
    size_t groupCount() const { return m_groupCount; }
    std::string groupName(uint16_t groupId) const;
    std::string varName(uint16_t varId) const;
    std::string unitSymbol(uint8_t unitId) const;
    SingleVar variable(uint16_t varId) const;
    // Group name, "." and variable name of a declared variable.
    std::string fullName(uint16_t varId) const;

    // The next record: false at the end of the stream, at its last complete
    // record when it is cut short (truncated() true), or at a record that
    // cannot be read (error() set).
    bool next(Record& record);
    bool truncated() const { return m_truncated; }

private:
    bool read(void* buf, size_t size);
    std::string text(size_t offset) const;

    std::vector<char> m_header;
    LogInfoKRF3 m_info{};
    size_t m_headerSize = 0;
    size_t m_groupCount = 0;
    size_t m_groupsOffset = 0, m_varNameOffset = 0, m_unitOffset = 0, m_variablesOffset = 0;
    gzFile m_gz = nullptr;
    bool m_truncated = false;
    std::string m_error;
};
