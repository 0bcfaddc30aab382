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

    bool connect(int unused = 0);
    void disconnect();
    bool connected() const;
    void redirectStdErr();
    void restoreStdErr();
    void setCallBack(Callback cb);
    void defToStdout();
    void defToStderr();
    void defer(const Json::Value& value);

    // Console form "[hh:mm:ss.mmm] - text\n" of a record; `output` holds at least 65565 bytes.
    static void formatMsg(const LOGGER_MSG* record, char* output);

    // Appends raw text to the calling thread's line (dropped whole when too long).
    ApplicationLogger& append(const char* text, size_t len);
    ApplicationLogger& append(const std::string& text) { return append(text.data(), text.size()); }

private:
    struct Impl;
    Impl* m_impl;
};

extern ApplicationLogger Log;
