#include "utils/system/FolderWatch.h"

#include "application_logger/ApplicationLogger.h"
#include "utils/system/ThreadInotify.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/inotify.h>
#include <sys/stat.h>

namespace {

// A step's own move or removal (the kernel adds the watch's end and the
// unmount of its file system to every watch).
constexpr uint32_t SELF = IN_MOVE_SELF | IN_DELETE_SELF;
constexpr uint32_t ENDED = SELF | IN_IGNORED | IN_UNMOUNT;
// The next name of the path coming, going or being replaced.
constexpr uint32_t CHILD = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM;
// Setting the watches of a path that changes meanwhile is tried again this
// many times; after that the events of the change itself bring another try.
constexpr int ATTEMPTS = 8;

bool isFolder(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

FolderWatch::Folder FolderWatch::split(const std::string& path)
{
    Folder f;
    const bool absolute = !path.empty() && path[0] == '/';
    std::string step = absolute ? "/" : ".";
    f.steps.push_back(step);
    f.names.push_back(step);
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        const std::string name = path.substr(start, slash - start);
        start = slash + 1;
        if (name.empty() || name == ".")
            continue;
        step = step == "/" ? "/" + name : step == "." ? name : step + "/" + name;
        f.steps.push_back(step);
        f.names.push_back(name);
    }
    f.path = f.steps.back();
    return f;
}

void FolderWatch::watch(ThreadInotify& thread, const std::string& owner, const std::vector<std::string>& folders)
{
    m_thread = &thread;
    m_owner = owner;
    std::vector<Folder> former;
    former.swap(m_folders);
    for (const std::string& path : folders) {
        m_folders.push_back(split(path));
        Folder& f = m_folders.back();
        resolve(f);
        if (f.wd < 0)
            Log << "WARNING, " << m_owner << ": folder " << f.path << " is missing, watching for it to come back"
                << std::endl;
    }
    // Set after the new ones: a folder in both lists keeps its watch.
    for (const Folder& f : former)
        release(f.links);
}

void FolderWatch::resolve(Folder& f)
{
    std::vector<Link> held;
    held.swap(f.links);
    f.wd = -1;
    Outcome outcome = Outcome::AGAIN;
    for (int attempt = 0; attempt < ATTEMPTS && outcome == Outcome::AGAIN; ++attempt) {
        held.insert(held.end(), f.links.begin(), f.links.end());
        f.links.clear();
        outcome = link(f);
    }
    // A step watched again has the same watch (the kernel keeps one per
    // folder): only the watches no step holds any more are removed.
    release(held);
}

FolderWatch::Outcome FolderWatch::link(Folder& f)
{
    const size_t n = f.steps.size();
    for (size_t i = 0; i < n; ++i) {
        uint32_t mask = SELF;
        if (i + 1 == n)
            mask |= m_mask;
        if (i + 2 == n)
            mask |= CHILD;
        const int wd = m_thread->addWatch(f.steps[i], mask | IN_ONLYDIR | IN_MASK_ADD);
        if (wd >= 0) {
            f.links.push_back({wd, mask, i});
            continue;
        }
        if (errno != ENOENT && errno != ENOTDIR) {
            Log << "ERROR, " << m_owner << ": cannot watch " << f.steps[i] << ": " << strerror(errno) << std::endl;
            return Outcome::FAILED;
        }
        if (f.links.empty())
            return Outcome::DONE; // not even the root to watch
        // Missing: the step above watches for its name.
        Link& above = f.links.back();
        if (!(above.mask & CHILD)) {
            if (m_thread->addWatch(f.steps[i - 1], above.mask | CHILD | IN_ONLYDIR | IN_MASK_ADD) != above.wd)
                return Outcome::AGAIN; // the step above was replaced meanwhile
            above.mask |= CHILD;
        }
        // It may have come before that watch was set.
        return isFolder(f.steps[i]) ? Outcome::AGAIN : Outcome::DONE;
    }
    f.wd = f.links.back().wd;
    return Outcome::DONE;
}

void FolderWatch::release(const std::vector<Link>& links)
{
    std::vector<int> removed;
    for (const Link& l : links) {
        bool held = std::find(removed.begin(), removed.end(), l.wd) != removed.end();
        for (const Folder& f : m_folders)
            for (const Link& other : f.links)
                held |= other.wd == l.wd;
        if (held)
            continue;
        // Fails quietly for a watch the kernel already ended.
        m_thread->rmWatch(l.wd);
        removed.push_back(l.wd);
    }
}

void FolderWatch::handle(const char* events, size_t len, const FileEvent& onFile, const FolderEvent& onFolder)
{
    std::vector<bool> changed(m_folders.size(), false);
    bool lost = false;
    ThreadInotify::forEachEvent(events, len, [&](int wd, uint32_t mask, const std::string& name) {
        if (mask & IN_Q_OVERFLOW) {
            lost = true;
            return;
        }
        for (size_t k = 0; k < m_folders.size(); ++k) {
            const Folder& f = m_folders[k];
            for (const Link& l : f.links) {
                if (l.wd != wd)
                    continue;
                const bool own = l.level + 1 == f.steps.size();
                if (mask & ENDED)
                    changed[k] = true;
                else if (!own && (l.mask & CHILD) && (mask & CHILD) && name == f.names[l.level + 1])
                    changed[k] = true;
                else if (own && (mask & m_mask))
                    onFile(k, mask, name);
            }
        }
    });
    if (lost)
        onFile(ALL, IN_Q_OVERFLOW, "");
    for (size_t k = 0; k < m_folders.size(); ++k)
        if (lost || changed[k])
            refresh(k, onFolder);
}

void FolderWatch::refresh(size_t index, const FolderEvent& onFolder)
{
    Folder& f = m_folders[index];
    const int before = f.wd;
    resolve(f);
    if (f.wd == before)
        return; // the same folder, watched all along
    if (f.wd < 0)
        Log << "WARNING, " << m_owner << ": folder " << f.path << " is gone, watching for it to come back"
            << std::endl;
    else
        Log << m_owner << ": folder " << f.path << (before < 0 ? " is back" : " was replaced")
            << ", its files are read again" << std::endl;
    onFolder(index, f.wd >= 0);
}
