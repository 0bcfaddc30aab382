/*
 * Checks how the default number of decimals is read from its configuration section and how a
 * change gets back to the file. load writes corvane.conf, creates and parses the configuration,
 * and creates Decimals last, because the default comes from the parsed section. saved reads the
 * file itself, not the configuration in memory.
 */
#include "Configuration.h"
#include "Decimals.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <json/json.h>
#include <sstream>

namespace {

class DecimalsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal.
        char tmpl[] = "/tmp/corvane-decimals-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        Configuration::setConfDir(m_dir);
    }
    // The default is process-wide: it goes back to 1 for the next test.
    void TearDown() override
    {
        Decimals::setDefaultDecDisplay(1);
        Decimals::destroy();
        Configuration::destroy();
        ASSERT_EQ(system(("rm -rf '" + m_dir + "'").c_str()), 0);
    }
    void load(const std::string& text)
    {
        std::ofstream(m_dir + "/corvane.conf") << text;
        Configuration::create();
        Configuration::parse();
        Decimals::create();
    }
    Json::Value saved() const
    {
        std::ifstream in(m_dir + "/corvane.conf");
        Json::Value root;
        Json::Reader().parse(in, root);
        return root;
    }
    std::string m_dir;
};

} // namespace

TEST_F(DecimalsTest, ReadsTheConfiguredDefault)
{
    load(R"({"DefaultDecimals": {"display": 3}})");
    EXPECT_EQ(Decimals::getDefaultDecDisplay(), 3);
}

TEST_F(DecimalsTest, BadSectionsLeaveOne)
{
    // A missing, null or wrongly typed value falls back to 1, and so does a number out of range:
    // cut to 8 bits, 258 would pass as 2.
    for (const char* text : {"{}", R"({"DefaultDecimals": null})", R"({"DefaultDecimals": {}})",
                             R"({"DefaultDecimals": {"display": "2"}})", R"({"DefaultDecimals": {"display": -1}})",
                             R"({"DefaultDecimals": {"display": 258}})",
                             R"({"DefaultDecimals": [2]})"}) {
        SCOPED_TRACE(text);
        load(text);
        EXPECT_EQ(Decimals::getDefaultDecDisplay(), 1);
        // load creates both instances, so each round ends its own before the next.
        Decimals::destroy();
        Configuration::destroy();
    }
}

TEST_F(DecimalsTest, ChangeIsSavedAtOnce)
{
    load(R"({"node": {"x": 1}})");
    // 1 is already in force: the call returns false and saves nothing.
    EXPECT_FALSE(Decimals::setDefaultDecDisplay(1));
    EXPECT_FALSE(saved().isMember("DefaultDecimals"));
    EXPECT_TRUE(Decimals::setDefaultDecDisplay(2));
    EXPECT_EQ(Decimals::getDefaultDecDisplay(), 2);
    Json::Value root = saved();
    EXPECT_EQ(root["DefaultDecimals"]["display"].asUInt(), 2u);
    EXPECT_EQ(root["node"]["x"].asInt(), 1);
}
