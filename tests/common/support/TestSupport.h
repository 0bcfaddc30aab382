#pragma once
// Small helpers shared by the tests of threads and devices.

#include "utils/Utils.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

inline uint64_t nowMs()
{
    timespec t;
    Utils::now_monotonic(&t);
    return Utils::timespec2msec(&t);
}

// Processor time of this thread and of the child processes it has waited
// for, in microseconds: what one check of waitFor costs, oracles included.
inline uint64_t checkCpuUs()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    rusage r;
    getrusage(RUSAGE_CHILDREN, &r);
    auto us = [](const timeval& v) { return uint64_t(v.tv_sec) * 1000000 + uint64_t(v.tv_usec); };
    return uint64_t(t.tv_sec) * 1000000 + uint64_t(t.tv_nsec) / 1000 + us(r.ru_utime) + us(r.ru_stime);
}

// Polls `cond` for at most `ms`; generous limits keep loaded machines from
// failing tests. Checks come every 5 ms, or, after a check that took more
// processor time than that (one that runs an oracle or parses a large
// reply), after twice its cost, at most 200 ms: waiting must leave the
// processor to what it waits on.
template <typename F>
bool waitFor(F cond, int ms = 5000)
{
    const uint64_t end = nowMs() + uint64_t(ms);
    for (uint64_t now = nowMs(); now < end; now = nowMs()) {
        const uint64_t before = checkCpuUs();
        if (cond())
            return true;
        const uint64_t pauseUs = std::min<uint64_t>(std::max<uint64_t>(5000, 2 * (checkCpuUs() - before)), 200000);
        now = nowMs();
        if (now < end)
            usleep(useconds_t(std::min<uint64_t>(pauseUs, (end - now) * 1000)));
    }
    return cond();
}

// A temporary directory removed with its content.
class TempDir
{
public:
    TempDir()
    {
        char tmpl[] = "/tmp/corvane-test-XXXXXX";
        const char* p = mkdtemp(tmpl);
        m_path = p ? p : "";
    }
    ~TempDir()
    {
        if (!m_path.empty())
            nftw(m_path.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 8,
                 FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }

    // Writes `content` at `rel` (parents made as needed); the full path.
    std::string write(const std::string& rel, const std::string& content) const
    {
        std::string full = m_path + "/" + rel;
        for (size_t i = m_path.size() + 1; (i = full.find('/', i)) != std::string::npos; ++i)
            mkdir(full.substr(0, i).c_str(), 0755);
        std::ofstream(full, std::ios::binary) << content;
        return full;
    }
    std::string read(const std::string& rel) const
    {
        std::ifstream f(m_path + "/" + rel, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

private:
    std::string m_path;
};

// Standard output of a shell command; its wait status in `status`.
inline std::string commandOutput(const std::string& cmd, int* status = nullptr)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int rc = pclose(p);
    if (status)
        *status = rc;
    return out;
}

// How many times `needle` stands in `hay`.
inline size_t occurrences(const std::string& hay, const std::string& needle)
{
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size()))
        ++n;
    return n;
}

// `s` as one word of a shell command.
inline std::string shellQuote(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

} // namespace testsupport
