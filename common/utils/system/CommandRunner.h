#pragma once
// Runs outside programs (mount, umount, wall...) from an argument vector:
// no shell, so no argument can be read as shell syntax. Tests put a recorder
// in place of the real execution.

#include <functional>
#include <string>
#include <vector>

namespace CommandRunner {

// Replaces execution; receives the argument vector and returns the status.
using Recorder = std::function<int(const std::vector<std::string>& argv)>;

// argv[0] is looked up on PATH. The program's exit status (0..255), 128 + the
// signal number when a signal ended it, 127 when it could not be executed, -1
// when argv is empty or no process could be made.
int run(const std::vector<std::string>& argv);

// Installs a recorder (an empty one restores real execution); returns the
// previous one.
Recorder setRecorder(Recorder recorder);

} // namespace CommandRunner
