// The iDataNet datagram text: header, "@name;value" per value in the
// message's order, fixed-point floats by name, the terminating zero byte.

#include "nodes/NodeData.h"
#include "nodes/idatanet/IDataNetFormat.h"

#include "../NodeTestEnv.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <sstream>

namespace {

// The "@name;value" pieces expected in the message's own value order.
std::string expectedBody(const NodeData& msg, const std::map<std::string, std::string>& texts)
{
    std::string s;
    // A value without an expected text makes at() throw, which fails the test instead of skipping
    // the value.
    for (const auto& e : msg)
        s += "@" + e.first + ";" + texts.at(e.first);
    return s;
}

} // namespace

TEST(IDataNetFormat, FloatsUseTheirDecimalsOtherTypesTheirText)
{
    NodeData msg;
    // The nearest float lies slightly above 12.345, so two decimals give "12.35" while one decimal
    // gives "12.3".
    msg["AWS"] = 12.345f;
    msg["MODE"] = int32_t(3);
    msg["ON"] = true;
    msg["TAG"] = std::string("port");
    msg["TWA"] = -3.0f;

    // The rows go from no setting (one decimal) to a general "decimals" and then to entries by
    // name, which win over it. In the last row AWS takes the general 3, TWA its own 0, and MODE
    // stays "3" because decimals do not touch an integer.
    struct Case {
        const char* settings;
        std::map<std::string, std::string> texts;
    } cases[] = {
        {R"({})", {{"AWS", "12.3"}, {"MODE", "3"}, {"ON", "true"}, {"TAG", "port"}, {"TWA", "-3.0"}}},
        {R"({"decimals":"0"})", {{"AWS", "12"}, {"MODE", "3"}, {"ON", "true"}, {"TAG", "port"}, {"TWA", "-3"}}},
        {R"({"variables":[{"name":"AWS","decimals":"2"}]})",
         {{"AWS", "12.35"}, {"MODE", "3"}, {"ON", "true"}, {"TAG", "port"}, {"TWA", "-3.0"}}},
        {R"({"decimals":"3","variables":[{"name":"TWA","decimals":"0"},{"name":"MODE","decimals":"4"}]})",
         {{"AWS", "12.345"}, {"MODE", "3"}, {"ON", "true"}, {"TAG", "port"}, {"TWA", "-3"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        IDataNetFormat f;
        std::string dup;
        f.configure(nodetest::parse(c.settings), dup);
        EXPECT_TRUE(dup.empty());
        std::string d = f.build(msg);
        // The zero byte is part of the datagram, so it is added as a counted string; a plain
        // literal would end before it.
        EXPECT_EQ(d, "iDataNet" + expectedBody(msg, c.texts) + std::string(1, '\0'));
    }
}

TEST(IDataNetFormat, EmptyMessageAndRepeatedNames)
{
    IDataNetFormat f;
    std::string dup;
    // Of two entries for AWS the first one counts, giving 2 and not 4, and the name is reported
    // through dup. BSP has no "decimals" and falls back to the default.
    f.configure(nodetest::parse(R"({"variables":[{"name":"AWS","decimals":"2"},{"name":"AWS","decimals":"4"},
                                             {"name":"BSP"}]})"),
                dup);
    EXPECT_EQ(dup, "AWS");
    EXPECT_EQ(f.decimalsFor("AWS"), 2);
    EXPECT_EQ(f.decimalsFor("BSP"), IDataNetFormat::DEFAULT_DECIMALS);
    NodeData empty;
    EXPECT_EQ(f.build(empty), std::string("iDataNet\0", 9));
}
