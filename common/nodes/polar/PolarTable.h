#pragma once
// The polar table of the polar node: boat speed by true wind angle and speed,
// read from one of four file layouts (WTP ".d", H5000 comma-separated, NKE
// ".pol", SailingPerf), edited from the dashboard or an input, written back,
// prepared for look-ups, and the target speed and best VMG computed from it.
//
// No lock of its own: the node calls everything under its mutex or on its
// input thread. m_ownFileModification is the one member another thread (the
// node's file watcher) reads.

#include "nodes/polar/TableInterpolation.h"

#include <atomic>
#include <cstdio>
#include <string>

class PolarTable
{
public:
    static constexpr int MAX_TAB_COLS = 18;
    static constexpr int MAX_TAB_LINES = WindTable::MAX_TAB_LINES;
    static constexpr int MAX_POLARS = 16;
    static constexpr int MAX_NKE_ANGLE_ROWS = 16;

    using InterpolationType = WindTable::InterpolationType;
    using sSizeTable = WindTable::sSizeTable;
    enum FormatType { WTP = 0, H5000 = 1, NKE = 2, SAILPERF = 3 };

    struct sTabSpline : WindTable::TabLine<MAX_TAB_COLS> {
        float Bsp[WindTable::NB_DEGREES] = {}; // prepared boat speed by whole degree 0..180
        float* values() { return Bsp; }
        const float* values() const { return Bsp; }
    };

    struct TableListInfo {
        std::string name;
        std::string fileName; // relative to m_userPath
    };

    // `ownerName` follows the operation's name in log lines (the node's name).
    explicit PolarTable(std::string ownerName = "");
    virtual ~PolarTable() = default;
    PolarTable(const PolarTable&) = delete;
    PolarTable& operator=(const PolarTable&) = delete;

    // Reads the selected set's file in m_format and prepares it: "" or the reason.
    std::string InitCalculations();
    // Boat speed at (TWA, TWS): 0 while the table is not valid, NaN when the
    // truncated |TWA| exceeds 360.
    float CalculateTargetBSP(float TWA, float TWS) const;
    // Best VMG on the current side of the wind, in the upwind (degrees 0..90)
    // or downwind (91..180) half where TWA lies; the first best degree is
    // kept. Writes its signed angle to tgtTWA and, when some VMG beat 0, its
    // boat speed to tgtBSP. NaN (outputs untouched) for a truncated |TWA| above 360.
    float CalculateVMGmax(float TWA, float TWS, float* tgtTWA, float* tgtBSP) const;

    // Prepares the m_tab lines in use into their 181 values: "" or the reason.
    std::string PrepareInterpol();

    // Readers of the selected set's file; "" or the reason (also logged).
    std::string ReadFileWTP();
    std::string ReadFileH5000();
    std::string ReadFileNKE();
    std::string ReadFileSailingPerf();
    // Writers of the raw table to the selected set's file: "" or the reason.
    // The old file stays whole when writing fails.
    std::string WriteFileWTP();
    std::string WriteFileH5000();
    std::string WriteFileNKE();
    std::string WriteFileSailingPerf();
    // Edits: "" when the table was applied, "No Change", or the reason it was
    // refused (the table then stays as it was). With m_saveOnChange the file
    // is written after a successful preparation; a write failure does not
    // change the answer: it is logged and kept in lastWriteError().
    std::string UpdatePolarTableWTP(const float* cells, uint8_t rows, uint8_t cols);
    std::string UpdatePolarTableH5000(const float* cells, uint8_t rows, uint8_t cols);
    std::string UpdatePolarTableNKE(const float* cells, uint8_t rows, uint8_t cols);
    std::string UpdatePolarTableSailingPerf(const float* cells, uint8_t rows, uint8_t cols);

    // The last read or edit left at least one speed line with a point.
    bool hasTable() const { return m_rawSize.nbLines > 0 && m_rawSize.nbCorCols > 0; }
    // The last file write's failure, "" after a successful one.
    const std::string& lastWriteError() const { return m_lastWriteError; }
    // Full path of the selected set's file.
    std::string selectedFilePath() const;

    // Settings, set by the node.
    int m_type = WindTable::TRIGO;
    int m_format = WTP;
    TableListInfo m_tableList[MAX_POLARS];
    uint8_t m_curTable = 0;
    std::string m_userPath; // ends with "/userfiles/"
    bool m_saveOnChange = false;

    // Table state, read by the node for its dashboard table and curves.
    sTabSpline m_tab[MAX_TAB_LINES];
    uint8_t m_nbTabLines = 0;
    bool m_tabValid = false;
    float m_rawTable[WindTable::RAW_TABLE_SIZE] = {};
    sSizeTable m_rawSize;
    // Set by a writer once its content is safely written, so the node ignores
    // the file event its own write causes.
    std::atomic<bool> m_ownFileModification{false};

private:
    std::string readFile(int format, const char* readerName);
    std::string writeFile(int format);
    std::string updateTable(int format, const float* cells, uint8_t rows, uint8_t cols);
    std::string checkEdit(int format, const float* cells, uint8_t rows, uint8_t cols, bool& changed) const;

    std::string m_ownerName;
    std::string m_lastWriteError;
};
