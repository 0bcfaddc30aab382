#pragma once
// "table": a float table on the dashboard, from "initTable" or from a file in
// the configuration directory's "userfiles". In file mode the file is watched:
// when it is rewritten on disk, removed and written anew, or another file is
// renamed over it, the table reloads (and becomes what Reset restores); so
// does a folder made again or moved into the place of the former one (the
// node shows a WARNING while the folder is missing), and a file that could
// not be read is read again once its folder's or its own permissions change.
// With the save flag a table edited on the dashboard or by input 0 is written
// back to the file. Input 1 restores the initial table.

#include "nodes/dashboard/NodeCDashboard.h"
#include "nodes/dashboard/TableFile.h"
#include "utils/system/FolderWatch.h"

#include <atomic>
#include <string>

class TableUcDataValue;
class ThreadInotify;

class NodeCTable : public NodeCDashboard
{
public:
    static constexpr size_t CAPACITY = size_t(TableFile::MAX_DIM) * TableFile::MAX_DIM;

    explicit NodeCTable(const Json::Value& object);
    ~NodeCTable() override;

    bool connect() override;
    void onStart() override;
    void onStop() override;

    // Whether `name` may name a file of the user-file directory: a plain
    // file name, no directory part.
    static bool isPlainFileName(const std::string& name);

protected:
    bool declareValue() override;
    void handleInput(const NodeData* message, uint8_t input) override;
    bool differsFromLastSent() override;
    void storeOutput() override;

private:
    static void onInotify(void* arg, const char* events, size_t len);
    void handleEvents(const char* events, size_t len);
    void reload();
    // A state the file gave (under the node mutex): it lasts until the file
    // reads again.
    void fileFault(NodeState state, const std::string& reason);
    bool readFile(std::string& text);
    void writeFile(const float* values, uint8_t rows, uint8_t columns);
    std::string filePath() const { return m_userPath + m_fileName; }

    TableUcDataValue* m_tableUcData = nullptr;
    std::string m_initTable;
    float m_initial[CAPACITY] = {};
    uint8_t m_initialMainLen = 1;
    uint8_t m_initialSecondLen = 0;
    float m_lastSentVal[CAPACITY] = {};
    uint8_t m_lastSentMainLen = 1;
    uint8_t m_lastSentSecondLen = 0;
    float m_current[CAPACITY] = {};
    bool m_useFile = false;
    std::string m_userPath;
    std::string m_fileName;
    ThreadInotify* m_pThreadInotify = nullptr;
    FolderWatch m_folder;
    // The reason of the state the file gave, shown until the file reads again.
    std::string m_fileFault;
    std::atomic<bool> m_ownFileModification{false};
    // The last reload could not open the file (the watching thread's own).
    bool m_readFailed = false;
    bool m_settingsOk = false;
};
