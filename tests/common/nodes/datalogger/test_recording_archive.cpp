// The archive of closed recordings: cleaning of a small tmpfs mounted in a
// private mount namespace, the file-count limit, and the moves that the
// recording thread queues on the deferred-work thread (SIGUSR2 included).
#include "Application.h"
#include "RecorderTestSupport.h"
#include "ThreadPeon.h"
#include "nodes/datalogger/RecordingArchive.h"
#include "nodes/datalogger/ThreadDataLogger.h"
#include "utils/Utils.h"
#include "../../support/StderrCapture.h"
#include "../../support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::StderrCapture;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

constexpr int WAIT_MS = 20000;

// `count` files of `bytes` each, the first the oldest (one minute apart).
void addFiles(const std::string& dir, int count, size_t bytes, const std::string& prefix = "f")
{
    const std::string content(bytes, 'k');
    for (int i = 0; i < count; ++i) {
        char name[32];
        snprintf(name, sizeof name, "%s%03d.krf", prefix.c_str(), i);
        const std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        timespec times[2] = {{1700000000 + i * 60, 0}, {1700000000 + i * 60, 0}};
        utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
}

std::vector<std::string> namesIn(const std::string& dir)
{
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                out.push_back(e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

size_t countOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

class ArchiveTest : public testing::Test
{
protected:
    void SetUp() override
    {
        Application::setEnd(false);
        setenv("CORVANE_RECORD_ARCHDIR", m_arch.path().c_str(), 1);
        setenv("CORVANE_RECORD_CURDIR", m_cur.path().c_str(), 1);
        unsetenv("CORVANE_DATALOGGER_MAX_ARCHIVE_FILES");
    }
    void TearDown() override
    {
        if (m_mounted)
            umount2(m_arch.path().c_str(), MNT_DETACH);
    }
    // The archive becomes a tmpfs of `pages` 4 KiB pages, seen by this
    // process only.
    bool mountSmallArchive(unsigned pages)
    {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return false;
        const std::string opts = "size=" + std::to_string(pages * 4) + "k";
        m_mounted = mount("archtest", m_arch.path().c_str(), "tmpfs", 0, opts.c_str()) == 0;
        return m_mounted;
    }

    TempDir m_arch, m_cur;
    bool m_mounted = false;
};

struct FillCase {
    const char* name;
    int files;       // 4 KiB files in a 100-page archive
    int otherPages;  // pages of data in a subdirectory (not recordings)
    int remaining;   // files left after the cleaning
    bool cleaning;   // "Cleaning is needed" logged
    bool enough;     // "Enough space" logged
};

void PrintTo(const FillCase& c, std::ostream* os) { *os << c.name; }

class ArchiveFill : public ArchiveTest, public testing::WithParamInterface<FillCase>
{
};

} // namespace

// Above 90 % the oldest recordings go one by one until the partition is
// below 80 %; at 90 % nothing goes; data that is not a recording is never
// touched and the cleaning ends when no recording is left.
TEST_P(ArchiveFill, CleansOldestFilesDownBelowEightyPercent)
{
    const FillCase& c = GetParam();
    ASSERT_TRUE(mountSmallArchive(100)) << "unshare -m / tmpfs: " << strerror(errno);
    if (c.otherPages > 0) {
        mkdir((m_arch.path() + "/other").c_str(), 0755);
        addFiles(m_arch.path() + "/other", 1, size_t(c.otherPages) * 4096, "data");
    }
    addFiles(m_arch.path(), c.files, 4096);
    const float before = ThreadDataLogger::getArchiveUsage();
    ASSERT_NEAR(before, float(c.files + c.otherPages), 0.01f);

    StderrCapture log;
    ThreadDataLogger::rotateArchive();
    const std::string text = log.text();
    std::vector<std::string> left = namesIn(m_arch.path());
    left.erase(std::remove(left.begin(), left.end(), "other"), left.end());
    ASSERT_EQ(int(left.size()), c.remaining) << text;
    for (int i = 0; i < c.files - c.remaining; ++i) {
        char name[32];
        snprintf(name, sizeof name, "f%03d.krf", i);
        EXPECT_EQ(std::count(left.begin(), left.end(), name), 0) << name << " is among the oldest";
    }
    const std::string cleaning = "Cleaning is needed (only " + std::to_string(100 - c.files - c.otherPages);
    EXPECT_EQ(text.find(cleaning) != std::string::npos, c.cleaning) << text;
    EXPECT_EQ(text.find("Enough space") != std::string::npos, c.enough) << text;
    EXPECT_EQ(countOf(text, "Suppressing oldest file : "), size_t(c.files - c.remaining));
    EXPECT_LE(countOf(text, "No more files to cleanup"), 1u) << "the cleaning ends";
}

INSTANTIATE_TEST_SUITE_P(Cases, ArchiveFill,
                         testing::Values(FillCase{"NinetyFive", 95, 0, 79, true, true},
                                         FillCase{"Ninety", 90, 0, 90, false, false},
                                         FillCase{"FilledByOtherData", 2, 93, 0, true, false}),
                         [](const testing::TestParamInfo<FillCase>& i) { return std::string(i.param.name); });

// The file-count limit: 502 recordings with the default limit of 500 lose
// the two oldest; symbolic links count but are never deleted, and a limit
// that links alone exceed ends the cleaning instead of looping.
TEST_F(ArchiveTest, FileCountLimitDeletesOldestAndLeavesLinks)
{
    addFiles(m_arch.path(), 502, 0);
    EXPECT_EQ(ThreadDataLogger::nbFilesInArchive(), 502u);
    EXPECT_NEAR(ThreadDataLogger::getArchiveFilesUsage(), 100.4f, 0.01f);
    ThreadDataLogger::keepOnlyMaxArchiveFiles();
    std::vector<std::string> left = namesIn(m_arch.path());
    ASSERT_EQ(left.size(), 500u);
    EXPECT_EQ(left.front(), "f002.krf");

    TempDir links;
    setenv("CORVANE_RECORD_ARCHDIR", links.path().c_str(), 1);
    setenv("CORVANE_DATALOGGER_MAX_ARCHIVE_FILES", "2", 1);
    RecordingArchive::readLimit();
    addFiles(links.path(), 1, 10);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(symlink("/nowhere", (links.path() + "/link" + std::to_string(i)).c_str()), 0);
    EXPECT_EQ(ThreadDataLogger::nbFilesInArchive(), 4u);
    StderrCapture log;
    ThreadDataLogger::keepOnlyMaxArchiveFiles();
    EXPECT_EQ(namesIn(links.path()), (std::vector<std::string>{"link0", "link1", "link2"}));
    EXPECT_EQ(countOf(log.text(), "No more files to cleanup"), 1u);
}

// Only a positive whole number sets the limit; anything else keeps 500 with
// a log line, so the archive is never emptied and the usage never divides by 0.
TEST_F(ArchiveTest, FileLimitSettingAndUnsetArchive)
{
    struct LimitCase {
        const char* text;
        uint32_t limit;
    };
    for (const LimitCase& c : {LimitCase{"7", 7}, LimitCase{"0", 500}, LimitCase{"abc", 500},
                               LimitCase{"-3", 500}, LimitCase{"12abc", 500}, LimitCase{"", 500},
                               LimitCase{"99999999999", 500}}) {
        setenv("CORVANE_DATALOGGER_MAX_ARCHIVE_FILES", c.text, 1);
        StderrCapture log;
        RecordingArchive::readLimit();
        EXPECT_EQ(ThreadDataLogger::maxArchiveFiles(), c.limit) << c.text;
        EXPECT_EQ(log.text().find("is not a positive number of files") != std::string::npos, c.limit == 500)
            << c.text;
        EXPECT_TRUE(std::isfinite(ThreadDataLogger::getArchiveFilesUsage())) << c.text;
    }
    unsetenv("CORVANE_RECORD_ARCHDIR");
    EXPECT_TRUE(std::isnan(ThreadDataLogger::getArchiveUsage()));
    EXPECT_EQ(ThreadDataLogger::nbFilesInArchive(), 0u);
    EXPECT_EQ(ThreadDataLogger::getArchiveFilesUsage(), 0.0f);
    ThreadDataLogger::rotateArchive();
    ThreadDataLogger::keepOnlyMaxArchiveFiles();
}

// SIGUSR2 tells that the archive is mounted: what earlier runs left in the
// current directory moves, the recording being written stays; a name the
// archive already holds keeps both files. A file closed later follows.
TEST_F(ArchiveTest, Sigusr2MovesLeftoversButNeverTheCurrentFile)
{
    setenv("HARDWARE_DATALOGGER", "true", 1);
    std::ofstream(m_cur.path() + "/krf4-2345678-20240101-101010.krf") << "left by a power cut";
    std::ofstream(m_cur.path() + "/krf4-2345678-20240101-111111.krf") << "older run";
    std::ofstream(m_arch.path() + "/krf4-2345678-20240101-101010.krf") << "archived before a clock reset";
    ThreadPeon::create();
    StderrCapture log;
    ASSERT_TRUE(ThreadDataLogger::create());
    const std::vector<std::string> current = krftest::recordings(m_cur.path());
    ASSERT_EQ(current.size(), 3u);

    ASSERT_EQ(kill(getpid(), SIGUSR2), 0);
    ASSERT_TRUE(waitFor([&] { return namesIn(m_arch.path()).size() == 3u; }, WAIT_MS)) << log.text();
    EXPECT_EQ(namesIn(m_arch.path()),
              (std::vector<std::string>{"krf4-2345678-20240101-101010.krf", "krf4-2345678-20240101-101010_1.krf",
                                        "krf4-2345678-20240101-111111.krf"}));
    auto content = [&](const std::string& name) {
        std::ifstream in(m_arch.path() + "/" + name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(content("krf4-2345678-20240101-101010.krf"), "archived before a clock reset");
    EXPECT_EQ(content("krf4-2345678-20240101-101010_1.krf"), "left by a power cut");
    const std::vector<std::string> stillHere = namesIn(m_cur.path());
    ASSERT_EQ(stillHere.size(), 1u) << "the recording being written stays";
    EXPECT_TRUE(ThreadDataLogger::isRecording());

    ThreadDataLogger::setStatus(ThreadDataLogger::Stop);
    ASSERT_TRUE(waitFor([&] { return namesIn(m_cur.path()).empty(); }, WAIT_MS)) << log.text();
    EXPECT_EQ(namesIn(m_arch.path()).size(), 4u);
    EXPECT_NE(log.text().find("MOVING OK"), std::string::npos);
    ThreadDataLogger::destroy();
    ThreadPeon::destroy();
}

// Onto another file system the move is a copy: it never replaces an archived
// file, and leaves neither the source nor a partial copy behind on success.
TEST_F(ArchiveTest, MoveAcrossFileSystemsNeverOverwrites)
{
    ASSERT_TRUE(mountSmallArchive(100)) << "unshare -m / tmpfs: " << strerror(errno);
    const std::string src = m_cur.path() + "/a.krf";
    std::ofstream(src) << "new recording";
    std::ofstream(m_arch.path() + "/a.krf") << "archived";
    EXPECT_EQ(Utils::moveFileNoReplace(src, m_arch.path() + "/a.krf"), EEXIST);
    std::ifstream kept(m_arch.path() + "/a.krf");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "archived");
    EXPECT_EQ(access(src.c_str(), F_OK), 0) << "the source stays";
    EXPECT_EQ(Utils::moveFileNoReplace(src, m_arch.path() + "/b.krf"), 0);
    std::ifstream moved(m_arch.path() + "/b.krf");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(moved), {}), "new recording");
    EXPECT_NE(access(src.c_str(), F_OK), 0);
    EXPECT_EQ(namesIn(m_arch.path()), (std::vector<std::string>{"a.krf", "b.krf"})) << "no temporary left";
}
