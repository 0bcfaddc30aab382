// Every small database of data/databases loaded as the unit loads its own,
// against the outcome written beside it (<name>.json): the result of parse,
// the exact lines on each channel, the model and the table given to the stack.
//
// Outcome members: "file" (database, default <name>.xml; may be absent),
// "parse", "error", "warnings", "stdout" and "debug" (lines that appear in this
// order), "stderr" (every non-empty line, exactly), "model" (members compared
// with the model's JSON form, see N2kModelJson.h), "absent" (PGNs not in the
// model), "export" ([pgn, priority, length, period] of each record).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "N2kModelJson.h"
#include "corvane_test_paths.h"
#include "support/JsonText.h"

using namespace n2kdbtest;

namespace {

const std::string kDir = std::string(CORVANE_TEST_DATA_DIR) + "/databases";

std::string readText(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to)
{
    for (size_t i = 0; (i = s.find(from, i)) != std::string::npos; i += to.size())
        s.replace(i, from.size(), to);
    return s;
}

// `expected` lines appear in `actual` in this order.
void expectInOrder(const Json::Value& expected, const std::vector<std::string>& actual, const std::string& file,
                   const std::string& what)
{
    size_t at = 0;
    for (const Json::Value& line : expected) {
        const std::string text = replaceAll(line.asString(), "$FILE", file);
        auto it = std::find(actual.begin() + long(at), actual.end(), text);
        if (it == actual.end()) {
            std::string all;
            for (const std::string& a : actual)
                all += "  [" + a + "]\n";
            ADD_FAILURE() << what << ": no line [" << text << "] after line " << at << " of\n" << all;
            return;
        }
        at = size_t(it - actual.begin()) + 1;
    }
}

void checkCase(const std::string& name)
{
    SCOPED_TRACE(name);
    const Json::Value want = testsupport::parseJson(readText(kDir + "/" + name + ".json"));
    const std::string file = kDir + "/" + want.get("file", name + ".xml").asString();

    N2kXmlParser* parser = nullptr;
    bool parsed = false;
    Channels c = capture([&] {
        parser = new N2kXmlParser(QString::fromStdString(file));
        parsed = parser->parse();
    });

    EXPECT_EQ(parsed, want["parse"].asBool());
    if (want.isMember("error")) {
        EXPECT_EQ(parser->hasError(), want["error"].asBool());
    }
    if (want.isMember("warnings")) {
        EXPECT_EQ(parser->warnings(), want["warnings"].asUInt());
    }
    if (want.isMember("stdout"))
        expectInOrder(want["stdout"], c.out, file, "stdout");
    if (want.isMember("debug"))
        expectInOrder(want["debug"], c.debug, file, "debug log");
    std::vector<std::string> err;
    for (const Json::Value& line : want["stderr"])
        err.push_back(replaceAll(line.asString(), "$FILE", file));
    EXPECT_EQ(c.err, err) << "standard error";

    const Json::Value model = modelJson(*parser);
    if (want.isMember("model"))
        expectSubset(want["model"], model, "model");
    for (const Json::Value& pgn : want["absent"])
        EXPECT_EQ(parser->findMessage(pgn.asUInt()), nullptr) << pgn;

    if (want.isMember("export")) {
        n2kMessageDef* defs = nullptr;
        uint32_t n = 99;
        ASSERT_TRUE(parser->getParsedMsgs(&defs, &n));
        ASSERT_EQ(n, want["export"].size());
        for (uint32_t i = 0; i < n; ++i) {
            const Json::Value& rec = want["export"][i];
            EXPECT_EQ(defs[i].pgn, rec[0].asUInt()) << i;
            EXPECT_EQ(defs[i].priority, rec[1].asUInt()) << i;
            EXPECT_EQ(defs[i].msgLength, rec[2].asUInt()) << i;
            EXPECT_EQ(defs[i].cycleTime, rec[3].asUInt()) << i;
            EXPECT_EQ(defs[i].pRxSignals, nullptr);
            EXPECT_EQ(defs[i].pTxSignals, nullptr);
            EXPECT_EQ(defs[i].state, nullptr);
        }
        const n2kMessageDef zero{};
        EXPECT_EQ(memcmp(&defs[n], &zero, sizeof zero), 0) << "the array ends with a zero record";
        delete[] defs;
    }
    delete parser;
}

} // namespace

TEST(N2kDatabaseFiles, EachFileGivesItsOutcome)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(kDir))
        if (entry.path().extension() == ".json")
            names.push_back(entry.path().stem().string());
    std::sort(names.begin(), names.end());
    ASSERT_GE(names.size(), 10u);
    for (const std::string& name : names)
        checkCase(name);
}
