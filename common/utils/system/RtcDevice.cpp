/*
 * Sets a clock from a broken-down UTC time, choosing by file type: a regular file gets a line of
 * text, anything else an RTC ioctl. The descriptor is open only for the call.
 */
#include "utils/system/RtcDevice.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/rtc.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace RtcDevice {

Result setTime(const std::string& path, const struct tm& utc, int& err)
{
    err = 0;
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return Result::OPEN_FAILED;
    }
    struct stat st;
    bool ok;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char line[64];
        // tm counts years from 1900 and months from 0, so tm_year 100 and tm_mon 0 are written as
        // 2000-01.
        int n = snprintf(line, sizeof line, "%04d-%02d-%02d %02d:%02d:%02d\n", utc.tm_year + 1900, utc.tm_mon + 1,
                         utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
        ok = ftruncate(fd, 0) == 0 && write(fd, line, size_t(n)) == n;
    } else {
        struct rtc_time rt;
        memset(&rt, 0, sizeof rt);
        rt.tm_sec = utc.tm_sec;
        rt.tm_min = utc.tm_min;
        rt.tm_hour = utc.tm_hour;
        rt.tm_mday = utc.tm_mday;
        rt.tm_mon = utc.tm_mon;
        rt.tm_year = utc.tm_year;
        rt.tm_wday = utc.tm_wday;
        rt.tm_yday = utc.tm_yday;
        ok = ioctl(fd, RTC_SET_TIME, &rt) == 0;
    }
    // errno is saved before close(), which may overwrite it.
    if (!ok)
        err = errno;
    close(fd);
    return ok ? Result::OK : Result::SET_FAILED;
}

} // namespace RtcDevice
