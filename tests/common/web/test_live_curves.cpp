// The live-curves registry: declarations, the changed list, curve JSON.
#include "tests/common/nodes/DeployTestEnv.h"
#include "web/LiveCurves.h"

#include <gtest/gtest.h>

using deploytest::node;
using LiveCurvesTest = deploytest::DeployTest;

TEST_F(LiveCurvesTest, LiveCurvesRegistryAndChangedList)
{
    LiveCurves::create();
    ASSERT_TRUE(deploy(R"([{"id":"a","type":"tube","name":"a"},{"id":"b","type":"tube","name":"b"}])"));
    NodeBase* a = node("a");
    NodeBase* b = node("b");

    // Without any registered node the answer is an empty array, not null, and the changed list
    // answers nullptr.
    EXPECT_EQ(LiveCurves::getCurvesJson(), Json::Value(Json::arrayValue));
    EXPECT_EQ(LiveCurves::getAndResetChanged(), nullptr);

    LiveCurves::notifyChanged(a);
    EXPECT_FALSE(LiveCurves::isNodeRegistered(a)) << "a change alone does not register";
    EXPECT_EQ(LiveCurves::getCurvesJson(a), Json::Value(Json::arrayValue));

    LiveCurves::declareLiveCurves(a);
    EXPECT_TRUE(LiveCurves::isNodeRegistered(a));
    EXPECT_FALSE(LiveCurves::isNodeRegistered(b));
    Json::Value one = LiveCurves::getCurvesJson(a);
    // A registered node takes one entry even when its rendering is null, so the size counts
    // declared nodes and not curves.
    ASSERT_EQ(one.size(), 1u);
    EXPECT_TRUE(one[0].isNull()) << "the base rendering is null";
    EXPECT_EQ(LiveCurves::getCurvesJson().size(), 1u);

    // Drained last in, first out; a node marked twice is one entry.
    LiveCurves::notifyChanged(b);
    // "a" has been waiting since the first notifyChanged(), so this call neither adds it again nor
    // moves it. The list is a, b and is drained as b, a and then nullptr.
    LiveCurves::notifyChanged(a);
    EXPECT_EQ(LiveCurves::getAndResetChanged(), b);
    EXPECT_EQ(LiveCurves::getAndResetChanged(), a);
    EXPECT_EQ(LiveCurves::getAndResetChanged(), nullptr);
    LiveCurves::destroy();
}
