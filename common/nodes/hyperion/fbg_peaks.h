#pragma once
// Peak-to-sensor assignment of fibre Bragg gratings, shared by the
// interrogator nodes. The sensors of one fibre (or interrogator port) each
// own a wavelength window [min, max], both bounds inside. The peaks of one
// scan are taken in the order the interrogator reports them: each goes to the
// first sensor in file order that has no peak yet and whose window holds it;
// a peak that no free window holds is dropped.
//
// The windows are indexed once: their bounds cut the wavelength axis into
// pieces, and each piece lists the windows holding it in file order, so a
// peak costs a short search instead of a walk over every sensor. Peaks come
// mostly in rising order, which the search follows from the previous peak.
// A set of windows whose index would grow too large (many windows over one
// another) is walked in file order instead.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One grating sensor as both interrogator nodes read it from their files.
struct FbgSensor {
    std::string name;
    double reference = NAN; // nm
    double waveLenMin = NAN; // nm, inside the window
    double waveLenMax = NAN; // nm, inside the window
    double value = NAN; // peak of the current scan, NaN without one
    bool assigned = false;
};

class FbgPeakAssigner
{
public:
    static constexpr int32_t NONE = -1;
    // Entries of the piece index past which the windows are walked instead.
    static constexpr size_t MAX_INDEX_ENTRIES = size_t(1) << 18;

    struct Window {
        double min;
        double max;
    };

    // The windows in file order. A window with a NaN bound or min > max
    // never takes a peak.
    void setWindows(const std::vector<Window>& windows);
    size_t size() const { return m_min.size(); }
    bool indexed() const { return !m_linear; }

    // Assigns one scan. Afterwards windowPeak()[w] is the index in `peaks` of
    // the peak window w took (NONE: none), and peakWindow()[k] the window
    // peak k went to (NONE: dropped). NaN peaks are dropped.
    void assign(const double* peaks, size_t count);
    const std::vector<int32_t>& windowPeak() const { return m_windowPeak; }
    const std::vector<int32_t>& peakWindow() const { return m_peakWindow; }

private:
    int32_t takeIndexed(double peak, size_t& cursor, double& previous);
    int32_t takeLinear(double peak, size_t& firstFree);

    std::vector<double> m_min, m_max;
    bool m_linear = false;
    // Sorted distinct bounds b0 < b1 < ... < b(m-1); piece 2i+1 is the point
    // {bi}, piece 2i the open interval between b(i-1) and bi (unbounded at
    // the ends).
    std::vector<double> m_bounds;
    // Windows holding piece p: m_cover[m_pieceStart[p] .. m_pieceStart[p+1]).
    std::vector<uint32_t> m_pieceStart;
    std::vector<uint32_t> m_cover;
    std::vector<int32_t> m_windowPeak;
    std::vector<int32_t> m_peakWindow;
};
