#pragma once
// Command line of corvane. The configuration directory always comes from
// CORVANE_CONF; --node and --conf are accepted for compatibility and have no
// effect.

#include <string>

struct EntryOptions {
    bool consoleMode = false; // --console: log lines stay on standard error
    bool debugMode = false;   // --debug: one working process, no supervision
    std::string confPath;     // the configuration directory
    std::string nodePath;     // the topology file
    std::string confFileName; // the configuration file, in confPath
};

namespace Options {

enum Result { OK, USAGE };

// Parses argv; USAGE for -h/--help, an unknown option or a missing argument.
Result parse(int argc, char** argv, EntryOptions& options);
// The usage text on standard output.
void printUsage();
// Fills the paths from CORVANE_CONF; false when it is not set.
bool setPaths(EntryOptions& options);

} // namespace Options
