// Debug print helpers of the library.
#include <sys/time.h>
#include <time.h>

#include <cstdarg>
#include <cstdio>

#include "libn2kstack/nmea2000.h"

// Text beyond 255 characters is cut. The stamp is in UTC with milliseconds, and no newline is
// added.
extern "C" void __n2kdebug(const char* format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    gmtime_r(&tv.tv_sec, &tm);
    char date[32];
    strftime(date, sizeof(date), "%d/%m/%Y-%H:%M:%S", &tm);
    printf("[%s.%03d] %s", date, static_cast<int>(tv.tv_usec / 1000), text);
}

// Takes three characters per byte, so buff needs 3 * size + 1 bytes: {0x0A, 0xFF} gives "0A FF ".
// Null data gives an empty string.
extern "C" void bytes2hex(char* buff, const uint8_t* data, size_t size)
{
    if (!buff)
        return;
    buff[0] = '\0';
    for (size_t i = 0; data && i < size; ++i)
        snprintf(buff + 3 * i, 4, "%02X ", data[i]);
}

extern "C" void bytes2ascii(char* buff, const uint8_t* data, size_t size)
{
    if (!buff)
        return;
    buff[0] = '\0';
    for (size_t i = 0; data && i < size; ++i) {
        // Bytes from 0x80 up become blanks, which keeps two columns per byte.
        if (data[i] >= 0x80)
            snprintf(buff + 2 * i, 3, "  ");
        else
            snprintf(buff + 2 * i, 3, "%c ", data[i]);
    }
}
