#pragma once
// A pseudo-terminal pair made by socat: the code under test opens one end by
// its path, the test talks through the other. The pair can be taken away and
// brought back under the same paths, as an unplugged adapter would.

#include "support/TestSupport.h"

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

class SocatPty
{
public:
    SocatPty() : m_a(m_dir.path() + "/ttyA"), m_b(m_dir.path() + "/ttyB") { start(); }
    ~SocatPty() { stop(); }

    const std::string& deviceA() const { return m_a; }
    const std::string& deviceB() const { return m_b; }

    bool start()
    {
        m_pid = fork();
        if (m_pid == 0) {
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 2);
            std::string a = "pty,raw,echo=0,link=" + m_a;
            std::string b = "pty,raw,echo=0,link=" + m_b;
            execlp("socat", "socat", a.c_str(), b.c_str(), (char*)nullptr);
            _exit(127);
        }
        struct stat st;
        return testsupport::waitFor([&] { return stat(m_a.c_str(), &st) == 0 && stat(m_b.c_str(), &st) == 0; });
    }

    // socat can take a SIGTERM and stay in its select for good (seen on a
    // loaded machine): one that has not gone within 5 s is killed, and its
    // links, which only its own exit removes, are removed for it.
    void stop()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            if (!testsupport::waitFor([&] { return waitpid(m_pid, nullptr, WNOHANG) == m_pid; })) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, nullptr, 0);
            }
            unlink(m_a.c_str());
            unlink(m_b.c_str());
            m_pid = -1;
        }
    }

    // The test's end (B), raw. socat makes the link before it sets the
    // terminal raw: the end is set raw here, or bytes written at once could
    // still go through the default output processing ("\n" sent as "\r\n").
    int openB(int flags = 0) const
    {
        int fd = open(m_b.c_str(), O_RDWR | O_NOCTTY | flags);
        termios tio;
        if (fd >= 0 && tcgetattr(fd, &tio) == 0) {
            cfmakeraw(&tio);
            tcsetattr(fd, TCSANOW, &tio);
        }
        return fd;
    }

private:
    testsupport::TempDir m_dir;
    std::string m_a;
    std::string m_b;
    pid_t m_pid = -1;
};
