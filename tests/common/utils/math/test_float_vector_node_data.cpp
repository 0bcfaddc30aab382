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
