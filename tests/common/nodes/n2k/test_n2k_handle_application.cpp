// A handle node deployed by the application's own start-up (database, codec
// and device registry made as in the unit) on a test bus hub, with a peer
// device that is a stack of this test: the peer is named on can0 only.

#include "Application.h"
#include "ApplicationServices.h"
#include "Configuration.h"
#include "N2kCodecService.h"
#include "N2kDatabaseService.h"
#include "N2kXmlCodec.h"
#include "N2kXmlParser.h"
#include "libn2kstack/can_drivers/testbus_hub.h"
#include "libn2kstack/nmea2000.h"
#include "tests/libn2kstack/n2k_test_bus.h"
#include "support/FakeSysfs.h"
#include "support/StderrCapture.h"
#include "utils/JsonInput.h"
#include "corvane_test_paths.h"
#include "support/TestSupport.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

// Starts a whole application from a temporary root and lets its handle node meet a second
// libn2kstack instance on one hub. The environment, the paths and the two service installs come
// before Application::create and start. The test then waits until both the codec's name lookup and
// the device file on disk describe address 30, and checks that the name leads back to that address
// on can0 alone.
TEST(N2kHandleApplication, APeerOnTheBusIsNamedOnItsBusOnly)
{
    // QCoreApplication keeps references to argc and argv, so these locals are declared before it
    // and outlive it.
    int argc = 1;
    char arg0[] = "corvane";
    char* argv[] = {arg0, nullptr};
    QCoreApplication qt(argc, argv);
    testsupport::FakeSysfs fs;
    const std::string dir = fs.dir().path();
    const std::string root = dir + "/root";
    std::filesystem::create_directories(root + "/conf");
    std::filesystem::create_directories(root + "/resources");
    std::filesystem::create_symlink(std::string(CORVANE_SOURCE_DIR) + "/resources/N2KdatabaseSorted.xml",
                                    root + "/resources/N2KdatabaseSorted.xml");
    fs.dir().write("root/conf/corvane.json", R"([{"id":"h","type":"net2000_handle","name":"n2k","can_port":"can0",
        "baudrate":"250000","unique_number":"1001","manuf_code":"2046","function_class":"25130",
        "industry_group":"4","self_conf_address":true,"source_address":"10","model_id":"Corvane","wires":[]}])");
    fs.dir().write("root/conf/corvane.conf", "{}");
    setenv("CORVANE_ROOT", root.c_str(), 1);
    setenv("CORVANE_N2K_CAN", "testbus", 1);
    setenv("CORVANE_N2K_TESTBUS_DIR", dir.c_str(), 1);
    // An inherited DISABLE_CAN0 of 1 would refuse the handle node before any traffic.
    unsetenv("DISABLE_CAN0");
    unsetenv("HARDWARE_JSON");
    // The hub is up before either stack starts, with its socket in the directory that
    // CORVANE_N2K_TESTBUS_DIR names.
    TestBusHub hub(dir + "/can0.sock", "can0");
    ASSERT_TRUE(hub.start());

    testsupport::StderrCapture capture;
    Configuration::setConfDir(root + "/conf");
    Application::setConfFileName("corvane.conf");
    Application::setNodePath(root + "/conf/corvane.json");
    Application::setEnd(false);
    ApplicationServices::set({});
    N2kCodecService::install();
    N2kDatabaseService::install();
    Application::create("corvane");
    Application::start();
    ASSERT_EQ(Application::getStatus(), Application::RUNNING) << "frames " << hub.framesRouted() << " members " << hub.memberCount();
    N2kXmlCodec* codec = Application::getN2kCodec();
    ASSERT_NE(codec, nullptr);

    // The peer: another NAME and product at address 30.
    const N2KProfile profile = n2ktest::profile(2002, 30);
    nmea2000_handle peer = 0;
    ASSERT_EQ(nmea2000_init(&peer, "can0", &profile), 0);
    n2kMessageDef* defs = nullptr;
    uint32_t count = 0;
    // The peer is given the application's own parsed message definitions, so both ends of the bus
    // work from one table.
    ASSERT_TRUE(Application::getN2kParser()->getParsedMsgs(&defs, &count));
    nmea2000_set_usedMessagesDef(peer, defs);
    nmea2000_set_modelId(peer, "PeerModel");
    nmea2000_set_manufacturerModelSerialCode(peer, "PEER-1");
    // Atomic because this thread writes it while the pool thread reads it; a plain bool would be a
    // data race.
    std::atomic<bool> done{false};
    std::thread pool([&] {
        while (!done)
            nmea2000_pool(peer);
    });

    QString name;
    Json::Value file;
    const std::string path = root + "/conf/.can0/devicesInformation.json";
    // No Qt event loop runs here, so each try handles pending events itself, for at most 50 ms. A
    // missing or half-written file fails the open or the parse and is read again on the next try.
    // The name and the file are kept outside the lambda so that a timeout can print them.
    const bool seen = testsupport::waitFor([&] {
        qt.processEvents(QEventLoop::AllEvents, 50);
        name = codec->getNameByN2kAdd(30, QStringLiteral("can0"));
        std::ifstream in(path);
        std::string errors;
        return name.contains(QStringLiteral("PeerModel")) && in && JsonInput::parse(in, file, errors) &&
               file["30"]["ModelID"] == "PeerModel";
    }, 30000);
    EXPECT_TRUE(seen) << name.toStdString() << "\n" << file.toStyledString() << "frames " << hub.framesRouted() << " members " << hub.memberCount();
    EXPECT_EQ(file["30"].size(), 23u);
    EXPECT_EQ(codec->getN2kAddByName(name, QStringLiteral("can0")), 30);
    // 254 is the null address of J1939: the name known on can0 finds no device on can1.
    EXPECT_EQ(codec->getN2kAddByName(name, QStringLiteral("can1")), 254);

    // The pool thread uses locals by reference, so it is joined before they go out of scope.
    done = true;
    pool.join();
    Application::stop();
    Application::destroy();
    ApplicationServices::set({});
    hub.stop();
}
