#pragma once
// State that the recording thread shares with the archive jobs (see
// RecordingArchive.cpp): whether the archive partition is mounted, the closed
// recordings waiting to move, and the recordings being written, which are
// never moved. One lock guards them all.

#include <string>

namespace RecordingArchive {

// Reads CORVANE_DATALOGGER_MAX_ARCHIVE_FILES (at each recording thread made).
void readLimit();
void setReady();
void addFileToMove(const std::string& path);
// "" while no file is being written.
void setCurrentFile(const std::string& path);
// The file replaced at the last swap, open until the next flush; "" once closed.
void setPreviousFile(const std::string& path);

} // namespace RecordingArchive
