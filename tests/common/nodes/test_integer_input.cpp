// Integers read from message values: the conversion of the mode, flag and
// button inputs.
#include "nodes/IntegerInput.h"
#include "nodes/NodeData.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <limits>

using IntegerInput::Result;

// Rounding is to the nearest integer with halves away from zero, so 0.5 gives 1 and -2.5 gives -3.
// The case 0.49999997 catches an implementation that adds 0.5 in float and truncates, as that sum
// rounds up to 1.0.
TEST(IntegerInput, ConversionTable)
{
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        std::function<void(NodeDataValue&)> set; // null: the variable is absent
        Result result;
        int value; // when Value; otherwise `out` keeps 77
    };
    // The range is judged after rounding: 2147483647.4 rounds to INT_MAX and is accepted, while
    // 2147483647.5 rounds to 2147483648, which no longer fits an int. An absent variable and NaN
    // both count as a valid 0, unlike the infinities.
    const Case cases[] = {
        {"true", [](NodeDataValue& v) { v = true; }, Result::Value, 1},
        {"false", [](NodeDataValue& v) { v = false; }, Result::Value, 0},
        {"integer 2", [](NodeDataValue& v) { v = 2; }, Result::Value, 2},
        {"integer -1", [](NodeDataValue& v) { v = -1; }, Result::Value, -1},
        {"float 0.5", [](NodeDataValue& v) { v = 0.5f; }, Result::Value, 1},
        {"float -0.4", [](NodeDataValue& v) { v = -0.4f; }, Result::Value, 0},
        {"float -0.6", [](NodeDataValue& v) { v = -0.6f; }, Result::Value, -1},
        {"float -2.5", [](NodeDataValue& v) { v = -2.5f; }, Result::Value, -3},
        {"float 0.49999997", [](NodeDataValue& v) { v = 0.49999997f; }, Result::Value, 0},
        {"absent", nullptr, Result::Value, 0},
        {"float NaN", [](NodeDataValue& v) { v = NAN; }, Result::Value, 0},
        {"float inf", [inf](NodeDataValue& v) { v = inf; }, Result::Invalid, 77},
        {"float -inf", [inf](NodeDataValue& v) { v = -inf; }, Result::Invalid, 77},
        {"float 3e9", [](NodeDataValue& v) { v = 3e9f; }, Result::Invalid, 77},
        {"float -3e9", [](NodeDataValue& v) { v = -3e9f; }, Result::Invalid, 77},
        {"double 2147483647.4", [](NodeDataValue& v) { v.setDouble(2147483647.4); }, Result::Value, INT_MAX},
        {"double 2147483647.5", [](NodeDataValue& v) { v.setDouble(2147483647.5); }, Result::Invalid, 77},
        {"double -2147483648.4", [](NodeDataValue& v) { v.setDouble(-2147483648.4); }, Result::Value, INT_MIN},
        {"string", [](NodeDataValue& v) { v = "1"; }, Result::NotNumber, 77},
        {"opaque", [](NodeDataValue& v) { v.setOpaque("\x01", 1); }, Result::NotNumber, 77},
    };
    for (const Case& c : cases) {
        // A fresh message per case keeps values from leaking between cases. The unrelated entry
        // makes sure that "absent" means a missing variable, not an empty message.
        NodeData msg;
        msg["other"] = 1;
        if (c.set)
            c.set(msg["button"]);
        // No conversion in the table yields 77, so finding it afterwards proves that a failed read
        // left the output alone.
        int out = 77;
        EXPECT_EQ(IntegerInput::read(msg, "button", out), c.result) << c.what;
        EXPECT_EQ(out, c.value) << c.what;
    }
}
