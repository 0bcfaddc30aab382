#pragma once
// Reads one KRF recording and writes its values as a CSV file.
//
// One class serves the desktop decoder (window and command line) and the
// reader add-on: built on a path it reads the header at once (the information
// block, and with the variable table the columns); `run()` then reads magic
// and header again, followed by the compressed record stream, and writes one
// CSV row per block of records (or per resampling period) into the output
// file. An information-only decoder never compares the version with the one
// this reader knows and reads a later version with the version-4 layout.
//
// The object holds the whole header and tables of 20000 entries: build it on
// the heap. One thread uses it at a time; only `m_stop` may be set from
// another thread while `run()` runs.

#include "ID.h"
#include "nodes/NodeDataValue.h" // FLOAT_FORMAT
#include "nodes/datalogger/KrfFormat.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <linux/can.h>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <zlib.h>

// Progress (empty message) and error reports of a decoding, on the thread
// that runs it.
typedef void (*DecoderCallback)(std::string& krfPath, std::string& csvPath, unsigned done, unsigned total,
                                const std::string& message);

struct VarDesc {
    ID id;                  // variable id in the low 16 bits, group id in the high ones
    std::string name;       // group name "." variable name
    std::string unitSymbol;
    uint8_t type = 0;       // record type
};

struct VarFullDesc {
    ID id;
    std::string name;       // the full name with its blanks escaped
    std::string unitSymbol;
    uint8_t type = 0;
    uint8_t unitId = 0;
    uint8_t nbDec = 0;
};

// One recorded value as the stream gives it (a record type and its payload);
// type 0 is an empty cell.
struct CellValue {
    uint8_t type = KRF_UNUSED;
    uint8_t len = 0; // string length
    union {
        bool b;
        int32_t i;
        float f;
        double d;
        uint64_t us;
        can_frame cf;
        char s[KRF_MAX_STRING];
    };
    CellValue() : cf() {}
    bool empty() const { return type == KRF_UNUSED; }
    // The text of the value as the CSV holds it, the way NodeDataValue::toCString
    // writes a value of the same type (a double keeps its precision); `buf`
    // holds CELL_TEXT_SIZE bytes. Returns the length.
    unsigned toCString(char* buf, char decSep, FLOAT_FORMAT format, uint8_t nbDec) const;
    static constexpr unsigned CELL_TEXT_SIZE = 512;
};

class Decoder
{
public:
    enum RESAMPLING_FREQ : unsigned {
        RS_NONE = 0,
        RS_1HZ = 1,
        RS_2HZ = 2,
        RS_5HZ = 5,
        RS_10HZ = 10,
        RS_20HZ = 20,
        RS_25HZ = 25,
        RS_50HZ = 50,
        RS_100HZ = 100,
        RS_200HZ = 200,
        RS_250HZ = 250,
        RS_500HZ = 500,
    };

    // The cell of one column in the current row.
    struct Col {
        CellValue value;
        uint16_t groupId = 0;
        uint8_t nbDec = 0;
        uint16_t varId = 0;      // the variable whose name the column bears
        bool selected = false;   // copied from m_selected when a run starts
        bool pending = false;    // a value waits in the resampling buffer
        CellValue sample;        // that value
        std::vector<std::pair<bool, double>> filters; // (maximum, threshold) of this run
    };

    // Column keys: columns sort by group name, then variable name, both as
    // byte strings; equal names are one key.
    struct GroupKey {
        uint16_t groupId;
        const Decoder* decoder;
    };
    struct VarKey {
        uint16_t varId;
        const Decoder* decoder;
    };
    struct groupKeyComp {
        bool operator()(const GroupKey& a, const GroupKey& b) const;
    };
    struct varKeyComp {
        bool operator()(const VarKey& a, const VarKey& b) const;
    };
    typedef std::map<VarKey, Col*, varKeyComp> VarColumns;
    typedef std::map<GroupKey, VarColumns, groupKeyComp> Columns;

    static constexpr unsigned DECODER_FORMAT_VERSION = 4;
    static constexpr uint64_t START_WINDOW_MS = 86399999;
    static constexpr uint64_t END_WINDOW_MS = 86400000;

    Decoder(const std::string& krfPath, bool verbose, bool influx, unsigned influxBatchSize, std::string& influxUrl,
            std::string& influxDatabase, std::string& influxMeasurement, std::string& influxGateway,
            DecoderCallback callback, bool infoOnly, bool readVariables);
    // On a descriptor the caller opened and keeps: nothing is read until run().
    Decoder(int fd, unsigned totalBytes, DecoderCallback callback, bool infoOnly);
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    void init(bool infoOnly);
    void initRun();

    // Decodes the whole recording into the CSV file (nothing in InfluxDB
    // mode). True when it ended without error, a cancel included.
    bool run();

    // Writes the note of the recording on disk: at offset 52, the text cut at
    // the last whole UTF-8 character within 1023 bytes, then a zero byte. Only
    // a file that starts with the magic, of version 1 to 4, holding that
    // version's whole header, is written; otherwise false with `error` set
    // and the file untouched.
    bool setNote(const std::string& text, std::string* error = nullptr);

    std::string getUid() const;
    std::vector<VarDesc> getVariables();
    std::string dataName(ID id) const;
    // Texts of the header, each bounded by its field; empty outside the table.
    std::string groupName(uint16_t groupId) const;
    std::string varName(uint16_t varId) const;
    std::string unitSymbol(unsigned unitId) const;
    SingleVar variable(uint16_t varId) const;
    std::string note() const;
    std::string serial() const;
    std::string firmware() const;

    bool selectedStartReached(const unsigned long long& t);
    bool selectedEndReached(const unsigned long long& t);

    // ---- Output options (set before run()) ----
    void setFloatFormat(const std::string& label);
    void setColumnSeparator(const std::string& label);
    void setDecimalSeparator(const std::string& label);
    void setResamplingFreq(RESAMPLING_FREQ hz);
    void unselectAllVars();
    // The file the last run wrote (m_csvPath or a numbered variant of it).
    const std::string& outputPath() const { return m_outputPath; }
    // Prints the resampling buffer on standard output (debugging aid).
    void displayResamplingBuffer() const;

    // ---- Members that callers read after construction ----
    uint32_t m_version = 0;
    bool m_closed = false;
    unsigned m_totalBytes = 0;
    unsigned long long m_startMonoMs = 0, m_endMonoMs = 0, m_startRealMs = 0, m_endRealMs = 0;
    unsigned long long m_realOffsetMs = 0;
    std::string m_lastError;
    DataLogFileHeader m_header;
    // Of the last run without resampling: values of the selected variables
    // read inside the time window, and those not written because a later
    // value of the same column came in the same block (a row holds one
    // value per column and block: the last).
    unsigned long long m_valuesRead = 0, m_valuesNotWritten = 0;

    // ---- Members that callers set before run() ----
    unsigned long long m_selectedStart = 0, m_selectedEnd = 0;
    std::vector<bool> m_selected;
    std::vector<std::vector<std::string>> m_aliases;
    std::vector<std::vector<std::string>> m_filters;
    char m_columnSeparator = ';';
    char m_decimalSeparator = '.';
    FLOAT_FORMAT m_floatFormat = DECIMALS_7;
    bool m_leaveBlank = false;
    bool m_utc = true;
    bool m_milliseconds = false;
    bool m_unitLine = false;
    RESAMPLING_FREQ m_resamplingFreq = RS_NONE;
    uint32_t m_resamplingPeriodMs = 0;
    std::string m_csvPath;
    std::atomic<bool> m_stop{false};

    // ---- InfluxDB parameters ----
    bool m_influx = false;
    std::string m_influxUrl, m_influxDatabase, m_influxMeasurement, m_influxGateway;
    unsigned m_influxBatchSize = 0;
    bool m_useGateway = false;
    std::string m_influxTarget;
    std::vector<VarFullDesc> m_fullDescs;

    std::string m_krfPath;

private:
    // Header layout of the file's version.
    size_t groupCount() const { return m_version >= 4 ? KRF_MAX_GROUPS : 1024; }
    const char* table() const { return reinterpret_cast<const char*>(&m_header.logHeader); }
    char* table() { return reinterpret_cast<char*>(&m_header.logHeader); }
    size_t varNameOffset() const { return groupCount() * KRF_NAME_LEN; }
    size_t unitOffset() const { return varNameOffset() + KRF_MAX_VARS * KRF_NAME_LEN; }
    size_t variablesOffset() const { return unitOffset() + KRF_UNIT_SYMBOLS * KRF_NAME_LEN; }
    size_t tableSize() const { return variablesOffset() + KRF_MAX_VARS * sizeof(SingleVar); }
    size_t headerSize() const;
    std::string_view groupView(uint16_t groupId) const;
    std::string_view varView(uint16_t varId) const;

    void readPath(bool infoOnly, bool readVariables);
    bool readMagicSection();
    bool readHeader(bool infoOnly, bool readVariables);
    // Reads exactly n bytes; false at the end of the file (m_readErrno 0) or
    // on a failed read (m_readErrno holds its error).
    bool readStream(char* buf, unsigned n);
    bool readInputFile(char* buf, unsigned n);
    bool readID(unsigned short& id);
    bool readTsAbsData();
    bool readVarData(unsigned short id, unsigned char type);
    bool readString(CellValue& v);
    bool readCanFrame(CellValue& v);
    bool readBlob();
    std::string incompatibleText() const;
    void closeInput();
    bool streamAtEnd() const { return m_streamEnd; }

    void notify();
    void notifyError(const std::string& text);

    // ---- Output half ----
    void buildColumns();
    void prepareRun();
    bool openOutput();
    bool writeCsvHeader();
    void endOfBlock();
    void popVars();
    void fillHoles();
    void addVarValueInTable(const unsigned short& id, const CellValue& value);
    void addValueToSamplingBuffer(const unsigned short& id, const CellValue& value);
    void flushSamplingBuffer();
    std::string fullName(const Col& col) const;
    bool writeOut(const std::string& text);
    bool closeOutput();

    int m_fd = -1;
    int m_readErrno = 0;
    bool m_fromDescriptor = false;
    gzFile m_gz = nullptr;
    DecoderCallback m_callback = nullptr;
    bool m_verbose = false;
    bool m_infoOnly = false;
    unsigned m_bytesRead = 0;
    unsigned long long m_currentTime = 0;
    unsigned long long m_lastSampleTime = 0;
    bool m_startReached = false, m_endReached = false;

    // Decompressed input, read ahead in large pieces.
    std::unique_ptr<char[]> m_inBuf;
    size_t m_inPos = 0, m_inLen = 0;
    bool m_streamEnd = false;   // no more input: a clean end, or a stream cut short
    bool m_streamError = false; // the compressed data is damaged
    bool m_formatError = false; // a record that cannot be read

    // Columns: every declared variable has a cell; two variables of equal
    // names share one.
    std::vector<std::unique_ptr<Col>> m_colStore;
    std::vector<Col*> m_cols;   // by variable id; null when undeclared
    Columns m_columns;
    std::vector<Col*> m_order;  // m_columns flattened, in column order
    std::vector<Col*> m_samplingBuffer; // columns holding a pending sample
    std::vector<CellValue> m_lastKnown; // by variable id

    // Output.
    FILE* m_csv = nullptr;
    std::string m_outputPath;
    bool m_writeFailed = false;
    std::string m_row;
    long long m_dateSecond = -1; // the second whose date and hour m_dateText holds
    std::string m_dateText;
    bool m_rowValid = true;
    unsigned m_columnCount = 0;
};

// `url` with the password of its user information replaced by "***"; the
// user name stays. The user information is everything between "://" and the
// last "@" (a password may hold "/", "?", "#" and "@"), so give the URL as
// the user wrote it, before anything is appended.
std::string redactUrl(const std::string& url);
