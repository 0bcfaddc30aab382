// The "calibration" node deployed from real topologies: table texts and
// their errors, limits, ports, the run time (matching, naming, units, angle
// wrapping, apply-all, channels, reset, dynamic inputs, dashboard, export),
// the NONE conversions against Python's datetime in two time zones, and the
// curves document. The engine's cycle thread is played by refresh().
#include "../CaptureDeployTest.h"

#include "nodes/UcDataValue.h"
#include "nodes/calibration/NodeCalibration.h"
#include "tests/common/support/PythonOracle.h"
#include "web/LiveCurves.h"

#include "corvane_test_paths.h"

#include <json/reader.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

using namespace deploytest;
using namespace nodetest;
using testsupport::waitFor;

namespace {

// Gives null when the id is unknown to node() as a calibration node; the tests use the result
// directly, so the id must be one they deployed.
NodeCalibration* calibration(const std::string& id)
{
    return dynamic_cast<NodeCalibration*>(node(id));
}

// Port 0 of a calibration node takes the values to calibrate. Higher ports take dynamic
// coefficients and tables, and the last one the reset.
std::string wire(const std::string& target, int port)
{
    return R"({"node":")" + target + R"(","targetPort":)" + std::to_string(port) + "}";
}

// A tube has one output. `wires` is the inside of its wire list, so several targets are passed as
// wire() texts joined by commas.
std::string tube(const std::string& id, const std::string& wires)
{
    return R"({"id":")" + id + R"(","type":"tube","name":")" + id + R"(","wires":[[)" + wires + "]]}";
}

std::string captureNode(const std::string& id = "cap")
{
    return R"({"id":")" + id + R"(","type":"capture","name":")" + id + R"(","wires":[]})";
}

// A calibration node with its settings, output 0 to "cap" input 0 and
// output 1 to "cap" input 1.
std::string calibNode(const std::string& id, const std::string& settings, bool wired = true)
{
    // Without wires both outputs stay unconnected, so such a node can be deployed without the
    // "cap" node.
    const std::string w = wired ? "[" + wire("cap", 0) + "],[" + wire("cap", 1) + "]" : "[],[]";
    return R"({"id":")" + id + R"(","type":"calibration","name":")" + id + R"(",)" + settings + R"(,"wires":[)" +
           w + "]}";
}

// Turns a text into a JSON string literal with its quotes. Line ends and tabs of a table text
// become escapes, which lets it stand inside the topology. toStyledString() ends with a line feed,
// which is cut off here.
std::string quoted(const std::string& text)
{
    Json::Value v(text);
    return v.toStyledString().substr(0, v.toStyledString().find_last_not_of('\n') + 1);
}

// A record of "variables".
std::string record(const std::string& type, const std::string& name, const std::string& out,
                   const std::string& more = "")
{
    // `more` is raw JSON added after the fixed members. "out" is written even when it is empty,
    // because an empty output name is one of the cases tested.
    return R"({"type":")" + type + R"(","name":")" + name + R"(","out":")" + out + "\"" +
           (more.empty() ? "" : "," + more) + "}";
}

std::string tableRecord(const std::string& type, const std::string& out, const std::string& table,
                        const std::string& more = "")
{
    // The input is named "x" here. A test that needs another name passes a second "name" in `more`
    // and relies on the JSON reader keeping the last of two equal members.
    return record(type, "x", out, "\"table\":" + quoted(table) + (more.empty() ? "" : "," + more));
}

std::string variables(const std::vector<std::string>& records)
{
    std::string s = R"("variables":[)";
    for (size_t i = 0; i < records.size(); ++i)
        s += (i ? "," : "") + records[i];
    return s + "]";
}

std::string graph(const std::vector<std::string>& nodes)
{
    std::string s = "[";
    for (size_t i = 0; i < nodes.size(); ++i)
        s += (i ? "," : "") + nodes[i];
    return s + "]";
}

// Values sent on output 0 of tube `id`.
struct V {
    std::string name;
    NodeDataValue value;
    PhysicalUnit::UNIT unit = PhysicalUnit::UNSET;
};

void send(const std::string& id, const std::vector<V>& values)
{
    // All the values leave in one sendFrom() call, which lets a test count one message per send().
    sendFrom(node(id), [&](NodeData& out) {
        for (const V& v : values) {
            out[v.name] = v.value;
            out[v.name].setUnit(v.unit);
        }
    });
}

template <typename T>
V val(const std::string& name, T v, PhysicalUnit::UNIT unit = PhysicalUnit::UNSET)
{
    // The C++ type of `v` decides the type of the value sent: 170 goes out as an integer, 170.0f
    // as a float. Some tests depend on this difference.
    return V{name, NodeDataValue(v), unit};
}

V table(const std::string& name, const std::vector<float>& grid, uint16_t rows, uint16_t columns)
{
    // The grid is read row by row and its size is not passed on, so it must hold rows * columns
    // floats. {0, 0, 10, 50, 20, 60} as 3 x 2 is the points (0,0), (10,50) and (20,60).
    return V{name, NodeDataValue(grid.data(), rows, columns), PhysicalUnit::UNSET};
}

// The engine's 20 ticks of one refresh.
void refresh(Node* n)
{
    for (int i = 0; i < 20; ++i)
        n->onCycleTick();
}

// The last message on input `input` of "cap" once `count` arrived.
Captured nth(size_t count, uint8_t input = 0)
{
    // `count` starts at 1 and counts the messages of that input since the start of the test.
    // Message number `count` is returned even if later ones are already there. After 15 seconds
    // the expectation fails and an empty Captured is returned, so the test goes on to its next
    // checks.
    std::vector<Captured> got;
    EXPECT_TRUE(waitFor([&] { return (got = capturedOn(input)).size() >= count; }, 15000))
        << "only " << got.size() << " of " << count;
    return got.size() >= count ? got[count - 1] : Captured();
}

bool stateIs(const std::string& id, NodeBase::NodeState state, const std::string& reason)
{
    // State and reason must match in the same poll, so a right state with the reason of an earlier
    // problem does not count.
    return waitFor([&] { return node(id)->getState() == state && node(id)->getStateReason() == reason; }, 15000);
}

// Repeats `action` until node `id` shows the state: a node admits at most 6
// state changes a second, so a change may have to be asked again.
template <typename F>
bool untilState(F action, const std::string& id, NodeBase::NodeState state, const std::string& reason)
{
    // The state is checked before each action, so nothing is sent once it is reached. The action
    // may run many times, about every 20 ms, so it must be harmless to repeat and the number of
    // messages it causes is unknown.
    return waitFor(
        [&] {
            if (node(id)->getState() == state && node(id)->getStateReason() == reason)
                return true;
            action();
            usleep(20000);
            return false;
        },
        15000);
}

Json::Value parseJson(const std::string& text)
{
    // A parse failure is not reported here; the size checks of the callers catch it.
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

} // namespace

// Each case becomes a node of its own, "c" plus its index, so a single deployment covers the whole
// list. Inserting a case shifts the ids after it, and "c6" is named explicitly at the end.
TEST_F(CaptureDeployTest, CalibrationTableTextsAndLimits)
{
    struct Case {
        std::string record;
        std::string reason; // empty: the table is valid
    };
    // Both texts are built one line over a limit, 256 lines for a curve and 33 for a spline. The
    // cuts below remove the last line, which gives the largest tables still accepted.
    std::string points256, spline33;
    for (int i = 0; i < 256; ++i)
        points256 += std::to_string(i) + " " + std::to_string(i * 2) + "\n";
    for (int i = 0; i < 33; ++i)
        spline33 += std::to_string(i) + " " + std::to_string(i % 3) + "\n";
    // Finds the start of the last line, "255 510", and keeps what stands before it: the 255 lines
    // from 0 to 254.
    const std::string points255 = points256.substr(0, points256.rfind("255 "));
    const std::string spline32 = spline33.substr(0, spline33.rfind("32 "));
    // Equal X values are a step and are allowed for linear and trigonometric fits, but not for
    // polynomial and spline fits, which would divide by their difference. Line numbers in the
    // reasons start at 1. A blank line between rows is skipped, one at the end is an error. 1e39
    // is a valid double but exceeds the largest float, about 3.4e38, so it is refused as not
    // finite.
    const Case cases[] = {
        {tableRecord("Curve Fit Linear", "o", "0 0\n1 1\n2 4\n"), ""},
        {tableRecord("Curve Fit Linear", "o", "0 0"), "Table must have 2 lines minimum: o"},
        {tableRecord("Curve Fit Spline", "o", "0 0\n1 1"), "Failed to init spline: o"},
        {tableRecord("Curve Fit Linear", "o", "0 0\n1 1\n1 2\n2 3"), ""},
        {tableRecord("Curve Fit Trigo", "o", "0 0\n1 1\n1 2\n2 3"), ""},
        {tableRecord("Curve Fit Spline", "o", "0 0\n1 1\n1 2\n2 3"),
         "Table x values must all differ for a polynomial or spline fit: o"},
        {tableRecord("Table 1D", "o", "0 0\n1 1\n1 2\n2 3"),
         "Table x values must all differ for a polynomial or spline fit: o"},
        {tableRecord("Curve Fit Linear", "o", "0 0\n2 1\n1 2"), "Table x must be in ascending order"},
        {tableRecord("Curve Fit Linear", "o", "0 0\n1 1\n2 2", R"("nboutlut":2)"),
         "LUT Nb outputs mismatch o: found 1, defined 2"},
        {tableRecord("Curve Fit Linear", "o", "0 0 1\n1 1 2", R"("nboutlut":2)"), ""},
        {tableRecord("Curve Fit Linear", "o", "0 0\n\n1 1\n"), ""},
        {tableRecord("Curve Fit Linear", "o", "0 0\n1 1\n\n"), "o: Line 3 does not match format"},
        {tableRecord("Curve Fit Linear", "o", "0 0\r\n1 1\r\n"), "o: Line 1 does not match format"},
        // A blank after the last value reads the next line's X as a Y.
        {tableRecord("Curve Fit Linear", "o", "0 0 \n1 1"), "LUT Nb outputs mismatch o: found 3, defined 1"},
        {tableRecord("Curve Fit Linear", "o", "0 zero\n1 1"), "o: Line 1 does not match format"},
        {tableRecord("Curve Fit Linear", "o", "0 nan\n1 1"), "o: Line 1 does not match format"},
        {tableRecord("Curve Fit Linear", "o", points255), ""},
        {tableRecord("Curve Fit Linear", "o", points256), "Table must have 255 lines maximum: o"},
        {tableRecord("Curve Fit Spline", "o", spline32), ""},
        {tableRecord("Curve Fit Spline", "o", spline33), "Spline table must have 32 lines maximum: o"},
        {tableRecord("2D-LUT Linear", "o", "0 10 20\n1 5 6\n2 7 8\n", R"("namesnd":"y")"), ""},
        {tableRecord("2D-LUT Linear", "o", "0 20 10\n1 5 6\n2 7 8\n", R"("namesnd":"y")"),
         "Table y must be in ascending order"},
        {tableRecord("2D-LUT Linear", "o", "0 10 20\n2 5 6\n1 7 8", R"("namesnd":"y")"),
         "Table x must be in ascending order"},
        {tableRecord("2D-LUT Linear", "o", "0 10 20\n1 5\n2 7 8", R"("namesnd":"y")"),
         "o: Line 2 does not match format"},
        {tableRecord("2D-LUT Linear", "o", "", R"("namesnd":"y")"), "Table must have 3 lines minimum: o"},
        {tableRecord("2D-LUT Linear", "o", "0 10\n1 5\n2 7", R"("namesnd":"y")"),
         "Table must have 3 columns minimum: o"},
        {record("Linearization", "x", "o", R"("X1":1,"Y1":0,"X2":1,"Y2":5)"), "X1 can't have the same value than X2"},
        {record("Linearization", "x", "o", R"("X1":0,"Y1":0,"X2":1,"Y2":1e39)"),
         "Configuration error: \"Y2\" is not a finite number"},
        {record("Coeff/Offset", "x", "o", R"("coef":"-1e300")"), "Configuration error: \"coef\" is not a finite number"},
        {record("Coeff/Offset", "x", "o") + "," + record("None", "z", "o"),
         "Configuration error: output variable 'o' is used twice."},
        {record("Coeff/Offset", "x", "") + "," + record("None", "z", ""),
         "Configuration error: output variable '' is used twice."},
    };
    std::vector<std::string> nodes;
    // The case text is put between the brackets as it stands, so a case may hold two records
    // joined by a comma, as those with a repeated output name do.
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        nodes.push_back(calibNode("c" + std::to_string(i), R"("variables":[)" + cases[i].record + "]", false));
    nodes.push_back(calibNode("all", R"("applyall":true,"alltype":"Polynomial")", false));
    // The deployment succeeds although many nodes are in error: a bad table stops its own node,
    // not the topology.
    ASSERT_TRUE(start(graph(nodes)));
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        Node* n = node("c" + std::to_string(i));
        if (cases[i].reason.empty()) {
            EXPECT_EQ(n->getState(), NodeBase::STARTED) << i << " " << n->getStateReason();
        } else {
            EXPECT_EQ(n->getState(), NodeBase::ERROR) << i;
            // A configuration error is permanent, unlike the run-time warnings of the later tests,
            // which change with the next message.
            EXPECT_TRUE(n->isStatePermanent()) << i;
            EXPECT_EQ(n->getStateReason(), cases[i].reason) << i;
        }
    }
    // "Polynomial" is no accepted type name here. The node checked next is the seventh case; its
    // record can still be read although the node refused its table.
    EXPECT_EQ(node("all")->getStateReason(), "Configuration error: Unknown calibration type");
    // "Table 1D" is the polynomial kind.
    EXPECT_EQ(calibration("c6")->record(0).type, NodeCalibration::POLYNOMIAL_1D_LUT);
}

TEST_F(CaptureDeployTest, CalibrationListAndDashboardLimits)
{
    std::vector<std::string> many, slopes33;
    // Half of these 260 records have an unknown type, which leaves 130 usable ones. The next loop
    // adds 300 more, so the list is well over the limit of 250.
    for (int i = 0; i < 260; ++i)
        many.push_back(record(i % 2 ? "None" : "Bogus", "v" + std::to_string(i), "o" + std::to_string(i)));
    for (int i = 0; i < 600; ++i)
        if (i % 2)
            many.push_back(record("None", "w" + std::to_string(i), "p" + std::to_string(i)));
    // Each Coeff/Offset record has two dashboard values, slope and offset. 33 records make 66,
    // over the limit of 64, and the first one that no longer fits is number 33, "o32". 32 records
    // fill the limit exactly.
    for (int i = 0; i < 33; ++i)
        slopes33.push_back(record("Coeff/Offset", "v" + std::to_string(i), "o" + std::to_string(i)));
    std::vector<std::string> slopes128;
    for (int i = 0; i < 128; ++i)
        slopes128.push_back(record("Coeff/Offset", "v" + std::to_string(i), "o" + std::to_string(i)));
    // With two ports per record, 127 records take the ports 1 to 254 and leave 255 for the reset.
    // 128 records would need 256 ports.
    const std::vector<std::string> slopes127(slopes128.begin(), slopes128.end() - 1);
    // One line more than the 32 rows that a dashboard table may have.
    std::string points33;
    for (int i = 0; i < 33; ++i)
        points33 += std::to_string(i) + " " + std::to_string(i) + "\n";
    const std::string ports = variables({record("None", "a", "a1"), record("Coeff/Offset", "b", "b1"),
                                         tableRecord("Table 1D", "c1", "0 0\n1 1\n2 4"),
                                         tableRecord("2D-LUT Linear", "d1", "0 10 20\n1 5 6\n2 7 8")});
    // "dash32" cuts its list at the last ",{" and closes it again, which drops the last of the 33
    // records. The other nodes come in pairs that differ in one setting or one record around a
    // limit.
    ASSERT_TRUE(start(graph({
        calibNode("many", variables(many), false),
        calibNode("dash", R"("webapp":true,)" + variables(slopes33), false),
        calibNode("dash32", R"("webapp":true,)" + std::string(variables(slopes33)).replace(
                                                           variables(slopes33).rfind(",{"), std::string::npos, "]"),
                  false),
        calibNode("bigtable", R"("webapp":true,)" + variables({tableRecord("Curve Fit Linear", "t", points33)}), false),
        calibNode("bigtable2", variables({tableRecord("Curve Fit Linear", "t", points33)}), false),
        calibNode("bounds", R"("webapp":true,"webappmin":"5","webappmax":"1",)" + variables(slopes33), false),
        calibNode("dyn", R"("dynamic":true,)" + ports, false),
        calibNode("nodyn", ports, false),
        calibNode("ports254", R"("dynamic":true,)" + variables(slopes127), false),
        calibNode("ports256", R"("dynamic":true,)" + variables(slopes128), false),
    })));
    // Input ports are 8-bit: the reset input must come at 255 at the latest.
    EXPECT_EQ(calibration("ports254")->resetInput(), 255);
    EXPECT_EQ(node("ports254")->getState(), NodeBase::STARTED);
    EXPECT_EQ(node("ports256")->getStateReason(), "Configuration error: too many dynamic inputs (max 254)");
    EXPECT_EQ(calibration("many")->records(), 250u);
    EXPECT_EQ(node("many")->getState(), NodeBase::STARTED) << "the 251st is a warning, replaced at start";
    EXPECT_TRUE(logged("Maximum number of input variables is reached (max 250)"));
    EXPECT_EQ(node("dash")->getStateReason(), "Configuration error: too many dashboard values (max 64): o32");
    EXPECT_EQ(node("dash32")->getState(), NodeBase::STARTED) << node("dash32")->getStateReason();
    EXPECT_EQ(node("bigtable")->getStateReason(),
              "Configuration error: table too large for the dashboard (max 32 x 32): t");
    // The same table starts without "webapp", so the limit of 32 rows belongs to the dashboard and
    // not to the curve.
    EXPECT_EQ(node("bigtable2")->getState(), NodeBase::STARTED);
    // The minimum 5 is above the maximum 1. The node stops before it reads its records, so the
    // count is 0 and the 66 dashboard values are not what is reported.
    EXPECT_EQ(node("bounds")->getStateReason(), "Configuration error: incoherent WebApp parameters");
    EXPECT_EQ(calibration("bounds")->records(), 0u);
    // NONE, Coeff/Offset, Table 1D, 2D-LUT: ports 1 and 2, 3, 4, reset 5.
    NodeCalibration* dyn = calibration("dyn");
    // 0 stands for no port of its own: a NONE record has no coefficient to change. Port 0 itself
    // is the data input, so the two cannot be confused.
    EXPECT_EQ(dyn->record(0).dynInput, 0);
    EXPECT_EQ(dyn->record(1).dynInput, 1);
    EXPECT_EQ(dyn->record(2).dynInput, 3);
    EXPECT_EQ(dyn->record(3).dynInput, 4);
    EXPECT_EQ(dyn->resetInput(), 5);
    EXPECT_EQ(calibration("nodyn")->record(3).dynInput, 4) << "numbered without \"dynamic\" too";
    // Without "dynamic" the reset comes directly after the data input, although the records keep
    // their numbers.
    EXPECT_EQ(calibration("nodyn")->resetInput(), 1);
}

TEST_F(CaptureDeployTest, CalibrationRecordsNamesUnitsAndAngles)
{
    // Several records read the same input, such as "speed" and "hdg", to show that one value can
    // feed more than one output. The first curve has two outputs and an empty output name, so its
    // results are named after the input with an index: depth_0 and depth_1.
    const std::string settings =
        R"("through":true,)" +
        variables({record("Coeff/Offset", "speed", "speed_c", R"("coef":2,"offset":1,"unit":-1)"),
                   record("Coeff/Offset", "speed", "speed_k", R"("coef":1.852,"offset":0,"unit":42)"),
                   record("Coeff/Offset", "hdg", "hdg180", R"("coef":1,"offset":20,"unit":15)"),
                   record("Linearization", "hdg", "hdg360", R"("X1":0,"Y1":0,"X2":1,"Y2":-1,"unit":16)"),
                   record("Linearization", "pitch", "pitch", R"("X1":0,"Y1":0,"X2":1,"Y2":-1,"unit":14)"),
                   tableRecord("Curve Fit Linear", "", "0 0 0\n10 100 -100", R"("nboutlut":2,"name":"depth")"),
                   record("Coeff/Offset", "depth", "depth_m", R"("coef":1,"offset":0)"),
                   tableRecord("Curve Fit Spline", "sp", "0 0\n1 1\n2 0", R"("name":"s")"),
                   tableRecord("2D-LUT Linear", "z", "0 10 20\n1 5 6\n2 7 8", R"("name":"a","namesnd":"b")")});
    ASSERT_TRUE(start(graph({tube("src", wire("cal", 0)), calibNode("cal", settings), captureNode()})));
    // "hdg" and "b" are sent as integers; they are calibrated like floats.
    send("src", {val("speed", 10.0f, PhysicalUnit::NAUTICAL_KNOTS), val("hdg", 170), val("pitch", 190.0f),
                 val("depth", 5.0f, PhysicalUnit::METERS), val("s", 0.5f), val("a", 1.5f), val("b", 15),
                 val("other", std::string("kept"))});
    const Captured m = nth(1);
    // speed_c is 10 * 2 + 1. hdg180 is 170 + 20 = 190, which wraps to -170. hdg360 is -170, which
    // wraps to 190. pitch is -190 and stays so, because its unit does not wrap. depth 5 is halfway
    // between 0 and 100, and 0 and -100.
    const std::pair<const char*, float> expected[] = {
        {"speed_c", 21}, {"speed_k", 18.52f}, {"hdg180", -170}, {"hdg360", 190}, {"pitch", -190},
        {"depth_0", 50}, {"depth_1", -50},   {"depth_m", 5}, {"sp", 0.6875f}, {"z", 6.5f}};
    for (const auto& e : expected)
        EXPECT_NEAR(m.number(e.first), e.second, 1e-4) << e.first;
    // Unit -1 keeps the incoming unit; a configured unit replaces it.
    EXPECT_EQ(m.units.at("speed_c"), PhysicalUnit::NAUTICAL_KNOTS);
    // The unit is a label: 42 sets kilometers per hour, and the conversion from knots comes from
    // the coefficient 1.852 alone.
    EXPECT_EQ(m.units.at("speed_k"), PhysicalUnit::KILOMETERS_PER_HOUR);
    EXPECT_EQ(m.units.at("hdg180"), PhysicalUnit::ANGULAR_DEGREES_180);
    // "depth" arrived in meters, but its record configures no unit, so the output has none. That
    // differs from -1, which keeps the incoming one.
    EXPECT_EQ(m.units.at("depth_0"), PhysicalUnit::UNSET);
    // The values that no record takes pass with "through".
    EXPECT_EQ(m.texts.at("other"), "kept");
    // "speed" was taken by records, so "through" does not pass the original value beside the
    // calibrated ones.
    EXPECT_FALSE(m.has("speed"));
    EXPECT_TRUE(stateIs("cal", NodeBase::OPERATIONAL, ""));

    // Wrong types and a missing second variable: WARNINGs, and the rest goes on.
    send("src", {val("a", std::string("x")), val("speed", 1.0f)});
    // 1 * 2 + 1 = 3: the text sent as "a" in the same message does not stop the other records.
    EXPECT_NEAR(nth(2).number("speed_c"), 3, 1e-5);
    EXPECT_TRUE(untilState([] { send("src", {val("a", std::string("x"))}); }, "cal", NodeBase::WARNING,
                           "Configuration error: Variable 'a' is not scalar"));
    // "b" came with the first message, but the node does not remember it: both variables of a 2D
    // table must be in the same message.
    EXPECT_TRUE(untilState([] { send("src", {val("a", 1.5f)}); }, "cal", NodeBase::WARNING,
                           "Variable 2 'b' is missing"));
    EXPECT_TRUE(untilState([] { send("src", {val("a", 1.5f), val("b", std::string("15"))}); }, "cal",
                           NodeBase::WARNING, "Configuration error: Variable 2 'b' is not scalar"));
}

TEST_F(CaptureDeployTest, CalibrationApplyAllAndChannels)
{
    // The name is changed by replacement and then gets prefix and suffix: raw_speed becomes
    // fine_speed and then cal_fine_speed_cal. "x" has nothing to replace and becomes cal_x_cal.
    const std::string all = R"("applyall":true,"alltype":"Slope/Offset","allslope":2,"alloffset":1,"allunit":-1,)"
                            R"("allsuffix":"_cal","allprefix":"cal_","allreplacein":"raw","allreplaceout":"fine")";
    const std::string twoWires = variables({record("Coeff/Offset", "x", "xc", R"("coef":3,"offset":0)")});
    // "two" hears both tubes and has no wired output, so the messages that "cap" counts come from
    // "cal" alone.
    ASSERT_TRUE(start(graph({tube("src", wire("cal", 0) + "," + wire("two", 0)), tube("src2", wire("two", 0)),
                             calibNode("cal", all), calibNode("two", twoWires, false), captureNode()})));
    send("src", {val("raw_speed", 10.0f), val("x", 1.0f)});
    // New names are calibrated from their second message on.
    EXPECT_TRUE(waitFor([] { return calibration("cal")->records() == 2; }));
    // The first message creates the two records and sends nothing on, so the next message is the
    // first one captured.
    EXPECT_EQ(capture()->count(), 0u);
    send("src", {val("raw_speed", 10.0f), val("x", 2.0f)});
    const Captured m = nth(1);
    // Both values use slope 2 and offset 1: 10 gives 21 and 2 gives 5.
    EXPECT_NEAR(m.number("cal_fine_speed_cal"), 21, 1e-5);
    EXPECT_NEAR(m.number("cal_x_cal"), 5, 1e-5);

    // The same variable from a second wire: a permanent WARNING, still calibrated.
    EXPECT_TRUE(waitFor([] { return node("two")->getOutput(0)->has("xc"); }));
    // The wait above matters: "x" must have come from "src" before "src2" sends it, or the node
    // would not see a change of source.
    send("src2", {val("x", 4.0f)});
    EXPECT_TRUE(stateIs("two", NodeBase::WARNING, "Configuration error: Variable 'x' comes from different boxes."));
    EXPECT_TRUE(node("two")->isStatePermanent());
    // 4 * 3 = 12, so the value of the second source was used in spite of the warning.
    EXPECT_TRUE(waitFor([] { return outFloat("two", "xc") == 12; }));
}

TEST_F(CaptureDeployTest, CalibrationDynamicResetAndExport)
{
    // Ports: speed slope 1, offset 2; depth table 3; plane table 4; reset 5.
    const std::string settings =
        R"("dynamic":true,"exportparam":true,)" +
        variables({record("Coeff/Offset", "speed", "speed", R"("coef":2,"offset":1)"),
                   tableRecord("Curve Fit Linear", "depth_c", "0 0\n10 100", R"("name":"depth")"),
                   tableRecord("2D-LUT Linear", "z", "0 10 20\n1 5 6\n2 7 8", R"("name":"a","namesnd":"b")")});
    // Each tube feeds one port: p1 to p4 the coefficients and tables, rst the reset on port 5.
    ASSERT_TRUE(start(graph({tube("src", wire("cal", 0)), tube("p1", wire("cal", 1)), tube("p2", wire("cal", 2)),
                             tube("p3", wire("cal", 3)), tube("p4", wire("cal", 4)), tube("rst", wire("cal", 5)),
                             calibNode("cal", settings), captureNode()})));
    NodeCalibration* cal = calibration("cal");
    // Sends one message and waits for the matching output. `count` is the running number on input
    // 0 of "cap", so each call must pass one more than the last.
    auto speed = [&](size_t count) {
        send("src", {val("speed", 10.0f), val("depth", 5.0f)});
        return nth(count);
    };
    EXPECT_NEAR(speed(1).number("speed"), 21, 1e-5);
    // A dynamic input goes by its port, so the name of the variable does not matter. The NaN that
    // follows the 2 on p2 is expected to leave the offset at 2.
    send("p1", {val("whatever", 3.0f)});
    send("p2", {val("o", 2)});
    send("p2", {val("o", NAN)});
    EXPECT_TRUE(waitFor([&] { return cal->record(0).offset == 2; }));
    // 10 * 3 + 2 = 32 shows that both dynamic coefficients are in use.
    EXPECT_NEAR(speed(2).number("speed"), 32, 1e-5);

    EXPECT_TRUE(untilState([] { send("p1", {val("s", std::string("3"))}); }, "cal", NodeBase::WARNING,
                           "Dynamic slope must be a scalar"));
    struct Bad {
        const char* port;
        V value;
        const char* reason;
    };
    // Port 3 feeds a curve with one output, so a table needs two columns and at least two rows.
    // Port 4 feeds a 2D table, whose axis row and axis column come on top of at least two rows and
    // two columns of values, hence three of each.
    const Bad bad[] = {
        {"p3", val("t", 1.0f), "Dynamic LUT must be a table"},
        {"p3", table("t", {0, 1, 2, 1, 2, 3}, 2, 3), "Wrong table format received"},
        {"p3", table("t", {0, 1}, 1, 2), "Table must have 2 lines minimum"},
        {"p4", table("t", {0, 1, 2, 1, 2, 3}, 2, 3), "Table must have 3 lines minimum"},
        {"p4", table("t", {0, 1, 1, 2, 2, 3}, 3, 2), "Table must have 3 columns minimum"},
    };
    for (const Bad& b : bad)
        EXPECT_TRUE(untilState([&] { send(b.port, {b.value}); }, "cal", NodeBase::WARNING, b.reason)) << b.reason;
    // A whole table replaces the curve and flags the node for the web clients.
    while (LiveCurves::getAndResetChanged()) {
    }
    // The loop above emptied the list of changed nodes, so the entry found after this message can
    // come from nothing but this table.
    send("p3", {table("t", {0, 0, 10, 50, 20, 60}, 3, 2)});
    EXPECT_TRUE(waitFor([&] { return cal->record(1).lut1D_Xs.size() == 3; }));
    // The text kept with the record is written again from the received numbers, with tabs, and no
    // longer is the configured text.
    EXPECT_EQ(cal->record(1).table, "0\t0\n10\t50\n20\t60");
    EXPECT_EQ(LiveCurves::getAndResetChanged(), cal);
    // The new curve rises from 0 to 50 over 0 to 10, so depth 5 gives 25 instead of the 50 of the
    // configured one.
    EXPECT_NEAR(speed(3).number("depth_c"), 25, 1e-5);

    // Export: 19 ticks give nothing, 20 the coefficients under the output's name.
    for (int i = 0; i < 20; ++i)
        cal->onCycleTick();
    // Exported coefficients leave on output 1, wired to input 1 of "cap", which is counted apart
    // from the calibrated values. The numbers are the dynamic 3 and 2, not the configured 2 and 1.
    const Captured e = nth(1, 1);
    EXPECT_EQ(e.number("speed(slope)"), 3);
    EXPECT_EQ(e.number("speed(offset)"), 2);

    // Reset on rising edges only; anything but a Boolean is refused.
    EXPECT_TRUE(untilState([] { send("rst", {val("r", 1)}); }, "cal", NodeBase::ERROR,
                           "Only boolean are allowed at Reset input"));
    // The first true brings back the configured slope 2 and the table of two points, and marks the
    // node as changed for the web clients once more.
    send("rst", {val("r", true)});
    EXPECT_TRUE(waitFor([&] { return cal->record(0).slope == 2 && cal->record(1).lut1D_Xs.size() == 2; }));
    EXPECT_EQ(LiveCurves::getAndResetChanged(), cal);
    // The slope 5 is a marker: a second true must leave it alone. The offset is sent last, and its
    // arrival is taken as the sign that the true before it has been handled.
    send("p1", {val("s", 5.0f)});
    send("rst", {val("r", true)});
    send("p2", {val("o", 7.0f)});
    EXPECT_TRUE(waitFor([&] { return cal->record(0).offset == 7; }));
    EXPECT_EQ(cal->record(0).slope, 5) << "true after true does not reset";
    // A false is needed between two trues. After it the next true counts as an edge again and both
    // coefficients return to 2 and 1.
    send("rst", {val("r", false)});
    send("rst", {val("r", true)});
    EXPECT_TRUE(waitFor([&] { return cal->record(0).slope == 2 && cal->record(0).offset == 1; }));
}

TEST_F(CaptureDeployTest, CalibrationDashboardValues)
{
    // The speed record takes the ports 1 and 2 and the curve takes 3. The Linearization has no
    // dynamic port, so the reset is on port 4.
    const std::string settings =
        R"("dynamic":true,"webapp":true,"webappmin":"-100","webappmax":"100","webappstep":"0.5",)" +
        variables({record("Coeff/Offset", "speed", "speed", R"("coef":2,"offset":1)"),
                   record("Linearization", "x", "xl", R"("X1":0,"Y1":0,"X2":1,"Y2":2)"),
                   tableRecord("Curve Fit Linear", "depth_c", "0 0\n10 100", R"("name":"depth")")});
    ASSERT_TRUE(start(graph({tube("src", wire("cal", 0)), tube("p1", wire("cal", 1)), tube("p3", wire("cal", 3)),
                             tube("rst", wire("cal", 4)), calibNode("cal", settings), captureNode()})));
    NodeCalibration* cal = calibration("cal");
    // Dashboard values are found by the output name followed by the coefficient in brackets. The
    // pointers are asserted before use because a wrong name would give null.
    UcDataValue* slope = cal->findUcDataValue("speed(slope)");
    UcDataValue* y2 = cal->findUcDataValue("xl(Y2)");
    UcDataValue* lut = cal->findUcDataValue("depth_c(1D-LUT)");
    ASSERT_TRUE(slope && y2 && lut && cal->findUcDataValue("speed(offset)"));
    EXPECT_EQ(lut->asFloatTableString(), "[[0,0],[10,100]]");
    // A dynamic slope goes through the dashboard value (its step applies) and
    // reaches the coefficient at the next refresh.
    send("p1", {val("s", 3.2f)});
    // The step of 0.5 turns the 3.2 into 3.0. This happens in the dashboard value, before the
    // coefficient is touched.
    EXPECT_TRUE(waitFor([&] { return slope->asFloat() == 3.0f; }));
    // The record still has the configured slope, because the transfer is done by the refresh and
    // not by the message.
    EXPECT_EQ(cal->record(0).slope, 2);
    refresh(cal);
    EXPECT_EQ(cal->record(0).slope, 3);
    y2->setVal(4.0f);
    // The dashboard sends a whole table as JSON rows. The point count may change, here from two to
    // three.
    lut->setVal(std::string("[[0,0],[10,10],[20,40]]"));
    refresh(cal);
    EXPECT_EQ(cal->record(1).Y2, 4);
    EXPECT_EQ(cal->record(2).lut1D_Xs.size(), 3u);
    send("src", {val("speed", 10.0f), val("x", 1.0f), val("depth", 15.0f)});
    const Captured m = nth(1);
    // After the refresh speed is 10 * 3 + 1 = 31, xl is 1 * 4 = 4, and depth 15 lies halfway
    // between (10,10) and (20,40), which gives 25.
    EXPECT_NEAR(m.number("speed"), 31, 1e-5);
    EXPECT_NEAR(m.number("xl"), 4, 1e-5);
    EXPECT_NEAR(m.number("depth_c"), 25, 1e-5);
    // A dynamic table goes to the dashboard too; a reset restores both.
    send("p3", {table("t", {0, 1, 5, 2}, 2, 2)});
    // No refresh is played here, so the check is on the dashboard value and the record keeps its
    // former curve.
    EXPECT_TRUE(waitFor([&] { return lut->asFloatTableString() == "[[0,1],[5,2]]"; }));
    send("rst", {val("r", true)});
    EXPECT_TRUE(waitFor([&] { return lut->asFloatTableString() == "[[0,0],[10,100]]"; }));
    EXPECT_TRUE(waitFor([&] { return slope->asFloat() == 2.0f; }));
    // The reset has changed the dashboard values; this refresh carries the restored table of two
    // points into the record.
    refresh(cal);
    EXPECT_EQ(cal->record(2).lut1D_Xs.size(), 2u);
}

TEST_F(CaptureDeployTest, CalibrationCurvesDocument)
{
    std::string points51;
    // 51 points on a square curve, more than the nine samples drawn for the short curves below.
    for (int i = 0; i < 51; ++i)
        points51 += std::to_string(i) + " " + std::to_string(i * i) + "\n";
    const std::string settings =
        variables({tableRecord("Curve Fit Linear", "d", "0 0 1\n1 10 2\n2 20 4\n", R"("nboutlut":2,"out2":"d2")"),
                   tableRecord("Curve Fit Linear", "big", points51, R"("name":"w")"),
                   tableRecord("2D-LUT Linear", "z", "0 10 20\n1 5 6\n2 7 8", R"("name":"a","namesnd":"b")"),
                   record("Coeff/Offset", "s", "s")});
    // The nodes differ in what can be drawn: "cal" has tables in its records, "all" has one table
    // for every input, and "none" has a plain slope and so stays out of the registry.
    ASSERT_TRUE(start(graph({calibNode("cal", settings, false),
                             calibNode("all", R"("applyall":true,"alltype":"1D-LUT_Spline","alltable":"0 0\n1 1\n2 0")",
                                       false),
                             calibNode("none", variables({record("Coeff/Offset", "s", "s")}), false)})));
    EXPECT_TRUE(LiveCurves::isNodeRegistered(node("cal")));
    EXPECT_TRUE(LiveCurves::isNodeRegistered(node("all")));
    EXPECT_FALSE(LiveCurves::isNodeRegistered(node("none")));
    const Json::Value doc = calibration("cal")->curvesToJson();
    EXPECT_EQ(doc["A_nodeName"].asString(), "cal");
    const Json::Value& graphs = doc["B_graphs"];
    // Four records give three graphs, as the Coeff/Offset record has no curve.
    ASSERT_EQ(graphs.size(), 3u);
    // A curve graph is named after its input and holds one curve per output, here "d" and "d2"
    // from the two Y columns.
    EXPECT_EQ(graphs[0]["A_graphName"].asString(), "x");
    EXPECT_EQ(graphs[0]["B_type"].asInt(), 0);
    EXPECT_EQ(graphs[0]["C_X_label"].asString(), "x");
    EXPECT_EQ(graphs[0]["D_Y_label"].asString(), "");
    ASSERT_EQ(graphs[0]["E_curves"].size(), 2u);
    EXPECT_EQ(graphs[0]["E_curves"][0]["A_curveName"].asString(), "d");
    EXPECT_EQ(graphs[0]["E_curves"][1]["A_curveName"].asString(), "d2");
    // A short table is sampled at nine evenly spaced points: 0 to 2 in steps of 0.25, so the
    // second is 0.25 * 10 = 2.5. This is what makes a spline look curved.
    EXPECT_EQ(graphs[0]["E_curves"][0]["B_points"].asString(),
              "[[0,0],[0.25,2.5],[0.5,5],[0.75,7.5],[1,10],[1.25,12.5],[1.5,15],[1.75,17.5],[2,20]]");
    EXPECT_EQ(parseJson(graphs[0]["E_curves"][1]["B_points"].asString()).size(), 9u);
    const Json::Value big = parseJson(graphs[1]["E_curves"][0]["B_points"].asString());
    // With 51 points the curve keeps them all and is not thinned to nine; the last is still (50,
    // 2500).
    ASSERT_EQ(big.size(), 51u);
    EXPECT_EQ(big[50][0].asFloat(), 50);
    EXPECT_EQ(big[50][1].asFloat(), 2500);
    // A 2D table is named after its output and gives one curve for each Y value, named by that
    // value. Its points are the table's own, without sampling: the column for 20 is 6 at x = 1 and
    // 8 at x = 2.
    EXPECT_EQ(graphs[2]["A_graphName"].asString(), "z");
    EXPECT_EQ(graphs[2]["C_X_label"].asString(), "a");
    EXPECT_EQ(graphs[2]["D_Y_label"].asString(), "z");
    EXPECT_EQ(graphs[2]["E_curves"][0]["A_curveName"].asString(), "10.000000");
    EXPECT_EQ(graphs[2]["E_curves"][1]["B_points"].asString(), "[[1,6],[2,8]]");
    const Json::Value all = calibration("all")->curvesToJson()["B_graphs"];
    ASSERT_EQ(all.size(), 1u);
    // Apply-all has no input or output name of its own, so the graph takes the name of the node
    // and the curve name is empty.
    EXPECT_EQ(all[0]["A_graphName"].asString(), "all");
    EXPECT_EQ(all[0]["E_curves"][0]["A_curveName"].asString(), "");
    const Json::Value spline = parseJson(all[0]["E_curves"][0]["B_points"].asString());
    ASSERT_EQ(spline.size(), 9u);
    // Sample 2 of the range 0 to 2 is at 0.5, where the spline through 0, 1, 0 gives 0.6875; a
    // straight line would give 0.5.
    EXPECT_EQ(spline[2][0].asFloat(), 0.5f);
    EXPECT_EQ(spline[2][1].asFloat(), 0.6875f);
    EXPECT_EQ(spline[8][0].asFloat(), 2.0f);

    // Undeployed nodes leave the registry and its changed list.
    LiveCurves::notifyChanged(node("cal"));
    // "cal" was put in the changed list just before, so undeploying has an entry to remove. A
    // pointer left there would outlive its node.
    finish();
    EXPECT_EQ(LiveCurves::getCurvesJson(), Json::Value(Json::arrayValue));
    EXPECT_EQ(LiveCurves::getAndResetChanged(), nullptr);
}

namespace {

// The NONE conversions against Python's datetime, in the time zone of the parameter.
class CalibrationNone : public CaptureDeployTest, public ::testing::WithParamInterface<const char*>
{
protected:
    void SetUp() override
    {
        // The zone is set before the base class sets up, and tzset() makes the C library read it,
        // so what the fixture starts already runs in it.
        setenv("TZ", GetParam(), 1);
        tzset();
        CaptureDeployTest::SetUp();
    }
};

} // namespace

TEST_P(CalibrationNone, ConversionsMatchPythonDatetime)
{
    // The records are named by what goes in and the unit asks for what comes out. "clock" is read
    // three times to turn one time text into seconds, minutes and milliseconds. The record "bad"
    // gets no value in the first message and serves the error cases at the end.
    const std::string settings = variables({
        record("None", "tm", "time_min", R"("unit":34)"),
        record("None", "ts", "time_s", R"("unit":34)"),
        record("None", "th", "time_h", R"("unit":34)"),
        record("None", "tms", "time_ms", R"("unit":34)"),
        record("None", "day", "date", R"("unit":35)"),
        record("None", "dayf", "date_f", R"("unit":35)"),
        record("None", "text", "days", R"("unit":0)"),
        record("None", "clock", "secs", R"("unit":0)"),
        record("None", "clock", "mins", R"("unit":32)"),
        record("None", "clock", "ms", R"("unit":64)"),
        record("None", "bits", "bits", R"("unit":68)"),
        record("None", "ang", "ang", R"("unit":15)"),
        record("None", "keep", "keep", R"("unit":-1)"),
        record("None", "bad", "bad", R"("unit":0)"),
    });
    ASSERT_TRUE(start(graph({tube("src", wire("cal", 0)), calibNode("cal", settings), captureNode()})));
    // 601 hours are 2163600000 ms, more than the 2147483647 that a signed 32-bit integer holds.
    // -1500 ms lies before midnight of day 0, so the time of day must be counted back from the
    // day's end.
    send("src", {val("tm", 90, PhysicalUnit::MINUTES), val("ts", 1700000000, PhysicalUnit::SECONDS),
                 val("th", 601, PhysicalUnit::HOURS), val("tms", -1500.0f, PhysicalUnit::MILLISECONDS),
                 val("day", 1), val("dayf", 19782.5f), val("text", std::string("2024-03-01"), PhysicalUnit::DATE),
                 val("clock", std::string("12:34:56.789"), PhysicalUnit::TIME), val("bits", 5.5f),
                 val("ang", 350.0f), val("keep", true)});
    const Captured m = nth(1);
    // The oracle takes times in milliseconds and dates in days since 1970-01-01, so the inputs are
    // converted by hand here: 90 minutes are 5400000 ms.
    const auto want = testsupport::pythonOracle(
        CORVANE_SOURCE_DIR "/tests/common/nodes/calibration/calib_oracle.py",
        {"time 5400000", "time 1700000000000", "time 2163600000", "time -1500", "date 1", "date 19783",
         "days 2024-03-01"});
    ASSERT_EQ(want.size(), 7u);
    EXPECT_EQ(m.texts.at("time_min"), "01:30:00.000");
    EXPECT_EQ(m.texts.at("time_min"), want[0][0]);
    // The same text is expected in each time zone, so a moment in seconds is shown in UTC and not
    // in local time.
    EXPECT_EQ(m.texts.at("time_s"), "22:13:20.000");
    EXPECT_EQ(m.texts.at("time_s"), want[1][0]);
    EXPECT_EQ(m.texts.at("time_h"), want[2][0]) << "hours past 596 overflow 32 bits";
    EXPECT_EQ(m.texts.at("time_ms"), want[3][0]);
    EXPECT_EQ(m.units.at("time_ms"), PhysicalUnit::TIME);
    EXPECT_EQ(m.texts.at("date"), "1970-01-02");
    EXPECT_EQ(m.texts.at("date"), want[4][0]);
    EXPECT_EQ(m.texts.at("date_f"), want[5][0]) << "rounded half away from zero";
    // The way back: the text 2024-03-01 gives the day number 19783, as an integer and independent
    // of the time zone.
    EXPECT_EQ(m.number("days"), 19783);
    EXPECT_EQ(std::to_string(int(m.number("days"))), want[6][0]);
    EXPECT_EQ(m.types.at("days"), DataValue::Integer);
    // The fraction .789 is dropped, not rounded: 45296 and not 45297. The minutes drop their 56
    // seconds in the same way, while milliseconds keep the whole value.
    EXPECT_EQ(m.number("secs"), 12 * 3600 + 34 * 60 + 56);
    EXPECT_EQ(m.number("mins"), 12 * 60 + 34);
    EXPECT_EQ(m.number("ms"), 45296789);
    // 5.5 becomes 6, so this unit rounds where the seconds above cut off.
    EXPECT_EQ(m.number("bits"), 6);
    EXPECT_EQ(m.types.at("bits"), DataValue::Integer);
    // 350 degrees wrap to -10 in the range of plus or minus 180.
    EXPECT_EQ(m.number("ang"), -10);
    // With unit -1 a Boolean passes as it is and is not turned into a number.
    EXPECT_EQ(m.types.at("keep"), DataValue::Boolean);

    // Texts that are no date or time: a WARNING and no output.
    EXPECT_TRUE(untilState([] { send("src", {val("bad", std::string("2024-02-30"), PhysicalUnit::DATE)}); }, "cal",
                           NodeBase::WARNING, "Variable 'bad' is not a date (YYYY-MM-DD)"));
    EXPECT_TRUE(untilState([] { send("src", {val("bad", std::string("12:xx:00"), PhysicalUnit::TIME)}); }, "cal",
                           NodeBase::WARNING, "Variable 'bad' is not a time (H:M:S.ms)"));
    // Whether the node sent a message without "bad" or none, the newest capture must not contain
    // it. At least one capture exists because nth(1) was waited for above.
    EXPECT_FALSE(capture()->captured().back().has("bad"));
}

// UTC has no offset, Paris has summer time and Tokyo is nine hours ahead all year, so a conversion
// that used local time would differ between the runs.
INSTANTIATE_TEST_SUITE_P(TimeZones, CalibrationNone, ::testing::Values("UTC", "Europe/Paris", "Asia/Tokyo"));

TEST_F(CaptureDeployTest, CalibrationDateRoundTripThroughTwoNodes)
{
    // Midnight in Paris is still the day before in UTC, so a conversion through local time in one
    // direction would be a day off.
    setenv("TZ", "Europe/Paris", 1);
    tzset();
    // "todays" turns the date text into a day number and "back" turns the number into a text
    // again. They are written out here because calibNode() wires its outputs to "cap", while the
    // first node must feed the second.
    ASSERT_TRUE(start(graph({tube("src", wire("todays", 0)),
                             R"({"id":"todays","type":"calibration","name":"todays",)" +
                                 variables({record("None", "d", "n", R"("unit":0)")}) +
                                 R"(,"wires":[[)" + wire("back", 0) + "]]}",
                             R"({"id":"back","type":"calibration","name":"back",)" +
                                 variables({record("None", "n", "text", R"("unit":35)")}) +
                                 R"(,"wires":[[)" + wire("cap", 0) + "]]}",
                             captureNode()})));
    // The days include a leap day, day 0 and a day before 1970: 1969-07-20 is day -165, so
    // negative numbers must survive both conversions.
    for (const char* day : {"2024-03-01", "1970-01-01", "2000-02-29", "1969-07-20"}) {
        // The count is read before sending, so the message waited for belongs to this day and not
        // to the one before.
        const size_t count = capture()->count();
        send("src", {val("d", std::string(day), PhysicalUnit::DATE)});
        EXPECT_EQ(nth(count + 1).texts.at("text"), day);
    }
}
