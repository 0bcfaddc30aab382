/*
 * Loads a two-dimensional table from JSON and interpolates bilinearly between its grid points.
 * Init() reads the description, the axes and the rows in that order, checks the grid, and only
 * then sets the ready flag without which Interpolate() refuses to work. Those checks are what lets
 * the interpolation index the grid and divide by cell sizes without testing again. Both methods
 * write a readable report into the caller's message, replacing what it held.
 */
#include "nodes/lookup_2d/LookUpTable2D.h"

#include "nodes/NodeSettings.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>

namespace {

// The buffer holds the longest float in this format: a sign, 39 digits, the point and six
// decimals.
std::string fmtF(float v)
{
    char b[64];
    snprintf(b, sizeof b, "%f", double(v));
    return b;
}

std::string fmtD(int v)
{
    return std::to_string(v);
}

std::string fmtU(size_t v)
{
    char b[32];
    snprintf(b, sizeof b, "%u", unsigned(v));
    return b;
}

// The numbers of `array` as floats; throws when an element is not a number
// (the JSON library's own exception).
std::vector<float> readFloats(const Json::Value& array)
{
    std::vector<float> out;
    // A missing entry reads as an empty list, so it is reported later as a wrong count or a short
    // row and not as a malformed number.
    if (array.isNull())
        return out;
    if (!array.isArray())
        throw std::runtime_error("not an array");
    for (const Json::Value& v : array) {
        if (!v.isNumeric())
            throw std::runtime_error("not a number");
        // 1e39 would be held as infinity.
        if (std::fabs(v.asDouble()) > double(std::numeric_limits<float>::max()))
            throw std::runtime_error("a number beyond the single-precision range");
        out.push_back(float(v.asDouble()));
    }
    return out;
}

bool strictlyAscending(const std::vector<float>& v)
{
    // The negated comparison also refuses NaN and equal neighbours: 0, 5, 5 fails, as its second
    // cell would have no width.
    for (size_t i = 0; i + 1 < v.size(); ++i)
        if (!(v[i] < v[i + 1]))
            return false;
    // Ascending order alone would still let an infinity stand at either end.
    for (float f : v)
        if (!std::isfinite(f))
            return false;
    return true;
}

// The first i with axis[i] <= v <= axis[i + 1], or -1.
int cellOf(const std::vector<float>& axis, float v)
{
    // A value on an inner grid point belongs to the cell below it: on the axis 0, 10, 20 the value
    // 10 gives cell 0. Both neighbouring cells yield the same result there.
    for (size_t i = 0; i + 1 < axis.size(); ++i)
        if (axis[i] <= v && v <= axis[i + 1])
            return int(i);
    return -1;
}

} // namespace

LookUpTable2D::LookUpTable2D() = default;
LookUpTable2D::~LookUpTable2D() = default;

// Returns false at the first fault, with the report so far in msg. Axis values and rows are
// appended to the members, so it needs an object that has not been filled yet.
bool LookUpTable2D::Init(std::string lookupID, Json::Value const& def, std::string& msg)
{
    msg = "2D LookUp table initialisation\n\n";
    m_lookupID = lookupID;
    msg += "2D LookUp ID : " + lookupID + "\n";
    // Stays false on every early return, so a table that failed to load cannot be interpolated.
    m_readyForInterpolation = false;
    try {
        // `def` is const, so looking up an absent key yields null and adds nothing to the
        // document.
        if (!def.isObject() || !def["lookUp2D_ID"].isObject() || !def["lookUp2D_ID"].isMember(lookupID)) {
            msg += "ERROR : Could not find a 2D LookUp Table definition for : " + lookupID + "\n";
            return false;
        }
        const Json::Value& t = def["lookUp2D_ID"][lookupID];
        if (!t.isObject()) {
            msg += "ERROR : the 2D LookUp Table definition is not an object\n";
            return false;
        }
        // Each entry read by its type, so a wrong one is named.
        std::string error;
        auto malformed = [&msg, &error]() {
            msg += "ERROR : malformed 2D LookUp Table definition: " + error + "\n";
            return false;
        };
        if (!NodeSettings::text(t, "axes_id", std::string(), m_axesID, error))
            return malformed();
        msg += "Axes ID : " + m_axesID + "\n";
        if (!NodeSettings::text(t, "interpolation_type", std::string(), m_interpolationType, error))
            return malformed();
        msg += "Interpolation type : " + m_interpolationType + "\n";
        long long xCount = 0, yCount = 0;
        // The limits given are those of int, so the casts below lose nothing.
        if (!NodeSettings::integer(t, "x_count", INT_MIN, INT_MAX, 0, xCount, error) ||
            !NodeSettings::integer(t, "y_count", INT_MIN, INT_MAX, 0, yCount, error) ||
            !NodeSettings::text(t, "x_name", std::string(), m_xName, error) ||
            !NodeSettings::text(t, "y_name", std::string(), m_yName, error))
            return malformed();
        m_xCount = int(xCount);
        m_yCount = int(yCount);
    } catch (const std::exception&) {
        msg += "ERROR : malformed 2D LookUp Table definition\n";
        return false;
    }
    msg += "X axis value count : " + fmtD(m_xCount) + "\tX name : " + m_xName + "\n";
    msg += "Y axis value count : " + fmtD(m_yCount) + "\tY name : " + m_yName + "\n";
    // Interpolation needs at least one cell, and a cell needs two values on each axis. Negative
    // counts end here too, before they are compared as unsigned sizes.
    if (m_xCount < 2 || m_yCount < 2) {
        msg += "ERROR : table column and row count should be at least 2\n";
        return false;
    }
    try {
        const Json::Value& axes = def["lookUp2D_axis"].isObject() ? def["lookUp2D_axis"][m_axesID] : Json::Value();
        if (!axes.isNull() && !axes.isArray())
            throw std::runtime_error("not an array");
        // Element 0 holds the X values and element 1 the Y values; an absent one becomes an empty
        // list and fails the count check.
        std::vector<float> xs = readFloats(axes.isNull() ? Json::Value() : axes[0]);
        std::vector<float> ys = readFloats(axes.isNull() ? Json::Value() : axes[1]);
        m_xAxisValues.insert(m_xAxisValues.end(), xs.begin(), xs.end());
        m_yAxisValues.insert(m_yAxisValues.end(), ys.begin(), ys.end());
    } catch (const std::exception&) {
        msg += "ERROR : an axis value is not a number\n";
        return false;
    }
    bool xBad = size_t(m_xCount) != m_xAxisValues.size();
    bool yBad = size_t(m_yCount) != m_yAxisValues.size();
    if (xBad || yBad) {
        if (xBad)
            msg += "ERROR : table column count(" + fmtD(m_xCount) + ") and X values count(" +
                   fmtU(m_xAxisValues.size()) + ") should be equal \n";
        msg += "Y Values count : " + fmtU(m_yAxisValues.size());
        if (yBad)
            msg += "ERROR : table row count(" + fmtD(m_yCount) + ") and Y values count(" +
                   fmtU(m_yAxisValues.size()) + ") should be equal \n";
        return false;
    }
    if (!BuildLookUpTableFromJSON(def))
        return false;
    // Interpolation walks the axes for the cell and reads its four corners:
    // anything else would read outside the grid or divide by a zero width.
    std::string fault = gridFault();
    if (!fault.empty()) {
        msg += "ERROR : " + fault + "\n";
        return false;
    }
    msg += "LookUp Table\n\n" + BuildLookUpTableStringRepresentation() + "\n\n";
    m_readyForInterpolation = true;
    return true;
}

// Returns the first fault as text, or an empty string for a usable grid. Rows longer than the X
// axis are accepted, and their surplus values are never used in the interpolation.
std::string LookUpTable2D::gridFault() const
{
    if (!strictlyAscending(m_xAxisValues))
        return "X axis values should be strictly ascending";
    if (!strictlyAscending(m_yAxisValues))
        return "Y axis values should be strictly ascending";
    for (size_t r = 0; r < m_yAxisValues.size(); ++r) {
        // A row that does not exist counts as holding 0 values, so it is reported like a short
        // one.
        size_t n = r < m_dataTable.size() ? m_dataTable[r].size() : 0;
        if (n < m_xAxisValues.size())
            return "table row " + fmtU(r) + " holds " + fmtU(n) + " values, fewer than the " +
                   fmtU(m_xAxisValues.size()) + " X values";
    }
    return "";
}

bool LookUpTable2D::BuildLookUpTableFromJSON(Json::Value const& def)
{
    try {
        const Json::Value& rows = def["lookUp2D_definition"][m_lookupID];
        // Always asks for as many rows as the Y axis has values: row r belongs to Y value r and
        // its columns to the X values. Absent rows are stored empty for gridFault() to report.
        for (int r = 0; r < m_yCount; ++r) {
            const Json::Value& row = rows.isArray() ? rows[Json::ArrayIndex(r)] : Json::Value::nullSingleton();
            m_dataTable.push_back(readFloats(row));
        }
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// Lays the grid out with the X values on top and each row led by its Y value; a missing cell is
// left blank.
std::string LookUpTable2D::BuildLookUpTableStringRepresentation()
{
    std::string s;
    for (float x : m_xAxisValues)
        s += "\t" + fmtF(x);
    s += "\n\n";
    for (size_t r = 0; r < m_dataTable.size(); ++r) {
        s += r < m_yAxisValues.size() ? fmtF(m_yAxisValues[r]) : std::string();
        for (size_t c = 0; c < m_xAxisValues.size(); ++c)
            s += "\t" + (c < m_dataTable[r].size() ? fmtF(m_dataTable[r][c]) : std::string());
        s += "\n";
    }
    return s;
}

// Weights each corner by the area of the rectangle opposite to it, so the nearest corner counts
// most. In a cell from 0 to 10 on both axes with q11 = 0, q21 = 10, q12 = 20 and q22 = 30, the
// point (2.5, 5) gives 0 + 1.25 + 7.5 + 3.75 = 12.5.
float LookUpTable2D::BilinearInterpolation(aUtilities::SquareIndices sq, aUtilities::XYPoint pt)
{
    float x1 = m_xAxisValues[sq.x.low], x2 = m_xAxisValues[sq.x.high];
    float y1 = m_yAxisValues[sq.y.low], y2 = m_yAxisValues[sq.y.high];
    // In the q names the first digit is the X side and the second the Y side, while the table is
    // indexed by row (Y) first.
    float q11 = m_dataTable[sq.y.low][sq.x.low];
    float q21 = m_dataTable[sq.y.low][sq.x.high];
    float q12 = m_dataTable[sq.y.high][sq.x.low];
    float q22 = m_dataTable[sq.y.high][sq.x.high];
    // Never zero, since gridFault() accepts only strictly ascending axes.
    float d = (x2 - x1) * (y2 - y1);
    float x = pt.x, y = pt.y;
    return (x2 - x) * (y2 - y) * q11 / d + (x - x1) * (y2 - y) * q21 / d + (x2 - x) * (y - y1) * q12 / d +
           (x - x1) * (y - y1) * q22 / d;
}

// Returns false only when the table is not ready. A NaN coordinate returns true with a NaN result,
// so callers must look at val as well.
bool LookUpTable2D::Interpolate(aUtilities::XYPoint pt, float& val, std::string& msg)
{
    msg = "Interpolation Report\n\n";
    val = -1;
    if (!m_readyForInterpolation) {
        msg += "The lookup table is NOT Initialized properly";
        val = NAN;
        return false;
    }
    msg += "Input\n\tx : " + fmtF(pt.x) + "\n" + "\ty : " + fmtF(pt.y) + "\n\n";
    if (std::isnan(pt.x) || std::isnan(pt.y)) {
        msg += "NaN coordinate\n";
        val = NAN;
        msg += "Result : " + fmtF(val);
        return true;
    }
    // A point outside the table is moved to its edge, so the result there stays constant and is
    // not extrapolated: on an axis ending at 20, 25 is read as 20. The point was passed by value,
    // so the caller's copy is unchanged.
    auto clamp = [&msg](float& v, const std::vector<float>& axis, const char* name) {
        if (v < axis.front()) {
            msg += std::string(name) + " value < table lower bound (" + fmtF(axis.front()) + ")\n";
            v = axis.front();
        } else if (v > axis.back()) {
            msg += std::string(name) + " value > table upper bound (" + fmtF(axis.back()) + ")\n";
            v = axis.back();
        }
    };
    clamp(pt.x, m_xAxisValues, "x");
    clamp(pt.y, m_yAxisValues, "y");
    aUtilities::SquareIndices sq;
    // After the clamping a cell is always found, so the -1 of cellOf() cannot reach the table as
    // an index.
    sq.x.low = cellOf(m_xAxisValues, pt.x);
    sq.x.high = sq.x.low + 1;
    msg += "X axis indices : " + std::to_string(sq.x.low) + "," + std::to_string(sq.x.high) + "\n";
    sq.y.low = cellOf(m_yAxisValues, pt.y);
    sq.y.high = sq.y.low + 1;
    msg += "Y axis indices : " + std::to_string(sq.y.low) + "," + std::to_string(sq.y.high) + "\n";
    val = BilinearInterpolation(sq, pt);
    msg += "Result : " + fmtF(val);
    return true;
}
