#pragma once
// The working process: waits for power, mounts the recording partitions,
// runs the Application in the Qt event loop until SIGINT or SIGTERM, stops it
// and returns the exit code that tells the supervisor what to do next.

#include "Application.h"
#include "Options.h"

namespace WorkingProcess {

// Exit code for the status held when the event loop ended (before EXITING):
// REBOOTING 1, EXITING 0, ERROR 2, LOWBATT 3, anything else 0.
int exitCodeFor(Application::Status status);

int run(int argc, char** argv, const EntryOptions& options);

} // namespace WorkingProcess
