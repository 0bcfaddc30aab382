#pragma once
// "calibration": turns raw values into calibrated ones. Each configured
// variable has a record saying how: copied with a unit or format conversion,
// scaled by a slope and an offset, mapped through the line given by two
// points, looked up in a one-dimensional table (linear, polynomial, natural
// spline or trigonometric steps; up to 8 outputs a table) or in a
// two-dimensional table together with a second variable. With "applyall" one
// record applies to every variable that arrives. Coefficients and tables can
// be edited on the dashboard, replaced through dynamic inputs, reset, exported
// on output 1, and are published as curves to the web interface.
//
// The switches, the dynamic and reset input numbering and the refresh every
// 20 ticks follow VariableScheme; unlike damping, every record whose input
// name matches takes a value, and values of every type are offered (the NONE
// kind converts texts).
//
// Locks: onInput and the refresh run under the node mutex; curvesToJson takes
// it too (the curve registry calls it under its own mutex, which this node
// never takes while holding the node mutex).

#include "nodes/Node.h"
#include "nodes/VariableOrigins.h"
#include "nodes/VariableScheme.h"

#include <json/value.h>
#include <string>
#include <vector>

class ScalarUcDataValue;
class TableUcDataValue;

class NodeCalibration : public Node, private VariableScheme::Client
{
public:
    enum CalibrationType {
        NONE = 0,
        SLOPE_OFFSET = 1,
        LINEARISATION = 2,
        LINEAR_1D_LUT = 3,
        POLYNOMIAL_1D_LUT = 4,
        SPLINE_1D_LUT = 5,
        TRIGO_1D_LUT = 6,
        LINEAR_2D_LUT = 7,
    };
    typedef std::vector<float> Table1D_Vect;
    typedef std::vector<Table1D_Vect> Table2D_Vect;

    static constexpr uint16_t MAX_CALIBS = VariableScheme::MAX_VARIABLES;
    static constexpr uint8_t MAX_LUT_NB_OUT = 8;
    static constexpr uint8_t DATA_INPUT = 0;
    // Input ports are 8-bit; the reset input needs the one after the last dynamic input.
    static constexpr uint16_t MAX_INPUT_PORT = 255;
    // Counts and indices of tables are 8-bit.
    static constexpr size_t MAX_TABLE_DIM = 255;
    static constexpr size_t MAX_SPLINE_POINTS = 32;
    static constexpr size_t MAX_DASHBOARD_TABLE_DIM = 32;
    static constexpr size_t MAX_DASHBOARD_VALUES = 64;
    // Below this many points a curve is drawn with 4 points a segment.
    static constexpr size_t CURVE_DENSE_POINTS = 51;

    struct CalibrationInfo {
        bool done = false;
        CalibrationType type = NONE;
        std::string varName;
        std::string outName[MAX_LUT_NB_OUT];
        int32_t unit[MAX_LUT_NB_OUT] = {-1, -1, -1, -1, -1, -1, -1, -1};
        uint8_t dynInput = 0;
        float slope = 1, offset = 0;
        float initialSlope = 1, initialOffset = 0;
        ScalarUcDataValue* ucSlope = nullptr;
        ScalarUcDataValue* ucOffset = nullptr;
        float X1 = 0, Y1 = 0, X2 = 1, Y2 = 1;
        ScalarUcDataValue* ucX1 = nullptr;
        ScalarUcDataValue* ucY1 = nullptr;
        ScalarUcDataValue* ucX2 = nullptr;
        ScalarUcDataValue* ucY2 = nullptr;
        uint8_t nboutlut = 1;
        bool extrapol = false;
        std::string table;
        std::string initialTable;
        Table1D_Vect lut1D_Xs;
        Table1D_Vect lut1D_Ys[MAX_LUT_NB_OUT];
        Table1D_Vect lut1D_Ms[MAX_LUT_NB_OUT];
        bool lutValid = false;
        TableUcDataValue* ucTable = nullptr;
        std::string varNameSnd;
        Table2D_Vect lut2D;
    };

    explicit NodeCalibration(const Json::Value& object);
    ~NodeCalibration() override;

    bool connect() override;
    void onInput(const NodeData* message, uint8_t input, uint8_t channel) override;
    void onCycleTick() override;
    Json::Value curvesToJson() const override;

    // ---- Evaluation (single precision; they touch only their arguments) ----
    static float calibCoefOff(float x, float slope, float offset);
    static float linearize(float x, float X1, float Y1, float X2, float Y2);
    static float lagrange(int n, const Table1D_Vect& xs, const Table1D_Vect& ys, float x);
    static float curveFitPolynomial(float x, const Table1D_Vect& xs, const Table1D_Vect& ys, bool extrapol);
    static float curveFitLinear(float x, const Table1D_Vect& xs, const Table1D_Vect& ys, bool extrapol);
    static float curveFitTrigo(float x, const Table1D_Vect& xs, const Table1D_Vect& ys, bool extrapol);
    static float curveFitSpline(float x, const Table1D_Vect& xs, const Table1D_Vect& ys, const Table1D_Vect& ms,
                                bool extrapol);
    static float planeFitLinear(float x, float y, const Table2D_Vect& lut2D, bool extrapol);
    // Natural cubic spline second derivatives; false for a singular system
    // (fewer than 3 points among them).
    static bool InitCoefSpline(const Table1D_Vect& xs, const Table1D_Vect& ys, Table1D_Vect& ms);

    // ---- Table texts ----
    // Dashboard table text (lines ended by LF, CR or CR LF) into a row-major
    // grid (32 x 32 floats at most);
    // an empty text gives 0 rows. False, with the ERROR "Line <n> does not
    // match format" (not permanent) on the node when given, for a bad line.
    static bool strTableToFloatTable(const std::string& text, float* grid, uint8_t& rows, uint8_t& columns,
                                     Node* node = nullptr);
    static std::string floatTableToStrTable(const float* grid, uint8_t rows, uint8_t columns);

    // ---- Read by tests; each takes the node mutex ----
    size_t records();
    CalibrationInfo record(size_t i);
    uint16_t resetInput() const { return m_scheme.resetInput(); }

private:
    // ---- VariableScheme::Client ----
    size_t variableCount() const override { return calibInfo.size(); }
    bool allDone() const override;
    bool offer(const std::string& name, const NodeDataValue& value) override;
    void addVariable(const std::string& name, const NodeDataValue& value) override;

    // ---- Settings ----
    void readApplyAll(const Json::Value& object, uint16_t& nextPort);
    void readList(const Json::Value& list, uint16_t& nextPort);
    bool readRecord(const Json::Value& entry, CalibrationInfo& c, uint16_t& nextPort);
    void checkIfOutputVariableUsedTwice(const std::string& out);
    // Permanent ERROR when the records need more dashboard values, or larger
    // dashboard tables, than a node can hold.
    void checkDashboardLimits();
    void buildLut1D(CalibrationInfo& c);
    void buildLut2D(CalibrationInfo& c);
    void buildLut(CalibrationInfo& c);
    bool tableError(const std::string& reason);

    // ---- Run time ----
    // False after a WARNING: the value is not handled further.
    bool calibrate(CalibrationInfo& c, const NodeDataValue& value);
    bool calibrateNone(CalibrationInfo& c, const NodeDataValue& value);
    bool scalarOrWarn(const std::string& name, const NodeDataValue& value);
    void writeFloat(const CalibrationInfo& c, int k, float y, const NodeDataValue& value);
    NodeDataValue& output(const CalibrationInfo& c, int k, const NodeDataValue& value);
    std::string outputName(const CalibrationInfo& c, int k) const;
    // The coefficients and tables in use for a record.
    const CalibrationInfo& params(const CalibrationInfo& c) const { return m_scheme.applyAll() ? m_all : c; }
    float evaluate1D(const CalibrationInfo& p, int k, float x) const;

    void manageDynamicInput(const NodeData* message, uint8_t input);
    bool dynamicCoefficient(CalibrationInfo& c, bool isSlope, const NodeDataValue& v);
    bool dynamicTable(CalibrationInfo& c, const NodeDataValue& v);
    void manageResetInput(const NodeData* message);
    void resetRecord(CalibrationInfo& c);
    // Replaces the table text and rebuilds when it differs.
    void replaceTable(CalibrationInfo& c, const std::string& text);
    void setDashboardTable(CalibrationInfo& c);
    // The dashboard grid of a valid table; false for one beyond 32 x 32.
    static bool gridOf(const CalibrationInfo& c, float* grid, uint8_t& rows, uint8_t& columns);
    void readDashboard(CalibrationInfo& c);
    void exportRecord(NodeData& out, const CalibrationInfo& c, const std::string& base);

    void declareDashboard(CalibrationInfo& c, const std::string& base, bool applyAll);
    void appendGraphs(Json::Value& graphs, const CalibrationInfo& c, bool applyAll) const;
    std::string curvePoints(const CalibrationInfo& c, int k) const;

    VariableScheme m_scheme;
    bool m_once = false;
    bool m_isCurve = false;
    bool m_curvesDeclared = false;
    bool m_wrote = false; // output 0 written by the current message
    uint8_t m_channel = 0; // of the current data message
    const NodeData* m_message = nullptr;
    VariableOrigins m_channelMap;
    std::vector<CalibrationInfo> calibInfo;
    CalibrationInfo m_all;
    std::string m_prefixAll, m_suffixAll, m_replaceInAll, m_replaceOutAll;
};
