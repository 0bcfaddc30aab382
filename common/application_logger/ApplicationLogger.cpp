// Minimal logger: builds the calling thread's line and prints it in the
// console form on standard error.
#include "application_logger/ApplicationLogger.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <json/json.h>
#include <QDateTime>
#include <QString>
#include <QUrl>

ApplicationLogger Log;

namespace {
thread_local std::string t_line;
}

struct ApplicationLogger::Impl {
    FILE* out = stderr;
    Callback callback = nullptr;
};

ApplicationLogger::ApplicationLogger() : m_impl(new Impl) {}
ApplicationLogger::~ApplicationLogger() { delete m_impl; }

ApplicationLogger& ApplicationLogger::append(const char* text, size_t len)
{
    if (t_line.size() + len < LOGGER_MSG_TEXT_SIZE)
        t_line.append(text, len);
    return *this;
}

#define LOGGER_FORMAT_PIECE(type, fmt, cast)                 \
    ApplicationLogger& ApplicationLogger::operator<<(type v) \
    {                                                        \
        char buf[64];                                        \
        int n = snprintf(buf, sizeof buf, fmt, cast(v));     \
        return append(buf, n > 0 ? size_t(n) : 0);           \
    }

LOGGER_FORMAT_PIECE(unsigned char, "%u", unsigned)
LOGGER_FORMAT_PIECE(unsigned short, "%u", unsigned)
LOGGER_FORMAT_PIECE(unsigned int, "%u", unsigned)
LOGGER_FORMAT_PIECE(unsigned long, "%lu", (unsigned long))
LOGGER_FORMAT_PIECE(unsigned long long, "%llu", (unsigned long long))
LOGGER_FORMAT_PIECE(signed char, "%d", int)
LOGGER_FORMAT_PIECE(short, "%d", int)
LOGGER_FORMAT_PIECE(int, "%d", int)
LOGGER_FORMAT_PIECE(bool, "%d", int)
LOGGER_FORMAT_PIECE(long, "%ld", (long))
LOGGER_FORMAT_PIECE(long long, "%lld", (long long))
LOGGER_FORMAT_PIECE(char, "%c", int)
LOGGER_FORMAT_PIECE(float, "%f", double)
LOGGER_FORMAT_PIECE(double, "%lf", double)
LOGGER_FORMAT_PIECE(long double, "%Lf", (long double))

ApplicationLogger& ApplicationLogger::operator<<(const char* v)
{
    return v ? append(v, strlen(v)) : append("NULL", 4);
}
ApplicationLogger& ApplicationLogger::operator<<(const std::string& v) { return append(v.c_str(), strlen(v.c_str())); }
ApplicationLogger& ApplicationLogger::operator<<(const Json::Value& v) { return append(Json::StyledWriter().write(v)); }
ApplicationLogger& ApplicationLogger::operator<<(const std::stringstream& v) { return append(v.str()); }
ApplicationLogger& ApplicationLogger::operator<<(const std::ostringstream& v) { return append(v.str()); }
ApplicationLogger& ApplicationLogger::operator<<(const QString& v) { return append(v.toUtf8().toStdString()); }
ApplicationLogger& ApplicationLogger::operator<<(const QUrl& v) { return *this << v.toString(); }
ApplicationLogger& ApplicationLogger::operator<<(const QDateTime& v) { return *this << v.toString(Qt::TextDate); }

ApplicationLogger& ApplicationLogger::operator<<(std::ostream& (*)(std::ostream&))
{
    std::string line;
    line.swap(t_line);
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    gmtime_r(&ts.tv_sec, &tm);
    fprintf(m_impl->out, "[%02d:%02d:%02d.%03ld] - %s\n", tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000000,
            line.c_str());
    return *this;
}

void ApplicationLogger::log(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    vlog(format, ap);
    va_end(ap);
}

void ApplicationLogger::vlog(const char* format, va_list args)
{
    char buf[LOGGER_MSG_TEXT_SIZE];
    vsnprintf(buf, sizeof buf, format, args);
    t_line = buf;
    *this << std::endl;
}

void ApplicationLogger::klog(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    vklog(format, ap);
    va_end(ap);
}

void ApplicationLogger::vklog(const char*, va_list) {}
bool ApplicationLogger::connect(int) { return false; }
void ApplicationLogger::disconnect() {}
bool ApplicationLogger::connected() const { return false; }
void ApplicationLogger::redirectStdErr() {}
void ApplicationLogger::restoreStdErr() {}
void ApplicationLogger::setCallBack(Callback cb) { m_impl->callback = cb; }
void ApplicationLogger::defToStdout() { m_impl->out = stdout; }
void ApplicationLogger::defToStderr() { m_impl->out = stderr; }
void ApplicationLogger::defer(const Json::Value& value) { *this << value << std::endl; }
void ApplicationLogger::formatMsg(const LOGGER_MSG*, char* output) { output[0] = 0; }
