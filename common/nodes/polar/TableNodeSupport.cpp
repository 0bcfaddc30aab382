/*
 * Turns settings and selection messages into set indexes, decides which selected table files must
 * be read again, and builds the live-curves JSON. A Watcher owns the inotify thread and passes the
 * selected paths to its FileWatch; event batches given to FileWatch::changes() come back as one
 * Change per path, in the order of watch(). That answer depends on what ownWrite() and
 * readResult() recorded earlier for the same index, and a new watch() forgets both. LiveCurveCopy
 * stands apart: its lock guards only the pointer to an immutable list.
 */
#include "nodes/polar/TableNodeSupport.h"

#include "nodes/NodeData.h"
#include "nodes/TopologyFile.h"
#include "nodes/NodeDataValue.h"
#include "nodes/UcDataValue.h"
#include "nodes/UcDataValueHolder.h"
#include "utils/system/ThreadInotify.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sys/inotify.h>
#include <sys/stat.h>

namespace TableNode {

bool isSafeFileName(const std::string& name)
{
    // A NUL is legal inside a std::string but would end the path early once handed over as a C
    // string.
    if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos)
        return false;
    size_t start = 0;
    // The bound is inclusive so that a trailing slash is seen: "sets/" leaves start at 5, the
    // size, and the empty last part refuses the name.
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return true;
}

int formatSetting(const Json::Value& object)
{
    std::string text = TopologyFile::member(object, "format");
    if (text.empty())
        return 0;
    char* end = nullptr;
    // Text without digits leaves end at its start, and "12 " leaves it on the space, so both give
    // -1. "256" and values too large for a long fail the range test.
    long v = strtol(text.c_str(), &end, 10);
    // Anything but a whole number names no format: every load then fails.
    return (*end == '\0' && v >= 0 && v <= 255) ? int(v) : -1;
}

int interpolationSetting(const Json::Value& object)
{
    std::string text = TopologyFile::member(object, "interpol");
    if (text == "Spline")
        return WindTable::SPLINE;
    if (text == "Linear")
        return WindTable::LINEAR;
    return WindTable::TRIGO;
}

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Entries with a null value are passed over; null is returned when nothing else is there. The
// message itself must not be null.
const NodeDataValue* firstValue(const NodeData* msg)
{
    for (const auto& e : *msg)
        if (e.second)
            return e.second;
    return nullptr;
}

Selection requestedSet(const NodeDataValue& v, const std::vector<std::string>& names, int& index)
{
    index = -1;
    if (v.isInteger()) {
        index = v.asInteger();
    } else if (v.isFloat() || v.isDouble()) {
        // Rounded half up as whole indexes; a value that no int holds asks for nothing sensible.
        double r = double(v.asFloat()) + 0.5;
        // Tested before the cast, since converting a double outside the range of int is undefined.
        // In range, 1.4 becomes 1.9 and gives 1, while 2.5 becomes 3.0 and gives 3.
        if (!std::isfinite(r) || r <= -2147483648.0 || r >= 2147483648.0)
            return Selection::WRONG_FORMAT;
        index = int(r);
    } else if (v.isString()) {
        std::string s = v.asString();
        // With duplicate names the first set wins; an unknown name leaves index at -1.
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == s) {
                index = int(i);
                break;
            }
    } else {
        return Selection::WRONG_FORMAT;
    }
    return index == -1 ? Selection::NONE : Selection::INDEX;
}

void setList(const std::vector<std::string>& names, PredefValues& list)
{
    // Emptied first, so that a list filled before is replaced and not extended.
    list.nbPv = 0;
    for (size_t i = 0; i < names.size(); ++i)
        list.add(names[i], int32_t(i));
}

ScalarUcDataValue* declareSelector(UcDataValueHolder& node, const std::vector<std::string>& names, uint8_t current,
                                   uint8_t& selected)
{
    PredefValues list;
    setList(names, list);
    ScalarUcDataValue* selector = node.declareScalarUcDataValue("TableSelector", true, int32_t(current), 0,
                                                                int32_t(MAX_SETS), 1, list);
    selected = current;
    if (selector) {
        // The selector's range reaches MAX_SETS whatever the number of names, so a saved value may
        // lie past the list: with three sets, a saved 5 selects set 0.
        int v = selector->asInteger();
        selected = uint8_t(v >= 0 && size_t(v) < names.size() ? v : 0);
    }
    return selector;
}

int select(const NodeData* msg, const std::vector<std::string>& names, UcDataValue& selector, uint8_t current,
           bool& wrongFormat)
{
    const NodeDataValue* v = firstValue(msg);
    int index = -1;
    Selection s = v ? requestedSet(*v, names, index) : Selection::WRONG_FORMAT;
    wrongFormat = s == Selection::WRONG_FORMAT;
    // A request equal to the selector's present value ends here, even if the set in use is another
    // one; dashboardSelection() compares the selector with that set.
    if (s != Selection::INDEX || index == selector.asInteger())
        return -1;
    selector.setVal(index);
    // Read back because the selector may have settled on another value than the one asked for; the
    // caller must switch to what it really holds.
    int landed = selector.asInteger();
    return landed == current ? -1 : landed;
}

int dashboardSelection(const UcDataValue& selector, uint8_t current, size_t count)
{
    int selected = selector.asInteger();
    // The sign is tested before the cast to size_t, where a negative value would turn into a huge
    // one.
    return selected != current && selected >= 0 && size_t(selected) < count ? selected : -1;
}

FileStamp FileStamp::of(const std::string& path)
{
    FileStamp s;
    struct stat st;
    // A failed stat leaves the stamp invalid, and an invalid stamp equals nothing, not even
    // another invalid one. A missing file is thus never taken for the node's own write.
    if (stat(path.c_str(), &st) != 0)
        return s;
    s.valid = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtimeNs = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    s.ctimeNs = (long long)st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
    return s;
}

const uint32_t FileWatch::MASK = IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB;

FileWatch::FileWatch() : m_folders(MASK) {}

void FileWatch::watch(ThreadInotify& thread, const std::string& owner, const std::vector<std::string>& paths)
{
    m_files.clear();
    std::vector<std::string> folders;
    for (const std::string& p : paths) {
        File f;
        f.path = p;
        size_t slash = p.find_last_of('/');
        const std::string dir = slash == std::string::npos ? "." : p.substr(0, slash + 1);
        f.name = slash == std::string::npos ? p : p.substr(slash + 1);
        // A folder not yet listed gets the index one past the end, which the push_back then makes
        // real. "/d/a", "/d/b" and "/e/c" get folders 0, 0 and 1, so files side by side share one
        // watch.
        f.folder = size_t(std::find(folders.begin(), folders.end(), dir) - folders.begin());
        if (f.folder == folders.size())
            folders.push_back(dir);
        m_files.push_back(f);
    }
    m_folders.watch(thread, owner, folders);
}

void FileWatch::ownWrite(size_t index)
{
    // The stamp is taken from the disk at this moment, so the call belongs after the rename and
    // before the resulting event is handled.
    if (index < m_files.size())
        m_files[index].own = FileStamp::of(m_files[index].path);
}

void FileWatch::readResult(size_t index, bool ok)
{
    if (index < m_files.size())
        m_files[index].unread = !ok;
}

std::vector<FileWatch::Change> FileWatch::changes(const char* events, size_t len)
{
    std::vector<Change> changed(m_files.size(), Change::NONE);
    auto onFile = [&](size_t folder, uint32_t mask, const std::string& name) {
        if (folder == FolderWatch::ALL) {
            // Events were lost: every file may have changed.
            for (size_t i = 0; i < m_files.size(); ++i)
                if (!(m_files[i].own == FileStamp::of(m_files[i].path)))
                    changed[i] = Change::CHANGED;
            return;
        }
        if (mask & IN_ATTRIB) {
            // The folder itself (no name) or a file: only a file that could
            // not be read is read again, so that a touch reloads nothing.
            for (size_t i = 0; i < m_files.size(); ++i)
                if (m_files[i].folder == folder && m_files[i].unread && (name.empty() || name == m_files[i].name))
                    changed[i] = Change::CHANGED;
            return;
        }
        // A subfolder may bear the name of a table file; its events say nothing about the file.
        if (mask & IN_ISDIR)
            return;
        for (size_t i = 0; i < m_files.size(); ++i) {
            File& f = m_files[i];
            if (f.folder != folder || name != f.name)
                continue;
            // The node's own write arrives as its rename; it is skipped once,
            // and only while the file is still the one it wrote.
            if ((mask & IN_MOVED_TO) && f.own.valid) {
                bool own = f.own == FileStamp::of(f.path);
                // Cleared before the result is used, so one stamp excuses one move at most,
                // whether it matched or not.
                f.own = FileStamp();
                if (own)
                    continue;
            }
            changed[i] = Change::CHANGED;
        }
    };
    auto onFolder = [&](size_t folder, bool present) {
        for (size_t i = 0; i < m_files.size(); ++i)
            if (m_files[i].folder == folder) {
                // Written before the new folder was watched, perhaps.
                changed[i] = present ? Change::CHANGED : Change::FOLDER_GONE;
                // The file is read again in the new folder anyway, and a stamp left over could
                // hide a later move.
                m_files[i].own = FileStamp();
            }
    };
    m_folders.handle(events, len, onFile, onFolder);
    return changed;
}

Watcher::~Watcher()
{
    // The thread must have ended before its object is deleted.
    stop();
    delete m_thread;
}

void Watcher::create(const std::string& nodeName, Callback callback, void* arg)
{
    m_nodeName = nodeName;
    m_thread = new ThreadInotify("Inotify-" + nodeName);
    m_thread->setEventCallback(callback, arg);
}

void Watcher::start()
{
    if (m_thread)
        m_thread->start();
}

void Watcher::stop()
{
    if (!m_thread)
        return;
    // The request to stop precedes the wake-up, and join() comes last because it blocks until the
    // thread has ended.
    m_thread->stop();
    // Ends its wait at once.
    m_thread->pushBomb();
    m_thread->join();
}

void Watcher::watch(const std::vector<std::string>& paths)
{
    if (!m_thread)
        return;
    m_files.watch(*m_thread, m_nodeName, paths);
}

void LiveCurveCopy::publish(std::vector<Graph> graphs)
{
    // Built before the lock is taken. A reader still holding the former list keeps it alive
    // through its own pointer.
    auto copy = std::make_shared<const std::vector<Graph>>(std::move(graphs));
    std::lock_guard<std::mutex> lock(m_mutex);
    m_graphs = std::move(copy);
}

Json::Value LiveCurveCopy::toJson(const std::string& nodeName) const
{
    // Only the pointer is copied under the lock, so the slow text building holds up no publisher.
    // It is null until the first publish(), which gives an empty "B_graphs".
    std::shared_ptr<const std::vector<Graph>> graphs;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        graphs = m_graphs;
    }
    Json::Value root(Json::objectValue);
    root["A_nodeName"] = nodeName;
    Json::Value list(Json::arrayValue);
    if (graphs) {
        for (const Graph& g : *graphs) {
            Json::Value graph(Json::objectValue);
            graph["A_graphName"] = g.name;
            graph["B_type"] = 0;
            graph["C_X_label"] = "TWA";
            graph["D_Y_label"] = g.yLabel;
            Json::Value curves(Json::arrayValue);
            for (const Line& l : g.lines) {
                Json::Value curve(Json::objectValue);
                // Rounded to the nearest knot: 7.6 is shown as "8 kn".
                curve["A_curveName"] = std::to_string(int(l.tws + 0.5f)) + " kn";
                std::string points = "[";
                char buf[48];
                for (int k = 0; k < WindTable::NB_DEGREES; ++k) {
                    // The points form one string, such as "[[0,0],[1,2.5]]", not a JSON array. The
                    // longest finite entry, like ",[180,-1.17549e-38]", takes 19 characters of the
                    // buffer.
                    snprintf(buf, sizeof buf, "%s[%d,%g]", k ? "," : "", k, double(l.values[size_t(k)]));
                    points += buf;
                }
                points += "]";
                curve["B_points"] = points;
                curves.append(curve);
            }
            graph["E_curves"] = curves;
            list.append(graph);
        }
    }
    root["B_graphs"] = list;
    return root;
}

} // namespace TableNode
