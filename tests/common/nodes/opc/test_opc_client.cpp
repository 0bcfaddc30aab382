// The OPC UA nodes without a real server: settings checks, the value
// conversions at their edges, the decoder on hostile bytes, and a hostile
// loopback peer that answers with broken messages.

#include "OpcFuzzInput.h"
#include "OpcTestEnv.h"
#include "nodes/opc/NodeOpc.h"
#include "protocols/opcua/UaBinary.h"
#include "protocols/opcua/UaClient.h"

#include <random>
#include <set>

using namespace nodetest;

namespace {

// `extra` is pasted in front of "items" as raw JSON, so a non-empty one must end with a comma; an
// empty one leaves the object valid, which gives the row without a revision.
std::string node(const std::string& extra, const std::string& items)
{
    return R"({"id":"o","type":"opc_in","name":"OPC","url":"opc.tcp://127.0.0.1:1",)" + extra +
           R"("items":[)" + items + "]}";
}

// Gives n equal items, with idtype and period written as text; the second test also writes them as
// numbers, so between them both forms are parsed.
std::string items(int n, const std::string& identifier = "5")
{
    std::string out;
    for (int k = 0; k < n; ++k)
        out += std::string(k ? "," : "") + R"({"idtype":"1","identifier":")" + identifier + R"(","period":"100"})";
    return out;
}

std::vector<uint8_t> bytesOf(opcua::Writer& w) { return w.buf(); }

} // namespace

// The checks run in the constructor: the table's nodes are never deployed, and their state is read
// straight after they are built. Only the last node is deployed, to show what a refused
// configuration does at start and at stop.
TEST_F(NodeTest, SettingsFaultsArePermanentErrorsWithoutThreads)
{
    struct Case {
        const char* what;
        std::string json;
        const char* reason; // nullptr: accepted
    };
    // One character over the limit of 63, so the two identifier rows stand on either side of it.
    const std::string tooLong(64, 's');
    const std::vector<Case> cases = {
        {"revision 12", node(R"("revision":12,)", items(1)), nullptr},
        {"revision as text", node(R"("revision":"19",)", items(1)), nullptr},
        {"revision 21", node(R"("revision":21,)", items(1)), "Node revision mismatch, please replace this box"},
        {"no revision", node("", items(1)), "Node revision mismatch, please replace this box"},
        {"100 items", node(R"("revision":12,)", items(100)), nullptr},
        {"101 items", node(R"("revision":12,)", items(101)),
         "Configuration error: Maximum number of settings is reached (max 100)."},
        {"63-character identifier", node(R"("revision":12,)", items(1, std::string(63, 's'))), nullptr},
        {"64-character identifier", node(R"("revision":12,)", items(1, tooLong)),
         "Configuration error: Identifier longer than 63 characters: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NodeOpc n(parse(c.json));
        if (!c.reason) {
            // Accepted means no more than "not in ERROR": this node has not been deployed, so it
            // has no connection state to compare.
            EXPECT_NE(n.getState(), NodeBase::ERROR);
            continue;
        }
        EXPECT_EQ(n.getState(), NodeBase::ERROR);
        EXPECT_TRUE(n.isStatePermanent());
        // A prefix test: the reason may go on after the fixed text, as the identifier message does
        // after its colon.
        EXPECT_EQ(n.getStateReason().rfind(c.reason, 0), 0u) << n.getStateReason();
    }
    // A node in ERROR gets no threads, and stopping it stops nothing.
    auto* bad = makeAs<NodeOpc>(node(R"("revision":21,"policy":"onRequest",)", items(2)));
    deploy();
    EXPECT_EQ(bad->getThread(), nullptr);
    EXPECT_EQ(bad->getTimer(), nullptr);
    // Both pointers are null at this point, so this call checks that stopping copes with a node
    // that has neither thread nor timer.
    NodeBase::stop();
}

// Periods are given in milliseconds and kept in ticks of 10 ms, rounded down and capped at 65535:
// 70000 becomes 7000, 5 becomes 0, and 10000000 would be 1000000 and is capped. Cutting 70000 to
// 16 bits before the division would leave 4464 ms, the 4.46 s named below.
TEST_F(NodeTest, ItemPeriodsAndIdentifiersKeepTheirWholeValue)
{
    NodeOpc n(parse(node(R"("revision":12,)",
                         R"({"idtype":0,"identifier":70000,"period":70000},)"
                         R"({"idtype":"0","identifier":"2253","varname":"","period":5},)"
                         R"({"idtype":1,"identifier":"speed","varname":"v","period":10000000})")));
    ASSERT_EQ(n.items().size(), 3u);
    // 70000 needs more than 16 bits; a narrower field would turn it into 4464, which is another
    // node.
    EXPECT_EQ(n.items()[0].idNum, 70000);
    EXPECT_EQ(n.items()[0].period, 7000) << "70 s is 7000 ticks, not 4.46 s";
    // An empty varname falls back to the identifier's text, so the value still has a name in the
    // message.
    EXPECT_EQ(n.items()[1].varName, "2253");
    EXPECT_EQ(n.items()[1].period, 0);
    EXPECT_EQ(n.items()[2].idStr, "speed");
    EXPECT_EQ(n.items()[2].period, 65535) << "saturated";
}

// A DateTime counts 100 ns ticks from 1601, while a TimeStamp holds seconds and nanoseconds from
// 1970, kept here to the microsecond. The rows cover the rounding, the range of the ticks, the
// longest text and the types that convert to nothing.
TEST(OpcConversion, EdgesOfTheConversionTable)
{
    struct Case {
        const char* what;
        opcua::Variant v;
        bool converted;
        DataValue::DataType type;
        int64_t sec;
        long nsec;
    };
    auto dt = [](int64_t ticks) { opcua::Variant v; v.type = opcua::T_DATETIME; v.i = ticks; return v; };
    auto text = [](size_t n, uint8_t type) { opcua::Variant v; v.type = type; v.bytes.assign(n, 'x'); return v; };
    // The same value converts in the "1601" row, so the array flag alone is what makes this one
    // fail.
    opcua::Variant array = dt(0);
    array.isArray = true;
    opcua::Variant guid;
    guid.type = opcua::T_GUID;
    // The ticks between 1601 and 1970: 11644473600 s times 10000000.
    const int64_t epoch = 116444736000000000LL;
    // Rounding goes down, also below zero: 5 ticks before the epoch is -500 ns, which is second -1
    // plus 999999500 ns, cut to 999999000. The lowest DateTime is -922337203685.4775808 s, so its
    // second is one lower and the fraction .5224192 is cut to 522419000 ns. Subtracting the epoch
    // from that tick count directly would overflow 64 bits, so the seconds must be split off
    // first. For the texts, 65535 is the largest length that fits 16 bits; 70000 bytes are
    // refused, not shortened.
    const std::vector<Case> cases = {
        {"epoch", dt(epoch), true, DataValue::TimeStamp, 0, 0},
        {"microseconds kept, 100 ns dropped", dt(epoch + 12345678), true, DataValue::TimeStamp, 1, 234567000},
        {"before 1970 with a fraction floors", dt(epoch - 5), true, DataValue::TimeStamp, -1, 999999000},
        {"1601", dt(0), true, DataValue::TimeStamp, -11644473600LL, 0},
        {"lowest DateTime", dt(INT64_MIN), true, DataValue::TimeStamp, -922337203685LL - 11644473600LL - 1, 522419000},
        {"text of 65535 bytes", text(65535, opcua::T_STRING), true, DataValue::Opaque, 0, 0},
        {"text of 70000 bytes", text(70000, opcua::T_STRING), false, DataValue::UnknownDt, 0, 0},
        {"bytes of 70000", text(70000, opcua::T_BYTESTRING), false, DataValue::UnknownDt, 0, 0},
        {"array", array, false, DataValue::UnknownDt, 0, 0},
        {"guid", guid, false, DataValue::UnknownDt, 0, 0},
        {"empty", opcua::Variant(), false, DataValue::UnknownDt, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NodeData data;
        EXPECT_EQ(ThreadOpc::prepareNodeDataValue(data, "v", c.v), c.converted);
        if (!c.converted) {
            // A refused value must not leave an empty entry under its name, or the message would
            // show a variable that was never read.
            EXPECT_FALSE(data.has("v"));
            continue;
        }
        ASSERT_EQ(data["v"].type(), c.type);
        // sec and nsec count only for time rows; the zeros in the text rows are fillers and are
        // not compared.
        if (c.type == DataValue::TimeStamp) {
            timespec ts = data["v"].asTimeStamp();
            EXPECT_EQ(int64_t(ts.tv_sec), c.sec);
            EXPECT_EQ(ts.tv_nsec, c.nsec);
        }
    }
}

TEST(OpcDecoder, HostileLengthsFailTheReaderWithoutReadingPastTheEnd)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // Each row starts with a variant's encoding byte: the type in the low six bits, 0x80 for an
    // array, 0x40 for dimensions. Lengths and counts follow as little-endian 32-bit numbers. The
    // first row thus declares a string of 16 bytes and supplies one, and the third an array of
    // 2147483647 Int32 values with bytes for one, so a count has to be checked against what is
    // left before anything is allocated for it.
    const std::vector<Case> cases = {
        {"string longer than the bytes", {12, 0x10, 0, 0, 0, 'a'}},
        {"negative length below -1 is null", {12, 0xFE, 0xFF, 0xFF, 0xFF}},
        {"array count of 2^31-1", {0x80 | 6, 0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3, 4}},
        {"array of strings past the end", {0x80 | 12, 2, 0, 0, 0, 1, 0, 0, 0, 'a', 9, 0, 0, 0}},
        {"matrix dimensions past the end", {0xC0 | 3, 1, 0, 0, 0, 7, 0xFF, 0xFF, 0, 0}},
        {"unknown type", {40}},
        {"bad node id encoding", {17, 0x3F}},
        {"extension object with bad encoding", {22, 0, 0, 7}},
        {"extension object body past the end", {22, 0, 0, 1, 0x40, 0, 0, 0}},
        {"cut Int64", {8, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        opcua::Reader r(c.bytes.data(), c.bytes.size());
        opcua::Variant v = r.variant();
        // The row's name picks the expectation: a name containing "null" must decode well, here a
        // length of -2 taken as a null string. A new failing row must not have that word in its
        // name.
        if (std::string(c.what).find("null") != std::string::npos) {
            EXPECT_TRUE(r.ok());
            EXPECT_TRUE(v.isNull);
            continue;
        }
        EXPECT_FALSE(r.ok());
        // A failed reader drops what it had left: in the first row the 'a' is still unread after
        // the length, yet nothing remains. Later reads therefore cannot carry on from the middle
        // of a broken value.
        EXPECT_EQ(r.left(), 0u);
    }
    // Variants nested in variants, and inner diagnostics, end at a depth.
    std::vector<uint8_t> nested(200, opcua::T_VARIANT);
    // Every byte opens a variant inside the one before, so without a bound the length of the input
    // would set the depth of the recursion.
    opcua::Reader r(nested.data(), nested.size());
    r.variant();
    EXPECT_FALSE(r.ok());
    // 0x40 announces an inner diagnostic and no other field, so each byte again goes one level
    // deeper.
    std::vector<uint8_t> diag(200, 0x40);
    opcua::Reader d(diag.data(), diag.size());
    d.skipDiagnosticInfo();
    EXPECT_FALSE(d.ok());
}

TEST(OpcDecoder, RandomInputsNeverReadOutOfBounds)
{
    // The same walk as the libFuzzer target, over seeded random inputs and
    // mutations of valid messages (the sanitizers watch every read).
    std::mt19937 rng(20261214);
    for (int k = 0; k < 20000; ++k) {
        // Lengths run from 0 to 95, so empty input and inputs cut inside a field come up too.
        std::vector<uint8_t> in(rng() % 96);
        // About a quarter of the bytes are forced to 0xFF: four in a row read as the length -1,
        // and a single one sets every flag of an encoding byte. Evenly random bytes would seldom
        // give such runs.
        for (uint8_t& b : in)
            b = uint8_t(rng() % 4 == 0 ? 0xFF : rng());
        opcfuzz::decodeAll(in.data(), in.size());
    }
}

// A code without a name still gives a text and not a null pointer, so it can be put into a state's
// reason as it is.
TEST(OpcStatus, StandardNames)
{
    EXPECT_STREQ(opcua::statusName(0), "Good");
    EXPECT_STREQ(opcua::statusName(0x80340000), "BadNodeIdUnknown");
    EXPECT_STREQ(opcua::statusName(0x80AC0000), "BadConnectionRejected");
    EXPECT_STREQ(opcua::statusName(0x800A0000), "BadTimeout");
    EXPECT_STREQ(opcua::statusName(0x80AB1234), "Unknown StatusCode");
}

namespace {

// A loopback peer that answers every connection with the next of a list of
// broken conversations.
class HostilePeer
{
public:
    using Script = std::function<void(int fd)>;
    explicit HostilePeer(std::vector<Script> scripts) : m_scripts(std::move(scripts))
    {
        m_listen = opctest::tcpListener();
        m_port = testsupport::portOf(m_listen);
        // Started last: run() uses the scripts and the listening socket at once, and port() must
        // be valid when the constructor returns.
        m_thread = std::thread([this] { run(); });
    }
    ~HostilePeer()
    {
        // The order matters: the flag ends the loop, the join waits for a script still running,
        // and only then is the socket closed. Closing it earlier would take it away from under the
        // poll or the accept in run().
        m_stop = true;
        m_thread.join();
        close(m_listen);
    }
    uint16_t port() const { return m_port; }
    int served() const { return m_served; }

    // Reads one whole chunk (header size from its bytes 4..7).
    static bool readChunk(int fd, std::vector<uint8_t>& out)
    {
        out.assign(8, 0);
        if (!readAll(fd, out.data(), 8))
            return false;
        // The top byte is widened before the shift, since as an int a value of 0x80 or more would
        // run into the sign bit.
        uint32_t size = out[4] | out[5] << 8 | out[6] << 16 | uint32_t(out[7]) << 24;
        // Below 8 the subtraction further down would wrap to a huge length; the upper bound of 1
        // MiB limits what a wrong header can make this allocate.
        if (size < 8 || size > 1 << 20)
            return false;
        out.resize(size);
        return readAll(fd, out.data() + 8, size - 8);
    }
    // The client may hang up in the middle of a reply; without MSG_NOSIGNAL that would raise
    // SIGPIPE and end the whole test program.
    static void sendBytes(int fd, const std::vector<uint8_t>& b) { send(fd, b.data(), b.size(), MSG_NOSIGNAL); }

private:
    // TCP may deliver a chunk in pieces, so this loops until n bytes are in. The 3 s hold for each
    // wait, not for the whole read; a time-out, an error and a closed connection all give false.
    static bool readAll(int fd, uint8_t* p, size_t n)
    {
        while (n) {
            pollfd pf{fd, POLLIN, 0};
            if (poll(&pf, 1, 3000) <= 0)
                return false;
            ssize_t r = recv(fd, p, n, 0);
            if (r <= 0)
                return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    }
    void run()
    {
        while (!m_stop) {
            // The short wait lets the loop see m_stop within about 20 ms when nobody connects.
            pollfd pf{m_listen, POLLIN, 0};
            if (poll(&pf, 1, 20) <= 0)
                continue;
            int c = accept(m_listen, nullptr, nullptr);
            if (c < 0)
                continue;
            // Connections are served one at a time, and the count of finished ones is also the
            // index: with nine scripts, the tenth connection gets the first script again.
            m_scripts[size_t(m_served) % m_scripts.size()](c);
            ++m_served;
            // Closing is done here and not in the scripts; the cut acknowledgement relies on it to
            // end the connection after its 12 bytes.
            close(c);
        }
    }

    std::vector<Script> m_scripts;
    int m_listen = -1;
    uint16_t m_port = 0;
    // Written on one thread and read on the other, hence atomic, as is the counter below.
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_served{0};
    std::thread m_thread;
};

// `type` is the three letters of the message plus the chunk letter. `declared` puts a false size
// into the header; 0 stands for the true one, 8 bytes of header plus the payload, so a size of 0
// itself cannot be sent.
std::vector<uint8_t> chunk(const char* type, const std::vector<uint8_t>& payload, uint32_t declared = 0)
{
    opcua::Writer w;
    for (int k = 0; k < 4; ++k)
        w.u8(uint8_t(type[k]));
    w.u32(declared ? declared : uint32_t(8 + payload.size()));
    w.raw(payload);
    return w.buf();
}

// A reply's type id and a good response header.
void replyStart(opcua::Writer& w, uint32_t type)
{
    w.typeId(type);
    // In order: time stamp, request handle, a good service result, no diagnostics, and a null
    // string table, whose count is -1.
    w.u64(0);
    w.u32(0);
    w.u32(0);
    w.u8(0);
    w.i32(-1);
    w.emptyExtensionObject();
}

std::vector<uint8_t> ack()
{
    opcua::Writer w;
    // Protocol version, two buffer sizes of 64 KiB, then 0 twice for no limit on the message size
    // and the chunk count.
    w.u32(0);
    w.u32(65536);
    w.u32(65536);
    w.u32(0);
    w.u32(0);
    return chunk("ACKF", w.buf());
}

// A valid reply to the channel request, then `next` for the session request.
void openThen(int fd, const std::vector<uint8_t>& next)
{
    // Follows the client through its first three requests: hello, channel, session. Whenever a
    // read fails the function just returns, and run() closes the connection.
    std::vector<uint8_t> in;
    if (!HostilePeer::readChunk(fd, in))
        return;
    HostilePeer::sendBytes(fd, ack());
    if (!HostilePeer::readChunk(fd, in))
        return;
    opcua::Writer w;
    w.u32(7); // channel
    w.bytes("http://opcfoundation.org/UA/SecurityPolicy#None");
    w.nullBytes();
    w.nullBytes();
    w.u32(1); // sequence
    // The request id sits after the security header of the request.
    opcua::Reader r(in.data() + 12, in.size() - 12);
    // The reader starts after 12 bytes, the chunk header and the channel id. Three fields with a
    // length prefix and the sequence number come before the request id, which is echoed so that
    // the client can match the reply to its request.
    r.skipBytes();
    r.skipBytes();
    r.skipBytes();
    r.u32();
    w.u32(r.u32());
    replyStart(w, 449);
    w.u32(0);
    // Channel 7 and token 1 must agree with the ones msg() writes, or a later reply would fail for
    // that reason and not for the fault its script is about. The lifetime of 600000 ms keeps a
    // renewal out of these short conversations.
    w.u32(7);
    w.u32(1);
    w.u64(0);
    w.u32(600000);
    w.nullBytes();
    HostilePeer::sendBytes(fd, chunk("OPNF", w.buf()));
    if (!HostilePeer::readChunk(fd, in))
        return;
    // The session request's id, echoed in `next` by the caller's layout.
    std::vector<uint8_t> reply = next;
    // In a MSG chunk the id lies at bytes 20 to 23, after the 8-byte header, channel, token and
    // sequence number, in the request as in the reply. Only the first chunk of `next` is patched.
    if (reply.size() >= 24 && reply[0] == 'M') {
        for (int k = 0; k < 4; ++k)
            reply[20 + size_t(k)] = in[20 + size_t(k)];
    }
    HostilePeer::sendBytes(fd, reply);
}

// A MSG chunk on channel 7 around `body` (the request id is patched in).
std::vector<uint8_t> msg(const std::vector<uint8_t>& body, char chunkType = 'F', uint32_t declared = 0)
{
    opcua::Writer w;
    // Channel, token, sequence number and a placeholder for the request id. The sequence number is
    // 2 because the channel reply used 1.
    w.u32(7);
    w.u32(1);
    w.u32(2);
    w.u32(0);
    w.raw(body);
    const char type[5] = {'M', 'S', 'G', chunkType, 0};
    return chunk(type, w.buf(), declared);
}

std::vector<uint8_t> sessionReplyWithHugeEndpointCount()
{
    opcua::Writer w;
    replyStart(w, 464);
    w.nodeId(opcua::NodeId::numeric(1, 5));
    w.nodeId(opcua::NodeId::numeric(1, 6));
    w.f64(60000);
    w.nullBytes();
    w.nullBytes();
    // The array of endpoints claims 2147483647 entries and the message ends right here, so the
    // decoder must fail on the count.
    w.i32(0x7FFFFFFF);
    return bytesOf(w);
}

} // namespace

TEST_F(NodeTest, AHostilePeerGivesErrorsAndReconnectsWithoutHarm)
{
    std::vector<uint8_t> hugeString;
    {
        // Written out by hand instead of with replyStart(), which would put a valid null string
        // table where this reply needs the false count.
        opcua::Writer w;
        w.typeId(464);
        w.u64(0);
        w.u32(0);
        w.u32(0);
        w.u8(0);
        w.i32(0x40000000); // string table count far past the end
        hugeString = w.buf();
    }
    // The last four scripts need openThen(), since their faults lie behind a working channel; the
    // others break off at the answer to the hello. The ERRF payload starts with 0x80810000 in
    // little-endian order: the client passes on the peer's own code, which shows as
    // BadTcpNotEnoughResources in the list below.
    std::vector<HostilePeer::Script> scripts = {
        // A chunk header declaring more than the receive buffer.
        [](int fd) { std::vector<uint8_t> in; HostilePeer::readChunk(fd, in); HostilePeer::sendBytes(fd, chunk("ACKF", {}, 0x7FFFFFF0)); },
        // A declared size below the header.
        [](int fd) { std::vector<uint8_t> in; HostilePeer::readChunk(fd, in); HostilePeer::sendBytes(fd, chunk("ACKF", {}, 3)); },
        // An unknown message type.
        [](int fd) { std::vector<uint8_t> in; HostilePeer::readChunk(fd, in); HostilePeer::sendBytes(fd, chunk("XYZF", {1, 2, 3, 4})); },
        // A cut acknowledgement, then the connection closes.
        [](int fd) { std::vector<uint8_t> in; HostilePeer::readChunk(fd, in); auto a = ack(); a.resize(12); HostilePeer::sendBytes(fd, a); },
        // An error message.
        [](int fd) { std::vector<uint8_t> in; HostilePeer::readChunk(fd, in); HostilePeer::sendBytes(fd, chunk("ERRF", {0, 0, 0x81, 0x80, 0xFF, 0xFF, 0xFF, 0xFF})); },
        // Session replies with lengths past the end.
        [](int fd) { openThen(fd, msg(sessionReplyWithHugeEndpointCount())); },
        [hugeString](int fd) { openThen(fd, msg(hugeString)); },
        // Endless intermediate chunks.
        [](int fd) {
            // Each chunk is 60024 bytes, under the 65536 agreed in the acknowledgement, and none
            // is marked final. It is the sum, about 12 MB, that the client has to refuse while it
            // collects them.
            std::vector<uint8_t> many;
            for (int k = 0; k < 200; ++k) {
                auto c = msg(std::vector<uint8_t>(60000, 0xAB), 'C');
                many.insert(many.end(), c.begin(), c.end());
            }
            openThen(fd, many);
        },
        // A message on another channel.
        [](int fd) { auto m = msg({1, 2, 3}); m[8] = 9; openThen(fd, m); },
    };
    HostilePeer peer(scripts);
    auto* n = makeAs<NodeOpc>(R"({"id":"o","type":"opc_in","name":"OPC","revision":12,"url":"opc.tcp://127.0.0.1:)" +
                              std::to_string(peer.port()) + R"(","namespaceindex":1,"items":[]})");
    deploy();
    // Each failed attempt is a state of the node, which keeps its last
    // states (a failure may show only briefly, and a loaded machine may hold
    // this thread back for longer); the peer goes round its list until every
    // failure has shown (on a loaded machine one round may end in a time-out
    // instead).
    const std::vector<std::string> expected = {"BadTcpMessageTooLarge", "BadTcpMessageTypeInvalid",
                                               "BadConnectionClosed", "BadTcpNotEnoughResources",
                                               "BadDecodingError", "BadSecureChannelIdInvalid"};
    std::set<std::string> reasons;
    auto allSeen = [&] {
        for (const std::string& status : expected)
            if (!reasons.count("Connection failed: " + status))
                return false;
        return true;
    };
    // More conversations than scripts means that the peer went through its list at least once and
    // the node still connected again afterwards.
    bool seen = eventually([&] {
        reasons.insert(n->getStateReason());
        // The current reason alone could miss a failure that was replaced between two polls, so
        // the history is added each time; the set drops the repeats.
        for (const Json::Value& state : n->stateHistoryToJson())
            reasons.insert(state["reason"].asString());
        return allSeen() && peer.served() > int(scripts.size());
    }, 90);
    std::string list;
    for (const std::string& r : reasons)
        list += r + "; ";
    ASSERT_TRUE(seen) << list;
    // No script ever completes a session, so the node cannot have left ERROR for good.
    EXPECT_EQ(n->getState(), NodeBase::ERROR);
}

TEST(OpcClient, NoServerIsAConnectionFailureWithAStatusName)
{
    // A port nothing listens on.
    std::string url = opctest::url(testsupport::freePort());
    struct Case {
        std::string url;
        opcua::StatusCode status;
    };
    // The first row fails at the connection, with the code named BadConnectionRejected above. The
    // other three fail on the URL itself: a wrong scheme, a port that is no number, and no host.
    const std::vector<Case> cases = {
        {url, 0x80AC0000},
        {"http://127.0.0.1:4840", 0x80830000},
        {"opc.tcp://127.0.0.1:port", 0x80830000},
        {"opc.tcp://", 0x80830000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        opcua::Client client;
        client.config().timeoutMs = 1000;
        // The callback captures nothing, and a static can be named in it without a capture. It is
        // reset for each row, or the code left by the row before could hide a callback that never
        // came.
        static opcua::StatusCode reported;
        reported = 0;
        client.config().stateCallback = [](opcua::Client*, opcua::Client::SessionState, opcua::StatusCode st) { reported = st; };
        EXPECT_EQ(client.connect(c.url), c.status);
        EXPECT_EQ(reported, c.status);
        // The failure sticks: iterating a client that did not connect returns the same status
        // again, not a good one.
        EXPECT_EQ(client.runIterate(10), c.status);
    }
}
