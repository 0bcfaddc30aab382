#pragma once
// The two upwash correction tables of the upwash node: degrees to add to the
// true wind angle and knots to add to its speed, each by true wind angle and
// speed, read from ".d" files (WTP and NKE) or H5000 comma-separated files,
// edited from the dashboard or an input, written back, prepared for look-ups.
//
// No lock of its own: the node calls everything under its mutex or on its
// input thread. m_ownFileModification is the one member another thread (the
// node's file watcher) reads.

#include "nodes/polar/TableInterpolation.h"

#include <atomic>
#include <string>

class UpwashTable
{
public:
    static constexpr int MAX_TAB_COLS = 8;
    static constexpr int MAX_TAB_LINES = WindTable::MAX_TAB_LINES;
    static constexpr int MAX_UPWASHS = 16;
    static constexpr int MAX_H5000_ROWS = 6;

    using InterpolationType = WindTable::InterpolationType;
    using sSizeTable = WindTable::sSizeTable;
    enum FormatType { WTP = 0, H5000 = 1, NKE = 2 };

    struct sTabSpline : WindTable::TabLine<MAX_TAB_COLS> {
        float Cor[WindTable::NB_DEGREES] = {}; // prepared correction by whole degree 0..180
        float* values() { return Cor; }
        const float* values() const { return Cor; }
    };

    struct TableListInfo {
        std::string name;
        std::string fileNameTwa; // relative to m_userPath
        std::string fileNameTws;
    };

    // `ownerName` follows the operation's name in log lines (the node's name).
    explicit UpwashTable(std::string ownerName = "");
    virtual ~UpwashTable() = default;
    UpwashTable(const UpwashTable&) = delete;
    UpwashTable& operator=(const UpwashTable&) = delete;

    // Read the selected set's angle (speed) file in m_format and prepare it.
    std::string InitCalculationsTWA();
    std::string InitCalculationsTWS();
    // Corrections at (TWA, TWS): 0 while the table is not valid, NaN when the
    // truncated |TWA| exceeds 360. The angle correction is negative on port.
    float CorrectTWA(float TWA, float TWS) const;
    float CorrectTWS(float TWA, float TWS) const;

    std::string PrepareInterpolTWA();
    std::string PrepareInterpolTWS();

    // Readers of one direction's file into its lines, size and raw table.
    std::string ReadFileWtpNke(const std::string& path, sTabSpline* lines, sSizeTable* size, float* raw);
    std::string ReadFileH5000(const std::string& path, sTabSpline* lines, sSizeTable* size, float* raw);
    // Writers of a direction's raw table to the selected set's file; the old
    // file stays whole when writing fails.
    std::string WriteFileTwaWtpNke();
    std::string WriteFileTwsWtpNke();
    std::string WriteFileTwaH5000();
    std::string WriteFileTwsH5000();
    // Edits: "" when applied, "No Change", or the reason it was refused. With
    // m_saveOnChange the file is written after a successful preparation; a
    // write failure does not change the answer: it is logged and kept in
    // lastWriteError().
    std::string UpdateTableTwaWtpNke(const float* cells, uint8_t rows, uint8_t cols);
    std::string UpdateTableTwsWtpNke(const float* cells, uint8_t rows, uint8_t cols);
    std::string UpdateTableTwaH5000(const float* cells, uint8_t rows, uint8_t cols);
    std::string UpdateTableTwsH5000(const float* cells, uint8_t rows, uint8_t cols);

    const std::string& lastWriteError() const { return m_lastWriteError; }
    std::string selectedFilePathTwa() const;
    std::string selectedFilePathTws() const;

    // Settings, set by the node.
    int m_type = WindTable::TRIGO;
    int m_format = WTP;
    TableListInfo m_tableList[MAX_UPWASHS];
    uint8_t m_curTable = 0;
    std::string m_userPath; // ends with "/userfiles/"
    bool m_saveOnChange = false;

    // Table state of each direction, read by the node for its dashboard
    // tables and curves.
    sTabSpline m_tabTWA[MAX_TAB_LINES];
    uint8_t m_nbTabLinesTWA = 0;
    bool m_tabValidTWA = false;
    float m_rawTableTWA[WindTable::RAW_TABLE_SIZE] = {};
    sSizeTable m_rawSizeTWA;
    sTabSpline m_tabTWS[MAX_TAB_LINES];
    uint8_t m_nbTabLinesTWS = 0;
    bool m_tabValidTWS = false;
    float m_rawTableTWS[WindTable::RAW_TABLE_SIZE] = {};
    sSizeTable m_rawSizeTWS;
    // Set by a writer once its content is safely written, so the node ignores
    // the file event its own write causes.
    std::atomic<bool> m_ownFileModification{false};

private:
    struct Direction;
    Direction direction(bool twa);
    std::string initCalculations(bool twa);
    std::string prepare(bool twa);
    std::string writeFile(bool twa, bool h5000);
    std::string updateTable(bool twa, bool h5000, const float* cells, uint8_t rows, uint8_t cols);
    std::string checkEdit(const Direction& d, bool h5000, const float* cells, uint8_t rows, uint8_t cols,
                          bool& changed) const;

    std::string m_ownerName;
    std::string m_lastWriteError;
};
