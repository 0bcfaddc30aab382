#pragma once
// Stateless helpers used everywhere: clocks and sleeps, timespec arithmetic,
// time texts, checksums, Base64, number formatting, byte dumps, hardware
// probes, file moves and string helpers. Nothing here logs, takes a lock or
// keeps shared state, so every function may be called from any thread.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace Utils {

constexpr uint64_t MSEC_PER_SEC = 1000ULL;
constexpr uint64_t USEC_PER_SEC = 1000000ULL;
constexpr uint64_t NSEC_PER_SEC = 1000000000ULL;
constexpr uint64_t NSEC_PER_MSEC = 1000000ULL;
constexpr uint64_t NSEC_PER_USEC = 1000ULL;

// Size a buffer handed to getDateStringFromTimeSpec must have.
constexpr size_t DATE_STRING_SIZE = 24;

// ---- Clocks and sleeps ----------------------------------------------------
// The sleeps return 0 or an error number (EINVAL...). A signal does not cut
// them short: they go on sleeping until the full time has passed.

inline void now_realtime(timespec* ts) { clock_gettime(CLOCK_REALTIME, ts); }
inline void now_monotonic(timespec* ts) { clock_gettime(CLOCK_MONOTONIC, ts); }

int realtimeSleepUntil(const timespec* until);
int monotonicSleepUntil(const timespec* until);
int realtimeSleepUs(uint64_t usecs);
int monotonicSleepUs(uint64_t usecs);
inline int realtimeSleepMs(uint32_t msecs) { return realtimeSleepUs(uint64_t(msecs) * 1000); }
inline int monotonicSleepMs(uint32_t msecs) { return monotonicSleepUs(uint64_t(msecs) * 1000); }

// ---- timespec arithmetic --------------------------------------------------

inline uint64_t timespec2msec(const timespec* t)
{
    return uint64_t(t->tv_sec) * MSEC_PER_SEC + uint64_t(t->tv_nsec) / NSEC_PER_MSEC;
}
inline uint64_t timespec2usec(const timespec* t)
{
    return uint64_t(t->tv_sec) * USEC_PER_SEC + uint64_t(t->tv_nsec) / NSEC_PER_USEC;
}
inline uint64_t timespec2nsec(const timespec* t) { return uint64_t(t->tv_sec) * NSEC_PER_SEC + uint64_t(t->tv_nsec); }

inline uint64_t now_realtime_msec()
{
    timespec ts;
    now_realtime(&ts);
    return timespec2msec(&ts);
}

// Later time first; the difference wraps when t2 is later.
inline uint64_t msecDiff(const timespec* t1, const timespec* t2) { return timespec2msec(t1) - timespec2msec(t2); }
inline uint64_t usecDiff(const timespec* t1, const timespec* t2) { return timespec2usec(t1) - timespec2usec(t2); }

// True when t1 lies strictly after t2 (a deadline test reads isOlder(now, deadline)).
inline bool isOlder(const timespec* t1, const timespec* t2)
{
    if (t1->tv_sec != t2->tv_sec)
        return t1->tv_sec > t2->tv_sec;
    return t1->tv_nsec > t2->tv_nsec;
}

inline void nsecToTimespec(uint64_t ns, timespec* t)
{
    t->tv_sec = time_t(ns / NSEC_PER_SEC);
    t->tv_nsec = long(ns % NSEC_PER_SEC);
}
inline void usecToTimespec(uint64_t us, timespec* t)
{
    t->tv_sec = time_t(us / USEC_PER_SEC);
    t->tv_nsec = long(us % USEC_PER_SEC * NSEC_PER_USEC);
}
inline void msecToTimespec(uint64_t ms, timespec* t)
{
    t->tv_sec = time_t(ms / MSEC_PER_SEC);
    t->tv_nsec = long(ms % MSEC_PER_SEC * NSEC_PER_MSEC);
}
inline void daysToTimespec(uint32_t days, timespec* t)
{
    t->tv_sec = time_t(days) * 86400;
    t->tv_nsec = 0;
}
inline void addMsec(timespec* t, uint64_t msecs) { nsecToTimespec(timespec2nsec(t) + msecs * NSEC_PER_MSEC, t); }
inline void addUsec(timespec* t, uint64_t usecs) { nsecToTimespec(timespec2nsec(t) + usecs * NSEC_PER_USEC, t); }

// ---- Time texts -----------------------------------------------------------

// "dd/mm/yyyy<sep>hh:mm:ss[.mmm]" (or "hh:mm:ss[.mmm]" without the date) into
// dateS, which holds DATE_STRING_SIZE bytes. UTC or local calendar fields.
void getDateStringFromTimeSpec(const timespec* ts, char* dateS, char sep, bool dateInDate, bool msecInDate,
                               bool utc);
std::string timeSpecToHumanString(const timespec* ts, bool msecInDate, char sep, bool utc);
std::string msToHumanString(uint64_t ms, bool msecInDate, char sep, bool utc);
// Now, local time, date, " " and milliseconds.
std::string getDateString();
// "(%Z%z)" of now, for example "(UTC+0000)".
std::string getTimeZoneString();

// ---- Checksums ------------------------------------------------------------

// Base64 symbol value by byte ("+-." 62, "/,_" 63, others 0), and the
// CRC-8 (poly 0x07) and CRC-16 (poly 0x1021) tables, MSB first.
extern const std::array<int, 256> B64index;
extern const std::array<uint8_t, 256> crc8_table;
extern const std::array<uint16_t, 256> crc16_table;

// XOR of all bytes.
uint8_t lrc8(const uint8_t* bytes, size_t len);
// CRC-8/SMBUS (poly 0x07, init 0, no reflection): "123456789" -> 0xF4.
uint8_t crc8ccitt(const uint8_t* bytes, size_t len);
// CRC-16/IBM-3740 (poly 0x1021, init 0xFFFF, no reflection): "123456789" -> 0x29B1.
uint16_t crc16ccitt(const uint8_t* bytes, size_t len);
// CRC-16 over the reflected polynomial 0x8408 (least significant bit first),
// no final inversion: with init 0 it is CRC-16/KERMIT ("123456789" -> 0x2189);
// the complement of the result with init 0xFFFF is CRC-16/X-25.
uint16_t crc16reflected(const uint8_t* bytes, size_t len, uint16_t init = 0);

// ---- Numbers to text ------------------------------------------------------
// The caller's buffer and its size come together. When the text (with its
// NUL) does not fit in `size` bytes, or is longer than 255 characters, the
// buffer gets "" (when size > 0) and 0 is returned: a number is never cut
// silently. Otherwise the text's length is returned.

// x in decimal.
uint8_t intToStr(uint64_t x, char* str, size_t size);
// x in decimal zero-padded to `digits` characters after the sign; a number
// with more digits keeps only its leading `digits` ones (digits 0: no limit).
uint8_t intToStr(int x, char* str, size_t size, uint8_t digits);
// Fixed-point text: integer part as intToStr(.., digits), then decSep and
// exactly `decimals` digits of fraction, rounded half away from zero.
// NaN gives "nan", infinities "inf" and "-inf".
uint8_t floatToStr(float n, char* str, size_t size, char decSep, uint8_t decimals, uint8_t digits);

// ---- Byte dumps and strings -----------------------------------------------

// Two lower-case hex digits per byte, separated by sep (a blank when sep is 0).
std::string bytesToString(const char* buf, size_t len, char sep);
// Printable bytes as themselves, others as '.'.
std::string bytesToAscii(const char* buf, size_t len);
// Lenient Base64 decoding (standard and URL-safe alphabets). Bytes outside
// the alphabet count as the symbol 0; a lone trailing symbol, which cannot
// make a byte, is ignored.
std::string b64decode(const void* data, size_t len);

// Maximal runs of characters not in delims; never an empty piece.
std::vector<std::string> split(const std::string& text, const std::string& delims);
// Removes every blank, tab, CR and LF anywhere in s.
std::string& strip(std::string& s);
// Each blank becomes backslash + blank.
std::string spaceEscape(std::string text);
// How many of the first `max` bytes of UTF-8 `text` to keep so that no
// character is cut: all of them when the text is not longer, otherwise the
// bytes before the character that straddles the limit.
size_t utf8PrefixLength(const char* text, size_t size, size_t max);
// The first bytes of `text`, at most `max`, cut at a whole UTF-8 character.
std::string utf8Prefix(const std::string& text, size_t max);

// ---- Numbers in text -------------------------------------------------------

// What a text spells when read whole as a decimal integer: leading blanks and
// a sign are allowed, a fraction of zeros ("100.0", "7.") and trailing
// blanks and tabs too, nothing else ("0x10", "1.5", "2abc", "1e3", "1.0e3",
// ".0" and "" are no number).
enum class DecimalText : uint8_t { NUMBER, ABOVE, BELOW, NOT_NUMBER };
// `out` is the number, or for ABOVE and BELOW (a magnitude beyond 64 bits)
// the nearest end of the long long range; 0 for NOT_NUMBER.
DecimalText readDecimal(const std::string& text, long long& out);

// ---- Hardware and system probes (environment read on every call) ----------

// HARDWARE_REV in decimal, -1 when unset (a non-number reads 0).
int getHardwareRevision();
bool isHardwareV0();
bool isHardwareV1();
bool isHardwareV1(int hardRev);
bool isRealHardware();
bool isVirtualMachine();
bool isHostMachine();
// Kernel thread id of the caller.
uint32_t gettid();

// ---- Files and partitions -------------------------------------------------

// Writes all len bytes to fd, resuming after partial writes and signals;
// false on the first error (errno tells which).
bool writeAll(int fd, const void* buf, size_t len);
// Replaces the file at `path` with `content` through a temporary file in the
// same directory (every write checked, fsync, close checked, rename,
// directory synced): the file is either the old one or the whole new one, and
// a reader never meets a half-written file. `beforeRename` (may be null) is set
// once the content is safely written, just before it takes the file's place.
// A file that did not exist gets `newFileMode`.
// Returns "" on success, `openError` when the temporary file cannot be made,
// else `writeError` followed by ": " and the reason.
std::string replaceFile(const std::string& path, const std::string& content, const std::string& openError,
                        const std::string& writeError, std::atomic<bool>* beforeRename = nullptr,
                        unsigned newFileMode = 0644);
// Moves f into dir under its base name: rename(2) when possible, else a
// checked copy (every write, fsync and close) after which f is removed. On
// failure f stays where it was, no partial copy is left and false is returned.
bool moveFile(const std::string& f, const std::string& dir);
// Moves f to the path dst, never over an existing file: 0 when moved, EEXIST
// when dst exists (f untouched), another errno on failure (f untouched, no
// partial copy left).
int moveFileNoReplace(const std::string& f, const std::string& dst);
// Free bytes (reserved blocks included) / total bytes of the file system that
// holds dir; 0 when statvfs fails.
int64_t getPartitionFreeSpace(const std::string& dir);
int64_t getPartitionSize(const std::string& dir);

} // namespace Utils
