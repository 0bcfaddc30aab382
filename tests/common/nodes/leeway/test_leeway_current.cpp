// The deprecated "leeway" and "current" deployed from a topology: they stay
// in their notice and still compute.
#include "../wind/WindTestEnv.h"

using namespace deploytest;
using namespace windtest;

namespace {

// The state reason the table below expects of both node types, whatever source or settings a row
// gives.
const char* const NOTICE = "DEPRECATED, replaced by LeeCurTools";
// Stands in a row for an output without a usable number, such as Course when no heading came. NaN
// is unequal even to itself, so a plain == can't check it.
const float NaN = NAN;

// A row of a node frozen in its notice: what it sends.
struct Sends {
    const char* what;
    const char* type;
    // A piece of JSON without its braces. It starts with one of the name lists below, so whatever
    // is added to it has to begin with a comma.
    std::string settings;
    std::vector<Step> steps;
    // Whether the last step makes the node send. It is false where an input is missing or the
    // chosen source is not built, and the outputs are still checked then.
    bool lastSent;
    std::vector<Expected> outputs;
};

// The left side is the node's setting, the right side the name of the value in the messages, so
// num("hdg", 10) arrives as Heading and num("raw", 6) as the measured Leeway.
const std::string LEEWAY_NAMES = R"("Heel":"heel","Heading":"hdg","BoatSpeed":"bsp","TransverseSpeed":"tra",
    "COG":"cog","SOG":"sog","TideSet":"set","TideRate":"rate","Leeway":"raw")";
const std::string CURRENT_NAMES = R"("Leeway":"lw","Course":"crs","BoatSpeed":"bsp","COG":"cog","SOG":"sog",
    "TideSet":"set","TideRate":"rate")";

} // namespace

TEST_F(WindStages, DeprecatedLeewayAndCurrentStillCompute)
{
    // In the leeway rows the message on input 0 starts a computation, so it comes after the steps
    // that fill the other inputs.
    const Step heading10{0, {num("hdg", 10), num("heel", 10)}};
    const Step rawSix{4, {num("raw", 6)}};
    const std::string measured = LEEWAY_NAMES + R"(,"Source":"1D Sensor")";
    // The expected numbers are worked out by hand. Hull shape is factor * heel / speed squared, 8
    // * 10 / 16 = 5, with speeds below 1 counted as 1, so 2 * 10 / 1 = 20. The offset row gives
    // 175 + 10 = 185, which wraps to -175. Damping 0.1 moves the filter by 1 / (1 + 50 * 0.1), a
    // sixth, per heading: 6 gives 1, then 1 + 5 / 6 = 11 / 6. Course takes the undamped leeway, 10
    // + 6 = 16.
    const Sends table[] = {
        {"hull shape below 1 kn", "leeway", LEEWAY_NAMES + R"(,"HullShapeFactor":"2","Maximum":"30")",
         {{1, {num("bsp", 0.5f)}}, heading10}, true, {{"Leeway", 20, 1e-5f}, {"Course", 30, 1e-5f}}},
        {"hull shape", "leeway", LEEWAY_NAMES + R"(,"HullShapeFactor":"8","Maximum":"30")",
         {{1, {num("bsp", 4)}}, heading10}, true, {{"Leeway", 5, 1e-5f}}},
        {"hull shape without boat speed", "leeway", LEEWAY_NAMES + R"(,"HullShapeFactor":"2")", {heading10}, false,
         {{"Leeway", 0, 0}, {"Course", NaN, 0}}},
        {"a negative maximum is its size", "leeway", measured + R"(,"Maximum":"-8")",
         {{4, {num("raw", -12)}}, heading10}, true, {{"Leeway", -8, 0}}},
        {"no maximum: no limit", "leeway", measured, {{4, {num("raw", 25)}}, heading10}, true,
         {{"Leeway", 25, 0}, {"Course", 35, 1e-5f}}},
        {"a maximum of 0 is kept", "leeway", measured + R"(,"Maximum":"0")", {rawSix, heading10}, true,
         {{"Leeway", 0, 0}}},
        {"offset wraps", "leeway", measured + R"(,"Offset":"10")", {{4, {num("raw", 175)}}, heading10}, true,
         {{"Leeway", -175, 1e-4f}}},
        {"damping one sixth", "leeway", measured + R"(,"Damping":"0.1")", {rawSix, heading10, heading10}, true,
         {{"Leeway", 11.0f / 6, 1e-5f}, {"Course", 16, 1e-5f}}},
        {"damping bounded", "leeway", measured + R"(,"Damping":"1e9")", {rawSix, heading10}, true,
         {{"Leeway", 6.0f / 5001, 1e-6f}}},
        // A leeway beyond any angle is shown as NaN but kept out of the filter.
        {"damping past an infinite leeway", "leeway", measured + R"(,"Damping":"0.1")",
         {{4, {num("raw", INFINITY)}}, heading10, rawSix, heading10}, true, {{"Leeway", 1, 1e-6f}}},
        {"an infinite leeway", "leeway", measured + R"(,"Damping":"0.1")", {{4, {num("raw", INFINITY)}}, heading10},
         true, {{"Leeway", NaN, 0}}},
        {"damping nan", "leeway", measured + R"(,"Damping":"nan")", {rawSix, heading10}, true, {{"Leeway", 6, 0}}},
        // The course through the water is the heading plus the leeway.
        {"ground track", "leeway", LEEWAY_NAMES + R"(,"Source":"No Current","Maximum":"30")",
         {{2, {num("cog", 14)}}, heading10}, true, {{"Leeway", 4, 1e-5f}, {"Course", 14, 1e-5f}}},
        {"ground track without COG", "leeway", LEEWAY_NAMES + R"(,"Source":"No Current")", {heading10}, false,
         {{"Course", NaN, 0}}},
        {"two-axis sensor", "leeway", LEEWAY_NAMES + R"(,"Source":"2D Sensor")",
         {{1, {num("bsp", 6), num("tra", 1)}}, heading10}, true, {{"Leeway", 9.4623222f, 1e-4f}}},
        {"factor nan reads 0", "leeway", LEEWAY_NAMES + R"(,"HullShapeFactor":"nan")",
         {{1, {num("bsp", 3)}}, heading10}, true, {{"Leeway", 0, 0}, {"Course", 10, 0}}},
        {"heading missing", "leeway", measured, {rawSix, {0, {num("heel", 1)}}}, false, {{"Course", NaN, 0}}},
        {"look-up table not built", "leeway", LEEWAY_NAMES + R"(,"Source":"LUT 2D")",
         {{1, {num("bsp", 3)}}, heading10}, false, {{"Course", NaN, 0}}},
        {"current source not built", "leeway", LEEWAY_NAMES + R"(,"Source":"Current")",
         {{3, {num("set", 1), num("rate", 1)}}, heading10}, false, {{"Course", NaN, 0}}},

        {"manual", "current", CURRENT_NAMES + R"(,"Source":"Manual","ManTideSet":"-90","ManTideRate":"1.5")",
         {{0, {num("lw", 1)}}}, true, {{"TideSet", 270, 0}, {"TideRate", 1.5f, 0}}},
        {"manual rate inf reads 0", "current", CURRENT_NAMES + R"(,"Source":"Manual","ManTideRate":"inf")",
         {{0, {num("lw", 1)}}}, true, {{"TideRate", 0, 0}}},
        {"no current", "current", CURRENT_NAMES, {{0, {num("lw", 1)}}}, true, {{"TideSet", 0, 0}, {"TideRate", 0, 0}}},
        {"grib ignores input 0", "current", CURRENT_NAMES + R"(,"Source":"Grib")", {{0, {num("lw", 1)}}}, false,
         {{"TideSet", 0, 0}}},
        {"grib", "current", CURRENT_NAMES + R"(,"Source":"Grib")", {{3, {num("set", 400), num("rate", 2)}}}, true,
         {{"TideSet", 40, 1e-4f}, {"TideRate", 2, 0}}},
        {"grib rate missing", "current", CURRENT_NAMES + R"(,"Source":"Grib")", {{3, {num("set", 10)}}}, false,
         {{"TideSet", 0, 0}}},
        {"measured not built", "current", CURRENT_NAMES + R"(,"Source":"Measured")",
         {{1, {num("bsp", 5)}}, {2, {num("cog", 1), num("sog", 5)}}, {0, {num("lw", 1), num("crs", 2)}}}, false,
         {{"TideSet", 0, 0}}},
    };
    // Frozen in the notice whatever state they ask for.
    std::vector<Row> rows;
    // Only the steps, the outputs and the last send differ between rows. WARNING and the notice
    // are the same for each, also where the source is not built and nothing is sent.
    for (const Sends& s : table)
        rows.push_back({s.what, s.type, s.settings, s.steps, NodeBase::WARNING, NOTICE, s.lastSent, s.outputs, true});
    // The log checks below rely on the rows run here, so they have to stay after it.
    run(rows, 5);
    // Settings the node could not use are logged by name.
    EXPECT_TRUE(logged("\"Damping\" is not a finite number")) << log();
    // Comes from the row with 1e9. The limit of 100 gives its divisor, 1 + 50 * 100 = 5001.
    EXPECT_TRUE(logged("\"Damping\" above 100, limited to it")) << log();
    // Comes from the row with the rate "inf", which then sends a TideRate of 0.
    EXPECT_TRUE(logged("\"ManTideRate\" is not a finite number")) << log();
}
