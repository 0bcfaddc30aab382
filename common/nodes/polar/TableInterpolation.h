#pragma once
// The table engine of the polar and upwash nodes: one speed line holds a few
// (angle, value) knots; a line is prepared once into 181 values, one per whole
// degree of true wind angle, with a linear, eased or natural cubic spline
// interpolation, so that a look-up on every wind input is one scan of the
// speed lines and one linear step between two of them, with no allocation.
//
// Angles in degrees, speeds in knots, all arithmetic in 32-bit floats.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace WindTable {

constexpr int MAX_TAB_LINES = 20;
constexpr int NB_DEGREES = 181;
constexpr int RAW_TABLE_SIZE = 1024;

enum InterpolationType { TRIGO = 0, LINEAR = 1, SPLINE = 2 };

// Size of a raw table (the cells of a table file, row by row, in file order).
struct sSizeTable {
    uint8_t nbLines = 0;
    uint8_t nbCols = 0;
    // Knots per speed line given by the file (knot 0 = (0°, 0) not counted).
    uint8_t nbCorCols = 0;
};

// The knots of one speed line; K knots at most (knot 0 included).
template <int K>
struct TabLine {
    static constexpr int MAX_KNOTS = K;
    float fTWS = 0;
    float fX[K] = {};
    float fY[K] = {};
    float fM[K] = {}; // second derivatives (spline only)
};

// Value of the knots 0..n at angle x. Outside [x_0, x_n] every method holds
// the nearest end value.
float calculLinear(int n, float x, const float* fX, const float* fY);
float calculTrigo(int n, float x, const float* fX, const float* fY);
float calculSpline(int n, float x, const float* fX, const float* fY, const float* fM);
// Natural cubic spline (M_0 = M_n = 0): fills fM[0..n]; 1 when solved, 0 when
// n < 2 or a pivot is 0 (the inner M then keep their right-hand sides).
int initCoefSpline(uint8_t n, const float* fX, const float* fY, float* fM);
// The method chosen by `type` (TRIGO for any unknown value).
float calculate(int type, int n, float x, const float* fX, const float* fY, const float* fM);

// What differs between the three prepared tables (polar boat speeds, upwash
// angle corrections, upwash speed corrections).
struct PrepareRule {
    const char* logName;      // "PrepareInterpol"...
    float low, high;          // accepted prepared values
    bool knot180KeepsLast;    // the knot added at 180° repeats the last value (else 0)
    const char* nanPrefix;    // "NAN value of BSP: "
    bool nanShowsValue;       // the NaN message ends with the value too
    const char* rangePrefix;  // "BSP Out of range in Polar Table: "
    const char* valueName;    // "BSP" or "Cor"
};

// Prepares lines 0..count-1 (each with knots 0..nbCorCols as filled by a
// reader or an edit) into their 181 values. Sets `valid` when some knot value
// is away from 0; on the first NaN or out-of-range value logs
// "<logName><ownerName> Error: <message>", clears `valid` and returns the
// message (later lines are left as they are). "" on success.
std::string prepareLine(int type, const PrepareRule& rule, const std::string& ownerName, int index, int nbCorCols,
                        float fTWS, float* fX, float* fY, float* fM, int maxKnots, float* out, bool& valid);

template <class Line>
std::string prepareLines(Line* lines, int count, int nbCorCols, int type, const PrepareRule& rule, bool& valid,
                         const std::string& ownerName)
{
    for (int l = 0; l < count; ++l) {
        Line& line = lines[l];
        std::string err = prepareLine(type, rule, ownerName, l, nbCorCols, line.fTWS, line.fX, line.fY, line.fM,
                                      Line::MAX_KNOTS, line.values(), valid);
        if (!err.empty())
            return err;
    }
    return "";
}

// Whole degree 0..180 of a true wind angle: truncated toward zero, folded to
// the starboard half; -1 when the truncated |TWA| exceeds 360. A NaN angle is
// degree 0.
int lookUpDegree(float TWA);
// Port side: TWA < 0 or TWA > 180.
inline bool isPort(float TWA) { return TWA < 0 || TWA > 180; }

// The prepared value at (TWA, TWS), linear between the two speed lines around
// TWS and held at the first and last line. 0 while the table is not valid or
// has no line; NaN for a truncated |TWA| above 360 or a NaN TWS.
template <class Line>
float lookUp(const Line* lines, int count, bool valid, float TWA, float TWS)
{
    if (!valid || count <= 0)
        return 0;
    int a = lookUpDegree(TWA);
    if (a < 0 || std::isnan(TWS))
        return std::numeric_limits<float>::quiet_NaN();
    const Line* first = &lines[0];
    const Line* last = &lines[count - 1];
    if (TWS <= first->fTWS)
        return first->values()[a];
    if (TWS >= last->fTWS)
        return last->values()[a];
    int i = 1;
    while (TWS > lines[i].fTWS)
        ++i;
    const Line& hi = lines[i];
    const Line& lo = lines[i - 1];
    if (TWS == hi.fTWS)
        return hi.values()[a];
    float s = (lo.values()[a] - hi.values()[a]) / (lo.fTWS - hi.fTWS);
    return lo.values()[a] + (TWS - lo.fTWS) * s;
}

} // namespace WindTable
