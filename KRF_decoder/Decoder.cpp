// The reader half of Decoder: header, note, information and the record
// stream with its time base and selected window. The CSV half is in
// DecoderOutput.cpp.

#include "Decoder.h"

#include "utils/Utils.h"

#include <cerrno>
#include <clocale>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Bytes of the information block up to and including krfversion, then the
// fields that versions above 2 add (serial, uid, firmware).
constexpr size_t INFO_HEAD = offsetof(LogInfoKRF3, serial);
constexpr size_t INFO_TAIL = sizeof(LogInfoKRF3) - INFO_HEAD;
// These two lengths are counts of bytes in the file, read straight into the struct. A field added,
// resized or padded differently would shift what follows, so the build stops here instead.
static_assert(INFO_HEAD == 1089 && INFO_TAIL == 80, "layout");

constexpr size_t INPUT_CHUNK = 1 << 16;

// Records read by every decoder of the process: every 20th reports progress.
std::atomic<unsigned long long> g_recordCounter{0};

// Seconds are widened to 64 bits before the multiplication so that it cannot overflow a 32-bit
// type. Nanoseconds are truncated, not rounded: 1 s and 1999999 ns give 1001 ms.
unsigned long long toMs(const PORTABLE_TIMESTAMP& t)
{
    return (unsigned long long)t.tv_sec * 1000ULL + t.tv_nsec / 1000000U;
}

// Header texts may fill their field without a closing zero; strnlen stops at the field's end in
// that case.
std::string bounded(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// Header size of a version's layout (a later version has the version-4 one).
size_t headerSizeOf(uint32_t version)
{
    // Versions 1 and 2 end the information block after 1089 bytes, version 3 adds the 80-byte
    // tail, and version 4 also widens the group name table from 1024 entries to KRF_MAX_GROUPS.
    // This sum must stay in step with groupCount() and tableSize(), which describe the same layout
    // for reading.
    size_t info = version > 2 ? sizeof(LogInfoKRF3) : INFO_HEAD;
    size_t groups = version >= 4 ? KRF_MAX_GROUPS : 1024;
    return sizeof(LogMagic) + info + (groups + KRF_MAX_VARS + KRF_UNIT_SYMBOLS) * KRF_NAME_LEN +
           KRF_MAX_VARS * sizeof(SingleVar);
}

// Bytes of `text` that make whole UTF-8 characters within `max` bytes.
size_t utf8Cut(const std::string& text, size_t max)
{
    if (text.size() <= max)
        return text.size();
    // text[n] is the first byte that would be left out. With max 1023 and a two-byte character at
    // 1022 and 1023, text[1023] is a continuation byte, so n drops to 1022 and the whole character
    // goes.
    size_t n = max;
    // Back off over continuation bytes to the start of the character that
    // crosses the limit, which is then left out.
    while (n > 0 && (uint8_t(text[n]) & 0xC0) == 0x80)
        --n;
    return n;
}

} // namespace

// ---- Construction ----------------------------------------------------------

Decoder::Decoder(const std::string& krfPath, bool verbose, bool influx, unsigned influxBatchSize,
                 std::string& influxUrl, std::string& influxDatabase, std::string& influxMeasurement,
                 std::string& influxGateway, DecoderCallback callback, bool infoOnly, bool readVariables)
    : m_influx(influx), m_influxUrl(influxUrl), m_influxDatabase(influxDatabase),
      m_influxMeasurement(influxMeasurement), m_influxGateway(influxGateway), m_influxBatchSize(influxBatchSize),
      m_krfPath(krfPath), m_callback(callback), m_verbose(verbose), m_infoOnly(infoOnly)
{
    // The text getters read this block even when opening or reading the file failed, so it starts
    // as zeros and they return empty texts.
    memset(&m_header, 0, sizeof m_header);
    m_selected.assign(KRF_MAX_VARS, false);
    m_cols.assign(KRF_MAX_VARS, nullptr);
    m_lastKnown.resize(KRF_MAX_VARS);
    // The constructor does not throw for an unreadable recording: the outcome is left in
    // m_lastError, empty on success, and sent to the callback.
    readPath(infoOnly, readVariables);
}

Decoder::Decoder(int fd, unsigned totalBytes, DecoderCallback callback, bool infoOnly)
    : m_totalBytes(totalBytes), m_fd(fd), m_fromDescriptor(true), m_callback(callback)
{
    memset(&m_header, 0, sizeof m_header);
    m_selected.assign(KRF_MAX_VARS, false);
    m_cols.assign(KRF_MAX_VARS, nullptr);
    m_lastKnown.resize(KRF_MAX_VARS);
    init(infoOnly);
}

Decoder::~Decoder()
{
    // Covers an output file that is still open when the object goes away; run() itself ends with
    // closeOutput().
    if (m_csv)
        fclose(m_csv);
    closeInput();
}

void Decoder::readPath(bool infoOnly, bool readVariables)
{
    // The InfluxDB parameters are checked before the recording is touched. A missing URL, database
    // or measurement name ends the whole process with status 1, whereas an empty gateway just
    // turns m_useGateway off.
    if (m_influx) {
        if (m_influxUrl.empty()) {
            std::cout << "InfluxDB URL unknown" << std::endl;
            exit(1);
        }
        if (m_influxDatabase.empty()) {
            std::cout << "InfluxDB Database name unknown" << std::endl;
            exit(1);
        }
        if (m_influxMeasurement.empty()) {
            std::cout << "InfluxDB mesurement name unknown" << std::endl;
            exit(1);
        }
        m_useGateway = !m_influxGateway.empty();
        try {
            m_influxTarget = m_influxUrl + "/?db=" + m_influxDatabase;
        } catch (const std::exception&) {
            std::cout << "Faild to connect to influx databse. Exiting." << std::endl;
            exit(1);
        }
        // The bare URL is redacted and the database name is printed after it. Redacting the joined
        // text would let an "@" in the database name pass for the end of the password.
        if (m_verbose)
            std::cout << "Connect to InfluxDB " << redactUrl(m_influxUrl) << "/?db=" << m_influxDatabase << std::endl;
    }

    m_fd = open(m_krfPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0) {
        std::cout << "Decoder: Failed to open " << m_krfPath << ":" << strerror(errno) << std::endl;
        m_lastError = "Failed to open file " + m_krfPath;
        notifyError(m_lastError);
        return;
    }
    // Must come before the header is read: init() calls initRun(), which clears the times and
    // columns that readHeader() fills in.
    init(infoOnly);
    if (!readMagicSection()) {
        m_lastError = "Unable to read magic section";
        notifyError(m_lastError);
    } else if (!readHeader(infoOnly, readVariables)) {
        // readHeader() sets m_version even when it then refuses the file, which lets this tell a
        // too recent format from a damaged header.
        m_lastError = m_version > DECODER_FORMAT_VERSION ? incompatibleText() : "Unable to read header";
        notifyError(m_lastError);
    } else {
        if (m_influx) {
            // Indexed by variable id, so undeclared ids keep a default entry.
            m_fullDescs.assign(KRF_MAX_VARS, VarFullDesc());
            for (uint16_t id = 0; id < KRF_MAX_VARS; ++id) {
                SingleVar v = variable(id);
                if (v.type == KRF_UNUSED)
                    continue;
                VarFullDesc& d = m_fullDescs[id];
                // The variable half of the id is the position in the table, not the varId stored
                // in the entry; records in the stream are looked up by the same position.
                d.id = ID(v.id.groupId, id);
                d.name = Utils::spaceEscape(dataName(d.id));
                d.unitSymbol = unitSymbol(v.unitId);
                d.type = v.type;
                d.unitId = v.unitId;
                d.nbDec = v.nbDec;
            }
        }
        m_lastError = "";
    }
    // The object keeps no open file between construction and run(), which opens the path again and
    // starts from the magic.
    closeInput();
}

// Puts the output options back to their defaults, so callers set theirs after construction or
// after calling this again. The selected start and end are left as they are. With infoOnly the
// selection is also untouched; otherwise all variables become selected.
void Decoder::init(bool infoOnly)
{
    // This setting belongs to the whole process. It makes the C library's number formatting use
    // "." as decimal point whatever the user's locale.
    setlocale(LC_NUMERIC, "C");
    m_aliases.clear();
    m_filters.clear();
    m_columnSeparator = ';';
    m_decimalSeparator = '.';
    m_floatFormat = DECIMALS_7;
    m_leaveBlank = false;
    m_utc = true;
    m_milliseconds = false;
    m_unitLine = false;
    setResamplingFreq(RS_NONE);
    initRun();
    m_infoOnly = infoOnly;
    if (!m_infoOnly)
        m_selected.assign(KRF_MAX_VARS, true);
}

// Clears what one run leaves behind so that the same object can run again; options, selection and
// time window survive. The columns go too, so getVariables() has none to list in full mode until a
// header has been read again.
void Decoder::initRun()
{
    m_startMonoMs = m_endMonoMs = m_startRealMs = m_endRealMs = m_realOffsetMs = 0;
    m_currentTime = 0;
    m_lastSampleTime = 0;
    m_startReached = m_endReached = false;
    // A cancel set before run() starts is erased here; it has to be set while the run is under
    // way.
    m_stop = false;
    m_bytesRead = 0;
    m_inPos = m_inLen = 0;
    m_streamEnd = m_streamError = m_formatError = false;
    m_writeFailed = false;
    m_valuesRead = m_valuesNotWritten = 0;
    m_dateSecond = -1;
    // The sampling buffer, m_columns, m_order and m_cols hold bare pointers into m_colStore. They
    // are emptied together with it, or they would point at freed cells.
    m_samplingBuffer.clear();
    m_columns.clear();
    m_order.clear();
    m_cols.assign(KRF_MAX_VARS, nullptr);
    m_colStore.clear();
}

void Decoder::closeInput()
{
    // Once gzdopen() has succeeded the descriptor belongs to zlib. m_fd is reset so that it is not
    // closed twice, which could hit an unrelated file that got the same number. Calling this again
    // does nothing.
    if (m_gz) {
        gzclose(m_gz); // closes the descriptor it was opened on
        m_gz = nullptr;
        m_fd = -1;
    }
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
}

std::string Decoder::incompatibleText() const
{
    return std::string("Decoder and krf file format are not compatible.") + " Decoder format version: " +
           std::to_string(DECODER_FORMAT_VERSION) + ".krf file format version: " + std::to_string(m_version);
}

// ---- Header -----------------------------------------------------------------

bool Decoder::readStream(char* buf, unsigned n)
{
    // Zero tells readHeader() that a failure was a short file and not a system error.
    m_readErrno = 0;
    if (m_fd < 0) {
        std::cout << "Read stream: no open input file" << std::endl;
        return false;
    }
    size_t done = 0;
    while (done < n) {
        // Read without any buffering on purpose of position: after the header the descriptor
        // stands exactly on the first compressed byte, where gzdopen() picks it up. A buffered
        // reader would have consumed part of the stream. read() may also deliver less than asked,
        // hence the loop.
        ssize_t r = read(m_fd, buf + done, n - done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0) {
            std::cout << "readStream" << ": zero bytes" << std::endl;
            return false;
        }
        if (r < 0) {
            // Kept before the stream output below can change errno.
            m_readErrno = errno;
            std::cout << "Failed to read from stream: " << strerror(m_readErrno) << std::endl;
            return false;
        }
        done += size_t(r);
    }
    return true;
}

bool Decoder::readMagicSection()
{
    if (!readStream(m_header.logMagic.magic, sizeof m_header.logMagic.magic) ||
        memcmp(m_header.logMagic.magic, KRF_MAGIC, sizeof KRF_MAGIC) != 0) {
        std::cout << "File has a bad magic number" << std::endl;
        return false;
    }
    return true;
}

size_t Decoder::headerSize() const { return headerSizeOf(m_version); }

bool Decoder::readHeader(bool infoOnly, bool readVariables)
{
    char* info = reinterpret_cast<char*>(&m_header.logInfo);
    // Versions 1 and 2 do not fill the tail, so serial, uid and firmware must read as zeros and
    // not as leftovers of an earlier header.
    memset(info, 0, sizeof m_header.logInfo);
    bool ok = readStream(info, INFO_HEAD);
    // The version sits in the first 1089 bytes and decides how much follows, which is why the
    // block is read in two steps. Everything that computes a table offset depends on m_version
    // being set here first.
    m_version = ok ? m_header.logInfo.krfversion : 0;
    if (ok && m_version > 2)
        ok = readStream(info + INFO_HEAD, INFO_TAIL);
    if (ok && readVariables) {
        // The table is loaded packed as it is on disk, so before version 4 the variable names
        // begin right after 1024 group names. Fields of logHeader do not line up with that; use
        // the offset methods. The clearing removes what a shorter layout leaves unfilled.
        memset(table(), 0, sizeof m_header.logHeader);
        ok = readStream(table(), unsigned(tableSize()));
    }
    if (!ok) {
        // A file cut short is no system error: errno would hold whatever an
        // earlier call left there ("No such file or directory").
        if (m_readErrno != 0)
            std::cout << "Failed to read header:, " << strerror(m_readErrno) << std::endl;
        else
            std::cout << "Failed to read header: the file is cut short" << std::endl;
        return false;
    }

    // An information-only read skips the version check, the id checks and the columns.
    if (!infoOnly) {
        if (m_version > DECODER_FORMAT_VERSION)
            return false;
        if (m_version == 0) {
            std::cout << "Unsupported KRF version 0" << std::endl;
            return false;
        }
        if (readVariables) {
            // Ids are checked here, before buildColumns() uses them. Unused entries are skipped
            // first, so whatever ids they hold cannot reject a recording.
            for (uint16_t id = 0; id < KRF_MAX_VARS; ++id) {
                SingleVar v = variable(id);
                if (v.type == KRF_UNUSED)
                    continue;
                if (v.id.groupId >= KRF_MAX_GROUPS) {
                    std::cout << "!!! GROUP_ID above limit: " << v.id.groupId << std::endl;
                    return false;
                }
                if (v.id.varId >= KRF_MAX_VARS) {
                    std::cout << "!!! VAR_ID above limit: " << v.id.varId << std::endl;
                    return false;
                }
            }
            try {
                buildColumns();
            } catch (const std::exception& e) {
                std::cout << "EXCEPTION:" << e.what() << std::endl;
                // A half-built set of columns must not remain, so all four containers are emptied
                // before failing.
                m_columns.clear();
                m_order.clear();
                m_cols.assign(KRF_MAX_VARS, nullptr);
                m_colStore.clear();
                return false;
            }
        }
    }

    // The real start is derived from the real end and the monotonic duration. With monotonic times
    // 5000 and 65000 and a real end of 1000000, the duration is 60000 and the start 940000. The
    // values are unsigned, so an unguarded subtraction below zero would wrap to a huge time.
    const LogInfoKRF3& i = m_header.logInfo;
    m_startMonoMs = toMs(i.m_startDateMonotonic);
    m_endMonoMs = toMs(i.m_endDateMonotonic);
    m_endRealMs = toMs(i.m_endDateRealTime);
    m_realOffsetMs = m_endRealMs - m_endMonoMs;
    // A damaged header whose monotonic end lies before its start has no
    // duration; the real start is never taken before the epoch.
    unsigned long long duration = m_endMonoMs > m_startMonoMs ? m_endMonoMs - m_startMonoMs : 0;
    m_startRealMs = m_endRealMs > duration ? m_endRealMs - duration : 0;
    m_lastSampleTime = m_startRealMs;
    m_closed = i.closed != 0;
    // Counts decompressed bytes, the same unit as m_bytesRead, so the two can be compared for
    // progress. It replaces the total given to the descriptor constructor.
    m_totalBytes = i.uncompressedSize;
    return true;
}

// ---- Information -------------------------------------------------------------

std::string_view Decoder::groupView(uint16_t groupId) const
{
    // The limit is that of the file's version: in version 3, entry 1024 would already be the first
    // variable name. The returned view points into m_header and changes when a header is read
    // again.
    if (groupId >= groupCount())
        return std::string_view();
    const char* p = table() + size_t(groupId) * KRF_NAME_LEN;
    return std::string_view(p, strnlen(p, KRF_NAME_LEN));
}

std::string_view Decoder::varView(uint16_t varId) const
{
    if (varId >= KRF_MAX_VARS)
        return std::string_view();
    const char* p = table() + varNameOffset() + size_t(varId) * KRF_NAME_LEN;
    return std::string_view(p, strnlen(p, KRF_NAME_LEN));
}

std::string Decoder::groupName(uint16_t groupId) const { return std::string(groupView(groupId)); }
std::string Decoder::varName(uint16_t varId) const { return std::string(varView(varId)); }

std::string Decoder::unitSymbol(unsigned unitId) const
{
    if (unitId >= KRF_UNIT_SYMBOLS)
        return "";
    return bounded(table() + unitOffset() + size_t(unitId) * KRF_NAME_LEN, KRF_NAME_LEN);
}

SingleVar Decoder::variable(uint16_t varId) const
{
    // An id outside the table gives an all-zero entry. The copy is needed because an entry's
    // offset in the packed table need not suit the alignment of SingleVar.
    SingleVar v{};
    if (varId < KRF_MAX_VARS)
        memcpy(&v, table() + variablesOffset() + size_t(varId) * sizeof(SingleVar), sizeof v);
    return v;
}

std::string Decoder::dataName(ID id) const { return groupName(id.groupId) + "." + varName(id.varId); }

std::string Decoder::note() const { return bounded(m_header.logInfo.m_note, sizeof m_header.logInfo.m_note); }
std::string Decoder::serial() const { return bounded(m_header.logInfo.serial, sizeof m_header.logInfo.serial); }
std::string Decoder::firmware() const
{
    return bounded(m_header.logInfo.firmware, sizeof m_header.logInfo.firmware);
}

std::string Decoder::getUid() const
{
    // Dashes go before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4 and 4 digits, then the
    // rest. The high half of a byte comes first, so 0x3f becomes "3f".
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < sizeof m_header.logInfo.uid; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        out += HEX[m_header.logInfo.uid[i] >> 4];
        out += HEX[m_header.logInfo.uid[i] & 15];
    }
    return out;
}

std::vector<VarDesc> Decoder::getVariables()
{
    std::vector<VarDesc> out;
    // An information-only decoder has built no columns at construction, so the table is scanned,
    // in id order, with one entry per declared variable.
    if (m_infoOnly) {
        for (uint16_t id = 0; id < KRF_MAX_VARS; ++id) {
            SingleVar v = variable(id);
            if (v.type == KRF_UNUSED)
                continue;
            VarDesc d;
            d.id = ID(v.id.groupId, id);
            d.name = dataName(d.id);
            d.unitSymbol = unitSymbol(v.unitId);
            d.type = v.type;
            out.push_back(d);
        }
        return out;
    }
    // Here the order is that of the CSV columns, and variables sharing a group and variable name
    // appear once, under the variable the column is named after.
    for (const Col* col : m_order) {
        VarDesc d;
        d.id = ID(col->groupId, col->varId);
        d.name = dataName(d.id);
        d.unitSymbol = unitSymbol(variable(col->varId).unitId);
        d.type = variable(col->varId).type;
        out.push_back(d);
    }
    return out;
}

bool Decoder::setNote(const std::string& text, std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    // Works on its own descriptor and on the file alone: m_header is not updated, so note()
    // returns the old text until the header is read again.
    int fd = open(m_krfPath.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return fail("Failed to open file " + m_krfPath + ": " + strerror(errno));
    char head[sizeof(LogMagic) + INFO_HEAD];
    struct stat st;
    // One positioned read covers both the magic and the version, and nothing is written until
    // these and the file size have passed.
    ssize_t got = pread(fd, head, sizeof head, 0);
    if (got != ssize_t(sizeof head) || memcmp(head, KRF_MAGIC, sizeof KRF_MAGIC) != 0 || fstat(fd, &st) != 0) {
        close(fd);
        return fail("Not a KRF recording: " + m_krfPath);
    }
    uint32_t version;
    memcpy(&version, head + sizeof(LogMagic) + offsetof(LogInfoKRF3, krfversion), sizeof version);
    if (version < 1 || version > DECODER_FORMAT_VERSION) {
        close(fd);
        return fail("Unsupported KRF version " + std::to_string(version));
    }
    if (size_t(st.st_size) < headerSizeOf(version)) {
        close(fd);
        return fail("Not a KRF recording: " + m_krfPath);
    }
    char note[KRF_NOTE_LEN];
    size_t n = utf8Cut(text, KRF_NOTE_LEN - 1);
    memcpy(note, text.data(), n);
    note[n] = 0;
    const off_t at = off_t(sizeof(LogMagic) + offsetof(LogInfoKRF3, m_note));
    // Writes the text and its zero, so "abc" takes 4 bytes. Remains of a longer old note stay
    // behind the zero, where bounded() does not look.
    ssize_t w = pwrite(fd, note, n + 1, at);
    // Saved before close(), which can change errno.
    int err = errno;
    if (close(fd) != 0 && w == ssize_t(n + 1))
        return fail("Failed to write file " + m_krfPath + ": " + strerror(errno));
    // A short write sets no errno, so it is reported as a full disk.
    if (w != ssize_t(n + 1))
        return fail("Failed to write file " + m_krfPath + ": " + strerror(w < 0 ? err : ENOSPC));
    return true;
}

// ---- Selected window ---------------------------------------------------------

bool Decoder::selectedStartReached(const unsigned long long& t)
{
    // A latch: once a block has opened the window, later times are not compared again in this run.
    // Until then a time must lie between the start and 86399999 ms after it. With a start of 1000,
    // 999 is refused and 1000 opens the window.
    if (m_startReached)
        return true;
    if (m_selectedStart <= t && t <= m_selectedStart + START_WINDOW_MS) {
        m_startReached = true;
        return true;
    }
    return false;
}

bool Decoder::selectedEndReached(const unsigned long long& t)
{
    // With an end of 5000, the call for time 5000 sets the latch and still returns false; the next
    // call returns true whatever its time. readBlob() tests the latch after each block time.
    if (m_endReached)
        return true;
    // The block that reaches the end is still written: the latch only ends
    // the reading at the next block.
    if (m_selectedEnd <= t && t <= m_selectedEnd + END_WINDOW_MS)
        m_endReached = true;
    return false;
}

// ---- Record stream -----------------------------------------------------------

bool Decoder::readInputFile(char* buf, unsigned n)
{
    // Empty strings and CAN frames without data ask for zero bytes, which must succeed even when
    // the stream has ended.
    if (n == 0)
        return true;
    unsigned done = 0;
    while (done < n) {
        if (m_inPos == m_inLen) {
            // End and error are final for the run: no further gzread() is tried after either.
            if (m_streamEnd || m_streamError || !m_gz)
                return false;
            int got = gzread(m_gz, m_inBuf.get(), unsigned(INPUT_CHUNK));
            // gzread() returns 0 at the end and -1 on an error, and a cut stream can show up
            // either way, so gzerror() decides which it was.
            if (got <= 0) {
                int code = Z_OK;
                const char* text = gzerror(m_gz, &code);
                if (code == Z_OK || code == Z_STREAM_END) {
                    m_streamEnd = true;
                } else {
                    std::cout << "readInputFile" << ", GZ error: (" << code << ") "
                              << (code == Z_ERRNO ? strerror(errno) : text) << std::endl;
                    // A recording that was never closed ends without the
                    // gzip trailer: its data ends there, like a closed one.
                    if (code == Z_BUF_ERROR)
                        m_streamEnd = true;
                    else
                        m_streamError = true;
                }
                return false;
            }
            m_inPos = 0;
            m_inLen = size_t(got);
        }
        // A request may straddle two chunks: with 3 bytes left and 8 wanted, 3 are copied, the
        // buffer is refilled and 5 follow.
        size_t take = std::min(size_t(n - done), m_inLen - m_inPos);
        memcpy(buf + done, m_inBuf.get() + m_inPos, take);
        m_inPos += take;
        done += unsigned(take);
    }
    // Reached when the request was met in full; bytes of a value cut off by the end are not
    // counted.
    m_bytesRead += n;
    return true;
}

bool Decoder::readID(unsigned short& id)
{
    uint16_t raw;
    if (!readInputFile(reinterpret_cast<char*>(&raw), sizeof raw)) {
        // Running out of data here is how a recording normally ends, so a message is printed just
        // for damaged data.
        if (m_streamError)
            std::cout << "Failed to read ID" << std::endl;
        return false;
    }
    id = raw;
    return true;
}

bool Decoder::readTsAbsData()
{
    unsigned long long value;
    bool ok;
    // Version 4 stores the offset from the start as 64 signed bits, earlier ones as 32 unsigned
    // bits. A negative offset works through unsigned wrap-around: start 1000000 and -500 give
    // 999500.
    if (m_version >= 4) {
        int64_t t;
        ok = readInputFile(reinterpret_cast<char*>(&t), sizeof t);
        value = (unsigned long long)t;
    } else {
        uint32_t t;
        ok = readInputFile(reinterpret_cast<char*>(&t), sizeof t);
        value = t;
    }
    if (!ok) {
        std::cout << "Failed to read absolute timestamp " << std::endl;
        return false;
    }
    unsigned long long t = m_startRealMs + value;
    // Zero means that no block time has come yet. A repeated time continues the same block:
    // 940000, 940000, 941000 closes one block, at the third record.
    if (m_currentTime == 0) {
        m_currentTime = t;
    } else if (m_currentTime != t) {
        // Called before the assignment, while m_currentTime still holds the time of the block
        // being closed.
        endOfBlock();
        m_currentTime = t;
    }
    return true;
}

bool Decoder::readString(CellValue& v)
{
    uint8_t len;
    if (!readInputFile(reinterpret_cast<char*>(&len), 1))
        return false;
    // Checked before the bytes are read, since v.s holds KRF_MAX_STRING bytes. No zero is
    // appended: the text is valid for v.len bytes.
    if (len > KRF_MAX_STRING) {
        std::cout << "String too long (" << unsigned(len) << ")" << std::endl;
        m_formatError = true;
        return false;
    }
    if (!readInputFile(v.s, len)) {
        std::cout << "Unable to read string data" << std::endl;
        return false;
    }
    v.len = len;
    return true;
}

bool Decoder::readCanFrame(CellValue& v)
{
    uint8_t len;
    if (!readInputFile(reinterpret_cast<char*>(&len), 1))
        return false;
    // The stream gives length, then id, then data. The length is checked first because it later
    // decides how many bytes go into the fixed data array.
    if (len > KRF_CAN_DATA_MAX) {
        std::cout << "CAN frame too long (" << unsigned(len) << ")" << std::endl;
        m_formatError = true;
        return false;
    }
    uint32_t canId;
    if (!readInputFile(reinterpret_cast<char*>(&canId), sizeof canId)) {
        std::cout << "Unable to read CAN frame ID" << std::endl;
        return false;
    }
    // Starts from a zeroed frame, so data bytes beyond the received length are zero.
    v.cf = can_frame();
    v.cf.can_id = canId;
    v.cf.can_dlc = len;
    if (!readInputFile(reinterpret_cast<char*>(v.cf.data), len)) {
        std::cout << "Unable to read CAN frame data" << std::endl;
        return false;
    }
    return true;
}

bool Decoder::readVarData(unsigned short id, unsigned char type)
{
    CellValue v;
    bool ok;
    // The value is read whether or not its variable is selected. Records carry no overall length,
    // so decoding one is the way to find where the next begins.
    switch (type) {
    case KRF_BOOL: {
        uint8_t b;
        ok = readInputFile(reinterpret_cast<char*>(&b), 1);
        // Read as a byte and converted, because a bool object must not hold a value other than 0
        // or 1.
        v.b = b != 0;
        break;
    }
    case KRF_INTEGER: ok = readInputFile(reinterpret_cast<char*>(&v.i), sizeof v.i); break;
    case KRF_FLOAT: ok = readInputFile(reinterpret_cast<char*>(&v.f), sizeof v.f); break;
    case KRF_DOUBLE: ok = readInputFile(reinterpret_cast<char*>(&v.d), sizeof v.d); break;
    case KRF_TIMESTAMP: ok = readInputFile(reinterpret_cast<char*>(&v.us), sizeof v.us); break;
    case KRF_STRING: ok = readString(v); break;
    case KRF_CANFRAME: ok = readCanFrame(v); break;
    default:
        std::cout << "readVarData() failed: Unknown type=" << unsigned(type) << ", varName=" << varName(id)
                  << ", varId=" << id << std::endl;
        // The size of an unknown type is unknown too, so the next record cannot be found and
        // reading has to end. Undeclared variables come here as KRF_UNUSED.
        m_formatError = true;
        return false;
    }
    if (!ok)
        return false;
    v.type = type;
    Col* col = id < KRF_MAX_VARS ? m_cols[id] : nullptr;
    // Values before the first block time or the selected start are dropped.
    if (m_currentTime != 0 && selectedStartReached(m_currentTime) && col && col->selected) {
        // With a resampling period the value goes to the sampling buffer; otherwise it goes
        // straight to the cell of the current row.
        if (m_resamplingPeriodMs != 0)
            addValueToSamplingBuffer(id, v);
        else
            addVarValueInTable(id, v);
    }
    return true;
}

bool Decoder::readBlob()
{
    notify();
    for (;;) {
        // A cancel leaves without writing the unfinished block; run() still counts it as success.
        if (m_stop) {
            notify();
            return false;
        }
        if (m_writeFailed)
            break;
        // The counter is shared by all decoders of the process, so with several running at once
        // one of them may report at uneven intervals.
        if (g_recordCounter.fetch_add(1) % 20 == 0)
            notify();
        unsigned short id;
        if (!readID(id))
            break;
        if (id != KRF_BLOCK_TIME_ID) {
            // An id beyond the table that is not the block time counts as undeclared, and
            // readVarData() turns it into a format error.
            uint8_t type = id < KRF_MAX_VARS ? variable(id).type : uint8_t(KRF_UNUSED);
            if (!readVarData(id, type))
                break;
        } else if (!readTsAbsData() || m_endReached) {
            break;
        }
    }
    // False does not have to mean an error: stopping at the selected end and resampling also
    // return here, and run() tells them apart by the flags. What follows handles the final block,
    // which has no later block time to make readTsAbsData() close it.
    if (m_formatError || m_streamError || m_writeFailed || !streamAtEnd() || m_resamplingPeriodMs != 0) {
        notify();
        return false;
    }
    // The last block, unless it lies outside the selected window.
    if (m_currentTime != 0 && (m_startReached || selectedStartReached(m_currentTime)) && !m_endReached)
        popVars();
    notify();
    return true;
}

bool Decoder::run()
{
    // Drops the columns built at construction; readHeader() below builds them anew from the file.
    initRun();
    bool ok = false;
    do {
        // With a path the file is opened again at its start. With a descriptor, reading begins
        // wherever the descriptor stands, which must be at the magic.
        if (!m_fromDescriptor) {
            m_fd = open(m_krfPath.c_str(), O_RDONLY | O_CLOEXEC);
            if (m_fd < 0) {
                notifyError("Failed to open input file");
                break;
            }
        }
        if (!m_influx && !openOutput()) {
            notifyError("Failed to open output file");
            break;
        }
        if (!readMagicSection()) {
            notifyError("unable to read magic section");
            break;
        }
        // Full mode is requested even for a decoder built information-only, since the version
        // check and the columns are needed for decoding.
        if (!readHeader(false, true)) {
            notifyError(m_version > DECODER_FORMAT_VERSION ? incompatibleText() : "Decoder: unable to read header");
            break;
        }
        // Zero stands for "not chosen" and becomes the recording's own limit. The value is kept,
        // so a later run finds the limit already set.
        if (m_selectedStart == 0)
            m_selectedStart = m_startRealMs;
        if (m_selectedStart < m_startRealMs) {
            notifyError("Start Time selected is below start time of the file");
            break;
        }
        if (m_selectedEnd == 0)
            m_selectedEnd = m_endRealMs;
        if (m_selectedEnd > m_endRealMs) {
            notifyError("End Time selected is over end time of the file");
            break;
        }
        // From here closeInput() has to go through gzclose(). The header before this point is not
        // compressed and was read directly.
        m_gz = gzdopen(m_fd, "rb");
        if (!m_gz) {
            notifyError("Unable to open compressed data");
            break;
        }
        if (!m_inBuf)
            m_inBuf.reset(new char[INPUT_CHUNK]);
        prepareRun();
        if (!m_influx && !writeCsvHeader()) {
            notifyError("Failed to write output file");
            break;
        }
        bool done = readBlob();
        // Tested before the result of readBlob(), so that a full disk is not reported as a reading
        // failure.
        if (m_writeFailed) {
            notifyError("Failed to write output file");
            break;
        }
        // A false result is accepted after a cancel, at the end of the selected window, or when
        // the stream ended and resampling was on. A stream cut short also counts as ended, so its
        // last incomplete record is dropped without an error.
        if (!done && !m_stop &&
            (m_formatError || m_streamError || (!streamAtEnd() && !m_endReached))) {
            notifyError("Failed to read file content");
            break;
        }
        ok = true;
    } while (false);
    closeInput();
    // closeOutput() stands first so that it runs on failed runs too. Its own failure is reported
    // when nothing else went wrong, which avoids a second error message.
    if (!closeOutput() && ok) {
        notifyError("Failed to write output file");
        ok = false;
    }
    return ok;
}

// ---- Reports -------------------------------------------------------------------

void Decoder::notify()
{
    if (!m_callback)
        return;
    // A run that stops at the selected end leaves the rest of the file unread. Reporting the total
    // then lets progress finish: with 1000 bytes in all and the window closed after 400, done is
    // 1000.
    bool endWindow = m_endReached ||
                     (m_currentTime != 0 && m_selectedEnd <= m_currentTime && m_currentTime <= m_selectedEnd + END_WINDOW_MS);
    unsigned done = streamAtEnd() || endWindow ? m_totalBytes : m_bytesRead;
    m_callback(m_krfPath, m_csvPath, done, m_totalBytes, "");
}

void Decoder::notifyError(const std::string& text)
{
    if (!m_callback)
        return;
    // Unlike notify(), the selected end does not count as complete here: an error shows how far
    // reading got.
    unsigned done = streamAtEnd() ? m_totalBytes : m_bytesRead;
    m_callback(m_krfPath, m_csvPath, done, m_totalBytes, text);
}

// ---- Helpers -------------------------------------------------------------------

std::string redactUrl(const std::string& url)
{
    size_t scheme = url.find("://");
    size_t from = scheme == std::string::npos ? 0 : scheme + 3;
    // The host follows the last "@": any "/", "?" or "#" before it belongs
    // to the password, which a reader cannot tell from a path, so it is
    // hidden rather than shown.
    size_t at = url.rfind('@');
    // Without user information the text is returned unchanged.
    if (at == std::string::npos || at < from)
        return url;
    // The first colon after the scheme separates user and password. One found behind the "@"
    // belongs to a port, so there is no password to hide.
    size_t colon = url.find(':', from);
    if (colon == std::string::npos || colon > at)
        return url;
    // The cut runs from the first colon to the last "@", so "u:p@q@h" becomes "u:***@h".
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}
