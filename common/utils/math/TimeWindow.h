#pragma once
// The readings of the last `duration` seconds, with their times: a new
// reading first drops those older than its time less the duration (none
// while the oldest is still within it), then joins, NaN included. On a clock
// that advances it thus spans the duration and no more. A duration that is
// NaN (a setting that is no number) or negative keeps the newest reading
// alone, rather than comparing false and growing without end.

#include <cstddef>
#include <vector>

class TimeWindow
{
public:
    void push(double time, float value, double duration)
    {
        if (!(duration >= 0))
            duration = 0;
        if (!m_times.empty() && time - m_times.front() > duration) {
            size_t drop = 0;
            while (drop < m_times.size() && m_times[drop] < time - duration)
                ++drop;
            m_times.erase(m_times.begin(), m_times.begin() + long(drop));
            m_values.erase(m_values.begin(), m_values.begin() + long(drop));
        }
        m_times.push_back(time);
        m_values.push_back(value);
    }
    const std::vector<float>& values() const { return m_values; }
    size_t size() const { return m_values.size(); }

private:
    std::vector<double> m_times;
    std::vector<float> m_values;
};
