#pragma once
// The TCP connections this process holds, read from /proc: a test waits for
// the ones a library closes on its own time (Qt's FTP sessions say goodbye to
// their server and free themselves only once it answers).

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace testsupport {

// How many sockets of this process are TCP connections (in any state but
// listening) to the remote port `port`, over IPv4 or IPv6.
inline size_t ownTcpConnectionsTo(uint16_t port)
{
    std::set<std::string> inodes;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (const dirent* e = readdir(dir)) {
            char target[64];
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0)
                continue;
            const std::string t(target, size_t(n));
            if (t.compare(0, 8, "socket:[") == 0 && t.back() == ']')
                inodes.insert(t.substr(8, t.size() - 9));
        }
        closedir(dir);
    }
    size_t count = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // the heading
        while (std::getline(in, line)) {
            // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
            std::istringstream words(line);
            std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            if (!(words >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
                continue;
            const size_t colon = remote.rfind(':');
            if (colon == std::string::npos || state == "0A" || !inodes.count(inode))
                continue;
            if (strtoul(remote.c_str() + colon + 1, nullptr, 16) == port)
                ++count;
        }
    }
    return count;
}

} // namespace testsupport
