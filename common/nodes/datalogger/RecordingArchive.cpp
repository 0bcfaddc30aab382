// The archive of closed recordings: they leave the current-recording
// directory (CORVANE_RECORD_CURDIR) for the archive directory
// (CORVANE_RECORD_ARCHDIR), a partition mounted after the program starts.
// The jobs run on ThreadPeon, one at a time; the usage figures are read by
// the system node from its own thread. Cleaning keeps the partition below
// 80 % once it passed 90 %, and the archive within its file count; both stop
// when nothing deletable is left, so a partition filled by other data or an
// archive of symbolic links never keeps the deferred-work thread busy.

#include "nodes/datalogger/RecordingArchive.h"

#include "Application.h"
#include "application_logger/ApplicationLogger.h"
#include "nodes/datalogger/ThreadDataLogger.h"
#include "utils/Utils.h"
#include "utils/system/MutexAttr.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <list>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr float CLEANING_ABOVE = 90.0f;
constexpr float CLEANED_BELOW = 80.0f;
constexpr unsigned MAX_NAME_SUFFIX = 999;
constexpr useconds_t REMOVE_RETRY_US = 1000000;
const char* const FILE_LIMIT_ENV = "CORVANE_DATALOGGER_MAX_ARCHIVE_FILES";

pthread_mutex_t g_archiveMutex = PTHREAD_MUTEX_INITIALIZER;
bool g_archiveReady = false;          // under g_archiveMutex
std::list<std::string> g_filesToMove; // under g_archiveMutex
std::string g_currentFileName;        // under g_archiveMutex
std::string g_previousFileName;       // under g_archiveMutex
std::atomic<uint32_t> g_maxArchiveFiles{ThreadDataLogger::DEFAULT_MAX_ARCHIVE_FILES};

enum class Deletion { Deleted, Failed, None };

// "" when the variable is unset or empty.
std::string dirFromEnv(const char* name)
{
    const char* dir = getenv(name);
    return dir ? std::string(dir) : std::string();
}

// S_IFREG, S_IFLNK... of a directory entry (lstat when readdir does not tell).
mode_t entryKind(const std::string& dir, const dirent* e)
{
    switch (e->d_type) {
    case DT_REG: return S_IFREG;
    case DT_LNK: return S_IFLNK;
    case DT_UNKNOWN: break;
    default: return 0;
    }
    struct stat st;
    if (lstat((dir + "/" + e->d_name).c_str(), &st) != 0)
        return 0;
    return st.st_mode & S_IFMT;
}

bool earlier(const timespec& a, const timespec& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

Deletion deleteOldest()
{
    const std::string dir = dirFromEnv("CORVANE_RECORD_ARCHDIR");
    DIR* d = dir.empty() ? nullptr : opendir(dir.c_str());
    if (!d) {
        Log << "Unable to open " << dir << std::endl;
        return Deletion::None;
    }
    std::string oldest;
    timespec oldestTime{0, 0};
    while (dirent* e = readdir(d)) {
        // Regular files only: links and directories are never deleted.
        struct stat st;
        if (entryKind(dir, e) != S_IFREG || lstat((dir + "/" + e->d_name).c_str(), &st) != 0)
            continue;
        if (oldest.empty() || earlier(st.st_mtim, oldestTime)) {
            oldest = e->d_name;
            oldestTime = st.st_mtim;
        }
    }
    closedir(d);
    if (oldest.empty()) {
        Log << "No more files to cleanup" << std::endl;
        return Deletion::None;
    }
    Log << "Suppressing oldest file : " << oldest << std::endl;
    if (remove((dir + "/" + oldest).c_str()) != 0) {
        Log << "Error, unable to remove " << oldest << ":" << strerror(errno) << std::endl;
        usleep(REMOVE_RETRY_US);
        return Deletion::Failed;
    }
    return Deletion::Deleted;
}

// Moves `path` into `dir`, beside an archived recording of the same name
// (after a clock reset, say) rather than over it.
bool moveIntoArchive(const std::string& path, const std::string& dir)
{
    const size_t slash = path.find_last_of('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string ext = ThreadDataLogger::FILE_EXTENSION;
    const bool krf = base.size() > ext.size() && base.compare(base.size() - ext.size(), ext.size(), ext) == 0;
    const std::string stem = krf ? base.substr(0, base.size() - ext.size()) : base;
    for (unsigned suffix = 0; suffix <= MAX_NAME_SUFFIX; ++suffix) {
        const std::string name =
            suffix == 0 ? base : stem + "_" + std::to_string(suffix) + (krf ? ext : std::string());
        const int err = Utils::moveFileNoReplace(path, dir + "/" + name);
        if (err == 0) {
            if (suffix != 0)
                Log << "Archive already holds " << base << ", kept as " << name << std::endl;
            return true;
        }
        if (err != EEXIST) {
            Log << "Unable to move " << path << " to " << dir << ":" << strerror(err) << std::endl;
            return false;
        }
    }
    Log << "Unable to move " << path << ": too many archived files named " << base << std::endl;
    return false;
}

} // namespace

namespace RecordingArchive {

void readLimit()
{
    const char* text = getenv(FILE_LIMIT_ENV);
    uint32_t limit = ThreadDataLogger::DEFAULT_MAX_ARCHIVE_FILES;
    if (text) {
        // Only a positive whole number counts: 0, or a text read as 0,
        // would empty the archive.
        char* end = nullptr;
        errno = 0;
        unsigned long long n = strtoull(text, &end, 10);
        const bool digits = *text >= '0' && *text <= '9';
        if (digits && errno == 0 && end && *end == '\0' && n > 0 && n <= UINT32_MAX)
            limit = uint32_t(n);
        else
            Log << FILE_LIMIT_ENV << " \"" << text << "\" is not a positive number of files, "
                << ThreadDataLogger::DEFAULT_MAX_ARCHIVE_FILES << " used" << std::endl;
    }
    g_maxArchiveFiles = limit;
}

void setReady()
{
    MutexLock lock(g_archiveMutex);
    g_archiveReady = true;
}

void addFileToMove(const std::string& path)
{
    MutexLock lock(g_archiveMutex);
    g_filesToMove.push_back(path);
}

void setCurrentFile(const std::string& path)
{
    MutexLock lock(g_archiveMutex);
    g_currentFileName = path;
}

void setPreviousFile(const std::string& path)
{
    MutexLock lock(g_archiveMutex);
    g_previousFileName = path;
}

} // namespace RecordingArchive

float ThreadDataLogger::getArchiveUsage()
{
    const std::string dir = dirFromEnv("CORVANE_RECORD_ARCHDIR");
    if (dir.empty())
        return NAN;
    const int64_t size = Utils::getPartitionSize(dir);
    if (size <= 0)
        return NAN;
    const int64_t free = Utils::getPartitionFreeSpace(dir);
    return float(double(size - free) * 100.0 / double(size));
}

uint32_t ThreadDataLogger::nbFilesInArchive()
{
    const std::string dir = dirFromEnv("CORVANE_RECORD_ARCHDIR");
    if (dir.empty())
        return 0;
    DIR* d = opendir(dir.c_str());
    if (!d) {
        Log << "Unable to open " << dir << std::endl;
        return 0;
    }
    uint32_t n = 0;
    while (dirent* e = readdir(d))
    {
        const mode_t kind = entryKind(dir, e);
        if (kind == S_IFREG || kind == S_IFLNK)
            ++n;
    }
    closedir(d);
    return n;
}

uint32_t ThreadDataLogger::maxArchiveFiles() { return g_maxArchiveFiles.load(); }

float ThreadDataLogger::getArchiveFilesUsage()
{
    return float(double(nbFilesInArchive()) * 100.0 / double(maxArchiveFiles()));
}

bool ThreadDataLogger::deleteOldestInArchive() { return deleteOldest() == Deletion::Deleted; }

void ThreadDataLogger::rotateArchive()
{
    float usage = getArchiveUsage();
    if (!(usage > CLEANING_ABOVE))
        return;
    Log << "Cleaning is needed (only " << (100.0f - usage) << "% left)" << std::endl;
    while (!Application::theEnd()) {
        // A removal that fails is retried by the next job, not in a loop here.
        if (deleteOldest() != Deletion::Deleted)
            return;
        usage = getArchiveUsage();
        if (std::isnan(usage))
            return;
        if (usage < CLEANED_BELOW) {
            Log << "Enough space" << std::endl;
            return;
        }
    }
}

void ThreadDataLogger::keepOnlyMaxArchiveFiles()
{
    while (!Application::theEnd()) {
        if (nbFilesInArchive() <= maxArchiveFiles())
            return;
        if (deleteOldest() != Deletion::Deleted)
            return;
    }
}

void* ThreadDataLogger::moveFilesToArchive(void*)
{
    std::vector<std::string> paths;
    {
        MutexLock lock(g_archiveMutex);
        if (!g_archiveReady)
            return nullptr; // kept for the job that follows the mount
        paths.assign(g_filesToMove.begin(), g_filesToMove.end());
    }
    const std::string dir = dirFromEnv("CORVANE_RECORD_ARCHDIR");
    if (dir.empty()) {
        Log << "CORVANE_RECORD_ARCHDIR is not set: recordings stay in the current directory" << std::endl;
        return nullptr;
    }
    rotateArchive();
    size_t done = 0;
    for (const std::string& path : paths) {
        if (Application::theEnd())
            break;
        Log << "MOVING " << path << std::endl;
        Log << "MOVING " << (moveIntoArchive(path, dir) ? "OK" : "NOK") << std::endl;
        ++done;
    }
    {
        // Files the recording thread listed meanwhile stay for the next job.
        MutexLock lock(g_archiveMutex);
        for (size_t i = 0; i < done && !g_filesToMove.empty(); ++i)
            g_filesToMove.pop_front();
    }
    if (done == paths.size())
        keepOnlyMaxArchiveFiles();
    return nullptr;
}

void* ThreadDataLogger::clearCurrentDir(void*)
{
    const std::string dir = dirFromEnv("CORVANE_RECORD_CURDIR");
    DIR* d = dir.empty() ? nullptr : opendir(dir.c_str());
    if (!d)
        return nullptr;
    {
        MutexLock lock(g_archiveMutex);
        std::vector<std::string> found;
        while (dirent* e = readdir(d)) {
            if (entryKind(dir, e) != S_IFREG)
                continue;
            std::string path = dir + "/" + e->d_name;
            if (path != g_currentFileName && path != g_previousFileName)
                found.push_back(path);
        }
        // Recordings are named by date: oldest first.
        std::sort(found.begin(), found.end());
        g_filesToMove.assign(found.begin(), found.end());
    }
    closedir(d);
    return moveFilesToArchive(nullptr);
}
