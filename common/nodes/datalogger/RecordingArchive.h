#pragma once
// State that the recording thread shares with the archive jobs (see
// RecordingArchive.cpp): whether the archive partition is mounted, the closed
// recordings waiting to move, and the recording being written, which is
// never moved. One lock guards all three.

#include <string>

namespace RecordingArchive {

// Reads CORVANE_DATALOGGER_MAX_ARCHIVE_FILES (at each recording thread made).
void readLimit();
void setReady();
void addFileToMove(const std::string& path);
// "" while no file is being written.
void setCurrentFile(const std::string& path);

} // namespace RecordingArchive
