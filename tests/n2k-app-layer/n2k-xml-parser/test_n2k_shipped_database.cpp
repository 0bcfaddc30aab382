// The database and source definitions file the unit ships: they load
// cleanly, carry every name the rest of the system relies on, give firmware
// headers that compile, and the sources file is JSON that other readers take.
#include <gtest/gtest.h>
#include <json/json.h>

#include <fstream>
#include <set>
#include <sstream>

#include "DatabaseToolRun.h"
#include "FirmwareStandIns.h"
#include "corvane_test_paths.h"
#include "support/TestSupport.h"

using namespace n2kdbtest;
using testsupport::TempDir;

namespace {

const std::string kDatabase = std::string(CORVANE_SOURCE_DIR) + "/resources/N2KdatabaseSorted.xml";
const std::string kSources = std::string(CORVANE_SOURCE_DIR) + "/resources/n2k_sources.json";
// The contract is test data, while the two files above come from the source tree's resources, so
// the tests read the shipped files themselves and not copies.
const std::string kContract = std::string(CORVANE_TEST_DATA_DIR) + "/shipped/contract.json";

// A file that is absent or malformed records a failure with the parser's message but does not stop
// the test. The caller goes on with the value as the parser left it.
Json::Value readJson(const std::string& path)
{
    Json::Value v;
    std::ifstream in(path);
    Json::CharReaderBuilder b;
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(b, in, &v, &errors)) << path << ": " << errors;
    return v;
}

// Every field, mask and layout name of a message, and the state names of
// each field, at any depth.
struct Names {
    std::set<std::string> fields;
    // Keyed by field name, so fields of the same name in different layouts share one entry and
    // their states merge. An entry is made when a first state is inserted, so a field without
    // states has none.
    std::map<std::string, std::set<std::string>> states;
};

void collect(const SignalVector& fields, Names* n)
{
    for (const sSignal& s : fields) {
        n->fields.insert(s.name.toStdString());
        for (const QString& st : s.stateHash)
            n->states[s.name.toStdString()].insert(st.toStdString());
    }
}

// Walks the multiplexer tree depth first: the mask's own name joins the fields, then each layout
// adds its signals and its nested mask through the two overloads.
void collect(const sMuxMask& mask, Names* n)
{
    // Length zero stands for no multiplexer. This ends the recursion and keeps the name of an
    // unused mask out of the set.
    if (mask.length == 0)
        return;
    n->fields.insert(mask.name.toStdString());
    for (const sMuxValue& v : mask.muxValueVector) {
        // A layout's name is recorded as a state of its mask and not as a field, so the contract
        // has to list it under "states" with the mask's name.
        n->states[mask.name.toStdString()].insert(v.name.toStdString());
        collect(v.signalVector, n);
        collect(v.muxMask, n);
    }
}

// Plain signals and the multiplexer tree go into one set, so a name is found whichever layout
// holds it.
Names namesOf(const sMessage& m)
{
    Names n;
    collect(m.signalVector, &n);
    collect(m.muxMask, &n);
    return n;
}

} // namespace

TEST(N2kShippedDatabase, LoadsWithoutWarningAndHoldsTheContract)
{
    bool parsed = false;
    std::unique_ptr<N2kXmlParser> p;
    // Construction is captured along with parsing, so anything the parser prints in either step
    // counts. The pointer is declared outside because the model is used after the lambda ends.
    const Channels c = capture([&] {
        p = std::make_unique<N2kXmlParser>(QString::fromStdString(kDatabase));
        parsed = p->parse();
    });
    std::string err;
    for (const std::string& line : c.err)
        err += line + "\n";
    // Fatal, because the lookups below need a loaded model. The captured error lines serve as the
    // failure message.
    ASSERT_TRUE(parsed) << err;
    EXPECT_EQ(p->warnings(), 0u);
    EXPECT_TRUE(err.empty()) << err;
    EXPECT_GT(p->MessageList.size(), 200u);

    // Every name another part of the system reads or writes is in the model.
    const Json::Value contract = readJson(kContract);
    // The keys are PGN numbers in decimal text, so "127257" becomes 127257. A key that does not
    // start with a number makes stoul throw, which fails the test.
    for (const std::string& key : contract["pgns"].getMemberNames()) {
        const Json::Value& entry = contract["pgns"][key];
        const sMessage* m = p->findMessage(uint32_t(std::stoul(key)));
        ASSERT_NE(m, nullptr) << "PGN " << key;
        // Name and length are optional in the contract; an entry without one of them is not
        // compared on it.
        if (entry.isMember("name")) {
            EXPECT_EQ(m->name.toStdString(), entry["name"].asString()) << key;
        }
        if (entry.isMember("length")) {
            EXPECT_EQ(m->payload, entry["length"].asUInt()) << key;
        }
        const Names n = namesOf(*m);
        for (const Json::Value& f : entry["fields"])
            EXPECT_TRUE(n.fields.count(f.asString())) << "PGN " << key << " field " << f.asString();
        for (const std::string& field : entry["states"].getMemberNames()) {
            auto it = n.states.find(field);
            ASSERT_NE(it, n.states.end()) << "PGN " << key << " field " << field << " has no states";
            for (const Json::Value& s : entry["states"][field])
                EXPECT_TRUE(it->second.count(s.asString())) << "PGN " << key << " " << field << " " << s.asString();
        }
        // A field other code reads as a number must have no state names, so both no entry and an
        // empty one pass.
        for (const Json::Value& f : entry["numbers"]) {
            auto it = n.states.find(f.asString());
            EXPECT_TRUE(it == n.states.end() || it->second.empty()) << "PGN " << key << " " << f.asString()
                                                                    << " is read as a number";
        }
    }
}

TEST(N2kShippedDatabase, SourcesFileIsJsonOfTheDatabasesFields)
{
    // Python's own reader takes the file.
    const ToolRun py = run("/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                           "print(len(d[\"source\"]))' " +
                               kSources,
                           true);
    // Fatal, because stoi below would throw on the text of a Python error.
    ASSERT_EQ(py.status, 0) << py.out;
    // The writer starts the list with a fixed entry, so a count above one means at least one real
    // source follows it.
    EXPECT_GT(std::stoi(py.out), 1);

    bool parsed = false;
    auto p = load(kDatabase, &parsed);
    ASSERT_TRUE(parsed);
    const Json::Value root = readJson(kSources);
    ASSERT_TRUE(root["source"].isArray());
    for (const Json::Value& source : root["source"]) {
        ASSERT_TRUE(source["name"].isString());
        for (const Json::Value& pgn : source["pgn_list"]) {
            // Zero is the value in the fixed "Undefined" entry and has no message to look up.
            if (pgn["value"] == "0")
                continue;
            const sMessage* m = p->findMessage(uint32_t(std::stoul(pgn["value"].asString())));
            ASSERT_NE(m, nullptr) << pgn["value"];
            const Names n = namesOf(*m);
            ASSERT_TRUE(pgn["var_list"].isArray());
            EXPECT_FALSE(pgn["var_list"].empty()) << pgn["value"];
            for (const Json::Value& v : pgn["var_list"]) {
                EXPECT_TRUE(n.fields.count(v.asString())) << pgn["value"] << " " << v;
                EXPECT_NE(v.asString()[0], '_');
            }
        }
    }
    const Json::Value& db = root["database"][0];
    // The writer stores a version that is no number as text, so this also requires the shipped
    // database to carry a numeric one.
    EXPECT_TRUE(db["version"].isNumeric());
    EXPECT_FALSE(db["function_class"].empty());
    EXPECT_FALSE(db["manufacturer_code"].empty());
    EXPECT_FALSE(db["industry_group"].empty());
}

TEST(N2kShippedDatabase, HeadersCompileAsCAndCppAndEachStructureFitsItsPayload)
{
    TempDir dir;
    // Locale and time zone are pinned so the run does not depend on the machine's settings.
    const ToolRun gen = run("LC_ALL=C TZ=UTC " + tool("headers " + kDatabase + " " + dir.path() + "/out"), true);
    // Shows the last 4000 characters. The test on size keeps the unsigned subtraction from
    // wrapping on short output; 5000 characters start at 1000.
    ASSERT_EQ(gen.status, 0) << gen.out.substr(gen.out.size() > 4000 ? gen.out.size() - 4000 : 0);

    bool parsed = false;
    auto p = load(kDatabase, &parsed);
    std::string defines = "#define STM32F405xx\n#define NVM_MAPPING_Corvane\n";
    // Every structure fits the payload it overlays: its union is then the
    // message's bytes, no more (as gcc lays them out, beside the tool's own
    // check above).
    std::string sizes = "#ifdef __cplusplus\n#define FITS(t, n) static_assert(sizeof(t) == n, #t)\n"
                        "#else\n#define FITS(t, n) _Static_assert(sizeof(t) == n, #t)\n#endif\n";
    for (const sMessage& m : p->MessageList) {
        const std::string n = m.name.toStdString();
        defines += "#define USE_PGN_" + n + " 100\n#define TX_PGN_" + n + "\n#define RX_PGN_" + n + "\n";
        // A payload of zero gives no size to compare with, so that message gets no assertion. A
        // payload of 8 adds FITS(name_u, 8).
        if (m.payload != 0)
            sizes += "FITS(" + n + "_u, " + std::to_string(m.payload) + ");\n";
    }
    writeStandIns(dir);
    // The macros must precede the includes to affect them, and the size assertions must follow,
    // since they name unions the headers declare.
    dir.write("out/all.c", defines +
                               "#include \"klvN2kPGNnumbers.h\"\n#include \"klvN2kSignals.h\"\n"
                               "#include \"klvN2kMessages.h\"\n#include \"klvN2kReadedMsgs.h\"\n"
                               "#include \"klvNVMmapping.h\"\n#include \"klvNVMinit.h\"\n"
                               "#include \"klvDatabaseVersion.h\"\n" + sizes + "int main(void) { return 0; }\n");
    const std::string out = dir.path() + "/out";
    // Checking syntax is enough to evaluate the static assertions, so nothing is linked or run.
    const ToolRun c = run("cd " + out + " && gcc -std=c11 -fsyntax-only all.c", true);
    EXPECT_EQ(c.status, 0) << c.out.substr(0, 4000);
    const ToolRun cpp = run("cd " + out + " && g++ -std=c++17 -fsyntax-only -x c++ all.c", true);
    EXPECT_EQ(cpp.status, 0) << cpp.out.substr(0, 4000);
}
