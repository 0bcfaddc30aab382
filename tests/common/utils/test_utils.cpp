/*
 * Checks a collection of helpers: checksums, base64, number and date texts, time arithmetic,
 * sleeps, string handling, hardware probes and file moves. Many tests run a table of inputs with
 * known answers. Others compare with an outside source, such as a Python library for the
 * checksums, the kernel for a thread id and the file system for moves. Some change state of the
 * whole process: the alarm signal is put back afterwards, while environment variables keep their
 * last value for tests that run later.
 */
#include "utils/Utils.h"

#include "tests/common/support/FileSizeLimit.h"
#include "tests/common/support/OracleSkip.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const uint8_t* u8(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

// Decodes from a heap block of exactly the text's length, so a read past the
// input is caught by the address sanitizer.
std::string decode(const std::string& text)
{
    std::vector<char> exact(text.begin(), text.end());
    return Utils::b64decode(exact.data(), exact.size());
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

struct TempDir {
    std::string path;
    explicit TempDir(const char* base = "/tmp")
    {
        std::string t = std::string(base) + "/utils-test.XXXXXX";
        // mkdtemp replaces the X characters in place, which is why it gets the string's own
        // buffer. On failure path is empty.
        path = mkdtemp(&t[0]) ? t : "";
    }
    ~TempDir() { (void)system(("rm -rf '" + path + "'").c_str()); }
};

// True when a and b exist on two file systems, so a rename between them fails.
bool onTwoFileSystems(const TempDir& a, const TempDir& b)
{
    struct stat sa, sb;
    return stat(a.path.c_str(), &sa) == 0 && stat(b.path.c_str(), &sb) == 0 && sa.st_dev != sb.st_dev;
}

} // namespace

TEST(UtilsChecksum, CheckValues)
{
    const char* check = "123456789";
    EXPECT_EQ(Utils::crc8ccitt(u8(check), 9), 0xF4);
    EXPECT_EQ(Utils::crc16ccitt(u8(check), 9), 0x29B1);
    EXPECT_EQ(Utils::crc16reflected(u8(check), 9), 0x2189);                         // KERMIT
    // A start value of 0xFFFF and an inverted result turn the same routine into the X-25 CRC. The
    // ~ widens to int, so the cast is needed to compare 16 bits.
    EXPECT_EQ(uint16_t(~Utils::crc16reflected(u8(check), 9, 0xFFFF)), 0x906E);
    // An XOR of all bytes: the nine 0x30 parts leave 0x30 and the digits 1 to 9 leave 1, which
    // makes 0x31.
    EXPECT_EQ(Utils::lrc8(u8(check), 9), 0x31);
    // With no input the start value comes back, 0 for the CRC-8 and the LRC and 0xFFFF for the
    // CRC-16.
    EXPECT_EQ(Utils::crc8ccitt(u8(check), 0), 0x00);
    EXPECT_EQ(Utils::crc16ccitt(u8(check), 0), 0xFFFF);
    EXPECT_EQ(Utils::lrc8(u8(check), 0), 0x00);
    // Entry i of a table is the CRC of the single byte i.
    for (int i = 0; i < 256; ++i) {
        uint8_t b = uint8_t(i);
        EXPECT_EQ(Utils::crc8_table[size_t(i)], Utils::crc8ccitt(&b, 1));
    }
}

TEST(UtilsChecksum, AgreesWithCrcmod)
{
    const std::string frame = "$IIMWV,045.0,R,12.3,N,A";
    // The frame goes over as hex, so the shell does not expand its $. The separator 0 puts spaces
    // between the bytes, and fromhex skips them.
    std::string cmd = "/usr/bin/python3 -c \"import crcmod.predefined as p;d=bytes.fromhex('" +
                      Utils::bytesToString(frame.data(), frame.size(), 0) +
                      "');print(p.mkCrcFun('crc-8')(d), p.mkCrcFun('crc-ccitt-false')(d), p.mkCrcFun('kermit')(d))\"";
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    unsigned c8 = 0, c16 = 0, kermit = 0;
    int n = fscanf(f, "%u %u %u", &c8, &c16, &kermit);
    int rc = pclose(f);
    if (n != 3 || rc != 0)
        SKIP_WITHOUT_ORACLE("python3-crcmod not usable");
    EXPECT_EQ(Utils::crc8ccitt(u8(frame.c_str()), frame.size()), c8);
    EXPECT_EQ(Utils::crc16ccitt(u8(frame.c_str()), frame.size()), c16);
    EXPECT_EQ(Utils::crc16reflected(u8(frame.c_str()), frame.size()), kermit);
}

TEST(UtilsBase64, Rfc4648Vectors)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},         {"Zg==", "f"},       {"Zm8=", "fo"},         {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"}, {"Zm9vYmE=", "fooba"}, {"Zm9vYmFy", "foobar"},
        // Without padding
        {"Zg", "f"},      {"Zm8", "fo"},       {"Zm9vYg", "foob"},     {"Zm9vYmE", "fooba"},
        {"TWFu", "Man"},  {"TWE", "Ma"},       {"TWE=", "Ma"},         {"TQ==", "M"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode(c.in), c.out) << c.in;
}

TEST(UtilsBase64, BothAlphabets)
{
    // These bytes decode from symbols 62 and 63 almost throughout, the two on which the alphabets
    // differ: + and / in one, - and _ in the other.
    const std::string bytes("\xfb\xff\xbf\xfe", 4);
    EXPECT_EQ(decode("+/+//g=="), bytes);
    EXPECT_EQ(decode("-_-__g=="), bytes);
    EXPECT_EQ(decode("-_-__g"), bytes);
}

TEST(UtilsBase64, MalformedInputIsDefined)
{
    // A lone trailing symbol cannot make a byte: it is ignored, never read past.
    EXPECT_EQ(decode("A"), "");
    EXPECT_EQ(decode("Zm9vY"), "foo");
    EXPECT_EQ(decode("Zm9vYmFyZ"), "foobar");
    // Here the = counts as a symbol of value 0. Y is 24, and 24 * 4 is 96, the code of the
    // backquote.
    EXPECT_EQ(decode("Zm9vY="), "foo`");
    // Symbols outside the alphabet count as 0.
    EXPECT_EQ(decode("Zm9v!!!!"), std::string("foo\0\0\0", 6));
    EXPECT_EQ(decode("===="), std::string(1, '\0'));
}

TEST(UtilsFormat, IntToStr)
{
    // digits 0 writes as many digits as the number needs. Other values fix the count, padding with
    // zeros or keeping the leading digits, so 12345 with 3 gives 123. The sign is extra. INT_MIN
    // has no positive int, so negating it as an int would overflow.
    const struct {
        int x;
        uint8_t digits;
        const char* text;
    } cases[] = {
        {0, 0, "0"},       {-7, 2, "-07"},       {123, 2, "12"},       {12345, 3, "123"},
        {-5, 3, "-005"},   {42, 0, "42"},        {-42, 0, "-42"},      {INT_MIN, 0, "-2147483648"},
        {INT_MAX, 0, "2147483647"},
    };
    for (const auto& c : cases) {
        char s[32];
        uint8_t len = Utils::intToStr(c.x, s, sizeof s, c.digits);
        EXPECT_STREQ(s, c.text) << c.x << " digits " << int(c.digits);
        EXPECT_EQ(len, strlen(c.text));
    }
    char s[32];
    EXPECT_EQ(Utils::intToStr(uint64_t(0), s, sizeof s), 1);
    EXPECT_STREQ(s, "0");
    EXPECT_EQ(Utils::intToStr(UINT64_MAX, s, sizeof s), 20);
    EXPECT_STREQ(s, "18446744073709551615");
}

TEST(UtilsFormat, FloatToStr)
{
    // digits pads the whole part with zeros, so 7.5 with 3 gives 007.5. Halves round away from
    // zero, as -2.5 gives -3, rounding carries from 0.999 to 1.00, and the minus sign stays when
    // the value rounds to 0.
    const struct {
        float n;
        char sep;
        uint8_t decimals;
        uint8_t digits;
        const char* text;
    } cases[] = {
        {3.14159f, '.', 2, 0, "3.14"},
        {0.999f, '.', 2, 0, "1.00"},
        {-2.5f, '.', 0, 0, "-3"},
        {7.5f, '.', 1, 3, "007.5"},
        {-0.3f, '.', 0, 0, "-0"},
        {-0.3f, '.', 1, 2, "-00.3"},
        {-0.96f, '.', 1, 0, "-1.0"},
        {1.05f, ',', 3, 0, "1,050"},
        {0.5f, '.', 12, 0, "0.500000000000"},
        {12.0f, '.', 0, 0, "12"},
        // Past the range of int: the exact value, never undefined behaviour.
        {3.0e9f, '.', 1, 0, "3000000000.0"},
        {-3.0e9f, '.', 0, 0, "-3000000000"},
        {1.0e20f, '.', 0, 0, "100000002004087734272"},
        {NAN, '.', 2, 0, "nan"},
        {INFINITY, '.', 2, 0, "inf"},
        {-INFINITY, '.', 2, 0, "-inf"},
    };
    for (const auto& c : cases) {
        char s[64];
        uint8_t len = Utils::floatToStr(c.n, s, sizeof s, c.sep, c.decimals, c.digits);
        EXPECT_STREQ(s, c.text) << c.n;
        EXPECT_EQ(len, strlen(c.text));
    }
}

TEST(UtilsFormat, BoundedByCallerBuffer)
{
    // A text that does not fit is refused whole, never cut and never overflowing.
    char s[8];
    // Filled so that a missing terminator would show. Eight bytes hold seven characters and the
    // terminator.
    memset(s, 'x', sizeof s);
    EXPECT_EQ(Utils::intToStr(uint64_t(1234567), s, sizeof s), 7);
    EXPECT_STREQ(s, "1234567");
    EXPECT_EQ(Utils::intToStr(uint64_t(12345678), s, sizeof s), 0);
    EXPECT_STREQ(s, "");
    EXPECT_EQ(Utils::intToStr(-1234567, s, sizeof s, 0), 0);
    EXPECT_STREQ(s, "");
    EXPECT_EQ(Utils::intToStr(1, s, sizeof s, 200), 0);
    // 1.500000 needs eight characters, and five decimals bring it down to seven.
    EXPECT_EQ(Utils::floatToStr(1.5f, s, sizeof s, '.', 6, 0), 0);
    EXPECT_STREQ(s, "");
    EXPECT_EQ(Utils::floatToStr(1.5f, s, sizeof s, '.', 5, 0), 7);
    EXPECT_STREQ(s, "1.50000");
    EXPECT_EQ(Utils::floatToStr(NAN, s, 3, '.', 0, 0), 0);
    // Lengths above 255 do not fit the returned length.
    std::vector<char> big(600);
    // 255 digits, the point and 255 decimals would fit in 600 bytes, but 511 does not fit in a
    // uint8_t. 255 is the longest text, and a sign on top of it is refused.
    EXPECT_EQ(Utils::floatToStr(1.0f, big.data(), big.size(), '.', 255, 255), 0);
    EXPECT_EQ(Utils::intToStr(1, big.data(), big.size(), 255), 255);
    EXPECT_EQ(Utils::intToStr(-1, big.data(), big.size(), 255), 0);
}

TEST(UtilsTime, Arithmetic)
{
    // The difference is 0.9998 s, and whole milliseconds are cut, not rounded, to 999.
    timespec a{1, 999900000}, b{1, 100000};
    EXPECT_EQ(Utils::msecDiff(&a, &b), 999u);
    EXPECT_EQ(Utils::usecDiff(&a, &b), 999800u);

    // isOlder is true when the first time is strictly later than the second, so equal times give
    // false. The sleep tests below rely on this order of arguments.
    const struct {
        timespec t1, t2;
        bool older;
    } cases[] = {
        {{5, 0}, {5, 0}, false},
        {{5, 1}, {5, 0}, true},
        {{5, 0}, {5, 1}, false},
        {{6, 0}, {5, 999999999}, true},
        {{4, 999999999}, {5, 0}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Utils::isOlder(&c.t1, &c.t2), c.older) << c.t1.tv_sec << "." << c.t1.tv_nsec;

    timespec t{10, 900000000};
    // 900 ms and 250 ms make 1150, so one second is carried and tv_nsec stays below 1000000000.
    Utils::addMsec(&t, 250);
    EXPECT_EQ(t.tv_sec, 11);
    EXPECT_EQ(t.tv_nsec, 150000000);
    Utils::addUsec(&t, 2000001);
    EXPECT_EQ(t.tv_sec, 13);
    EXPECT_EQ(t.tv_nsec, 150001000);
    Utils::msecToTimespec(61001, &t);
    EXPECT_EQ(t.tv_sec, 61);
    EXPECT_EQ(t.tv_nsec, 1000000);
    Utils::daysToTimespec(2, &t);
    EXPECT_EQ(t.tv_sec, 172800);
    EXPECT_EQ(Utils::timespec2nsec(&a), 1999900000u);
}

TEST(UtilsTime, DateTexts)
{
    const timespec ts{1797193203, 123456789}; // 13/12/2026 20:20:03.123 UTC
    char s[Utils::DATE_STRING_SIZE];
    Utils::getDateStringFromTimeSpec(&ts, s, ' ', true, true, true);
    EXPECT_STREQ(s, "13/12/2026 20:20:03.123");
    Utils::getDateStringFromTimeSpec(&ts, s, 'T', true, false, true);
    EXPECT_STREQ(s, "13/12/2026T20:20:03");
    Utils::getDateStringFromTimeSpec(&ts, s, ' ', false, false, true);
    EXPECT_STREQ(s, "20:20:03");
    Utils::getDateStringFromTimeSpec(&ts, s, ' ', false, true, true);
    EXPECT_STREQ(s, "20:20:03.123");
    EXPECT_EQ(Utils::msToHumanString(1797193203123ULL, true, '_', true), "13/12/2026_20:20:03.123");
    EXPECT_EQ(Utils::getDateString().size(), 23u);
}

TEST(UtilsTime, TimeZoneInUtc)
{
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(Utils::getTimeZoneString(), "(UTC+0000)");
}

namespace {
// A signal handler may write only a few kinds of object, and volatile sig_atomic_t is the one
// meant for it.
volatile sig_atomic_t g_alarms = 0;
void onAlarm(int) { g_alarms = g_alarms + 1; }

// Fires SIGALRM every 10 ms without SA_RESTART, so every sleep is interrupted.
struct AlarmStorm {
    AlarmStorm()
    {
        struct sigaction sa {};
        sa.sa_handler = onAlarm;
        sigaction(SIGALRM, &sa, nullptr);
        itimerval it{{0, 10000}, {0, 10000}};
        setitimer(ITIMER_REAL, &it, nullptr);
    }
    ~AlarmStorm()
    {
        itimerval off{};
        // The timer stops before the default action returns, as a SIGALRM arriving under that
        // action would end the process.
        setitimer(ITIMER_REAL, &off, nullptr);
        signal(SIGALRM, SIG_DFL);
    }
};

uint64_t monoMs()
{
    timespec t;
    Utils::now_monotonic(&t);
    return Utils::timespec2msec(&t);
}
} // namespace

TEST(UtilsSleep, SignalsDoNotCutSleepsShort)
{
    AlarmStorm storm;
    uint64_t t0 = monoMs();
    EXPECT_EQ(Utils::monotonicSleepMs(120), 0);
    EXPECT_GE(monoMs() - t0, 120u);

    t0 = monoMs();
    EXPECT_EQ(Utils::realtimeSleepUs(120000), 0);
    // The sleep runs on the realtime clock but is measured on the monotonic one, so 1 ms of
    // difference is allowed.
    EXPECT_GE(monoMs() - t0, 119u);

    timespec until;
    Utils::now_monotonic(&until);
    Utils::addMsec(&until, 120);
    EXPECT_EQ(Utils::monotonicSleepUntil(&until), 0);
    timespec now;
    Utils::now_monotonic(&now);
    EXPECT_FALSE(Utils::isOlder(&until, &now));

    Utils::now_realtime(&until);
    Utils::addMsec(&until, 120);
    EXPECT_EQ(Utils::realtimeSleepUntil(&until), 0);
    Utils::now_realtime(&now);
    EXPECT_FALSE(Utils::isOlder(&until, &now));
    // Shows that signals did arrive during the four sleeps of 120 ms; without them the checks
    // above would prove nothing about interruption.
    EXPECT_GT(g_alarms, 4);
}

TEST(UtilsSleep, InvalidDeadlineReported)
{
    // tv_nsec must stay below 1000000000. The error number itself is the result.
    timespec bad{0, 2000000000};
    EXPECT_EQ(Utils::monotonicSleepUntil(&bad), EINVAL);
}

TEST(UtilsStrings, SplitStripEscape)
{
    // Each character of the second argument separates on its own, and empty pieces are dropped.
    const struct {
        const char* text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"  a,,b ", {"a", "b"}},
        {"", {}},
        {" ,, ", {}},
        {"one", {"one"}},
        {"x y,z", {"x", "y", "z"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Utils::split(c.text, " ,"), c.pieces) << "'" << c.text << "'";

    std::string s = " a\tb\r\nc d ";
    // Whitespace goes from the inside too, and the argument itself is changed.
    EXPECT_EQ(Utils::strip(s), "abcd");
    EXPECT_EQ(s, "abcd");
    EXPECT_EQ(Utils::spaceEscape("my file name"), "my\\ file\\ name");
}

// Cut at a byte limit, never inside a UTF-8 character: "é" 2 bytes, "€" 3,
// "🌊" 4.
TEST(UtilsStrings, Utf8PrefixKeepsWholeCharacters)
{
    // With é€ and 4 bytes, é takes 2 and € would end at 5, so only é is kept. A first character
    // that does not fit gives an empty text.
    const struct {
        const char* text;
        size_t max;
        const char* kept;
    } cases[] = {
        {"abc", 3, "abc"},     {"abc", 2, "ab"},      {"abc", 0, ""},      {"", 4, ""},
        {"aé", 2, "a"},        {"aé", 3, "aé"},       {"é€", 4, "é"},      {"é€", 5, "é€"},
        {"🌊🌊", 7, "🌊"},     {"🌊🌊", 8, "🌊🌊"},   {"🌊", 3, ""},       {"ab🌊c", 5, "ab"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Utils::utf8Prefix(c.text, c.max), c.kept) << "'" << c.text << "' " << c.max;
}

TEST(UtilsStrings, Dumps)
{
    // ab is negative where char is signed and must still print as two digits. 7f is a control
    // character, and ~ just below it is the last printable one.
    const char bytes[] = {'\x00', '\xab', 'A', '\x7f', '~'};
    EXPECT_EQ(Utils::bytesToString(bytes, 2, 0), "00 ab");
    EXPECT_EQ(Utils::bytesToString(bytes, 2, ':'), "00:ab");
    EXPECT_EQ(Utils::bytesToString(bytes, 0, ':'), "");
    EXPECT_EQ(Utils::bytesToAscii(bytes, 5), "..A.~");
}

TEST(UtilsProbes, HardwareFromEnvironment)
{
    // An unset variable gives -1 and a text without a number 0, which then counts as V1. 32 is V0,
    // while 0, 1, 8 and 16 are V1, and 2 is neither.
    const struct {
        const char* rev; // nullptr: unset
        int revision;
        bool v0, v1;
    } cases[] = {
        {nullptr, -1, false, false}, {"32", 32, true, false}, {"0", 0, false, true},  {"1", 1, false, true},
        {"8", 8, false, true},       {"16", 16, false, true}, {"2", 2, false, false}, {"abc", 0, false, true},
    };
    for (const auto& c : cases) {
        if (c.rev)
            setenv("HARDWARE_REV", c.rev, 1);
        else
            unsetenv("HARDWARE_REV");
        EXPECT_EQ(Utils::getHardwareRevision(), c.revision) << (c.rev ? c.rev : "unset");
        EXPECT_EQ(Utils::isHardwareV0(), c.v0) << (c.rev ? c.rev : "unset");
        EXPECT_EQ(Utils::isHardwareV1(), c.v1) << (c.rev ? c.rev : "unset");
    }
    EXPECT_FALSE(Utils::isHardwareV1(-1));

    // The answers follow each change of the variable, so the helpers must read it anew and not
    // keep an earlier value.
    unsetenv("HARDWARE_TYPE");
    EXPECT_FALSE(Utils::isRealHardware() || Utils::isVirtualMachine() || Utils::isHostMachine());
    setenv("HARDWARE_TYPE", "VM", 1);
    EXPECT_TRUE(Utils::isVirtualMachine());
    EXPECT_FALSE(Utils::isRealHardware());
    setenv("HARDWARE_TYPE", "REAL", 1);
    EXPECT_TRUE(Utils::isRealHardware());
    setenv("HARDWARE_TYPE", "HOST", 1);
    EXPECT_TRUE(Utils::isHostMachine());
    EXPECT_EQ(Utils::gettid(), uint32_t(syscall(SYS_gettid)));
}

TEST(UtilsFiles, MoveWithinFileSystem)
{
    TempDir tmp;
    ASSERT_EQ(mkdir((tmp.path + "/dst").c_str(), 0755), 0);
    std::string src = tmp.path + "/rec.krf";
    std::ofstream(src) << "payload";
    EXPECT_TRUE(Utils::moveFile(src, tmp.path + "/dst"));
    EXPECT_FALSE(exists(src));
    EXPECT_EQ(readFile(tmp.path + "/dst/rec.krf"), "payload");

    // Missing source or missing directory: nothing moves.
    EXPECT_FALSE(Utils::moveFile(tmp.path + "/none", tmp.path + "/dst"));
    std::ofstream(src) << "again";
    EXPECT_FALSE(Utils::moveFile(src, tmp.path + "/missing"));
    EXPECT_EQ(readFile(src), "again");
}

TEST(UtilsFiles, MoveAcrossFileSystems)
{
    // rename cannot cross file systems, so moving between these two has to copy and then remove
    // the source.
    TempDir a("/tmp"), b("/dev/shm");
    if (!onTwoFileSystems(a, b))
        GTEST_SKIP() << "no second file system";
    std::string src = a.path + "/big.bin";
    // Larger than a usual copy buffer and with every byte value, zero included, so a copy that
    // handles text or a single block would show.
    std::string content(300000, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = char(i * 7);
    std::ofstream(src, std::ios::binary) << content;
    chmod(src.c_str(), 0640);

    EXPECT_TRUE(Utils::moveFile(src, b.path));
    EXPECT_FALSE(exists(src));
    EXPECT_EQ(readFile(b.path + "/big.bin"), content);
    struct stat st;
    ASSERT_EQ(stat((b.path + "/big.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(UtilsFiles, FailedCopyKeepsSourceAndLeavesNoPart)
{
    TempDir a("/tmp"), b("/dev/shm");
    if (!onTwoFileSystems(a, b))
        GTEST_SKIP() << "no second file system";
    std::string src = a.path + "/big.bin";
    std::string content(200000, 'k');
    std::ofstream(src, std::ios::binary) << content;
    // The target name is taken already, and a failed move must leave this file as it was.
    std::ofstream(b.path + "/big.bin") << "older copy";

    // A file size limit makes the copy's writes fail.
    EXPECT_EQ(testsupport::resultWithFileSizeLimit(65536, [&] { return Utils::moveFile(src, b.path); }), 0)
        << "moveFile reported success";
    EXPECT_EQ(readFile(src), content);
    EXPECT_EQ(readFile(b.path + "/big.bin"), "older copy");
    int entries = 0;
    // -A lists hidden names too, so a part file starting with a dot would be counted. The older
    // copy is the one entry expected.
    FILE* ls = popen(("ls -A '" + b.path + "'").c_str(), "r");
    char line[256];
    while (ls && fgets(line, sizeof line, ls))
        ++entries;
    if (ls)
        pclose(ls);
    EXPECT_EQ(entries, 1) << "a partial copy was left behind";
}

TEST(UtilsFiles, PartitionSizes)
{
    EXPECT_GT(Utils::getPartitionSize("/tmp"), 0);
    EXPECT_GT(Utils::getPartitionFreeSpace("/tmp"), 0);
    EXPECT_LE(Utils::getPartitionFreeSpace("/tmp"), Utils::getPartitionSize("/tmp"));
    EXPECT_EQ(Utils::getPartitionSize("/no/such/dir"), 0);
    EXPECT_EQ(Utils::getPartitionFreeSpace("/no/such/dir"), 0);
}
