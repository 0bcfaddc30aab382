/*
 * Mounts the recording partitions at start-up, links the archive under the web root and unmounts
 * both at the end. mountMmc() does the archive part only when the ready file is there, and puts
 * linkArchive() between two remounts because the link is created on the root file system. Neither
 * mountMmc() nor umountMmc() reports failure to its caller, so the log is the place to look.
 */
#include "Partitions.h"

#include "Application.h"
#include "application_logger/ApplicationLogger.h"
#include "utils/Utils.h"
#include "utils/system/CommandRunner.h"
#include "utils/system/DevicePath.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const ARCHIVE_READY = "/tmp/archive_ready";

std::string env(const char* name)
{
    const char* v = getenv(name);
    return v ? v : "";
}

std::string baseName(std::string path)
{
    // Trailing slashes go first, so "/data/arch/" gives "arch" and not an empty name.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

namespace Partitions {

bool hasDataLogger() { return env("HARDWARE_DATALOGGER") == "true"; }

bool linkArchive(const std::string& archiveDir, const std::string& webPublic)
{
    std::string linkPath = webPublic;
    struct stat st;
    if (stat(webPublic.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        linkPath += "/" + baseName(archiveDir);
    if (symlink(archiveDir.c_str(), linkPath.c_str()) == 0)
        return true;
    // Kept at once, because readlink below may overwrite errno before the log line uses it.
    int err = errno;
    if (err == EEXIST) {
        // From an earlier run of the working process.
        char target[PATH_MAX];
        ssize_t n = readlink(linkPath.c_str(), target, sizeof target - 1);
        // readlink writes no terminating zero, so the string is built from the returned count. A
        // link to another target is left as it is and reported as a failure.
        if (n >= 0 && std::string(target, size_t(n)) == archiveDir)
            return true;
    }
    Log << "symlink " << archiveDir << " -> " << linkPath << ": " << strerror(err) << std::endl;
    return false;
}

void mountMmc()
{
    Log << "mountMmc" << std::endl;
    // The commands change the machine's own file systems (the archive link
    // remounts the root writable and back): they run only on the unit, whose
    // file systems are the program's. Elsewhere the recording directories
    // are used as they are.
    const bool unit = Utils::isRealHardware();
    if (!unit)
        Log << "mountMmc: not on the unit (HARDWARE_TYPE is not REAL): no mount, remount or umount is run" << std::endl;
    else if (CommandRunner::run({"mount", "LABEL=current"}) != 0)
        Log << "mount current error" << std::endl;

    if (access(DevicePath::get(ARCHIVE_READY).c_str(), F_OK) != 0) {
        Log << "mountMmc" << ": archive not ready" << std::endl;
    } else {
        const std::string root = DevicePath::get("/");
        if (unit) {
            if (CommandRunner::run({"mount", "LABEL=archive"}) != 0)
                Log << "mount archive error" << std::endl;
            CommandRunner::run({"mount", "-o", "remount,rw", root});
        }
        const std::string archiveDir = env("CORVANE_RECORD_ARCHDIR");
        const std::string installRoot = env("CORVANE_ROOT");
        bool linked = false;
        if (archiveDir.empty() || installRoot.empty())
            Log << "symlink archive: CORVANE_RECORD_ARCHDIR and CORVANE_ROOT are required" << std::endl;
        else
            linked = linkArchive(archiveDir, installRoot + "/web/public");
        // Run whether or not the link was made, so that a failed link does not skip the return to
        // read-only. Off the unit the left side is true and no command runs.
        const bool rootBack = !unit || CommandRunner::run({"mount", "-o", "remount,ro", root}) == 0;
        if (!rootBack || !linked)
            Log << "symlink archive error" << std::endl;
        // Reached even when a mount or the link failed; only a missing ready file keeps the flag
        // from being set here.
        Application::setArchiveReady();
    }
    if (unit)
        Log.klog("DISKS MOUNTED");
}

void umountMmc()
{
    if (!Utils::isRealHardware())
        return; // nothing was mounted, as the start said
    Log.klog("UNMOUNT DISKS");
    Log << "umountMmc" << std::endl;
    // A failure here does not keep the second umount from being tried.
    if (CommandRunner::run({"umount", "LABEL=current"}) != 0)
        Log << "umount current error" << std::endl;
    if (CommandRunner::run({"umount", "LABEL=archive"}) != 0)
        Log << "umount archive error" << std::endl;
}

} // namespace Partitions
