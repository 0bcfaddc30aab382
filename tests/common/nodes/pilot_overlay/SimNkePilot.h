/*
 * One worker thread plays the device. Each round it waits briefly for bytes, appends them to a
 * log, cuts complete sentences out of that log and applies them, then publishes the state if the
 * period has passed. Engage and mode commands change the state at once, while one-degree steps
 * wait in a queue that the reports count down. The test thread reads copies of the state,
 * sentences and bytes under the mutex the worker also takes.
 */
#pragma once
// A simulated NKE autopilot behind a pseudo-terminal: it reads the "$PNKEB"
// sentences that a "serial out" node writes to the other end, applies them
// to its own state, and reports that state every 100 ms as SailNet variables
// ("StatusPilHR", "PilotRef", "ModePilHR") sent on output 0 of a test node.
// A one-degree command takes effect only after a few reports, as a real
// pilot's set point shows a change late.

#include "../SendValues.h"
#include "../serial/SocatPty.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

class SimNkePilot
{
public:
    struct Received {
        std::string sentence; // without CR LF
        float reportedSetPoint;  // the last set point reported before it came
    };
    struct State {
        bool engaged = true;
        int mode = 2;
        float setPoint = 100;
        bool acceptsModes = true;
    };

    SimNkePilot(const SocatPty& pty, std::string reporter, const State& initial, int reportsBeforeApplied = 3)
        : m_reporter(std::move(reporter)), m_state(initial), m_delayReports(reportsBeforeApplied)
    {
        m_fd = pty.openB(O_NONBLOCK);
        // Started last, when the descriptor and all other members are ready for run() to use.
        m_thread = std::thread([this] { run(); });
    }
    ~SimNkePilot()
    {
        m_stop = true;
        // Joined before the close, so the worker cannot poll or read a closed descriptor.
        m_thread.join();
        if (m_fd >= 0)
            close(m_fd);
    }
    bool opened() const { return m_fd >= 0; }

    State state()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_state;
    }
    std::vector<Received> received()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_received;
    }
    // Every byte read from the line, in order.
    std::string bytes()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_bytes;
    }
    size_t reports() const { return m_reports; }

private:
    struct Pending {
        float delta;
        int reportsLeft;
    };

    void run()
    {
        std::string line;
        uint64_t nextReport = 0;
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            // The 20 ms limit lets the loop notice m_stop and a due report on a quiet line. A
            // negative descriptor is ignored by poll, so reports go on even if the open failed.
            poll(&p, 1, 20);
            char buf[256];
            ssize_t n;
            // The descriptor is non-blocking, so an empty line ends this loop instead of holding
            // up the reports.
            while (m_fd >= 0 && (n = read(m_fd, buf, sizeof buf)) > 0) {
                std::lock_guard<std::mutex> l(m_mutex);
                m_bytes.append(buf, size_t(n));
            }
            takeSentences();
            const uint64_t now = testsupport::nowMs();
            if (now >= nextReport) {
                nextReport = now + 100;
                report();
            }
        }
    }

    void takeSentences()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        size_t end;
        while ((end = m_bytes.find("\r\n", m_parsed)) != std::string::npos) {
            const std::string s = m_bytes.substr(m_parsed, end - m_parsed);
            // Skips the CR LF. An unfinished sentence stays in m_bytes until a later read brings
            // its end.
            m_parsed = end + 2;
            m_received.push_back({s, m_lastReported});
            apply(s);
        }
    }

    // "$PNKEB,,05,0c,[0p]*hh"
    void apply(const std::string& s)
    {
        if (s.compare(0, 11, "$PNKEB,,05,") != 0 || s.size() < 14)
            return;
        // In "$PNKEB,,05,08,01*hh" index 12 holds the command '8' and index 15 the parameter '1'.
        // With an empty parameter index 14 is '*', which gives '\0'.
        const char cmd = s[12];
        const char param = s[14] == '0' && s.size() > 15 ? s[15] : '\0';
        switch (cmd) {
        case '0':
            m_state.engaged = false;
            break;
        case '1':
            m_state.engaged = true;
            break;
        case '2':
            m_pending.push_back({-1, m_delayReports});
            break;
        case '3':
            m_pending.push_back({1, m_delayReports});
            break;
        case '8':
            if (m_state.acceptsModes && param) {
                m_state.mode = param - '0';
                m_state.engaged = true;
            }
            break;
        default:
            break;
        }
    }

    void report()
    {
        float sp;
        int status, mode;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            for (auto it = m_pending.begin(); it != m_pending.end();)
                if (--it->reportsLeft <= 0) {
                    // With the default of 3 the count goes 2, 1, 0, so the third report after the
                    // command is the first to carry the new set point.
                    m_state.setPoint += it->delta;
                    it = m_pending.erase(it);
                } else {
                    ++it;
                }
            sp = m_state.setPoint;
            status = m_state.engaged ? 1 : 0;
            mode = m_state.mode;
            m_lastReported = sp;
        }
        // Sent after the lock is released, so a test calling state() or received() does not wait
        // for the send.
        deploytest::sendValues(m_reporter, {{"StatusPilHR", NodeDataValue(int32_t(status))},
                                            {"PilotRef", NodeDataValue(sp)},
                                            {"ModePilHR", NodeDataValue(float(mode))}});
        ++m_reports;
    }

    std::string m_reporter;
    int m_fd = -1;
    std::mutex m_mutex;
    State m_state;
    int m_delayReports;
    std::vector<Pending> m_pending;
    std::string m_bytes;
    size_t m_parsed = 0;
    // NaN marks sentences that came before the first report.
    float m_lastReported = NAN;
    std::vector<Received> m_received;
    std::atomic<size_t> m_reports{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
