#pragma once
// Texts the codec writes into buffers it reuses from one message to the
// next, and the calendar of date fields (days since 1970-01-01), without
// Qt's date and number formatting: those allocate, and cost more than the
// rest of a message.

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace n2ktext {

// `t` becomes the `n` Latin-1 characters `c`, in its own buffer when it has
// one large enough (a text shared with another is left to it).
inline void setLatin1(QString& t, const char* c, int n)
{
    if (!t.isDetached() || t.capacity() < n) {
        t = QString();
        // reserved: shrinking to an empty text keeps the buffer
        t.reserve(std::max(n, 16));
    }
    t.resize(n);
    QChar* d = t.data();
    for (int i = 0; i < n; ++i)
        d[i] = QLatin1Char(c[i]);
}

// `a` becomes `n` bytes, in its own buffer when it has one large enough;
// the bytes are left to the caller to fill. Returns where they go.
inline char* setSize(QByteArray& a, int n)
{
    if (!a.isDetached() || a.capacity() < n) {
        a = QByteArray();
        a.reserve(std::max(n, 16));
    }
    a.resize(n);
    return a.data();
}

// Decimal digits of a number into `buf` (at least 21 bytes); their count.
inline int unsignedDigits(uint64_t v, char* buf)
{
    char tmp[24];
    int n = 0;
    do {
        tmp[n++] = char('0' + v % 10);
        v /= 10;
    } while (v);
    for (int i = 0; i < n; ++i)
        buf[i] = tmp[n - 1 - i];
    return n;
}

inline int signedDigits(int64_t v, char* buf)
{
    if (v >= 0)
        return unsignedDigits(uint64_t(v), buf);
    buf[0] = '-';
    return 1 + unsignedDigits(uint64_t(0) - uint64_t(v), buf + 1);
}

inline void setNumber(QString& t, uint64_t v)
{
    char buf[24];
    setLatin1(t, buf, unsignedDigits(v, buf));
}

inline void setNumber(QString& t, int64_t v)
{
    char buf[24];
    setLatin1(t, buf, signedDigits(v, buf));
}

// Two digits of v (0..99) at p.
inline void twoDigits(char* p, unsigned v)
{
    p[0] = char('0' + v / 10 % 10);
    p[1] = char('0' + v % 10);
}

// The proleptic Gregorian date of a day number counted from 1970-01-01.
inline void civilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = int64_t(yoe) + era * 400 + (*m <= 2 ? 1 : 0);
}

// The day number (from 1970-01-01) of a Gregorian date.
inline int64_t daysFromCivil(int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

inline bool validDate(int64_t y, unsigned m, unsigned d)
{
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1)
        return false;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= days[m - 1] + (m == 2 && leap ? 1 : 0);
}

// "hh:mm:ss.zzz" of milliseconds since midnight, wrapping at 24 h.
inline void setTimeOfDay(QString& t, uint64_t ms)
{
    ms %= 86400000u;
    char buf[12] = {0, 0, ':', 0, 0, ':', 0, 0, '.', 0, 0, 0};
    twoDigits(buf, unsigned(ms / 3600000));
    twoDigits(buf + 3, unsigned(ms / 60000 % 60));
    twoDigits(buf + 6, unsigned(ms / 1000 % 60));
    buf[9] = char('0' + ms % 1000 / 100);
    twoDigits(buf + 10, unsigned(ms % 100));
    setLatin1(t, buf, 12);
}

} // namespace n2ktext
