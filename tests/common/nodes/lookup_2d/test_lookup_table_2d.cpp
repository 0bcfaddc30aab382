// The two-dimensional look-up table: its reports, the tables it refuses, and
// its interpolation against scipy's RegularGridInterpolator.
#include "nodes/lookup_2d/LookUpTable2D.h"
#include "tests/common/support/TestSupport.h"

#include <gtest/gtest.h>

#include "corvane_test_paths.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <json/reader.h>
#include <json/writer.h>
#include <random>
#include <sstream>

namespace {

// Reads whole definitions as well as fragments such as "[0, 1, 2]". Malformed text fails the test
// with the reader's message but does not stop it, so the caller still gets a value back.
Json::Value parse(const std::string& text)
{
    Json::Value v;
    std::istringstream in(text);
    Json::CharReaderBuilder b;
    std::string errs;
    EXPECT_TRUE(Json::parseFromStream(b, in, &v, &errs)) << errs;
    return v;
}

// A 2 x 2 table "t" over the axes "a": x 0 and 10, y 0 and 10.
Json::Value squareDef()
{
    // Each call builds a new definition, so a case can edit its own without touching the next. The
    // grid has one row per y value and one column per x value, and each cell is x + y, which makes
    // results easy to check by head.
    return parse(R"({
        "lookUp2D_ID": {"t": {"axes_id": "a", "interpolation_type": "bilinear",
                              "x_count": 2, "y_count": 2, "x_name": "X", "y_name": "Y"}},
        "lookUp2D_axis": {"a": [[0, 10], [0, 10]]},
        "lookUp2D_definition": {"t": [[0, 10], [10, 20]]}})");
}

// The part of the report that comes before the checks on the axes and the grid. The counts are the
// ones the definition states, not the lengths of the axes, so a case that changes x_count to 4
// expects header(4, 2) even with three x values.
std::string header(int xCount, int yCount)
{
    return "2D LookUp table initialisation\n\n2D LookUp ID : t\nAxes ID : a\nInterpolation type : bilinear\n"
           "X axis value count : " +
           std::to_string(xCount) + "\tX name : X\nY axis value count : " + std::to_string(yCount) +
           "\tY name : Y\n";
}

} // namespace

// One table is used for a point inside, points beyond both ends and a NaN, in that order, so the
// test also shows that no call spoils the next.
TEST(LookUpTable2D, SquareTableReportsAndValues)
{
    LookUpTable2D t;
    std::string msg;
    ASSERT_TRUE(t.Init("t", squareDef(), msg));
    // After the header the report prints the x values across the top, then each row led by its y
    // value.
    EXPECT_EQ(msg, header(2, 2) + "LookUp Table\n\n\t0.000000\t10.000000\n\n"
                                  "0.000000\t0.000000\t10.000000\n10.000000\t10.000000\t20.000000\n\n\n");

    float v = 0;
    ASSERT_TRUE(t.Interpolate({5, 5}, v, msg));
    // The point lies midway between the four corners, so the result is their mean, (0 + 10 + 10 +
    // 20) / 4 = 10.
    EXPECT_EQ(v, 10.0f);
    // The same string held the report of Init before. The exact comparison shows that it is
    // replaced and not added to.
    EXPECT_EQ(msg, "Interpolation Report\n\nInput\n\tx : 5.000000\n\ty : 5.000000\n\n"
                   "X axis indices : 0,1\nY axis indices : 0,1\nResult : 10.000000");

    // Each coordinate is held at the end of its axis, so (15, 12) reads as (10, 10), the last
    // corner, and gives 20. Nothing is extrapolated, and the call still succeeds.
    ASSERT_TRUE(t.Interpolate({15, 12}, v, msg));
    EXPECT_EQ(v, 20.0f);
    EXPECT_EQ(msg, "Interpolation Report\n\nInput\n\tx : 15.000000\n\ty : 12.000000\n\n"
                   "x value > table upper bound (10.000000)\ny value > table upper bound (10.000000)\n"
                   "X axis indices : 0,1\nY axis indices : 0,1\nResult : 20.000000");

    ASSERT_TRUE(t.Interpolate({-1, -3}, v, msg));
    EXPECT_EQ(v, 0.0f);
    // Only the two lower-bound lines are new here, so they are searched for instead of comparing
    // the whole report.
    EXPECT_NE(msg.find("x value < table lower bound (0.000000)\ny value < table lower bound (0.000000)\n"),
              std::string::npos)
        << msg;

    // A coordinate that is not a number has no cell: the value is NaN, and
    // the table stays ready.
    EXPECT_TRUE(t.Interpolate({NAN, 5}, v, msg));
    // The call returns true although the value is NaN, so a caller can't rely on the return value
    // alone to know that it has a number.
    EXPECT_TRUE(std::isnan(v));
    EXPECT_TRUE(t.Interpolate({5, 5}, v, msg));
    EXPECT_EQ(v, 10.0f);
}

// A table on which Init was not called has to refuse.
TEST(LookUpTable2D, NotReadyRefusesWithNaN)
{
    LookUpTable2D t;
    // Starts at a real number so that the NaN below can only come from the call.
    float v = 3;
    std::string msg;
    EXPECT_FALSE(t.Interpolate({1, 1}, v, msg));
    EXPECT_TRUE(std::isnan(v));
    EXPECT_EQ(msg, "Interpolation Report\n\nThe lookup table is NOT Initialized properly");
}

// The point (1, 2) is a grid node that four cells share. The lower cell is the one reported, and
// the values just beside the node have to agree with it, or the output would jump as an input
// crosses an axis value.
TEST(LookUpTable2D, SharedAxisValueUsesLowerCellAndIsContinuous)
{
    // The steps of the axes are uneven, so a lookup that took them as evenly spaced would fail.
    // The names and the interpolation type are left out, and Init still accepts the definition.
    Json::Value def = parse(R"({
        "lookUp2D_ID": {"t": {"axes_id": "a", "x_count": 3, "y_count": 3}},
        "lookUp2D_axis": {"a": [[0, 1, 3], [0, 2, 5]]},
        "lookUp2D_definition": {"t": [[0, 4, -2], [1, 7, 3], [9, 0, 5]]}})");
    LookUpTable2D t;
    std::string msg;
    ASSERT_TRUE(t.Init("t", def, msg)) << msg;
    float on = 0, below = 0, above = 0;
    ASSERT_TRUE(t.Interpolate({1, 2}, on, msg));
    EXPECT_NE(msg.find("X axis indices : 0,1\nY axis indices : 0,1\n"), std::string::npos) << msg;
    // Column 1 of row 1 in the grid.
    EXPECT_FLOAT_EQ(on, 7.0f);
    // A step of 0.0001 past the node moves both axes to their next cell, 1,2.
    ASSERT_TRUE(t.Interpolate({1.0001f, 2.0001f}, above, msg));
    EXPECT_NE(msg.find("X axis indices : 1,2\nY axis indices : 1,2\n"), std::string::npos) << msg;
    ASSERT_TRUE(t.Interpolate({0.9999f, 1.9999f}, below, msg));
    // The steepest slope next to the node is 6 per unit of x, from 1 to 7 in row 1. Moving 0.0001
    // along both axes changes the value by less than 0.001, well within the tolerance.
    EXPECT_NEAR(above, on, 2e-3);
    EXPECT_NEAR(below, on, 2e-3);
}

// Each case breaks one thing in a good definition and compares the whole report, so wording, line
// breaks and the point where Init stops are all fixed by this table.
TEST(LookUpTable2D, InitRefusesWhatItCannotServe)
{
    using Edit = std::function<void(Json::Value&)>;
    struct Case {
        const char* what;
        std::string id;
        // Changes the case's own copy of the square definition before Init sees it.
        Edit edit;
        std::string report;
    };
    // Some reports have a shape that is easy to break. The y axis mismatch puts ERROR straight
    // after the count without a line break, a missing row is reported as a row of 0 values, and a
    // bad grid cell ends the report after the header with no ERROR line, so only the return value
    // tells of it. 1e39 is a valid double but exceeds the largest float, about 3.4e38.
    const Case cases[] = {
        {"missing identifier", "nope", [](Json::Value&) {},
         "2D LookUp table initialisation\n\n2D LookUp ID : nope\n"
         "ERROR : Could not find a 2D LookUp Table definition for : nope\n"},
        {"x_count 1", "t", [](Json::Value& d) { d["lookUp2D_ID"]["t"]["x_count"] = 1; },
         header(1, 2) + "ERROR : table column and row count should be at least 2\n"},
        {"x axis of 3 for x_count 4", "t",
         [](Json::Value& d) {
             // The axis gets three ascending values so that it is valid by itself and only its
             // disagreement with the count of 4 is left to report.
             d["lookUp2D_ID"]["t"]["x_count"] = 4;
             d["lookUp2D_axis"]["a"][0] = parse("[0, 1, 2]");
         },
         header(4, 2) + "ERROR : table column count(4) and X values count(3) should be equal \nY Values count : 2"},
        {"y axis of 3 for y_count 2", "t", [](Json::Value& d) { d["lookUp2D_axis"]["a"][1] = parse("[0, 1, 2]"); },
         header(2, 2) + "Y Values count : 3ERROR : table row count(2) and Y values count(3) should be equal \n"},
        {"short row", "t", [](Json::Value& d) { d["lookUp2D_definition"]["t"][1] = parse("[10]"); },
         header(2, 2) + "ERROR : table row 1 holds 1 values, fewer than the 2 X values\n"},
        {"missing row", "t", [](Json::Value& d) { d["lookUp2D_definition"]["t"] = parse("[[0, 10]]"); },
         header(2, 2) + "ERROR : table row 1 holds 0 values, fewer than the 2 X values\n"},
        {"descending x axis", "t", [](Json::Value& d) { d["lookUp2D_axis"]["a"][0] = parse("[10, 0]"); },
         header(2, 2) + "ERROR : X axis values should be strictly ascending\n"},
        {"repeated y value", "t", [](Json::Value& d) { d["lookUp2D_axis"]["a"][1] = parse("[3, 3]"); },
         header(2, 2) + "ERROR : Y axis values should be strictly ascending\n"},
        {"string in an axis", "t", [](Json::Value& d) { d["lookUp2D_axis"]["a"][0][1] = "ten"; },
         header(2, 2) + "ERROR : an axis value is not a number\n"},
        {"axes not an array", "t", [](Json::Value& d) { d["lookUp2D_axis"]["a"] = "xy"; },
         header(2, 2) + "ERROR : an axis value is not a number\n"},
        {"string in the grid", "t", [](Json::Value& d) { d["lookUp2D_definition"]["t"][0][0] = "zero"; },
         header(2, 2)},
        // Numbers that single precision cannot hold are no numbers here.
        {"axis value past single precision", "t", [](Json::Value& d) { d["lookUp2D_axis"]["a"][0][1] = 1e39; },
         header(2, 2) + "ERROR : an axis value is not a number\n"},
        {"grid value past single precision", "t",
         [](Json::Value& d) { d["lookUp2D_definition"]["t"][0][0] = -1e300; }, header(2, 2)},
        {"count that is not a number", "t", [](Json::Value& d) { d["lookUp2D_ID"]["t"]["x_count"] = "two"; },
         "2D LookUp table initialisation\n\n2D LookUp ID : t\nAxes ID : a\nInterpolation type : bilinear\n"
         "ERROR : malformed 2D LookUp Table definition: Configuration error: \"x_count\" is not a whole number from "
         "-2147483648 to 2147483647\n"},
        // Entries of the wrong type are named, never the JSON library's words.
        {"count in a list", "t", [](Json::Value& d) { d["lookUp2D_ID"]["t"]["y_count"] = parse("[2]"); },
         "2D LookUp table initialisation\n\n2D LookUp ID : t\nAxes ID : a\nInterpolation type : bilinear\n"
         "ERROR : malformed 2D LookUp Table definition: Configuration error: \"y_count\" is not a whole number from "
         "-2147483648 to 2147483647\n"},
        {"axes identifier as an object", "t", [](Json::Value& d) { d["lookUp2D_ID"]["t"]["axes_id"] = parse("{}"); },
         "2D LookUp table initialisation\n\n2D LookUp ID : t\n"
         "ERROR : malformed 2D LookUp Table definition: Configuration error: \"axes_id\" is not a text\n"},
        {"x name as a list", "t", [](Json::Value& d) { d["lookUp2D_ID"]["t"]["x_name"] = parse("[1]"); },
         "2D LookUp table initialisation\n\n2D LookUp ID : t\nAxes ID : a\nInterpolation type : bilinear\n"
         "ERROR : malformed 2D LookUp Table definition: Configuration error: \"x_name\" is not a text\n"},
    };
    for (const Case& c : cases) {
        Json::Value def = squareDef();
        c.edit(def);
        LookUpTable2D t;
        std::string msg;
        // The case name is added to each check, since the loop goes on after a failure.
        EXPECT_FALSE(t.Init(c.id, def, msg)) << c.what;
        EXPECT_EQ(msg, c.report) << c.what;
        float v = 0;
        // A failed Init has to leave the table refusing lookups, with NaN in place of the 0 set
        // above.
        EXPECT_FALSE(t.Interpolate({1, 1}, v, msg)) << c.what;
        EXPECT_TRUE(std::isnan(v)) << c.what;
    }
}

// Builds 25 random tables, writes the same axes, cells and points to a JSON file for a Python
// script, and compares its answers with the table's own, 1000 points in all.
TEST(LookUpTable2D, MatchesScipyOnRandomGrids)
{
    // The fixed seed repeats the same draws on each run with the same standard library, so a
    // failing point can be found again.
    std::mt19937 rng(4242);
    // The step is at least 0.05, which keeps each axis strictly ascending in single precision.
    // Init would refuse the table otherwise.
    std::uniform_real_distribution<float> step(0.05f, 5.0f), start(-50, 50), cell(-100, 100);
    // Both ends are included. Two is the smallest count Init accepts.
    std::uniform_int_distribution<int> count(2, 7);
    struct Grid {
        LookUpTable2D table;
        std::vector<aUtilities::XYPoint> points;
    };
    // Sized once here, so the tables are filled in place and never moved.
    std::vector<Grid> grids(25);
    Json::Value cases(Json::arrayValue);
    for (size_t g = 0; g < grids.size(); ++g) {
        // Draws n ascending values from a random start. The step is added after each value, the
        // last one too, so an axis uses n + 1 draws.
        auto axis = [&](int n) {
            Json::Value a(Json::arrayValue);
            float v = start(rng);
            for (int i = 0; i < n; ++i, v += step(rng))
                a.append(v);
            return a;
        };
        int nx = count(rng), ny = count(rng);
        Json::Value xs = axis(nx), ys = axis(ny), rows(Json::arrayValue);
        // The outer loop runs over y and the inner one over x, the layout the definition needs.
        // With them swapped, a table with unequal counts would have rows of the wrong length.
        for (int r = 0; r < ny; ++r) {
            Json::Value row(Json::arrayValue);
            for (int c = 0; c < nx; ++c)
                row.append(cell(rng));
            rows.append(row);
        }
        Json::Value def;
        def["lookUp2D_ID"]["t"]["axes_id"] = "a";
        def["lookUp2D_ID"]["t"]["x_count"] = nx;
        def["lookUp2D_ID"]["t"]["y_count"] = ny;
        // The order matters: the first entry is the x axis, the second the y axis.
        def["lookUp2D_axis"]["a"].append(xs);
        def["lookUp2D_axis"]["a"].append(ys);
        def["lookUp2D_definition"]["t"] = rows;
        std::string msg;
        ASSERT_TRUE(grids[g].table.Init("t", def, msg)) << msg;

        // The script gets the very values the table was built from, so a difference can only come
        // from the interpolation.
        Json::Value c;
        c["x"] = xs;
        c["y"] = ys;
        c["grid"] = rows;
        c["points"] = Json::Value(Json::arrayValue);
        // A margin beyond the axes so that about a fifth of the points lie
        // outside.
        float x0 = xs[0].asFloat(), x1 = xs[nx - 1].asFloat(), y0 = ys[0].asFloat(), y1 = ys[ny - 1].asFloat();
        // Widens the range by a tenth on each side, so an axis from 0 to 10 draws from -1 to 11
        // and the limits at both ends are tested too.
        std::uniform_real_distribution<float> px(x0 - 0.1f * (x1 - x0), x1 + 0.1f * (x1 - x0));
        std::uniform_real_distribution<float> py(y0 - 0.1f * (y1 - y0), y1 + 0.1f * (y1 - y0));
        for (int p = 0; p < 40; ++p) {
            aUtilities::XYPoint pt(px(rng), py(rng));
            // Axis values themselves, where the lower cell is chosen.
            if (p == 0)
                pt = {xs[nx / 2].asFloat(), ys[ny / 2].asFloat()};
            // Stored after the replacement above, so the table and the script are asked for the
            // same point.
            grids[g].points.push_back(pt);
            Json::Value jp(Json::arrayValue);
            // Widening a float to double is exact.
            jp.append(double(pt.x));
            jp.append(double(pt.y));
            c["points"].append(jp);
        }
        cases.append(c);
    }

    testsupport::TempDir dir;
    std::string in = dir.write("cases.json", Json::writeString(Json::StreamWriterBuilder(), cases));
    std::string cmd =
        "/usr/bin/python3 " CORVANE_SOURCE_DIR "/tests/common/nodes/lookup_2d/grid_oracle.py < " + in;
    // popen runs the command through a shell. A missing interpreter or script therefore doesn't
    // give a null pointer here but shows in the exit status below.
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<double> expected;
    // The script has to print one number per line. A line longer than the buffer would be read in
    // pieces and counted as several values.
    char line[64];
    while (fgets(line, sizeof line, p))
        expected.push_back(strtod(line, nullptr));
    // Gives the exit status of the command, so a script that fails is told apart from wrong
    // numbers.
    ASSERT_EQ(pclose(p), 0);
    // Has to hold before the loop below, which indexes the results without a check of its own.
    ASSERT_EQ(expected.size(), grids.size() * 40);

    // Runs on across the grids, since the script's answers are one flat list in the order the
    // cases and their points were written.
    size_t k = 0;
    for (Grid& g : grids)
        for (const aUtilities::XYPoint& pt : g.points) {
            float v = 0;
            std::string msg;
            ASSERT_TRUE(g.table.Interpolate(pt, v, msg));
            // Single-precision arithmetic over cells up to 100 in size.
            EXPECT_NEAR(v, expected[k], 1e-3 + 1e-4 * std::fabs(expected[k])) << "point " << k << "\n" << msg;
            ++k;
        }
}
