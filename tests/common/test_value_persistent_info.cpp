/*
 * Checks how display settings of a value travel between JSON and ValuePersistentInfo, and which of
 * them survive an update, an assignment and a reset. JSON goes in through parseJson and comes back
 * through toJson(), compared as text or member by member. Extrema are written to JSON when set but
 * not read from it.
 */
#include "ValuePersistentInfo.h"
#include "tests/common/support/JsonText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <json/json.h>
#include <sstream>

namespace {
inline constexpr auto& parse = testsupport::parseJson;
} // namespace

// -1 stands for "not set" and is left out of the output. "decimals" is a fallback for
// "decimalsDisplay", which wins when both are present: 3 and 2 give 3. 255 does not fit an int8_t
// and ends as -1.
TEST(ValuePersistentInfo, ReadsItsJson)
{
    struct Case {
        const char* json;
        int8_t decimals;
        int8_t digits;
        const char* back;
    } cases[] = {
        {"{}", -1, -1, R"({"enableMinMax":false})"},
        {R"({"decimals": 2})", 2, -1, R"({"decimalsDisplay":2,"enableMinMax":false})"},
        {R"({"decimalsDisplay": 3, "decimals": 2})", 3, -1, R"({"decimalsDisplay":3,"enableMinMax":false})"},
        {R"({"digits": 255})", -1, -1, R"({"enableMinMax":false})"},
        {R"({"digits": 4, "alias": "SOG", "enableMinMax": true, "userMin": -1.5, "userMax": 20})", -1, 4,
         R"({"alias":"SOG","digits":4,"enableMinMax":true,"userMax":20.0,"userMin":-1.5})"},
        // Members of the wrong kind are ignored (logged), never thrown.
        {R"({"decimals": "two", "digits": [1], "userMin": "x", "alias": 3, "enableMinMax": "yes"})", -1, -1,
         R"({"enableMinMax":false})"},
        {R"({"decimals": -1})", -1, -1, R"({"enableMinMax":false})"},
        {"[1,2]", -1, -1, R"({"enableMinMax":false})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        ValuePersistentInfo info{parse(c.json)};
        EXPECT_EQ(info.getDecimalsDisplay(), c.decimals);
        EXPECT_EQ(info.getNbDigits(), c.digits);
        // Positive infinity marks a minimum not yet recorded.
        EXPECT_TRUE(std::isinf(info.getMin()) && info.getMin() > 0); // never read from JSON
        // FastWriter sorts members by name and adds a newline, hence the order of the expected
        // texts.
        EXPECT_EQ(Json::FastWriter().write(info.toJson()), std::string(c.back) + "\n");
    }
}

TEST(ValuePersistentInfo, UpdateKeepsExtremaAssignmentTakesThem)
{
    ValuePersistentInfo recorded;
    recorded.setMin(-3);
    recorded.setMax(8);
    ValuePersistentInfo fromBrowser{parse(R"({"alias": "x", "decimals": 1, "enableMinMax": true})")};

    // The copy carries the extrema along; update() then takes the settings and leaves -3 and 8 in
    // place.
    ValuePersistentInfo updated(recorded);
    updated.update(fromBrowser);
    EXPECT_EQ(updated.getMin(), -3.f);
    EXPECT_EQ(updated.getMax(), 8.f);
    EXPECT_EQ(updated.getAlias(), "x");
    EXPECT_TRUE(updated.minMaxEnabled());

    ValuePersistentInfo assigned(recorded);
    // Assignment replaces everything, so the unset extrema of the parsed object overwrite the
    // recorded ones.
    assigned = fromBrowser;
    EXPECT_FALSE(ValuePersistentInfo::isMinSet(assigned.getMin()));
    EXPECT_FALSE(ValuePersistentInfo::isMaxSet(assigned.getMax()));

    Json::Value j = updated.toJson();
    EXPECT_EQ(j["min"].asFloat(), -3.f);
    EXPECT_EQ(j["max"].asFloat(), 8.f);
    // Clears the extrema as well as the settings, or min and max would still be printed.
    updated.reset();
    EXPECT_EQ(Json::FastWriter().write(updated.toJson()), "{\"enableMinMax\":false}\n");
}

TEST(ValuePersistentInfo, MapJsonAndTextForms)
{
    ValuePersistentInfos infos;
    infos["a"].setDecimalsDisplay(2);
    infos["b"].setAlias("B");
    Json::Value j = toJson(infos);
    EXPECT_EQ(j["a"]["decimalsDisplay"].asInt(), 2);
    EXPECT_EQ(j["b"]["alias"].asString(), "B");
    std::ostringstream os;
    // The streamed form is itself JSON, so parsing it must give the same tree as toJson().
    os << infos;
    Json::Value back;
    ASSERT_TRUE(Json::Reader().parse(os.str(), back));
    EXPECT_EQ(back, j);
}
