// The krf add-on through node itself, against an independent python reading
// of the same headers (tests/krf/data/krf_info.py).

#include "../KRF_decoder/DecoderTestSupport.h"
#include "../common/support/DocExamples.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace dectest;
using krftest::Decl;
using testsupport::TempDir;

namespace {

// The add-on is taken from the build tree and its test data from the source tree, so the tests
// exercise the krf.node of this build and can run from any directory.
const std::string ADDON = CORVANE_BINARY_DIR "/lib/node/krf.node";
const std::string DATA = CORVANE_SOURCE_DIR "/tests/krf/data";

// Node runs the add-on; in a sanitizer build it needs their runtimes first
// (and its own allocations at exit are not ours to report).
std::string nodeCommand()
{
    // Stays empty when KRF_TEST_PRELOAD is not defined, and the command is then plain "node ".
    std::string env;
#ifdef KRF_TEST_PRELOAD
    // As assignments in front of the command, these reach only this one node process and leave the
    // test's own environment alone. abort_on_error makes a sanitizer report end node with an
    // abort.
    env = "LD_PRELOAD=" + shellQuote(KRF_TEST_PRELOAD) + " ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 ";
#endif
    return env + "node ";
}

Json::Value jsonText(const std::string& text) { return testsupport::parseJson(text); }

// One call for the node script: the function's name and a JSON array of its positional arguments,
// as args() builds it.
struct Call {
    std::string fn;
    Json::Value args;
};

// {"result": ..., "keys": [...]} or {"error": {...}} of each call, made in
// turn by one node process.
Json::Value calls(const std::vector<Call>& list, bool worker = false)
{
    Json::Value all(Json::arrayValue);
    for (const Call& c : list) {
        Json::Value one(Json::arrayValue);
        one.append(c.fn);
        one.append(c.args);
        all.append(one);
    }
    // Without indentation the JSON stays on one line, and shellQuote() then passes the whole list
    // as a single argument.
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    std::string out = commandOutput(nodeCommand() + DATA + "/krf_call.js " + shellQuote(ADDON) + " " +
                                    shellQuote(Json::writeString(w, all)) + (worker ? " --worker" : "") + " 2>&1");
    // The reader's own lines come first; the last line is the answer.
    size_t last = out.find_last_of('\n', out.size() - 2);
    // The search for the line break starts at the last character but one, to step over a line end
    // that closes the output. For "message\n[...]\n" it finds the break after "message" and the
    // rest is parsed; with no earlier break the whole output is the answer.
    Json::Value answers = jsonText(last == std::string::npos ? out : out.substr(last + 1));
    // Not fatal: the test goes on after a wrong count, with node's full output in the failure
    // message to tell why.
    EXPECT_EQ(answers.size(), list.size()) << out;
    return answers;
}

// A single call in a node process of its own, through calls(), with its one answer unwrapped.
Json::Value call(const std::string& fn, const Json::Value& args, bool worker = false)
{
    return calls({{fn, args}}, worker)[0];
}

// Elements of different JSON types can be mixed in one list. An empty list gives an empty array,
// not null, which is how the tests ask for a call without arguments.
Json::Value args(std::initializer_list<Json::Value> list)
{
    Json::Value a(Json::arrayValue);
    for (const Json::Value& v : list)
        a.append(v);
    return a;
}

// The expected answer for a file: with `vars` it is compared with getKRFInfoX, without it with
// getKRFInfo.
Json::Value python(const std::string& krf, bool vars)
{
    return jsonText(commandOutput("/usr/bin/python3 " + DATA + "/krf_info.py " + shellQuote(krf) + (vars ? " vars" : "")));
}

class KrfAddon : public testing::Test
{
protected:
    void SetUp() override
    {
        struct stat st;
        // A skip raised here also keeps the test body from running, so a build without the add-on
        // reports skipped tests instead of failures.
        if (stat(ADDON.c_str(), &st) != 0)
            GTEST_SKIP() << "krf.node not built (run scripts/setup.sh: npm install in tools/npm)";
    }
    TempDir m_dir;
};

// Json::Value keeps its members sorted, so comparing two objects says nothing about the order in
// which the add-on set them. Comparing this list with keysOf(), which keeps the order of the
// "keys" array, checks that order too.
std::vector<std::string> sortedKeys(const Json::Value& o)
{
    std::vector<std::string> keys = o.getMemberNames(); // byte order
    return keys;
}

std::vector<std::string> keysOf(const Json::Value& call)
{
    std::vector<std::string> keys;
    for (const Json::Value& k : call["keys"])
        keys.push_back(k.asString());
    return keys;
}

} // namespace

TEST_F(KrfAddon, InformationOfTheRecordersFilesEqualsIndependentReading)
{
    std::string krf;
    {
        // The inner scope ends the recorder's life before node opens the file; only the path from
        // finish() outlives it.
        Recording rec(m_dir);
        ASSERT_TRUE(rec.ready());
        // Declared with first numbers 3, 2047 and 9, which is not the order the answers are
        // expected in below.
        ASSERT_TRUE(rec.declare({{3, 7, DataValue::Float, PhysicalUnit::METERS, "Alpha", "Speed", 2},
                                 {2047, 19999, DataValue::Boolean, PhysicalUnit::BOOLEAN, "Last", "Flag", 0},
                                 {9, 0, DataValue::String, PhysicalUnit::UNSET, "Zero", "Name", 0}}));
        ASSERT_TRUE(rec.note("Régate 3 ⛵"));
        ASSERT_TRUE(rec.maxFreq(12.5f));
        krftest::SingleData v = value(3, 7);
        v.data.f = 1.5f;
        ASSERT_TRUE(rec.push(20, {v}));
        krf = rec.finish();
    }
    ASSERT_FALSE(krf.empty());
    Json::Value r = calls({{"getKRFInfo", args({krf})}, {"getKRFInfoX", args({krf})}});
    Json::Value info = r[0];
    Json::Value expected = python(krf, false);
    EXPECT_EQ(info["result"], expected);
    EXPECT_EQ(keysOf(info), sortedKeys(expected));
    EXPECT_EQ(info["result"]["note"].asString(), "Régate 3 ⛵");
    EXPECT_EQ(info["result"]["version"].asUInt(), 4u);
    EXPECT_TRUE(info["result"]["closed"].asBool());

    Json::Value x = r[1];
    Json::Value expectedX = python(krf, true);
    EXPECT_EQ(x["result"], expectedX);
    EXPECT_EQ(keysOf(x), sortedKeys(expectedX));
    ASSERT_EQ(x["result"]["vars"].size(), 3u);
    // The key is the first number times 65536 plus the second: 9 * 65536 + 0 = 589824 and 3 *
    // 65536 + 7 = 196615. The entries are expected by rising second number, 0, 7 and 19999, and
    // not in the order of declaration.
    EXPECT_EQ(x["result"]["vars"][0]["589824"].asString(), "Zero.Name");
    EXPECT_EQ(x["result"]["vars"][1]["196615"].asString(), "Alpha.Speed");
    EXPECT_EQ(x["result"]["vars"][2][std::to_string(2047u * 65536 + 19999)].asString(), "Last.Flag");

    // From a worker thread, whose stack is small.
    EXPECT_EQ(call("getKRFInfoX", args({krf}), true)["result"], expectedX);
}

TEST_F(KrfAddon, ArgumentErrorsAreTypeErrors)
{
    // This file is never created, so the messages below also show that the arguments are checked
    // before the file is opened.
    std::string krf = m_dir.path() + "/a.krf";
    const struct {
        const char* fn;
        Json::Value args;
        const char* message;
    } cases[] = {
        {"getKRFInfo", args({}), "Wrong number of arguments"},
        {"getKRFInfo", args({5}), "Wrong argument type, expecting a file name"},
        {"getKRFInfoX", args({}), "Wrong number of arguments"},
        {"getKRFInfoX", args({Json::Value(true)}), "Wrong argument type, expecting a file name"},
        {"setKRFInfoNote", args({krf}), "Wrong number of arguments"},
        {"setKRFInfoNote", args({}), "Wrong number of arguments"},
        {"setKRFInfoNote", args({krf, 5}), "Wrong argument type, expecting a file name and a note"},
        {"setKRFInfoNote", args({5, "text"}), "Wrong argument type, expecting a file name and a note"},
    };
    std::vector<Call> list;
    for (const auto& c : cases)
        list.push_back({c.fn, c.args});
    // These two calls follow the eight of the table, so their answers stand at std::size(cases)
    // and the index after it. Arguments given to getKRFMaxNoteLen must make no difference.
    list.push_back({"getKRFMaxNoteLen", args({"ignored", 3})});
    list.push_back({"__exports", args({})});
    Json::Value r = calls(list);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(r[Json::ArrayIndex(i)]["error"]["type"].asString(), "TypeError") << cases[i].fn << " " << cases[i].args;
        EXPECT_EQ(r[Json::ArrayIndex(i)]["error"]["message"].asString(), cases[i].message)
            << cases[i].fn << " " << cases[i].args;
    }
    EXPECT_EQ(r[Json::ArrayIndex(std::size(cases))]["result"].asUInt(), 1024u);
    EXPECT_EQ(r[Json::ArrayIndex(std::size(cases) + 1)]["result"],
              testsupport::parseJson(R"([["getKRFMaxNoteLen", "getKRFMaxNoteLen"], ["getKRFInfo", "getKRFInfo"],
                                         ["getKRFInfoX", "getKRFInfoX"], ["setKRFInfoNote", "setKRFInfoNote"]])"));
}

TEST_F(KrfAddon, OtherVersionsAndUnreadableFiles)
{
    KrfFile v2;
    v2.version = 2;
    v2.groups = {{1023, "Last"}};
    v2.vars = {{5, 1023, KRF_FLOAT, 3, 1, "Depth"}};
    KrfFile v6;
    v6.version = 6;
    v6.groups = {{2047, "Top"}};
    // The second variable refers to group 60000, which is not among the groups of this file; the
    // add-on must still agree with the python reading.
    v6.vars = {{5, 2047, KRF_FLOAT, 3, 1, "Depth"}, {6, 60000, KRF_INTEGER, 3, 1, "Far"}};
    v6.closed = 0;
    std::vector<Call> list;
    std::vector<std::string> files;
    for (const KrfFile* k : {&v2, &v6}) {
        files.push_back(k->write(m_dir.path() + "/v" + std::to_string(k->version) + ".krf"));
        // Each file takes two calls, getKRFInfoX first, so file i has its answers at 2 * i and 2 *
        // i + 1.
        list.push_back({"getKRFInfoX", args({files.back()})});
        list.push_back({"getKRFInfo", args({files.back()})});
    }
    KrfFile good;
    std::string badMagic = m_dir.path() + "/magic.krf";
    good.magic = "KLVO";
    good.write(badMagic);
    std::string cut = KrfFile().write(m_dir.path() + "/cut.krf");
    // 1000 bytes end inside the note field, which spans bytes 52 to 1075, so the header is
    // incomplete.
    ASSERT_EQ(truncate(cut.c_str(), 1000), 0);
    const std::string unreadable[] = {m_dir.path() + "/missing.krf", badMagic, cut};
    for (const std::string& path : unreadable) {
        list.push_back({"getKRFInfo", args({path})});
        list.push_back({"getKRFInfoX", args({path})});
    }
    Json::Value r = calls(list);
    for (Json::ArrayIndex i = 0; i < 2; ++i) {
        EXPECT_EQ(r[2 * i]["result"], python(files[i], true)) << files[i];
        EXPECT_EQ(r[2 * i + 1]["result"], python(files[i], false)) << files[i];
    }
    EXPECT_EQ(r[0]["result"]["version"].asUInt(), 2u);
    EXPECT_EQ(r[2]["result"]["version"].asUInt(), 6u);
    // The unreadable files start at answer 4 with two answers each: i = 7 gives (7 - 4) / 2 = 1,
    // the file with the wrong magic. An empty object is expected from both readers, with no error
    // raised.
    for (Json::ArrayIndex i = 4; i < r.size(); ++i)
        EXPECT_EQ(r[i]["result"], Json::Value(Json::objectValue)) << unreadable[(i - 4) / 2];
}

TEST_F(KrfAddon, NoteRoundTripTouchesOnlyTheNote)
{
    KrfFile k;
    k.groups = {{1, "g"}};
    k.vars = {{1, 1, KRF_FLOAT, 0, 1, "a"}};
    // A sample after the header gives the file content behind the note, which the comparison from
    // byte 1076 on then covers.
    k.time(0), k.f(1, 1.0f);
    std::string krf = k.write(m_dir.path() + "/n.krf");
    const std::string before = readAll(krf);
    // The note field is 1024 bytes from offset 52, so everything before 52 and from 1076 on must
    // stay the same. The size is checked first because substr() throws when its start lies past
    // the end; that ASSERT leaves only the lambda.
    auto unchangedOutsideNote = [&] {
        std::string after = readAll(krf);
        ASSERT_EQ(after.size(), before.size());
        EXPECT_EQ(after.substr(0, 52), before.substr(0, 52));
        EXPECT_EQ(after.substr(1076), before.substr(1076));
    };

    const std::string accents = "Départ à 10h, près de l'île 🌊";
    Json::Value r = calls({{"setKRFInfoNote", args({krf, accents})}, {"getKRFInfo", args({krf})}});
    EXPECT_TRUE(r[0]["result"].isNull()) << r[0];
    EXPECT_EQ(r[1]["result"]["note"].asString(), accents);
    unchangedOutsideNote();

    // 1,100 characters of two bytes each: whole characters within 1023 bytes.
    std::string longNote;
    for (int i = 0; i < 1100; ++i)
        longNote += "é";
    r = calls({{"setKRFInfoNote", args({krf, longNote})}, {"getKRFInfo", args({krf})}});
    EXPECT_TRUE(r[0]["result"].isNull()) << r[0];
    // The 2200 bytes given are cut to 511 characters, 1022 bytes: byte 1023 would be the first
    // half of another character. The NUL that ends the text is therefore at offset 52 + 1022.
    EXPECT_EQ(r[1]["result"]["note"].asString(), longNote.substr(0, 1022));
    EXPECT_EQ(readAll(krf)[52 + 1022], '\0');
    unchangedOutsideNote();
}

TEST_F(KrfAddon, NoteIsRefusedForFilesThatAreNotRecordings)
{
    // 4000 bytes are more than the note field needs, so this file has to be refused for its
    // content and not for its length.
    std::string text = m_dir.write("notes.txt", std::string(4000, 't'));
    KrfFile magic;
    magic.magic = "OVLX";
    std::string damaged = magic.write(m_dir.path() + "/damaged.krf");
    KrfFile v9;
    v9.version = 9;
    std::string later = v9.write(m_dir.path() + "/v9.krf");
    std::string shortFile = KrfFile().write(m_dir.path() + "/short.krf");
    // The cut at 2000 lies behind the end of the note at 1076: the field itself is whole, and the
    // file must be refused all the same.
    ASSERT_EQ(truncate(shortFile.c_str(), 2000), 0);
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {text, "Not a KRF recording: " + text},
        {damaged, "Not a KRF recording: " + damaged},
        {later, "Unsupported KRF version 9"},
        {shortFile, "Not a KRF recording: " + shortFile},
        {m_dir.path() + "/missing.krf", "Failed to open file " + m_dir.path() + "/missing.krf: No such file or directory"},
    };
    std::vector<Call> list;
    std::vector<std::string> before;
    for (const auto& c : cases) {
        before.push_back(readAll(c.path));
        list.push_back({"setKRFInfoNote", args({c.path, "overwrite"})});
    }
    Json::Value r = calls(list);
    for (Json::ArrayIndex i = 0; i < std::size(cases); ++i) {
        // A file that cannot take a note gives a plain Error; TypeError is kept for wrong
        // arguments.
        EXPECT_EQ(r[i]["error"]["type"].asString(), "Error") << cases[i].path;
        EXPECT_EQ(r[i]["error"]["message"].asString(), cases[i].message);
        EXPECT_EQ(readAll(cases[i].path), before[i]) << "the file changed: " << cases[i].path;
    }
}

// A path holding a NUL byte names no file, not the shorter path before the
// NUL: the readers give {} and the note is refused with the reason, the
// file before the NUL left as it was.
TEST_F(KrfAddon, PathsHoldingANulByteAreRefused)
{
    KrfFile k;
    std::string krf = k.write(m_dir.path() + "/base.krf");
    const std::string before = readAll(krf);
    // Built by count because a "\0" literal added to a string would add nothing: its length is
    // taken up to the first NUL. In the JSON the byte travels as an escape, since a command line
    // argument cannot hold it.
    const std::string nul(1, '\0');
    Json::Value r = calls({{"getKRFInfo", args({krf + nul + "zzz"})},
                           {"getKRFInfoX", args({krf + nul})},
                           {"setKRFInfoNote", args({krf + nul + ".bak", "overwrite"})},
                           {"getKRFInfo", args({krf})}});
    EXPECT_EQ(r[0]["result"], Json::Value(Json::objectValue)) << r[0];
    EXPECT_EQ(r[1]["result"], Json::Value(Json::objectValue)) << r[1];
    EXPECT_EQ(r[2]["error"]["type"].asString(), "Error") << r[2];
    EXPECT_EQ(r[2]["error"]["message"].asString(), "Invalid file name: it holds a NUL byte");
    EXPECT_EQ(readAll(krf), before) << "the note was written into the shorter path";
    EXPECT_EQ(r[3]["result"], python(krf, false)) << "the file itself still reads";
}

// The add-on examples of docs/recording.md, run as the page gives them
// (node with the add-on of this build) on the recording the decoder's
// examples read: each prints what the page shows, the note written included.
TEST_F(KrfAddon, TheRecordingPageExamplesAnswerAsThePageSays)
{
    // Must come first: the examples run with m_dir as their working directory and read the
    // recording made here.
    docsRecording(m_dir);
    std::string report;
    // The replacements put this build's add-on in place of the install path on the page, and
    // nodeCommand() in place of plain node, so that a sanitizer build gets its runtimes here too.
    EXPECT_TRUE(testsupport::docExamples("docs/recording.md",
                                         {"--kind", "addon", "--cwd", m_dir.path(), "--replace",
                                          "/path/to/install/lib/node/krf.node=" + ADDON, "--replace",
                                          "node -e=" + nodeCommand() + "-e"},
                                         report))
        << report;
    // Makes sure that the example writing a note was among those run, which success alone would
    // not show.
    EXPECT_NE(report.find("setKRFInfoNote"), std::string::npos) << report;
}
