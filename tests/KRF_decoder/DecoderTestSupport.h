/*
 * Supplies recordings to the decoder tests in two ways and opens them. KrfFile lays out header and
 * records byte by byte, so a test can choose the version or spoil a field, while Recording drives
 * ThreadDataLogger and waits for the file it leaves. makeDecoder() then opens a path, and
 * recordReport() gathers the decoder's messages in the one Report that report() returns. That
 * report and the recorder's turn counter are shared by the whole process, so one decoder and one
 * recording are followed at a time.
 */
#pragma once
// Helpers of the decoder tests: recordings made by the project's recorder, a
// small writer of recordings of any version (old ones, damaged ones), the
// independent python renderings and file helpers.

#include "Decoder.h"
#include "corvane_test_paths.h"
#include "physical_unit_c.h"
#include "../common/nodes/datalogger/RecorderTestSupport.h"
#include "../common/support/TestSupport.h"

#include "Application.h"
#include "ThreadMidnight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace dectest {

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string readAll(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

using testsupport::commandOutput;
using testsupport::shellQuote;

// The CSV file that data/krf_csv.py (struct + zlib) renders for `options`.
inline std::string pythonCsv(const std::string& krf, const Json::Value& options, const std::string& env = "")
{
    // Without indentation the JSON stays on one line, to be passed as a single shell argument.
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    int status = 0;
    // env goes in front of the command unquoted, so it can hold assignments such as TZ=UTC; the
    // path and the options are quoted.
    std::string out = commandOutput(env + " /usr/bin/python3 " CORVANE_SOURCE_DIR "/tests/KRF_decoder/data/krf_csv.py " +
                                        shellQuote(krf) + " " + shellQuote(Json::writeString(w, options)),
                                    &status);
    EXPECT_EQ(status, 0) << "krf_csv.py failed on " << krf;
    return out;
}

// ---- A writer of recordings of any version --------------------------------

struct TestVar {
    // Doubles as the index into the name and descriptor tables of the header, so it must stay
    // below 20000.
    uint16_t varId;
    uint16_t groupId;
    uint8_t type; // record type
    uint8_t unitId;
    uint8_t nbDec;
    std::string name;
};

// Fill in the fields, append records, then call write(). The defaults describe a closed version 4
// recording. Set version before adding records: time() picks its width at the moment of the call,
// while the header is laid out only on writing.
class KrfFile
{
public:
    uint32_t version = 4;
    std::string magic = "OVLK";
    // The span is 3600000 ms, one hour, so with the end at 22:13:20 the matching real start is
    // 21:13:20 UTC.
    uint64_t startMonoMs = 1000000, endMonoMs = 4600000;
    uint64_t endRealMs = 1700000000000ULL; // 14/11/2023 22:13:20 UTC
    uint64_t storedStartRealMs = 12345;    // never used by readers
    std::string note = "test note";
    float maxFreq = 10;
    uint8_t closed = 1;
    uint32_t uncompressedSize = 0; // 0: the stream's size
    std::string serial = "TAL-0099", firmware = "TALUNE-2024.02";
    uint8_t uid[16] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    std::map<uint16_t, std::string> groups;
    std::vector<TestVar> vars;
    std::map<uint8_t, std::string> units = {{3, "m"}, {1, "kn"}, {16, "deg"}};
    std::string stream; // uncompressed records

    size_t groupCount() const { return version >= 4 ? 2048 : 1024; }
    // The 80 bytes added after version 2 are the serial (32), the uid (16) and the firmware (32).
    size_t infoSize() const { return version > 2 ? 1169 : 1089; }
    // Groups, variable names and units take 32 bytes an entry, descriptors 7. Version 4 gives
    // (2048 + 20000 + 128) * 32 + 140000 = 849632 bytes, version 3 gives 816864.
    size_t tableSize() const { return (groupCount() + 20000 + 128) * 32 + 20000 * 7; }
    size_t headerSize() const { return 4 + infoSize() + tableSize(); }

    // ---- Records ----
    template <typename T>
    void raw(T v)
    {
        // Copies the value in the host's byte order. Fields are appended one by one, so no struct
        // padding gets into the stream.
        stream.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
    void time(int64_t ms)
    {
        // 0xFFFF marks a time record; it cannot clash with a variable, whose ids stay below 20000.
        // Before version 4 the time has 32 bits, so larger values are cut.
        raw<uint16_t>(0xFFFF);
        if (version >= 4)
            raw<int64_t>(ms);
        else
            raw<uint32_t>(uint32_t(ms));
    }
    void f(uint16_t id, float v) { raw(id), raw(v); }
    void d(uint16_t id, double v) { raw(id), raw(v); }
    void i(uint16_t id, int32_t v) { raw(id), raw(v); }
    void b(uint16_t id, bool v) { raw(id), raw<uint8_t>(v ? 1 : 0); }
    void ts(uint16_t id, uint64_t us) { raw(id), raw(us); }
    void s(uint16_t id, const std::string& v)
    {
        // The length takes one byte, so a text may hold at most 255 characters.
        raw(id), raw<uint8_t>(uint8_t(v.size()));
        stream += v;
    }
    void can(uint16_t id, uint32_t canId, const std::vector<uint8_t>& data)
    {
        // The data length comes before the CAN id, and the bytes themselves come last.
        raw(id), raw<uint8_t>(uint8_t(data.size())), raw(canId);
        stream.append(data.begin(), data.end());
    }

    std::string header() const
    {
        // Starting from zeros pads short texts and clears the gaps, such as bytes 1076 to 1079
        // after the note. A text that fills its slot has no terminating zero.
        std::string h(headerSize(), '\0');
        auto put = [&](size_t off, const void* p, size_t n) { memcpy(&h[off], p, n); };
        auto text = [&](size_t off, const std::string& s, size_t max) { memcpy(&h[off], s.data(), std::min(s.size(), max)); };
        text(0, magic, 4);
        // A stamp is 8 bytes of seconds and 4 of nanoseconds, hence the steps of 12 from offset 4
        // to 52. For 1500 ms it writes 1 and 500000000.
        auto stamp = [&](size_t off, uint64_t ms) {
            uint64_t sec = ms / 1000;
            uint32_t nsec = uint32_t(ms % 1000) * 1000000;
            put(off, &sec, 8);
            put(off + 8, &nsec, 4);
        };
        stamp(4, storedStartRealMs);
        stamp(16, endRealMs);
        stamp(28, startMonoMs);
        stamp(40, endMonoMs);
        text(52, note, 1024);
        put(1080, &maxFreq, 4);
        h[1084] = char(closed);
        // A nonzero uncompressedSize replaces the true size, which lets a test state a wrong one.
        uint32_t size = uncompressedSize ? uncompressedSize : uint32_t(stream.size());
        put(1085, &size, 4);
        put(1089, &version, 4);
        if (version > 2) {
            text(1093, serial, 32);
            put(1125, uid, 16);
            text(1141, firmware, 32);
        }
        size_t t = 4 + infoSize();
        // The tables follow one another as groups, names, units and descriptors, the same parts
        // that tableSize() adds up; change both together.
        size_t names = t + groupCount() * 32, unitsAt = names + 20000 * 32, varsAt = unitsAt + 128 * 32;
        // A group id beyond the version's capacity is left out, for instance 1500 in version 3,
        // where it would fall among the variable names.
        for (const auto& g : groups)
            if (g.first < groupCount())
                text(t + g.first * 32, g.second, 32);
        for (const auto& u : units)
            text(unitsAt + u.first * 32, u.second, 32);
        for (const TestVar& v : vars) {
            text(names + v.varId * 32, v.name, 32);
            // A descriptor is 7 packed bytes: variable id (2), group id (2), then type, unit and
            // decimals with one byte each.
            put(varsAt + v.varId * 7, &v.varId, 2);
            put(varsAt + v.varId * 7 + 2, &v.groupId, 2);
            h[varsAt + v.varId * 7 + 4] = char(v.type);
            h[varsAt + v.varId * 7 + 5] = char(v.unitId);
            h[varsAt + v.varId * 7 + 6] = char(v.nbDec);
        }
        return h;
    }

    // The header, then the stream compressed; without `closeStream` the gzip
    // stream lacks its end, as in a recording that was never closed.
    std::string write(const std::string& path, bool closeStream = true) const
    {
        std::string h = header();
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0) << path;
        // The global write() needs its :: here, as the method of the same name hides it.
        EXPECT_EQ(::write(fd, h.data(), h.size()), ssize_t(h.size()));
        std::string gz = compressed(closeStream);
        EXPECT_EQ(::write(fd, gz.data(), gz.size()), ssize_t(gz.size()));
        close(fd);
        return path;
    }

    std::string compressed(bool closeStream) const
    {
        z_stream z{};
        // Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own.
        deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
        // The 64 spare bytes make room for the gzip header and trailer, so that one deflate() call
        // can take the whole stream.
        std::string out(compressBound(uLong(stream.size())) + 64, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
        z.avail_in = uInt(stream.size());
        z.next_out = reinterpret_cast<Bytef*>(&out[0]);
        z.avail_out = uInt(out.size());
        // Z_SYNC_FLUSH puts out all the data but neither the final block nor the gzip trailer, so
        // the records can still be unpacked although the stream has no end.
        deflate(&z, closeStream ? Z_FINISH : Z_SYNC_FLUSH);
        out.resize(out.size() - z.avail_out);
        deflateEnd(&z);
        return out;
    }
};

// ---- Recordings of the project's recorder -----------------------------------

inline std::atomic<int>& recorderTurns()
{
    // Atomic because the hook counts on the recorder's side while the test polls the value.
    static std::atomic<int> turns{0};
    return turns;
}

// Records through ThreadDataLogger into a temporary directory; finish()
// closes the file and gives its path.
class Recording
{
public:
    explicit Recording(const testsupport::TempDir& dir) : m_dir(dir)
    {
        // The environment, the zeroed counter and the hook are in place before create(), so the
        // first turn is already counted. The start time is taken afterwards, and batch times are
        // relative to it.
        Application::setEnd(false);
        setenv("CORVANE_RECORD_CURDIR", dir.path().c_str(), 1);
        setenv("HARDWARE_DATALOGGER", "true", 1);
        setenv("TALUNE_SERIAL", "TAL-0012345678", 1);
        setenv("TALUNE_FIRMWARE", "TALUNE-2024.02-rc1", 1);
        // Drops a size limit inherited from the shell, as finish() expects exactly one file.
        unsetenv("CORVANE_MAX_LOG_FILE_SIZE_BYTES");
        recorderTurns() = 0;
        ThreadDataLogger::setBeforePopHook([] { ++recorderTurns(); });
        m_ready = ThreadDataLogger::create();
        Utils::now_monotonic(&m_t0);
    }
    ~Recording()
    {
        ThreadDataLogger::destroy();
        ThreadMidnight::destroy();
        // The hook is removed last, once the logger that calls it has been destroyed.
        ThreadDataLogger::setBeforePopHook(nullptr);
    }
    bool ready() const { return m_ready; }
    bool declare(const std::vector<krftest::Decl>& decls)
    {
        ++m_queued;
        return krftest::declare(decls);
    }
    // A batch `afterMs` after the start; retried while the queue is full.
    bool push(int64_t afterMs, const std::vector<krftest::SingleData>& values)
    {
        // Keeps the latest batch time, even when batches come out of order, for finish() to wait
        // on.
        m_lastMs = std::max(m_lastMs, afterMs);
        // Gives up after 20000 tries with 200 microseconds between them, at least 4 seconds, and
        // then returns false.
        for (int tries = 0; tries < 20000; ++tries) {
            if (krftest::push(m_t0, afterMs, values)) {
                ++m_queued;
                return true;
            }
            usleep(200);
        }
        return false;
    }
    bool note(const std::string& text)
    {
        ++m_queued;
        return ThreadDataLogger::updateNote(text);
    }
    bool maxFreq(float hz)
    {
        ++m_queued;
        return ThreadDataLogger::pushMaxFreq(hz);
    }
    // Waits until every queued message was taken and the last batch's time
    // has passed (so that the recording ends after it), stops and gives the
    // file.
    std::string finish()
    {
        EXPECT_TRUE(testsupport::waitFor(
            [&] {
                timespec now;
                Utils::now_monotonic(&now);
                return krftest::ms(now) > krftest::ms(m_t0) + m_lastMs;
            },
            20000));
        // Start is the first message; the hook runs before each take.
        EXPECT_TRUE(testsupport::waitFor([&] { return recorderTurns().load() >= m_queued + 2; }, 20000));
        ThreadDataLogger::setStatus(ThreadDataLogger::Stop);
        // The file is looked up only after recording has ended.
        EXPECT_TRUE(testsupport::waitFor([] { return !ThreadDataLogger::isRecording(); }, 20000));
        std::vector<std::string> files = krftest::recordings(m_dir.path());
        EXPECT_EQ(files.size(), 1u);
        // With no file the test has already failed above, and the empty path avoids calling back()
        // on an empty list.
        return files.empty() ? "" : files.back();
    }

private:
    // Held by reference, so the directory must outlive the recording.
    const testsupport::TempDir& m_dir;
    bool m_ready = false;
    // Messages sent after Start. finish() waits for two more turns than this: with 5 queued there
    // are 6 messages, and as the hook runs before a take, only the seventh turn shows that the
    // sixth was taken.
    int m_queued = 0;
    int64_t m_lastMs = 0;
    timespec m_t0{};
};

// Zeroes the whole struct first, so the bytes of data that the caller does not set are defined.
inline krftest::SingleData value(uint16_t group, uint16_t var)
{
    krftest::SingleData d;
    memset(&d, 0, sizeof d);
    d.id = ID(group, var);
    return d;
}

// Five variables, two of whose names share a prefix.
inline const std::vector<krftest::Decl>& fixtureVars()
{
    // A row starts with the group id and the variable id; record() must use the same pairs, such
    // as 8 and 12 for Speed.
    static const std::vector<krftest::Decl> vars = {
    {8, 12, DataValue::Float, PhysicalUnit::NAUTICAL_KNOTS, "Alpha", "Speed", 2},
    {8, 13, DataValue::Float, PhysicalUnit::NAUTICAL_KNOTS, "Alpha", "SpeedMax", 1},
    {8, 14, DataValue::Float, PhysicalUnit::ANGULAR_DEGREES, "Alpha", "Heading", 0},
    {4, 15, DataValue::Float, PhysicalUnit::NAUTICAL_KNOTS, "Beta", "SPEEDOVERGROUND", 3},
    {3, 16, DataValue::Integer, PhysicalUnit::UNSET, "nav", "Count", 0},
    };
    return vars;
}

// A recording of the recorder of those variables: 30 blocks 10 ms apart.
inline std::string record(const testsupport::TempDir& dir, float maxFreq, const std::string& note)
{
    Recording rec(dir);
    EXPECT_TRUE(rec.ready());
    EXPECT_TRUE(rec.declare(fixtureVars()));
    EXPECT_TRUE(rec.note(note));
    EXPECT_TRUE(rec.maxFreq(maxFreq));
    // The variables come at different rates, so blocks differ in content. Block 9 holds Speed
    // 3.25, Heading 63, SPEEDOVERGROUND 1.125 and Count 9, but no SpeedMax, which comes in even
    // blocks.
    for (int b = 0; b < 30; ++b) {
        std::vector<krftest::SingleData> v;
        // The reference is valid only until the next add(), which may move the vector's storage;
        // use it at once.
        auto add = [&](uint16_t g, uint16_t id) -> krftest::SingleData& {
            v.push_back(value(g, id));
            return v.back();
        };
        add(8, 12).data.f = 1.0f + float(b) * 0.25f;
        if (b % 2 == 0)
            add(8, 13).data.f = 2.0f + float(b) * 0.5f;
        if (b % 3 == 0)
            add(8, 14).data.f = float(b * 7);
        add(4, 15).data.f = float(b) * 0.125f;
        if (b % 4 == 1)
            add(3, 16).data.i = b;
        EXPECT_TRUE(rec.push(50 + b * 10, v));
    }
    return rec.finish();
}

// The recording that the examples of docs/recording.md read, made by the
// recorder and copied into `dir` under the name they give it: the apparent
// wind of an NMEA 0183 decoder, three blocks 100 ms apart.
inline const char* const DOCS_RECORDING = "krf4-0000001-20240601-101500.krf";

inline std::string docsRecording(const testsupport::TempDir& dir)
{
    // The recorder picks its own file name, so it works in a directory apart, which lives until
    // the copy is made.
    testsupport::TempDir made;
    std::string file;
    {
        Recording rec(made);
        EXPECT_TRUE(rec.ready());
        EXPECT_TRUE(rec.declare({{1, 0, DataValue::Float, PhysicalUnit::ANGULAR_DEGREES, "NMEA 0183", "MWV_AWA", 1},
                                 {1, 1, DataValue::Float, PhysicalUnit::NAUTICAL_KNOTS, "NMEA 0183", "MWV_AWS", 1}}));
        EXPECT_TRUE(rec.note("Race 3, light air"));
        const float wind[][2] = {{35.0f, 14.0f}, {36.5f, 14.2f}, {37.0f, 14.4f}};
        for (int b = 0; b < 3; ++b) {
            std::vector<krftest::SingleData> v{value(1, 0), value(1, 1)};
            v[0].data.f = wind[b][0];
            v[1].data.f = wind[b][1];
            EXPECT_TRUE(rec.push(50 + b * 100, v));
        }
        // The block ends here so that the recorder is shut down before its file is copied.
        file = rec.finish();
    }
    const std::string path = dir.path() + "/" + DOCS_RECORDING;
    // cp prints nothing on success, so the echoed word is what proves the copy.
    EXPECT_EQ(testsupport::commandOutput("cp " + shellQuote(file) + " " + shellQuote(path) + " && echo copied"),
              "copied\n");
    return path;
}

// ---- Decoding ---------------------------------------------------------------------

struct Report {
    std::vector<std::string> errors;
    std::vector<std::pair<unsigned, unsigned>> progress;
};

inline Report& report()
{
    static Report r;
    return r;
}

// Sorts the decoder's calls by message: an empty one is progress, another text is an error. The
// two strings are ignored.
inline void recordReport(std::string&, std::string&, unsigned done, unsigned total, const std::string& message)
{
    if (message.empty())
        report().progress.push_back({done, total});
    else
        report().errors.push_back(message);
}

inline std::unique_ptr<Decoder> makeDecoder(const std::string& path, bool infoOnly = false, bool readVariables = true)
{
    std::string none;
    // Cleared before construction, so that whatever the constructor reports belongs to this
    // decoder. Results of an earlier one are lost.
    report() = Report();
    return std::unique_ptr<Decoder>(
        new Decoder(path, false, false, 0, none, none, none, none, recordReport, infoOnly, readVariables));
}

} // namespace dectest
