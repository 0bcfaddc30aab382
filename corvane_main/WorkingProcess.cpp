#include "WorkingProcess.h"

#include "Configuration.h"
#include "Partitions.h"
#include "N2kCodecService.h"
#include "N2kDatabaseService.h"
#include "ThreadLowBatt.h"
#include "application_logger/ApplicationLogger.h"
#include "nodes/python/NodePythonFunction.h"
#include "web/WebServices.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

const char* const APP_NAME = "corvane";
const char* const DASHES = "---------------------------------------------------------------------";
constexpr useconds_t POWER_POLL_US = 100000;

QCoreApplication* pQtApplication = nullptr;

// SIGINT and SIGTERM reach the event loop through a pipe: the handler only
// writes a byte, and the loop quits when it reads it. A signal that comes
// before the loop runs is kept in the pipe and ends the loop at its start.
int g_quitPipe[2] = {-1, -1};

void onQuitSignal(int)
{
    if (g_quitPipe[1] >= 0) {
        char c = 'q';
        ssize_t n = write(g_quitPipe[1], &c, 1);
        (void)n; // a full pipe already holds a quit request
    }
}

void installSignals()
{
    if (g_quitPipe[0] < 0 && pipe2(g_quitPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        Log << "ERROR, no quit pipe, SIGINT and SIGTERM end the process at once" << std::endl;
    struct sigaction sa{};
    sa.sa_handler = onQuitSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (g_quitPipe[0] >= 0) {
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
    }
    signal(SIGUSR1, SIG_IGN);
}

void waitForPower()
{
    if (!ThreadLowBatt::init()) {
        // Without the power lines there is nothing to wait for (a host or a
        // virtual machine, or a board whose description is wrong), and the
        // kernel log says nothing of a wait that does not happen.
        Log << "No power supervision: start without waiting for power" << std::endl;
        return;
    }
    Log.klog("WAITING CAPACITOR AND POWER UP...");
    while (!ThreadLowBatt::waitPowerUp())
        usleep(POWER_POLL_US);
    while (!ThreadLowBatt::waitCapacitorCharged())
        usleep(POWER_POLL_US);
}

// Qt's own log (the NMEA 2000 database reader's summary, Qt's warnings)
// goes through the program's logger like every other line: stamped, one
// line at a time, to the console or the collector.
void logQtMessage(QtMsgType, const QMessageLogContext&, const QString& text)
{
    for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        Log << line << std::endl;
}

void runEventLoop()
{
    QSocketNotifier notifier(g_quitPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [] {
        char buf[16];
        while (read(g_quitPipe[0], buf, sizeof buf) > 0) {
        }
        QCoreApplication::quit();
    });
    Log << "Launching QT engine" << std::endl;
    QCoreApplication::exec();
    Log << "QT exited" << std::endl;
}

} // namespace

namespace WorkingProcess {

int exitCodeFor(Application::Status status)
{
    switch (status) {
    case Application::REBOOTING:
        return 1;
    case Application::ERROR:
        return 2;
    case Application::LOWBATT:
        return 3;
    default:
        return 0;
    }
}

int run(int argc, char** argv, const EntryOptions& options)
{
    waitForPower();

    Log << DASHES << std::endl;
    Log << "------------------------- CORVANE START -----------------------------" << std::endl;
    Log << DASHES << std::endl;

    const bool dataLogger = Partitions::hasDataLogger();
    if (dataLogger)
        Partitions::mountMmc();

    installSignals();

    pQtApplication = new QCoreApplication(argc, argv);
    const QtMessageHandler qtHandler = qInstallMessageHandler(logQtMessage);
    Log << APP_NAME << " started" << std::endl;

    if (!options.consoleMode) {
        Log.connect();
        Log.redirectStdErr();
    }

    Configuration::setConfDir(options.confPath);
    Application::setConfDir(options.confPath);
    Application::setConfFileName(options.confFileName);
    Application::setNodePath(options.nodePath);
    Application::create(APP_NAME);
    WebServices::install();
    N2kCodecService::install();
    N2kDatabaseService::install();
    NodePythonFunction::install();
    Application::start();

    const bool running = Application::getStatus() == Application::RUNNING;
    if (running && g_quitPipe[0] >= 0)
        runEventLoop();

    const Application::Status s = Application::getStatus();
    if (s == Application::ERROR || s == Application::RUNNING)
        Application::setStatus(Application::EXITING);

    Application::stop();
    Application::destroy();
    Log << APP_NAME << " Terminate QT runtime" << std::endl;
    QCoreApplication::quit();
    delete pQtApplication;
    pQtApplication = nullptr;
    qInstallMessageHandler(qtHandler);
    Log << APP_NAME << " exiting" << std::endl;

    if (!options.consoleMode) {
        Log.restoreStdErr();
        Log.disconnect();
    }
    Log << "Bye ! (" << Application::statusName(Application::getStatus()) << ")" << std::endl;

    if (s == Application::REBOOTING)
        return 1;
    if (s == Application::EXITING)
        return 0;
    if (dataLogger)
        Partitions::umountMmc();
    Log.klog("CORVANE EXIT");
    return exitCodeFor(s);
}

} // namespace WorkingProcess
