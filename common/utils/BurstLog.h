#pragma once
// One log line per burst of the same event: a peer that repeats what gets it
// refused (a flood of connections, a stalled request...) must not turn into a
// flood of log lines. The first event after a quiet time opens a burst and is
// logged; the others are only counted, and the count is told with the first
// event of the next burst. A burst that never stops is told again once a
// minute.

#include <chrono>
#include <cstdint>
#include <mutex>

class BurstLog
{
public:
    static constexpr uint32_t RETELL_MS = 60000;

    explicit BurstLog(uint32_t quietMs) : m_quiet(quietMs) {}

    // Counts one event; true when it opens a burst and is to be logged, with
    // `unlogged` the events left unlogged since the previous logged one.
    bool event(uint64_t& unlogged)
    {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(m_mutex);
        const bool opens =
            !m_any || now - m_last >= m_quiet || now - m_opened >= std::chrono::milliseconds(RETELL_MS);
        m_any = true;
        m_last = now;
        if (!opens) {
            ++m_unlogged;
            return false;
        }
        m_opened = now;
        unlogged = m_unlogged;
        m_unlogged = 0;
        return true;
    }

private:
    const std::chrono::milliseconds m_quiet;
    std::mutex m_mutex;
    bool m_any = false;
    std::chrono::steady_clock::time_point m_last;
    std::chrono::steady_clock::time_point m_opened;
    uint64_t m_unlogged = 0;
};
