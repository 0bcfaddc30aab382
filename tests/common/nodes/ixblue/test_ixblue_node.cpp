// The "ixblue" node deployed with output 0 wired to a capture node. A python3
// oracle (ixblue_oracle.py) builds frames and sentences from random fields
// (CRC-16/X-25 by crcmod) and computes every value in float32 arithmetic;
// the decoded values and units must match it whatever the chunking. Then
// the faults of a byte stream: a lost byte, bad CRCs, wrong chunk sizes,
// overlong sentences and noise.

#include "../CaptureDeployTest.h"
#include "corvane_test_paths.h"
#include "nmea0183_parser/nmea.h"
#include "../serial/SocatPty.h"
#include "../stream/InertialOracle.h"
#include "../stream/OracleValues.h"
#include "../stream/PositionTable.h"
#include "nodes/ixblue/NodeIxBlue.h"
#include "tests/common/support/NmeaSentence.h"
#include "utils/Utils.h"
#include "tests/common/support/OracleSkip.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace nodetest;
using deploytest::node;

namespace {

// Drives deployed "ixblue" nodes with frames and sentences from the oracle and compares what
// reaches the capture node with the oracle's values. An item pairs the bytes of one frame or
// sentence with the values expected from it and a flag telling whether a message must leave the
// node once it is decoded. The bytes go straight into the node's input, whole, cut into chunks or
// damaged, except in the last test, which sends them through a serial port. Node i is wired to
// capture input i, so several protocols can run in one deployment without mixing their messages.
// Messages are awaited before they are compared, and they pile up on an input during a test.
struct Item {
    std::string bytes;
    bool send = false;
    Json::Value values;
};

// The same kind, seed and count are passed on as the script's arguments. An empty result is what
// callers take as the sign that the oracle cannot run, and they skip the test.
std::vector<Item> oracle(const std::string& kind, int seed, int count)
{
    std::vector<Item> items;
    for (const Json::Value& v : inertialtest::oracleLines("tests/common/nodes/ixblue/ixblue_oracle.py",
                                                          kind + " " + std::to_string(seed) + " " +
                                                              std::to_string(count)))
        items.push_back({inertialtest::fromHex(v["frame"].asString()), v["send"].asBool(), v["values"]});
    return items;
}

void expectValues(const Captured& c, const Json::Value& values)
{
    for (const std::string& name : values.getMemberNames()) {
        SCOPED_TRACE(name);
        const Json::Value& v = values[name];
        ASSERT_TRUE(c.has(name));
        // The third element of an oracle value is the number of its unit. A value captured without
        // a unit counts as UNSET, so a missing unit and an unexpected one both show up here.
        EXPECT_EQ(int(c.units.count(name) ? c.units.at(name) : PhysicalUnit::UNSET), v[2].asInt());
        inertialtest::expectOracleValue(c.value(name), v);
    }
}

class IxBlueNodeTest : public CaptureDeployTest
{
protected:
    void SetUp() override
    {
        CaptureDeployTest::SetUp();
        nmea_set_plugin_dir(NMEA_TEST_PLUGIN_DIR);
    }
    // Deploys one "ixblue" node per settings, node i ("x<i>") wired to the
    // capture's input i.
    bool startAll(const std::vector<std::string>& settings)
    {
        // The capture node comes first in the flow, and each decoder is appended with a leading
        // comma. The settings are pasted into the object as they are, so they must be JSON members
        // without braces, such as those proto() returns.
        std::string t = R"([{"id":"cap","type":"capture","name":"cap","wires":[[]]})";
        for (size_t i = 0; i < settings.size(); ++i)
            t += R"(,{"id":"x)" + std::to_string(i) + R"(","type":"ixblue","name":"ix)" + std::to_string(i) +
                 "\"," + settings[i] + R"(,"wires":[[{"node":"cap","targetPort":)" + std::to_string(i) + "}]]}";
        return CaptureDeployTest::start(t + "]");
    }
    // Gives null when the deployment fails, so callers check the pointer before they feed
    // anything.
    NodeIxBlue* start(const std::string& settings) { return startAll({settings}) ? x(0) : nullptr; }
    NodeIxBlue* x(size_t i) { return dynamic_cast<NodeIxBlue*>(node("x" + std::to_string(i))); }
    // One chunk as the port node sends it: opaque bytes and their time.
    void feed(NodeIxBlue* x, const std::string& bytes, long sec = 1)
    {
        NodeData msg;
        // The length is narrowed to 16 bits, so a chunk must stay below 65536 bytes.
        msg["data"].setOpaque(bytes.data(), uint16_t(bytes.size()));
        timespec ts{sec, 0};
        msg["ts"] = ts;
        x->onInput(&msg, 0, 0);
    }
    size_t sends(uint8_t input = 0) { return capturedOn(input).size(); }
};

std::string proto(const char* name) { return std::string(R"("protocol":")") + name + "\""; }

} // namespace

// Each protocol against the oracle: stream protocols get their bytes in
// chunks of 1 to 50 bytes that cut through frames, "IfremerVictor" one frame
// per chunk.
TEST_F(IxBlueNodeTest, ValuesMatchTheOracle)
{
    struct Case {
        const char* kind;
        const char* protocol;
        bool stamped; // sends carry "KLV_TS"
    };
    const std::vector<Case> cases = {
        {"seapath", "SEAPATH", false}, {"longbin", "LONG_BIN_NAV_HR", false}, {"control", "CONTROL", false},
        {"ivf", "IfremerVictor", false}, {"indyn", "INDYN", true},          {"pixse", "SUBMERGENCE_B", true},
    };
    std::vector<std::string> settings;
    for (const Case& k : cases)
        settings.push_back(proto(k.protocol));
    // All protocols are deployed at once; the index of a case is at the same time its node and its
    // capture input.
    ASSERT_TRUE(startAll(settings)) << log();
    for (uint8_t in = 0; in < cases.size(); ++in) {
        const Case& k = cases[in];
        SCOPED_TRACE(k.protocol);
        const std::vector<Item> items = oracle(k.kind, 7, 60);
        if (items.empty())
            SKIP_WITHOUT_ORACLE("python3 with crcmod and numpy is not usable");
        NodeIxBlue* n = x(in);
        ASSERT_NE(n, nullptr);
        EXPECT_TRUE(logged(std::string("NodeIxBlue: uses '") + k.protocol + "' protocol")) << log();
        // Not every item ends in a message, so only those flagged by the oracle are expected. The
        // pointers stay valid because the list of items is not changed afterwards.
        std::vector<const Item*> expected;
        std::string stream;
        for (const Item& it : items) {
            if (it.send)
                expected.push_back(&it);
            if (std::string(k.kind) == "ivf")
                feed(n, it.bytes);
            else
                stream += it.bytes;
        }
        // A fixed seed makes the cuts the same on each run, so a failure can be repeated. For
        // "ivf" the stream is empty and the loop below does nothing.
        std::mt19937 rnd(3);
        for (size_t pos = 0; pos < stream.size();) {
            const size_t len = std::min(stream.size() - pos, size_t(1 + rnd() % 50));
            feed(n, stream.substr(pos, len), long(pos + 1));
            pos += len;
        }
        // Waits for at least the expected number, and the exact count is checked afterwards, so a
        // surplus message that has arrived by then fails the test.
        ASSERT_TRUE(testsupport::waitFor([&] { return sends(in) >= expected.size(); })) << sends(in);
        const std::vector<Captured> got = capturedOn(in);
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            expectValues(got[i], expected[i]->values);
            EXPECT_EQ(got[i].has("KLV_TS"), k.stamped);
        }
        EXPECT_EQ(n->getState(), NodeBase::OPERATIONAL);
        // Not every protocol has a frame buffer. Where there is one, it must be empty once the
        // stream ends on a complete frame.
        if (n->frame()) {
            EXPECT_EQ(n->frame()->buffered(), 0u);
        }
    }
}

// A byte lost on the line: the frame it hit is lost, every later one decodes
// (a 'q' inside the broken frame's data is tried and fails its CRC).
TEST_F(IxBlueNodeTest, LostByteCostsOneFrameOnly)
{
    ASSERT_TRUE(startAll({proto("SEAPATH"), proto("LONG_BIN_NAV_HR")}));
    const char* kinds[] = {"seapath", "longbin"};
    for (uint8_t in = 0; in < 2; ++in) {
        SCOPED_TRACE(kinds[in]);
        const std::vector<Item> items = oracle(kinds[in], 11, 40);
        if (items.empty())
            SKIP_WITHOUT_ORACLE("python3 with crcmod and numpy is not usable");
        std::string stream;
        // Frame 3 loses its byte 20: bytes 0 to 19 are joined to those from 21 on, and the next
        // frame follows directly, one byte earlier than the length of the broken one suggests.
        for (size_t i = 0; i < items.size(); ++i)
            stream += i == 3 ? items[i].bytes.substr(0, 20) + items[i].bytes.substr(21) : items[i].bytes;
        // Noise with a false sync ahead of the first frame.
        stream.insert(0, "q\x01\x02");
        for (size_t pos = 0; pos < stream.size(); pos += 64)
            feed(x(in), stream.substr(pos, 64));
        ASSERT_TRUE(testsupport::waitFor([&] { return sends(in) >= items.size() - 1; })) << sends(in);
        const std::vector<Captured> got = capturedOn(in);
        ASSERT_EQ(got.size(), items.size() - 1);
        // The captured messages have no entry for frame 3, so j falls one behind i from there on:
        // item 4 is compared with message 3.
        for (size_t i = 0, j = 0; i < items.size(); ++i) {
            if (i == 3)
                continue;
            SCOPED_TRACE(i);
            expectValues(got[j++], items[i].values);
        }
        EXPECT_EQ(x(in)->getState(), NodeBase::OPERATIONAL);
    }
}

TEST_F(IxBlueNodeTest, BadCrcWarnsAndSendsNothing)
{
    const std::vector<Item> items = oracle("seapath", 5, 2);
    if (items.empty())
        SKIP_WITHOUT_ORACLE("python3 with crcmod and numpy is not usable");
    NodeIxBlue* x = start(proto("SEAPATH"));
    ASSERT_NE(x, nullptr);
    std::string bad = items[0].bytes;
    // Swapping two neighbouring bytes keeps the length and the sum of the frame, but a CRC depends
    // on the order. The check below makes sure the two bytes differed, as otherwise the frame
    // would still be good.
    std::swap(bad[40], bad[41]);
    ASSERT_NE(bad, items[0].bytes);
    // The "$" in front is noise the decoder has to step over before it finds the frame and rejects
    // it.
    feed(x, "$" + bad);
    EXPECT_EQ(x->getState(), NodeBase::WARNING);
    EXPECT_EQ(x->getStateReason(), "Seapath: invalid checksum");
    EXPECT_EQ(sends(), 0u);
    // The next good frame clears it.
    feed(x, items[1].bytes);
    EXPECT_EQ(x->getState(), NodeBase::OPERATIONAL);
    ASSERT_TRUE(testsupport::waitFor([&] { return sends() == 1; }));
    expectValues(capture()->captured()[0], items[1].values);
}

// Only a 44-byte chunk is a frame; nothing is read past a chunk's end.
TEST_F(IxBlueNodeTest, IfremerVictorChunksOfOtherSizes)
{
    const std::vector<Item> items = oracle("ivf", 3, 1);
    if (items.empty())
        SKIP_WITHOUT_ORACLE("python3 with crcmod and numpy is not usable");
    const std::string good = items[0].bytes;
    std::string badSum = good;
    // Byte 43 is the last of the 44 and holds the checksum.
    badSum[43] = char(badSum[43] + 1);
    std::string badSync = good;
    badSync[0] = 'q';
    struct Case {
        std::string chunk;
        std::string line;
    };
    // The sizes in the log leave out three bytes of the chunk: 5 bytes are reported as 2, 43 as
    // 40, 45 as 42, and an empty chunk as -3. The checksum line names the computed value first and
    // the received one second; the casts to uint8_t keep bytes above 127 from being written as
    // negative numbers.
    const std::vector<Case> cases = {
        {"", "IVF wrong frame size (expected 41, got -3"},
        {std::string("Q\x02\x00\x00\x00", 5), "IVF wrong frame size (expected 41, got 2"},
        {good.substr(0, 43), "IVF wrong frame size (expected 41, got 40"},
        {good + "x", "IVF wrong frame size (expected 41, got 42"},
        {badSync, "IVF bad sync header"},
        {badSum, "IVF checksum error" + std::to_string(uint8_t(good[43])) + " vs " +
                     std::to_string(uint8_t(badSum[43]))},
    };
    NodeIxBlue* x = start(proto("IfremerVictor"));
    ASSERT_NE(x, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Exactly the chunk's bytes: the sanitizer sees any read past them.
        std::vector<uint8_t> exact(c.chunk.begin(), c.chunk.end());
        x->decodeIfremerVictor(exact.data(), exact.size());
        // The line end belongs to the search, so a longer number that merely begins with the
        // expected digits does not match.
        EXPECT_TRUE(logged(c.line + "\n")) << log();
    }
    EXPECT_EQ(sends(), 0u);
    // Refused chunks are only logged: unlike a bad CRC in a SEAPATH stream, they leave the state
    // as it was.
    EXPECT_EQ(x->getState(), NodeBase::STARTED);
    feed(x, good);
    ASSERT_TRUE(testsupport::waitFor([&] { return sends() == 1; }));
    EXPECT_EQ(x->getState(), NodeBase::OPERATIONAL);
}

TEST_F(IxBlueNodeTest, SentencesAreCutAtTheLineEnd)
{
    const std::vector<Item> items = oracle("indyn", 9, 2);
    if (items.empty())
        SKIP_WITHOUT_ORACLE("python3 with crcmod and numpy is not usable");
    NodeIxBlue* x = start(proto("INDYN"));
    ASSERT_NE(x, nullptr);
    // A good sentence stretched to 400 characters: its end is cut off, so
    // the parser refuses it, and all of it leaves the buffer.
    std::string longOne = items[0].bytes;
    // The zeros go in just before the '*', so they lengthen the last field while the checksum and
    // the line end stay at the end of the text.
    longOne.insert(longOne.find('*'), std::string(400 - longOne.size(), '0'));
    ASSERT_EQ(longOne.size(), 400u);
    feed(x, longOne, 1);
    EXPECT_EQ(x->frame()->buffered(), 0u);
    EXPECT_EQ(x->getState(), NodeBase::STARTED);
    // Half a sentence waits for its end; the time is the first chunk's.
    const std::string& s = items[1].bytes;
    // The two halves carry different times, 5 and 6 seconds, to show which of them ends up in
    // "KLV_TS".
    feed(x, s.substr(0, 30), 5);
    EXPECT_EQ(x->frame()->buffered(), 30u);
    feed(x, s.substr(30), 6);
    ASSERT_TRUE(testsupport::waitFor([&] { return sends() == 1; }));
    const Captured c = capture()->captured()[0];
    expectValues(c, items[1].values);
    EXPECT_EQ(c.value("KLV_TS").asTimeStamp().tv_sec, 5);
    EXPECT_EQ(x->getState(), NodeBase::OPERATIONAL);
    // A sentence of the other protocol is parsed and not taken.
    const std::vector<Item> pixse = oracle("pixse", 1, 3);
    feed(x, pixse[2].bytes);
    EXPECT_EQ(x->frame()->buffered(), 0u);
    EXPECT_EQ(sends(), 1u);
}

TEST_F(IxBlueNodeTest, PixseTimeText)
{
    // The fraction is filled up to three digits, so ".7" becomes ".700" and a missing one ".000".
    // An empty field gives an empty text and not midnight.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"123456.7", "12:34:56.700"}, {"123456", "12:34:56.000"}, {"", ""}, {"235959.999", "23:59:59.999"}};
    NodeIxBlue* x = start(proto("SUBMERGENCE_B"));
    ASSERT_NE(x, nullptr);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        // The pair of sentences goes in as one chunk and yields one message, which carries the
        // time taken from the first sentence.
        feed(x, nmeaSentence("PIXSE,SUBGP1," + cases[i].first + ",1,2,3,4,5,6,7,8,9,10,11,12,13,A,B") +
                    nmeaSentence("PIXSE,SUBGP3,1,2,3,4,5,6"));
        // Earlier messages stay in the capture, so after case i there must be i + 1, and the new
        // one is at index i.
        ASSERT_TRUE(testsupport::waitFor([&] { return sends() == i + 1; }));
        EXPECT_EQ(capturedOn(0)[i].texts.at("Time"), cases[i].second);
    }
}

// The positions of the INDYN and PIXSE sentences keep their double
// precision south and west, and are wrapped only outside [-180, 180).
TEST_F(IxBlueNodeTest, SentencePositionsKeepDoublePrecision)
{
    ASSERT_TRUE(startAll({proto("INDYN"), proto("SUBMERGENCE_B")})) << log();
    const std::vector<inertialtest::PositionCase>& table = inertialtest::positionTable();
    for (size_t i = 0; i < table.size(); ++i) {
        const inertialtest::PositionCase& c = table[i];
        SCOPED_TRACE(std::to_string(c.lat) + " " + std::to_string(c.lon));
        const std::string lat = inertialtest::degreesText(c.lat), lon = inertialtest::degreesText(c.lon);
        // The same position goes through both protocols: it fills the first two fields of the
        // INDYN sentence and the two after the time in the PIXSE one.
        feed(x(0), nmeaSentence("INDYN," + lat + "," + lon + ",1,2,3,4,5,6,7,8"));
        feed(x(1), nmeaSentence("PIXSE,SUBGP1,123456.7," + lat + "," + lon + ",1,2,3,4,5,6,7,8,9,10,11,A,B") +
                       nmeaSentence("PIXSE,SUBGP3,1,2,3,4,5,6"));
        for (uint8_t in : {0, 1}) {
            ASSERT_TRUE(testsupport::waitFor([&] { return sends(in) == i + 1; })) << int(in);
            const Captured got = capturedOn(in)[i];
            // Compared for exact equality, so a detour through float on the way would show for a
            // position that float cannot hold.
            EXPECT_EQ(got.value("Latitude").asDouble(), c.wantLat) << int(in);
            EXPECT_EQ(got.value("Longitude").asDouble(), c.wantLon) << int(in);
            EXPECT_EQ(got.units.at("Longitude"), PhysicalUnit::ANGULAR_DEGREES_180);
        }
    }
}

TEST_F(IxBlueNodeTest, WithoutKnownProtocolInputIsIgnored)
{
    // No protocol at all, a known name in the wrong case, and a number instead of a text: each
    // leaves the node without a protocol, and it still deploys.
    const std::vector<std::string> settings = {R"("revision":1)", R"("protocol":"seapath")", R"("protocol":5)"};
    ASSERT_TRUE(startAll(settings));
    EXPECT_FALSE(logged("NodeIxBlue: uses")) << log();
    for (uint8_t i = 0; i < settings.size(); ++i) {
        SCOPED_TRACE(settings[i]);
        EXPECT_EQ(x(i)->protocol(), NodeIxBlue::Unset);
        // A message without "data" must be ignored as well, not only bytes that cannot be decoded.
        NodeData empty;
        x(i)->onInput(&empty, 0, 0);
        // The bytes hold both a 'q' and a text beginning with '$', so a frame decoder or a
        // sentence decoder chosen by mistake would have something to work on.
        feed(x(i), "q$INDYN,1,2,3,4,5,6,7,8,9,10*00\r\n");
        EXPECT_EQ(x(i)->getState(), NodeBase::STARTED);
    }
    EXPECT_EQ(capture()->count(), 0u);
    const Json::Value names = NodeIxBlue::getProtocols();
    // The order of the names is checked at three places along with their number, so a new protocol
    // or a reordering has to be matched here.
    ASSERT_EQ(names.size(), 6u);
    EXPECT_EQ(names[0].asString(), "IfremerVictor");
    EXPECT_EQ(names[3].asString(), "CONTROL");
    EXPECT_EQ(names[5].asString(), "SEAPATH");
}

TEST_F(IxBlueNodeTest, RandomBytesNeverCrash)
{
    const char* protocols[] = {"IfremerVictor", "INDYN", "SUBMERGENCE_B", "CONTROL", "LONG_BIN_NAV_HR", "SEAPATH"};
    std::vector<std::string> settings;
    for (const char* p : protocols)
        settings.push_back(proto(p));
    ASSERT_TRUE(startAll(settings));
    std::mt19937 rnd(42);
    for (size_t n = 0; n < settings.size(); ++n) {
        for (int i = 0; i < 300; ++i) {
            // Lengths run from 0 to 89, so empty chunks occur too.
            std::string chunk(rnd() % 90, '\0');
            for (char& ch : chunk)
                ch = char("q$Q\r\n,*0A"[rnd() % 9] ^ (rnd() % 4 ? 0 : rnd()));
            // Built by hand and not with feed(), so these messages have no "ts" and the nodes must
            // also cope without a time.
            NodeData msg;
            msg["data"].setOpaque(chunk.data(), uint16_t(chunk.size()));
            // Nothing is compared afterwards: the test passes when all chunks have been taken
            // without a crash or an exception.
            x(n)->onInput(&msg, 0, 0);
        }
    }
}

// A serial line: "serial-port" on a socat pty -> "serial in" (addts) ->
// "ixblue" -> capture, a SEAPATH stream written in pieces.
TEST_F(IxBlueNodeTest, SeapathThroughASerialPort)
{
    const std::vector<Item> items = oracle("seapath", 21, 30);
    if (items.empty())
        SKIP_WITHOUT_ORACLE("python3 with crcmod and numpy is not usable");
    setenv("HARDWARE_TYPE", "REAL", 1);
    unsetenv("HARDWARE_REV");
    SocatPty pty;
    ASSERT_TRUE(CaptureDeployTest::start(
        R"([{"id":"p","type":"serial-port","name":"port","serialport":"COM1","device":")" + pty.deviceA() +
        R"(","baudrate":"115200","databits":"8","stopbits":"1","parity":"None","flowcontrol":"None"},
        {"id":"i","type":"serial in","name":"in","port":"p","addts":true,"wires":[[{"node":"d","targetPort":0}]]},
        {"id":"d","type":"ixblue","name":"dec","protocol":"SEAPATH","wires":[[{"node":"cap","targetPort":0}]]},
        {"id":"cap","type":"capture","name":"cap","wires":[[]]}])"))
        << log();
    // The test writes to the other end of the pty, so the bytes reach the port node as they would
    // from a device on the line.
    int fd = pty.openB();
    ASSERT_GE(fd, 0);
    std::string stream;
    for (const Item& it : items)
        stream += it.bytes;
    // The pieces of 100 bytes need not match the frames, and the serial side may cut them again,
    // so the decoder has to put the frames together itself.
    for (size_t pos = 0; pos < stream.size(); pos += 100)
        ASSERT_TRUE(Utils::writeAll(fd, stream.data() + pos, std::min<size_t>(100, stream.size() - pos)));
    // Allows up to 10 seconds, as the bytes pass through the pty and two nodes before they are
    // decoded.
    ASSERT_TRUE(testsupport::waitFor([&] { return sends() >= items.size(); }, 10000)) << sends();
    close(fd);
    const std::vector<Captured> got = capture()->captured();
    ASSERT_EQ(got.size(), items.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        expectValues(got[i], items[i].values);
        // Binary frames carry their own time: no arrival time is added.
        EXPECT_FALSE(got[i].has("KLV_TS"));
    }
    EXPECT_EQ(node("d")->getState(), NodeBase::OPERATIONAL);
}
