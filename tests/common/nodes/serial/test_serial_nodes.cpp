// "serial-port", "serial in", "serial out" and "nmea0183_decoder" nodes in a
// small graph, on a real pseudo-terminal pair.

#include "SocatPty.h"
#include "nodes/NodeTestEnv.h"

#include "nodes/NodeFactory.h"
#include "nodes/UcDataValue.h"
#include "nodes/UcDataValueHolder.h"
#include "nodes/nmea0183/NodeNMEA0183.h"
#include "nodes/system/NodeSystem.h"
#include "nodes/serial/NodeSerial.h"
#include "nodes/serial/NodeSerialPort.h"
#include "nmea0183_parser/nmea.h"

#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#include "corvane_test_paths.h"

using namespace nodetest;

namespace {

// Runs serial port, serial in, serial out and decoder nodes in small graphs whose device is one
// end of a pseudo-terminal pair. Each graph is built from JSON text, with wire() giving one
// connection to input 0 of a node. Bytes written at the other end travel through the port and
// serial in nodes, and where wired through the decoder, to a CopyingNode; messages sent to a
// serial out node are read back from that end. The threads work on their own time, so tests poll
// with eventually() before they look at copies or states. Settings that are refused are checked by
// state, reason text and a descriptor of -1.
std::string wire(const std::string& id) { return R"({"node":")" + id + R"(","targetPort":0})"; }

// The text in extra goes in after the fixed keys, so it must begin with a comma. A key given again
// there replaces the earlier one when parsed: ,"baudrate":"230400" makes a port that asks for
// 230400, not 115200.
std::string portJson(const std::string& id, const std::string& name, const std::string& device,
                     const std::string& extra = "")
{
    return R"({"id":")" + id + R"(","type":"serial-port","name":"port)" + id + R"(","serialport":")" + name +
           R"(","device":")" + device +
           R"(","baudrate":"115200","databits":"8","stopbits":"1","parity":"None","flowcontrol":"None")" + extra + "}";
}

// The size comes from the value and not from a terminating zero, so zero bytes would be kept. The
// result is a copy and may outlive the message, as when it is called on an element of the
// temporary vector from take().
std::string opaqueText(const NodeData& d, const char* name)
{
    const NodeDataValue& v = d.get(name);
    return std::string(v.opaqueData(), v.opaqueSize());
}

// Keeps a copy of every message it receives.
class CopyingNode : public Node
{
public:
    explicit CopyingNode(const Json::Value& v) : Node(v) {}
    // Copies the whole message instead of keeping the pointer, so the test can look at it after
    // this call has returned and the sender has reused its message. The lock keeps the append
    // apart from count() and take() on the test's thread.
    void onInput(const NodeData* msg, uint8_t, uint8_t) override
    {
        std::lock_guard<std::mutex> l(m_mutex);
        m_copies.emplace_back(new NodeData(*msg));
    }
    // Meant to be polled: it takes the lock for one look only, so messages can still come in
    // between two calls.
    size_t count()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_copies.size();
    }
    // Hands the copies over to the caller and leaves the list empty, so count() starts again from
    // 0. Tests that wait for a second message rely on this. The vector is moved out while the lock
    // is still held.
    std::vector<std::unique_ptr<NodeData>> take()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return std::move(m_copies);
    }

private:
    // Guards m_copies, which is filled by onInput() while the test thread polls it.
    std::mutex m_mutex;
    std::vector<std::unique_ptr<NodeData>> m_copies;
};

class SerialNodeTest : public NodeTest
{
protected:
    // The environment belongs to the whole process, so values set by one test, such as VM or
    // revision 16, would last into the next. Each test therefore starts again from real hardware
    // with no revision.
    void SetUp() override
    {
        NodeTest::SetUp();
        setenv("HARDWARE_TYPE", "REAL", 1);
        unsetenv("HARDWARE_REV");
    }
};

} // namespace

// Two serial in nodes share one port, and only the first asks for time stamps. Both must get the
// same bytes, and only the first the KLV_TS value.
TEST_F(SerialNodeTest, SerialInSendsChunksWithFirstByteTimeToEveryReceiverInOrder)
{
    SocatPty pty;
    auto* port = makeAs<NodeSerialPort>(portJson("p", "COM1", pty.deviceA()));
    ASSERT_GE(port->getFD(), 0) << port->getStateReason();
    auto* timed = makeAs<CopyingNode>(R"({"id":"rt","type":"t","name":"RT"})");
    auto* plain = makeAs<CopyingNode>(R"({"id":"rp","type":"t","name":"RP"})");
    makeAs<NodeSerial>(R"({"id":"i1","type":"serial in","name":"IN1","port":"p","addts":true,"wires":[[)" +
                       wire("rt") + "]]}");
    makeAs<NodeSerial>(R"({"id":"i2","type":"serial in","name":"IN2","port":"p","wires":[[)" + wire("rp") + "]]}");
    deploy();

    // Taken before the end is opened and written, so it is a lower bound for the time stamp
    // checked below.
    timespec before;
    Utils::now_monotonic(&before);
    int b = pty.openB();
    ASSERT_GE(b, 0);
    // The 17 counts the 15 visible characters and the two of the line end.
    ASSERT_TRUE(Utils::writeAll(b, "$IIHDT,1.0,T*00\r\n", 17));
    ASSERT_TRUE(eventually([&] { return timed->count() >= 1 && plain->count() >= 1; }));
    auto t = timed->take();
    auto p = plain->take();
    // Only the first five characters are compared, since the wait ends at the first chunk and that
    // chunk need not hold the whole sentence.
    EXPECT_EQ(opaqueText(*t[0], "data").substr(0, 5), "$IIHD");
    ASSERT_TRUE(t[0]->has("KLV_TS"));
    timespec ts = t[0]->get("KLV_TS").asTimeStamp();
    // Dated to its first byte: after the test began writing, before now.
    timespec now;
    Utils::now_monotonic(&now);
    EXPECT_FALSE(Utils::isOlder(&ts, &now));
    // The 5000 µs allow for dating by calculation: the first byte's time is counted back from the
    // arrival by the character time, but a pseudo-terminal delivers at once. Here 17 characters of
    // 10 bits at 115200 baud are about 1.5 ms, so the stamp can fall slightly before the write.
    EXPECT_GE(Utils::timespec2usec(&ts) + 5000, Utils::timespec2usec(&before));
    EXPECT_FALSE(p[0]->has("KLV_TS"));
    EXPECT_EQ(opaqueText(*p[0], "data"), opaqueText(*t[0], "data"));
    close(b);
}

// Sends messages from a plain node to a serial out node and reads at the other end what reached
// the device.
TEST_F(SerialNodeTest, SerialOutWritesOpaqueAndStringValuesToTheDevice)
{
    SocatPty pty;
    auto* port = makeAs<NodeSerialPort>(portJson("p", "COM2", pty.deviceA()));
    ASSERT_GE(port->getFD(), 0) << port->getStateReason();
    auto* src = make(R"({"id":"src","type":"t","name":"SRC","wires":[[)" + wire("o") + "]]}");
    auto* out = makeAs<NodeSerial>(R"({"id":"o","type":"serial out","name":"OUT","port":"p"})");
    deploy();
    // Without O_NONBLOCK the read loops below would block once the terminal is empty, and
    // eventually() could not reach its time limit.
    int b = pty.openB(O_NONBLOCK);
    ASSERT_GE(b, 0);

    NodeData& msg = src->out();
    msg["speed"] = 3.5f; // not bytes: skipped
    msg["raw"].setOpaque("$RAW*00\r\n", 9);
    src->send(&msg, 0);
    std::string got;
    char buf[256];
    // Each try drains what is there and adds it to got, since the bytes may come in several
    // pieces. Equality, not just length, shows that nothing was written for the float.
    ASSERT_TRUE(eventually([&] {
        ssize_t n;
        while ((n = read(b, buf, sizeof(buf))) > 0)
            got.append(buf, size_t(n));
        return got == "$RAW*00\r\n";
    }));
    EXPECT_TRUE(eventually([&] { return out->getState() == NodeBase::OPERATIONAL; }));

    // A full chunk and a text: each value goes whole, as one write.
    std::string blob(2048, 'x');
    NodeData& msg2 = src->out();
    // Removes the values of the first message, which would otherwise be sent along with the new
    // ones.
    msg2.clear();
    msg2["blob"].setOpaque(blob.data(), uint16_t(blob.size()));
    msg2["text"] = std::string("$TXT\r\n");
    src->send(&msg2, 0);
    got.clear();
    ASSERT_TRUE(eventually([&] {
        ssize_t n;
        while ((n = read(b, buf, sizeof(buf))) > 0)
            got.append(buf, size_t(n));
        // The 6 is the length of the text with its line end, so the wait is for 2054 bytes in all.
        return got.size() >= blob.size() + 6;
    }));
    // The order of the two values within a message is left open, but neither may be split by the
    // other.
    EXPECT_TRUE(got == blob + "$TXT\r\n" || got == "$TXT\r\n" + blob);
    close(b);
}

// All nodes are made before deploy(), good and bad ones together, so one bad port must not disturb
// the good one.
TEST_F(SerialNodeTest, SettingsAndPortErrorsLeaveDefinedStates)
{
    SocatPty pty;
    auto* good = makeAs<NodeSerialPort>(portJson("p", "COM1", pty.deviceA()));
    // The conflict is over the name COM1: the device path differs from the first port's. The twin
    // therefore never opens end B.
    auto* twin = makeAs<NodeSerialPort>(portJson("p2", "COM1", pty.deviceB()));
    auto* badRate = makeAs<NodeSerialPort>(portJson("p3", "COM3", pty.deviceB(), R"(,"baudrate":"230400")"));
    auto* modbus = makeAs<NodeSerialPort>(portJson("p4", "COM4", pty.deviceB(), R"(,"modbus":true)"));
    // Exists in the graph under the id that i1 names, but is of another kind; i2 names an id that
    // does not exist. Both must end with the same reason.
    make(R"({"id":"notaport","type":"t","name":"NOTAPORT"})");
    auto* wrongKind = makeAs<NodeSerial>(R"({"id":"i1","type":"serial in","name":"I1","port":"notaport"})");
    auto* missing = makeAs<NodeSerial>(R"({"id":"i2","type":"serial in","name":"I2","port":"nothing"})");
    // Its port is found but was refused for its rate, which gives a different reason from a port
    // that is not found.
    auto* closed = makeAs<NodeSerial>(R"({"id":"i3","type":"serial out","name":"I3","port":"p3"})");
    auto* onModbus = makeAs<NodeSerial>(R"({"id":"i4","type":"serial in","name":"I4","port":"p4"})");
    deploy();

    EXPECT_GE(good->getFD(), 0);
    EXPECT_EQ(twin->getStateReason(), "Conflicting serial port config detected");
    EXPECT_EQ(twin->getFD(), -1);
    // Index 0 stands for COM1. The twin that came later under the same name must not have replaced
    // the first port.
    EXPECT_EQ(NodeSerialPort::getInstance(0), good);
    EXPECT_EQ(badRate->getState(), NodeBase::ERROR);
    EXPECT_EQ(badRate->getStateReason(), "Invalid baudrate: 230400\n");
    EXPECT_EQ(badRate->getFD(), -1);
    // A port set to modbus is left unopened here and has no queue, so the serial in node on it
    // reports an opening error as well.
    EXPECT_EQ(modbus->getFD(), -1);
    EXPECT_EQ(modbus->getQueue(), nullptr);
    // A node that is not a serial port is never used as one.
    EXPECT_EQ(wrongKind->getStateReason(), "Failed to get serial port config");
    EXPECT_TRUE(wrongKind->isStatePermanent());
    EXPECT_EQ(wrongKind->getPort(), nullptr);
    EXPECT_EQ(missing->getStateReason(), "Failed to get serial port config");
    EXPECT_EQ(closed->getStateReason(), "Error opening serial port");
    EXPECT_EQ(onModbus->getStateReason(), "Error opening serial port");
}

// The checks follow directly after the nodes are made, without deploy(): the hardware decision is
// taken by then.
TEST_F(SerialNodeTest, OnlyRealHardwareOpensDevices)
{
    // Must come before the nodes are made, as it overrides what SetUp() has set.
    setenv("HARDWARE_TYPE", "VM", 1);
    SocatPty pty;
    auto* port = makeAs<NodeSerialPort>(portJson("p", "COM1", pty.deviceA()));
    auto* in = makeAs<NodeSerial>(R"({"id":"i","type":"serial in","name":"I","port":"p"})");
    EXPECT_EQ(port->getStateReason(), "Can only run on real hardware");
    EXPECT_EQ(port->getFD(), -1);
    EXPECT_EQ(in->getStateReason(), "Can only run on real hardware");
    setenv("HARDWARE_TYPE", "REAL", 1);
    setenv("HARDWARE_REV", "16", 1);
    // With revision 16, a port of model version 8 opens and one of 32 is refused. End A is free
    // for it, because the port made under VM never opened it.
    auto* v1 = makeAs<NodeSerialPort>(portJson("p2", "COM2", pty.deviceA(), R"(,"model_version":"8")"));
    auto* v2 = makeAs<NodeSerialPort>(portJson("p3", "COM3", pty.deviceB(), R"(,"model_version":"32")"));
    EXPECT_GE(v1->getFD(), 0) << v1->getStateReason();
    EXPECT_EQ(v2->getStateReason(), "Hardware revision mismatch, please replace this box");
}

// Follows bytes the whole way: port, serial in, decoder, then one receiver for each sentence type.
TEST_F(SerialNodeTest, BytesAtThePortBecomeDecodedValuesOnTheListedOutputs)
{
    nmea_set_plugin_dir(NMEA_TEST_PLUGIN_DIR);
    SocatPty pty;
    auto* port = makeAs<NodeSerialPort>(portJson("p", "COM1", pty.deviceA()));
    ASSERT_GE(port->getFD(), 0) << port->getStateReason();
    makeAs<NodeSerial>(R"({"id":"i","type":"serial in","name":"I","port":"p","addts":true,"wires":[[)" +
                       wire("d") + "]]}");
    // The wires follow the order of the sentences: MWV leaves on the first output and HDT on the
    // second. Swapping one list without the other would send the values to the wrong receiver.
    auto* dec = makeAs<NodeNMEA0183>(R"({"id":"d","type":"nmea0183_decoder","name":"D",
        "sentences":["MWV","HDT"],"wires":[[)" + wire("mwv") + "],[" + wire("hdt") + "]]}");
    auto* mwv = makeAs<CopyingNode>(R"({"id":"mwv","type":"t","name":"MWV"})");
    auto* hdt = makeAs<CopyingNode>(R"({"id":"hdt","type":"t","name":"HDT"})");
    deploy();

    int b = pty.openB();
    // The first sentence starts in the middle of other bytes, so the decoder must find the $
    // itself. The second has another talker, HE instead of II, and must still match HDT.
    std::string stream = "noise$IIMWV,270.0,R,10.0,M,A*0A\r\n$HEHDT,274.07,T*19\r\n";
    ASSERT_TRUE(Utils::writeAll(b, stream.data(), stream.size()));
    ASSERT_TRUE(eventually([&] { return mwv->count() >= 1 && hdt->count() >= 1; }));
    auto m = mwv->take();
    auto h = hdt->take();
    // Angles above 180 come out as negative ones: 270 - 360 = -90.
    EXPECT_FLOAT_EQ(m[0]->get("MWV_AWA").asFloat(), -90.0f);
    // The sentence gives 10.0 with unit M, metres per second, and 10 x 1.9438 is 19.438 knots.
    EXPECT_NEAR(m[0]->get("MWV_AWS").asFloat(), 19.438f, 0.01f);
    EXPECT_EQ(m[0]->get("MWV_AWS").getUnit(), PhysicalUnit::NAUTICAL_KNOTS);
    // The stamp was put on by the serial in node and must survive the decoding.
    EXPECT_TRUE(m[0]->has("KLV_TS"));
    EXPECT_NEAR(h[0]->get("HDT_Heading").asFloat(), 274.07f, 0.001f);
    EXPECT_TRUE(eventually([&] { return dec->getState() == NodeBase::OPERATIONAL; }));
    close(b);
}

// A float is not a run of bytes, so a message holding only that gives the decoder nothing to read.
TEST_F(SerialNodeTest, DecoderWithoutBytesOnItsInputIsInError)
{
    auto* src = make(R"({"id":"s","type":"t","name":"S","wires":[[)" + wire("d") + "]]}");
    auto* dec = makeAs<NodeNMEA0183>(R"({"id":"d","type":"nmea0183_decoder","name":"D","sentences":["GGA"]})");
    deploy();
    src->out()["x"] = 1.0f;
    src->send(&src->out(), 0);
    EXPECT_TRUE(eventually([&] { return dec->getStateReason() == "No opaque variable on input"; }));
    EXPECT_EQ(dec->getState(), NodeBase::ERROR);
}

namespace {

// Searches all ids for a value with this owner and this name, and returns null if there is none.
// The owner is compared too because a name such as Baudrate can occur once for each port. Ids
// without a value are passed over.
UcDataValue* ucValue(const NodeBase* owner, const std::string& name)
{
    for (UcDataValueId id = 0; id < UcDataValue::getNbUcVariables(); ++id) {
        UcDataValue* v = UcDataValueHolder::getUcDataValue(id);
        if (v && v->getParent() == owner && v->getName() == name)
            return v;
    }
    return nullptr;
}

} // namespace

TEST_F(SerialNodeTest, FactoryMakesEachKindByItsType)
{
    SocatPty pty;
    // The lambdas below capture nothing, so they convert to this plain function pointer.
    struct Case {
        std::string json;
        bool (*is)(NodeBase*);
    };
    const Case cases[] = {
        {portJson("p", "COM1", pty.deviceA()), [](NodeBase* n) { return dynamic_cast<NodeSerialPort*>(n) != nullptr; }},
        {R"({"id":"i","type":"serial in","name":"I","port":"p"})",
         [](NodeBase* n) { auto* s = dynamic_cast<NodeSerial*>(n); return s && s->isDirectionIn(); }},
        {R"({"id":"o","type":"serial out","name":"O","port":"p"})",
         [](NodeBase* n) { auto* s = dynamic_cast<NodeSerial*>(n); return s && !s->isDirectionIn(); }},
        {R"({"id":"d","type":"nmea0183_decoder","name":"D","sentences":["GGA"]})",
         [](NodeBase* n) { return dynamic_cast<NodeNMEA0183*>(n) != nullptr; }},
    };
    // Goes the way from type text to maker to node. The port stands first in the table, so it
    // exists before the two serial nodes that name it are made.
    for (const Case& c : cases) {
        NodeFactory::Maker make = NodeFactory::find(parse(c.json)["type"].asString());
        ASSERT_NE(make, nullptr) << c.json;
        NodeBase* n = make(parse(c.json));
        ASSERT_NE(n, nullptr) << c.json;
        m_made.push_back(n);
        EXPECT_TRUE(c.is(n)) << c.json;
    }
}

// Covers what the port does on its cycle ticks, which the test gives by hand: publishing the load
// and applying a rate chosen on the dashboard.
TEST_F(SerialNodeTest, LoadReachesTheSystemNodeEverySecondAndDashboardRateApplies)
{
    SocatPty pty;
    auto* port = makeAs<NodeSerialPort>(portJson("p", "COM3", pty.deviceA(), R"(,"webapp":true)"));
    ASSERT_GE(port->getFD(), 0) << port->getStateReason();
    deploy();
    int b = pty.openB();
    // The temporary string lives until the end of the whole statement, so its data stays valid
    // during the write.
    ASSERT_TRUE(Utils::writeAll(b, std::string(1000, 'x').data(), 1000));
    // A second of ticks at a time, until one holds the bytes (the port's
    // reader may take them later than the first second on a busy machine).
    NodeSystem::SerialLoad load{};
    EXPECT_TRUE(eventually([&] {
        for (int i = 0; i < 10; ++i)
            port->onCycleTick();
        // Counted from 1, so 3 is COM3; getInstance() and the port selection count from 0.
        load = NodeSystem::getSerialLoad(3);
        return load.hasInfo && load.in > 0.0f;
    })) << load.hasInfo << " " << load.in;
    EXPECT_EQ(port->getState(), NodeBase::OPERATIONAL);

    UcDataValue* rate = ucValue(port, "Baudrate");
    ASSERT_NE(rate, nullptr);
    EXPECT_EQ(rate->asInteger(), 115200);
    // Only stores the wish. The ticks that follow carry it to the port and the device.
    ASSERT_TRUE(rate->setVal(57600));
    for (int i = 0; i < 10; ++i)
        port->onCycleTick();
    EXPECT_EQ(port->getBaudrate(), 57600u);
    termios tio;
    // Asks the terminal itself, since getBaudrate() alone would not show that the device was
    // changed.
    ASSERT_EQ(tcgetattr(port->getFD(), &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), speed_t(B57600));

    // A refused rate leaves 57600 in force, and the error is not permanent, so the port can go on
    // working.
    EXPECT_FALSE(port->updateBaudrate(230400));
    EXPECT_EQ(port->getStateReason(), "Invalid baudrate: 230400\n");
    EXPECT_FALSE(port->isStatePermanent());
    EXPECT_EQ(port->getBaudrate(), 57600u);
    close(b);
}

// The rate is moved away from the topology's 115200 first; otherwise a reopening with the wrong
// source of settings would not show.
TEST_F(SerialNodeTest, AReplugKeepsTheRateChosenOnTheDashboard)
{
    SocatPty pty;
    auto* port = makeAs<NodeSerialPort>(portJson("p", "COM4", pty.deviceA(), R"(,"webapp":true)"));
    ASSERT_GE(port->getFD(), 0) << port->getStateReason();
    auto* rec = makeAs<CopyingNode>(R"({"id":"r","type":"t","name":"R"})");
    makeAs<NodeSerial>(R"({"id":"i","type":"serial in","name":"I","port":"p","wires":[[)" + wire("r") + "]]}");
    deploy();
    UcDataValue* rate = ucValue(port, "Baudrate");
    ASSERT_NE(rate, nullptr);
    ASSERT_TRUE(rate->setVal(19200));
    for (int i = 0; i < 10; ++i)
        port->onCycleTick();
    ASSERT_EQ(port->getBaudrate(), 19200u);

    // The adapter goes away and comes back: the device is opened again,
    // with the rate in use, not the topology's.
    pty.stop();
    // The loss must be seen before the pair is brought back, or the later wait for OPERATIONAL
    // could pass on the old state.
    ASSERT_TRUE(eventually([&] { return port->getState() == NodeBase::ERROR; }));
    EXPECT_EQ(port->getStateReason(), "Serial port lost, reopening");
    ASSERT_TRUE(pty.start());
    ASSERT_TRUE(eventually([&] { return port->getState() == NodeBase::OPERATIONAL; }));
    termios tio;
    ASSERT_EQ(tcgetattr(port->getFD(), &tio), 0);
    // Both directions are read from the reopened terminal, as the new pseudo-terminal knows
    // nothing of the earlier rate.
    EXPECT_EQ(cfgetispeed(&tio), speed_t(B19200));
    EXPECT_EQ(cfgetospeed(&tio), speed_t(B19200));
    EXPECT_EQ(port->getBaudrate(), 19200u);
    EXPECT_EQ(rate->asInteger(), 19200);

    // Opened only now: the end that existed before the stop is gone, and the same path leads to a
    // new terminal.
    int b = pty.openB();
    ASSERT_TRUE(Utils::writeAll(b, "back", 4));
    ASSERT_TRUE(eventually([&] { return rec->count() >= 1; }));
    EXPECT_EQ(opaqueText(*rec->take()[0], "data"), "back");
    close(b);
}

// Two pairs are needed so that bytes sent to the old port and to the new one can be told apart.
TEST_F(SerialNodeTest, DashboardSwitchesASerialInToAnotherPort)
{
    SocatPty pty1, pty2;
    auto* p1 = makeAs<NodeSerialPort>(portJson("p1", "COM1", pty1.deviceA()));
    auto* p2 = makeAs<NodeSerialPort>(portJson("p2", "COM2", pty2.deviceA()));
    ASSERT_GE(p1->getFD(), 0);
    ASSERT_GE(p2->getFD(), 0);
    auto* rec = makeAs<CopyingNode>(R"({"id":"r","type":"t","name":"R"})");
    auto* in = makeAs<NodeSerial>(R"({"id":"i","type":"serial in","name":"I","port":"p1","webapp":true,"wires":[[)" +
                                  wire("r") + "]]}");
    deploy();
    UcDataValue* select = ucValue(in, "PortSelection");
    ASSERT_NE(select, nullptr);
    // The selection is an index counted from 0 over the ports: 0 is COM1, 1 is COM2.
    EXPECT_EQ(select->asInteger(), 0);

    ASSERT_TRUE(select->setVal(1));
    // The new choice takes effect through the ticks, so getPort() is looked at only after them.
    for (int i = 0; i < 20; ++i)
        in->onCycleTick();
    EXPECT_EQ(in->getPort(), p2);
    int b1 = pty1.openB(), b2 = pty2.openB();
    // Written first on purpose: if the node still listened to the old port, this text would arrive
    // too.
    ASSERT_TRUE(Utils::writeAll(b1, "one", 3));
    ASSERT_TRUE(Utils::writeAll(b2, "two", 3));
    ASSERT_TRUE(eventually([&] { return rec->count() >= 1; }));
    // Gives a wrongly delivered text 0.3 s to turn up. Without the pause the count of one could be
    // met before it came.
    usleep(300000);
    auto got = rec->take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(opaqueText(*got[0], "data"), "two");

    // Only registered ports can be chosen; back to the first one.
    EXPECT_FALSE(select->setVal(5));
    ASSERT_TRUE(select->setVal(0));
    for (int i = 0; i < 20; ++i)
        in->onCycleTick();
    EXPECT_EQ(in->getPort(), p1);
    ASSERT_TRUE(Utils::writeAll(b1, "uno", 3));
    // The earlier take() emptied the list, so this waits for a new message.
    ASSERT_TRUE(eventually([&] { return rec->count() >= 1; }));
    EXPECT_EQ(opaqueText(*rec->take()[0], "data"), "uno");
    close(b1);
    close(b2);
}
