/*
 * Gives each window at most one peak per scan. setWindows prepares the search once, by a counting
 * sort of the windows into pieces; assign then clears the results and asks takeIndexed or
 * takeLinear for a free window, peak by peak. Both helpers read m_windowPeak, which assign updates
 * after each hit, so a window just taken is closed to the next peak.
 */
#include "nodes/hyperion/fbg_peaks.h"

#include <algorithm>
#include <cmath>

namespace {

bool usable(double min, double max)
{
    return !std::isnan(min) && !std::isnan(max) && min <= max;
}

// Index of `bound` in the sorted distinct bounds (it is one of them).
size_t boundIndex(const std::vector<double>& bounds, double bound)
{
    return size_t(std::lower_bound(bounds.begin(), bounds.end(), bound) - bounds.begin());
}

} // namespace

void FbgPeakAssigner::setWindows(const std::vector<Window>& windows)
{
    m_min.clear();
    m_max.clear();
    m_bounds.clear();
    m_pieceStart.clear();
    m_cover.clear();
    m_linear = false;
    for (const Window& w : windows) {
        m_min.push_back(w.min);
        m_max.push_back(w.max);
        if (usable(w.min, w.max)) {
            m_bounds.push_back(w.min);
            m_bounds.push_back(w.max);
        }
    }
    m_windowPeak.assign(m_min.size(), NONE);
    std::sort(m_bounds.begin(), m_bounds.end());
    m_bounds.erase(std::unique(m_bounds.begin(), m_bounds.end()), m_bounds.end());

    // Window w holds the pieces from the point of its min to the point of
    // its max: 2a+1 .. 2b+1.
    const size_t pieces = 2 * m_bounds.size() + 1;
    // Windows [1, 3] and [2, 4] give bounds 1, 2, 3, 4 and 9 pieces; the first window holds pieces
    // 1 to 5, the second 3 to 7, so total becomes 10.
    std::vector<size_t> first(m_min.size()), last(m_min.size());
    std::vector<uint32_t> count(pieces + 1, 0);
    size_t total = 0;
    for (size_t w = 0; w < m_min.size(); ++w) {
        if (!usable(m_min[w], m_max[w]))
            continue;
        first[w] = 2 * boundIndex(m_bounds, m_min[w]) + 1;
        last[w] = 2 * boundIndex(m_bounds, m_max[w]) + 1;
        total += last[w] - first[w] + 1;
        // Tested before m_cover is sized, so heavily overlapping windows cost no large allocation;
        // m_min and m_max stay, and takeLinear works from them.
        if (total > MAX_INDEX_ENTRIES) {
            m_linear = true;
            m_bounds.clear();
            return;
        }
    }
    // Counted per piece, then laid out one piece after the other with the
    // windows of each piece in file order.
    for (size_t w = 0; w < m_min.size(); ++w)
        if (usable(m_min[w], m_max[w]))
            for (size_t p = first[w]; p <= last[w]; ++p)
                ++count[p + 1];
    m_pieceStart.assign(pieces + 1, 0);
    for (size_t p = 0; p < pieces; ++p)
        m_pieceStart[p + 1] = m_pieceStart[p] + count[p + 1];
    m_cover.assign(total, 0);
    // A moving write position per piece, kept apart so that m_pieceStart still marks the starts
    // for lookups.
    std::vector<uint32_t> fill(m_pieceStart.begin(), m_pieceStart.end() - 1);
    for (size_t w = 0; w < m_min.size(); ++w)
        if (usable(m_min[w], m_max[w]))
            for (size_t p = first[w]; p <= last[w]; ++p)
                m_cover[fill[p]++] = uint32_t(w);
}

int32_t FbgPeakAssigner::takeIndexed(double peak, size_t& cursor, double& previous)
{
    // cursor: how many bounds are <= the previous peak. A rising peak moves
    // it forward a few steps; anything else searches.
    const size_t m = m_bounds.size();
    if (peak >= previous) {
        unsigned steps = 0;
        // At most four steps forward; a fifth bound at or below the peak leaves the rest to the
        // binary search, which starts at the cursor already reached.
        while (cursor < m && m_bounds[cursor] <= peak && ++steps <= 4)
            ++cursor;
        if (steps > 4)
            cursor = size_t(std::upper_bound(m_bounds.begin() + long(cursor), m_bounds.end(), peak) - m_bounds.begin());
    } else {
        cursor = size_t(std::upper_bound(m_bounds.begin(), m_bounds.end(), peak) - m_bounds.begin());
    }
    previous = peak;
    // With bounds 1, 2, 3, 4 and cursor 2, peak 2 equals m_bounds[1] and falls on point piece 3,
    // while 2.5 falls in open piece 4.
    const size_t piece = (cursor > 0 && m_bounds[cursor - 1] == peak) ? 2 * (cursor - 1) + 1 : 2 * cursor;
    for (uint32_t i = m_pieceStart[piece]; i < m_pieceStart[piece + 1]; ++i)
        if (m_windowPeak[m_cover[i]] == NONE)
            return int32_t(m_cover[i]);
    return NONE;
}

int32_t FbgPeakAssigner::takeLinear(double peak, size_t& firstFree)
{
    // No window is freed within a scan, so later peaks can skip this taken prefix too.
    while (firstFree < m_min.size() && m_windowPeak[firstFree] != NONE)
        ++firstFree;
    for (size_t w = firstFree; w < m_min.size(); ++w)
        if (m_windowPeak[w] == NONE && m_min[w] <= peak && peak <= m_max[w])
            return int32_t(w);
    return NONE;
}

void FbgPeakAssigner::assign(const double* peaks, size_t count)
{
    std::fill(m_windowPeak.begin(), m_windowPeak.end(), NONE);
    m_peakWindow.assign(count, NONE);
    size_t cursor = 0, firstFree = 0;
    double previous = -INFINITY;
    for (size_t k = 0; k < count; ++k) {
        const double peak = peaks[k];
        // Skipped before takeIndexed, as a NaN left in `previous` would make the next peak compare
        // as not rising.
        if (std::isnan(peak))
            continue;
        const int32_t w = m_linear ? takeLinear(peak, firstFree) : takeIndexed(peak, cursor, previous);
        if (w != NONE) {
            m_windowPeak[size_t(w)] = int32_t(k);
            m_peakWindow[k] = w;
        }
    }
}
