#pragma once
// Helpers of the socket tests: a peer process (python3 script) whose standard
// output is read line by line with deadlines, plain loopback sockets, and a
// pair of network namespaces joined by a veth link.

#include "tests/common/support/LoopbackSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace nettest {

// A python3 peer run as /usr/bin/python3 -c script args...
class PeerProcess
{
public:
    PeerProcess(const std::string& script, const std::vector<std::string>& args = {})
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<std::string> argvS = {"/usr/bin/python3", "-u", "-c", script};
        argvS.insert(argvS.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argvS)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        m_out = out[0];
    }
    ~PeerProcess() { stop(); }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool running() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }

    // The next line of output without its newline; "" after timeoutMs or at
    // the end of the output.
    std::string readLine(int timeoutMs = 10000)
    {
        for (int spent = 0; spent <= timeoutMs;) {
            size_t nl = m_buf.find('\n');
            if (nl != std::string::npos) {
                std::string line = m_buf.substr(0, nl);
                m_buf.erase(0, nl + 1);
                return line;
            }
            if (m_out < 0)
                return "";
            pollfd p{m_out, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) {
                spent += 100;
                continue;
            }
            char chunk[4096];
            ssize_t n = read(m_out, chunk, sizeof chunk);
            if (n <= 0)
                return "";
            m_buf.append(chunk, size_t(n));
        }
        return "";
    }
    // The lines complete so far, without waiting (for a test that runs an
    // event loop meanwhile).
    std::vector<std::string> readAvailableLines()
    {
        pollfd p{m_out, POLLIN, 0};
        while (m_out >= 0 && poll(&p, 1, 0) > 0) {
            char chunk[4096];
            ssize_t n = read(m_out, chunk, sizeof chunk);
            if (n <= 0)
                break;
            m_buf.append(chunk, size_t(n));
        }
        std::vector<std::string> lines;
        for (size_t nl; (nl = m_buf.find('\n')) != std::string::npos; m_buf.erase(0, nl + 1))
            lines.push_back(m_buf.substr(0, nl));
        return lines;
    }
    // The first line that starts with `prefix`, its remainder; "" on timeout.
    std::string waitFor(const std::string& prefix, int timeoutMs = 10000)
    {
        for (int i = 0; i < 100; ++i) {
            std::string l = readLine(timeoutMs);
            if (l.empty())
                return "";
            if (l.compare(0, prefix.size(), prefix) == 0)
                return l.substr(prefix.size());
        }
        return "";
    }

    void stop()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int st;
            waitpid(m_pid, &st, 0);
            m_pid = -1;
        }
        if (m_out >= 0)
            close(m_out);
        m_out = -1;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_buf;
};

using testsupport::freePort;
using testsupport::loopback;
using testsupport::portOf;
using testsupport::udpSocket;

// One datagram within timeoutMs: its bytes, or "" (with *got false).
inline std::string recvDatagram(int fd, int timeoutMs, bool* got = nullptr, sockaddr_in* from = nullptr)
{
    pollfd p{fd, POLLIN, 0};
    if (got)
        *got = false;
    if (poll(&p, 1, timeoutMs) <= 0)
        return "";
    char buf[65536];
    sockaddr_in src{};
    socklen_t l = sizeof src;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &l);
    if (n < 0)
        return "";
    if (got)
        *got = true;
    if (from)
        *from = src;
    return std::string(buf, size_t(n));
}

inline int runCommand(const std::string& cmd)
{
    return system((cmd + " >/dev/null 2>&1").c_str());
}

// Two namespaces "<base>a" and "<base>b" joined by a veth pair: a holds
// 10.231.7.1/24 (default route on the link), b 10.231.7.2/24.
class VethPair
{
public:
    VethPair()
    {
        std::string base = "corvnet" + std::to_string(getpid());
        m_a = base + "a";
        m_b = base + "b";
        std::string va = "cva" + std::to_string(getpid() % 100000), vb = "cvb" + std::to_string(getpid() % 100000);
        m_ok = runCommand("ip netns add " + m_a) == 0 && runCommand("ip netns add " + m_b) == 0 &&
               runCommand("ip link add " + va + " netns " + m_a + " type veth peer name " + vb + " netns " + m_b) ==
                   0 &&
               runCommand("ip -n " + m_a + " addr add 10.231.7.1/24 dev " + va) == 0 &&
               runCommand("ip -n " + m_b + " addr add 10.231.7.2/24 dev " + vb) == 0 &&
               runCommand("ip -n " + m_a + " link set " + va + " up") == 0 &&
               runCommand("ip -n " + m_b + " link set " + vb + " up") == 0 &&
               runCommand("ip -n " + m_a + " link set lo up") == 0 &&
               runCommand("ip -n " + m_b + " link set lo up") == 0 &&
               runCommand("ip -n " + m_a + " route add default dev " + va) == 0;
        m_home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    }
    ~VethPair()
    {
        enterHome();
        if (m_home >= 0)
            close(m_home);
        runCommand("ip netns del " + m_a);
        runCommand("ip netns del " + m_b);
    }
    bool ok() const { return m_ok && m_home >= 0; }
    // Moves the calling thread into a namespace (sockets made afterwards
    // belong to it).
    bool enter(bool sideA) { return enterPath("/run/netns/" + (sideA ? m_a : m_b)); }
    bool enterHome() { return m_home >= 0 && setns(m_home, CLONE_NEWNET) == 0; }

private:
    bool enterPath(const std::string& path)
    {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        bool ok = setns(fd, CLONE_NEWNET) == 0;
        close(fd);
        return ok;
    }
    std::string m_a, m_b;
    bool m_ok = false;
    int m_home = -1;
};

} // namespace nettest
