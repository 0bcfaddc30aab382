// Entry of the main program: a supervising parent that runs the working
// process and restarts it by its exit status, or with --debug the working
// process alone.
#include "Options.h"
#include "Supervisor.h"
#include "WorkingProcess.h"
#include "application_logger/ApplicationLogger.h"
#include "utils/system/CrashHandler.h"

#include <cstdlib>

namespace {

// Test setting: shortens the supervisor's wait after a power cut.
const char* const TEST_POWER_CUT_WAIT_ENV = "CORVANE_TEST_POWER_CUT_WAIT_MS";

} // namespace

int main(int argc, char** argv)
{
    EntryOptions options;
    if (Options::parse(argc, argv, options) != Options::OK) {
        Options::printUsage();
        return 0;
    }

    installCrashHandler();
    Supervisor::installSignals();

    if (!Options::setPaths(options)) {
        Log << "ERROR, CORVANE_CONF is not set: it names the configuration directory" << std::endl;
        return 2;
    }
    if (const char* wait = getenv(TEST_POWER_CUT_WAIT_ENV))
        Supervisor::setPowerCutWaitMs(unsigned(strtoul(wait, nullptr, 10)));

    if (options.debugMode)
        return WorkingProcess::run(argc, argv, options);
    return Supervisor::run([&] { return WorkingProcess::run(argc, argv, options); });
}
