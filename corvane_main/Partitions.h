#pragma once
// The recording partitions of units that have them (HARDWARE_DATALOGGER
// "true"): "current" always, "archive" once /tmp/archive_ready exists, with a
// link to the archive directory under the web root so browsers can fetch
// recordings. Commands run through CommandRunner; failures are logged and
// start-up goes on.

#include <string>

namespace Partitions {

// HARDWARE_DATALOGGER equals "true".
bool hasDataLogger();
// Mounts the partitions and links the archive; sets Application's archive flag.
void mountMmc();
// Unmounts both partitions.
void umountMmc();
// Links `archiveDir` under `webPublic` as `ln -s` would: inside it when it
// is a directory, else at that path. A link already there to the same
// target is kept. True on success.
bool linkArchive(const std::string& archiveDir, const std::string& webPublic);

} // namespace Partitions
