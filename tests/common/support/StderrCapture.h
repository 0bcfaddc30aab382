#pragma once
// Captures what the process writes on descriptor 2 (where the logger prints
// while unconnected), or on another descriptor such as 1, into a temporary
// file.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace testsupport {

class StderrCapture
{
public:
    explicit StderrCapture(int target = 2) : m_target(target)
    {
        fflush(nullptr);
        char name[] = "/tmp/corvane-stderr.XXXXXX";
        m_fd = mkstemp(name);
        m_path = name;
        m_saved = dup(m_target);
        dup2(m_fd, m_target);
    }
    ~StderrCapture()
    {
        restore();
        close(m_fd);
        unlink(m_path.c_str());
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Puts the process's own descriptor 2 back (also done at destruction).
    void restore()
    {
        if (m_saved >= 0) {
            fflush(nullptr);
            dup2(m_saved, m_target);
            close(m_saved);
            m_saved = -1;
        }
    }
    std::string text() const
    {
        fflush(nullptr);
        std::ifstream in(m_path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The texts of the captured log lines (after "[hh:mm:ss.mmm] - ").
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        std::istringstream in(text());
        std::string line;
        while (std::getline(in, line))
            out.push_back(line.size() > 17 ? line.substr(17) : line);
        return out;
    }

private:
    int m_target = 2;
    int m_fd = -1, m_saved = -1;
    std::string m_path;
};

} // namespace testsupport
