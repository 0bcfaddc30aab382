/*
 * Writes the system time, as UTC, to the hardware clock in a loop that ends with the application
 * or with stop(). A failed write does not end the loop; the next attempt comes one period later.
 */
#include "ThreadRtc.h"

#include "Application.h"
#include "application_logger/ApplicationLogger.h"
#include "utils/system/DevicePath.h"
#include "utils/system/RtcDevice.h"

#include <cstring>
#include <ctime>

namespace {
constexpr int RTC_PRIO = 1;
constexpr size_t RTC_STACK = 262144;
} // namespace

ThreadRtc::ThreadRtc() : Thread("ThreadRtc", true, RTC_PRIO, RTC_STACK) {}
ThreadRtc::~ThreadRtc() = default;

void ThreadRtc::stop()
{
    // The flag is set before the wake-up, otherwise exec() could test isStopped() too early and
    // sleep for another period.
    Thread::stop();
    m_sleeper.stopSleep();
}

bool ThreadRtc::updateRTC()
{
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    int err = 0;
    switch (RtcDevice::setTime(DevicePath::get("/dev/rtc"), utc, err)) {
    case RtcDevice::Result::OK:
        return true;
    case RtcDevice::Result::OPEN_FAILED:
        Log << "Unable to open RTC device:" << strerror(err) << std::endl;
        return false;
    case RtcDevice::Result::SET_FAILED:
        Log << "Failed to set RTC !: " << strerror(err) << std::endl;
        return false;
    }
    // Reached only with a Result outside the cases above.
    return false;
}

void ThreadRtc::exec()
{
    while (!Application::theEnd() && !isStopped()) {
        updateRTC();
        // Signals do not end this wait; stop() does.
        m_sleeper.sleepMs(UPDATE_PERIOD_MS);
    }
}
