// FolderWatch on real folders in a temporary tree, through its own inotify
// thread: a watched folder removed, moved away, renamed over, its parent
// replaced, a link to it pointed elsewhere. Each way, the folder now at the
// path is watched and reports its files, and the former one is not heard.
#include "Application.h"
#include "../../support/StderrCapture.h"
#include "../../support/TestSupport.h"
#include "utils/system/FolderWatch.h"
#include "utils/system/ThreadInotify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/inotify.h>
#include <vector>

namespace {

using testsupport::TempDir;
using testsupport::waitFor;

// The folders of `root` named in `rel`, watched by a thread of their own;
// what it heard, in order: "file <folder> <name>", "gone <folder>", "back
// <folder>".
class Watched
{
public:
    Watched(const std::string& root, const std::vector<std::string>& rel)
        : m_thread("Inotify-fw"), m_watch(IN_CLOSE_WRITE | IN_MOVED_TO)
    {
        std::vector<std::string> folders;
        for (const std::string& r : rel)
            folders.push_back(root + "/" + r);
        m_thread.setEventCallback(&Watched::onEvents, this);
        m_watch.watch(m_thread, "fw", folders);
        m_thread.start();
    }
    ~Watched()
    {
        m_thread.stop();
        m_thread.join();
    }
    std::vector<std::string> heard()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_heard;
    }
    bool hears(const std::string& what)
    {
        return waitFor([&] {
            std::vector<std::string> h = heard();
            return std::find(h.begin(), h.end(), what) != h.end();
        });
    }

private:
    static void onEvents(void* arg, const char* events, size_t len)
    {
        auto* self = static_cast<Watched*>(arg);
        self->m_watch.handle(
            events, len,
            [self](size_t folder, uint32_t, const std::string& name) {
                self->add("file " + std::to_string(folder) + " " + name);
            },
            [self](size_t folder, bool present) {
                self->add((present ? "back " : "gone ") + std::to_string(folder));
            });
    }
    void add(const std::string& what)
    {
        std::lock_guard<std::mutex> l(m_mutex);
        m_heard.push_back(what);
    }

    ThreadInotify m_thread;
    FolderWatch m_watch;
    std::mutex m_mutex;
    std::vector<std::string> m_heard;
};

void sh(const std::string& root, const std::string& cmd)
{
    int status = -1;
    testsupport::commandOutput("cd " + testsupport::shellQuote(root) + " && " + cmd, &status);
    ASSERT_EQ(status, 0) << cmd;
}

void touch(const std::string& path) { std::ofstream(path) << "x"; }

class FolderWatchTest : public testing::Test
{
protected:
    void SetUp() override { Application::setEnd(false); }
    TempDir m_root;
};

} // namespace

// Folder p/f is watched; each way of putting another folder at its path
// (or the same one back) ends with that folder watched: a file written in it
// is heard, one written in the former folder (where it still is) is not.
TEST_F(FolderWatchTest, TheFolderAtThePathIsWatchedWhateverBecameOfTheFormerOne)
{
    struct Case {
        const char* what;
        const char* before; // the tree before the watch (p/f exists)
        const char* change;
        const char* former; // where the former folder went, or ""
    };
    const Case cases[] = {
        {"removed and made again", "true", "rm -rf p/f && mkdir p/f", ""},
        {"moved away and another moved in", "mkdir g", "mv p/f f.old && mv g p/f", "f.old"},
        {"moved away and made again", "true", "mv p/f f.old && mkdir p/f", "f.old"},
        {"an empty folder renamed over it", "mkdir g", "rm p/f/first && mv -T g p/f", ""},
        {"its parent removed and made again", "true", "rm -rf p && mkdir -p p/f", ""},
        {"its parent moved away and another moved in", "mkdir -p q/f", "mv p p.old && mv q p", "p.old/f"},
        {"replaced by a link to another folder", "mkdir other", "rm -rf p/f && ln -s ../other p/f", ""},
        {"a link to it pointed elsewhere", "mkdir a b && rmdir p/f && ln -s ../a p/f",
         "ln -s ../b p/f.new && mv -T p/f.new p/f", "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string root = dir.path();
        sh(root, std::string("mkdir -p p/f && ") + c.before);
        Watched w(root, {"p/f"});
        touch(root + "/p/f/first");
        ASSERT_TRUE(w.hears("file 0 first"));

        sh(root, c.change);
        ASSERT_TRUE(w.hears("back 0"));
        if (*c.former)
            touch(root + "/" + c.former + "/stale");
        touch(root + "/p/f/after");
        // Events come in order: the stale one would be heard by now.
        ASSERT_TRUE(w.hears("file 0 after"));
        std::vector<std::string> h = w.heard();
        EXPECT_EQ(std::count(h.begin(), h.end(), "file 0 stale"), 0);
        EXPECT_EQ(std::count(h.begin(), h.end(), "back 0"), 1);
    }
}

// A folder removed for good is reported gone and logged once, however much
// changes around it (its parent removed and made again, a file of its name);
// when it is back, once, it is watched again.
TEST_F(FolderWatchTest, AMissingFolderIsReportedOnceAndWatchedWhenBack)
{
    const std::string root = m_root.path();
    sh(root, "mkdir -p p/f sync");
    testsupport::StderrCapture log;
    Watched w(root, {"p/f", "sync"});
    int syncs = 0;
    // Events come in order: once this file is heard, all before it were handled.
    auto settle = [&] {
        const std::string name = "s" + std::to_string(++syncs);
        touch(root + "/sync/" + name);
        return w.hears("file 1 " + name);
    };

    sh(root, "rm -rf p/f");
    ASSERT_TRUE(w.hears("gone 0"));
    sh(root, "touch p/other && mkdir p/g && rmdir p/g && touch p/f && rm p/f");
    sh(root, "rm -rf p && mkdir p && touch p/other");
    ASSERT_TRUE(settle());
    sh(root, "mkdir p/f");
    ASSERT_TRUE(w.hears("back 0"));
    touch(root + "/p/f/after");
    ASSERT_TRUE(w.hears("file 0 after"));
    ASSERT_TRUE(settle());

    std::vector<std::string> folderNews;
    for (const std::string& h : w.heard())
        if (h.rfind("file ", 0) != 0)
            folderNews.push_back(h);
    EXPECT_EQ(folderNews, (std::vector<std::string>{"gone 0", "back 0"}));
    log.restore();
    const std::vector<std::string> lines = log.texts();
    const std::string folder = root + "/p/f";
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "WARNING, fw: folder " + folder + " is gone, watching for it to come back"),
              1)
        << log.text();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "fw: folder " + folder + " is back, its files are read again"),
              1)
        << log.text();
}

// Folders on one path share their watches: the inner one removed and made
// again leaves the outer one's files heard throughout.
TEST_F(FolderWatchTest, FoldersOnOnePathKeepEachOthersWatches)
{
    const std::string root = m_root.path();
    sh(root, "mkdir -p p/f");
    Watched w(root, {"p", "p/f"});
    sh(root, "rm -rf p/f");
    ASSERT_TRUE(w.hears("gone 1"));
    touch(root + "/p/while");
    ASSERT_TRUE(w.hears("file 0 while"));
    sh(root, "mkdir p/f");
    ASSERT_TRUE(w.hears("back 1"));
    touch(root + "/p/f/inner");
    touch(root + "/p/outer");
    ASSERT_TRUE(w.hears("file 1 inner"));
    ASSERT_TRUE(w.hears("file 0 outer"));
    std::vector<std::string> h = w.heard();
    EXPECT_EQ(std::count(h.begin(), h.end(), "gone 0"), 0);
}
