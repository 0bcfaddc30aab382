/*
 * Drives the recorder's static API from the test thread, then reads the files it wrote, mostly
 * through an independent Python reader, and compares header, declarations and blocks with what was
 * pushed. The fixture points the recorder at a temporary directory and hooks its thread:
 * beforePop() counts turns, so a test can wait until its messages are handled, and can hold the
 * thread so that messages pile up. The usual path is startRecording(), declare(), push(), settle()
 * with the number of messages queued, stopAndWait(), then reading the file. The hook, the hold
 * flag and the status counters are globals shared between tests, so TearDown() must release the
 * hold before destroying the recorder. Some tests mount a small tmpfs or fork a child to get a
 * full disk or a sudden death.
 */
#include "Application.h"
#include "RecorderTestSupport.h"
#include "ThreadMidnight.h"
#include "ThreadPeon.h"
#include "nodes/datalogger/KrfReader.h"
#include "nodes/datalogger/ThreadDataLogger.h"
#include "physical_unit_c.h"
#include "../../support/StderrCapture.h"
#include "../../support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace krftest;
using testsupport::StderrCapture;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

// The tests expect the last seven digits, 2345678, in file names, while the header must give back
// the whole text.
const char* const SERIAL = "TAL-0012345678";
const char* const FIRMWARE = "TALUNE-2024.02-rc1";

// The thread's turns: it calls the hook before taking each message, so after
// n queued messages it has handled them all once it came back n + 1 times.
std::atomic<int> g_turns{0};
// Set by a test to stop the recording thread at its next turn; cleared to let it go on.
std::atomic<bool> g_hold{false};
// Set by the thread itself once it is really stopped. Setting g_hold is not enough to know that:
// the thread may still be handling a message or waiting for one.
std::atomic<bool> g_held{false};

// Runs on the recording thread, outside any message, so a hold here leaves the queue as the test
// fills it.
void beforePop()
{
    // Counted before the hold, so a held turn is already included and settle() can return while
    // the thread is stopped here.
    ++g_turns;
    while (g_hold.load()) {
        g_held = true;
        usleep(1000);
    }
    g_held = false;
}

// Never reset between tests, so a test reads them first and compares differences.
std::atomic<int> g_starts{0}, g_stops{0};
// Anything other than Start counts as a stop.
void countStatus(ThreadDataLogger::Status s) { ++(s == ThreadDataLogger::Start ? g_starts : g_stops); }

class Recorder : public testing::Test
{
protected:
    void SetUp() override
    {
        Application::setEnd(false);
        setenv("CORVANE_RECORD_CURDIR", m_dir.path().c_str(), 1);
        setenv("HARDWARE_DATALOGGER", "true", 1);
        setenv("TALUNE_SERIAL", SERIAL, 1);
        setenv("TALUNE_FIRMWARE", FIRMWARE, 1);
        // A limit left by the test that rolls over by size would otherwise split the files of
        // later tests.
        unsetenv("CORVANE_MAX_LOG_FILE_SIZE_BYTES");
        g_turns = 0;
        ThreadDataLogger::setBeforePopHook(beforePop);
        // SetUp() runs before every test but the handler has to be added once per process; the
        // static flag survives from one fixture object to the next.
        static bool handlerAdded = false;
        if (!handlerAdded)
            ThreadDataLogger::addStatusChangeHandler(countStatus);
        handlerAdded = true;
    }

    // Batches are timed from the moment recording started.
    bool startRecording()
    {
        bool ready = ThreadDataLogger::create();
        // Taken once create() has returned, so a batch pushed at a positive offset is not timed
        // before the start of the file.
        Utils::now_monotonic(&m_t0);
        return ready;
    }
    void TearDown() override
    {
        // A test that ends early may leave the thread looping in beforePop(), where it could not
        // take the message that ends it. The hold is therefore released before destroy().
        g_hold = false;
        ThreadDataLogger::destroy();
        ThreadMidnight::destroy();
        ThreadMidnight::setClock(nullptr, nullptr);
        // Removed last, when the thread that calls it has been told to end.
        ThreadDataLogger::setBeforePopHook(nullptr);
    }

    // Start is the first message; `queued` more were queued since.
    void settle(int queued) { ASSERT_TRUE(waitFor([&] { return g_turns.load() >= queued + 2; })) << g_turns.load(); }

    void stopAndWait()
    {
        ThreadDataLogger::setStatus(ThreadDataLogger::Stop);
        ASSERT_TRUE(waitFor([] { return !ThreadDataLogger::isRecording(); }));
    }

    TempDir m_dir;
    // Monotonic base of the batch times; stays zero in a test that does not call startRecording().
    timespec m_t0{};
};

// Each entry gives group id, variable id, type, unit, group name, name and number of decimals. The
// order matters: allTypesBatch() fills its values in the same order, and tests pick entries by
// index, such as ALL_TYPES[2] for nav.SOG.
const std::vector<Decl> ALL_TYPES = {
    {3, 10, DataValue::Boolean, PhysicalUnit::BOOLEAN, "nav", "Alarm", 0},
    {3, 11, DataValue::Integer, PhysicalUnit::UNSET, "nav", "Count", 0},
    {3, 12, DataValue::Float, PhysicalUnit::METERS_PER_SECOND, "nav", "SOG", 2},
    {4, 13, DataValue::String, PhysicalUnit::UNSET, "ais", "Name", 0},
    {5, 14, DataValue::CanFrame, PhysicalUnit::UNSET, "can", "Frame", 0},
    {5, 15, DataValue::CanFrame, PhysicalUnit::UNSET, "can", "Empty", 0},
    {6, 16, DataValue::TimeStamp, PhysicalUnit::TIME, "gps", "Fix", 0},
};

// 26 letters and 5 digits make 31 characters, 32 bytes with the terminator. It is the longest text
// expected back: the unterminated string of the malformed batch also comes back as 31 characters.
const char* const NAME31 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234";

// One value for each entry of ALL_TYPES, in that order; only the float varies, so a test can tell
// batches apart.
std::vector<SingleData> allTypesBatch(float sog)
{
    std::vector<SingleData> v(7);
    // Cleared whole, since each value sets just one member of its data and the rest would be
    // random bytes.
    for (auto& d : v)
        memset(&d, 0, sizeof d);
    v[0].id = ID(3, 10);
    v[0].data.b = true;
    v[1].id = ID(3, 11);
    v[1].data.i = -123456;
    v[2] = floatValue(3, 12, sog);
    v[3].id = ID(4, 13);
    strcpy(v[3].data.s, NAME31);
    v[4].id = ID(5, 14);
    // The flag marks a 29-bit identifier and is part of can_id; the test expects it back together
    // with the identifier.
    v[4].data.cf.can_id = 0x18EEFF01u | CAN_EFF_FLAG;
    v[4].data.cf.can_dlc = 8;
    for (int i = 0; i < 8; ++i)
        v[4].data.cf.data[i] = uint8_t(0xA0 + i);
    v[5].id = ID(5, 15);
    v[5].data.cf.can_id = 0x123;
    // A frame without data is valid and must come back with its identifier and an empty payload.
    v[5].data.cf.can_dlc = 0;
    v[6].id = ID(6, 16);
    v[6].data.ts.tv_sec = 1;
    // The last 999 ns are below the microsecond that the file keeps; they show whether the time is
    // cut or rounded.
    v[6].data.ts.tv_nsec = 500000999;
    return v;
}

} // namespace

// Pushes one value of each type, reads the closed file with the Python reader and then with
// KrfReader, and expects the same content from both, so an error shared by the writer and its own
// reader would still show.
TEST_F(Recorder, IndependentReaderDecodesEveryRecordType)
{
    ASSERT_TRUE(startRecording());
    ASSERT_TRUE(declare(ALL_TYPES));
    ASSERT_TRUE(push(m_t0, 1500, allTypesBatch(3.25f)));
    ASSERT_TRUE(push(m_t0, 2750, {floatValue(3, 12, -0.5f)}));
    ASSERT_TRUE(ThreadDataLogger::updateNote("Race 3, light air"));
    ASSERT_TRUE(ThreadDataLogger::pushMaxFreq(12.5f));
    ASSERT_TRUE(ThreadDataLogger::pushMaxFreq(3.0f)); // lower: kept at 12.5
    // Six messages follow Start: one declaration, two batches, one note and two frequencies.
    // settle() waits for 8 turns, the last one showing that the sixth message is finished.
    settle(6);
    stopAndWait();

    std::vector<std::string> files = recordings(m_dir.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(files[0], std::regex(".*/krf4-2345678-[0-9]{8}-[0-9]{6}\\.krf")));
    Json::Value r = readWithPython(files[0]);
    EXPECT_EQ(r["magic"].asString(), "OVLK");
    EXPECT_EQ(r["version"].asInt(), 4);
    EXPECT_EQ(r["serial"].asString(), SERIAL);
    EXPECT_EQ(r["firmware"].asString(), FIRMWARE);
    EXPECT_NE(r["uid"].asString(), std::string(32, '0'));
    EXPECT_EQ(r["note"].asString(), "Race 3, light air");
    EXPECT_EQ(r["maxFreq"].asFloat(), 12.5f);
    EXPECT_EQ(r["cycleMS"].asInt(), 0);
    EXPECT_EQ(r["closed"].asInt(), 1);
    EXPECT_TRUE(r["gzipCrcOk"].asBool());
    EXPECT_TRUE(r["streamComplete"].asBool());
    EXPECT_FALSE(r.isMember("error")) << r["error"].asString();
    // The size told by the header is that of the uncompressed stream plus a fixed 850805 bytes.
    EXPECT_EQ(r["uncompressedSize"].asUInt64(), 850805u + r["uncompressedLen"].asUInt64());
    // The table has 128 slots; those from PhysicalUnit::LAST on must be empty text.
    for (unsigned u = 0; u < 128; ++u)
        EXPECT_EQ(r["units"][u].asString(), u < PhysicalUnit::LAST ? _unitSym(PhysicalUnit::UNIT(u)) : "") << u;

    const Json::Value& vars = r["vars"];
    ASSERT_EQ(vars.size(), ALL_TYPES.size());
    // Types as numbered in the file, parallel to ALL_TYPES; 6 appears twice because both CAN
    // variables share one type.
    const int recordTypes[] = {1, 2, 3, 5, 6, 6, 7};
    for (size_t i = 0; i < ALL_TYPES.size(); ++i) {
        const Json::Value& v = vars[std::to_string(ALL_TYPES[i].varId)];
        EXPECT_EQ(v["name"].asString(), std::string(ALL_TYPES[i].group) + "." + ALL_TYPES[i].name);
        EXPECT_EQ(v["varId"].asInt(), ALL_TYPES[i].varId);
        EXPECT_EQ(v["groupId"].asInt(), ALL_TYPES[i].groupId);
        EXPECT_EQ(v["type"].asInt(), recordTypes[i]);
        EXPECT_EQ(v["unit"].asInt(), ALL_TYPES[i].unitId);
        EXPECT_EQ(v["nbDec"].asInt(), ALL_TYPES[i].nbDec);
    }

    const Json::Value& blocks = r["blocks"];
    ASSERT_EQ(blocks.size(), 2u);
    int64_t start = ms(r["startMono"]);
    // m_t0 plus 1500 ms, with the carry done by hand: 700000000 ns plus 500000000 gives
    // 1200000000, which becomes one more second and 200000000 ns.
    timespec b1{m_t0.tv_sec + 1, m_t0.tv_nsec + 500000000};
    if (b1.tv_nsec >= 1000000000) {
        b1.tv_sec += 1;
        b1.tv_nsec -= 1000000000;
    }
    // Both dates become milliseconds before the subtraction; converting the difference instead
    // could give a result 1 ms away.
    EXPECT_EQ(blocks[0]["t"].asInt64(), ms(b1) - start);
    // The batches were pushed at 1500 and 2750 ms, and 2750 - 1500 = 1250.
    EXPECT_EQ(blocks[1]["t"].asInt64() - blocks[0]["t"].asInt64(), 1250);
    const Json::Value& v = blocks[0]["values"];
    ASSERT_EQ(v.size(), 7u);
    EXPECT_EQ(v[0][1].asBool(), true);
    EXPECT_EQ(v[1][1].asInt(), -123456);
    EXPECT_EQ(v[2][1].asFloat(), 3.25f);
    EXPECT_EQ(v[3][1].asString(), NAME31);
    EXPECT_EQ(v[4][1]["canId"].asUInt(), 0x18EEFF01u | CAN_EFF_FLAG);
    EXPECT_EQ(v[4][1]["data"].asString(), "a0a1a2a3a4a5a6a7");
    EXPECT_EQ(v[5][1]["canId"].asUInt(), 0x123u);
    EXPECT_EQ(v[5][1]["data"].asString(), "");
    // 1 s and 500000999 ns give 1500000 microseconds: the remainder is cut, where rounding would
    // give 1500001.
    EXPECT_EQ(v[6][1].asUInt64(), 1500000u);
    EXPECT_EQ(blocks[1]["values"][0][1].asFloat(), -0.5f);

    // The library's reader sees the same.
    KrfReader reader;
    ASSERT_TRUE(reader.open(files[0])) << reader.error();
    EXPECT_EQ(reader.fullName(13), "ais.Name");
    EXPECT_EQ(reader.unitSymbol(PhysicalUnit::METERS_PER_SECOND), _unitSym(PhysicalUnit::METERS_PER_SECOND));
    std::vector<KrfReader::Record> records;
    KrfReader::Record rec;
    while (reader.next(rec))
        records.push_back(rec);
    EXPECT_TRUE(reader.error().empty()) << reader.error();
    EXPECT_FALSE(reader.truncated());
    // Eight values and one record ahead of each of the two blocks make 10. Hence the shift by one
    // below: value 3 of the first block is record 4, and the only value of the second block is
    // record 9.
    ASSERT_EQ(records.size(), 10u);
    EXPECT_EQ(records[4].s, NAME31);
    EXPECT_EQ(records[5].canData.size(), 8u);
    EXPECT_EQ(records[7].us, 1500000u);
    EXPECT_EQ(records[9].f, -0.5f);
}

// A child records, flushes and goes on writing; killed with SIGKILL, its file
// still holds every value up to the flush that the header's end dates tell.
TEST_F(Recorder, KilledWhileRecordingKeepsEverythingUpToTheLastFlush)
{
    // Tells the parent that the child has flushed, and carries the child's time base.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // Forked before the recorder is created, because fork() copies only the calling thread: a
    // recording thread started earlier would not exist in the child.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        ThreadDataLogger::setBeforePopHook(nullptr);
        // The child leaves by _exit() with a different code for each failure. Returning would run
        // the rest of the test program, fixture teardown included, a second time.
        if (!startRecording() || !declare({ALL_TYPES[2]}))
            _exit(1);
        // Batches at 100, 110, ... 590 ms, the value being the index, so that the parent can find
        // a lost or altered one.
        for (int i = 0; i < 50; ++i)
            if (!push(m_t0, 100 + i * 10, {floatValue(3, 12, float(i))}))
                _exit(2);
        ThreadDataLogger::pushFlush();
        // The flush is done once the header's end dates moved.
        std::string path;
        bool flushed = waitFor([&] {
            auto files = recordings(m_dir.path());
            if (files.empty())
                return false;
            path = files[0];
            char h[52];
            int fd = open(path.c_str(), O_RDONLY);
            // Two dates of 12 bytes each are compared, at offsets 28 and 40; they are equal until
            // a flush moves the second. The 52 bytes read end just after it.
            bool moved = fd >= 0 && pread(fd, h, sizeof h, 0) == ssize_t(sizeof h) && memcmp(h + 28, h + 40, 12) != 0;
            if (fd >= 0)
                close(fd);
            return moved;
        });
        if (!flushed)
            _exit(3);
        // Pushed with no flush behind them: they may or may not reach the file, and the parent
        // checks nothing about them.
        for (int i = 50; i < 60; ++i)
            push(m_t0, 100 + i * 10, {floatValue(3, 12, float(i))});
        // The child's m_t0 was set after the fork, so the parent's copy is still zero and the
        // value has to be sent.
        if (write(ready[1], &m_t0, sizeof m_t0) != ssize_t(sizeof m_t0))
            _exit(4);
        // Stays alive with the file open until the kill, so that no orderly close can complete it.
        for (;;)
            pause();
    }
    // With its own copy of the write end closed, the parent reads end of file if the child exits
    // early, instead of waiting forever.
    close(ready[1]);
    timespec childT0{};
    ASSERT_EQ(read(ready[0], &childT0, sizeof childT0), ssize_t(sizeof childT0)) << "the child could not record";
    close(ready[0]);
    // SIGKILL cannot be caught, so neither destructors nor signal handlers get to finish the file.
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    auto files = recordings(m_dir.path());
    ASSERT_EQ(files.size(), 1u);
    Json::Value r = readWithPython(files[0]);
    EXPECT_EQ(r["closed"].asInt(), 0);
    EXPECT_FALSE(r["streamComplete"].asBool());
    EXPECT_FALSE(r.isMember("error")) << r["error"].asString();
    // Relative to the start of the file, whereas start below is an absolute monotonic time.
    int64_t end = ms(r["endMono"]) - ms(r["startMono"]);
    int64_t start = ms(r["startMono"]);
    // Every batch pushed before the flush decodes, with its value.
    std::map<int64_t, float> got;
    for (const Json::Value& b : r["blocks"])
        for (const Json::Value& v : b["values"])
            got[b["t"].asInt64()] = v[1].asFloat();
    for (int i = 0; i < 50; ++i) {
        // From an offset in the child's time base to one in the file's. If the file started 2 ms
        // before childT0, batch 0 is expected at 102 ms.
        int64_t at = ms(childT0) + 100 + i * 10 - start;
        // count() comes first because the operator[] below would insert a 0 for a missing time,
        // and batch 0 would then pass with its value 0.
        ASSERT_TRUE(got.count(at)) << "batch " << i << " at " << at << " ms, pushed before the flush, is lost";
        EXPECT_EQ(got[at], float(i));
    }
    // The end dates are those of the flush, after the start.
    EXPECT_GT(end, 0);
}

// Files of this second and the next ones already exist (a file just closed,
// not yet archived): they are never truncated, the new ones get a suffix.
TEST_F(Recorder, StopAndStartTwiceInOneSecondGiveTwoCompleteFiles)
{
    timespec now;
    Utils::now_realtime(&now);
    std::vector<std::string> taken;
    // Occupies the names of this second and the three that follow, so the new files meet an
    // existing name even if the clock ticks during the test.
    for (time_t s = now.tv_sec; s < now.tv_sec + 4; ++s) {
        struct tm local;
        localtime_r(&s, &local);
        // Names are built from local time, hence localtime_r() above; names in UTC would usually
        // not collide with those of the recorder.
        taken.push_back(Krf::fileName(m_dir.path(), SERIAL, local, 0));
        std::ofstream(taken.back()) << "keep";
    }
    ASSERT_TRUE(startRecording());
    // Static because the action must be a plain function pointer: a lambda that captured a local
    // vector could not be converted to one.
    static std::vector<intptr_t> resets;
    auto reset = [](void* arg) { resets.push_back(intptr_t(arg)); };
    ThreadDataLogger::resetActionRegister(reset, reinterpret_cast<void*>(1));
    ThreadDataLogger::resetActionRegister(reset, reinterpret_cast<void*>(2));
    ASSERT_TRUE(declare({ALL_TYPES[2]}));
    ASSERT_TRUE(push(m_t0, 10, {floatValue(3, 12, 1.0f)}));
    settle(2);
    stopAndWait();
    ThreadDataLogger::setStatus(ThreadDataLogger::Start);
    ASSERT_TRUE(ThreadDataLogger::waitReadyState(5000));
    // Registered after the first start, the actions run once each, for the second start.
    EXPECT_EQ(resets, (std::vector<intptr_t>{1, 2})) << "reset actions run before the new start, in order";
    timespec t1;
    Utils::now_monotonic(&t1);
    ASSERT_TRUE(push(t1, 10, {floatValue(3, 12, 2.0f)}));
    stopAndWait();

    for (const std::string& t : taken) {
        std::ifstream in(t);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(content, "keep") << t;
    }
    std::vector<std::string> files;
    // The directory also holds the four files made above; what is left is what the recorder
    // created.
    for (const std::string& f : recordings(m_dir.path()))
        if (std::find(taken.begin(), taken.end(), f) == taken.end())
            files.push_back(f);
    ASSERT_EQ(files.size(), 2u);
    for (const std::string& f : files)
        EXPECT_TRUE(std::regex_match(f, std::regex(".*/krf4-2345678-[0-9]{8}-[0-9]{6}_[0-9]{2}\\.krf"))) << f;
    EXPECT_LT(files[0], files[1]) << "name order is the order the files were started in";
    Json::Value a = readWithPython(files[0]), b = readWithPython(files[1]);
    for (const Json::Value* r : {&a, &b}) {
        EXPECT_EQ((*r)["closed"].asInt(), 1);
        EXPECT_TRUE((*r)["gzipCrcOk"].asBool());
        // The variable was declared once, before the stop. The second file has it too, so
        // declarations outlive the file they were made in.
        EXPECT_EQ((*r)["vars"]["12"]["name"].asString(), "nav.SOG");
    }
    EXPECT_NE(a["uid"], b["uid"]);
    ASSERT_EQ(a["blocks"].size(), 1u);
    EXPECT_EQ(a["blocks"][0]["values"][0][1].asFloat(), 1.0f);
    // The second file opens with the last value of the first.
    ASSERT_EQ(b["blocks"].size(), 2u);
    EXPECT_EQ(b["blocks"][0]["values"][0][1].asFloat(), 1.0f);
    EXPECT_EQ(b["blocks"][1]["values"][0][1].asFloat(), 2.0f);
}

namespace {

std::atomic<bool> g_midnight{false};
std::atomic<int> g_sleeps{0};
void fakeNow(timespec* now) { Utils::now_realtime(now); }
// Stands in for the wait until midnight. The first call lasts until the test raises g_midnight and
// then reports, with 0, that the time has come; later calls report an interrupted sleep, so
// midnight comes once and the test finds exactly two files.
int fakeSleepUntil(const timespec*)
{
    if (g_sleeps++ == 0) {
        while (!g_midnight.load())
            usleep(1000);
        return 0;
    }
    // Short pause that keeps a caller which tries again from using a whole processor.
    usleep(2000);
    return EINTR;
}

enum class Rollover { Size, Midnight };

} // namespace

class RecorderRollover : public Recorder, public testing::WithParamInterface<Rollover>
{
};

TEST_P(RecorderRollover, NewFileCarriesTheHeaderAndOpensWithASnapshot)
{
    StderrCapture log;
    if (GetParam() == Rollover::Size) {
        setenv("CORVANE_MAX_LOG_FILE_SIZE_BYTES", "870000", 1);
    } else {
        // Both are reset before the thread is created: with a count left above 0 the first sleep
        // would already be the interrupted kind, and midnight would not come.
        g_midnight = false;
        g_sleeps = 0;
        ThreadMidnight::setClock(fakeNow, fakeSleepUntil);
        ThreadMidnight::create();
    }
    ASSERT_TRUE(startRecording());
    // Declared as 12, 11, 13, so that the ascending ids expected in the snapshot cannot come from
    // the order of declaration.
    ASSERT_TRUE(declare({ALL_TYPES[2], ALL_TYPES[1], ALL_TYPES[3]}));
    ASSERT_TRUE(ThreadDataLogger::updateNote("carried"));
    ASSERT_TRUE(ThreadDataLogger::pushMaxFreq(7.5f));
    std::vector<SingleData> first = allTypesBatch(4.0f);
    ASSERT_TRUE(push(m_t0, 10, {first[1], first[2], first[3]}));
    ASSERT_TRUE(push(m_t0, 20, {floatValue(3, 12, 5.0f)}));
    // Declaration, note, frequency and two batches.
    int queued = 5;
    if (GetParam() == Rollover::Size) {
        // Distinct values, enough to pass the limit (header included) once compressed.
        for (int i = 0; i < 20; ++i, ++queued) {
            std::vector<SingleData> noise;
            // 20 batches of 1000 floats carry 80000 bytes of values; random ones keep compression
            // from bringing them back under the limit.
            for (int k = 0; k < 1000; ++k)
                noise.push_back(floatValue(3, 12, float(rand())));
            ASSERT_TRUE(push(m_t0, 30 + i, noise));
        }
        // Sets the variable back to 5, so that the snapshot is the same for both kinds of
        // rollover.
        ASSERT_TRUE(push(m_t0, 60, {floatValue(3, 12, 5.0f)}));
        ASSERT_TRUE(ThreadDataLogger::pushFlush());
        queued += 2;
    }
    // Every batch so far must be handled before midnight is let through, or some would be counted
    // in the second file.
    settle(queued);
    if (GetParam() == Rollover::Midnight)
        g_midnight = true;
    ASSERT_TRUE(waitFor([&] { return recordings(m_dir.path()).size() == 2; })) << log.text();
    // The midnight event is one more message in the queue; a rollover by size happens without one.
    // Once it is settled, the swap is over and t1 falls within the new file.
    settle(queued + (GetParam() == Rollover::Midnight ? 1 : 0));
    timespec t1;
    Utils::now_monotonic(&t1);
    ASSERT_TRUE(push(t1, 10, {floatValue(3, 12, 6.0f)}));
    stopAndWait();

    auto files = recordings(m_dir.path());
    ASSERT_EQ(files.size(), 2u);
    Json::Value a = readWithPython(files[0]), b = readWithPython(files[1]);
    EXPECT_EQ(a["closed"].asInt(), 1);
    EXPECT_EQ(b["closed"].asInt(), 1);
    EXPECT_TRUE(b["gzipCrcOk"].asBool());
    EXPECT_NE(a["uid"], b["uid"]);
    EXPECT_EQ(b["note"].asString(), "carried");
    EXPECT_EQ(b["maxFreq"].asFloat(), 7.5f);
    EXPECT_EQ(b["serial"].asString(), SERIAL);
    EXPECT_EQ(b["vars"], a["vars"]);
    // Snapshot first: the last value of every variable, ascending ids.
    ASSERT_EQ(b["blocks"].size(), 2u);
    const Json::Value& snap = b["blocks"][0]["values"];
    // Three variables, each once with its last value: nav.SOG was given 4 and then 5, and only 5
    // is kept.
    ASSERT_EQ(snap.size(), 3u);
    EXPECT_EQ(snap[0][0].asInt(), 11);
    EXPECT_EQ(snap[0][1].asInt(), -123456);
    EXPECT_EQ(snap[1][0].asInt(), 12);
    EXPECT_EQ(snap[1][1].asFloat(), 5.0f);
    EXPECT_EQ(snap[2][1].asString(), NAME31);
    EXPECT_GE(b["blocks"][0]["t"].asInt64(), 0);
    EXPECT_EQ(b["blocks"][1]["values"][0][1].asFloat(), 6.0f);
    std::string text = log.text();
    EXPECT_NE(text.find(GetParam() == Rollover::Size ? "Max file size: " : "Midnight -> start a new file"),
              std::string::npos);
}

// The names returned become part of the test names, where googletest accepts only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(BySizeAndMidnight, RecorderRollover, testing::Values(Rollover::Size, Rollover::Midnight),
                         [](const testing::TestParamInfo<Rollover>& i) {
                             return i.param == Rollover::Size ? "Size" : "Midnight";
                         });

// Mixes valid and invalid entries in one declaration and one batch, and expects each invalid one
// to be logged and the file to stay readable.
TEST_F(Recorder, RefusesMalformedQueueEntriesAndRecordsTheRest)
{
    StderrCapture log;
    ASSERT_TRUE(startRecording());
    // Out-of-range ids are refused, the others applied; a type that cannot
    // be recorded ends the batch there.
    ASSERT_TRUE(declare({{3, 20000, DataValue::Float, 0, "nav", "Far", 0},
                         {2048, 20, DataValue::Float, 0, "bad", "Group", 0},
                         {3, 12, DataValue::Float, 200, "nav", "SOG", 1},
                         ALL_TYPES[3],
                         ALL_TYPES[4],
                         {3, 21, DataValue::Opaque, 0, "nav", "Blob", 0},
                         {3, 22, DataValue::Float, 0, "nav", "After", 0}}));
    std::vector<SingleData> v(6);
    for (auto& d : v)
        memset(&d, 0, sizeof d);
    v[0] = floatValue(3, 12, 1.0f);
    v[1] = floatValue(3, 20000, 2.0f);  // variable id past the table
    v[2] = floatValue(2048, 12, 3.0f);  // group id past the table
    v[3].id = ID(4, 13);
    memset(v[3].data.s, 'x', sizeof v[3].data.s); // no terminator
    v[4].id = ID(5, 14);
    v[4].data.cf.can_id = 0x7FF;
    v[4].data.cf.can_dlc = 12;
    v[5] = floatValue(3, 22, 4.0f); // never declared
    ASSERT_TRUE(push(m_t0, 10, v));
    auto big = std::make_unique<ThreadDataLogger::SingleDataArray>();
    big->ts = m_t0;
    // One above the maximum, 1025 values. It is refused by the call itself and not queued, so
    // settle() below counts two messages: the declaration and the batch.
    big->size = ThreadDataLogger::MAX_BATCH + 1;
    EXPECT_FALSE(ThreadDataLogger::pushMultipleData(big.get()));
    settle(2);
    stopAndWait();

    auto files = recordings(m_dir.path());
    ASSERT_EQ(files.size(), 1u);
    Json::Value r = readWithPython(files[0]);
    EXPECT_FALSE(r.isMember("error")) << r["error"].asString();
    // Variables 12, 13 and 14. The opaque type stops the declaration, so 22 after it is unknown,
    // and its value is refused later.
    EXPECT_EQ(r["vars"].size(), 3u);
    EXPECT_FALSE(r["vars"].isMember("22"));
    // Unit 200 is past the 128 slots of the table: the variable is kept, with unit 0.
    EXPECT_EQ(r["vars"]["12"]["unit"].asInt(), 0);
    ASSERT_EQ(r["blocks"].size(), 1u);
    const Json::Value& values = r["blocks"][0]["values"];
    // Out of six values, the float and the string remain; the frame is refused because its length,
    // 12, exceeds the 8 bytes of a CAN frame.
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0][1].asFloat(), 1.0f);
    EXPECT_EQ(values[1][1].asString(), std::string(31, 'x'));
    std::string text = log.text();
    for (const char* line : {"declaration 3.20000 refused", "declaration 2048.20 refused", "value 3.20000 refused",
                             "value 2048.12 refused", "value 5.14 refused: CAN frame", "cannot write 3.22, invalid type",
                             "batch of 1025 values refused", "of type 6 cannot be recorded"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

// With the thread held and the queue full of values, the controls still act
// as soon as the thread goes on; the values behind them are not waited for.
enum class Control { Stop, LowBatt, Bomb };

std::string controlName(const testing::TestParamInfo<Control>& i)
{
    switch (i.param) {
    case Control::Stop: return "Stop";
    case Control::LowBatt: return "LowBatt";
    default: return "Bomb";
    }
}

class RecorderFullQueue : public Recorder, public testing::WithParamInterface<Control>
{
};

TEST_P(RecorderFullQueue, ControlsGetThrough)
{
    StderrCapture log;
    ASSERT_TRUE(startRecording());
    ASSERT_TRUE(declare({ALL_TYPES[2]}));
    // The declaration must be out of the queue, or it would take one of the places counted below.
    settle(1);
    g_hold = true;
    std::vector<SingleData> values;
    for (int i = 0; i < 1024; ++i)
        values.push_back(floatValue(3, 12, float(i)));
    // Wakes the thread, which writes this batch and is then held on its next turn with the queue
    // empty.
    ASSERT_TRUE(push(m_t0, 10, values));
    ASSERT_TRUE(waitFor([] { return g_held.load(); }));
    int pushed = 0;
    // push() returns false once the queue is full, which ends the loop; the count is then the
    // whole capacity.
    while (push(m_t0, 20 + pushed, values))
        ++pushed;
    EXPECT_EQ(pushed, ThreadDataLogger::QUEUE_SIZE);
    EXPECT_EQ(ThreadDataLogger::bufferUsage(), 100.0f);

    switch (GetParam()) {
    case Control::Stop: ThreadDataLogger::setStatus(ThreadDataLogger::Stop); break;
    // Accepted although the queue has just refused a batch: a control does not need a free place
    // among the values.
    case Control::LowBatt: EXPECT_TRUE(ThreadDataLogger::pushLowBatt()); break;
    case Control::Bomb: break;
    }
    if (GetParam() == Control::Bomb) {
        // The Bomb is kept before destroy() lets go of the instance.
        std::thread destroyer(ThreadDataLogger::destroy);
        ASSERT_TRUE(waitFor([] { return !ThreadDataLogger::exists(); }));
        g_hold = false;
        destroyer.join();
    } else {
        g_hold = false;
        ASSERT_TRUE(waitFor([] { return !ThreadDataLogger::isRecording(); }));
    }
    // The file closed with the blocks written before the hold: not one of
    // the 2048 batches queued behind the control (how long writing them
    // would take is the machine's business, their blocks are not).
    auto files = recordings(m_dir.path());
    ASSERT_EQ(files.size(), 1u);
    Json::Value r = readWithPython(files[0]);
    EXPECT_EQ(r["closed"].asInt(), 1);
    // One batch was written before the hold. The bound leaves a little room, and is far from the
    // 2048 blocks that emptying the queue first would give.
    EXPECT_LE(r["blocks"].size(), 3u);
    if (GetParam() == Control::LowBatt) {
        EXPECT_NE(log.text().find("ThreadDataLogger: LowBat event"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(StopLowBattBomb, RecorderFullQueue,
                         testing::Values(Control::Stop, Control::LowBatt, Control::Bomb),
                         controlName);

TEST_F(Recorder, WithoutCurrentDirectoryRecordingDoesNotStart)
{
    StderrCapture log;
    // SetUp() has set the directory, so it is taken away again before create() looks for it.
    unsetenv("CORVANE_RECORD_CURDIR");
    EXPECT_FALSE(ThreadDataLogger::create());
    EXPECT_FALSE(ThreadDataLogger::isRecording());
    EXPECT_FALSE(ThreadDataLogger::pushMultipleData(nullptr));
    std::string text = log.text();
    EXPECT_NE(text.find("ThreadDataLogger: this unit cannot record: CORVANE_RECORD_CURDIR is not set"),
              std::string::npos)
        << text;
    // Nothing to wait for: the recorder is not asked to start.
    EXPECT_EQ(text.find("took too much time to start"), std::string::npos) << text;
    EXPECT_FALSE(ThreadDataLogger::toggleStatus());
}

namespace {

// A private tmpfs of `size` over `dir`: false (with the reason) where this
// process may not mount.
bool mountSmallPartition(const std::string& dir, const char* size, std::string& why)
{
    if (unshare(CLONE_NEWNS) != 0) {
        why = std::string("no private mount namespace here (unshare -m: ") + strerror(errno) + ")";
        return false;
    }
    // A new namespace may inherit shared mounts, and a mount made there would then show outside
    // this process. Making the whole tree private first prevents that.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || mount("krftest", dir.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0) {
        why = std::string("cannot mount a small tmpfs: ") + strerror(errno);
        return false;
    }
    return true;
}

// End date of the header in milliseconds: 8 bytes of seconds at offset 40 and 4 of nanoseconds at
// offset 48, so 12 s and 345678901 ns give 12345. A file that cannot be opened or is shorter than
// 52 bytes gives 0, which a caller waiting for a date takes as not yet reached.
int64_t endMonoMs(const std::string& path)
{
    char h[52];
    int fd = open(path.c_str(), O_RDONLY);
    bool ok = fd >= 0 && pread(fd, h, sizeof h, 0) == ssize_t(sizeof h);
    if (fd >= 0)
        close(fd);
    uint64_t sec = 0;
    uint32_t nsec = 0;
    if (ok) {
        memcpy(&sec, h + 40, 8);
        memcpy(&nsec, h + 48, 4);
    }
    return int64_t(sec) * 1000 + nsec / 1000000;
}

} // namespace

// The header is allocated before it is mapped: a partition without room for
// it refuses the file instead of killing the program with SIGBUS.
TEST_F(Recorder, NearlyFullPartitionRefusesTheFile)
{
    std::string why;
    if (!mountSmallPartition(m_dir.path(), "1m", why))
        GTEST_SKIP() << why;
    {
        // Leave less room than one header.
        int fd = open((m_dir.path() + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        std::vector<char> block(4096, 'f');
        // Writes until the file system is full; a short write ends the loop as an error does.
        while (write(fd, block.data(), block.size()) == ssize_t(block.size())) {
        }
        // Cuts the filler to 424 KiB of the 1024, which frees about 600 KiB.
        ASSERT_EQ(ftruncate(fd, 1024 * 1024 - 600 * 1024), 0);
        close(fd);
    }
    StderrCapture log;
    int startsBefore = g_starts.load();
    EXPECT_FALSE(ThreadDataLogger::create());
    EXPECT_EQ(ThreadDataLogger::getStatus(), ThreadDataLogger::Stop);
    // No Start is reported to the handlers for a recording that did not begin.
    EXPECT_EQ(g_starts.load(), startsBefore);
    EXPECT_TRUE(recordings(m_dir.path()).empty()) << "the refused file is removed";
    std::string text = log.text();
    EXPECT_NE(text.find("ERROR, posix_fallocate failed : No space left on device"), std::string::npos) << text;
    EXPECT_NE(text.find("Failed to start a new current file"), std::string::npos);
    ThreadDataLogger::destroy();
    // Detached rather than plainly unmounted, so that it succeeds even if something still uses the
    // directory.
    umount2(m_dir.path().c_str(), MNT_DETACH);
}

// A batch built before a swap but queued after it goes to the file its time
// falls in, which stays open until the next flush; the new file's snapshot
// takes it too. A batch older than both files is dropped with a log line.
TEST_F(Recorder, BatchTimedBeforeASwapGoesToTheFileItsTimeFallsIn)
{
    StderrCapture log;
    ASSERT_TRUE(startRecording());
    ASSERT_TRUE(declare({ALL_TYPES[2], ALL_TYPES[1]}));
    std::vector<SingleData> first = allTypesBatch(1.0f);
    ASSERT_TRUE(push(m_t0, 10, {first[1], first[2]}));
    // Lets more than 30 ms pass, so that the swap comes later than m_t0 + 20 ms and the batch with
    // that time belongs to the first file.
    ASSERT_TRUE(waitFor([&] {
        timespec now;
        Utils::now_monotonic(&now);
        return ms(now) > ms(m_t0) + 30;
    }));
    ASSERT_TRUE(ThreadDataLogger::pushMidnight());
    // Queued after the swap, all of them.
    ASSERT_TRUE(push(m_t0, 20, {floatValue(3, 12, 2.0f)}));
    timespec early = m_t0;
    // One minute before the recording started, thus before both files.
    early.tv_sec -= 60;
    ASSERT_TRUE(push(early, 0, {floatValue(3, 12, 3.0f)}));
    timespec t1;
    Utils::now_monotonic(&t1);
    ASSERT_TRUE(push(t1, 10, {floatValue(3, 12, 4.0f)}));
    ASSERT_TRUE(ThreadDataLogger::pushFlush());
    // Seven messages: the declaration, four batches, midnight and the flush.
    settle(7);
    auto files = recordings(m_dir.path());
    ASSERT_EQ(files.size(), 2u);
    Json::Value a = readWithPython(files[0]);
    EXPECT_EQ(a["closed"].asInt(), 1) << "closed by the flush";
    stopAndWait();
    Json::Value b = readWithPython(files[1]);

    // The first file ends at the very instant the second starts, on both clocks, so no time falls
    // between them.
    EXPECT_EQ(a["endMono"], b["startMono"]);
    EXPECT_EQ(a["endReal"], b["startReal"]);
    ASSERT_EQ(a["blocks"].size(), 2u);
    EXPECT_EQ(ms(a["startMono"]) + a["blocks"][1]["t"].asInt64(), ms(m_t0) + 20);
    EXPECT_EQ(a["blocks"][1]["values"][0][1].asFloat(), 2.0f);
    // Snapshot, the late value joining it, then the new value.
    const Json::Value& blocks = b["blocks"];
    // The snapshot is written with 1 for nav.SOG; the late 2 follows as a block of its own at the
    // same time, so a reader going through the file ends with the newer value before it meets 4.
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0]["t"].asInt64(), blocks[1]["t"].asInt64());
    EXPECT_LE(blocks[0]["t"].asInt64(), 1);
    ASSERT_EQ(blocks[0]["values"].size(), 2u);
    EXPECT_EQ(blocks[0]["values"][1][1].asFloat(), 1.0f);
    ASSERT_EQ(blocks[1]["values"].size(), 1u);
    EXPECT_EQ(blocks[1]["values"][0][1].asFloat(), 2.0f);
    EXPECT_EQ(blocks[2]["values"][0][1].asFloat(), 4.0f);
    EXPECT_NE(log.text().find("batch of 1 values dropped"), std::string::npos) << log.text();
}

// The partition fills while recording: the header's end dates and size stay
// those of the last flush that reached the disk, and the file is not marked
// closed. Nothing it claims is missing from the stream.
TEST_F(Recorder, FullPartitionLeavesTheHeaderAtTheLastGoodFlush)
{
    std::string why;
    if (!mountSmallPartition(m_dir.path(), "1m", why))
        GTEST_SKIP() << why;
    StderrCapture log;
    ASSERT_TRUE(startRecording());
    ASSERT_TRUE(declare({ALL_TYPES[2]}));
    const auto files = recordings(m_dir.path());
    ASSERT_EQ(files.size(), 1u);
    // Batches that do not compress, each flushed before the next is made.
    std::vector<int64_t> batchMs;
    uint32_t seed = 1;
    // 400 batches of 1000 floats would need 1600000 bytes, more than the whole 1 MiB partition, so
    // it fills before the loop runs out.
    for (int i = 0; i < 400 && ThreadDataLogger::isRecording(); ++i) {
        std::vector<SingleData> noise;
        for (int k = 0; k < 1000; ++k) {
            // Unsigned arithmetic wraps, which makes this a repeatable sequence of 32-bit
            // patterns. Copied as they are into floats, some are NaN, so the check below compares
            // numbers of values and not the values.
            seed = seed * 1664525u + 1013904223u;
            float f;
            memcpy(&f, &seed, sizeof f);
            noise.push_back(floatValue(3, 12, f));
        }
        timespec now;
        Utils::now_monotonic(&now);
        if (!push(now, 0, noise) || !ThreadDataLogger::pushFlush())
            break;
        batchMs.push_back(ms(now));
        // Goes on when the header's end date has reached this batch, or when the recording has
        // stopped because the flush failed.
        ASSERT_TRUE(waitFor([&] { return !ThreadDataLogger::isRecording() || endMonoMs(files[0]) >= ms(now); }));
    }
    ASSERT_FALSE(ThreadDataLogger::isRecording()) << "the partition never filled";
    // Read before destroy() and the unmount: the file lives in the tmpfs and disappears with it.
    Json::Value r = readWithPython(files[0]);
    ThreadDataLogger::destroy();
    umount2(m_dir.path().c_str(), MNT_DETACH);

    EXPECT_EQ(r["closed"].asInt(), 0);
    EXPECT_FALSE(r.isMember("error")) << r["error"].asString();
    // The stream may hold more than the header tells, if data was written after the last good
    // flush, but not less.
    EXPECT_LE(r["uncompressedSize"].asUInt64(), 850805u + r["uncompressedLen"].asUInt64());
    const int64_t start = ms(r["startMono"]), end = ms(r["endMono"]);
    std::map<int64_t, Json::ArrayIndex> decoded; // values of each whole block
    for (const Json::Value& b : r["blocks"])
        decoded[start + b["t"].asInt64()] = b["values"].size();
    size_t claimed = 0;
    for (int64_t at : batchMs) {
        // A batch at the end date itself is left out: in whole milliseconds it cannot be told
        // whether it came before or after the date.
        if (at >= end)
            continue;
        ++claimed;
        // A time missing from the map gives 0 here, so a lost batch fails like a shortened one.
        EXPECT_EQ(decoded[at], 1000u) << "the batch at " << at - start << " ms is before the end date ("
                                      << end - start << " ms) but not in the stream";
    }
    // Without at least one good flush and one failed one, the loop above would have checked
    // nothing of interest.
    EXPECT_GT(claimed, 0u) << "no flush succeeded";
    EXPECT_LT(claimed, batchMs.size()) << "no flush failed";
    EXPECT_NE(log.text().find("left open at its last good flush"), std::string::npos) << log.text();
}

// SIGUSR2 only wakes a watcher, which queues ArchiveMounted: signals landing
// while senders hold the queue's lock cannot deadlock the program.
TEST_F(Recorder, Sigusr2StormWhileSendingNeverBlocks)
{
    StderrCapture log;
    ASSERT_TRUE(startRecording());
    ASSERT_TRUE(declare({ALL_TYPES[2]}));
    std::atomic<bool> done{false};
    std::thread sender([&] {
        for (int i = 0; !done.load(); ++i) {
            // The result is ignored: a full queue is fine here, since the aim is to be inside the
            // call when a signal lands.
            push(m_t0, 10 + i, {floatValue(3, 12, 1.0f)});
            ThreadDataLogger::bufferUsage();
        }
    });
    for (int i = 0; i < 300; ++i) {
        // Sent to the sending thread rather than to the process, so that the handler interrupts
        // the very thread that may hold the lock.
        pthread_kill(sender.native_handle(), SIGUSR2);
        usleep(200);
    }
    done = true;
    // Returns only if the sender still runs; a deadlock would show as a test that hangs here.
    sender.join();
    // One line is enough: signals of the same kind that are still pending merge, so 300 signals
    // need not give 300 events.
    ASSERT_TRUE(waitFor([&] { return log.text().find("SIGUSR2: ARCHIVE ready event") != std::string::npos; }));
    ThreadDataLogger::destroy();
}

// Static calls race with destroy() and a new create(): nothing is used after
// it is freed (the sanitizers watch), every call returns.
TEST_F(Recorder, StaticCallsRaceWithDestroy)
{
    std::atomic<bool> done{false};
    std::vector<std::thread> callers;
    // The first thread only pushes values, the second adds flushes and notes, and the third asks
    // for starts and stops and reads the sizes. Results are ignored, as each call may meet a
    // recorder that is gone.
    for (int k = 0; k < 3; ++k)
        callers.emplace_back([&, k] {
            for (int i = 0; !done.load(); ++i) {
                push(m_t0, 10 + i, {floatValue(3, 12, 1.0f)});
                if (k == 1) {
                    ThreadDataLogger::pushFlush();
                    ThreadDataLogger::updateNote("n");
                } else if (k == 2) {
                    ThreadDataLogger::setStatus(i % 2 ? ThreadDataLogger::Start : ThreadDataLogger::Stop);
                    ThreadDataLogger::bufferUsage();
                    ThreadDataLogger::getCurrentLoggedSize();
                    usleep(2000);
                }
            }
        });
    ThreadDataLogger::setBeforePopHook(nullptr);
    for (int round = 0; round < 4; ++round) {
        ThreadDataLogger::create();
        declare({ALL_TYPES[2]});
        // Leaves the callers 20 ms with a live instance in each round before it is taken away
        // under them.
        usleep(20000);
        ThreadDataLogger::destroy();
    }
    done = true;
    for (auto& t : callers)
        t.join();
    // The callers' requests to start do not bring back an instance after the last destroy().
    EXPECT_FALSE(ThreadDataLogger::exists());
    EXPECT_FALSE(ThreadDataLogger::pushLowBatt());
}

// A toggle asks for the opposite of the last request still waiting, not of
// the status: two quick toggles return to the first status.
TEST_F(Recorder, TwoQuickTogglesReturnToTheFirstStatus)
{
    EXPECT_FALSE(ThreadDataLogger::toggleStatus()) << "no recording thread: nothing asked";
    ASSERT_TRUE(startRecording());
    const int starts = g_starts.load(), stops = g_stops.load();
    // With the thread held, both requests stay in the queue together, which is the case under
    // test.
    g_hold = true;
    ASSERT_TRUE(ThreadDataLogger::pushFlush()); // the thread stops at its next turn
    ASSERT_TRUE(waitFor([] { return g_held.load(); }));
    // The status is Start, so this asks for Stop; the next call finds that Stop still waiting and
    // asks for Start.
    EXPECT_TRUE(ThreadDataLogger::toggleStatus());
    EXPECT_TRUE(ThreadDataLogger::toggleStatus());
    EXPECT_TRUE(ThreadDataLogger::isRecording()) << "nothing applied yet";
    g_hold = false;
    // Both requests are carried out, one stop and one start: they do not cancel each other, hence
    // the two files below.
    ASSERT_TRUE(waitFor([&] { return g_stops.load() == stops + 1 && g_starts.load() == starts + 1; }));
    EXPECT_TRUE(ThreadDataLogger::isRecording());
    EXPECT_EQ(recordings(m_dir.path()).size(), 2u);
    // Applied: the next toggle starts from the status again.
    EXPECT_TRUE(ThreadDataLogger::toggleStatus());
    ASSERT_TRUE(waitFor([] { return !ThreadDataLogger::isRecording(); }));
}

// A stop on request takes effect while the file system's sync, which lasts
// as long as the machine's other writes make it, waits on the deferred-work
// thread; a power cut syncs before it stops, while there is still time.
TEST_F(Recorder, AStopOnRequestLeavesTheSyncToTheDeferredWorkThread)
{
    struct Held {
        std::atomic<bool> hold{true}, holding{false};
    };
    for (const bool powerCut : {false, true}) {
        ThreadPeon::create();
        Held held;
        // Job that occupies the deferred-work thread until it is released, so that any work queued
        // behind it has to wait.
        auto holdPeon = [](void* arg) -> void* {
            auto* h = static_cast<Held*>(arg);
            h->holding = true;
            while (h->hold.load())
                usleep(1000);
            return nullptr;
        };
        ASSERT_TRUE(ThreadPeon::push("test", "hold", holdPeon, &held, false));
        // The thread must be inside the job before the recording stops, or the sync could slip in
        // ahead of it.
        ASSERT_TRUE(waitFor([&] { return held.holding.load(); }));
        StderrCapture log;
        ASSERT_TRUE(startRecording());
        if (powerCut)
            ASSERT_TRUE(ThreadDataLogger::pushLowBatt());
        else
            ThreadDataLogger::setStatus(ThreadDataLogger::Stop);
        ASSERT_TRUE(waitFor([] { return !ThreadDataLogger::isRecording(); }));
        // With the deferred-work thread blocked, the line can only be there if the recording
        // thread did the sync itself, which is expected for the power cut alone.
        EXPECT_EQ(log.text().find("ThreadDataLogger: SYNC done") != std::string::npos, powerCut) << log.text();
        // Released before the end of the turn, because the job uses held, a local variable of this
        // loop.
        held.hold = false;
        EXPECT_TRUE(waitFor([&] { return log.text().find("ThreadDataLogger: SYNC done") != std::string::npos; }));
        ThreadDataLogger::destroy();
        ThreadPeon::destroy();
    }
}
