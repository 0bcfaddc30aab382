// The firmware headers the database tool writes: byte for byte against
// reviewed copies, compiled by gcc as C and C++ against small stand-ins of the
// firmware's own headers, and bitfields filled by a C program whose bytes the
// public canboat decoder reads back.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "DatabaseToolRun.h"
#include "FirmwareStandIns.h"
#include "canboat_decoder.h"
#include "corvane_test_paths.h"
#include "support/TestSupport.h"
#include "tests/common/support/OracleSkip.h"

using namespace n2kdbtest;
using testsupport::TempDir;

namespace {

const std::string kData = std::string(CORVANE_TEST_DATA_DIR) + "/headers";

const char* const kHeaders[] = {"klvDatabaseVersion.h", "klvN2kMessages.h", "klvN2kReadedMsgs.h", "klvN2kSignals.h",
                                "klvN2kPGNnumbers.h",   "klvNVMinit.h",     "klvNVMmapping.h"};

bool exists(const std::string& path)
{
    return std::ifstream(path).good();
}

// Every message of the database with a payload used, sent and received, and
// the product "Mast" mapped; a message without payload has no union to use.
std::string firmwareDefines()
{
    std::string d = "-DSTM32F405xx -DNVM_MAPPING_Mast";
    for (const char* m : {"ISO_Acknowledgment", "ISO_Address_Claim", "NVM_Word", "Product_Information", "Wind_Data",
                          "Mode_Test", "All_Kinds"})
        d += std::string(" -DUSE_PGN_") + m + "=100 -DTX_PGN_" + m + " -DRX_PGN_" + m;
    return d;
}

const char* const kIncludeAll = "#include \"klvN2kPGNnumbers.h\"\n#include \"klvN2kSignals.h\"\n"
                                "#include \"klvN2kMessages.h\"\n#include \"klvN2kReadedMsgs.h\"\n"
                                "#include \"klvNVMmapping.h\"\n#include \"klvNVMinit.h\"\n"
                                "#include \"klvDatabaseVersion.h\"\n";

// The project date is written in the C locale's words, of the day at noon UTC.
void generate(const TempDir& dir, const std::string& database)
{
    const ToolRun r = run("LC_ALL=C TZ=UTC " + tool("headers " + database + " " + dir.path() + "/out"), true);
    ASSERT_EQ(r.status, 0) << r.out;
}

} // namespace

TEST(N2kDatabaseHeaders, SevenHeadersMatchTheReviewedCopies)
{
    TempDir dir;
    // The last level of the output directory is made; a second run rewrites
    // the same text.
    for (int pass = 0; pass < 2; ++pass) {
        generate(dir, kData + "/database.xml");
        for (const char* h : kHeaders)
            EXPECT_EQ(dir.read(std::string("out/") + h), readFile(kData + "/golden/" + h)) << h << " pass " << pass;
    }
    // A header that cannot be made ends the run: the headers before it are
    // written, the ones after it keep their old text.
    dir.write("blocked/klvN2kSignals.h/keep", "");
    dir.write("blocked/klvNVMinit.h", "old");
    EXPECT_EQ(run(tool("headers " + kData + "/database.xml " + dir.path() + "/blocked")).status, 1);
    EXPECT_EQ(dir.read("blocked/klvN2kReadedMsgs.h"), readFile(kData + "/golden/klvN2kReadedMsgs.h"));
    EXPECT_FALSE(exists(dir.path() + "/blocked/klvN2kPGNnumbers.h"));
    EXPECT_EQ(dir.read("blocked/klvNVMinit.h"), "old");
    // Without the parent directory nothing can be made.
    EXPECT_EQ(run(tool("headers " + kData + "/database.xml " + dir.path() + "/no/out/")).status, 1);
    EXPECT_FALSE(exists(dir.path() + "/no/out/klvDatabaseVersion.h"));
}

TEST(N2kDatabaseHeaders, ChecksReportErrorsAfterWritingEveryHeader)
{
    TempDir dir;
    bool parsed = false;
    auto p = load(kData + "/errors.xml", &parsed);
    ASSERT_TRUE(parsed);
    int result = 0;
    Channels c = capture([&] { result = p->convertToC(QString::fromStdString(dir.path() + "/out")); });
    EXPECT_EQ(result, 1);
    for (const char* h : kHeaders)
        EXPECT_TRUE(exists(dir.path() + "/out/" + h)) << h;
    std::string log;
    for (const std::string& line : c.debug)
        log += line + "\n";
    EXPECT_NE(log.find("!!!!! Error !!!!!Wind_Data PGN redefinition, PGN130307"), std::string::npos) << log;
    EXPECT_NE(log.find("!!!!! Error !!!!! In signal 'Reference', Max State value=4 too Large for 2 bits=3"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("word Far at address 80 beyond the last address 75"), std::string::npos) << log;
    // A 32-bit enumeration that does not fill its width is completed with the
    // largest 32-bit value, and its states fit.
    EXPECT_NE(dir.read("out/klvN2kPGNnumbers.h").find("     WIDE_MAX_DONT_USE=4294967295 // Don't use"),
              std::string::npos);
    EXPECT_EQ(log.find("In signal 'Wide'"), std::string::npos) << log;
    // A message with a payload but no fields gets an empty structure, so that
    // its union names a declared type.
    EXPECT_NE(dir.read("out/klvN2kPGNnumbers.h")
                  .find("    typedef struct  ATTRIBUTE_PACKED_ALIGNED {\n    } Bare_t;\n"),
              std::string::npos);
    // The word beyond the page is not expanded: the page ends at address 1.
    const std::string init = dir.read("out/klvNVMinit.h");
    EXPECT_NE(init.find("3    /* Init nvm address=1, label=First(FirstValue) */\n};"), std::string::npos) << init;
    EXPECT_EQ(init.find("address=2"), std::string::npos);

    // A database that did not load writes nothing.
    TempDir empty;
    const ToolRun bad = run(tool("headers " + std::string(CORVANE_TEST_DATA_DIR) + "/databases/malformed.xml " +
                                 empty.path() + "/out"));
    EXPECT_EQ(bad.status, 1);
    EXPECT_FALSE(exists(empty.path() + "/out/klvDatabaseVersion.h"));
}

// A structure the firmware lays over a message must not be longer than the
// message: each of these is the reviewed database with one payload a byte
// shorter than the structure gcc makes of it (the sizes below), and is
// refused with the structure, its largest layout and both lengths; the
// headers are still written.
TEST(N2kDatabaseHeaders, AStructureLongerThanItsPayloadIsRefused)
{
    struct Case {
        const char* message; // its MSG-NAME
        const char* length;  // the shorter MSG-LENGTH
        const char* error;
    };
    const Case cases[] = {
        {"130306, Wind Data, 2", "7",
         "!!!!! Error !!!!! Structure Wind_Data_t takes 8 bytes, more than the payload of 7 bytes, PGN130306"},
        {"65410, NVM Word, 7", "7",
         "!!!!! Error !!!!! Structure NVM_Word_t takes 8 bytes (with NVM_Word_Other_t), more than the payload of 7 "
         "bytes, PGN65410"},
        {"130816, Mode Test, 3", "3",
         "!!!!! Error !!!!! Structure Mode_Test_t takes 4 bytes (with Mode_Test_A_X_t), more than the payload of 3 "
         "bytes, PGN130816"},
    };
    const std::string database = readFile(kData + "/database.xml");
    for (const Case& c : cases) {
        std::string text = database;
        const size_t name = text.find(std::string("<MSG-NAME>") + c.message + "</MSG-NAME>");
        ASSERT_NE(name, std::string::npos) << c.message;
        const size_t length = text.find("<MSG-LENGTH>", name) + 12;
        text.replace(length, text.find('<', length) - length, c.length);
        TempDir dir;
        dir.write("short.xml", text);
        const ToolRun r = run("LC_ALL=C TZ=UTC " + tool("headers " + dir.path() + "/short.xml " + dir.path() + "/out"),
                              true);
        EXPECT_EQ(r.status, 1) << c.message << "\n" << r.out;
        const size_t at = r.out.find(c.error);
        ASSERT_NE(at, std::string::npos) << c.message << "\n" << r.out;
        EXPECT_EQ(r.out.find("Error !!!!! Structure"), at + 6) << "the first refused\n" << r.out;
        EXPECT_EQ(r.out.find("Error !!!!! Structure", at + std::strlen(c.error)), std::string::npos)
            << "only one refused\n" << r.out;
        for (const char* h : kHeaders)
            EXPECT_TRUE(exists(dir.path() + "/out/" + h)) << c.message << " " << h;
    }
}

TEST(N2kDatabaseHeaders, CompileAsCAndCppWithTheirSizes)
{
    TempDir dir;
    generate(dir, kData + "/database.xml");
    writeStandIns(dir);
    dir.write("out/sizes.c", std::string(kIncludeAll) +
                                 "#ifdef __cplusplus\n#define SIZE_IS(t, n) static_assert(sizeof(t) == n, #t)\n"
                                 "#else\n#define SIZE_IS(t, n) _Static_assert(sizeof(t) == n, #t)\n#endif\n"
                                 "SIZE_IS(ISO_Acknowledgment_u, 8);\nSIZE_IS(ISO_Address_Claim_u, 8);\n"
                                 "SIZE_IS(NVM_Word_u, 8);\nSIZE_IS(NVM_Word_t, 8);\n"
                                 "SIZE_IS(Product_Information_u, 134);\nSIZE_IS(Wind_Data_u, 8);\n"
                                 "SIZE_IS(Wind_Data_t, 8);\nSIZE_IS(Mode_Test_u, 4);\nSIZE_IS(Mode_Test_t, 4);\n"
                                 "SIZE_IS(All_Kinds_u, 73);\nSIZE_IS(nvm_t, 36);\nSIZE_IS(nvmLimits_t, 4);\n"
                                 "int main(void) { return klvKNOWN_MESSAGE_COUNT == 7 ? 0 : 1; }\n");
    const std::string out = dir.path() + "/out";
    const ToolRun c = run("cd " + out + " && gcc -std=c11 -Wall " + firmwareDefines() + " sizes.c -o sizes_c", true);
    EXPECT_EQ(c.status, 0) << c.out;
    const ToolRun cpp =
        run("cd " + out + " && g++ -std=c++17 -Wall -x c++ " + firmwareDefines() + " sizes.c -o sizes_cpp", true);
    EXPECT_EQ(cpp.status, 0) << cpp.out;
    EXPECT_EQ(run(out + "/sizes_c").status, 0) << "received-messages table of 7 entries";
}

TEST(N2kDatabaseHeaders, BitfieldsGiveTheBytesCanboatDecodes)
{
    if (!canboat::decoderAvailable())
        SKIP_WITHOUT_ORACLE("canboat decoder not installed (run scripts/setup.sh: npm install in tools/npm)");
    TempDir dir;
    generate(dir, kData + "/database.xml");
    writeStandIns(dir);
    dir.write("out/fill.c",
              std::string(kIncludeAll) +
                  "#include <stdio.h>\n#include <string.h>\n"
                  "static void frame(unsigned id, const uint8_t* b)\n{\n"
                  "    printf(\"(1.000000) can0 %08X#\", id);\n"
                  "    for (int i = 0; i < 8; ++i)\n        printf(\"%02X\", b[i]);\n    printf(\"\\n\");\n}\n"
                  "int main(void)\n{\n"
                  "    memset(&Wind_Data, 0, sizeof Wind_Data);\n"
                  "    Wind_Data.s.SID = 7;\n    Wind_Data.s.Wind_Speed = 1234;\n"
                  "    Wind_Data.s.Wind_Angle = 31416;\n    Wind_Data.s.Reference = REFERENCE_APPARENT;\n"
                  "    Wind_Data.s.Reserved = 0x1FFFFF;\n"
                  "    frame(0x09FD0223u, Wind_Data.b);\n"
                  "    memset(&ISO_Address_Claim, 0, sizeof ISO_Address_Claim);\n"
                  "    ISO_Address_Claim.s.Unique_Number = 1001;\n"
                  "    ISO_Address_Claim.s._ManufacturerCode = (ManufacturerCode_e)1857;\n"
                  "    ISO_Address_Claim.s.Device_Instance_Lower = 3;\n"
                  "    ISO_Address_Claim.s.Device_Instance_Upper = 2;\n"
                  "    ISO_Address_Claim.s.DeviceFunction = 130;\n    ISO_Address_Claim.s.Reserved = 1;\n"
                  "    ISO_Address_Claim.s.Device_Class = DEVICE_CLASS_INTER_INTRANETWORK_DEVICE;\n"
                  "    ISO_Address_Claim.s.System_Instance = 5;\n"
                  "    ISO_Address_Claim.s._IndustryGroup = IG_MARINE;\n"
                  "    ISO_Address_Claim.s.Arbitrary_Address_Capable = ARBITRARY_ADDRESS_CAPABLE_YES;\n"
                  "    frame(0x18EEFF23u, ISO_Address_Claim.b);\n    return 0;\n}\n");
    const std::string out = dir.path() + "/out";
    const ToolRun c = run("cd " + out + " && gcc -std=c11 " + firmwareDefines() + " fill.c -o fill", true);
    ASSERT_EQ(c.status, 0) << c.out;
    const ToolRun frames = run(out + "/fill");
    ASSERT_EQ(frames.status, 0);
    dir.write("candump.log", frames.out);

    const std::vector<Json::Value> msgs = canboat::decode(dir.path() + "/candump.log");
    ASSERT_EQ(msgs.size(), 2u) << frames.out;
    const Json::Value& wind = msgs[0]["fields"];
    EXPECT_EQ(msgs[0]["pgn"].asInt(), 130306);
    EXPECT_EQ(wind["sid"].asInt(), 7);
    EXPECT_NEAR(wind["windSpeed"].asDouble(), 12.34, 1e-9);
    EXPECT_NEAR(wind["windAngle"].asDouble(), 3.1416, 1e-9);
    EXPECT_EQ(wind["reference"].asString(), "Apparent");

    const Json::Value& claim = msgs[1]["fields"];
    EXPECT_EQ(msgs[1]["pgn"].asInt(), 60928);
    EXPECT_EQ(claim["uniqueNumber"].asInt(), 1001);
    EXPECT_EQ(claim["manufacturerCode"].asString(), "Simrad") << "code 1857";
    EXPECT_EQ(claim["deviceInstanceLower"].asInt(), 3);
    EXPECT_EQ(claim["deviceInstanceUpper"].asInt(), 2);
    EXPECT_EQ(claim["deviceFunction"].asInt(), 130);
    EXPECT_EQ(claim["deviceClass"].asString(), "Internetwork device") << "class 25";
    EXPECT_EQ(claim["systemInstance"].asInt(), 5);
    EXPECT_EQ(claim["industryGroup"].asString(), "Marine Industry");
    EXPECT_EQ(claim["arbitraryAddressCapable"].asString(), "Yes");
}
