#pragma once
// A table of values over two axes, read from a JSON definition, and its
// bilinear interpolation at a point. Every operation writes a readable report
// into a text the caller passes; the caller decides whether to log it.
//
// The definition document may hold many tables and axes pairs:
//   "lookUp2D_ID": { id: {"axes_id", "interpolation_type", "x_count",
//                         "y_count", "x_name", "y_name"} }
//   "lookUp2D_axis": { axes id: [[x values], [y values]] }
//   "lookUp2D_definition": { id: [row per y value: [value per x value]] }
// Both axes must be strictly ascending and every row must hold a value per x
// value; other tables are refused by Init.

#include "utils/math/aUtilities.h"

#include <json/value.h>
#include <string>
#include <vector>

class LookUpTable2D
{
public:
    LookUpTable2D();
    ~LookUpTable2D();

    // Builds the table `lookupID` of `def`; meant to be called once. The
    // report goes to `msg` (lines starting "ERROR : " on failure).
    bool Init(std::string lookupID, Json::Value const& def, std::string& msg);
    // The value at `pt`, clamped to the axes, into `val`; false (and NaN)
    // only when the table is not ready. A NaN coordinate gives NaN.
    bool Interpolate(aUtilities::XYPoint pt, float& val, std::string& msg);

    bool BuildLookUpTableFromJSON(Json::Value const& def);
    std::string BuildLookUpTableStringRepresentation();
    float BilinearInterpolation(aUtilities::SquareIndices sq, aUtilities::XYPoint pt);

    bool isReady() const { return m_readyForInterpolation; }

private:
    // Why the axes or the grid cannot serve an interpolation, or empty.
    std::string gridFault() const;

    int m_xCount = 0;
    int m_yCount = 0;
    std::string m_xName;
    std::string m_yName;
    std::vector<float> m_xAxisValues;
    std::vector<float> m_yAxisValues;
    std::string m_lookupID;
    std::string m_axesID;
    std::string m_interpolationType;
    std::vector<std::vector<float>> m_dataTable;
    bool m_readyForInterpolation = false;
};
