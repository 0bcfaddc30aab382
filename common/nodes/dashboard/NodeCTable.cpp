#include "nodes/dashboard/NodeCTable.h"

#include "Configuration.h"
#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeRevision.h"
#include "nodes/TopologyFile.h"
#include "nodes/UcDataValue.h"
#include "utils/system/MutexAttr.h"
#include "utils/system/ThreadInotify.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/inotify.h>
#include <sys/stat.h>

CORVANE_NODE_KIND(NodeCTable, "table");

namespace {

// The folder is watched, not the file: it reports the table file by name
// whenever a writer closes it and whenever another file is renamed over it.
// A file removed and written anew (a copy over it, an editor's save) is so
// seen however soon its writer closes it, where a watch on the new file
// could only be set once its creation had been seen, after a quick writer
// had closed it. The folder is followed by its path, so one made again or
// moved into its place is watched in turn. A change of the folder's or the
// file's permissions is heard too: a file they kept from being read may read
// now, and no write comes to tell.
constexpr uint32_t WATCH_DIR_MASK = IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB;
// A folder back without the file, or with it empty.
constexpr const char* WAITING = "Waiting for Table file";

} // namespace

bool NodeCTable::isPlainFileName(const std::string& name)
{
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != ".." &&
           name.find("..") == std::string::npos && name.find('\0') == std::string::npos;
}

NodeCTable::NodeCTable(const Json::Value& object) : NodeCDashboard(object), m_folder(WATCH_DIR_MASK)
{
    unsigned rev = 0;
    if (!NodeRevision::low8(object, rev) || rev < 10 || rev > 19) {
        setState(ERROR, "Node revision mismatch, please replace this box", true);
        return;
    }
    const Json::Value& useFile = TopologyFile::at(object, "usefile");
    m_useFile = useFile.isBool() ? useFile.asBool() : setting(object, "usefile") == "true";
    if (m_useFile) {
        m_userPath = Configuration::getConfDir() + "/userfiles/";
        m_fileName = setting(object, "fileName");
        if (m_fileName.empty()) {
            setState(ERROR, "Please specify a Table file or uncheck this option", true);
            return;
        }
        if (!isPlainFileName(m_fileName)) {
            // The name is joined to the user-file directory and the file is
            // written: a path would reach outside it.
            setState(ERROR, "Table file name must be a plain file name (no '/' and no '..')", true);
            return;
        }
        struct stat st;
        if (stat(filePath().c_str(), &st) != 0) {
            setState(ERROR, "Cannot find Table file", true);
            return;
        }
        if (!readFile(m_initTable)) {
            setState(ERROR, "Cannot open Table file", true);
            m_initTable.clear();
        }
    } else {
        m_initTable = setting(object, "initTable");
    }

    unsigned badLine = 0;
    uint8_t rows = 0, columns = 0;
    if (!TableFile::parse(m_initTable, m_initial, rows, columns, badLine)) {
        setState(ERROR, "Line " + std::to_string(badLine) + " does not match format", true);
        return;
    }
    m_initialMainLen = rows == 0 ? 1 : rows;
    m_initialSecondLen = columns;
    memcpy(m_lastSentVal, m_initial, sizeof(m_initial));
    m_lastSentMainLen = m_initialMainLen;
    m_lastSentSecondLen = m_initialSecondLen;
    m_nodeData[0][m_outdataname].setFloatTable(m_initial, m_initialMainLen, m_initialSecondLen);
    m_settingsOk = getState() != ERROR;
}

NodeCTable::~NodeCTable()
{
    if (m_pThreadInotify) {
        m_pThreadInotify->stop();
        m_pThreadInotify->pushBomb();
        m_pThreadInotify->join();
        delete m_pThreadInotify;
    }
    delete m_tableUcData;
}

bool NodeCTable::readFile(std::string& text)
{
    std::ifstream in(filePath(), std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return true;
}

bool NodeCTable::declareValue()
{
    if (!m_settingsOk)
        return false;
    m_tableUcData = declareTableUcDataValue(m_ucdataname, m_save, m_initial, m_initialMainLen, m_initialSecondLen);
    return m_tableUcData != nullptr;
}

bool NodeCTable::connect()
{
    bool ok = NodeCDashboard::connect();
    if (m_declared && m_useFile) {
        m_pThreadInotify = new ThreadInotify("Inotify-" + getName());
        m_pThreadInotify->setEventCallback(onInotify, this);
        m_folder.watch(*m_pThreadInotify, getName(), {m_userPath});
    }
    return ok;
}

void NodeCTable::onStart()
{
    Node::onStart();
    if (m_pThreadInotify)
        m_pThreadInotify->start();
}

void NodeCTable::onStop()
{
    Node::onStop();
    if (m_pThreadInotify) {
        m_pThreadInotify->stop();
        m_pThreadInotify->pushBomb();
        m_pThreadInotify->join();
    }
}

void NodeCTable::onInotify(void* arg, const char* events, size_t len)
{
    static_cast<NodeCTable*>(arg)->handleEvents(events, len);
}

void NodeCTable::handleEvents(const char* events, size_t len)
{
    m_folder.handle(
        events, len,
        [this](size_t, uint32_t mask, const std::string& name) {
            if (mask & IN_Q_OVERFLOW) {
                // Events were lost, the node's own close among them perhaps.
                m_ownFileModification = false;
                reload();
                return;
            }
            if (mask & IN_ATTRIB) {
                // The folder itself (no name) or the file: read again only
                // when the last read failed, so that a touch resends nothing.
                if (m_readFailed && (name.empty() || name == m_fileName))
                    reload();
                return;
            }
            if ((mask & IN_ISDIR) || name != m_fileName)
                return;
            if ((mask & IN_CLOSE_WRITE) && m_ownFileModification.exchange(false))
                return;
            reload();
        },
        [this](size_t folder, bool present) {
            // The close of the node's own write was in the former folder.
            m_ownFileModification = false;
            struct stat st;
            if (present && stat(filePath().c_str(), &st) == 0 && st.st_size > 0) {
                // Written before the new folder was watched: no event told.
                reload();
                return;
            }
            // The table in use stays. A file made with the folder may still
            // be empty, its writer not done: its close brings it.
            MutexLock lock(m_nodeMutex);
            fileFault(WARNING, present ? WAITING : m_folder.missingReason(folder));
        });
}

void NodeCTable::fileFault(NodeState state, const std::string& reason)
{
    m_fileFault = reason;
    setState(state, reason, false);
}

void NodeCTable::reload()
{
    std::string text;
    float table[CAPACITY] = {};
    uint8_t rows = 0, columns = 0;
    unsigned badLine = 0;
    const bool read = readFile(text);
    m_readFailed = !read;
    const bool parsed = read && TableFile::parse(text, table, rows, columns, badLine);
    MutexLock lock(m_nodeMutex);
    if (!read) {
        fileFault(ERROR, "Cannot open Table file");
        return;
    }
    if (!parsed) {
        fileFault(ERROR, "File: Line " + std::to_string(badLine) + " does not match format");
        return;
    }
    memcpy(m_initial, table, sizeof(table));
    m_initialMainLen = rows == 0 ? 1 : rows;
    m_initialSecondLen = columns;
    m_initTable = text;
    m_tableUcData->setVal(UcDataValue::tableText(m_initial, m_initialMainLen, m_initialSecondLen));
    // What was just read is the last sent: it is not written back to the file.
    m_tableUcData->asFloatTable(m_lastSentVal, m_lastSentMainLen, m_lastSentSecondLen);
    // The state the file gave goes, before the table read is sent; one an
    // input set since stays.
    if (!m_fileFault.empty() && getStateReason() == m_fileFault)
        setState(OPERATIONAL, "", false);
    m_fileFault.clear();
    sendValue();
}

void NodeCTable::handleInput(const NodeData* message, uint8_t input)
{
    const NodeDataValue& v = firstValue(message);
    if (input == 0) {
        if (!v.isFloatTable()) {
            setState(ERROR, "Only Table are allowed as Table input", false);
            return;
        }
        m_tableUcData->setVal(v.asFloatTableString());
    } else if (input == 1) {
        if (resetEdge(message))
            m_tableUcData->setVal(UcDataValue::tableText(m_initial, m_initialMainLen, m_initialSecondLen));
    }
}

bool NodeCTable::differsFromLastSent()
{
    uint8_t rows = 0, columns = 0;
    m_tableUcData->asFloatTable(m_current, rows, columns);
    if (rows != m_lastSentMainLen || columns != m_lastSentSecondLen)
        return true;
    return memcmp(m_current, m_lastSentVal, sizeof(float) * rows * columns) != 0;
}

void NodeCTable::storeOutput()
{
    uint8_t rows = 0, columns = 0;
    m_tableUcData->asFloatTable(m_current, rows, columns);
    bool changed = rows != m_lastSentMainLen || columns != m_lastSentSecondLen ||
                   memcmp(m_current, m_lastSentVal, sizeof(float) * rows * columns) != 0;
    memcpy(m_lastSentVal, m_current, sizeof(float) * rows * columns);
    m_lastSentMainLen = rows;
    m_lastSentSecondLen = columns;
    if (changed && m_useFile && m_save)
        writeFile(m_current, rows, columns);
    m_nodeData[0][m_outdataname].setFloatTable(m_current, rows, columns);
}

void NodeCTable::writeFile(const float* values, uint8_t rows, uint8_t columns)
{
    m_ownFileModification = true;
    std::ofstream out(filePath(), std::ios::binary | std::ios::trunc);
    if (!out) {
        m_ownFileModification = false;
        fileFault(WARNING, "Cannot open Table file");
        return;
    }
    out << TableFile::format(values, rows, columns);
}
