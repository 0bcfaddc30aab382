// The real KRF_decoder program (offscreen): command line, exit statuses,
// batch and information modes, InfluxDB mode and the settings file.

#include "DecoderTestSupport.h"
#include "../common/support/DocExamples.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace dectest;
using krftest::Decl;
using testsupport::TempDir;

namespace {

const char* const PROGRAM = CORVANE_BINARY_DIR "/KRF_decoder/KRF_decoder";

struct Outcome {
    int status = -1;
    std::string out, err;
};

// Runs the program with `args` in `dir` (its temporary directory and home
// too); `asUser` runs it under another user id (the test runs as root).
Outcome run(const TempDir& dir, const std::vector<std::string>& args, uid_t asUser = 0)
{
    const std::string outPath = dir.path() + "/.stdout", errPath = dir.path() + "/.stderr";
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        dup2(out, 1);
        dup2(err, 2);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("TMPDIR", dir.path().c_str(), 1);
        setenv("HOME", dir.path().c_str(), 1);
        if (chdir(dir.path().c_str()) != 0)
            _exit(126);
        if (asUser && (setgid(asUser) != 0 || setuid(asUser) != 0))
            _exit(126);
        std::vector<char*> argv{const_cast<char*>(PROGRAM)};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(PROGRAM, argv.data());
        _exit(127);
    }
    Outcome r;
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = readAll(outPath);
    r.err = readAll(errPath);
    return r;
}

const std::string USAGE =
    std::string("Usage: ") + PROGRAM +
    " [--krf <path> Full path of file to decode]\n"
    "\t[--csv <file name> CSV output file name]\n"
    "\t[--conf <path> Json config file full path]\n"
    "\t[--alldata] decode all data\n"
    "\t[--batch] script mode: decode at startup and exit when completed\n"
    "\t[--verbose] print verbose message on console\n"
    "\t[--info] print KRF info json string and exit.\n"
    "\t[--influxBDD bdd] name f the bdd to fill .\n"
    "\t[--influxMeasurement measurement] measurement name to use .\n"
    "\t[--influxGw] influx gateway data with format [protocol]://[username:password@]host:port.\n"
    "\t [--influxURL URL] : URL of influx BDD with credentials (ex http://username:password@127.0.0.1:8086 )\n"
    "\n"
    "[--influxBDD] and [--influxMeasurement] must both be specified to send data to an Influx database. The "
    "following parameters must to be defined within JSON conf file: \n"
    "\t InfluxBatchSize : batch size to send data per block\n";

// The JSON document that begins at the first line starting with "{".
Json::Value documentIn(const std::string& out)
{
    size_t at = out.find("\n{");
    return testsupport::parseJson(at == std::string::npos ? out : out.substr(at + 1));
}

} // namespace

TEST(Program, BatchDecodingWithASettingsFileEqualsIndependentReading)
{
    TempDir dir, rec;
    const std::string krf = record(rec, 25, "Batch ✓");
    const std::string conf = dir.write("conf.json", R"({
        "selected_vars": ["Alpha.Speed", "Beta.SPEEDOVERGROUND", "nav.Count"],
        "var": ["Alpha.Speed"], "aliasVal": ["Boat speed"],
        "minVar": ["Beta.SPEEDOVERGROUND"], "minVal": ["0.5"],
        "floatFormat": "3 decimals", "milliseconds": true, "utc": true,
        "unknown": {"kept": [1, 2]}
    })");
    Outcome r = run(dir, {"--batch", "--krf", krf, "--csv", dir.path() + "/out.csv", "--conf", conf});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.substr(r.out.size() - 6), "Done.\n") << r.out;
    EXPECT_EQ(readAll(dir.path() + "/out.csv"), pythonCsv(krf, testsupport::parseJson(R"({
        "float": "3 decimals", "ms": true,
        "select": ["Alpha.Speed", "Beta.SPEEDOVERGROUND", "nav.Count"],
        "aliases": [["Alpha.Speed", "Boat speed"]],
        "filters": [["Beta.SPEEDOVERGROUND", "minimum", "0.5"]]})")));
    // The settings file was written back whole, unknown keys kept.
    Json::Value saved = testsupport::parseJson(readAll(conf));
    EXPECT_EQ(saved["unknown"], testsupport::parseJson(R"({"kept": [1, 2]})"));
    EXPECT_EQ(saved["selected_vars"].size(), 3u);
    EXPECT_EQ(access((dir.path() + "/decoderConf.json").c_str(), F_OK), -1) << "a --conf run makes no default file";
}

TEST(Program, ExitStatusesAsOneTable)
{
    TempDir dir, rec;
    const std::string good = record(rec, 25, "Batch ✓");
    KrfFile magic;
    magic.magic = "OVLX";
    const std::string badMagic = magic.write(dir.path() + "/magic.krf");
    KrfFile undeclared;
    undeclared.groups = {{1, "g"}};
    undeclared.vars = {{1, 1, KRF_FLOAT, 0, 1, "a"}};
    undeclared.time(0), undeclared.f(1, 1.0f), undeclared.time(10), undeclared.f(7, 2.0f), undeclared.time(20);
    const std::string bad = undeclared.write(dir.path() + "/undeclared.krf");
    const std::string missing = dir.path() + "/missing.krf";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;  // a text standard output holds
        bool diagnostic; // the option parser's own words on standard error
        bool info = false; // a line of the information document on standard output
    } cases[] = {
        {{"-h"}, 0, USAGE, false},
        {{"--help"}, 0, USAGE, false},
        {{"--bogus"}, 1, USAGE, true},
        {{"--csv"}, 1, USAGE, true},
        {{"--batch=x"}, 1, USAGE, true},
        {{"--influxBDD", "b"}, 1, USAGE, false},
        {{"--batch"}, 1, USAGE, false},
        {{"--info"}, 1, USAGE, false},
        {{"--batch", "--krf", missing}, 1, "Failed to open file " + missing + "\n", false},
        {{"--batch", "--krf", badMagic}, 1, "Unable to read magic section\n", false},
        {{"--info", "--krf", missing}, 1, "Failed to open file " + missing + "\n", false},
        {{"--info", "--krf", badMagic}, 1, "Unable to read magic section\n", false},
        {{"--info", "--krf", good}, 0, "\"krfversion\"", false, true},
        {{"--batch", "--krf", bad, "--csv", dir.path() + "/bad.csv"}, 2,
         "Error while decoding: Failed to read file content\n", false},
        {{"--batch", "--krf", good, "--csv", dir.path() + "/nowhere/out.csv"}, 2,
         "Error while decoding: Failed to open output file\n", false},
        {{"--batch", "--krf", good, "--csv", dir.path() + "/good.csv", "ignored", "words"}, 0, "Done.\n", false},
    };
    for (const auto& c : cases) {
        Outcome r = run(dir, c.args);
        std::string args;
        for (const std::string& a : c.args)
            args += a + " ";
        EXPECT_EQ(r.status, c.status) << args << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << args << "\n" << r.out;
        if (c.diagnostic) {
            EXPECT_FALSE(r.err.empty()) << args;
        }
        EXPECT_EQ(r.out.find("\"krfversion\"") != std::string::npos, c.info) << args << "\n" << r.out;
    }
    EXPECT_EQ(run(dir, {"-h"}).out, USAGE);
}

// Settings that name variables the recording does not hold: each is named,
// and when none is there nothing is decoded and the status says so, instead
// of a CSV of dates only.
TEST(Program, SelectedVariablesMissingFromTheRecordingAreNamed)
{
    TempDir dir, rec;
    const std::string krf = record(rec, 25, "Batch ✓");
    const struct {
        const char* selected;
        int status;
        std::vector<std::string> warned;
        bool written;
    } cases[] = {
        {R"(["NMEA 0183.MWV_AWS"])", 3, {"NMEA 0183.MWV_AWS"}, false},
        {R"(["Alpha.Speed", "Alpha.Nope", "Gamma.Speed"])", 0, {"Alpha.Nope", "Gamma.Speed"}, true},
        {R"(["Alpha.Speed"])", 0, {}, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selected);
        const std::string csv = dir.path() + "/out" + std::to_string(++n) + ".csv";
        const std::string conf = dir.write("conf.json", std::string(R"({"selected_vars": )") + c.selected + "}");
        Outcome r = run(dir, {"--batch", "--krf", krf, "--csv", csv, "--conf", conf});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        for (const std::string& name : c.warned)
            EXPECT_NE(r.out.find("Warning: selected variable \"" + name + "\" is not in the recording\n"),
                      std::string::npos)
                << r.out;
        size_t warnings = 0;
        for (size_t at = r.out.find("Warning: "); at != std::string::npos; at = r.out.find("Warning: ", at + 1))
            ++warnings;
        EXPECT_EQ(warnings, c.warned.size()) << r.out;
        EXPECT_EQ(r.out.find("None of the selected variables is in the recording: nothing decoded\n") !=
                      std::string::npos,
                  !c.written)
            << r.out;
        EXPECT_EQ(access(csv.c_str(), F_OK) == 0, c.written);
        EXPECT_EQ(r.out.find("Done.") != std::string::npos, c.written) << r.out;
    }
}

// A row is written per block: a variable recorded twice in one block shows
// its last value, and the summary counts the values not written.
TEST(Program, ARowPerBlockKeepsTheLastValueAndTheSummaryCountsTheOthers)
{
    TempDir dir;
    KrfFile f;
    f.groups = {{1, "g"}};
    f.vars = {{1, 1, KRF_FLOAT, 1, 1, "speed"}, {2, 1, KRF_FLOAT, 1, 1, "depth"}};
    f.time(0), f.f(1, 1.0f), f.f(2, 5.0f), f.f(1, 2.0f), f.f(1, 3.0f);
    f.time(100), f.f(1, 4.0f), f.f(2, 6.0f);
    f.time(200);
    const std::string krf = f.write(dir.path() + "/twice.krf");
    Outcome r = run(dir, {"--batch", "--alldata", "--krf", krf, "--csv", dir.path() + "/out.csv"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Values: 6 read, 2 not written (a row holds the last value of each variable in its "
                         "block)\nDone.\n"),
              std::string::npos)
        << r.out;
    const std::string csv = readAll(dir.path() + "/out.csv");
    // Columns by name: depth, then speed.
    EXPECT_NE(csv.find(";5.0;3.0\n"), std::string::npos) << csv;
    EXPECT_NE(csv.find(";6.0;4.0\n"), std::string::npos) << csv;
    EXPECT_EQ(csv.find(";1.0\n"), std::string::npos) << csv;
    EXPECT_EQ(csv.find(";2.0\n"), std::string::npos) << csv;
}

TEST(Program, InformationDocumentOfVersions2And4)
{
    TempDir dir, rec;
    const std::string v4 = record(rec, 25, "Batch ✓");
    KrfFile old;
    old.version = 2;
    old.groups = {{1023, "Old"}};
    old.vars = {{3, 1023, KRF_FLOAT, 3, 1, "Depth"}, {4, 1023, KRF_INTEGER, 200, 0, "Count"}};
    const std::string v2 = old.write(dir.path() + "/v2.krf");
    for (const std::string& krf : {v2, v4}) {
        // "--verb" is taken as --verbose.
        Outcome r = run(dir, {"--verb", "--info", "--krf", krf});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("No configuration file"), std::string::npos) << r.out;
        Json::Value doc = documentIn(r.out);
        EXPECT_EQ(doc, testsupport::parseJson(commandOutput("/usr/bin/python3 " CORVANE_SOURCE_DIR
                                                            "/tests/KRF_decoder/data/krf_doc.py " +
                                                            shellQuote(krf))))
            << r.out;
        EXPECT_EQ(doc.isMember("serial"), krf == v4);
    }
    Json::Value doc = documentIn(run(dir, {"--info", "--krf", v4}).out);
    EXPECT_EQ(doc["note"].asString(), "Batch ✓");
    EXPECT_EQ(doc["serial"].asString(), "TAL-0012345678");
}

TEST(Program, InfluxModeShowsNoPasswordAndWritesNoFile)
{
    TempDir dir, rec;
    const std::string krf = record(rec, 25, "Batch ✓");
    Outcome r = run(dir, {"--batch", "--verbose", "--krf", krf, "--csv", dir.path() + "/out.csv", "--influxBDD", "boat",
                      "--influxMeasurement", "race", "--influxURL", "http://sailor:s3cr3t@127.0.0.1:8086",
                      "--influxGw", "tcp://gw:p4ss@10.0.0.1:9000"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("s3cr3t"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("p4ss"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Connect to InfluxDB http://sailor:***@127.0.0.1:8086/?db=boat\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  - InfluxUrl : http://sailor:***@127.0.0.1:8086\n  - InfluxDB : boat\n"
                         "  - InfluxMesurement : race\n  - InfluxBatchSize : 500\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Done.\n"), std::string::npos);
    EXPECT_EQ(access((dir.path() + "/out.csv").c_str(), F_OK), -1) << "InfluxDB mode writes no file";

    r = run(dir, {"--batch", "--krf", krf, "--influxBDD", "boat", "--influxMeasurement", "race"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("InfluxDB URL unknown\n"), std::string::npos) << r.out;
}

// Passwords holding "/", "#", "?" or "@" are hidden whole: the user
// information ends at the last "@" of the URL given, before "/?db=" is added.
TEST(Program, InfluxPasswordsWithUrlCharactersAreHidden)
{
    TempDir dir, rec;
    const std::string krf = record(rec, 25, "Batch ✓");
    for (const char* password : {"S3c/ret", "Pa#ss", "Wh?t1", "At@m0", "x/y?z#w@v"}) {
        SCOPED_TRACE(password);
        Outcome r = run(dir, {"--batch", "--verbose", "--krf", krf, "--influxBDD", "b", "--influxMeasurement", "m",
                              "--influxURL", std::string("http://rec:") + password + "@127.0.0.1:8086"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Connect to InfluxDB http://rec:***@127.0.0.1:8086/?db=b\n"), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("  - InfluxUrl : http://rec:***@127.0.0.1:8086\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(password), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find(password), std::string::npos) << r.err;
    }
}

// A settings file in a directory the program cannot write keeps its content:
// it is never rewritten in place.
TEST(Program, SettingsInAReadOnlyDirectoryKeepTheirContent)
{
    TempDir dir, rec;
    const std::string krf = record(rec, 25, "Batch ✓");
    chmod(rec.path().c_str(), 0755);
    chmod(krf.c_str(), 0644);
    const std::string confDir = dir.path() + "/locked";
    const std::string content = R"({"floatFormat": "1 decimal", "selected_vars": ["Alpha.Speed"]})";
    const std::string conf = dir.write("locked/conf.json", content);
    chmod(conf.c_str(), 0666);
    chmod(confDir.c_str(), 0555);
    chmod(dir.path().c_str(), 0777);
    // Root writes anywhere: the program then runs as another user.
    uid_t user = 0;
    if (getuid() == 0) {
        const passwd* nobody = getpwnam("nobody");
        ASSERT_TRUE(nobody);
        user = nobody->pw_uid;
    }
    Outcome r = run(dir, {"--batch", "--krf", krf, "--conf", conf, "--csv", dir.path() + "/out.csv"}, user);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Unable to open " + conf + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(readAll(conf), content);
    EXPECT_EQ(readAll(dir.path() + "/out.csv"),
              pythonCsv(krf, testsupport::parseJson(R"({"float": "1 decimal", "select": ["Alpha.Speed"]})")));
    chmod(confDir.c_str(), 0755);
}

// A recording cut short inside its header: the end of the file is no system
// error, so no system text (a stale errno such as "No such file or
// directory") follows the message.
TEST(Program, RecordingCutInsideItsHeaderNamesNoSystemError)
{
    TempDir dir, rec;
    const std::string krf = record(rec, 25, "Batch ✓");
    const std::string whole = readAll(krf);
    // Inside the information block, inside the version 3+ fields, inside the
    // variable table.
    for (size_t length : {size_t(20), size_t(1120), size_t(50000)}) {
        SCOPED_TRACE(length);
        ASSERT_LT(length, whole.size());
        const std::string cut = dir.write("cut.krf", whole.substr(0, length));
        Outcome r = run(dir, {"--batch", "--krf", cut, "--csv", dir.path() + "/cut.csv"});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("Failed to read header: the file is cut short\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Failed to read header:,"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Unable to read header\n"), std::string::npos) << r.out;
    }
}

// The decoder examples of docs/recording.md, run as the page gives them on a
// recording of the recorder under the name they use: each prints what the
// page shows.
TEST(Program, TheRecordingPageExamplesAnswerAsThePageSays)
{
    TempDir dir;
    docsRecording(dir);
    // The default settings file and the desktop of a run without --conf.
    setenv("TMPDIR", dir.path().c_str(), 1);
    setenv("HOME", dir.path().c_str(), 1);
    std::string report;
    EXPECT_TRUE(testsupport::docExamples("docs/recording.md",
                                         {"--kind", "decoder", "--cwd", dir.path(), "--path",
                                          CORVANE_BINARY_DIR "/KRF_decoder"},
                                         report))
        << report;
    EXPECT_NE(report.find("--alldata --batch"), std::string::npos) << report;
}
