#pragma once
// What the polar and upwash node kinds share around their tables: the names
// of table files taken from settings, the set selection input, the pick list
// of the "TableSelector" dashboard value, the watch of the folders that hold
// the selected files, the recognition of the node's own file writes, and the
// live-curves JSON built from a copy of the interpolation lines.

#include "nodes/polar/TableInterpolation.h"
#include "utils/system/FolderWatch.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <json/value.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

class NodeData;
class NodeDataValue;
class ScalarUcDataValue;
class ThreadInotify;
class UcDataValue;
class UcDataValueHolder;
struct PredefValues;

namespace TableNode {

// Table sets a node may have.
constexpr int MAX_SETS = 16;

// A table file name from the settings, joined to the user folder: not empty,
// not absolute, no "." or ".." component.
bool isSafeFileName(const std::string& name);
// "format": a whole number as text (absent: 0); anything else is -1, a
// format no file has, so that every load fails.
int formatSetting(const Json::Value& object);
// "interpol": "Spline", "Linear", else the eased method.
int interpolationSetting(const Json::Value& object);
// Something exists at `path` (the only test the settings get).
bool exists(const std::string& path);

// The first value of a message (names are not looked at).
const NodeDataValue* firstValue(const NodeData* msg);

// The set a selection value asks for.
enum class Selection {
    INDEX,        // `index` holds the request (possibly out of range)
    NONE,         // a name of no set, or an index of -1
    WRONG_FORMAT, // another type, or a Float too far from any index
};
Selection requestedSet(const NodeDataValue& v, const std::vector<std::string>& names, int& index);

// One pick-list entry per set: its name (cut to 63 characters), its index.
void setList(const std::vector<std::string>& names, PredefValues& list);

// "TableSelector": saved, 0..16, one pick-list entry per set. `selected`
// gets the set it holds (the saved one when there is one); null when the
// declaration was refused.
ScalarUcDataValue* declareSelector(UcDataValueHolder& node, const std::vector<std::string>& names, uint8_t current,
                                   uint8_t& selected);
// A selection message: the selector is set to the request (landing on the
// nearest set) and the set to switch to is returned; -1 when there is none
// to switch to (no such set, or the set in use). `wrongFormat` is set for a
// request that names no index.
int select(const NodeData* msg, const std::vector<std::string>& names, UcDataValue& selector, uint8_t current,
           bool& wrongFormat);
// The set the dashboard selector names when it differs from `current`, else -1.
int dashboardSelection(const UcDataValue& selector, uint8_t current, size_t count);

// The identity of a file's content as the file system shows it.
struct FileStamp {
    bool valid = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtimeNs = 0;
    long long ctimeNs = 0;
    static FileStamp of(const std::string& path);
    bool operator==(const FileStamp& o) const
    {
        return valid && o.valid && dev == o.dev && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs &&
               ctimeNs == o.ctimeNs;
    }
};

// The watch of the selected table files. Editors and careful writers replace
// a file by renaming another over it, which ends any watch on the file
// itself; so the folder holding each file is watched for files closed after
// writing and files moved in, and events are matched by folder and name.
// The folders are followed by their paths: one made again or moved into the
// place of the former one is watched in turn, and its files are read again.
// The node's own writes replace the file by a rename too: each is recorded
// by the identity of the file it made and skipped once, exactly. A file the
// node could not read is read again when its folder's or its own
// permissions change.
class FileWatch
{
public:
    static const uint32_t MASK;
    enum class Change {
        NONE,
        CHANGED,     // to be read again
        FOLDER_GONE, // its folder is missing: the table in use stays
    };

    FileWatch();
    // `paths`: the full paths of the selected files; `owner` names the lines logged.
    void watch(ThreadInotify& thread, const std::string& owner, const std::vector<std::string>& paths);
    // Records that the node itself just wrote file `index`.
    void ownWrite(size_t index);
    // Records whether the node could read file `index` just now: a file it
    // could not read is read again when its folder's or its own permissions
    // change, which no write tells.
    void readResult(size_t index, bool ok);
    // What an event batch did to each file (a lost-events overflow may have
    // changed all).
    std::vector<Change> changes(const char* events, size_t len);
    const std::string& path(size_t index) const { return m_files[index].path; }
    // The state reason of a node while the folder of file `index` is missing.
    std::string missingReason(size_t index) const { return m_folders.missingReason(m_files[index].folder); }

private:
    struct File {
        std::string path;
        std::string name;
        size_t folder = 0;
        FileStamp own;
        bool unread = false;
    };
    std::vector<File> m_files;
    FolderWatch m_folders;
};

// The file-watching thread of a node ("Inotify-" and its name) with the
// watch of its selected files; runs between start() and stop().
class Watcher
{
public:
    using Callback = void (*)(void* arg, const char* events, size_t length);
    ~Watcher();
    void create(const std::string& nodeName, Callback callback, void* arg);
    bool exists() const { return m_thread != nullptr; }
    void start();
    void stop();
    // Watches these files instead of the former ones.
    void watch(const std::vector<std::string>& paths);
    FileWatch& files() { return m_files; }

private:
    ThreadInotify* m_thread = nullptr;
    std::string m_nodeName;
    FileWatch m_files;
};

// The live curves of a node: graphs of lines, each a speed and 181 values
// (TWA 0 to 180). The threads that change the tables publish a copy here
// under the node mutex; the web server's thread reads only the copy.
class LiveCurveCopy
{
public:
    struct Line {
        float tws;
        std::array<float, WindTable::NB_DEGREES> values;
    };
    struct Graph {
        std::string name;
        std::string yLabel;
        std::vector<Line> lines;
    };

    template <class TabLine>
    static Graph graph(const std::string& name, const std::string& yLabel, const TabLine* lines, int count)
    {
        Graph g{name, yLabel, {}};
        for (int i = 0; i < count; ++i) {
            Line l;
            l.tws = lines[i].fTWS;
            for (int d = 0; d < WindTable::NB_DEGREES; ++d)
                l.values[size_t(d)] = lines[i].values()[d];
            g.lines.push_back(l);
        }
        return g;
    }

    void publish(std::vector<Graph> graphs);
    Json::Value toJson(const std::string& nodeName) const;

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<const std::vector<Graph>> m_graphs;
};

} // namespace TableNode
