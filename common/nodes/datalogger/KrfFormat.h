#pragma once
// KRF recordings, the one definition shared by the recorder, the desktop
// decoder and the reader add-on.
//
// A recording is a fixed-size header, uncompressed and rewritten in place while
// the file grows, followed by one gzip stream of records. Everything is
// little-endian and packed. The stream is a sequence of records that start
// with a uint16 id: 0xFFFF is a block time (int64 milliseconds from the
// header's monotonic start; uint32 before version 4), any other id a value of
// that variable whose payload follows from the variable table's `type`.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "KRF structures are little-endian as laid out");

constexpr uint32_t KRF_VERSION = 4;
constexpr size_t KRF_MAX_VARS = 20000;
constexpr size_t KRF_MAX_GROUPS = 2048;
constexpr size_t KRF_UNIT_SYMBOLS = 128;
constexpr size_t KRF_NAME_LEN = 32;
constexpr size_t KRF_NOTE_LEN = 1024;
constexpr size_t KRF_MAX_STRING = 32;    // longest string record a reader accepts
constexpr size_t KRF_CAN_DATA_MAX = 8;
constexpr uint16_t KRF_BLOCK_TIME_ID = 0xFFFF;
constexpr unsigned KRF_MAX_NAME_SUFFIX = 99; // later files of one second: "_01" to "_99"
constexpr const char KRF_MAGIC[4] = {'O', 'V', 'L', 'K'};

// Record type codes of the variable table (0: entry unused).
enum KrfRecordType : uint8_t {
    KRF_UNUSED = 0,
    KRF_BOOL = 1,
    KRF_INTEGER = 2,
    KRF_FLOAT = 3,
    KRF_DOUBLE = 4, // float64: Double values
    KRF_STRING = 5,
    KRF_CANFRAME = 6,
    KRF_TIMESTAMP = 7,
};

#pragma pack(push, 1)

struct PORTABLE_TIMESTAMP {
    uint64_t tv_sec;
    uint32_t tv_nsec;
};

struct LogMagic {
    char magic[4];
};

typedef char Note[KRF_NOTE_LEN];
typedef char UnitSymbol[KRF_NAME_LEN];

struct LogInfoKRF3 {
    PORTABLE_TIMESTAMP m_startDateRealTime;
    PORTABLE_TIMESTAMP m_endDateRealTime;
    PORTABLE_TIMESTAMP m_startDateMonotonic; // origin of every block time
    PORTABLE_TIMESTAMP m_endDateMonotonic;
    Note m_note;
    uint32_t cycleMS; // always 0
    float m_maxFreq;
    uint8_t closed; // 1 once closed in order
    uint32_t uncompressedSize;
    uint32_t krfversion;
    char serial[32];
    uint8_t uid[16];
    char firmware[32];
};

struct SingleVarId {
    uint16_t varId;
    uint16_t groupId;
};

struct SingleVar {
    SingleVarId id;
    uint8_t type; // KrfRecordType
    uint8_t unitId;
    uint8_t nbDec;
};

struct LogHeaderKRF4 {
    char groupName[KRF_MAX_GROUPS][KRF_NAME_LEN];
    char varName[KRF_MAX_VARS][KRF_NAME_LEN];
    UnitSymbol unitSymbol[KRF_UNIT_SYMBOLS];
    SingleVar variables[KRF_MAX_VARS];
};

struct DataLogFileHeader {
    LogMagic logMagic;
    LogInfoKRF3 logInfo;
    LogHeaderKRF4 logHeader;
};

// Record payloads after the 2-byte id.
typedef uint16_t DATALOGGER_FRAME;
typedef uint8_t DATALOGGER_FRAME_BOOL;
typedef int32_t DATALOGGER_FRAME_INTEGER;
typedef float DATALOGGER_FRAME_FLOAT;
typedef double DATALOGGER_FRAME_DOUBLE;
struct DATALOGGER_FRAME_STRING {
    uint8_t len; // then len bytes, no terminator
    char s[KRF_MAX_STRING];
};
struct DATALOGGER_FRAME_CANFRAME {
    uint8_t len; // data length, at most 8
    uint32_t canId; // SocketCAN identifier word with its flag bits
    uint8_t canData[KRF_CAN_DATA_MAX];
};
typedef uint64_t DATALOGGER_FRAME_TIMESTAMP; // microseconds

#pragma pack(pop)

constexpr size_t KRF_HEADER_SIZE = sizeof(DataLogFileHeader);
static_assert(sizeof(PORTABLE_TIMESTAMP) == 12, "packed");
static_assert(sizeof(LogInfoKRF3) == 1169, "packed");
static_assert(sizeof(LogHeaderKRF4) == 849632, "packed");
static_assert(sizeof(SingleVar) == 7, "packed");
static_assert(KRF_HEADER_SIZE == 850805, "packed");
static_assert(offsetof(DataLogFileHeader, logInfo.closed) == 1084, "layout");
static_assert(offsetof(DataLogFileHeader, logInfo.krfversion) == 1089, "layout");
static_assert(offsetof(DataLogFileHeader, logHeader.variables) == 710805, "layout");

namespace Krf {

// The record type of a node value type (DataValue::DataType); KRF_UNUSED for
// the types that cannot be recorded.
KrfRecordType recordTypeOf(uint8_t nodeValueType);

// Payload bytes after the id of a fixed-size record type; 0 for the
// variable-size ones (string, CAN frame) and for unknown types.
size_t fixedPayloadSize(uint8_t recordType);

PORTABLE_TIMESTAMP portable(const timespec& t);

// Milliseconds from `start` to `t`, each truncated to milliseconds first.
int64_t blockTimeMs(const timespec& t, const PORTABLE_TIMESTAMP& start);

// Microseconds of a time value: seconds * 1000000 + nanoseconds / 1000.
uint64_t timestampUs(int64_t sec, long nsec);

// Writes the symbols of the physical units into entries 0.. of the unit table
// (the rest zero).
void writeUnitSymbols(DataLogFileHeader* header);

// Copies `text` into a fixed field of `size` bytes: at most size - 1
// characters, the rest NUL.
void copyText(char* field, size_t size, const char* text);

// `dir` + "/krf4-" + last 7 characters of `serial` (none when shorter) + "-" +
// "%Y%m%d-%H%M%S" of `local` + ("_" + suffix in two digits when suffix > 0)
// + ".krf". Plain name order is the order the files were started in: "_"
// sorts after ".", so a later file of the same second comes after the first.
std::string fileName(const std::string& dir, const char* serial, const struct tm& local, unsigned suffix);

} // namespace Krf
