#pragma once
// A decoded value checked against a python3 oracle's [kind, value, unit].

#include "nodes/NodeDataValue.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <string>

namespace inertialtest {

// `got` against the oracle's [kind, value, unit] (the unit is checked by the
// caller, which knows where units are kept): its type and value.
inline void expectOracleValue(const NodeDataValue& got, const Json::Value& v)
{
    const std::string kind = v[0].asString();
    if (kind == "b") {
        ASSERT_EQ(got.type(), DataValue::Boolean);
        EXPECT_EQ(got.asBoolean(), v[1].asBool());
    } else if (kind == "i") {
        ASSERT_EQ(got.type(), DataValue::Integer);
        EXPECT_EQ(got.asInteger(), v[1].asInt());
    } else if (kind == "f") {
        ASSERT_EQ(got.type(), DataValue::Float);
        EXPECT_FLOAT_EQ(got.asFloat(), float(v[1].asDouble()));
    } else if (kind == "nan") {
        ASSERT_EQ(got.type(), DataValue::Float);
        EXPECT_TRUE(std::isnan(got.asFloat()));
    } else if (kind == "d") {
        ASSERT_EQ(got.type(), DataValue::Double);
        EXPECT_DOUBLE_EQ(got.asDouble(), v[1].asDouble());
    } else {
        ASSERT_EQ(got.type(), DataValue::String);
        EXPECT_EQ(got.asString(), v[1].asString());
    }
}

} // namespace inertialtest
