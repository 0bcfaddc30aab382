/*
 * Reads a KRF recording of version 1 to 4, one record at a time. open must succeed first: it finds
 * the version, works out where each header section lies, keeps the header in memory and starts the
 * gzip stream behind it. next then reads an id and uses the variable table in that header to tell
 * how many payload bytes follow. When next returns false, m_error and m_truncated tell a bad
 * record or a cut stream from a clean end.
 */
#include "nodes/datalogger/KrfReader.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Header layout of one version: the part of LogInfoKRF3 it holds and the
// number of group names.
struct VersionLayout {
    uint32_t version;
    size_t infoSize;
    size_t groupCount;
};

const VersionLayout LAYOUTS[] = {
    {1, offsetof(LogInfoKRF3, serial), 1024},
    {2, offsetof(LogInfoKRF3, serial), 1024},
    {3, sizeof(LogInfoKRF3), 1024},
    {4, sizeof(LogInfoKRF3), KRF_MAX_GROUPS},
};

// krfversion lies before serial, where the shortest layout ends, so its offset is the same in all
// four versions and it can be read before the layout is known.
constexpr size_t VERSION_OFFSET = sizeof(LogMagic) + offsetof(LogInfoKRF3, krfversion);

} // namespace

KrfReader::~KrfReader()
{
    // gzclose also closes the file descriptor that open handed to gzdopen.
    if (m_gz)
        gzclose(m_gz);
}

bool KrfReader::open(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        m_error = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    char start[VERSION_OFFSET + 4];
    if (pread(fd, start, sizeof start, 0) != ssize_t(sizeof start) || memcmp(start, KRF_MAGIC, 4) != 0) {
        m_error = path + " is not a KRF file";
        close(fd);
        return false;
    }
    uint32_t version;
    memcpy(&version, start + VERSION_OFFSET, sizeof version);
    const VersionLayout* layout = nullptr;
    for (const VersionLayout& l : LAYOUTS)
        if (l.version == version)
            layout = &l;
    if (!layout) {
        m_error = path + ": unsupported KRF version " + std::to_string(version);
        close(fd);
        return false;
    }
    // Each section starts where the one before ends. Version 4 gives a header of 850805 bytes;
    // version 3, with 1024 fewer group names of 32 bytes, gives 818037.
    m_groupCount = layout->groupCount;
    m_groupsOffset = sizeof(LogMagic) + layout->infoSize;
    m_varNameOffset = m_groupsOffset + m_groupCount * KRF_NAME_LEN;
    m_unitOffset = m_varNameOffset + KRF_MAX_VARS * KRF_NAME_LEN;
    m_variablesOffset = m_unitOffset + KRF_UNIT_SYMBOLS * KRF_NAME_LEN;
    m_headerSize = m_variablesOffset + KRF_MAX_VARS * sizeof(SingleVar);

    m_header.assign(m_headerSize, 0);
    if (pread(fd, m_header.data(), m_headerSize, 0) != ssize_t(m_headerSize)) {
        m_error = path + ": header cut short";
        close(fd);
        return false;
    }
    // Versions 1 and 2 fill only the part before serial, so serial, uid and firmware stay zero.
    memset(&m_info, 0, sizeof m_info);
    memcpy(&m_info, m_header.data() + sizeof(LogMagic), layout->infoSize);

    // pread does not move the file position and gzdopen starts at the current one, so the seek
    // must come first. Once gzdopen succeeds the descriptor belongs to m_gz; until then each
    // failure path closes it.
    if (lseek(fd, off_t(m_headerSize), SEEK_SET) < 0 || !(m_gz = gzdopen(fd, "rb"))) {
        m_error = path + ": cannot open the compressed stream";
        close(fd);
        return false;
    }
    return true;
}

std::string KrfReader::text(size_t offset) const
{
    const char* p = m_header.data() + offset;
    return std::string(p, strnlen(p, KRF_NAME_LEN));
}

std::string KrfReader::groupName(uint16_t groupId) const
{
    return groupId < m_groupCount ? text(m_groupsOffset + size_t(groupId) * KRF_NAME_LEN) : "";
}

std::string KrfReader::varName(uint16_t varId) const
{
    return varId < KRF_MAX_VARS ? text(m_varNameOffset + size_t(varId) * KRF_NAME_LEN) : "";
}

std::string KrfReader::unitSymbol(uint8_t unitId) const
{
    return unitId < KRF_UNIT_SYMBOLS ? text(m_unitOffset + size_t(unitId) * KRF_NAME_LEN) : "";
}

// An id past the table gives a zeroed entry, whose type KRF_UNUSED makes next stop with an error.
SingleVar KrfReader::variable(uint16_t varId) const
{
    SingleVar v{};
    if (varId < KRF_MAX_VARS)
        memcpy(&v, m_header.data() + m_variablesOffset + size_t(varId) * sizeof(SingleVar), sizeof v);
    return v;
}

std::string KrfReader::fullName(uint16_t varId) const
{
    return groupName(variable(varId).id.groupId) + "." + varName(varId);
}

bool KrfReader::read(void* buf, size_t size)
{
    if (size == 0)
        return true;
    int n = gzread(m_gz, buf, unsigned(size));
    if (n == int(size))
        return true;
    // A clean end falls between two records; a stream without trailer, or
    // one cut inside a record, is reported as cut short.
    int err = Z_OK;
    gzerror(m_gz, &err);
    m_truncated = n != 0 || err != Z_OK;
    return false;
}

bool KrfReader::next(Record& r)
{
    if (!m_gz || !m_error.empty())
        return false;
    uint16_t id;
    if (!read(&id, sizeof id))
        return false;
    // Cleared only once an id was read: no field of the previous record carries over, and at the
    // end of the stream r still holds the last record.
    r = Record();
    if (id == KRF_BLOCK_TIME_ID) {
        r.kind = Record::BlockTime;
        bool ok;
        if (version() >= 4) {
            ok = read(&r.timeMs, sizeof r.timeMs);
        } else {
            uint32_t ms = 0;
            ok = read(&ms, sizeof ms);
            r.timeMs = ms;
        }
        // A stream that ends cleanly right after the id looks like a proper end to read, but the
        // record is incomplete.
        if (!ok)
            m_truncated = true;
        return ok;
    }
    r.kind = Record::Value;
    r.id = id;
    r.type = variable(id).type; // KRF_UNUSED past the table
    bool ok = true;
    switch (r.type) {
    case KRF_BOOL: {
        uint8_t b;
        ok = read(&b, 1);
        r.b = b != 0;
        break;
    }
    case KRF_INTEGER: ok = read(&r.i, sizeof r.i); break;
    case KRF_FLOAT: ok = read(&r.f, sizeof r.f); break;
    case KRF_DOUBLE: ok = read(&r.d, sizeof r.d); break;
    case KRF_TIMESTAMP: ok = read(&r.us, sizeof r.us); break;
    case KRF_STRING: {
        uint8_t len;
        char s[256];
        ok = read(&len, 1);
        if (ok && len > KRF_MAX_STRING) {
            m_error = "string record of variable " + std::to_string(id) + " is " + std::to_string(len) + " bytes long";
            return false;
        }
        ok = ok && read(s, len);
        if (ok)
            r.s.assign(s, len);
        break;
    }
    case KRF_CANFRAME: {
        uint8_t len;
        ok = read(&len, 1);
        if (ok && len > KRF_CAN_DATA_MAX) {
            m_error = "CAN record of variable " + std::to_string(id) + " holds " + std::to_string(len) + " bytes";
            return false;
        }
        // Only the used data bytes follow canId, not the full 8 of DATALOGGER_FRAME_CANFRAME: with
        // len 2 the payload is 1 + 4 + 2 = 7 bytes.
        r.canData.resize(ok ? len : 0);
        ok = ok && read(&r.canId, sizeof r.canId) && read(r.canData.data(), len);
        break;
    }
    default:
        // Without a type the payload length is unknown, so the start of the next record cannot be
        // found and reading ends here.
        m_error = "variable " + std::to_string(id) + " in the stream has no declaration";
        return false;
    }
    if (!ok)
        m_truncated = true;
    return ok;
}
