/*
 * Turns the command line into EntryOptions, then fills in the paths from the environment. parse()
 * has to run first: setPaths() overwrites whatever --conf and --node stored.
 */
#include "Options.h"

#include <cstdio>
#include <cstdlib>
#include <getopt.h>

namespace {

const option long_options[] = {
    {"node", required_argument, nullptr, 'n'},
    {"conf", required_argument, nullptr, 'c'},
    {"console", no_argument, nullptr, 'o'},
    {"debug", no_argument, nullptr, 'd'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

const char* const USAGE_LINES[] = {
    "\t--node <file> accepted and ignored: the topology is $CORVANE_CONF/corvane.json",
    "\t--conf <file> accepted and ignored: the configuration directory is $CORVANE_CONF",
    "\t--console output to console instead of logger",
    "\t--debug launch a single process, with no automatic relaunch upon deploy",
    "\t-h, --help display this message",
};

} // namespace

namespace Options {

Result parse(int argc, char** argv, EntryOptions& options)
{
    // getopt_long keeps its position in this global; setting it back makes each call scan argv
    // from the start.
    optind = 1;
    int c;
    // Only -h has a short form: the letters in long_options are just return values, so -n on the
    // command line ends in USAGE.
    while ((c = getopt_long(argc, argv, "h", long_options, nullptr)) != -1) {
        switch (c) {
        case 'n':
            options.nodePath = optarg;
            break;
        case 'c':
            options.confPath = optarg;
            break;
        case 'o':
            options.consoleMode = true;
            break;
        case 'd':
            options.debugMode = true;
            break;
        default: // 'h', '?' (unknown option or missing argument)
            return USAGE;
        }
    }
    return OK;
}

void printUsage()
{
    for (const char* line : USAGE_LINES)
        printf("%s\n", line);
    fflush(stdout);
}

bool setPaths(EntryOptions& options)
{
    const char* conf = getenv("CORVANE_CONF");
    // An empty value counts as unset; otherwise the topology path would become /corvane.json.
    if (!conf || !*conf)
        return false;
    options.confPath = conf;
    options.nodePath = options.confPath + "/corvane.json";
    options.confFileName = "corvane.conf";
    return true;
}

} // namespace Options
