/*
 * Checks that a group and a variable number pack into one raw number and back, and that streams
 * print the pair as "group.var".
 */
#include "ID.h"
#include "application_logger/ApplicationLogger.h"

#include <gtest/gtest.h>

#include <sstream>
#include <type_traits>
#include <utility>

TEST(ID, RawAndTextForms)
{
    // The group fills the upper 16 bits: 2.5 gives 2 * 65536 + 5 = 131077. Unset, both halves are
    // 65535, which sets all 32 bits.
    struct Case {
        GroupId group;
        VarId var;
        RawId raw;
        const char* text;
    } cases[] = {
        {2, 5, 131077u, "2.5"},
        {0, 0, 0u, "0.0"},
        {0, 19999, 19999u, "0.19999"},
        {2047, 1, 2047u * 65536u + 1u, "2047.1"},
        {unsetGroupId, unsetVarId, 0xFFFFFFFFu, "65535.65535"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ID id(c.group, c.var);
        EXPECT_EQ(id.raw, c.raw);
        ID back(c.raw);
        EXPECT_EQ(back.groupId, c.group);
        EXPECT_EQ(back.varId, c.var);
        std::ostringstream os;
        os << id;
        EXPECT_EQ(os.str(), c.text);
    }
}

TEST(ID, DefaultIsUnset)
{
    ID id;
    EXPECT_EQ(id.groupId, unsetGroupId);
    EXPECT_EQ(id.varId, unsetVarId);
}

TEST(ID, LoggerWritesTheTextForm)
{
    // Each stream keeps its own type for what follows.
    static_assert(std::is_same<decltype(std::declval<std::stringstream&>() << ID()), std::stringstream&>::value,
                  "string stream operator");
    // decltype does not evaluate its operand, so nothing is logged here.
    static_assert(std::is_same<decltype(Log << ID()), ApplicationLogger&>::value, "logger operator");
    std::stringstream ss;
    // str() can be called on the result because the operator returns the string stream, not a
    // plain std::ostream.
    EXPECT_EQ((ss << ID(3, 7)).str(), "3.7");
    testing::internal::CaptureStderr();
    Log << "id " << ID(2, 5) << std::endl;
    EXPECT_NE(testing::internal::GetCapturedStderr().find("id 2.5"), std::string::npos);
}
