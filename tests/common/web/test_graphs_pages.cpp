// Graph pages: validation, the graph merge of an update, and storage in the
// configuration file across a restart (fresh objects reading the file).
#include "Configuration.h"
#include "tests/common/support/StderrCapture.h"
#include "tests/common/support/TestSupport.h"
#include "web/GraphsPages.h"
#include "tests/common/support/JsonText.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <memory>
#include <sys/stat.h>

using testing::HasSubstr;

namespace {

// Binds a short name straight to the shared parser, so the calls below stay readable and no
// wrapper of its own has to be kept in step with it.
inline constexpr auto& parse = testsupport::parseJson;

// Writes a value on one line: an empty indentation leaves out line breaks and padding. Json::Value
// keeps object members sorted by key, so two objects with the same members give the same text
// whatever order they were written in. Array order still counts.
std::string text(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

// Sends an expected literal through the same parse and write as the actual value, so its spacing,
// line breaks and member order cannot make a comparison fail.
std::string textOf(const std::string& json) { return text(parse(json)); }

// Configuration and GraphsPages are reached through static calls and so outlive a single test. The
// fixture gives each test its own directory and destroys both objects at the end. SetUp does not
// start them: a test calls startAll() with the file content it needs.
class GraphPagesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The last argument makes setenv replace a value that is already there; with 0, a second
        // test in the same process would keep pointing at the first one's directory.
        setenv("CORVANE_DEVICE_ROOT", m_dir.path().c_str(), 1);
        // Capturing begins before startAll(), so messages logged while the stored pages are loaded
        // can be found by log() too.
        m_log.reset(new testsupport::StderrCapture);
    }
    // GoogleTest runs this after a failed ASSERT as well, so the next test does not start with the
    // pages of this one.
    void TearDown() override { stopAll(); }

    // Configuration and pages as the application brings them up.
    void startAll(const std::string& conf)
    {
        // An empty text means "leave the file as it is", which restart() relies on. A test that
        // wants an empty configuration passes "{}" instead.
        if (!conf.empty())
            m_dir.write("corvane.conf", conf);
        // The order matters: the directory must be known before parse() looks for the file, and
        // the pages come last because they are taken from the parsed configuration.
        Configuration::setConfDir(m_dir.path());
        Configuration::create();
        Configuration::parse();
        GraphsPages::create();
    }
    void stopAll()
    {
        // Taken down in the reverse order of startAll(), so the pages go before the configuration
        // they are stored in.
        GraphsPages::destroy();
        Configuration::destroy();
    }
    void restart()
    {
        // Both objects are destroyed before the file is read again, so whatever a test finds
        // afterwards must have come from corvane.conf and not from memory.
        stopAll();
        startAll("");
    }
    // Compact texts, so that numbers compare whatever their JSON type.
    static std::string page(const std::string& name) { return text(GraphsPages::getPageJson(name)); }
    static std::string graph(const std::string& pageName, const std::string& uid)
    {
        // A copy that is not const, because looking up "graphs" with [] may add the member. For an
        // unknown page the value is null, the lookup gives an empty member and the loop does not
        // run.
        Json::Value p = GraphsPages::getPageJson(pageName);
        for (const Json::Value& g : p["graphs"])
            if (g["uid"].asString() == uid)
                return text(g);
        // The same text as text() gives for a JSON null, so a missing page and a missing graph
        // both compare as "null".
        return "null";
    }
    static Json::Value pageJson(const std::string& name) { return GraphsPages::getPageJson(name); }
    std::string log() const { return m_log->text(); }

    testsupport::TempDir m_dir;
    std::unique_ptr<testsupport::StderrCapture> m_log;
};

} // namespace

TEST_F(GraphPagesTest, OnlyTheAllowedDurationsMakeAPage)
{
    startAll("{}");
    struct Case {
        const char* duration;
        bool made;
    };
    // The duration is pasted unquoted into the JSON text, so a case can send any JSON type:
    // "\"10\"" arrives as a text and is refused although the number 10 is allowed, and 10.5 must
    // not be taken as 10.
    const Case cases[] = {{"1", true},     {"5", true},      {"10", true},    {"30", true},  {"60", true},
                          {"720", true},   {"1440", true},   {"15", false},   {"0", false},  {"-5", false},
                          {"\"10\"", false}, {"2880", false}, {"10.5", false}};
    int i = 0;
    for (const Case& c : cases) {
        // A fresh name per case, page0, page1 and so on, so that a refusal cannot be caused by a
        // duplicate name.
        std::string name = "page" + std::to_string(i++);
        GraphsPage* p = GraphsPages::createPage(parse(R"({"name":")" + name + R"(","duration":)" + c.duration + "}"));
        EXPECT_EQ(p != nullptr, c.made) << c.duration;
        // The returned pointer and the registry have to agree: a refused page must not be found by
        // name either.
        EXPECT_EQ(pageJson(name).isNull(), !c.made) << c.duration;
    }
    EXPECT_THAT(log(), HasSubstr("Unsupported graph duration : 15"));

    Json::Value durations(Json::arrayValue);
    std::vector<uint32_t> keys;
    for (const auto& d : GraphsPages::getPossibleDurations())
        keys.push_back(d.first);
    // Sorted here so that the check does not depend on the order in which the durations are handed
    // out.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<uint32_t>{1, 5, 10, 30, 60, 720, 1440}));
}

TEST_F(GraphPagesTest, RefusedCreationsChangeNothing)
{
    startAll("{}");
    // This page gives the duplicate-name case something to collide with. Its duration of 10 and
    // its one graph show later whether the refused request for 60 has overwritten it.
    ASSERT_NE(GraphsPages::createPage(parse(R"({"name":"p","duration":10,"graphs":[{"uid":"g1"}]})")), nullptr);
    struct Case {
        const char* body;
        const char* logged;
    };
    const Case cases[] = {
        {R"({"duration":10})", "Missing name parameter for creating a graph page"},
        {R"({"name":"q"})", "Missing duration parameter for creating a graph page"},
        {R"({"name":"p","duration":60})", "Duplicated graph page name p"},
        // A page no request could name afterwards.
        {R"({"name":{},"duration":10})", "Graph page name must be a text that is not empty: {}"},
        {R"({"name":"","duration":10})", "Graph page name must be a text that is not empty: \"\""},
        {R"({"name":null,"duration":10})", "Graph page name must be a text that is not empty: null"},
        {R"({"name":7,"duration":10})", "Graph page name must be a text that is not empty: 7"},
        {R"({"name":["q"],"duration":10})", "Graph page name must be a text that is not empty: [\"q\"]"},
        {R"({"name":"q","duration":10.5})", "Unsupported graph duration : 10.5"},
    };
    // Taken after "p" was saved, so the comparison below finds any write caused by a refused
    // request.
    const std::string saved = m_dir.read("corvane.conf");
    for (const Case& c : cases) {
        EXPECT_EQ(GraphsPages::createPage(parse(c.body)), nullptr) << c.body;
        EXPECT_THAT(log(), HasSubstr(c.logged));
    }
    EXPECT_EQ(pageJson("p")["duration"].asUInt(), 10u);
    EXPECT_EQ(pageJson("p")["graphs"].size(), 1u);
    EXPECT_EQ(GraphsPages::toJson().size(), 1u);
    EXPECT_EQ(m_dir.read("corvane.conf"), saved) << "nothing saved";
    // Reading the file again shows that no refused page was waiting in it.
    restart();
    EXPECT_EQ(GraphsPages::toJson().size(), 1u);
}

// Files written by older versions may hold a page made from a refused
// request: it is left out, the pages after it are read.
TEST_F(GraphPagesTest, StoredPagesWithoutATextNameAreLeftOut)
{
    startAll(R"({"GraphPages":[{"name":"","duration":10},{"name":{},"duration":5},{"name":"kept","duration":5}]})");
    EXPECT_EQ(GraphsPages::toJson().size(), 1u);
    EXPECT_EQ(pageJson("kept")["duration"].asUInt(), 5u);
    EXPECT_THAT(log(), HasSubstr("Incorrect graph page configuration: name is not a text"));
}

TEST_F(GraphPagesTest, UpdateMergesGraphsByUid)
{
    startAll("{}");
    // Graph "a" carries two variables and an interpolation, so that the updates can show which
    // members are cleared and which are kept; "b" is there to be dropped.
    ASSERT_NE(GraphsPages::createPage(parse(R"({"name":"p","duration":10,"graphs":[
        {"uid":"a","var1Name":"A","var1GpName":"GA","var2Name":"B","var2GpName":"GB","interpolation":"step"},
        {"uid":"b","var1Name":"C","var1GpName":"GC"}]})")),
              nullptr);

    // The list sent is the complete new list: "b" is not in it and goes. Within a graph that
    // stays, a variable that is not sent is cleared, while an interpolation that is not sent is
    // kept.
    ASSERT_TRUE(GraphsPages::updatePage("p", parse(R"({"graphs":[{"uid":"a","var1Name":"X","var1GpName":"G"}]})")));
    EXPECT_EQ(pageJson("p")["graphs"].size(), 1u) << "graph b is gone";
    EXPECT_EQ(graph("p", "a"), textOf(R"({"uid":"a","var1Name":"X","var1GpName":"G","interpolation":"step"})"))
        << "second variable cleared, interpolation kept";

    // A variable needs both its name and its group. var1Name alone clears the pair that was
    // stored, and the new uid "c" adds a graph.
    ASSERT_TRUE(GraphsPages::updatePage("p", parse(R"({"graphs":[{"uid":"a","var1Name":"X"},{"uid":"c"}]})")));
    EXPECT_EQ(graph("p", "a"), textOf(R"({"uid":"a","interpolation":"step"})")) << "a name without its group clears";
    EXPECT_EQ(graph("p", "c"), textOf(R"({"uid":"c"})"));

    // The update still succeeds: the element without uid is skipped with a message, and "a" and
    // "c" go because the list does not name them.
    ASSERT_TRUE(GraphsPages::updatePage("p", parse(R"({"graphs":[{"var1Name":"X"}]})")));
    EXPECT_THAT(log(), HasSubstr("Graph must always define a UID"));
    EXPECT_EQ(pageJson("p")["graphs"].size(), 0u) << "an element without uid is ignored, so nothing is kept";

    // Unlike createPage(), which refuses 15 in the first test, an update does not compare the
    // duration with the allowed ones.
    ASSERT_TRUE(GraphsPages::updatePage("p", parse(R"({"duration":15})")));
    EXPECT_EQ(pageJson("p")["duration"].asUInt(), 15u) << "an update stores any duration";

    EXPECT_FALSE(GraphsPages::updatePage("", parse("{}")));
    EXPECT_THAT(log(), HasSubstr("Cannot update graph page : empty name"));
    EXPECT_FALSE(GraphsPages::updatePage("ghost", parse("{}")));
    EXPECT_THAT(log(), HasSubstr("Cannot update graph page : unknown page ghost"));
    // A malformed graph list refuses the whole update.
    EXPECT_FALSE(GraphsPages::updatePage("p", parse(R"({"duration":60,"graphs":"x"})")));
    EXPECT_THAT(log(), HasSubstr("Cannot update graph, param is not an array"));
    // Still 15 and not 60: the duration sent along with the malformed list must not be applied on
    // its own.
    EXPECT_EQ(pageJson("p")["duration"].asUInt(), 15u);
}

TEST_F(GraphPagesTest, PagesSurviveARestartThroughTheConfigurationFile)
{
    // The WebServer section is there to show at the end that saving pages rewrites the file
    // without losing other sections.
    startAll(R"({"WebServer":{"Port":9000}})");
    ASSERT_NE(GraphsPages::createPage(parse(R"({"name":"wind","duration":30,"graphs":[
        {"uid":"g1","var1Name":"TWS","var1GpName":"true_wind","interpolation":"linear"}]})")),
              nullptr);
    ASSERT_NE(GraphsPages::createPage(parse(R"({"name":"gone","duration":5})")), nullptr);
    ASSERT_NE(GraphsPages::createPage(parse(R"({"name":"speed","duration":60})")), nullptr);
    const char* sog = R"({"graphs":[{"uid":"s","var1Name":"SOG","var1GpName":"gps"}]})";
    // This graph arrives by an update and the one of "wind" by the creation, so both ways of
    // saving a graph are read back after the restart.
    ASSERT_TRUE(GraphsPages::updatePage("speed", parse(sog)));
    EXPECT_TRUE(GraphsPages::deletePage("gone"));
    // A name that is already deleted and an empty name are both answered with false.
    EXPECT_FALSE(GraphsPages::deletePage("gone"));
    EXPECT_FALSE(GraphsPages::deletePage(""));
    Json::Value before = GraphsPages::toJson();

    restart();
    EXPECT_TRUE(pageJson("gone").isNull());
    EXPECT_EQ(page("wind"), textOf(R"({"duration":30,"name":"wind","graphs":[
        {"uid":"g1","var1Name":"TWS","var1GpName":"true_wind","interpolation":"linear"}]})"));
    EXPECT_EQ(page("speed"),
              textOf(R"({"duration":60,"name":"speed","graphs":[{"uid":"s","var1Name":"SOG","var1GpName":"gps"}]})"));
    EXPECT_EQ(GraphsPages::toJson().size(), before.size());
    EXPECT_EQ(Configuration::getConfOf("WebServer")["Port"].asInt(), 9000) << "other sections kept";
}

// A missing name is treated differently from a name of the wrong type, which skips just that page.
// Here reading ends at the second entry: "first" stays, "third" is not reached, and one page of
// three is left.
TEST_F(GraphPagesTest, LoadingStopsAtAPageWithoutName)
{
    startAll(R"({"GraphPages":[
        {"name":"first","duration":10,"graphs":[{"uid":"u"}]},
        {"duration":5},
        {"name":"third","duration":5}]})");
    EXPECT_EQ(GraphsPages::toJson().size(), 1u);
    EXPECT_FALSE(pageJson("first").isNull());
    EXPECT_THAT(log(), HasSubstr("Incorrect graph page configuration: no name - "));
}

TEST_F(GraphPagesTest, ACreationThatCannotBeSavedIsNotKept)
{
    startAll("{}");
    // The file's place taken by a directory: the save cannot rename over it.
    remove((m_dir.path() + "/corvane.conf").c_str());
    mkdir((m_dir.path() + "/corvane.conf").c_str(), 0755);
    // With a file inside, the directory cannot be taken away by remove() either, as that deletes
    // only empty directories.
    m_dir.write("corvane.conf/keep", "x");
    EXPECT_EQ(GraphsPages::createPage(parse(R"({"name":"p","duration":10})")), nullptr);
    EXPECT_TRUE(pageJson("p").isNull());
    // The page must also be gone from the configuration in memory, or the next successful save
    // would write it after all.
    EXPECT_EQ(Configuration::getConfOf("GraphPages").size(), 0u);
}
