#include "nodes/NodeData.h"
#include "nodes/NodeDataValue.h"
#include "utils/math/FloatVector.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

// Values are walked in the message's own order, one element each.
TEST(FloatVector, MessageToVectorAndBack)
{
    NodeData group;
    group.setGroup("fv");
    group["f"] = 1.5f;
    group["i"] = int32_t(7);
    group["s"] = "text";
    group["g"] = -2.25f;

    std::vector<std::string> order;
    for (const auto& kv : group)
        order.push_back(kv.first);
    ASSERT_EQ(order.size(), 4u);

    const std::map<std::string, float> asVector = {{"f", 1.5f}, {"i", 7.0f}, {"s", 0.0f}, {"g", -2.25f}};
    FloatVector v(4, 99.0f);
    vectorize(&group, &v);
    for (size_t k = 0; k < 4; ++k)
        EXPECT_EQ(v[k], asVector.at(order[k])) << order[k];

    // A shorter vector fills only its places; a longer one keeps its tail.
    FloatVector shortV(2, 99.0f), longV(6, 99.0f);
    vectorize(&group, &shortV);
    vectorize(&group, &longV);
    EXPECT_EQ(shortV[1], asVector.at(order[1]));
    EXPECT_EQ(longV[4], 99.0f);
    EXPECT_EQ(longV[5], 99.0f);

    FloatVector out;
    for (const std::string& name : order)
        out.push_back(name == "i" ? 12.0f : 10.0f + float(out.size()));
    updateNodeData(&group, &out);
    for (size_t k = 0; k < 4; ++k) {
        const NodeDataValue& value = group.get(order[k]);
        if (order[k] == "s")
            EXPECT_EQ(value.asString(), "text"); // skipped, but used its element
        else
            EXPECT_FLOAT_EQ(value.asFloat(), out[k]) << order[k];
    }

    vectorize(nullptr, &v);
    updateNodeData(&group, nullptr);
}

// By name: the message's order does not matter; missing names read as the
// value given for them and are not written.
TEST(FloatVector, ByName)
{
    NodeData msg;
    msg["b"] = int32_t(4);
    msg["s"] = "text";
    msg["a"] = 1.5f;
    const std::vector<std::string> all = valueNames(&msg);
    EXPECT_EQ(all.size(), 3u);

    const std::vector<std::string> names = {"a", "missing", "b", "s"};
    FloatVector v;
    vectorize(&msg, names, &v, -1.0f);
    EXPECT_EQ(v, (FloatVector{1.5f, -1.0f, 4.0f, 0.0f}));

    NodeData out;
    out["a"] = 0.0f;
    out["b"] = int32_t(0);
    out["s"] = "kept";
    const FloatVector results = {2.5f, 9.0f, 3.0f, 7.0f};
    updateNodeData(&out, names, &results);
    EXPECT_EQ(out.get("a").asFloat(), 2.5f);
    EXPECT_EQ(out.get("b").asFloat(), 3.0f);
    EXPECT_TRUE(out.get("b").isFloat());
    EXPECT_EQ(out.get("s").asString(), "kept");
    EXPECT_FALSE(out.has("missing"));
}
