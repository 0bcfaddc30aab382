#pragma once
// The recording partitions of units that have them (HARDWARE_DATALOGGER
// "true"): "current" always, "archive" once /tmp/archive_ready exists, with a
// link to the archive directory under the web root so browsers can fetch
// recordings. Commands run through CommandRunner, and only on the unit itself
// (HARDWARE_TYPE "REAL"): elsewhere one log line says they were not run, and
// the archive is linked and flagged ready all the same. Failures are logged
// and start-up goes on.

#include <string>

namespace Partitions {

// HARDWARE_DATALOGGER equals "true".
bool hasDataLogger();
// Mounts the partitions (on the unit) and links the archive; sets
// Application's archive flag.
void mountMmc();
// Unmounts both partitions (on the unit).
void umountMmc();
// Links `archiveDir` under `webPublic` as `ln -s` would: inside it when it
// is a directory, else at that path. A link already there to the same
// target is kept. True on success.
bool linkArchive(const std::string& archiveDir, const std::string& webPublic);

} // namespace Partitions
