// NkeFtp against python3-pyftpdlib serving Variables.csv to the user
// "root": every download ends in exactly one callback, and the password
// never reaches the log.

#include "protocols/NKE/NkeFtp.h"
#include "tests/common/protocols/FtpPeer.h"
#include "tests/common/protocols/QtClientTestEnv.h"
#include "tests/common/support/StderrCapture.h"
#include "tests/common/support/TestSupport.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#if defined(CORVANE_SANITIZE)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// The last line is over 255 characters: its first 255 define variable 22,
// the rest, read as the next piece, variable 400.
std::string csvText()
{
    std::string longLine = "22;x;Long;;x;x;x;x;NAV;x;x;K;%4.1f;x;x;x;x;x;x;";
    longLine += std::string(255 - longLine.size() - 1, 'p') + ";";
    return "NumVar;Chan;Name;Unit;a;b;c;d;Group;e;f;Kind;Format;g;h;i;j;k;l\n"
           "21;x;Boat Speed;Nd;x;x;x;x;BASE;x;x;x;%4.2f;x;x;x;x;x;x\n"
           "300;x;Heading;;x;x;x;x;NAV;x;x;DEG;%4.1f;x;x;x;x;x;x\n" +
           longLine + "400;x;Rest;V;x;x;x;x;NAV;x;x;K;%4.1f;x;x;x;x;x;x\n";
}

struct Outcomes {
    int completed = 0;
    int failed = 0;
    NkeVars vars;
    static void done(void* arg, NkeVars& vars)
    {
        auto* o = static_cast<Outcomes*>(arg);
        ++o->completed;
        o->vars = vars;
    }
    static void fail(void* arg) { ++static_cast<Outcomes*>(arg)->failed; }
};

class NkeDownloadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!ftppeer::available())
            GTEST_SKIP() << "python3-pyftpdlib missing";
        static int argc = 1;
        static char arg0[] = "corvane-test";
        static char* argv[] = {arg0, nullptr};
        m_app.reset(new QCoreApplication(argc, argv));
        m_withFile.write("mnt/flash/processor/SailNet/Variables.csv", csvText());
        m_empty.write("readme.txt", "nothing here");
    }

    // Runs one download to its end; the outcomes seen within `settleMs` more.
    // Runs one download to its end; the outcomes seen within 300 ms more.
    Outcomes download(const std::string& ip, const std::string* password = nullptr, bool cancelAtOnce = false,
                      int timeoutMs = 0)
    {
        Outcomes o;
        {
            QObject parent;
            std::unique_ptr<NkeFtp> ftp(password ? new NkeFtp(&parent, ip, *password) : new NkeFtp(&parent, ip));
            if (timeoutMs)
                ftp->setDownloadTimeoutMs(timeoutMs);
            ftp->setFtpCompleteCallback(&Outcomes::done, &o);
            ftp->setFtpErrorCallback(&Outcomes::fail, &o);
            ftp->execute();
            if (cancelAtOnce)
                ftp->cancel();
            testsupport::waitFor([&] {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
                return o.completed + o.failed > 0;
            }, 20000);
            qtclient::drainQtEvents(300);
        }
        // Qt closes the cached connection with the server (still up).
        qtclient::drainQtEvents();
        return o;
    }

    std::unique_ptr<QCoreApplication> m_app;
    testsupport::TempDir m_withFile, m_empty;
};

} // namespace

TEST_F(NkeDownloadTest, TheTableThroughTheCompletionCallback)
{
    auto server = ftppeer::start("127.0.0.21", m_withFile.path(), "root", "kivu");
    ASSERT_NE(server, nullptr);
    const Outcomes o = download("127.0.0.21");
    EXPECT_EQ(o.completed, 1);
    EXPECT_EQ(o.failed, 0);
    ASSERT_EQ(o.vars.size(), 4u);
    EXPECT_EQ(o.vars.at(21).name, "BoatSpeed");
    EXPECT_EQ(o.vars.at(21).decimals, 2);
    EXPECT_EQ(o.vars.at(300).unit, PhysicalUnit::ANGULAR_DEGREES);
    EXPECT_EQ(o.vars.at(300).categogy, PROCESSOR);
    EXPECT_EQ(o.vars.at(22).name, "Long");
    EXPECT_EQ(o.vars.at(400).name, "Rest");
    EXPECT_EQ(o.vars.at(400).unit, PhysicalUnit::VOLTS);
    EXPECT_EQ(server->waitFor("LOGIN ", 5000), "root");
}

TEST_F(NkeDownloadTest, ThePasswordIsASetting)
{
    const std::string password = "s3cr:t@/x";
    auto server = ftppeer::start("127.0.0.23", m_withFile.path(), "root", password);
    ASSERT_NE(server, nullptr);
    const Outcomes o = download("127.0.0.23", &password);
    EXPECT_EQ(o.completed, 1);
    EXPECT_EQ(o.failed, 0);
    EXPECT_EQ(o.vars.size(), 4u);
}

// Wrong password, missing file, no server, a cancelled download: one
// failure each, and no line of the log holds the password.
TEST_F(NkeDownloadTest, FailuresAreReportedOnceWithoutThePassword)
{
    testsupport::StderrCapture capture;
    {
        auto server = ftppeer::start("127.0.0.21", m_withFile.path(), "root", "other");
        ASSERT_NE(server, nullptr);
        const Outcomes o = download("127.0.0.21");
        EXPECT_EQ(o.completed, 0);
        EXPECT_EQ(o.failed, 1) << "wrong password";
        EXPECT_EQ(server->waitFor("LOGINFAILED ", 5000), "root");
    }
    {
        auto server = ftppeer::start("127.0.0.21", m_empty.path(), "root", "kivu");
        ASSERT_NE(server, nullptr);
        const Outcomes o = download("127.0.0.21");
        EXPECT_EQ(o.completed, 0);
        EXPECT_EQ(o.failed, 1) << "missing file";
        const Outcomes c = download("127.0.0.21", nullptr, true);
        EXPECT_EQ(c.completed, 0);
        EXPECT_EQ(c.failed, 1) << "cancelled";
    }
    const Outcomes none = download("127.0.0.22");
    EXPECT_EQ(none.completed, 0);
    EXPECT_EQ(none.failed, 1) << "no server";
    const std::string secret = "s3cr:t@/x";
    const Outcomes other = download("127.0.0.22", &secret);
    EXPECT_EQ(other.failed, 1);
    capture.restore();

    const std::string log = capture.text();
    EXPECT_NE(log.find("Download error :"), std::string::npos) << log;
    EXPECT_NE(log.find("Canceling:ftp://root@127.0.0.21:21/mnt/flash/processor/SailNet/Variables.csv"),
              std::string::npos)
        << log;
    for (const char* p : {"kivu", "s3cr", "%2Fx"})
        EXPECT_EQ(log.find(p), std::string::npos) << p << " in:\n" << log;
}

// A processor that takes the connection and then says nothing: the download
// ends as failed once its time is up instead of waiting for ever.
TEST_F(NkeDownloadTest, ASilentServerFailsTheDownloadAfterItsTimeout)
{
#if defined(CORVANE_SANITIZE)
    // Qt 5's FTP access keeps, after an abort, the connection object of a
    // server that never said a word (it waits for the goodbye that never
    // comes); the leak checker is told to pass over what Qt allocates in
    // this test only.
    __lsan::ScopedDisabler qtFtpKeepsMuteConnections;
#endif
    ASSERT_TRUE(testsupport::holdFixedPort("127.0.0.24", 21));
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in a = testsupport::loopback(21, "127.0.0.24");
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    const uint64_t start = testsupport::nowMs();
    const Outcomes o = download("127.0.0.24", nullptr, false, 700);
    EXPECT_EQ(o.completed, 0);
    EXPECT_EQ(o.failed, 1);
    EXPECT_GE(testsupport::nowMs() - start, 650u);
    close(fd);
}
