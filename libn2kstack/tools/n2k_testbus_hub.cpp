// n2k_testbus_hub <socket path> [--bus canX] [--log file]
// Runs a test bus hub until SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "libn2kstack/can_drivers/testbus_hub.h"

namespace {
volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }
} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0) {
        fprintf(stderr, "usage: %s <socket path> [--bus canX] [--log candump file]\n", argv[0]);
        // Asking for help is a success, a missing path an error, though both print the usage.
        return argc < 2 ? 1 : 0;
    }
    std::string bus = "can0", log;
    // Options are taken as pairs of name and value; a last name without a value is ignored.
    for (int i = 2; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--bus") == 0)
            bus = argv[i + 1];
        else if (strcmp(argv[i], "--log") == 0)
            log = argv[i + 1];
    }
    TestBusHub hub(argv[1], bus);
    if (!log.empty() && !hub.setLogFile(log)) {
        fprintf(stderr, "ERROR, cannot write %s\n", log.c_str());
        return 1;
    }
    if (!hub.start())
        return 1;
    // These handlers replace the default action, which would end the process at once, so that
    // hub.stop is reached.
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    while (!g_stop)
        pause();
    hub.stop();
    return 0;
}
