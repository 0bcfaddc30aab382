#pragma once
// Runs the real corvane binary with a chosen environment, standard output and
// standard error going to files that the test reads while it runs.

#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <cctype>
#include <cmath>
#include <csignal>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <cstdio>
#include <map>
#include <sstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include "corvane_test_paths.h"

extern char** environ;

namespace testsupport {

// A unit in the temporary folder `dir`: its settings in conf/ (topology and
// node settings), an empty web root, the kernel-log device and var/log; the
// environment that runs corvane on it with its web server on `port`.
inline std::map<std::string, std::string> unitEnvironment(TempDir& dir, int port, const std::string& topology,
                                                          const std::string& settings = "{}")
{
    dir.write("conf/corvane.json", topology);
    dir.write("conf/corvane.conf", settings);
    dir.write("dev/ttyprintk", "");
    dir.write("root/web/public/index.html", "");
    dir.write("var/log/.keep", "");
    return {
        {"CORVANE_CONF", dir.path() + "/conf"},
        {"CORVANE_ROOT", dir.path() + "/root"},
        {"CORVANE_DEVICE_ROOT", dir.path()},
        {"CORVANE_NMEA_PLUGIN_DIR", std::string(CORVANE_BINARY_DIR) + "/plugins"},
        {"CORVANEAPP_PORT", std::to_string(port)},
        {"HARDWARE_JSON", ""},
        {"HARDWARE_DATALOGGER", ""},
        {"HALT_IF_LOW_BATT", ""},
    };
}

// One UDP datagram to a unit's "udp_in" on loopback.
inline void sendUdp(int port, const std::string& text)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
}

// CLOCK_MONOTONIC in seconds: the clock of python3's time.monotonic(), so
// that times a peer or a unit's script prints compare with the test's.
inline double monotonicSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The time of day (ms) stamped on the `nth` (from 0) log line holding
// `needle` ("[hh:mm:ss.mmm] - text"), -1 when there is none.
inline long long stampMs(const std::string& log, const std::string& needle, size_t nth = 0)
{
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        int h, m, sec, ms;
        if (line.find(needle) == std::string::npos || sscanf(line.c_str(), "[%d:%d:%d.%d]", &h, &m, &sec, &ms) != 4)
            continue;
        if (nth-- == 0)
            return ((h * 60LL + m) * 60 + sec) * 1000 + ms;
    }
    return -1;
}

// When (monotonicSeconds()) the unit logged the `nth` line holding `needle`:
// its stamp (UTC time of day) moved onto the monotonic clock. NaN when there
// is no such line. A test that notices the line late still learns when it
// was written.
inline double loggedAt(const std::string& log, const std::string& needle, size_t nth = 0)
{
    const long long stamp = stampMs(log, needle, nth);
    if (stamp < 0)
        return std::nan("");
    timespec real;
    clock_gettime(CLOCK_REALTIME, &real);
    const double now = monotonicSeconds();
    const long long dayMs = 24LL * 3600 * 1000;
    const long long todMs = (real.tv_sec % (24 * 3600)) * 1000 + real.tv_nsec / 1000000;
    return now - double((todMs - stamp + dayMs) % dayMs) / 1000.0;
}

class CorvaneProcess
{
public:
    static std::string binary() { return std::string(CORVANE_BINARY_DIR) + "/corvane_main/corvane"; }

    // The test process's environment with `env` set over it (an empty value unsets);
    // `program`: another corvane binary, such as an installed one.
    CorvaneProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                   const std::string& program = binary())
    {
        std::map<std::string, std::string> all;
        for (char** e = environ; *e; ++e) {
            std::string kv(*e);
            size_t eq = kv.find('=');
            if (eq != std::string::npos)
                all[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        for (const auto& kv : env) {
            if (kv.second.empty())
                all.erase(kv.first);
            else
                all[kv.first] = kv.second;
        }
        std::vector<std::string> envStrings;
        for (const auto& kv : all)
            envStrings.push_back(kv.first + "=" + kv.second);
        std::vector<std::string> argStrings{program};
        argStrings.insert(argStrings.end(), args.begin(), args.end());

        std::vector<char*> argv, envp;
        for (std::string& s : argStrings)
            argv.push_back(&s[0]);
        argv.push_back(nullptr);
        for (std::string& s : envStrings)
            envp.push_back(&s[0]);
        envp.push_back(nullptr);

        m_out = m_dir.path() + "/stdout";
        m_err = m_dir.path() + "/stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Run inside the test's own directory: anything it might create lands there.
        posix_spawn_file_actions_addchdir_np(&actions, m_dir.path().c_str());
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~CorvaneProcess()
    {
        if (m_pid > 0 && !m_exited) {
            // Whatever is left of the run: the parent and its working process.
            for (pid_t child : workerPids())
                ::kill(child, SIGKILL);
            ::kill(m_pid, SIGKILL);
            int st;
            waitpid(m_pid, &st, 0);
        }
    }
    CorvaneProcess(const CorvaneProcess&) = delete;
    CorvaneProcess& operator=(const CorvaneProcess&) = delete;

    pid_t pid() const { return m_pid; }
    // The working directory of the run.
    const std::string& cwd() const { return m_dir.path(); }
    std::string out() const { return readFile(m_out); }
    std::string err() const { return readFile(m_err); }

    // Standard error holds `text` at least `count` times (within `ms`). The
    // default is for a start on a loaded machine, where reading the NMEA 2000
    // database alone can take 20 s of a sanitized build.
    bool waitErr(const std::string& text, int ms = 60000, size_t count = 1) const
    {
        return waitFor([&] { return occurrences(err(), text) >= count; }, ms);
    }

    // The working processes the parent announced, in order.
    std::vector<pid_t> workerPids() const
    {
        std::vector<pid_t> pids;
        const std::string text = err();
        const std::string announce = "Corvane has pid ";
        for (size_t p = text.find(announce); p != std::string::npos; p = text.find(announce, p + 1)) {
            const size_t digits = p + announce.size();
            if (digits < text.size() && isdigit(static_cast<unsigned char>(text[digits])))
                pids.push_back(pid_t(atoi(text.c_str() + digits)));
        }
        return pids;
    }

    void signal(int sig) const { ::kill(m_pid, sig); }

    // The exit status (WEXITSTATUS), 128 + n for a signal, -1 on time-out.
    int wait(int ms = 30000)
    {
        int st = 0;
        bool done = waitFor([&] { return waitpid(m_pid, &st, WNOHANG) == m_pid; }, ms);
        if (!done)
            return -1;
        m_exited = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

private:
    static std::string readFile(const std::string& path)
    {
        std::ifstream f(path, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    TempDir m_dir;
    std::string m_out, m_err;
    pid_t m_pid = -1;
    bool m_exited = false;
};

} // namespace testsupport
