/*
 * Takes the JSON configuration store through reading, updating, cleaning and saving, against a
 * real file in a temporary directory. The usual path is to build a ConfDir, write corvane.conf by
 * hand, call parse, change sections in memory, then save and parse the file again to compare. The
 * store is static, process-wide state, so the directory is set before the instance is created, and
 * the instance is destroyed at the end of the test. Some tests make a write fail, kill a saving
 * process or save from several threads, and expect a whole document on disk afterwards.
 */
#include "Configuration.h"

#include "Application.h"
#include "ThreadPeon.h"
#include "tests/common/support/FileSizeLimit.h"
#include "tests/common/support/StderrCapture.h"
#include "tests/common/support/TestSupport.h"
#include "tests/common/support/JsonText.h"

#include <gtest/gtest.h>

#include <csignal>
#include <json/json.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

using testsupport::StderrCapture;
using testsupport::TempDir;

namespace {

// The entries serve different tests: the // line must survive a save, "wind#2" must survive
// cleaning along with "wind", "ghost" must not, and the last three are sections that belong to no
// node.
const char* SAMPLE = R"({
	// display settings chosen by the skipper
	"wind" : {"persistentInfo" : {"AWA" : {"alias" : "App angle"}}},
	"wind#2" : {"Alarms" : {}},
	"ghost" : {"Alarms" : {}},
	"DefaultDecimals" : {"display" : 2},
	"GraphPages" : [],
	"WebServer" : {"Port" : 9000}
})";

inline constexpr auto& parseText = testsupport::parseJson;

// Tells whether a file was replaced: a save that moves a new file into place gives the path
// another inode number, while an untouched file keeps its own. 0 stands for a path that stat
// cannot reach.
ino_t inodeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Counts the lines of ls -A, which lists dot files but not "." and "..", so a leftover temporary
// file shows whatever its name. The path goes between single quotes and must not contain one. If
// popen fails the result is 0.
int filesIn(const std::string& dir)
{
    int n = 0;
    FILE* ls = popen(("ls -A '" + dir + "'").c_str(), "r");
    char line[512];
    while (ls && fgets(line, sizeof line, ls))
        ++n;
    if (ls)
        pclose(ls);
    return n;
}

// Each test uses its own directory (and runs in its own process).
struct ConfDir {
    TempDir dir;
    // The file is not read here: a test writes the content it needs first and then calls parse
    // itself.
    ConfDir()
    {
        Configuration::setConfDir(dir.path());
        Configuration::create();
    }
    // A destructor body runs before the members are destroyed, so the store goes away while dir is
    // still alive.
    ~ConfDir() { Configuration::destroy(); }
    std::string path() const { return dir.path() + "/corvane.conf"; }
};

} // namespace

TEST(Configuration, ReadUpdateSave)
{
    ConfDir c;
    c.dir.write("corvane.conf", SAMPLE);
    ASSERT_TRUE(Configuration::parse());
    EXPECT_EQ(Configuration::getConfOf("WebServer")["Port"].asInt(), 9000);
    EXPECT_EQ((*Configuration::instance())["DefaultDecimals"]["display"].asInt(), 2);

    Json::Value alarm;
    alarm["threshold"] = 25.5;
    // updateConfOf sets one member and leaves the others: "wind" gains Alarms and keeps
    // persistentInfo. A section that is not there yet, like "newnode", is created.
    Configuration::updateConfOf("wind", "Alarms", alarm);
    Configuration::updateConfOf("newnode", "UserControlledData", Json::Value("x"));
    // Here the section's whole value is passed, without a member name as in updateConfOf.
    Configuration::updateFeatureConfOf("DefaultDecimals", parseText(R"({"display": 3})"));
    ASSERT_TRUE(Configuration::save());

    std::string text = c.dir.read("corvane.conf");
    EXPECT_NE(text.find("// display settings chosen by the skipper"), std::string::npos) << text;
    EXPECT_NE(text.find("\t"), std::string::npos); // default stream writer: tab indentation
    Json::Value saved = parseText(text);
    EXPECT_EQ(saved["wind"]["Alarms"]["threshold"].asDouble(), 25.5);
    EXPECT_EQ(saved["wind"]["persistentInfo"]["AWA"]["alias"].asString(), "App angle");
    EXPECT_EQ(saved["newnode"]["UserControlledData"].asString(), "x");
    EXPECT_EQ(saved["DefaultDecimals"]["display"].asInt(), 3);
    EXPECT_EQ(filesIn(c.dir.path()), 1) << "a temporary file was left";
}

TEST(Configuration, PersistentInfoAsObjectOrArray)
{
    ConfDir c;
    c.dir.write("corvane.conf", R"({
        "a": {"persistentInfo": {"AWA": {"decimals": 1}}},
        "b": {"persistentInfo": [{"AWS": {"decimals": 2}}, {"AWA": {"decimals": 3}}, {"AWA": {"decimals": 4}}]},
        "c": {"persistentInfo": "junk"},
        "d": "not a section",
        "e": {}
    })");
    ASSERT_TRUE(Configuration::parse());
    // In an array the first entry that has the value wins: "b" lists AWA with 3 and then with 4
    // decimals, and 3 is expected. A text as persistentInfo, a section that is itself a text, an
    // empty section and an unknown one give null.
    const struct {
        const char* node;
        const char* value;
        int decimals; // -1: null
    } cases[] = {
        {"a", "AWA", 1}, {"a", "AWS", -1}, {"b", "AWA", 3}, {"b", "AWS", 2}, {"b", "TWS", -1},
        {"c", "AWA", -1}, {"d", "AWA", -1}, {"e", "AWA", -1}, {"none", "AWA", -1},
    };
    for (const auto& k : cases) {
        Json::Value v = Configuration::getNodeDataPersistentInfo(k.node, k.value);
        if (k.decimals < 0)
            EXPECT_TRUE(v.isNull()) << k.node << "/" << k.value;
        else
            EXPECT_EQ(v["decimals"].asInt(), k.decimals) << k.node << "/" << k.value;
    }
}

// Every node and output looks its section up: a lookup adds nothing to the
// file, while the members already there, null ones included, stay.
TEST(Configuration, ReadingAMissingSectionAddsNothing)
{
    ConfDir c;
    c.dir.write("corvane.conf", R"({"kept": null, "wind": {"Alarms": {}}})");
    ASSERT_TRUE(Configuration::parse());
    EXPECT_TRUE(Configuration::getConfOf("fresh").isNull());
    EXPECT_TRUE(Configuration::getNodeDataPersistentInfo("fresh#1", "AWA").isNull());
    // On a non-const Json::Value, operator[] inserts a null member for an unknown name; the
    // comparison after the save would show such an "other".
    EXPECT_TRUE((*Configuration::create())["other"].isNull());
    ASSERT_TRUE(Configuration::save());
    EXPECT_EQ(parseText(c.dir.read("corvane.conf")), parseText(R"({"kept": null, "wind": {"Alarms": {}}})"));
}

TEST(Configuration, CleanRemovesStaleSectionsAndSavesOnce)
{
    ConfDir c;
    c.dir.write("corvane.conf", SAMPLE);
    ASSERT_TRUE(Configuration::parse());
    ino_t before = inodeOf(c.path());

    // The check accepts nothing but "wind", yet "wind#2" is expected to stay as well; "ghost" is
    // the one section to go.
    auto deployed = [](const std::string& name) { return name == "wind"; };
    Configuration::clean(deployed);
    Json::Value saved = parseText(c.dir.read("corvane.conf"));
    EXPECT_TRUE(saved.isMember("wind"));
    EXPECT_TRUE(saved.isMember("wind#2"));
    EXPECT_FALSE(saved.isMember("ghost"));
    for (const char* f : {"DefaultDecimals", "GraphPages", "WebServer"})
        EXPECT_TRUE(saved.isMember(f)) << f;
    ino_t afterFirst = inodeOf(c.path());
    // clean saves by itself, with no call to save here, and the new inode number shows that the
    // file was replaced rather than written in place.
    EXPECT_NE(afterFirst, before);

    // Nothing stale: the file is not rewritten.
    Configuration::setNodeNameCheck(deployed);
    // Without an argument, clean uses the check registered with setNodeNameCheck.
    Configuration::clean();
    EXPECT_EQ(inodeOf(c.path()), afterFirst);
}

TEST(Configuration, NoFileThenSaveCreatesIt)
{
    ConfDir c;
    StderrCapture cap;
    // A missing file fails the parse with a message but leaves the store usable, so the update and
    // save below can create the file.
    EXPECT_FALSE(Configuration::parse());
    EXPECT_NE(cap.text().find("Unable to open " + c.path()), std::string::npos);
    Configuration::updateConfOf("wind", "Alarms", Json::Value(Json::objectValue));
    ASSERT_TRUE(Configuration::save());
    EXPECT_TRUE(parseText(c.dir.read("corvane.conf"))["wind"].isMember("Alarms"));
}

TEST(Configuration, MalformedFileKeptAsideAndStartGoesOn)
{
    // Deep nesting too: refused before the parser recurses.
    const std::string deep = "{\"wind\": " + std::string(100000, '[');
    // "[1, 2]" and "42" are valid JSON, but their root is not an object, so they are refused like
    // broken text.
    const std::string bad[] = {"{ \"wind\": {\"Alarms\": ", "[1, 2]", "", "42", deep};
    for (const std::string& content : bad) {
        // A new directory for each content, so the search below can find just the copy made in
        // this round.
        ConfDir c;
        c.dir.write("corvane.conf", content);
        StderrCapture cap;
        EXPECT_FALSE(Configuration::parse()) << content;
        EXPECT_NE(cap.text().find("Error while parsing the configuration:"), std::string::npos) << content;

        // The user's file is not lost: it waits beside the new one.
        std::string aside;
        // The end of the copy's name is not known in advance, so the directory is listed to find
        // it. strcspn cuts off the newline that fgets keeps.
        FILE* ls = popen(("ls '" + c.dir.path() + "'").c_str(), "r");
        char line[512];
        while (ls && fgets(line, sizeof line, ls))
            if (strstr(line, "corvane.conf.corrupt-"))
                aside = std::string(line, strcspn(line, "\n"));
        if (ls)
            pclose(ls);
        ASSERT_FALSE(aside.empty()) << content;
        EXPECT_EQ(c.dir.read(aside), content);

        // The program goes on with what it had; sections work and save.
        Configuration::updateConfOf("wind", "Alarms", Json::Value(1));
        EXPECT_EQ(Configuration::getConfOf("wind")["Alarms"].asInt(), 1);
        ASSERT_TRUE(Configuration::save());
        EXPECT_EQ(parseText(c.dir.read("corvane.conf"))["wind"]["Alarms"].asInt(), 1);
        EXPECT_EQ(c.dir.read(aside), content);
    }
}

TEST(Configuration, FailedWriteKeepsThePreviousFile)
{
    ConfDir c;
    c.dir.write("corvane.conf", SAMPLE);
    ASSERT_TRUE(Configuration::parse());
    // The 200000 characters are about three times the 65536-byte limit set below, so the write
    // cannot complete whatever else the document holds.
    Configuration::updateConfOf("wind", "big", Json::Value(std::string(200000, 'z')));

    // A file size limit makes the write fail half-way.
    EXPECT_EQ(testsupport::resultWithFileSizeLimit(65536, [] { return Configuration::save(); }), 0)
        << "save reported success";
    EXPECT_EQ(c.dir.read("corvane.conf"), SAMPLE);
    // One file means that the partial output of the failed save was removed as well.
    EXPECT_EQ(filesIn(c.dir.path()), 1);
}

TEST(Configuration, KilledSaveLeavesAWholeFile)
{
    ConfDir c;
    c.dir.write("corvane.conf", SAMPLE);
    ASSERT_TRUE(Configuration::parse());
    Json::Value big(Json::objectValue);
    // Four strings of 1 MiB each make a save long enough for a kill to land in the middle of it.
    for (int i = 0; i < 4; ++i)
        big["k" + std::to_string(i)] = std::string(1 << 20, char('a' + i));
    Configuration::updateConfOf("wind", "big", big);

    // A child saves in a loop; it is killed the moment the file on disk
    // changes (a save writing in place would be caught with a cut file), or
    // after a few milliseconds. The file must always be the old or the new
    // document.
    const off_t oldSize = off_t(strlen(SAMPLE));
    // With 0 the wait loop ends at once, and the kill follows right after the child's signal; the
    // longer limits give a save more time to get through.
    for (int delayMs : {0, 5, 20, 300}) {
        c.dir.write("corvane.conf", SAMPLE);
        // The byte sent through this pipe delays the clock until the child runs; otherwise a short
        // delay could be over before the child had begun to save.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(ready[0]);
            (void)!write(ready[1], "g", 1);
            for (;;)
                Configuration::save();
        }
        // With the parent's write end closed, a child that dies early makes read return 0, which
        // fails the test instead of blocking it.
        close(ready[1]);
        char g;
        ASSERT_EQ(read(ready[0], &g, 1), 1);
        close(ready[0]);
        uint64_t end = testsupport::nowMs() + uint64_t(delayMs);
        struct stat st;
        // Polls without sleeping, to catch the change as early as possible. A failing stat ends
        // the loop too, so a path that vanishes leads straight to the kill and the checks.
        while (testsupport::nowMs() < end && stat(c.path().c_str(), &st) == 0 && st.st_size == oldSize)
            ;
        kill(pid, SIGKILL);
        // The child has to be gone before the file is read, or it could still be changing it.
        waitpid(pid, nullptr, 0);

        Json::Value onDisk = parseText(c.dir.read("corvane.conf"));
        ASSERT_TRUE(onDisk.isObject()) << "killed after " << delayMs << " ms";
        EXPECT_TRUE(onDisk["wind"].isMember("persistentInfo"));
        if (onDisk["wind"].isMember("big")) {
            EXPECT_EQ(onDisk["wind"]["big"], big);
        }
        unlink((c.path() + ".tmp").c_str()); // what a killed save may leave
    }
}

TEST(Configuration, UnwritableDirectoryReported)
{
    ConfDir c;
    // save does not create a missing directory: it returns false and the message gives the full
    // path.
    Configuration::setConfDir(c.dir.path() + "/missing");
    StderrCapture cap;
    EXPECT_FALSE(Configuration::save());
    EXPECT_NE(cap.text().find("Unable to open " + c.dir.path() + "/missing/corvane.conf"), std::string::npos);
}

TEST(Configuration, ConcurrentUpdatesAndSaves)
{
    ConfDir c;
    std::vector<std::thread> threads;
    // Each thread writes its own section, node0 to node3, and reads its neighbour's, with thread 3
    // wrapping round to node0. No two threads write the same member, so the expected values do not
    // depend on timing.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 20; ++i) {
                Configuration::updateConfOf("node" + std::to_string(t), "v" + std::to_string(i), Json::Value(i));
                (void)Configuration::getConfOf("node" + std::to_string((t + 1) % 4));
                // True for i = 0, 5, 10 and 15, so saves can overlap with updates and with one
                // another.
                if (i % 5 == 0)
                    Configuration::save();
            }
        });
    for (auto& th : threads)
        th.join();
    // The threads last save at i = 15, so this save is what makes sure that v16 to v19 are on
    // disk.
    ASSERT_TRUE(Configuration::save());
    Json::Value saved = parseText(c.dir.read("corvane.conf"));
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(saved["node" + std::to_string(t)]["v19"].asInt(), 19);
}

TEST(Configuration, DeferredSaveAndApplicationPaths)
{
    ConfDir c;
    Application::setConfFileName("other.conf");
    EXPECT_EQ(Application::getConfFilePath(), c.dir.path() + "/other.conf");
    // The directory now goes in through Application and is read through Configuration, the reverse
    // of the check above.
    Configuration::setConfDir("");
    Application::setConfDir(c.dir.path());
    EXPECT_EQ(Configuration::getConfFilePath(), c.dir.path() + "/other.conf");

    // ThreadPeon runs the save that saveLater queues, so it is created first.
    ThreadPeon::create();
    Configuration::updateConfOf("wind", "Alarms", Json::Value(7));
    Configuration::saveLater();
    ThreadPeon::destroy(); // the queued save runs before the thread ends
    EXPECT_EQ(parseText(c.dir.read("other.conf"))["wind"]["Alarms"].asInt(), 7);
}
