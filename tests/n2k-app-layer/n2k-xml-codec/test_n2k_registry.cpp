// The device registry fed through the codec with payloads laid out as devices
// send them, and its files.
#include <gtest/gtest.h>

#include "RegistryTestSupport.h"
#include "tests/libn2kstack/canboat_decoder.h"
#include "tests/common/support/StderrCapture.h"
#include "tests/common/support/TestSupport.h"
#include "tests/common/support/OracleSkip.h"

#include <QCoreApplication>

#include <cctype>
#include <chrono>
#include <csignal>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <future>
#include <sys/resource.h>

using namespace registrytest;
using testsupport::TempDir;

namespace {

// A feed that names no bus lands on can0, so the tests look there for the records and use can1 to
// show that buses are kept apart.
const QString CAN0 = QStringLiteral("can0");
const QString CAN1 = QStringLiteral("can1");

// Gives an empty string for a file that can't be opened, so a caller comparing two results must
// first make sure that one of them isn't empty.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

TEST(N2kRegistry, ClaimThenProductInformationNamesTheDeviceOnItsBusOnly)
{
    TempDir dir;
    Fixture f(dir.path());
    f.feed(60928, addressClaim(Name()), 5);
    EXPECT_EQ(f.registry.getN2kAddByName(f.registry.getNameByN2kAdd(5, CAN0), CAN0), 254)
        << "no product information yet: not named";
    // The serial number is padded on purpose: "  SN  42 " has to come out as "SN 42", trimmed at
    // both ends and with inner runs of spaces reduced to one.
    f.feed(126996, productInfo("GHC 20", "  SN  42 "), 5);

    const QString name = f.registry.getNameByN2kAdd(5, CAN0);
    EXPECT_TRUE(name.contains(QStringLiteral(" - GHC 20 - 0 - SN 42 - "))) << name.toStdString();
    EXPECT_EQ(f.registry.getN2kAddByName(name, CAN0), 5);
    // 254 is the look-up's answer for "no such device": a name known on can0 only gives it on
    // can1, and so does an empty name. The reverse look-up of 254 gives an empty name.
    EXPECT_EQ(f.registry.getN2kAddByName(name, CAN1), 254);
    EXPECT_EQ(f.registry.getN2kAddByName(QString(), CAN0), 254);
    EXPECT_EQ(f.registry.getNameByN2kAdd(254, CAN0), QString());

    // The const snapshot matters: operator[] on a const Qt map can't insert a default record, so
    // reading entry 5 leaves the map as the registry filled it.
    const sCanBusInfo bus = f.registry.busInfo(CAN0);
    const sDeviceInfo& d = bus.DeviceInfoMap[5];
    EXPECT_TRUE(d.bAddClaimDefined);
    EXPECT_TRUE(d.bProductInfoDefined);
    EXPECT_FALSE(d.bConfigInfoDefined);
    EXPECT_EQ(d.UniqueNumber, 1234u);
    EXPECT_EQ(d.ProductCode, 1234u);
    EXPECT_EQ(d.DatabaseVersion, 0x0834u);
    EXPECT_EQ(d.SoftwareVersion, QStringLiteral("1.0"));
    EXPECT_EQ(bus.AddressClaimList, QList<uint8_t>{5});

    // Look-ups of another bus name create nothing.
    EXPECT_EQ(f.registry.getN2kAddByName(name, QStringLiteral("vcan0")), 254);
    EXPECT_EQ(f.registry.getNameByN2kAdd(5, QStringLiteral("vcan0")), QString());
    EXPECT_TRUE(f.registry.busInfo(QStringLiteral("vcan0")).DeviceInfoMap.isEmpty());
}

// The name is built from the claim and the product information but not from the address, which is
// why nameA, taken at address 5, can be looked up again at 35.
TEST(N2kRegistry, ADeviceThatMovesLosesItsOldRecordAndANewNameClearsTheProduct)
{
    TempDir dir;
    Fixture f(dir.path());
    Name a;
    f.feed(60928, addressClaim(a), 5);
    f.feed(126996, productInfo("GHC 20", "42"), 5);
    f.feed(126998, configInfo("bow", "", "maker"), 5);
    const QString nameA = f.registry.getNameByN2kAdd(5, CAN0);
    ASSERT_TRUE(f.registry.busInfo(CAN0).DeviceInfoMap[5].bConfigInfoDefined);
    EXPECT_EQ(f.registry.busInfo(CAN0).DeviceInfoMap[5].InstallationDescription1, QStringLiteral("bow"));

    // The same device at 35: the record at 5 goes.
    f.feed(60928, addressClaim(a), 35);
    // The product information has to be repeated at the new address. Claims alone leave old
    // records standing, as the 31 records in the failed-write test show.
    f.feed(126996, productInfo("GHC 20", "42"), 35);
    EXPECT_EQ(f.registry.getN2kAddByName(nameA, CAN0), 35);
    EXPECT_FALSE(f.registry.busInfo(CAN0).DeviceInfoMap.contains(5));

    // Another NAME takes 35: product and configuration fields go, the name is unmapped.
    Name b;
    // One differing field of the NAME is enough to make it another device.
    b.uniqueNumber = 999;
    f.feed(60928, addressClaim(b), 35);
    const sDeviceInfo d = f.registry.busInfo(CAN0).DeviceInfoMap[35];
    EXPECT_EQ(d.UniqueNumber, 999u);
    EXPECT_FALSE(d.bProductInfoDefined);
    EXPECT_EQ(d.ModelID, QString());
    EXPECT_EQ(d.ProductCode, 0u);
    EXPECT_EQ(f.registry.getN2kAddByName(nameA, CAN0), 254);
    // Empty model and serial texts keep their separators. The 0 between them stood there beside
    // "GHC 20" as well, when the product code was 1234, so it isn't the product code.
    EXPECT_TRUE(f.registry.getNameByN2kAdd(35, CAN0).contains(QStringLiteral(" -  - 0 -  - ")))
        << f.registry.getNameByN2kAdd(35, CAN0).toStdString();
}

// Product information alone already creates a record, but one without a NAME. The first claim then
// counts as a new device and wipes the product fields, so a device is named only by product
// information that follows its claim.
TEST(N2kRegistry, ProductInformationBeforeTheClaimIsClearedByIt)
{
    TempDir dir;
    Fixture f(dir.path());
    f.feed(126996, productInfo("GHC 20", "42"), 9);
    EXPECT_TRUE(f.registry.busInfo(CAN0).DeviceInfoMap[9].bProductInfoDefined);
    f.feed(60928, addressClaim(Name()), 9);
    const sDeviceInfo d = f.registry.busInfo(CAN0).DeviceInfoMap[9];
    EXPECT_TRUE(d.bAddClaimDefined);
    EXPECT_FALSE(d.bProductInfoDefined);
    EXPECT_EQ(d.ModelID, QString());
}

TEST(N2kRegistry, DeviceFileIsWrittenEightTicksAfterTheLastChangeAndNotForARepeat)
{
    TempDir dir;
    Fixture f(dir.path());
    const std::string path = dir.path() + "/.can0/devicesInformation.json";
    f.feed(60928, addressClaim(Name()), 5);
    f.feed(126996, productInfo("GHC 20", "42"), 5);
    Name other;
    other.uniqueNumber = 77;
    f.feed(60928, addressClaim(other), 35);
    // No tick passes between the three feeds, so the countdown is still full after the last of
    // them: seven ticks leave one to go and the eighth writes the file.
    f.ticks(7);
    EXPECT_FALSE(std::ifstream(path).good()) << "7 ticks: not yet";
    f.ticks(1);
    Json::Value root;
    ASSERT_TRUE(readJson(path, root)) << slurp(path);
    // Member names come back sorted as text, not as numbers, so "35" stands before "5".
    ASSERT_EQ(root.getMemberNames(), (std::vector<std::string>{"35", "5"}));
    for (const std::string& key : root.getMemberNames()) {
        // A record has the same 23 members however little is known of the device, and numbers and
        // flags are written as strings too, such as "1" for true. The device at 35 sent only a
        // claim and still gets "0" and an empty model.
        ASSERT_EQ(root[key].size(), 23u) << key;
        for (const std::string& m : root[key].getMemberNames())
            EXPECT_TRUE(root[key][m].isString()) << key << "." << m;
    }
    EXPECT_EQ(root["5"]["ModelID"], "GHC 20");
    EXPECT_EQ(root["5"]["ProductInfoDefined"], "1");
    EXPECT_EQ(root["35"]["ProductInfoDefined"], "0");
    EXPECT_EQ(root["35"]["UniqueNumber"], "77");
    EXPECT_EQ(root["35"]["ModelID"], "");

    // The same claim again changes nothing: no save is pending.
    f.feed(60928, addressClaim(other), 35);
    const sCanBusInfo bus = f.registry.busInfo(CAN0);
    // A countdown of 0 means that no save is pending. The timer flag must then be off within two
    // more ticks, so an idle bus doesn't keep the timer running.
    EXPECT_EQ(bus.cmptRequestSaveDevicesInformationJson, 0);
    f.ticks(2);
    EXPECT_FALSE(f.registry.busInfo(CAN0).bTimerSaveJSON);
}

TEST(N2kRegistry, ConnectingWritesTheDefaultUserVariablesAtOnce)
{
    TempDir dir;
    Fixture f(dir.path());
    f.registry.setConnectState(3, CAN1, true);
    Json::Value root;
    ASSERT_TRUE(readJson(dir.path() + "/.can1/navicoUserVariables.json", root)) << "directory made, file written";
    // 42 is User1 to User32 plus Remote0 to Remote9, 32 + 10. The keys sampled below are the ends
    // of these runs and the middle of the User run.
    ASSERT_EQ(root.size(), 42u);
    for (const char* key : {"User1", "User16", "Remote0", "Remote9", "User17", "User32"}) {
        ASSERT_TRUE(root.isMember(key)) << key;
        // Unlike the device file, this one holds real JSON booleans and numbers.
        EXPECT_EQ(root[key]["Defined"], false);
        EXPECT_EQ(root[key]["UserShortCaption"], key);
        EXPECT_EQ(root[key]["UserLongCaption"], key);
        EXPECT_EQ(root[key]["Decimals"], 0);
    }
    EXPECT_TRUE(f.registry.busInfo(CAN1).bConnected);
    EXPECT_EQ(f.registry.busInfo(CAN1).handle, 3);
}

namespace {

sDispValue text(const char* name, const char* value)
{
    return codectest::itemText(name, QString::fromLatin1(value));
}

} // namespace

TEST(N2kRegistry, UserVariableDefinitionsStopEarlyAndSaveOnlyRealChanges)
{
    TempDir dir;
    Fixture f(dir.path());
    f.registry.setConnectState(0, CAN0, true);
    // The order counts, since all cases share one registry: the complete definition must come
    // last, because it defines User3 and starts the save timer, and either would spoil the checks
    // of an incomplete case after it.
    struct Case {
        const char* what;
        QList<sDispValue> list;
        bool stored;
    } cases[] = {
        {"no data type", {text("UserShortCaption", "Pitch"), text("UserLongCaption", "Pitch"), codectest::itemUint("Decimals", 1)}, false},
        {"no long caption", {text("DataType", "User3"), text("UserShortCaption", "Pitch")}, false},
        {"no decimals", {text("DataType", "User3"), text("UserShortCaption", "Pitch"), text("UserLongCaption", "Pitch angle")}, false},
        {"complete", {text("DataType", "User3"), text("UserShortCaption", "Pitch"), text("UserLongCaption", "Pitch angle"), codectest::itemUint("Decimals", 1)}, true},
    };
    for (Case& c : cases) {
        f.registry.configUserVar(c.list, CAN0);
        const sUserVarDef def = f.registry.busInfo(CAN0).UserVarHash.value(QStringLiteral("User3"));
        EXPECT_EQ(def.defined, c.stored) << c.what;
        // The file written on connecting leaves no timer running, so the flag here can only come
        // from the definition just given.
        EXPECT_EQ(f.registry.busInfo(CAN0).bTimerSaveJSON, c.stored) << c.what;
    }
    f.ticks(8);
    Json::Value root;
    ASSERT_TRUE(readJson(dir.path() + "/.can0/navicoUserVariables.json", root));
    EXPECT_EQ(root["User3"]["Defined"], true);
    EXPECT_EQ(root["User3"]["UserShortCaption"], "Pitch");
    EXPECT_EQ(root["User3"]["UserLongCaption"], "Pitch angle");
    EXPECT_EQ(root["User3"]["Decimals"], 1);

    // The list equals what is stored, so the countdown must stay at 0 and not start again.
    f.registry.configUserVar(cases[3].list, CAN0);
    EXPECT_EQ(f.registry.busInfo(CAN0).cmptRequestSaveUserVarJson, 0) << "the same definition again";

    QString shortCaption, longCaption;
    EXPECT_TRUE(f.registry.userVariableCaptions(QStringLiteral("User3"), CAN0, &shortCaption, &longCaption));
    EXPECT_EQ(shortCaption, QStringLiteral("Pitch"));
    EXPECT_EQ(longCaption, QStringLiteral("Pitch angle"));
}

TEST(N2kRegistry, AFailedWriteLeavesTheOldFileWholeAndIsLogged)
{
    TempDir dir;
    Fixture f(dir.path());
    f.feed(60928, addressClaim(Name()), 5);
    f.ticks(8);
    const std::string path = dir.path() + "/.can0/devicesInformation.json";
    const std::string before = slurp(path);
    ASSERT_FALSE(before.empty());

    // A full disk: files may not grow past a few bytes.
    for (uint8_t a = 10; a < 40; ++a)
        f.feed(60928, addressClaim(Name()), a);
    // Going over the file size limit raises SIGXFSZ, which ends the process by default. Once it is
    // ignored, the write fails with an error the registry can report.
    signal(SIGXFSZ, SIG_IGN);
    rlimit old{}, small{};
    getrlimit(RLIMIT_FSIZE, &old);
    // Only the soft limit is lowered. The hard limit stays as it was, because an unprivileged
    // process couldn't raise it again afterwards.
    small.rlim_cur = 64;
    small.rlim_max = old.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The log goes to a pipe: the size limit holds for files only.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fflush(stderr);
    const int saved2 = dup(2);
    dup2(fds[1], 2);
    // Called directly rather than through ticks, to get the return value. There is no ASSERT from
    // here until stderr and the limit are restored: an early return would leave both changed for
    // the tests that follow.
    const bool saved = f.registry.saveDevicesInformationJson(CAN0);
    fflush(stderr);
    dup2(saved2, 2);
    close(saved2);
    // Descriptor 2 and this one are both write ends of the pipe. Both must be closed before the
    // read loop, or read() would wait for more data and never report the end.
    close(fds[1]);
    setrlimit(RLIMIT_FSIZE, &old);
    std::string log;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        log.append(buf, size_t(n));
    close(fds[0]);
    EXPECT_FALSE(saved);
    // Equal bytes mean that the failed save didn't even shorten the old file.
    EXPECT_EQ(slurp(path), before);
    EXPECT_NE(log.find("saveDevicesInformationJson: !!! Error !!! :Unable to create devicesInformation.json file"),
              std::string::npos)
        << log;
    EXPECT_TRUE(f.registry.saveDevicesInformationJson(CAN0)) << "room again";
    Json::Value root;
    ASSERT_TRUE(readJson(path, root));
    // 31 is address 5 plus the thirty addresses 10 to 39. They all claimed with the same NAME, but
    // without product information no earlier record is removed.
    EXPECT_EQ(root.size(), 31u);
}

TEST(N2kRegistry, DeviceFileLoadsBackAndRefusesAddressesThatAreNotOne)
{
    TempDir dir;
    {
        // The inner scope ends the first registry, so the second can know the device from the file
        // only.
        Fixture f(dir.path());
        f.feed(60928, addressClaim(Name()), 5);
        f.feed(126996, productInfo("GHC 20", "42"), 5);
        ASSERT_TRUE(f.registry.saveDevicesInformationJson(CAN0));
    }
    Fixture g(dir.path());
    // The read functions return true on failure, the opposite of the save functions.
    EXPECT_FALSE(g.registry.readDevicesInformationJson(CAN0));
    const QString name = g.registry.getNameByN2kAdd(5, CAN0);
    EXPECT_TRUE(name.contains(QStringLiteral("GHC 20"))) << name.toStdString();
    EXPECT_EQ(g.registry.getN2kAddByName(name, CAN0), 5);

    const std::string path = dir.path() + "/.can0/devicesInformation.json";
    // "x5" is no number, 300 and -1 don't fit an 8-bit address, and 254 is the answer for "no
    // device". An entry whose value isn't an object doesn't make the load fail.
    struct Case {
        const char* file;
        const char* log; // null: loaded
    } cases[] = {
        {R"({"x5":{}})", "N2K Address is not valid"},
        {R"({"300":{}})", "N2K Address is not valid"},
        {R"({"254":{}})", "N2K Address is not valid"},
        {R"({"-1":{}})", "N2K Address is not valid"},
        {R"({"12":"not an object"})", nullptr},
        {"[1,2]", ": JSON is not an object"},
        {"{}", ": JSON object is empty"},
        {"{\"5\":", ": Failed to create JSON doc: "},
    };
    // The logger drops a line repeated at once: each text is looked for in the whole log.
    std::string log;
    // The first four cases log the same text, so for the later ones the search may find the
    // earlier line. The return value is what tests each case by itself.
    for (const Case& c : cases) {
        dir.write(".can0/devicesInformation.json", c.file);
        testsupport::StderrCapture capture;
        const bool failed = g.registry.readDevicesInformationJson(CAN0);
        log += capture.text();
        EXPECT_EQ(failed, c.log != nullptr) << c.file;
        if (c.log) {
            EXPECT_NE(log.find(std::string("readDevicesInformationJson: !!! Error !!! :") + c.log), std::string::npos)
                << c.file << "\n" << log;
        }
        // The mutex is free for every other thread afterwards.
        auto other = std::async(std::launch::async, [&] { return g.registry.getN2kAddByName(name, CAN0); });
        // If an error path kept the lock, the look-up on the other thread would hang and show up
        // here as a timeout.
        ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.file;
    }
    // 300 cut to eight bits would be 300 - 256 = 44.
    EXPECT_FALSE(g.registry.busInfo(CAN0).DeviceInfoMap.contains(44)) << "300 never lands at 44";
    std::remove(path.c_str());
    testsupport::StderrCapture capture;
    EXPECT_TRUE(g.registry.readDevicesInformationJson(CAN0));
    EXPECT_NE(capture.text().find("Failed to open devicesInformation.json"), std::string::npos);
}

TEST(N2kRegistry, UserVariableAndSourceFilesLoadBack)
{
    TempDir dir;
    dir.write(".can0/navicoUserVariables.json",
              R"({"User3":{"Defined":true,"UserShortCaption":"P","UserLongCaption":"Pitch","Decimals":2},
                  "User4":{"Defined":"yes","Decimals":"x"}})");
    dir.write(".can0/navicoSources.json",
              R"({"Heading":{"FromUniqueID":"a","DataUserGroup":"1","DataSourceAddress":"12","SourceChangeStamp":"3",
                  "SourceIdentifier":"18446744073709551615","SourceUniqueID":"b"}})");
    Fixture f(dir.path());
    EXPECT_FALSE(f.registry.readUserVarJson(CAN0));
    const sCanBusInfo bus = f.registry.busInfo(CAN0);
    // Loading takes just what the file holds; the 42 defaults aren't added.
    EXPECT_EQ(bus.UserVarHash.size(), 2);
    EXPECT_TRUE(bus.UserVarHash["User3"].defined);
    EXPECT_EQ(bus.UserVarHash["User3"].Decimals, 2);
    EXPECT_EQ(bus.UserVarHash["User3"].UserLongCaption, QStringLiteral("Pitch"));
    EXPECT_FALSE(bus.UserVarHash["User4"].defined) << "only a JSON boolean counts";
    EXPECT_EQ(bus.UserVarHash["User4"].Decimals, 0);

    f.registry.initDevicesInformation(CAN0);
    const sCanBusInfo after = f.registry.busInfo(CAN0);
    ASSERT_TRUE(after.DataUserGroupMap.contains(QStringLiteral("Heading")));
    EXPECT_EQ(after.DataUserGroupMap["Heading"].DataSourceAddress, 12);
    // The largest unsigned 64-bit value: a detour through a signed integer or a double would
    // change it. The file holds it as a string.
    EXPECT_EQ(after.DataUserGroupMap["Heading"].SourceIdentifier, 18446744073709551615ull);
    EXPECT_TRUE(after.DeviceInfoMap.isEmpty()) << "no device file: no records";

    EXPECT_TRUE(f.registry.saveNavicoSourcesJson(CAN0));
    Json::Value root;
    ASSERT_TRUE(readJson(dir.path() + "/.can0/navicoSources.json", root));
    EXPECT_EQ(root["Heading"]["SourceIdentifier"], "18446744073709551615");
}

TEST(N2kRegistry, ABusNameThatIsNoPlainNameGetsNoFiles)
{
    TempDir dir;
    // The base directory sits one level down, so that a path climbing out through ".." would still
    // end inside the temporary directory, where the test can look for it.
    Fixture f(dir.path() + "/conf");
    testsupport::StderrCapture capture;
    f.registry.setConnectState(0, QStringLiteral("../escape"), true);
    // Connecting tries the user variable file and the claim, eight ticks later, the device file,
    // so both writers meet the bad name.
    f.feed(60928, addressClaim(Name()), 5, QStringLiteral("../escape"));
    f.ticks(8);
    EXPECT_FALSE(std::ifstream(dir.path() + "/escape/navicoUserVariables.json").good());
    EXPECT_FALSE(std::ifstream(dir.path() + "/conf/.././escape/devicesInformation.json").good());
    EXPECT_NE(capture.text().find("no file for a bus of that name"), std::string::npos);
}

namespace {

// Runs the encoder script under node and turns the hex text it prints into bytes. The names are
// put between single quotes on the command line, so they must not contain one.
std::vector<uint8_t> canboatUserRename(int dataType, int decimals, const char* shortName, const char* longName)
{
    const std::string hex = canboat::runCommand("node " + std::string(CORVANE_SOURCE_DIR) +
                                                "/tests/n2k-app-layer/n2k-xml-codec/canboat_user_rename.js " +
                                                canboat::modulesDir() + " " + std::to_string(dataType) + " " +
                                                std::to_string(decimals) + " '" + shortName + "' '" + longName + "'");
    std::vector<uint8_t> bytes;
    // Stops at the first pair that doesn't start with a hex digit: "0a1f" and a newline give 0x0A
    // and 0x1F. Output that isn't hex gives few bytes or none, which the caller's size check
    // catches.
    for (size_t i = 0; i + 1 < hex.size() && isxdigit(uint8_t(hex[i])); i += 2)
        bytes.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Tells a replaced file from an untouched one, even if the contents are equal. A missing file
// gives 0.
ino_t inode(const std::string& path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

} // namespace

// The registry's own 250 ms timer on a Qt event loop, fed a rename that the
// public canboat encoder built (data type 58: B&G's "User 3").
TEST(N2kRegistry, AUserVariableRenameFromTheBusReachesTheFileTwoSecondsLater)
{
    if (!canboat::decoderAvailable())
        SKIP_WITHOUT_ORACLE("canboat not installed in tools/npm");
    // QCoreApplication keeps references to argc and argv, so both must outlive it.
    int argc = 1;
    char arg0[] = "test";
    char* argv[] = {arg0, nullptr};
    // Must exist before the registry is used, since Qt timers need the application's event
    // dispatcher to fire.
    QCoreApplication app(argc, argv);
    TempDir dir;
    Fixture f(dir.path());
    const std::string path = dir.path() + "/.can0/navicoUserVariables.json";
    f.registry.setConnectState(0, CAN0, true);
    Json::Value root;
    ASSERT_TRUE(readJson(path, root)) << "written at once";
    EXPECT_EQ(root.size(), 42u);
    const ino_t first = inode(path);

    const std::vector<uint8_t> frame = canboatUserRename(58, 1, "Pitch", "Pitch angle");
    ASSERT_EQ(frame.size(), 30u);
    const QList<sDispValue> decoded = f.feed(130833, frame, 12);
    const auto sent = std::chrono::steady_clock::now();
    const sDispValue* type = codectest::find(decoded, "DataType");
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->valueStr, QStringLiteral("User3"));

    // The registry's timer fires only while events are processed, so the wait has to run the event
    // loop itself before each check.
    auto spin = [&](const std::function<bool()>& done, int ms) {
        return testsupport::waitFor([&] {
            app.processEvents(QEventLoop::AllEvents, 50);
            return done();
        }, ms);
    };
    ASSERT_TRUE(spin([&] { return inode(path) != first; }, 20000));
    // Eight full periods are 2 s. With the first tick at once and the others 5 % early, 7 x 237.5
    // ms leaves about 1.66 s, so 1.5 s still has some margin.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    // Eight ticks of 250 ms (coarse: each may come 5 % early), the first of
    // which may fall right after the change.
    EXPECT_GE(seconds, 1.5) << "saved before 8 ticks had passed";
    ASSERT_TRUE(readJson(path, root));
    EXPECT_EQ(root["User3"]["Defined"], true);
    EXPECT_EQ(root["User3"]["UserShortCaption"], "Pitch");
    EXPECT_EQ(root["User3"]["UserLongCaption"], "Pitch angle");
    EXPECT_EQ(root["User3"]["Decimals"], 1);

    // The same frame again: nothing changed, nothing written.
    const ino_t second = inode(path);
    f.feed(130833, frame, 12);
    // 3.5 s is well beyond the 2 s a pending save would need. A passing run waits the whole time.
    EXPECT_FALSE(spin([&] { return inode(path) != second; }, 3500)) << "rewritten for an unchanged definition";
}
