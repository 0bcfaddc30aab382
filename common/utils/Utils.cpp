/*
 * Wraps POSIX clock, file and environment calls and formats or parses small values, with the
 * constant lookup tables as the only data kept at file level. The time-text functions that print a
 * date all end in getDateStringFromTimeSpec, and the number formatters pass digits from digitsOf
 * to writeNumber, which enforces the buffer limit. File replacement and the copying fallback of
 * the two move functions share one order: fill a temporary file beside the target, sync it, close
 * it, and only then give it the final name. Failures are reported through return values, and errno
 * is saved wherever cleanup could overwrite it.
 */
#include "utils/Utils.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Utils {

// ---- Clocks and sleeps ----------------------------------------------------

namespace {

// The deadline is absolute, so a wait broken by a signal restarts with the same argument and
// gathers no drift. clock_nanosleep returns its error number directly instead of setting errno.
int sleepUntil(clockid_t clock, const timespec* until)
{
    int rc;
    do {
        rc = clock_nanosleep(clock, TIMER_ABSTIME, until, nullptr);
    } while (rc == EINTR);
    return rc;
}

// Sleeps for a relative time. Unlike sleepUntil, a restart must use the remainder, because passing
// the full request again would lengthen the sleep with each signal.
int sleepFor(clockid_t clock, uint64_t usecs)
{
    timespec req;
    usecToTimespec(usecs, &req);
    timespec rem;
    int rc;
    // A signal hands back the time still to sleep; carry on with it.
    while ((rc = clock_nanosleep(clock, 0, &req, &rem)) == EINTR)
        req = rem;
    return rc;
}

} // namespace

// An absolute wait on CLOCK_REALTIME follows changes to the system time, so setting the clock
// moves the moment of waking. The monotonic variant is not affected by such changes.
int realtimeSleepUntil(const timespec* until) { return sleepUntil(CLOCK_REALTIME, until); }
int monotonicSleepUntil(const timespec* until) { return sleepUntil(CLOCK_MONOTONIC, until); }
int realtimeSleepUs(uint64_t usecs) { return sleepFor(CLOCK_REALTIME, usecs); }
int monotonicSleepUs(uint64_t usecs) { return sleepFor(CLOCK_MONOTONIC, usecs); }

// ---- Time texts -----------------------------------------------------------

void getDateStringFromTimeSpec(const timespec* ts, char* dateS, char sep, bool dateInDate, bool msecInDate,
                               bool utc)
{
    struct tm tm;
    time_t secs = ts->tv_sec;
    if (utc)
        gmtime_r(&secs, &tm);
    else
        localtime_r(&secs, &tm);

    // The longest format is 17 characters plus the NUL: 8 for the date, 1 for sep and 8 for the
    // time. A sep of 0 would end the format after the date, leaving out the time of day.
    char format[24];
    if (dateInDate)
        snprintf(format, sizeof format, "%s%c%s", "%d/%m/%Y", sep, "%H:%M:%S");
    else
        snprintf(format, sizeof format, "%s", "%H:%M:%S");

    size_t n = strftime(dateS, DATE_STRING_SIZE, format, &tm);
    // When the text does not fit, strftime returns 0 and leaves the buffer contents undefined, so
    // this NUL turns them into an empty string.
    dateS[n] = 0;
    // With a four-digit year the full text has 19 characters, and 19 + 4 = 23 is the last index of
    // the buffer. A five-digit year gives 20, so the milliseconds are left out rather than written
    // past the end.
    if (msecInDate && n + 4 < DATE_STRING_SIZE) {
        // For example 45,000,000 ns gives 45, written as ".045"; the fraction is cut, not rounded,
        // so it can't carry into the seconds already printed.
        unsigned ms = unsigned(ts->tv_nsec / long(NSEC_PER_MSEC)) % 1000;
        dateS[n] = '.';
        dateS[n + 1] = char('0' + ms / 100);
        dateS[n + 2] = char('0' + ms / 10 % 10);
        dateS[n + 3] = char('0' + ms % 10);
        dateS[n + 4] = 0;
    }
}

std::string timeSpecToHumanString(const timespec* ts, bool msecInDate, char sep, bool utc)
{
    char text[DATE_STRING_SIZE];
    getDateStringFromTimeSpec(ts, text, sep, true, msecInDate, utc);
    return text;
}

std::string msToHumanString(uint64_t ms, bool msecInDate, char sep, bool utc)
{
    timespec ts;
    msecToTimespec(ms, &ts);
    return timeSpecToHumanString(&ts, msecInDate, sep, utc);
}

std::string getDateString()
{
    timespec ts;
    now_realtime(&ts);
    return timeSpecToHumanString(&ts, true, ' ', false);
}

std::string getTimeZoneString()
{
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    // Room for a four-letter zone name: "(CEST+0200)" is 11 characters plus the NUL. For a longer
    // name strftime returns 0 and the result is an empty string.
    char text[12];
    if (strftime(text, sizeof text, "(%Z%z)", &tm) == 0)
        text[0] = 0;
    return text;
}

// ---- Checksums ------------------------------------------------------------

namespace {

constexpr std::array<int, 256> makeB64Index()
{
    // Value-initialised to zeros, which is why a byte outside the alphabet, '=' included, looks up
    // as 0.
    std::array<int, 256> t{};
    for (int i = 0; i < 26; ++i) {
        t['A' + i] = i;
        t['a' + i] = 26 + i;
    }
    for (int i = 0; i < 10; ++i)
        t['0' + i] = 52 + i;
    t['+'] = t['-'] = t['.'] = 62;
    t['/'] = t[','] = t['_'] = 63;
    return t;
}

// Entry i is the CRC of the single byte i, so the checksum loop can replace eight bit steps by one
// lookup. Entry 1, for example, shifts up to 0x80 in seven steps and the eighth yields 0x07.
constexpr std::array<uint8_t, 256> makeCrc8Table()
{
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        uint8_t crc = uint8_t(i);
        for (int b = 0; b < 8; ++b)
            crc = uint8_t((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
        t[size_t(i)] = crc;
    }
    return t;
}

constexpr std::array<uint16_t, 256> makeCrc16Table()
{
    std::array<uint16_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        // The byte starts in the top half because this CRC shifts left and tests bit 15. Entry 1
        // starts as 0x0100, reaches 0x8000 after seven shifts and ends as 0x1021.
        uint16_t crc = uint16_t(i << 8);
        for (int b = 0; b < 8; ++b)
            crc = uint16_t((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        t[size_t(i)] = crc;
    }
    return t;
}

} // namespace

// The builders are constexpr, so these tables are filled before dynamic initialisers run and can
// be used from constructors of static objects.
const std::array<int, 256> B64index = makeB64Index();
const std::array<uint8_t, 256> crc8_table = makeCrc8Table();
const std::array<uint16_t, 256> crc16_table = makeCrc16Table();

namespace {
constexpr std::array<uint16_t, 256> makeCrc16ReflectedTable()
{
    std::array<uint16_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        // Here the byte stays in the low half, since the reflected form shifts right and tests bit
        // 0. Entry 0x80 reaches 1 after seven shifts and ends as 0x8408.
        uint16_t crc = uint16_t(i);
        for (int b = 0; b < 8; ++b)
            crc = uint16_t((crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1);
        t[size_t(i)] = crc;
    }
    return t;
}
const std::array<uint16_t, 256> crc16_reflected_table = makeCrc16ReflectedTable();
} // namespace

// Since the result is not inverted, it can be passed back as init to continue over the next block;
// the outcome equals one call over both blocks joined.
uint16_t crc16reflected(const uint8_t* bytes, size_t len, uint16_t init)
{
    uint16_t crc = init;
    for (size_t i = 0; i < len; ++i)
        crc = uint16_t(crc16_reflected_table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8));
    return crc;
}

// Appending the result to the same bytes makes the XOR over the whole sequence 0, which gives a
// receiver a simple check. Empty input gives 0.
uint8_t lrc8(const uint8_t* bytes, size_t len)
{
    uint8_t x = 0;
    for (size_t i = 0; i < len; ++i)
        x ^= bytes[i];
    return x;
}

uint8_t crc8ccitt(const uint8_t* bytes, size_t len)
{
    uint8_t crc = 0;
    // The CRC is only one byte wide, so nothing of the old value is left to shift in: the lookup
    // alone is the new CRC.
    for (size_t i = 0; i < len; ++i)
        crc = crc8_table[crc ^ bytes[i]];
    return crc;
}

uint16_t crc16ccitt(const uint8_t* bytes, size_t len)
{
    // This start value is also the result for empty input.
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < len; ++i)
        crc = uint16_t(crc16_table[(bytes[i] ^ (crc >> 8)) & 0xFF] ^ (crc << 8));
    return crc;
}

// ---- Numbers to text ------------------------------------------------------

namespace {

// Writes sign + magnitude digits (most significant first) padded with zeros
// to `width` characters and cut to `width` when it is not 0.
uint8_t writeNumber(const char* mag, size_t magLen, bool negative, uint8_t width, char* str, size_t size)
{
    size_t body = width ? width : magLen;
    size_t total = body + (negative ? 1 : 0);
    if (!str || size == 0)
        return 0;
    // Checked before anything is written, with one byte more for the NUL. The 255 limit comes from
    // the uint8_t return value.
    if (total + 1 > size || total > 255) {
        str[0] = 0;
        return 0;
    }
    char* p = str;
    if (negative)
        *p++ = '-';
    size_t zeros = body > magLen ? body - magLen : 0;
    memset(p, '0', zeros);
    p += zeros;
    size_t keep = body - zeros;
    memcpy(p, mag, keep);
    p += keep;
    *p = 0;
    return uint8_t(total);
}

// Decimal digits of x, most significant first, into buf (at least 21 bytes).
size_t digitsOf(uint64_t x, char* buf)
{
    char rev[21];
    size_t n = 0;
    // The test comes after the body so that 0 still produces one digit.
    do {
        rev[n++] = char('0' + x % 10);
        x /= 10;
    } while (x);
    for (size_t i = 0; i < n; ++i)
        buf[i] = rev[n - 1 - i];
    return n;
}

} // namespace

uint8_t intToStr(uint64_t x, char* str, size_t size)
{
    char mag[21];
    size_t n = digitsOf(x, mag);
    return writeNumber(mag, n, false, 0, str, size);
}

uint8_t intToStr(int x, char* str, size_t size, uint8_t digits)
{
    // Widened before the negation because the magnitude of the smallest int does not fit in an
    // int: -2147483648 becomes 2147483648 here.
    uint64_t m = x < 0 ? uint64_t(-int64_t(x)) : uint64_t(x);
    char mag[21];
    size_t n = digitsOf(m, mag);
    return writeNumber(mag, n, x < 0, digits, str, size);
}

// Splits n into an integer part and a fraction scaled to a whole number, writes the first through
// writeNumber and appends the second. The integer part obeys `digits`, so its leading-digit cut
// applies here too.
uint8_t floatToStr(float n, char* str, size_t size, char decSep, uint8_t decimals, uint8_t digits)
{
    if (std::isnan(n) || std::isinf(n)) {
        const char* t = std::isnan(n) ? "nan" : (n < 0 ? "-inf" : "inf");
        size_t len = strlen(t);
        if (!str || size == 0)
            return 0;
        if (len + 1 > size) {
            str[0] = 0;
            return 0;
        }
        memcpy(str, t, len + 1);
        return uint8_t(len);
    }

    // A float holds no more than 9 significant decimals: further fraction
    // digits are zeros (and 10^9 is still exact in single precision).
    const uint8_t fracDigits = decimals > 9 ? 9 : decimals;
    // The largest finite float has 39 digits before the decimal point, so the "%.0f" text below
    // fits.
    char mag[64];
    size_t magLen;
    bool negative = n < 0;
    uint64_t fpart = 0;

    // The bound lies below 2^63, so the conversion to int64_t is defined; larger values take the
    // text route and keep a fraction of 0.
    if (std::fabs(n) < 9.0e18f) {
        int64_t ipart = int64_t(n); // truncation toward zero, in range here
        const float powDec = float(std::pow(10.0, double(fracDigits)));
        float f = std::round(std::fabs(n - float(ipart)) * powDec);
        // Rounding can fill the fraction completely, and the carry then goes to the integer part,
        // away from zero. With one decimal, 1.96 gives f = 10, so the text is "2.0" and not
        // "1.10". With no decimals powDec is 1, so 2.5 becomes 3 by the same step.
        if (f >= powDec) {
            f = 0;
            ipart += n >= 0 ? 1 : -1;
        }
        fpart = uint64_t(f);
        uint64_t m = ipart < 0 ? uint64_t(-ipart) : uint64_t(ipart);
        magLen = digitsOf(m, mag);
        negative = n < 0; // -0.3 keeps its sign ("-0")
    } else {
        // Whole number too large for 64 bits: its exact decimal expansion.
        int len = snprintf(mag, sizeof mag, "%.0f", std::fabs(double(n)));
        magLen = len > 0 ? size_t(len) : 0;
    }

    uint8_t len = writeNumber(mag, magLen, negative, digits, str, size);
    // A length of 0 means writeNumber refused, possibly because str is null, so nothing below may
    // touch the buffer.
    if (len == 0 || decimals == 0)
        return len;

    // Fraction: exactly `decimals` digits, zero-padded in front.
    size_t total = size_t(len) + 1 + decimals;
    // The integer part is already in the buffer at this point, so it has to be wiped to keep the
    // rule that a number is never cut.
    if (total + 1 > size || total > 255) {
        str[0] = 0;
        return 0;
    }
    char* p = str + len;
    *p++ = decSep;
    char fd[21];
    size_t fn = digitsOf(fpart, fd);
    // Restores the zeros lost when the fraction became an integer. For 1.05 with two decimals
    // fpart is 5, a single digit, so one zero goes in front and the text reads "1.05".
    size_t lead = fracDigits > fn ? fracDigits - fn : 0;
    memset(p, '0', lead);
    p += lead;
    memcpy(p, fd, fracDigits - lead);
    p += fracDigits - lead;
    memset(p, '0', size_t(decimals - fracDigits));
    p += decimals - fracDigits;
    *p = 0;
    return uint8_t(total);
}

// ---- Byte dumps and strings -----------------------------------------------

std::string bytesToString(const char* buf, size_t len, char sep)
{
    static const char hex[] = "0123456789abcdef";
    std::string s;
    if (len == 0)
        return s;
    s.reserve(len * 3);
    for (size_t i = 0; i < len; ++i) {
        if (i)
            s.push_back(sep ? sep : ' ');
        // Made unsigned first: where char is signed, a byte such as 0xF0 would be negative and b
        // >> 4 would index outside the digit table.
        uint8_t b = uint8_t(buf[i]);
        s.push_back(hex[b >> 4]);
        s.push_back(hex[b & 0x0F]);
    }
    return s;
}

std::string bytesToAscii(const char* buf, size_t len)
{
    std::string s(len, '.');
    for (size_t i = 0; i < len; ++i) {
        uint8_t b = uint8_t(buf[i]);
        if (b >= 0x20 && b <= 0x7E)
            s[i] = char(b);
    }
    return s;
}

std::string b64decode(const void* data, size_t len)
{
    std::string out;
    if (len == 0)
        return out;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // True when the last group needs separate handling, either because it is short or because it
    // ends in '='.
    const bool pad = (len % 4) != 0 || p[len - 1] == '=';
    // L counts the symbols in groups that yield three full bytes. Six symbols give (2 - 1) * 4 =
    // 4, leaving two for the tail; eight without '=' give 8 and no tail.
    const size_t L = ((len + 3) / 4 - (pad ? 1 : 0)) * 4;
    out.reserve(L / 4 * 3 + 2);

    for (size_t i = 0; i < L; i += 4) {
        uint32_t n = uint32_t(B64index[p[i]]) << 18 | uint32_t(B64index[p[i + 1]]) << 12 |
                     uint32_t(B64index[p[i + 2]]) << 6 | uint32_t(B64index[p[i + 3]]);
        out.push_back(char(n >> 16));
        out.push_back(char(n >> 8 & 0xFF));
        out.push_back(char(n & 0xFF));
    }
    // The last group: one byte needs two symbols, a second byte a third one.
    // A lone trailing symbol (length 1 modulo 4) carries too few bits for a byte.
    if (pad && len >= L + 2) {
        // Traced for "TWE=": L is 0, the values 19 and 22 give the byte 'M', and the third symbol,
        // 4, completes 'a'. In "TQ==" the third symbol is '=', so one byte comes out.
        uint32_t n = uint32_t(B64index[p[L]]) << 18 | uint32_t(B64index[p[L + 1]]) << 12;
        out.push_back(char(n >> 16));
        if (len > L + 2 && p[L + 2] != '=') {
            n |= uint32_t(B64index[p[L + 2]]) << 6;
            out.push_back(char(n >> 8 & 0xFF));
        }
    }
    return out;
}

std::vector<std::string> split(const std::string& text, const std::string& delims)
{
    std::vector<std::string> pieces;
    // Skipping delimiters before each piece is what rules out empty ones: ",a,,b," split at ","
    // gives "a" and "b". With empty delims a non-empty text comes back whole as one piece.
    size_t start = text.find_first_not_of(delims);
    while (start != std::string::npos) {
        size_t end = text.find_first_of(delims, start);
        pieces.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = text.find_first_not_of(delims, end);
    }
    return pieces;
}

std::string& strip(std::string& s)
{
    // The write position never passes the read position, so the string can be compacted in place
    // while it is being iterated.
    size_t w = 0;
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            s[w++] = c;
    s.resize(w);
    return s;
}

// Backslashes already in the text are copied unchanged, so the result can't be reversed
// unambiguously if the input contained them.
std::string spaceEscape(std::string text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == ' ')
            out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

size_t utf8PrefixLength(const char* text, size_t size, size_t max)
{
    // Past this test size is greater than max, so reading text[max] below stays inside the text.
    if (size <= max)
        return size;
    // Example: the bytes 61 C3 A9 with max 2. Byte 2 is a continuation, so keep drops to 1; C3
    // starts a character and the loop stops, leaving only the first byte.
    size_t keep = max;
    // Back over continuation bytes to the first byte of the character at the
    // limit; that character is left out whole.
    while (keep > 0 && (uint8_t(text[keep]) & 0xC0) == 0x80)
        --keep;
    return keep;
}

std::string utf8Prefix(const std::string& text, size_t max)
{
    return text.substr(0, utf8PrefixLength(text.data(), text.size(), max));
}

// ---- Numbers in text -------------------------------------------------------

DecimalText readDecimal(const std::string& text, long long& out)
{
    out = 0;
    const char* begin = text.c_str();
    const char* const stop = begin + text.size();
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise be mistaken for one from this call.
    errno = 0;
    const long long n = strtoll(begin, &end, 10);
    if (end == begin)
        return DecimalText::NOT_NUMBER;
    // A fraction of zeros leaves the number whole: "100.0" is 100, as the
    // JSON number 100.0 is.
    const char* rest = end;
    if (rest < stop && *rest == '.') {
        ++rest;
        while (rest < stop && *rest == '0')
            ++rest;
    }
    // What is left must be trailing blanks up to the very end (a zero byte
    // inside the text ends it for strtoll, not here).
    while (rest < stop && (*rest == ' ' || *rest == '\t'))
        ++rest;
    if (rest != stop)
        return DecimalText::NOT_NUMBER;
    // Assigned only after the whole text has been accepted, so a NOT_NUMBER result leaves out at
    // 0. The range test follows for the same reason: an oversized number with letters behind it is
    // NOT_NUMBER, not ABOVE.
    out = n;
    if (errno == ERANGE)
        return n > 0 ? DecimalText::ABOVE : DecimalText::BELOW;
    return DecimalText::NUMBER;
}

// ---- Hardware and system probes -------------------------------------------

namespace {

// The comparison is exact and case-sensitive, and an unset variable matches no value.
bool envEquals(const char* name, const char* value)
{
    const char* v = getenv(name);
    return v && strcmp(v, value) == 0;
}

} // namespace

int getHardwareRevision()
{
    const char* v = getenv("HARDWARE_REV");
    return v ? int(strtol(v, nullptr, 10)) : -1;
}

bool isHardwareV0() { return getenv("HARDWARE_REV") && getHardwareRevision() == 32; }
bool isHardwareV1() { return getenv("HARDWARE_REV") && isHardwareV1(getHardwareRevision()); }
// Since 0 is in this set, a HARDWARE_REV that is set but does not start with a number counts as
// V1, while an unset one does not.
bool isHardwareV1(int hardRev) { return hardRev == 0 || hardRev == 1 || hardRev == 8 || hardRev == 16; }
bool isRealHardware() { return envEquals("HARDWARE_TYPE", "REAL"); }
bool isVirtualMachine() { return envEquals("HARDWARE_TYPE", "VM"); }
bool isHostMachine() { return envEquals("HARDWARE_TYPE", "HOST"); }
uint32_t gettid() { return uint32_t(syscall(SYS_gettid)); }

// ---- Files and partitions -------------------------------------------------

std::string replaceFile(const std::string& path, const std::string& content, const std::string& openError,
                        const std::string& writeError, std::atomic<bool>* beforeRename, unsigned newFileMode)
{
    size_t slash = path.find_last_of('/');
    // The trailing slash stays in dir, so "/etc/a.conf" gives the temporary name
    // "/etc/.a.conf.XXXXXX". It must be in the same directory because rename can't cross file
    // systems.
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string tmp = dir + "." + base + ".XXXXXX";
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0)
        return openError;
    // The new file keeps the permissions of the one it replaces.
    struct stat st;
    // mkostemp creates the file readable and writable by its owner only, so the mode has to be set
    // explicitly. fchmod ignores the umask, and newFileMode therefore applies exactly as given.
    mode_t mode = stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode_t(newFileMode);
    // The chain stops at the first failure, so errno still belongs to that step when it is saved
    // on the next line, before close can change it.
    bool ok = fchmod(fd, mode) == 0 && Utils::writeAll(fd, content.data(), content.size()) && fsync(fd) == 0;
    int err = errno;
    // The descriptor is closed in either case, but a close error counts only if nothing failed
    // earlier, so the first cause is the one reported.
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok) {
        // Set before the rename because another thread may notice the new file as soon as rename
        // takes effect; setting it afterwards would leave a gap.
        if (beforeRename)
            *beforeRename = true;
        if (rename(tmp.c_str(), path.c_str()) != 0) {
            ok = false;
            err = errno;
            if (beforeRename)
                *beforeRename = false; // no event of ours will come
        }
    }
    if (!ok) {
        unlink(tmp.c_str());
        return writeError + ": " + strerror(err);
    }
    // Syncing the directory makes the new name itself survive a power loss. Its result is not
    // reported, as the replacement has already taken place.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return "";
}

bool writeAll(int fd, const void* buf, size_t len)
{
    const char* p = static_cast<const char*>(buf);
    while (len) {
        ssize_t n = write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // write may accept fewer bytes than asked, so the loop moves on by what was really taken.
        // With len 0 it never calls write and returns true.
        p += n;
        len -= size_t(n);
    }
    return true;
}

namespace {

// Copies src into dst through a temporary file in the same directory, so dst
// is either the whole copy or untouched. With `noReplace` an existing dst is
// kept and the copy fails with errno EEXIST.
bool copyFile(const std::string& src, const std::string& dst, const std::string& dir, bool noReplace = false)
{
    int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    struct stat st;
    // Checked on the open descriptor, so the type and mode belong to the very file being read.
    // Directories and devices are refused.
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(in);
        return false;
    }
    std::string tmp = dir + "/.moving.XXXXXX";
    int out = mkostemp(&tmp[0], O_CLOEXEC);
    if (out < 0) {
        close(in);
        return false;
    }
    bool ok = fchmod(out, st.st_mode & 07777) == 0;
    char buf[65536];
    while (ok) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero is the end of the file and leaves ok true; a negative count is a real read error,
        // since EINTR was handled above.
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = writeAll(out, buf, size_t(n));
    }
    close(in);
    ok = ok && fsync(out) == 0;
    // close stands first in the expression so that it runs even when an earlier step failed.
    ok = (close(out) == 0) && ok;
    // link fails if the name exists, whereas rename would replace it. After a successful link the
    // file has two names, which is why the temporary one is removed below in this mode even on
    // success.
    if (noReplace)
        ok = ok && link(tmp.c_str(), dst.c_str()) == 0;
    else
        ok = ok && rename(tmp.c_str(), dst.c_str()) == 0;
    // unlink may overwrite errno, and moveFileNoReplace reads it to tell its caller the cause.
    int err = errno;
    if (!ok || noReplace)
        unlink(tmp.c_str());
    errno = err;
    return ok;
}

} // namespace

bool moveFile(const std::string& f, const std::string& dir)
{
    size_t slash = f.find_last_of('/');
    std::string base = slash == std::string::npos ? f : f.substr(slash + 1);
    // A path ending in a slash has no base name to use in dir, so it is refused before anything is
    // touched.
    if (base.empty())
        return false;
    std::string dst = dir + "/" + base;
    // Both this rename and the copying route replace a file of the same name already in dir;
    // moveFileNoReplace is the variant that refuses.
    if (rename(f.c_str(), dst.c_str()) == 0)
        return true;
    // Another file system (EXDEV) or rename refused: copy, then remove the source.
    if (!copyFile(f, dst, dir))
        return false;
    return unlink(f.c_str()) == 0;
}

int moveFileNoReplace(const std::string& f, const std::string& dst)
{
    // The kernel tests for dst and renames in one step, so no other process can create dst in
    // between.
    if (renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    // Errors such as EEXIST or ENOENT are final. The three listed here mean only that this kind of
    // rename is not possible, so the copy is worth trying.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS)
        return errno;
    // Another file system, or one without the no-replace rename.
    size_t slash = dst.find_last_of('/');
    // copyFile adds its own slash, so it is dropped here. For "/x" dir becomes empty and the
    // temporary file still lands in the root directory.
    std::string dir = slash == std::string::npos ? std::string(".") : dst.substr(0, slash);
    if (!copyFile(f, dst, dir, true))
        return errno ? errno : EIO;
    return unlink(f.c_str()) == 0 ? 0 : errno;
}

int64_t getPartitionFreeSpace(const std::string& dir)
{
    struct statvfs s;
    if (statvfs(dir.c_str(), &s) != 0)
        return 0;
    return int64_t(s.f_bfree) * int64_t(s.f_bsize);
}

int64_t getPartitionSize(const std::string& dir)
{
    struct statvfs s;
    if (statvfs(dir.c_str(), &s) != 0)
        return 0;
    return int64_t(s.f_blocks) * int64_t(s.f_bsize);
}

} // namespace Utils
