/*
 * Calibrates named variables of a message by a line, a curve table or a surface, and converts some
 * units, dates and times. The constructor turns the configuration into records: one shared m_all,
 * or a list in calibInfo, each with its names, coefficients and parsed table. A data message
 * resets the records, then calibrate() writes the results into output 0, which is sent if anything
 * was written or copied. Dynamic inputs, dashboard values and the reset input change the same
 * records, so tables are rebuilt while running; curvesToJson() therefore reads them under the
 * node's mutex.
 */
#include "nodes/calibration/NodeCalibration.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeSettings.h"
#include "nodes/TopologyFile.h"
#include "nodes/UcDataValue.h"
#include "nodes/dashboard/TableFile.h"
#include "utils/math/MathUtils.h"
#include "utils/system/MutexAttr.h"
#include "web/LiveCurves.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

CORVANE_NODE_KIND(NodeCalibration, "calibration");

namespace {

struct Word {
    const char* text;
    NodeCalibration::CalibrationType type;
};

// The words differ from those of ALL_TYPES: a list entry says "Coeff/Offset" where the shared
// setting says "Slope/Offset", and "Table 1D" is the polynomial fit.
const Word ENTRY_TYPES[] = {{"None", NodeCalibration::NONE},
                            {"Coeff/Offset", NodeCalibration::SLOPE_OFFSET},
                            {"Linearization", NodeCalibration::LINEARISATION},
                            {"Curve Fit Linear", NodeCalibration::LINEAR_1D_LUT},
                            {"Table 1D", NodeCalibration::POLYNOMIAL_1D_LUT},
                            {"Curve Fit Spline", NodeCalibration::SPLINE_1D_LUT},
                            {"Curve Fit Trigo", NodeCalibration::TRIGO_1D_LUT},
                            {"2D-LUT Linear", NodeCalibration::LINEAR_2D_LUT}};
// There is no 2D table here, so that type is refused as unknown when one calibration applies to
// all variables.
const Word ALL_TYPES[] = {{"None", NodeCalibration::NONE},
                          {"Slope/Offset", NodeCalibration::SLOPE_OFFSET},
                          {"Linearization", NodeCalibration::LINEARISATION},
                          {"1D-LUT_Linear", NodeCalibration::LINEAR_1D_LUT},
                          {"1D-LUT_Polynomial", NodeCalibration::POLYNOMIAL_1D_LUT},
                          {"1D-LUT_Spline", NodeCalibration::SPLINE_1D_LUT},
                          {"1D-LUT_Trigo", NodeCalibration::TRIGO_1D_LUT}};

template <size_t N>
bool lookUp(const Word (&table)[N], const std::string& text, NodeCalibration::CalibrationType& type)
{
    // Exact, case-sensitive match; `type` is left untouched when nothing matches.
    for (const Word& w : table)
        if (text == w.text) {
            type = w.type;
            return true;
        }
    return false;
}

bool is1D(NodeCalibration::CalibrationType t)
{
    // A range test: it needs the 1D table types to stay neighbours in the enumeration, with the 2D
    // type outside them.
    return t >= NodeCalibration::LINEAR_1D_LUT && t <= NodeCalibration::TRIGO_1D_LUT;
}

bool isTable(NodeCalibration::CalibrationType t)
{
    return is1D(t) || t == NodeCalibration::LINEAR_2D_LUT;
}

// A JSON number, or a number written as text; 0 when absent.
double number(const Json::Value& object, const char* key)
{
    const Json::Value& v = TopologyFile::at(object, key);
    if (v.isNumeric())
        return v.asDouble();
    // strtod stops at the first character that does not fit: "12x" gives 12, and a text without a
    // number gives 0.
    if (v.isString())
        return strtod(v.asCString(), nullptr);
    return 0;
}

bool boolean(const Json::Value& object, const char* key)
{
    const Json::Value& v = TopologyFile::at(object, key);
    // Text counts as true only when it is exactly "true".
    return v.isBool() ? v.asBool() : TopologyFile::member(object, key) == "true";
}

bool isScalar(const NodeDataValue& v)
{
    return v.isInteger() || v.isFloat() || v.isDouble();
}

bool is360(PhysicalUnit::UNIT u)
{
    return u == PhysicalUnit::ANGULAR_DEGREES_360 || u == PhysicalUnit::ANGULAR_MAGNETIC_DEGREES ||
           u == PhysicalUnit::ANGULAR_TRUE_DEGREES;
}

// Rounded half away from zero into 64 bits; false when not representable.
bool toInt64(double v, int64_t& out)
{
    // The limit lies just below 2^53, up to which a double holds each whole number exactly. NaN
    // and the infinities are refused as well.
    if (!std::isfinite(v) || std::fabs(v) > 9.0e15)
        return false;
    out = int64_t(std::llround(v));
    return true;
}

int32_t clampInt32(int64_t v)
{
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : int32_t(v);
}

// The UTC time of day of `ms` milliseconds after the epoch, "HH:MM:SS.mmm".
std::string timeOfDay(int64_t ms)
{
    int64_t secs = ms / 1000, rem = ms % 1000;
    // Division truncates towards zero, so a time before the epoch needs one second borrowed: -1 ms
    // becomes second -1 and remainder 999, which prints as "23:59:59.999".
    if (rem < 0) {
        rem += 1000;
        --secs;
    }
    const time_t t = time_t(secs);
    tm cal;
    char hms[16];
    if (!gmtime_r(&t, &cal) || strftime(hms, sizeof hms, "%H:%M:%S", &cal) == 0)
        return "00:00:00.000";
    char text[32];
    snprintf(text, sizeof text, "%s.%03d", hms, int(rem));
    return text;
}

// The UTC calendar day `days` after 1970-01-01, "YYYY-MM-DD".
std::string dateOfDay(int64_t days)
{
    int64_t secs = 0;
    // A day count too large for 64-bit seconds gives the zero date instead of overflowing.
    if (__builtin_mul_overflow(days, int64_t(86400), &secs))
        return "0000-00-00";
    const time_t t = time_t(secs);
    tm cal;
    char text[32];
    if (!gmtime_r(&t, &cal) || strftime(text, sizeof text, "%Y-%m-%d", &cal) == 0)
        return "0000-00-00";
    return text;
}

// "YYYY-MM-DD" as days since the epoch by the UTC calendar (the inverse of
// dateOfDay whatever the local time zone); false for anything else.
bool daysOfDate(const std::string& text, int64_t& days)
{
    int y = 0, m = 0, d = 0, used = 0;
    // %n stores how many characters were read and does not count as a conversion; comparing it
    // with the length refuses trailing text such as "2024-03-01x".
    if (sscanf(text.c_str(), "%d-%d-%d%n", &y, &m, &d, &used) != 3 || size_t(used) != text.size() || m < 1 ||
        m > 12 || d < 1 || d > 31)
        return false;
    tm cal{};
    // struct tm counts years from 1900 and months from 0. "2024-03-01" ends up as day 19783.
    cal.tm_year = y - 1900;
    cal.tm_mon = m - 1;
    cal.tm_mday = d;
    const time_t t = timegm(&cal);
    // timegm moves 30 February to March: such a date is refused.
    if (cal.tm_mday != d || cal.tm_mon != m - 1)
        return false;
    // The time is midnight UTC, so the division leaves no remainder, before 1970 too.
    days = int64_t(t) / 86400;
    return true;
}

// Decimal digits only, at most `max`.
bool field(const std::string& text, unsigned long max, unsigned long& out)
{
    // Six digits at most keep strtoul far from overflow; leading zeros count towards them.
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = strtoul(text.c_str(), nullptr, 10);
    return out <= max;
}

// "H:M:S.ms" (the milliseconds optional): hours, minutes and seconds 8-bit,
// milliseconds 16-bit.
bool timeFields(const std::string& text, unsigned long f[4])
{
    const size_t c1 = text.find(':');
    const size_t c2 = c1 == std::string::npos ? c1 : text.find(':', c1 + 1);
    if (c2 == std::string::npos)
        return false;
    // The digits after the dot are a count of milliseconds, not a decimal fraction: "1:2:3.5"
    // gives 5 ms. The fields are limited by their size only, so 90 minutes is accepted.
    const size_t dot = text.find('.', c2 + 1);
    f[3] = 0;
    return field(text.substr(0, c1), 255, f[0]) && field(text.substr(c1 + 1, c2 - c1 - 1), 255, f[1]) &&
           field(text.substr(c2 + 1, dot == std::string::npos ? std::string::npos : dot - c2 - 1), 255, f[2]) &&
           (dot == std::string::npos || field(text.substr(dot + 1), 65535, f[3]));
}

std::string floatStream(float x)
{
    std::ostringstream os;
    os << x;
    return os.str();
}

// A unit number; -1 keeps the incoming unit, absent is UNSET.
int32_t readUnit(const Json::Value& object, const char* key)
{
    // number() gives 0 for a missing key as well, so absence is tested separately before the
    // range.
    const double u = number(object, key);
    if (TopologyFile::at(object, key).isNull())
        return PhysicalUnit::UNSET;
    // The last comparison refuses fractions and also NaN, which is unequal to itself.
    if (u < -1 || u >= double(PhysicalUnit::LAST) || u != std::floor(u)) {
        Log << "calibration: unit " << u << " of \"" << key << "\" is unknown, the incoming unit is kept"
            << std::endl;
        return -1;
    }
    return int32_t(u);
}

// Input ports are 8-bit: a record numbered past them has no dynamic input.
uint8_t portOf(uint16_t port)
{
    // 0 stands for "no dynamic input" and is what manageDynamicInput() skips.
    return port <= NodeCalibration::MAX_INPUT_PORT ? uint8_t(port) : 0;
}

} // namespace

// ---- Construction ----

NodeCalibration::NodeCalibration(const Json::Value& object) : Node(object), m_scheme(this, {-10000.0f, 10000.0f, 0.001f})
{
    // Room for a full list up front: that many records can be added without moving the earlier
    // ones.
    calibInfo.reserve(MAX_CALIBS);
    m_scheme.offerEveryType(true);
    m_scheme.readThrough(object);
    // Dynamic inputs are numbered from 1. A slope record followed by a table record takes ports 1,
    // 2 and 3 and leaves 4 here, so 3 inputs are announced below.
    uint16_t nextPort = 1;
    if (m_scheme.readSwitches(object)) {
        m_scheme.readApplyAll(object);
        if (m_scheme.applyAll())
            readApplyAll(object, nextPort);
        else
            readList(TopologyFile::at(object, "variables"), nextPort);
        if (m_scheme.webApp())
            checkDashboardLimits();
        // The reset input follows the dynamic inputs: it must stay reachable.
        if (m_scheme.dynamic() && nextPort > MAX_INPUT_PORT)
            setState(ERROR,
                     "Configuration error: too many dynamic inputs (max " + std::to_string(MAX_INPUT_PORT - 1) + ")",
                     true);
    }
    m_scheme.setDynamicInputs(uint16_t(nextPort - 1));
    // Set by the table builders when a table passes its checks, so this has to come after the
    // records are read. A node without a usable table at this point declares no curves.
    if (m_isCurve) {
        LiveCurves::declareLiveCurves(this);
        m_curvesDeclared = true;
    }
}

NodeCalibration::~NodeCalibration()
{
    // The curves are withdrawn before the records they are drawn from are released.
    if (m_curvesDeclared)
        LiveCurves::removeNode(this);
    // The records own their dashboard values. CalibrationInfo can be copied, so a copy must not be
    // released as well; record() clears the pointers in the one it returns.
    auto release = [](CalibrationInfo& c) {
        delete c.ucSlope;
        delete c.ucOffset;
        delete c.ucX1;
        delete c.ucY1;
        delete c.ucX2;
        delete c.ucY2;
        delete c.ucTable;
    };
    release(m_all);
    for (CalibrationInfo& c : calibInfo)
        release(c);
}

void NodeCalibration::readApplyAll(const Json::Value& object, uint16_t& nextPort)
{
    m_all.unit[0] = readUnit(object, "allunit");
    m_suffixAll = TopologyFile::member(object, "allsuffix");
    // The replacement pair is read only if a prefix key is present, even an empty one; otherwise
    // addVariable() adds just the suffix.
    if (!TopologyFile::at(object, "allprefix").isNull()) {
        m_prefixAll = TopologyFile::member(object, "allprefix");
        m_replaceInAll = TopologyFile::member(object, "allreplacein");
        m_replaceOutAll = TopologyFile::member(object, "allreplaceout");
    }
    CalibrationType type = NONE;
    if (!lookUp(ALL_TYPES, TopologyFile::member(object, "alltype"), type)) {
        setState(ERROR, "Configuration error: Unknown calibration type", true);
        return;
    }
    m_all.type = type;
    // Coefficients that single precision cannot hold are refused with their key.
    std::string refused;
    // Collects the refusal in `refused`, so all coefficients are read first and the error is
    // reported once at the end.
    auto single = [&](const char* key) { return NodeSettings::lenientNumber(object, key, refused); };
    if (type == SLOPE_OFFSET) {
        m_all.slope = m_all.initialSlope = single("allslope");
        m_all.offset = m_all.initialOffset = single("alloffset");
        // Ports are fixed in this mode: input 1 is the slope and input 2 the offset, which leaves
        // 3 as the next free port.
        m_all.dynInput = 1;
        nextPort = 3;
    } else if (type == LINEARISATION) {
        // A linearisation has no dynamic inputs, so nextPort stays at 1.
        m_all.X1 = single("allX1");
        m_all.Y1 = single("allY1");
        m_all.X2 = single("allX2");
        m_all.Y2 = single("allY2");
        if (m_all.X1 == m_all.X2)
            setState(ERROR, "X1 can't have the same value than X2", true);
    } else if (is1D(type)) {
        m_all.extrapol = boolean(object, "allextrapol");
        // A shared table has one output column beside x, since each variable yields one output.
        m_all.nboutlut = 1;
        // initialTable keeps the configured text for the reset input, while `table` follows later
        // changes.
        m_all.initialTable = m_all.table = TopologyFile::member(object, "alltable");
        buildLut1D(m_all);
        m_all.dynInput = 1;
        nextPort = 2;
    }
    if (!refused.empty())
        setState(ERROR, refused, true);
}

void NodeCalibration::readList(const Json::Value& list, uint16_t& nextPort)
{
    if (!list.isArray())
        return;
    for (const Json::Value& entry : list) {
        // Entries beyond the limit are ignored and those already read stay in use.
        if (calibInfo.size() >= MAX_CALIBS) {
            setState(WARNING, "Maximum number of input variables is reached (max " + std::to_string(MAX_CALIBS) + ")",
                     false);
            return;
        }
        CalibrationInfo c;
        if (readRecord(entry, c, nextPort))
            calibInfo.push_back(std::move(c));
    }
}

bool NodeCalibration::readRecord(const Json::Value& entry, CalibrationInfo& c, uint16_t& nextPort)
{
    CalibrationType type = NONE;
    // An entry whose type is not listed is left out and takes no input port.
    if (!lookUp(ENTRY_TYPES, TopologyFile::member(entry, "type"), type))
        return false;
    c.type = type;
    c.varName = TopologyFile::member(entry, "name");
    c.outName[0] = TopologyFile::member(entry, "out");
    checkIfOutputVariableUsedTwice(c.outName[0]);
    c.unit[0] = readUnit(entry, "unit");
    std::string refused;
    auto single = [&](const char* key) { return NodeSettings::lenientNumber(entry, key, refused); };
    switch (type) {
    case NONE: break;
    case SLOPE_OFFSET:
        c.slope = c.initialSlope = single("coef");
        c.offset = c.initialOffset = single("offset");
        // The slope arrives on this port and the offset on the next one, hence the step of 2. The
        // step is made for a refused record too, so later records keep their port numbers.
        c.dynInput = portOf(nextPort);
        nextPort = uint16_t(nextPort + 2);
        break;
    case LINEARISATION:
        c.X1 = single("X1");
        c.Y1 = single("Y1");
        c.X2 = single("X2");
        c.Y2 = single("Y2");
        if (c.X1 == c.X2)
            setState(ERROR, "X1 can't have the same value than X2", true);
        break;
    case LINEAR_2D_LUT:
        // Name of the second variable, the y of the surface; it must come in the same message as
        // the first.
        c.varNameSnd = TopologyFile::member(entry, "namesnd");
        c.extrapol = boolean(entry, "extrapol");
        c.initialTable = c.table = TopologyFile::member(entry, "table");
        buildLut2D(c);
        c.dynInput = portOf(nextPort);
        nextPort = uint16_t(nextPort + 1);
        break;
    default: {
        c.extrapol = boolean(entry, "extrapol");
        if (!TopologyFile::at(entry, "nboutlut").isNull()) {
            const double n = number(entry, "nboutlut");
            // The negated test also turns NaN into 0. The clamp keeps the conversion to 8 bits in
            // range: 300 becomes 255, and buildLut1D() then refuses it because no table has that
            // many columns.
            c.nboutlut = uint8_t(!(n >= 0) ? 0 : n > 255 ? 255 : n);
        }
        // The first output uses the keys without a number, so "out2" and "unit2" go to index 1.
        for (int k = 2; k <= c.nboutlut && k <= MAX_LUT_NB_OUT; ++k) {
            c.outName[k - 1] = TopologyFile::member(entry, ("out" + std::to_string(k)).c_str());
            c.unit[k - 1] = readUnit(entry, ("unit" + std::to_string(k)).c_str());
        }
        c.initialTable = c.table = TopologyFile::member(entry, "table");
        buildLut1D(c);
        c.dynInput = portOf(nextPort);
        nextPort = uint16_t(nextPort + 1);
        break;
    }
    }
    if (!refused.empty()) {
        setState(ERROR, refused, true);
        // A coefficient was refused: the record is dropped and only the error remains.
        return false;
    }
    return true;
}

void NodeCalibration::checkIfOutputVariableUsedTwice(const std::string& out)
{
    m_scheme.checkOutputNames({out}, {out});
}

void NodeCalibration::checkDashboardLimits()
{
    size_t values = 0;
    auto check = [&](const CalibrationInfo& c) {
        const std::string o = outputName(c, 0);
        // A slope record needs two dashboard values, a linearisation four and a table one, so one
        // of each adds up to 7.
        values += c.type == SLOPE_OFFSET ? 2 : c.type == LINEARISATION ? 4 : isTable(c.type) ? 1 : 0;
        if (values > MAX_DASHBOARD_VALUES) {
            setState(ERROR,
                     "Configuration error: too many dashboard values (max " + std::to_string(MAX_DASHBOARD_VALUES) +
                         "): " + o,
                     true);
            return false;
        }
        const size_t rows = is1D(c.type) ? c.lut1D_Xs.size() : c.lut2D.size();
        // The x column counts too. The emptiness test is needed because a table that failed to
        // build leaves lut2D without rows.
        const size_t columns = is1D(c.type) ? size_t(c.nboutlut) + 1 : c.lut2D.empty() ? 0 : c.lut2D[0].size();
        if (isTable(c.type) && (rows > MAX_DASHBOARD_TABLE_DIM || columns > MAX_DASHBOARD_TABLE_DIM)) {
            setState(ERROR, "Configuration error: table too large for the dashboard (max 32 x 32): " + o, true);
            return false;
        }
        return true;
    };
    if (m_scheme.applyAll()) {
        check(m_all);
        return;
    }
    for (const CalibrationInfo& c : calibInfo)
        if (!check(c))
            return;
}

bool NodeCalibration::tableError(const std::string& reason)
{
    setState(ERROR, reason, true);
    return false;
}

void NodeCalibration::buildLut(CalibrationInfo& c)
{
    if (c.type == LINEAR_2D_LUT)
        buildLut2D(c);
    else
        buildLut1D(c);
}

void NodeCalibration::buildLut1D(CalibrationInfo& c)
{
    // The old table is dropped before the new text is read, so a failure cannot leave parts of
    // both in use.
    c.lut1D_Xs.clear();
    for (int k = 0; k < MAX_LUT_NB_OUT; ++k) {
        c.lut1D_Ys[k].clear();
        c.lut1D_Ms[k].clear();
    }
    // Stays false on each early return below; calibrate() then writes nothing for this record.
    c.lutValid = false;
    const std::string& O = c.outName[0];
    const char* p = c.table.c_str();
    const char* const end = p + c.table.size();
    int columns = -1;
    unsigned line = 0;
    // The reader of the original tables: a number, then further numbers
    // while the character after the last one is not a line feed (a number
    // read skips white space, line feeds included).
    while (p < end) {
        ++line;
        const std::string formatError = O + ": Line " + std::to_string(line) + " does not match format";
        char* e = nullptr;
        const float x = strtof(p, &e);
        // e == p means that no number was found. strtof also accepts words such as "inf" and
        // "nan", which the second test refuses.
        if (e == p || !std::isfinite(x)) {
            tableError(formatError);
            return;
        }
        p = e;
        float ys[MAX_LUT_NB_OUT];
        int count = 0;
        while (p < end && *p != '\n') {
            // Tested before the value is stored, which keeps `count` inside ys.
            if (count == MAX_LUT_NB_OUT) {
                // A 9th value is not read.
                while (p < end && *p != '\n')
                    ++p;
                break;
            }
            const float y = strtof(p, &e);
            if (e == p || !std::isfinite(y)) {
                tableError(formatError);
                return;
            }
            ys[count++] = y;
            p = e;
        }
        // The first point fixes the number of columns that the others must have.
        if (columns < 0)
            columns = count;
        if (count == 0 || count != columns) {
            tableError(formatError);
            return;
        }
        if (c.lut1D_Xs.size() >= MAX_TABLE_DIM) {
            tableError("Table must have " + std::to_string(MAX_TABLE_DIM) + " lines maximum: " + O);
            return;
        }
        c.lut1D_Xs.push_back(x);
        for (int k = 0; k < count; ++k)
            c.lut1D_Ys[k].push_back(ys[k]);
        if (p < end)
            ++p; // the line feed
    }
    // An empty table text gives 0 columns here and fails one of the next two checks.
    const int found = columns < 0 ? 0 : columns;
    if (found != c.nboutlut) {
        tableError("LUT Nb outputs mismatch " + O + ": found " + std::to_string(found) + ", defined " +
                   std::to_string(c.nboutlut));
        return;
    }
    const Table1D_Vect& xs = c.lut1D_Xs;
    if (xs.size() < 2) {
        tableError("Table must have 2 lines minimum: " + O);
        return;
    }
    // Equal neighbours are allowed here and make a step. With the linear points (0,0), (1,0),
    // (1,5), (2,5), x = 1 gives 0 and x = 1.5 gives 5, because segmentOf() does not choose the
    // segment of zero width.
    for (size_t i = 1; i < xs.size(); ++i)
        if (xs[i] < xs[i - 1]) {
            tableError("Table x must be in ascending order");
            return;
        }
    if (c.type == POLYNOMIAL_1D_LUT || c.type == SPLINE_1D_LUT) {
        // Both divide by the distance between neighbours.
        for (size_t i = 1; i < xs.size(); ++i)
            if (xs[i] == xs[i - 1]) {
                tableError("Table x values must all differ for a polynomial or spline fit: " + O);
                return;
            }
    }
    if (c.type == SPLINE_1D_LUT) {
        if (xs.size() > MAX_SPLINE_POINTS) {
            tableError("Spline table must have " + std::to_string(MAX_SPLINE_POINTS) + " lines maximum: " + O);
            return;
        }
        // Each output column has its own second derivatives over the shared xs. The column check
        // above has already made nboutlut equal to the columns read, so the index stays in range.
        for (int k = 0; k < c.nboutlut; ++k)
            if (!InitCoefSpline(xs, c.lut1D_Ys[k], c.lut1D_Ms[k])) {
                tableError("Failed to init spline: " + O);
                return;
            }
    }
    c.lutValid = true;
    m_isCurve = true;
}

void NodeCalibration::buildLut2D(CalibrationInfo& c)
{
    c.lut2D.clear();
    c.lutValid = false;
    const std::string& O = c.outName[0];
    std::vector<std::string> lines;
    if (!c.table.empty()) {
        size_t start = 0;
        while (true) {
            const size_t lf = c.table.find('\n', start);
            lines.push_back(c.table.substr(start, lf == std::string::npos ? std::string::npos : lf - start));
            if (lf == std::string::npos)
                break;
            // "a\nb\n" gives two lines, but an empty line in the middle is kept and refused below,
            // unlike in a 1D table.
            start = lf + 1;
            if (start == c.table.size())
                break; // one final line feed
        }
    }
    for (size_t n = 0; n < lines.size(); ++n) {
        const std::string formatError = O + ": Line " + std::to_string(n + 1) + " does not match format";
        Table1D_Vect row;
        const char* p = lines[n].c_str();
        while (true) {
            // A carriage return counts as a blank, so tables with CR LF line ends are accepted.
            while (*p == ' ' || *p == '\t' || *p == '\r')
                ++p;
            if (*p == '\0')
                break;
            char* e = nullptr;
            const float v = strtof(p, &e);
            if (e == p || !std::isfinite(v)) {
                tableError(formatError);
                return;
            }
            row.push_back(v);
            p = e;
        }
        // All rows need the width of the heading row, since planeFitLinear() indexes them with its
        // column numbers.
        if (row.empty() || (n > 0 && row.size() != c.lut2D[0].size())) {
            tableError(formatError);
            return;
        }
        c.lut2D.push_back(std::move(row));
    }
    if (c.lut2D.size() > MAX_TABLE_DIM) {
        tableError("Table must have " + std::to_string(MAX_TABLE_DIM) + " lines maximum: " + O);
        return;
    }
    if (c.lut2D.size() < 3) {
        tableError("Table must have 3 lines minimum: " + O);
        return;
    }
    const Table1D_Vect& top = c.lut2D[0];
    if (top.size() > MAX_TABLE_DIM) {
        tableError("Table must have " + std::to_string(MAX_TABLE_DIM) + " columns maximum: " + O);
        return;
    }
    if (top.size() < 3) {
        tableError("Table must have 3 columns minimum: " + O);
        return;
    }
    // Starts at 2 because row 0 holds the y headings; the first x is in row 1. The column loop
    // below starts at 2 for the same reason, so the corner cell is not compared.
    for (size_t r = 2; r < c.lut2D.size(); ++r)
        if (c.lut2D[r][0] < c.lut2D[r - 1][0]) {
            tableError("Table x must be in ascending order");
            return;
        }
    for (size_t j = 2; j < top.size(); ++j)
        if (top[j] < top[j - 1]) {
            tableError("Table y must be in ascending order");
            return;
        }
    c.lutValid = true;
    m_isCurve = true;
}

bool NodeCalibration::strTableToFloatTable(const std::string& text, float* grid, uint8_t& rows, uint8_t& columns,
                                           Node* node)
{
    unsigned badLine = 0;
    if (TableFile::parse(text, grid, rows, columns, badLine))
        return true;
    // The node serves only to report the bad line; with a null node the caller learns of it from
    // the result alone.
    if (node)
        node->setState(ERROR, "Line " + std::to_string(badLine) + " does not match format", false);
    return false;
}

std::string NodeCalibration::floatTableToStrTable(const float* grid, uint8_t rows, uint8_t columns)
{
    return TableFile::format(grid, rows, columns);
}

// ---- Dashboard ----

bool NodeCalibration::gridOf(const CalibrationInfo& c, float* grid, uint8_t& rows, uint8_t& columns)
{
    // From the table as built: a text the reader accepts (an empty line
    // between two points, say) is not always a dashboard table text.
    if (!c.lutValid)
        return false;
    // The size is checked before anything is written, so the caller's grid must hold the dashboard
    // limit squared.
    const size_t r = is1D(c.type) ? c.lut1D_Xs.size() : c.lut2D.size();
    const size_t k = is1D(c.type) ? size_t(c.nboutlut) + 1 : c.lut2D[0].size();
    if (r > MAX_DASHBOARD_TABLE_DIM || k > MAX_DASHBOARD_TABLE_DIM)
        return false;
    // Stored row by row with k values each: column 0 is x, and column j of a 1D table is output j
    // - 1. A table of 3 points and 2 outputs has its second x at index 3.
    for (size_t i = 0; i < r; ++i)
        for (size_t j = 0; j < k; ++j)
            grid[i * k + j] = is1D(c.type) ? (j == 0 ? c.lut1D_Xs[i] : c.lut1D_Ys[j - 1][i]) : c.lut2D[i][j];
    rows = uint8_t(r);
    columns = uint8_t(k);
    return true;
}

void NodeCalibration::declareDashboard(CalibrationInfo& c, const std::string& base, bool applyAll)
{
    const VariableScheme::Bounds& b = m_scheme.bounds();
    // A shared calibration uses the bare name, such as "slope"; a listed record puts its output
    // name in front, as in "temp(slope)".
    auto scalar = [&](const char* name, float initial) {
        return declareScalarUcDataValue(applyAll ? std::string(name) : base + "(" + name + ")", true, 3, initial,
                                        b.min, b.max, b.step, PredefValues());
    };
    switch (c.type) {
    case SLOPE_OFFSET:
        c.ucSlope = scalar("slope", c.slope);
        c.ucOffset = scalar("offset", c.offset);
        break;
    case LINEARISATION:
        c.ucX1 = scalar("X1", c.X1);
        c.ucY1 = scalar("Y1", c.Y1);
        c.ucX2 = scalar("X2", c.X2);
        c.ucY2 = scalar("Y2", c.Y2);
        break;
    case NONE: return;
    default: {
        float grid[UcDataValue::MAX_TABLE_DIM * UcDataValue::MAX_TABLE_DIM] = {};
        uint8_t rows = 0, columns = 0;
        // Without a usable table no dashboard value is declared, and ucTable keeps its value from
        // before.
        if (!gridOf(c, grid, rows, columns))
            return;
        const char* kind = c.type == LINEAR_2D_LUT ? "2D-LUT" : "1D-LUT";
        c.ucTable = declareTableUcDataValue(applyAll ? std::string(kind) : base + "(" + kind + ")", true, grid, rows,
                                            columns);
        break;
    }
    }
    // Saved dashboard values replace the configured ones from the start.
    readDashboard(c);
}

void NodeCalibration::readDashboard(CalibrationInfo& c)
{
    // A value that was not declared, or one that reads as NaN, leaves the coefficient as it is.
    auto read = [](ScalarUcDataValue* uc, float& target) {
        if (!uc)
            return;
        const float v = uc->asFloat();
        if (!std::isnan(v))
            target = v;
    };
    switch (c.type) {
    case SLOPE_OFFSET:
        read(c.ucSlope, c.slope);
        read(c.ucOffset, c.offset);
        break;
    case LINEARISATION:
        read(c.ucX1, c.X1);
        read(c.ucY1, c.Y1);
        read(c.ucX2, c.X2);
        read(c.ucY2, c.Y2);
        break;
    case NONE: break;
    default:
        if (c.ucTable) {
            float grid[UcDataValue::MAX_TABLE_DIM * UcDataValue::MAX_TABLE_DIM] = {};
            uint8_t rows = 0, columns = 0;
            c.ucTable->asFloatTable(grid, rows, columns);
            // Runs at each refresh, so it relies on replaceTable() doing nothing when the text is
            // unchanged. Formatting may write the configured table differently, in which case the
            // table is rebuilt once.
            replaceTable(c, floatTableToStrTable(grid, rows, columns));
        }
        break;
    }
}

void NodeCalibration::setDashboardTable(CalibrationInfo& c)
{
    if (!c.ucTable)
        return;
    float grid[UcDataValue::MAX_TABLE_DIM * UcDataValue::MAX_TABLE_DIM] = {};
    uint8_t rows = 0, columns = 0;
    // Works from the table as built; if the build failed, the dashboard keeps what it shows.
    if (gridOf(c, grid, rows, columns))
        c.ucTable->setVal(UcDataValue::tableText(grid, rows, columns));
}

bool NodeCalibration::connect()
{
    // Dashboard values are declared before the base class connects, and not for a node that is
    // disabled or already in error.
    if (!disabled() && getState() != ERROR && m_scheme.webApp()) {
        if (m_scheme.applyAll())
            declareDashboard(m_all, "", true);
        else
            for (CalibrationInfo& c : calibInfo)
                declareDashboard(c, outputName(c, 0), false);
    }
    return Node::connect();
}

// ---- Data ----

bool NodeCalibration::allDone() const
{
    // True for an empty list as well.
    for (const CalibrationInfo& c : calibInfo)
        if (!c.done)
            return false;
    return true;
}

std::string NodeCalibration::outputName(const CalibrationInfo& c, int k) const
{
    if (!c.outName[k].empty())
        return c.outName[k];
    // Unnamed outputs of a 1D table are numbered from 0, such as "temp_0" and "temp_1"; other
    // types reuse the input's name.
    return is1D(c.type) ? c.varName + "_" + std::to_string(k) : c.varName;
}

NodeDataValue& NodeCalibration::output(const CalibrationInfo& c, int k, const NodeDataValue&)
{
    // Tells onInput() that output 0 has something to send.
    m_wrote = true;
    return m_nodeData[0][outputName(c, k)];
}

namespace {

PhysicalUnit::UNIT unitOf(int32_t configured, const NodeDataValue& value)
{
    // The -1 from readUnit() means that the output takes the unit of the incoming value.
    return configured < 0 ? value.getUnit() : PhysicalUnit::UNIT(configured);
}

} // namespace

void NodeCalibration::writeFloat(const CalibrationInfo& c, int k, float y, const NodeDataValue& value)
{
    // The wrap follows the unit of the output, whether configured or inherited, so an incoming
    // angle is wrapped after its calibration.
    const PhysicalUnit::UNIT u = unitOf(c.unit[k], value);
    if (u == PhysicalUnit::ANGULAR_DEGREES_180)
        y = MathUtils::modulo180(y);
    else if (is360(u))
        y = MathUtils::modulo360(y);
    NodeDataValue& out = output(c, k, value);
    out = y;
    out.setUnit(u);
}

bool NodeCalibration::scalarOrWarn(const std::string& name, const NodeDataValue& value)
{
    if (isScalar(value))
        return true;
    setState(WARNING, "Configuration error: Variable '" + name + "' is not scalar", false);
    return false;
}

float NodeCalibration::evaluate1D(const CalibrationInfo& p, int k, float x) const
{
    // Evaluates output column k. The curve functions index the table directly, so callers check
    // lutValid first.
    switch (p.type) {
    case LINEAR_1D_LUT: return curveFitLinear(x, p.lut1D_Xs, p.lut1D_Ys[k], p.extrapol);
    case POLYNOMIAL_1D_LUT: return curveFitPolynomial(x, p.lut1D_Xs, p.lut1D_Ys[k], p.extrapol);
    case SPLINE_1D_LUT: return curveFitSpline(x, p.lut1D_Xs, p.lut1D_Ys[k], p.lut1D_Ms[k], p.extrapol);
    case TRIGO_1D_LUT: return curveFitTrigo(x, p.lut1D_Xs, p.lut1D_Ys[k], p.extrapol);
    default: return NAN;
    }
}

bool NodeCalibration::calibrate(CalibrationInfo& c, const NodeDataValue& value)
{
    // p supplies the coefficients and the table, c the names and units. They must be kept apart
    // because a record made by addVariable() has no coefficients or table of its own.
    const CalibrationInfo& p = params(c);
    switch (p.type) {
    case NONE: return calibrateNone(c, value);
    case SLOPE_OFFSET:
        if (!scalarOrWarn(c.varName, value))
            return false;
        writeFloat(c, 0, calibCoefOff(float(value.asDouble()), p.slope, p.offset), value);
        return true;
    case LINEARISATION:
        if (!scalarOrWarn(c.varName, value))
            return false;
        writeFloat(c, 0, linearize(float(value.asDouble()), p.X1, p.Y1, p.X2, p.Y2), value);
        return true;
    case LINEAR_2D_LUT: {
        // An unusable table gives no output, yet returns true: false is kept for unsuitable input
        // and makes offer() stop.
        if (!p.lutValid)
            return true;
        if (!scalarOrWarn(c.varName, value))
            return false;
        // m_message is set only while onInput() walks through a message, so calibrate() depends on
        // being called from there for this type.
        if (!m_message->has(p.varNameSnd)) {
            setState(WARNING, "Variable 2 '" + p.varNameSnd + "' is missing", false);
            return false;
        }
        const NodeDataValue& second = m_message->get(p.varNameSnd);
        if (!isScalar(second)) {
            setState(WARNING, "Configuration error: Variable 2 '" + p.varNameSnd + "' is not scalar", false);
            return false;
        }
        // The first variable supplies the unit when none is configured.
        writeFloat(c, 0, planeFitLinear(float(value.asDouble()), float(second.asDouble()), p.lut2D, p.extrapol),
                   value);
        return true;
    }
    default: {
        if (!p.lutValid)
            return true;
        if (!scalarOrWarn(c.varName, value))
            return false;
        const float x = float(value.asDouble());
        // One x feeds all outputs of the record, each with its own name and unit.
        for (int k = 0; k < p.nboutlut && k < MAX_LUT_NB_OUT; ++k)
            writeFloat(c, k, evaluate1D(p, k, x), value);
        return true;
    }
    }
}

bool NodeCalibration::calibrateNone(CalibrationInfo& c, const NodeDataValue& value)
{
    // Numbers are handled by the unit of the output, texts by their own unit together with the
    // configured one; what fits neither is copied unchanged at the end.
    const PhysicalUnit::UNIT u = unitOf(c.unit[0], value);
    if (isScalar(value)) {
        const double v = value.asDouble();
        int64_t n = 0;
        switch (u) {
        case PhysicalUnit::ANGULAR_DEGREES_180:
        case PhysicalUnit::ANGULAR_DEGREES_360:
        case PhysicalUnit::ANGULAR_MAGNETIC_DEGREES:
        case PhysicalUnit::ANGULAR_TRUE_DEGREES: writeFloat(c, 0, float(v), value); return true;
        case PhysicalUnit::TIME: {
            // Units without a case below are taken as seconds.
            int64_t factor = 1000;
            switch (value.getUnit()) {
            case PhysicalUnit::MINUTES: factor = 60000; break;
            case PhysicalUnit::MILLISECONDS: factor = 1; break;
            case PhysicalUnit::HOURS: factor = 3600000; break;
            default: break;
            }
            int64_t ms = 0;
            // The number is rounded before it is scaled: 1.5 minutes becomes 2, then 120000 ms,
            // and prints as "00:02:00.000". If the value cannot be held, the zero time is written
            // instead.
            const bool ok = toInt64(v, n) && !__builtin_mul_overflow(n, factor, &ms);
            NodeDataValue& out = output(c, 0, value);
            out = ok ? timeOfDay(ms) : std::string("00:00:00.000");
            out.setUnit(u);
            return true;
        }
        case PhysicalUnit::DATE: {
            NodeDataValue& out = output(c, 0, value);
            out = toInt64(v, n) ? dateOfDay(n) : std::string("0000-00-00");
            out.setUnit(u);
            return true;
        }
        case PhysicalUnit::BITFIELD: {
            NodeDataValue& out = output(c, 0, value);
            // Limited to 32 bits rather than wrapped: 5e9 becomes INT32_MAX, while NaN gives 0.
            out = toInt64(v, n) ? clampInt32(n) : 0;
            out.setUnit(u);
            return true;
        }
        default: break;
        }
    } else if (value.isString() && c.unit[0] >= 0) {
        const std::string text = value.asString();
        const PhysicalUnit::UNIT configured = PhysicalUnit::UNIT(c.unit[0]);
        // The way back from dateOfDay(): a date text becomes its number of days since the epoch
        // when the configured unit is UNSET.
        if (value.getUnit() == PhysicalUnit::DATE && configured == PhysicalUnit::UNSET) {
            int64_t days = 0;
            if (!daysOfDate(text, days)) {
                setState(WARNING, "Variable '" + c.varName + "' is not a date (YYYY-MM-DD)", false);
                return false;
            }
            NodeDataValue& out = output(c, 0, value);
            out = clampInt32(days);
            out.setUnit(configured);
            return true;
        }
        if (value.getUnit() == PhysicalUnit::TIME &&
            (configured == PhysicalUnit::UNSET || configured == PhysicalUnit::SECONDS ||
             configured == PhysicalUnit::HOURS || configured == PhysicalUnit::MINUTES ||
             configured == PhysicalUnit::MILLISECONDS)) {
            unsigned long f[4];
            if (!timeFields(text, f)) {
                setState(WARNING, "Variable '" + c.varName + "' is not a time (H:M:S.ms)", false);
                return false;
            }
            // "1:30:15.250" gives 5415 in seconds, 1 in hours, 90 in minutes and 5415250 in
            // milliseconds; smaller parts are cut off, not rounded. Even the largest fields stay
            // below 934 million ms, so 32 bits are enough.
            int32_t result = int32_t(f[0] * 3600 + f[1] * 60 + f[2]);
            if (configured == PhysicalUnit::HOURS)
                result = int32_t(f[0]);
            else if (configured == PhysicalUnit::MINUTES)
                result = int32_t(f[0] * 60 + f[1]);
            else if (configured == PhysicalUnit::MILLISECONDS)
                result = int32_t(f[0] * 3600000 + f[1] * 60000 + f[2] * 1000 + f[3]);
            NodeDataValue& out = output(c, 0, value);
            out = result;
            out.setUnit(configured);
            return true;
        }
    }
    // No conversion: the value as it came, under the output's name and unit.
    NodeDataValue& out = output(c, 0, value);
    out = value;
    out.setUnit(u);
    return true;
}

bool NodeCalibration::offer(const std::string& name, const NodeDataValue& value)
{
    bool taken = false;
    for (CalibrationInfo& c : calibInfo) {
        // Several records may calibrate the same variable, so the loop goes on after a match. The
        // done flag lets each record act once per message.
        if (c.done || c.varName != name)
            continue;
        // The channel is noted once for the variable, however many records use it.
        if (!taken)
            m_channelMap.note(*this, name, m_channel);
        taken = true;
        c.done = true;
        // Unsuitable input ends the loop: other records for this name are passed over in this
        // message, but the variable still counts as taken.
        if (!calibrate(c, value))
            break;
    }
    return taken;
}

void NodeCalibration::addVariable(const std::string& name, const NodeDataValue&)
{
    CalibrationInfo c;
    // Only what writing needs is copied from m_all: type, unit and number of outputs. Coefficients
    // and table stay in m_all, so later changes there hold for all variables.
    c.type = m_all.type;
    c.unit[0] = m_all.unit[0];
    c.nboutlut = m_all.nboutlut;
    c.varName = name;
    std::string out = m_prefixAll + name + m_suffixAll;
    if (!m_replaceInAll.empty()) {
        // Only the first occurrence is replaced, after prefix and suffix were added, so it may
        // fall inside them. "cal_" and "raw_temp" with "raw_" replaced by nothing give "cal_temp".
        const size_t at = out.find(m_replaceInAll);
        if (at != std::string::npos)
            out.replace(at, m_replaceInAll.size(), m_replaceOutAll);
    }
    c.outName[0] = out;
    // Nothing is calibrated here. The flag makes offer() pass the new record by until onInput()
    // clears it for the next message.
    c.done = true;
    m_channelMap.note(*this, name, m_channel);
    calibInfo.push_back(std::move(c));
}

void NodeCalibration::onInput(const NodeData* message, uint8_t input, uint8_t channel)
{
    uint16_t index = 0;
    switch (m_scheme.role(input, &index)) {
    case VariableScheme::Role::Data: {
        // These members carry the current message to offer() and calibrate(), whose parameters do
        // not include it. They are set before the walk starts.
        m_channel = channel;
        m_message = message;
        m_wrote = false;
        for (CalibrationInfo& c : calibInfo)
            c.done = false;
        const bool copied = m_scheme.walk(message, m_nodeData[0], *this);
        // The pointer belongs to the caller and must not be used after this message.
        m_message = nullptr;
        if (copied || m_wrote) {
            // The state first: whoever sees the values sees the node working.
            if (!m_once) {
                m_once = true;
                setState(OPERATIONAL, "", false);
            }
            send(&m_nodeData[0], 0);
        }
        break;
    }
    case VariableScheme::Role::Dynamic: manageDynamicInput(message, input); break;
    case VariableScheme::Role::Reset: manageResetInput(message); break;
    case VariableScheme::Role::None: break;
    }
}

// ---- Dynamic and reset inputs ----

void NodeCalibration::replaceTable(CalibrationInfo& c, const std::string& text)
{
    // Spares a rebuild, and a notice to the curve viewers, when the same table arrives again.
    // initialTable is not touched, so a reset still finds the configured one.
    if (text == c.table)
        return;
    c.table = text;
    // If the new text is refused, the record has no usable table until another one arrives or a
    // reset rebuilds it.
    buildLut(c);
    if (m_curvesDeclared)
        LiveCurves::notifyChanged(this);
}

bool NodeCalibration::dynamicCoefficient(CalibrationInfo& c, bool isSlope, const NodeDataValue& v)
{
    if (!isScalar(v)) {
        setState(WARNING, isSlope ? "Dynamic slope must be a scalar" : "Dynamic offset must be a scalar", false);
        return false;
    }
    const float f = float(v.asDouble());
    // NaN is ignored without a warning and the former coefficient stays.
    if (std::isnan(f))
        return true;
    ScalarUcDataValue* uc = isSlope ? c.ucSlope : c.ucOffset;
    // With a dashboard value the number is stored there, and the record takes it over at the next
    // refresh through readDashboard(). Writing only the record would let that refresh undo it.
    if (m_scheme.webApp() && uc)
        uc->setVal(f);
    else
        (isSlope ? c.slope : c.offset) = f;
    return true;
}

bool NodeCalibration::dynamicTable(CalibrationInfo& c, const NodeDataValue& v)
{
    const char* problem = nullptr;
    const uint16_t rows = v.nbFloatTableMainItems(), columns = v.nbFloatTableSecondItems();
    if (!v.isFloatTable())
        problem = "Dynamic LUT must be a table";
    else if (c.type == LINEAR_2D_LUT)
        problem = rows < 3 ? "Table must have 3 lines minimum" : columns < 3 ? "Table must have 3 columns minimum" : nullptr;
    else
        problem = columns != c.nboutlut + 1 ? "Wrong table format received"
                  : rows < 2               ? "Table must have 2 lines minimum"
                                           : nullptr;
    if (problem) {
        setState(WARNING, problem, false);
        return false;
    }
    // As for a coefficient, the dashboard value comes first and the record follows at the next
    // refresh.
    if (m_scheme.webApp() && c.ucTable) {
        c.ucTable->setVal(v.asFloatTableString());
        return true;
    }
    float grid[NodeDataValue::MAX_FLOAT_TABLE_DIM * NodeDataValue::MAX_FLOAT_TABLE_DIM] = {};
    // The dimensions are checked before the copy so that it fits the grid on the stack.
    if (rows > NodeDataValue::MAX_FLOAT_TABLE_DIM || columns > NodeDataValue::MAX_FLOAT_TABLE_DIM ||
        !v.getFloatTableCopy(grid))
        return false;
    replaceTable(c, floatTableToStrTable(grid, uint8_t(rows), uint8_t(columns)));
    return true;
}

void NodeCalibration::manageDynamicInput(const NodeData* message, uint8_t input)
{
    auto first = message->begin();
    if (first == message->end())
        return;
    // Only the first value of the message is used, whatever its name.
    const NodeDataValue& v = *first->second;
    if (m_scheme.applyAll()) {
        // The shared record has fixed ports, so they are compared directly instead of through
        // dynInput.
        if (m_all.type == SLOPE_OFFSET && (input == 1 || input == 2))
            dynamicCoefficient(m_all, input == 1, v);
        else if (is1D(m_all.type) && input == 1)
            dynamicTable(m_all, v);
        return;
    }
    for (CalibrationInfo& c : calibInfo) {
        if (c.dynInput == 0)
            continue;
        // A record with dynInput 3 takes its slope from input 3 and its offset from input 4.
        if (c.type == SLOPE_OFFSET && (input == c.dynInput || input == c.dynInput + 1)) {
            dynamicCoefficient(c, input == c.dynInput, v);
            return;
        }
        if (isTable(c.type) && input == c.dynInput) {
            dynamicTable(c, v);
            return;
        }
    }
}

void NodeCalibration::resetRecord(CalibrationInfo& c)
{
    if (c.type == SLOPE_OFFSET) {
        c.slope = c.initialSlope;
        c.offset = c.initialOffset;
        // The dashboard must be given the initial values too, or the next refresh would bring the
        // old ones back.
        if (m_scheme.webApp()) {
            if (c.ucSlope)
                c.ucSlope->setVal(c.slope);
            if (c.ucOffset)
                c.ucOffset->setVal(c.offset);
        }
    } else if (isTable(c.type)) {
        // Rebuilt even if the text is the same, unlike in replaceTable(). The dashboard is updated
        // afterwards because it is filled from the table as built.
        c.table = c.initialTable;
        buildLut(c);
        if (m_curvesDeclared)
            LiveCurves::notifyChanged(this);
        if (m_scheme.webApp())
            setDashboardTable(c);
    }
}

void NodeCalibration::manageResetInput(const NodeData* message)
{
    bool ok = false;
    const bool rising = m_scheme.resetEdge(message, ok);
    // A message that is not boolean is an error; a valid one without a rising edge is simply
    // ignored.
    if (!ok) {
        setState(ERROR, "Only boolean are allowed at Reset input", false);
        return;
    }
    if (!rising)
        return;
    if (m_scheme.applyAll()) {
        resetRecord(m_all);
        return;
    }
    for (CalibrationInfo& c : calibInfo)
        resetRecord(c);
}

// ---- Refresh ----

void NodeCalibration::exportRecord(NodeData& out, const CalibrationInfo& c, const std::string& base)
{
    // An empty base stands for the shared calibration, whose names carry no variable.
    out[base.empty() ? std::string("slope") : base + "(slope)"] = c.slope;
    out[base.empty() ? std::string("offset") : base + "(offset)"] = c.offset;
}

void NodeCalibration::onCycleTick()
{
    // Nothing to refresh unless there are dashboard values to read or coefficients to export.
    if (!m_scheme.refreshDue() || (!m_scheme.webApp() && !m_scheme.exportParams()))
        return;
    // Exported coefficients go to output 1, which exists only with two outputs or more.
    const bool exporting = m_scheme.exportParams() && getNbOutputs() >= 2;
    bool exported = false;
    {
        // The records are shared with the input side and curvesToJson(). The block ends before the
        // send, so this lock is not held during it.
        MutexLock lock(m_nodeMutex);
        auto refresh = [&](CalibrationInfo& c, const std::string& base) {
            // Read first, so that the export below already carries the dashboard's latest values.
            if (m_scheme.webApp())
                readDashboard(c);
            if (exporting && c.type == SLOPE_OFFSET) {
                exportRecord(m_nodeData[1], c, base);
                exported = true;
            }
        };
        if (m_scheme.applyAll())
            refresh(m_all, "");
        else
            for (CalibrationInfo& c : calibInfo)
                refresh(c, outputName(c, 0));
    }
    // Output 1 is written by this thread only.
    if (exported)
        send(&m_nodeData[1], 1);
}

// ---- Curves ----

std::string NodeCalibration::curvePoints(const CalibrationInfo& c, int k) const
{
    const Table1D_Vect& xs = c.lut1D_Xs;
    const Table1D_Vect& ys = c.lut1D_Ys[k];
    const size_t n = xs.size();
    std::ostringstream os;
    os << '[';
    auto point = [&](float x, float y, bool comma) {
        os << '[' << x << ',' << y << ']' << (comma ? "," : "");
    };
    // A short table gets four points per segment so that the shape of the fit shows between its
    // knots: 3 points become 4 * 2 + 1 = 9. A longer one is drawn from its knots alone.
    if (n < CURVE_DENSE_POINTS) {
        for (size_t i = 0; i + 1 < n; ++i)
            for (int j = 0; j < 4; ++j) {
                const float x = xs[i] + (xs[i + 1] - xs[i]) * float(j) / 4;
                point(x, evaluate1D(c, k, x), true);
            }
        // The last knot is taken from the table, without a comma after it; an empty table gives
        // "[]".
        if (n > 0)
            point(xs[n - 1], ys[n - 1], false);
    } else {
        for (size_t i = 0; i < n; ++i)
            point(xs[i], ys[i], i + 1 < n);
    }
    os << ']';
    return os.str();
}

void NodeCalibration::appendGraphs(Json::Value& graphs, const CalibrationInfo& c, bool applyAll) const
{
    if (!c.lutValid)
        return;
    Json::Value g(Json::objectValue);
    g["B_type"] = 0;
    Json::Value curves(Json::arrayValue);
    // One graph with a curve for each output column.
    if (is1D(c.type)) {
        g["A_graphName"] = applyAll ? getName() : c.varName;
        g["C_X_label"] = applyAll ? std::string() : c.varName;
        g["D_Y_label"] = "";
        for (int k = 0; k < c.nboutlut && k < MAX_LUT_NB_OUT; ++k) {
            Json::Value curve(Json::objectValue);
            curve["A_curveName"] = applyAll ? std::string() : c.outName[k];
            curve["B_points"] = curvePoints(c, k);
            curves.append(curve);
        }
    } else if (c.type == LINEAR_2D_LUT) {
        g["A_graphName"] = c.outName[0];
        g["C_X_label"] = c.varName;
        g["D_Y_label"] = c.outName[0];
        const Table1D_Vect& top = c.lut2D[0];
        // The surface is drawn as one curve over x for each y heading, named after that heading.
        // Both loops start at 1 to leave out the heading row and column.
        for (size_t j = 1; j < top.size(); ++j) {
            char name[64];
            // The largest float prints as 39 digits, a point and 6 decimals, so 64 characters are
            // enough.
            snprintf(name, sizeof name, "%f", double(top[j]));
            std::string points = "[";
            for (size_t r = 1; r < c.lut2D.size(); ++r)
                points += (r > 1 ? ",[" : "[") + floatStream(c.lut2D[r][0]) + "," + floatStream(c.lut2D[r][j]) + "]";
            Json::Value curve(Json::objectValue);
            curve["A_curveName"] = name;
            curve["B_points"] = points + "]";
            curves.append(curve);
        }
    } else {
        return;
    }
    g["E_curves"] = curves;
    graphs.append(g);
}

Json::Value NodeCalibration::curvesToJson() const
{
    // The tables are rebuilt by the input and cycle threads under this mutex.
    MutexLock lock(const_cast<pthread_mutex_t&>(m_nodeMutex));
    Json::Value doc(Json::objectValue);
    doc["A_nodeName"] = getName();
    Json::Value graphs(Json::arrayValue);
    if (m_scheme.applyAll())
        appendGraphs(graphs, m_all, true);
    else
        for (const CalibrationInfo& c : calibInfo)
            appendGraphs(graphs, c, false);
    doc["B_graphs"] = graphs;
    return doc;
}

// ---- Tests ----

size_t NodeCalibration::records()
{
    MutexLock lock(m_nodeMutex);
    return calibInfo.size();
}

NodeCalibration::CalibrationInfo NodeCalibration::record(size_t i)
{
    MutexLock lock(m_nodeMutex);
    // An index past the end returns the shared record instead.
    CalibrationInfo c = i < calibInfo.size() ? calibInfo[i] : m_all;
    // The copy does not own the dashboard values.
    c.ucSlope = c.ucOffset = c.ucX1 = c.ucY1 = c.ucX2 = c.ucY2 = nullptr;
    c.ucTable = nullptr;
    return c;
}
