// The start-up hooks that make the one database before deployment and
// delete it at shut-down.
#include <gtest/gtest.h>

#include "ApplicationServices.h"
#include "N2kDatabaseService.h"
#include "N2kModelJson.h"
#include "corvane_test_paths.h"

namespace {

N2kXmlCodec* const CODEC = reinterpret_cast<N2kXmlCodec*>(0x2000);
int g_codecDeletes = 0;
N2kXmlParser* g_parserSeen = reinterpret_cast<N2kXmlParser*>(0x1);

} // namespace

TEST(N2kDatabaseService, MakesTheParsedDatabaseAndKeepsTheCodecsDeletion)
{
    ApplicationServices::Hooks hooks;
    hooks.n2kDelete = [](N2kXmlParser* p, N2kXmlCodec* c) {
        g_parserSeen = p;
        if (c == CODEC)
            ++g_codecDeletes;
    };
    ApplicationServices::set(hooks);
    N2kDatabaseService::install();
    N2kDatabaseService::install(); // a second install keeps the codec's hook, not its own

    const ApplicationServices::Hooks& installed = ApplicationServices::get();
    ASSERT_NE(installed.n2kParserCreate, nullptr);
    N2kXmlParser* parser = nullptr;
    n2kdbtest::capture([&] {
        parser = installed.n2kParserCreate(std::string(CORVANE_TEST_DATA_DIR) + "/databases/nested_mux.xml");
    });
    ASSERT_NE(parser, nullptr);
    ASSERT_NE(parser->findMessage(126720), nullptr) << "parsed before it is handed over";

    installed.n2kDelete(parser, CODEC);
    EXPECT_EQ(g_codecDeletes, 1);
    EXPECT_EQ(g_parserSeen, nullptr) << "the codec's hook never sees the database";

    // A missing file still gives a database, empty.
    n2kdbtest::capture([&] { parser = installed.n2kParserCreate("/nonexistent/N2KdatabaseSorted.xml"); });
    ASSERT_NE(parser, nullptr);
    EXPECT_TRUE(parser->MessageHash.isEmpty());
    installed.n2kDelete(parser, nullptr);
    EXPECT_EQ(g_codecDeletes, 1);
}
