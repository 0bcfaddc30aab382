#pragma once
// The program's one logging facility. `Log` is used like a stream: pieces are
// appended to a line owned by the calling thread and any manipulator (endl)
// finishes and sends the line.

#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <ostream>
#include <pthread.h>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

namespace Json { class Value; }
class QString;
class QUrl;
class QDateTime;

#define LOGGER_MAGIC "EVLK"
#define LOGGER_MSG_TEXT_SIZE 65536

// One log line; also the datagram sent to the local collector (the first
// len + 21 bytes).
struct LOGGER_MSG {
    union {
        struct {
            char magic[4];
            int32_t tv_sec;
            int32_t tv_nsec;
            char senderSymbol;
            char msg[LOGGER_MSG_TEXT_SIZE];
        } __attribute__((packed));
        char rawlog[LOGGER_MSG_TEXT_SIZE];
    };
    char padding[3];
    uint32_t len;
};

class ApplicationLogger
{
public:
    using Callback = void (*)(const LOGGER_MSG*);
    // Reads the time that stamps a line (CLOCK_REALTIME unless replaced).
    using ClockFn = void (*)(timespec*);

    // Address of the local log collector.
    static constexpr const char* COLLECTOR_ADDRESS = "127.0.0.1";
    static constexpr uint16_t COLLECTOR_PORT = 4660;
    // A repeated line is replaced by this notice, then dropped; the notice
    // recurs at most every REPEAT_NOTICE_PERIOD_S seconds.
    static constexpr const char* REPEAT_NOTICE = "Log filter redundant messages....";
    static constexpr int64_t REPEAT_NOTICE_PERIOD_S = 300;

    ApplicationLogger();
    ~ApplicationLogger();
    ApplicationLogger(const ApplicationLogger&) = delete;
    ApplicationLogger& operator=(const ApplicationLogger&) = delete;

    ApplicationLogger& operator<<(unsigned char v);
    ApplicationLogger& operator<<(unsigned short v);
    ApplicationLogger& operator<<(unsigned int v);
    ApplicationLogger& operator<<(unsigned long v);
    ApplicationLogger& operator<<(unsigned long long v);
    ApplicationLogger& operator<<(signed char v);
    ApplicationLogger& operator<<(short v);
    ApplicationLogger& operator<<(int v);
    ApplicationLogger& operator<<(bool v);
    ApplicationLogger& operator<<(long v);
    ApplicationLogger& operator<<(long long v);
    ApplicationLogger& operator<<(char v);
    ApplicationLogger& operator<<(float v);
    ApplicationLogger& operator<<(double v);
    ApplicationLogger& operator<<(long double v);
    ApplicationLogger& operator<<(const char* v);
    ApplicationLogger& operator<<(const std::string& v);
    ApplicationLogger& operator<<(const Json::Value& v);
    ApplicationLogger& operator<<(const std::stringstream& v);
    ApplicationLogger& operator<<(const std::ostringstream& v);
    ApplicationLogger& operator<<(const QString& v);
    ApplicationLogger& operator<<(const QUrl& v);
    ApplicationLogger& operator<<(const QDateTime& v);
    // Finishes the calling thread's line and sends it.
    ApplicationLogger& operator<<(std::ostream& (*manip)(std::ostream&));

    // Any other type with a stream operator (ID, Bitfield, AlarmInfo...) is
    // rendered through it.
    template <typename T,
              typename = std::enable_if_t<!std::is_arithmetic<T>::value && !std::is_pointer<T>::value>,
              typename = decltype(std::declval<std::ostream&>() << std::declval<const T&>())>
    ApplicationLogger& operator<<(const T& v)
    {
        std::ostringstream s;
        s << v;
        return append(s.str());
    }

    void log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void vlog(const char* format, va_list args);
    void klog(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void vklog(const char* format, va_list args);

    // Opens the non-blocking UDP socket to the collector; true on success.
    bool connect(int unused = 0);
    // Stops sending, waits 1 s for lines in flight, closes the socket.
    void disconnect();
    bool connected() const;
    // While connected, descriptor 2 writes to the collector (raw datagrams).
    void redirectStdErr();
    void restoreStdErr();
    // Called with every record sent to the collector.
    void setCallBack(Callback cb);
    // Where lines go while unconnected.
    void defToStdout();
    void defToStderr();
    // Logs the value later, off the calling thread.
    void defer(const Json::Value& value);
    // Replaces the clock that stamps lines (null: CLOCK_REALTIME). For tests
    // of the repeat filter's period.
    void setClock(ClockFn clock);

    // Console form "[hh:mm:ss.mmm] - text\n" of a record (UTC time of day);
    // `output` holds at least FORMATTED_SIZE bytes.
    static constexpr size_t FORMATTED_SIZE = 65565;
    static void formatMsg(const LOGGER_MSG* record, char* output);

    // Appends raw text to the calling thread's line (dropped whole when the
    // line would pass 65535 bytes).
    ApplicationLogger& append(const char* text, size_t len);
    ApplicationLogger& append(const std::string& text) { return append(text.data(), text.size()); }

private:
    ApplicationLogger& appendPiece(const char* text, size_t len, size_t maxLine);
    void sendMsg(LOGGER_MSG* record);

    struct Impl;
    Impl* m_impl;
};

extern ApplicationLogger Log;
