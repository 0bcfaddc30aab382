// "canbus in" and "canbus out" deployed on test bus hubs standing for can0
// and can1, with raw hub members and an NMEA 2000 stack as peers.

#include "CanTestEnv.h"
#include "canboat_decoder.h"
#include "n2k_test_bus.h"
#include "nodes/can/CanInterface.h"
#include "nodes/can/NodeSocketCAN.h"
#include "tests/common/support/OracleSkip.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <ctime>

using namespace cantest;
using deploytest::node;
using n2ktest::RawMember;
using testsupport::waitFor;

namespace {

NodeSocketCAN* raw(const std::string& id)
{
    return dynamic_cast<NodeSocketCAN*>(NodeBase::getNodeBaseByID(id));
}

// Compares the whole struct: identifier with its flags, length, padding and unused data bytes.
// Both frames must have been zeroed before filling, as frame() and the capture node do.
bool sameFrame(const can_frame& a, const can_frame& b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

// CPU time of all threads of the process together. Sleeping adds nothing to it, so a difference
// over a sleep shows whether some thread is spinning.
double cpuSeconds()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

} // namespace

// Two inputs share one port and hear the same frames, and differ only in "addts". One run thus
// shows both that the time is added on request and that it stays away otherwise.
TEST_F(CanBusTest, InSendsEachFrameOfTheBusAsCanWithItsReceptionTimeWhenAsked)
{
    TestBusHub& bus = hub();
    ASSERT_TRUE(deployAndStart({port("p", "can0", "250000"), canIn("ts", "p", "c1", R"(,"addts":true)"),
                                canIn("plain", "p", "c2"), capture("c1"), capture("c2")}));
    // One member for each "canbus in". Sending earlier could lose frames for an input that has not
    // joined yet.
    ASSERT_TRUE(bus.waitMembers(2, 20000));
    EXPECT_EQ(raw("ts")->getThread()->getName(), "SockCAN-can0_IN");

    RawMember peer(hubPath("can0"));
    // A standard frame, an extended one, a remote request and one without data: flags and length
    // must survive, not just the payload.
    const std::vector<can_frame> sent = {frame(0x123, {1, 2, 3}), frame(0x18EEFF20 | CAN_EFF_FLAG, {0xAA}),
                                         frame(0x7FF | CAN_RTR_FLAG, {}), frame(0x050, {})};
    timespec before;
    // Taken before the first send and from the monotonic clock, to be compared with the reception
    // times below.
    Utils::now_monotonic(&before);
    for (const can_frame& f : sent)
        ASSERT_TRUE(peer.send(f));
    ASSERT_TRUE(captured("c1")->waitCount(sent.size()));
    ASSERT_TRUE(captured("c2")->waitCount(sent.size()));

    std::vector<Got> ts = captured("c1")->got(), plain = captured("c2")->got();
    // Index i can be used on both lists because each wait above returned with at least sent.size()
    // entries. It also checks that the order on the bus is kept.
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_TRUE(sameFrame(ts[i].cf, sent[i])) << text(ts[i].cf);
        EXPECT_TRUE(sameFrame(plain[i].cf, sent[i])) << text(plain[i].cf);
        ASSERT_TRUE(ts[i].hasTs);
        EXPECT_FALSE(Utils::isOlder(&before, &ts[i].ts)) << "stamped when read";
        // "can" and "KLV_TS", with nothing else beside them.
        EXPECT_EQ(ts[i].values, 2u);
        EXPECT_FALSE(plain[i].hasTs);
        EXPECT_EQ(plain[i].values, 1u) << "\"can\" only";
    }
    EXPECT_EQ(node("ts")->getState(), NodeBase::OPERATIONAL);
}

// Every row is an input with its own capture node, all on the same port, so each of the six frames
// meets every filter in a single run. "canid" is hexadecimal text, in either case: "123" stands
// for 0x123. `passed` lists the frames in sending order.
TEST_F(CanBusTest, InFiltersOnTheTwentyNineBitIdentifier)
{
    TestBusHub& bus = hub();
    struct Case {
        const char* id;
        const char* settings;
        std::vector<std::string> passed;
    };
    const Case cases[] = {
        {"all", "", {"123#01", "00000123#02", "18EEFF20#03", "124#04", "18EEFF21#05", "000#06"}},
        {"one", R"(,"filterheader":true,"canid":"18EEFF20")", {"18EEFF20#03"}},
        // Standard and extended frames with the same bits are the same identifier here.
        {"both", R"(,"filterheader":true,"canid":"123")", {"123#01", "00000123#02"}},
        {"list", R"(,"filterheader":true,"frames":[{"canid":"18EEFF20"},{"canid":"124"}])",
         {"18EEFF20#03", "124#04"}},
        {"listone", R"(,"filterheader":true,"frames":[{"canid":"18eeff21"}])", {"18EEFF21#05"}},
        {"emptylist", R"(,"filterheader":true,"frames":[])", {}},
        // Nothing configured: nothing passes, identifier 0 included.
        {"nothing", R"(,"filterheader":true)", {}},
        {"off", R"(,"filterheader":false,"canid":"123")",
         {"123#01", "00000123#02", "18EEFF20#03", "124#04", "18EEFF21#05", "000#06"}},
    };
    std::vector<std::string> objects = {port("p", "can0", "250000")};
    for (const Case& c : cases) {
        objects.push_back(canIn(c.id, "p", std::string("c_") + c.id, c.settings));
        objects.push_back(capture(std::string("c_") + c.id));
    }
    ASSERT_TRUE(deployAndStart(objects));
    // All inputs must have joined before the first frame, or a late one would seem to have
    // filtered it out.
    ASSERT_TRUE(bus.waitMembers(std::size(cases), 20000));

    RawMember peer(hubPath("can0"));
    // The data byte numbers the frames from 1 to 6, so a failure shows exactly which one got
    // through or is missing.
    for (const char* t : {"123#01", "00000123#02", "18EEFF20#03", "124#04", "18EEFF21#05", "000#06"})
        ASSERT_TRUE(peer.send(canFrameFromString(t)));
    for (const Case& c : cases) {
        CanCaptureNode* cap = captured(std::string("c_") + c.id);
        // Rows that expect nothing have nothing to wait for; the quiescence check below covers
        // them.
        if (!c.passed.empty()) {
            ASSERT_TRUE(cap->waitCount(c.passed.size())) << c.id;
        }
    }
    // waitCount() is satisfied by the expected number and says nothing about surplus frames. The
    // full lists are compared only after the hub has come to rest.
    ASSERT_TRUE(waitFor([&] { return bus.quiescent(); }, 20000));
    for (const Case& c : cases) {
        EXPECT_EQ(captured(std::string("c_") + c.id)->texts(), c.passed) << c.id;
        // A filter that lets nothing pass is a valid setting, not an error.
        EXPECT_NE(node(c.id)->getState(), NodeBase::ERROR) << c.id;
    }
}

TEST_F(CanBusTest, BadIdentifierSettingsAreRefusedForGood)
{
    hub();
    std::string many = R"(,"filterheader":true,"frames":[)";
    // The numbers 1 to 256 are read as hexadecimal, 0x1 to 0x256: all valid and all different.
    // Only their count can be the reason for the refusal.
    for (int i = 1; i <= 256; ++i)
        many += std::string(i > 1 ? "," : "") + R"({"canid":")" + std::to_string(i) + "\"}";
    many += "]";
    // 20000000 is hexadecimal for 2^29, the first value that needs a 30th bit; 1FFFFFFF would
    // still fit. "number" is 0x123 written as a JSON number: the value is fine, but text is
    // required. In "inlist" one bad entry refuses the node even though the entry before it is
    // good.
    struct Case {
        const char* id;
        std::string settings;
        const char* reason;
    } cases[] = {
        {"zero", R"(,"filterheader":true,"canid":"0")", "Invalid CAN ID parameter (0, above 29 bits, or not a number)"},
        {"wide", R"(,"filterheader":true,"canid":"20000000")", "Invalid CAN ID parameter (0, above 29 bits, or not a number)"},
        {"word", R"(,"filterheader":true,"canid":"boat")", "Invalid CAN ID parameter (0, above 29 bits, or not a number)"},
        {"number", R"(,"filterheader":true,"canid":291)", "Invalid CAN ID parameter (0, above 29 bits, or not a number)"},
        {"inlist", R"(,"filterheader":true,"frames":[{"canid":"123"},{"canid":"-5"}])",
         "Invalid CAN ID parameter (0, above 29 bits, or not a number)"},
        {"many", many, "Too many CAN IDs defined"},
    };
    std::vector<std::string> objects = {port("p", "can0", "250000")};
    for (const Case& c : cases)
        objects.push_back(canIn(c.id, "p", "", c.settings));
    ASSERT_TRUE(deployAndStart(objects));
    for (const Case& c : cases) {
        Node* n = node(c.id);
        EXPECT_EQ(n->getState(), NodeBase::ERROR) << c.id;
        EXPECT_TRUE(n->isStatePermanent()) << c.id;
        EXPECT_EQ(n->getStateReason(), c.reason) << c.id;
        // Refused settings stop the node before a thread is made, so there is none to read or to
        // stop.
        EXPECT_EQ(raw(c.id)->getThread(), nullptr) << c.id;
    }
}

TEST_F(CanBusTest, OutWritesEveryKindOfFrameUnchanged)
{
    TestBusHub& bus = hub();
    ASSERT_TRUE(deployAndStart({feed("f", "o"), port("p", "can0", "250000"), canOut("o", "p")}));
    ASSERT_TRUE(bus.waitMembers(1, 20000));
    EXPECT_EQ(raw("o")->getThread()->getName(), "SockCAN-can0_OUT");
    // The node joins in its own thread; messages are held back until its socket is open.
    ASSERT_TRUE(waitFor([] { return raw("o")->getThread()->isOpen(); }, 20000));

    // Eight full bytes, an extended identifier small enough for 11 bits, an extended remote
    // request and an empty frame. The second would come out as a standard frame if the node judged
    // by the value instead of the flag.
    const std::vector<can_frame> frames = {frame(0x123, {1, 2, 3, 4, 5, 6, 7, 8}),
                                           frame(0x00000100 | CAN_EFF_FLAG, {9}),
                                           frame(0x18EEFF20 | CAN_EFF_FLAG | CAN_RTR_FLAG, {}),
                                           frame(0x050, {})};
    nodetest::RecordingNode* f = feeder("f");
    for (size_t i = 0; i < frames.size(); ++i) {
        // Whatever its name, the frame value is the one written.
        f->out().clear();
        f->out()["speed"] = 4.5f;
        f->out()["frame"] = frames[i];
        f->send(&f->out(), 0);
        // Waiting for the total so far finishes each frame before the output is refilled, and
        // names the culprit if one is lost.
        ASSERT_TRUE(bus.waitFrames(i + 1, 20000)) << text(frames[i]);
    }
    std::vector<can_frame> routed = bus.frames();
    ASSERT_EQ(routed.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_TRUE(sameFrame(routed[i], frames[i])) << text(routed[i]) << " sent as " << text(frames[i]);
    EXPECT_EQ(node("o")->getState(), NodeBase::OPERATIONAL);

    // No frame value: an error for this message, and the next one writes again.
    f->out().clear();
    f->out()["speed"] = 4.5f;
    f->send(&f->out(), 0);
    ASSERT_TRUE(waitFor([] { return node("o")->getState() == NodeBase::ERROR; }, 20000));
    EXPECT_EQ(node("o")->getStateReason(), "No CanFrame variable on input");
    // Not permanent: the next message with a frame has to be able to clear it.
    EXPECT_FALSE(node("o")->isStatePermanent());
    // "speed" is still in the output, so the message again mixes a frame with another value.
    f->out()["frame"] = frames[0];
    f->send(&f->out(), 0);
    ASSERT_TRUE(bus.waitFrames(frames.size() + 1, 20000));
    // The hub can see the frame before the node has updated its state, hence the wait instead of a
    // direct check.
    ASSERT_TRUE(waitFor([] { return node("o")->getState() == NodeBase::OPERATIONAL; }, 20000));
}

// can1 serves as the control: the same message takes the same path there and must arrive. Without
// it, silence on can0 could simply mean that nothing had been sent yet.
TEST_F(CanBusTest, OutWritesNothingToADisabledInterface)
{
    setenv("DISABLE_CAN0", "1", 1);
    TestBusHub& can0 = hub("can0");
    TestBusHub& can1 = hub("can1");
    ASSERT_TRUE(deployAndStart({feed("f", "o0"), feed("g", "o1"), port("p0", "can0", "250000"),
                                port("p1", "can1", "250000"), canOut("o0", "p0"), canOut("o1", "p1")}));
    ASSERT_TRUE(can0.waitMembers(1, 20000));
    // Disabling does not keep the node off the bus: both outputs join their hub and open, and only
    // the writing is left out.
    ASSERT_TRUE(can1.waitMembers(1, 20000));
    ASSERT_TRUE(waitFor([] { return raw("o0")->getThread()->isOpen() && raw("o1")->getThread()->isOpen(); }, 20000));
    // Kept because a dropped message must count neither as success nor as error: the state has to
    // stay as it was.
    NodeBase::NodeState before = node("o0")->getState();

    for (const char* id : {"f", "g"}) {
        feeder(id)->out()["can"] = frame(0x123, {1});
        feeder(id)->send(&feeder(id)->out(), 0);
    }
    // can1 is not disabled: once its frame is through, can0's message was handled too.
    ASSERT_TRUE(can1.waitFrames(1, 20000));
    ASSERT_TRUE(waitFor([] { return node("o1")->getState() == NodeBase::OPERATIONAL; }, 20000));
    // An empty queue shows that o0 has taken its message, so a missing frame is not just a late
    // one.
    ASSERT_TRUE(waitFor([] { return node("o0")->getInputThread()->pending() == 0; }, 20000));
    // Expected to run into its timeout, which is kept short because this is the normal outcome.
    EXPECT_FALSE(can0.waitFrames(1, 300));
    EXPECT_EQ(node("o0")->getState(), before);
    // The environment belongs to the process; left set, it would silence can0 for later tests.
    unsetenv("DISABLE_CAN0");
}

TEST_F(CanBusTest, PortProblemsLeaveTheNodeWithoutThread)
{
    hub("can0");
    // "off" lies on a disabled page (placed before it, it is made and counts as disabled).
    ASSERT_TRUE(deployAndStart({canIn("off", "p", "", R"(,"z":"page")"), port("p", "can0", "250000"),
                                R"({"id":"page","type":"tab","label":"Off","disabled":true})",
                                port("clash", "can0", "500000"),
                                port("absent", "can3", "250000"), canIn("nowhere", "nope", ""),
                                canIn("conflict", "clash", ""), canOut("failed", "absent"),
                                canIn("notaport", "p2", ""),
                                R"({"id":"p2","type":"can-capture","name":"p2","wires":[]})"}));
    // "nowhere" names a node that does not exist and "notaport" one of another type; neither
    // yields a configuration, and the error is not permanent. "conflict" and "failed" do find a
    // port, but one that was refused for good, and take over that permanence. "clash" is refused
    // because "p" has already set can0 to 250000.
    struct Case {
        const char* id;
        const char* reason;
        bool permanent;
    } cases[] = {
        {"nowhere", "Failed to get can port config", false},
        {"notaport", "Failed to get can port config", false},
        {"conflict", "Conflicting can port config detected", true},
        {"failed", "Failed to init can port", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(node(c.id)->getState(), NodeBase::ERROR) << c.id;
        EXPECT_EQ(node(c.id)->getStateReason(), c.reason) << c.id;
        EXPECT_EQ(node(c.id)->isStatePermanent(), c.permanent) << c.id;
        EXPECT_EQ(raw(c.id)->getThread(), nullptr) << c.id;
    }
    EXPECT_TRUE(logged("Failed to get can port config nope"));
    // A node on a disabled page gets no thread either, even though its port is valid.
    EXPECT_EQ(raw("off")->getThread(), nullptr);
    // Stopping and deleting nodes without a thread is quiet and quick.
    finish();
}

TEST_F(CanBusTest, MissingHubIsAMissingInterface)
{
    TestBusHub& bus = hub("can0");
    // The port finds its interface, which is gone when the node opens it.
    ASSERT_TRUE(deploy(topology({port("p", "can0", "250000"), canIn("in", "p", "")})));
    // deploy() and start() are called separately so that the hub can vanish in between: the port
    // is configured during the first, the node opens its socket after the second.
    bus.stop();
    Deployer::getInstance()->start();
    ASSERT_TRUE(waitFor([] { return node("in")->getState() == NodeBase::ERROR; }, 20000));
    EXPECT_EQ(node("in")->getStateReason(), "Unable to find CAN interface index");
    // In contrast to a port with bad settings, a vanished interface does not condemn the node for
    // good.
    EXPECT_FALSE(node("in")->isStatePermanent());
}

TEST_F(CanBusTest, HubGoneUnderReceptionIsAnErrorWithoutSpinAndStopsPromptly)
{
    TestBusHub& bus = hub("can0");
    ASSERT_TRUE(deployAndStart({port("p", "can0", "250000"), canIn("in", "p", "c"), capture("c")}));
    ASSERT_TRUE(bus.waitMembers(1, 20000));
    RawMember peer(hubPath("can0"));
    ASSERT_TRUE(peer.send(frame(0x123, {1})));
    // One frame has to get through first, so that the error below comes from a working connection
    // breaking and not from a failed opening.
    ASSERT_TRUE(captured("c")->waitCount(1));

    bus.stop();
    ASSERT_TRUE(waitFor([] { return node("in")->getState() == NodeBase::ERROR; }, 20000));
    // rfind() with position 0 tests for a prefix; the system's error text after it is left open.
    EXPECT_EQ(node("in")->getStateReason().rfind("socketcan read error:", 0), 0u) << node("in")->getStateReason();
    // A spinning reader would burn the whole half second.
    double cpu = cpuSeconds();
    usleep(500000);
    // Half of the 0.5 seconds slept: a spinning thread would use about 0.5, a waiting one next to
    // nothing, which leaves room on a busy machine.
    EXPECT_LT(cpuSeconds() - cpu, 0.25);

    timespec t0, t1;
    Utils::now_monotonic(&t0);
    Deployer::getInstance()->stop();
    Utils::now_monotonic(&t1);
    // Microseconds, so one second. A reader that is in error must still notice the request to
    // stop.
    EXPECT_LT(Utils::usecDiff(&t1, &t0), 1000000u);
}

// The real SocketCAN path, on a machine without CAN: the failures are
// reported, and an interface that is not CAN is never brought down.
TEST_F(CanBusTest, WithoutTheTestBusRealInterfacesAreUsed)
{
    // Must come before the deployment. SetUp() sets the variable again for the next test.
    unsetenv("CORVANE_N2K_CAN");
    // Starts at 0, not -1, so that the check below proves openSocket() itself reports the invalid
    // descriptor.
    int fd = 0, err = 0;
    EXPECT_NE(CanInterface::openSocket("can0", fd, err), CanInterface::OpenResult::OK);
    EXPECT_EQ(fd, -1);

    ASSERT_TRUE(deployAndStart({port("p", "can0", "250000"), port("lo", "lo", "250000"), canIn("in", "p", "")}));
    EXPECT_EQ(node("p")->getState(), NodeBase::ERROR);
    EXPECT_EQ(node("p")->getStateReason().rfind("unable to stop can0:", 0), 0u) << node("p")->getStateReason();
    EXPECT_EQ(node("lo")->getStateReason(), "unable to stop lo:not a CAN interface\n");
    // The input repeats the failure of its port in general terms; the details stay with the port.
    EXPECT_EQ(node("in")->getStateReason(), "Failed to init can port");

    // Any socket will do here: it only gives ioctl() a way to ask for the interface flags.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq req{};
    // With the struct zeroed and one byte held back, the name is always terminated.
    strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    ASSERT_EQ(ioctl(s, SIOCGIFFLAGS, &req), 0);
    // Stopping a CAN interface means taking it down. The loopback must still be up after its
    // refusal.
    EXPECT_TRUE(req.ifr_flags & IFF_UP);
    close(s);
}

// An NMEA 2000 device on the bus: its address claim arrives as a raw frame.
TEST_F(CanBusTest, InHearsTheAddressClaimOfAnNmea2000Device)
{
    n2ktest::setUpEnvironment(true);
    hub("can0");
    ASSERT_TRUE(deployAndStart({port("p", "can0", "250000"), canIn("in", "p", "c"), capture("c")}));
    // The input has to be on the bus before the device exists, since the claim goes out as the
    // device starts.
    ASSERT_TRUE(m_hubs[0]->waitMembers(1, 20000));
    n2ktest::Table table = n2ktest::Table::standard();
    // 35 is the source address expected back in the claim.
    N2KProfile profile = n2ktest::profile(1001, 35);
    nmea2000_handle h = 0;
    ASSERT_EQ(nmea2000_init(&h, ("testbus:" + hubPath("can0")).c_str(), &profile), 0);
    nmea2000_set_usedMessagesDef(h, table.finish());
    // PGN 60928 is the address claim, and the lowest byte of the identifier is the sender's
    // address.
    auto claimed = [] {
        for (const Got& g : captured("c")->got())
            if (n2ktest::pgnOf(g.cf) == 60928 && (g.cf.can_id & 0xFF) == 35)
                return true;
        return false;
    };
    // The stack is driven from the polling condition: every round steps its timer by hand and
    // pools it once, then looks for the claim.
    ASSERT_TRUE(waitFor([&] {
        timer_manual_step(1);
        nmea2000_pool(h);
        return claimed();
    }, 10000));
    for (const Got& g : captured("c")->got()) {
        if (n2ktest::pgnOf(g.cf) != 60928)
            continue;
        EXPECT_TRUE(g.cf.can_id & CAN_EFF_FLAG);
        // Built from the received length, so a claim that is too short fails the comparison as
        // well.
        std::vector<uint8_t> name(g.cf.data, g.cf.data + g.cf.can_dlc);
        EXPECT_EQ(name, n2ktest::nameBytes(profile));
        break;
    }
}

// NMEA 2000 frames written by "canbus out" decode with the public decoder.
TEST_F(CanBusTest, Nmea2000FramesWrittenByOutDecodeWithCanboat)
{
    if (!canboat::decoderAvailable())
        SKIP_WITHOUT_ORACLE("canboat decoder not installed (run scripts/setup.sh: npm install in tools/npm)");
    TestBusHub& bus = hub("can0");
    ASSERT_TRUE(deployAndStart({feed("f", "o"), port("p", "can0", "250000"), canOut("o", "p")}));
    // The thread pointer is tested first, because isOpen() may only be called once there is a
    // thread.
    ASSERT_TRUE(waitFor([] { return raw("o")->getThread() && raw("o")->getThread()->isOpen(); }, 20000));
    // Heading 1.5708 rad magnetic from source 42, then rudder angle 0.1 rad.
    const char* texts[] = {"09F11242#07 5C 3D FF 7F FF 7F FD", "09F10D42#00 FF FF 7F E8 03 FF FF"};
    // Little-endian values in steps of 0.0001 rad: 5C 3D is 0x3D5C = 15708, so 1.5708; E8 03 is
    // 0x03E8 = 1000, so 0.1. The PGN sits above the lowest identifier byte: 09F11242 holds 0x1F112
    // = 127250, and 09F10D42 holds 0x1F10D = 127245.
    nodetest::RecordingNode* f = feeder("f");
    for (const char* t : texts) {
        f->out()["can"] = canFrameFromString(t);
        f->send(&f->out(), 0);
    }
    ASSERT_TRUE(bus.waitFrames(2, 20000));
    // Nodes and hub are shut down before the hub's log is decoded, so nothing is still being
    // written to it.
    finish();
    bus.stop();

    std::vector<Json::Value> msgs = canboat::decode(logPath("can0"));
    // Exactly the two frames sent; on failure the raw log is printed.
    ASSERT_EQ(msgs.size(), 2u) << m_dir.read("can0.log");
    EXPECT_EQ(msgs[0]["pgn"].asInt(), 127250);
    // The address is hexadecimal in the identifier: 0x42 is 66 in decimal.
    EXPECT_EQ(msgs[0]["src"].asInt(), 0x42);
    EXPECT_EQ(msgs[0]["fields"]["sid"].asInt(), 7);
    // The tolerance is one step of the field's resolution.
    EXPECT_NEAR(msgs[0]["fields"]["heading"].asDouble(), 1.5708, 1e-4);
    EXPECT_EQ(msgs[0]["fields"]["reference"].asString(), "Magnetic");
    EXPECT_EQ(msgs[1]["pgn"].asInt(), 127245);
    EXPECT_NEAR(msgs[1]["fields"]["position"].asDouble(), 0.1, 1e-4);
}
