#pragma once
// Folders watched by their paths through a ThreadInotify, whatever becomes
// of the folders themselves. An inotify watch follows a folder, not its path:
// removing the folder ends the watch and moving it away takes the watch
// along, so a folder made again or moved into its place would never be heard
// of. Here every folder on the way to a watched one is watched too, for its
// own move or removal, and the nearest one for its next name coming, going
// or being replaced; each of these watches the path anew. While a folder is
// missing, the nearest folder on its path that exists is watched for the
// next name, so the folder is watched again as soon as it is back.
//
// The owner hears of the file events it asked for in each folder, and of
// each folder gone, back or replaced (it reads its files again then: they
// may have been written before the new folder was watched). A folder gone
// and its return are logged once each, naming the owner. One FolderWatch
// adds and removes all the watches of its thread, and is used from one
// thread at a time (the owner's lock, or the watching thread alone).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class ThreadInotify;

class FolderWatch
{
public:
    // The folder of a lost-events overflow: any file may have changed.
    static constexpr size_t ALL = size_t(-1);
    using FileEvent = std::function<void(size_t folder, uint32_t mask, const std::string& name)>;
    // `present` false: the folder is gone; true: it is back, or another
    // folder took its place.
    using FolderEvent = std::function<void(size_t folder, bool present)>;

    // `mask`: the inotify events wanted for the files in the folders.
    explicit FolderWatch(uint32_t mask) : m_mask(mask) {}

    // Watches these folders instead of the former ones (a folder kept keeps
    // its watch, so none of its events is lost); `owner` names the lines
    // logged. Folder indexes are positions in `folders`.
    void watch(ThreadInotify& thread, const std::string& owner, const std::vector<std::string>& folders);
    // The state reason of a node while the folder is missing.
    std::string missingReason(size_t folder) const { return "Folder " + m_folders[folder].path + " is missing"; }

    // Walks one batch of the thread's events: the wanted file events of the
    // folders in order, then a lost-events overflow, then each folder gone,
    // back or replaced.
    void handle(const char* events, size_t len, const FileEvent& onFile, const FolderEvent& onFolder);

private:
    struct Link {
        int wd;
        uint32_t mask;
        size_t level; // in Folder::steps
    };
    struct Folder {
        std::string path;               // as given, without a final '/'
        std::vector<std::string> steps; // the folders from the root ("/" or ".") down to it
        std::vector<std::string> names; // the last name of each step
        std::vector<Link> links;        // the watches held on the steps, top down
        int wd = -1;                    // its own watch, -1 while missing
    };
    enum class Outcome { DONE, AGAIN, FAILED };

    static Folder split(const std::string& path);
    void resolve(Folder& f);
    Outcome link(Folder& f);
    void release(const std::vector<Link>& links);
    void refresh(size_t index, const FolderEvent& onFolder);

    uint32_t m_mask;
    ThreadInotify* m_thread = nullptr;
    std::string m_owner;
    std::vector<Folder> m_folders;
};
