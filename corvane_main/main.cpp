// Entry of the main program. The supervising parent and the full start
// sequence come with the process model; until then the working code runs the
// event loop until SIGINT or SIGTERM.
#include "Application.h"
#include "application_logger/ApplicationLogger.h"

#include <QCoreApplication>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

static void usage(const char* prog)
{
    printf("Usage: %s [--node <file>] [--conf <file>] [--console] [--debug] [-h|--help]\n", prog);
}

static void onQuitSignal(int)
{
    QCoreApplication::quit();
}

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "-h") || !strcmp(argv[i], "--help")) {
            usage(argv[0]);
            return 0;
        }
    }
    const char* conf = getenv("CORVANE_CONF");
    if (!conf) {
        Log << "CORVANE_CONF is not set" << std::endl;
        return 2;
    }
    QCoreApplication app(argc, argv);
    Application::create("corvane");
    Application::setConfDir(conf);
    Application::setNodePath(std::string(conf) + "/corvane.json");
    signal(SIGINT, onQuitSignal);
    signal(SIGTERM, onQuitSignal);
    Application::setStatus(Application::RUNNING);
    Log << "Corvane running on " << conf << std::endl;
    app.exec();
    Application::setStatus(Application::EXITING);
    Application::setEnd(true);
    Application::destroy();
    return 0;
}
