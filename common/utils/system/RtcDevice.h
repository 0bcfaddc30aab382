#pragma once
// Setting the board's hardware clock. On a character device (the real
// /dev/rtc) the time is set with the RTC_SET_TIME request; a regular file
// stands in for the device where there is none (test trees under the device
// root) and receives the time as one "YYYY-MM-DD hh:mm:ss" line.

#include <ctime>
#include <string>

namespace RtcDevice {

enum class Result { OK, OPEN_FAILED, SET_FAILED };

// Sets the clock at `path` to `utc`; `err` gets the errno of a failure.
Result setTime(const std::string& path, const struct tm& utc, int& err);

} // namespace RtcDevice
