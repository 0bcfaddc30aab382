// "quenta in" and "quenta out" deployed against a python3 Quenta processor
// on 127.0.0.73 (quenta_peer.py): a TCP listener that stands for the
// processor being reachable, and a UDP socket on the same port that checks
// each sentence with its own XOR and acknowledges at once.
#include "../InstrumentDeployTest.h"
#include "../SendValues.h"

#include "Application.h"
#include "corvane_test_paths.h"
#include "nodes/NodeDataValueAdd.h"
#include "nodes/quenta/node_quenta.h"
#include "nodes/quenta/node_quentaconfig.h"
#include "nodes/quenta/thread_quenta.h"
#include "tests/common/utils/network/NetTestSupport.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

using namespace nodetest;

namespace {

const char* const PROCESSOR = "127.0.0.73";

// One sentence the processor received.
struct Rx {
    // The peer's own verdict on the checksum.
    bool ok;
    // The port the node sent from, which is also where it can be reached.
    int sourcePort;
    std::string text;
    // When the test read the peer's line, not when the peer got the sentence, so gaps between two
    // entries are approximate.
    std::chrono::steady_clock::time_point at;
};

// Appends ',', two checksum digits and a newline, four characters in all. The result of frame() is
// not looked at, so `text` must fit a sentence.
std::string framed(const std::string& text)
{
    std::string d;
    ThreadQuenta::frame(text, d);
    return d;
}

std::string hex(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string h;
    // Unsigned, because a byte from 0x80 up would otherwise be negative and index outside
    // `digits`. 0x0A becomes "0a".
    for (unsigned char c : bytes) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

// Commands go to the peer as UDP datagrams to m_control; its answers come back as output lines,
// which collect() sorts into m_rx, m_done and m_accepts. These only grow during a test, so a test
// notes a size or an index and looks from there on.
class QuentaTest : public InstrumentDeployTest
{
protected:
    void TearDown() override
    {
        // The negotiation threads end on the application's stop flag, which
        // the application sets before it stops the nodes.
        Application::setEnd(true);
        if (HasFailure()) {
            std::cout << log();
            for (const Rx& r : m_rx)
                std::cout << "RX " << r.text << "\n";
        }
        InstrumentDeployTest::TearDown();
        // The flag is shared by the whole process; left set, it would end the negotiation threads
        // of the next test.
        Application::setEnd(false);
        if (m_socket >= 0)
            close(m_socket);
        // The peer goes last, after the nodes that talk to it have been stopped.
        m_peer.reset();
    }
    void startProcessor()
    {
        const std::string script =
            "import sys; exec(open('" CORVANE_SOURCE_DIR "/tests/common/nodes/quenta/quenta_peer.py').read())";
        m_peer.reset(new nettest::PeerProcess(script, {PROCESSOR}));
        // The processor binds a port the system gives it and says which.
        unsigned control = 0, processor = 0;
        const std::string ports = m_peer->waitFor("PORT ", 15000);
        // The control port comes first, the processor's port second; both are needed before
        // anything can be deployed or commanded.
        ASSERT_EQ(sscanf(ports.c_str(), "%u %u", &control, &processor), 2) << ports;
        m_control = testsupport::loopback(uint16_t(control));
        m_port = uint16_t(processor);
        m_socket = testsupport::udpSocket();
        ASSERT_GE(m_socket, 0);
    }
    // Needs startProcessor() first: until then m_port is 0 and would be written into the
    // configuration.
    std::string config() const
    {
        return R"({"id":"cfg","type":"quenta-config","name":"Q","ip":")" + std::string(PROCESSOR) + R"(","port":")" +
               std::to_string(m_port) + R"("})";
    }
    // A variable's place in the list is its channel number: by default TWS is channel 0 and BSP
    // channel 1.
    std::string inTopology(
        const std::string& variables = R"([{"quenta":"TWS","dec":"Auto"},{"quenta":"BSP","dec":"2"}])")
    {
        return "[" + config() + R"(,{"id":"qi","type":"quenta in","name":"QIN","quentaconfig":"cfg","variables":)" +
               variables + R"(,"wires":[[{"node":"cap","targetPort":0}]]},{"id":"cap","type":"capture","name":"cap"}])";
    }
    void collect()
    {
        if (!m_peer)
            return;
        for (const std::string& l : m_peer->readAvailableLines()) {
            if (l.compare(0, 3, "RX ") == 0) {
                // In "RX ok 40000 #SV,0,1" `a` is 5 and `b` is 11: the port lies between them and
                // the rest is the sentence, which may hold spaces itself. Without a second space
                // the text is empty.
                const size_t a = l.find(' ', 3), b = l.find(' ', a + 1);
                m_rx.push_back({l.compare(3, 2, "ok") == 0, std::stoi(l.substr(a + 1, b - a - 1)),
                                b == std::string::npos ? "" : l.substr(b + 1), std::chrono::steady_clock::now()});
            } else if (l.compare(0, 5, "DONE ") == 0) {
                m_done.push_back(l.substr(5));
            } else if (l == "ACCEPT") {
                ++m_accepts;
            }
        }
    }
    // Sends a control command and waits for the peer to have done it.
    void command(const std::string& c)
    {
        // Taken before sending, so that the DONE of an earlier command with the same word is not
        // taken for this one.
        const size_t before = m_done.size();
        sendto(m_socket, c.data(), c.size(), 0, reinterpret_cast<const sockaddr*>(&m_control), sizeof m_control);
        // The peer confirms with the first word only: "SEND #SV,1,1.5" is answered by "DONE SEND".
        const std::string word = c.substr(0, c.find(' '));
        ASSERT_TRUE(spin([&] { return m_done.size() > before && m_done.back() == word; }, 10000,
                         [&] { collect(); }))
            << c;
    }
    // The processor sends `text` with its checksum.
    void say(const std::string& text) { command("SEND " + text); }
    // Sends the bytes exactly as given, for sentences with a wrong or missing checksum. Hex digits
    // carry the newline through the text command.
    void raw(const std::string& bytes) { command("RAW " + hex(bytes)); }

    // Index of the first sentence from `from` on that is `text`; -1 on time-out.
    long waitRx(const std::string& text, size_t from = 0, int ms = 10000)
    {
        long found = -1;
        spin(
            [&] {
                // Scans again from `from` each time, so a sentence that arrived before the call
                // counts too. Indexes stay valid because nothing is removed from m_rx.
                for (size_t i = from; i < m_rx.size(); ++i)
                    if (m_rx[i].text == text) {
                        found = long(i);
                        return true;
                    }
                return false;
            },
            ms, [&] { collect(); });
        return found;
    }
    std::vector<std::string> textsFrom(size_t from) const
    {
        std::vector<std::string> t;
        for (size_t i = from; i < m_rx.size(); ++i)
            t.push_back(m_rx[i].text);
        return t;
    }
    bool stateIs(const std::string& id, NodeBase::NodeState state, const std::string& reason = "")
    {
        return spin([&] {
            // Keeps reading the peer's lines while waiting, so m_rx is current when the state is
            // reached. An empty `reason` matches any.
            collect();
            Node* n = deploytest::node(id);
            return n && n->getState() == state && (reason.empty() || n->getStateReason() == reason);
        });
    }
    // The whole negotiation of "qi" from the sentence at `from` on.
    void expectInNegotiation(size_t from)
    {
        const long clear = waitRx("#CLEARREFRESHEDVARS", from);
        // Stops here on -1, which as a size_t would become a huge start index for the next search.
        ASSERT_GE(clear, 0);
        // Each search starts at the sentence found before, which proves the order. "Auto" is
        // declared as 255 decimals, "2" as 2. A time-out gives -1 and fails the comparison as
        // well.
        const long tws = waitRx("#SETREFRESHEDVAR,0,TWS,TWS,255", size_t(clear));
        ASSERT_GT(tws, clear);
        const long bsp = waitRx("#SETREFRESHEDVAR,1,BSP,BSP,2", size_t(tws));
        ASSERT_GT(bsp, tws);
        ASSERT_GT(waitRx("#ENABLEREFRESHEDVARS", size_t(bsp)), bsp);
        ASSERT_TRUE(stateIs("qi", NodeBase::OPERATIONAL));
    }

    uint16_t m_port = 0;
    std::unique_ptr<nettest::PeerProcess> m_peer;
    sockaddr_in m_control{};
    // -1 until startProcessor() opens it; TearDown closes it only when it is open.
    int m_socket = -1;
    std::vector<Rx> m_rx;
    std::vector<std::string> m_done;
    // Connections the peer's listener has accepted so far; a rise shows a reconnection.
    int m_accepts = 0;
};

} // namespace

TEST(QuentaSentence, FramingAndChecks)
{
    std::string d;
    ASSERT_TRUE(ThreadQuenta::frame("#ENABLEREFRESHEDVARS", d));
    EXPECT_EQ(d, "#ENABLEREFRESHEDVARS,44\n");
    ASSERT_TRUE(ThreadQuenta::frame("#SV,0,12.5", d));
    // The checksum is the XOR of all characters up to and including the comma before it:
    // "#SV,0,12.5" alone gives 0E, and with ',' (2C) it becomes 22.
    EXPECT_EQ(d, "#SV,0,12.5,22\n");
    // 252 characters plus the four added ones make 256, the longest sentence; one more is refused.
    EXPECT_TRUE(ThreadQuenta::frame(std::string(252, 'A'), d));
    EXPECT_EQ(d.size(), 256u);
    EXPECT_FALSE(ThreadQuenta::frame(std::string(253, 'A'), d));

    const std::string wrong = "#SV,0,12.5,2A\n"; // its checksum is 22
    const std::string good = framed("#SV,0,9.25");
    // The checksum must hold a letter, here 2A; with digits only, the lower-case variant would
    // equal the good sentence and prove nothing.
    ASSERT_NE(good.find_first_of("ABCDEF", good.size() - 3), std::string::npos) << good;
    std::string lower = good;
    // Touches the two checksum digits only and leaves the newline: "2A" becomes "2a".
    for (size_t i = lower.size() - 3; i < lower.size() - 1; ++i)
        lower[i] = char(tolower(lower[i]));
    struct Case {
        std::string bytes;
        bool valid;
    } cases[] = {
        {good, true},
        {lower, false},
        {good.substr(0, 9), false},
        {std::string("#SV,0,12.75") + good.substr(good.size() - 3), false}, // no ',' before the checksum
        {"X" + good.substr(1), false},
        {wrong, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NodeQuenta::validateRQSPSentence(c.bytes.data(), c.bytes.size()), c.valid) << c.bytes;
}

TEST_F(QuentaTest, InNegotiatesRefreshesAndPublishesTheValues)
{
    startProcessor();
    startWebServer();
    ASSERT_TRUE(start(inTopology()));
    expectInNegotiation(0);
    for (const Rx& r : m_rx)
        EXPECT_TRUE(r.ok) << r.text;

    // Then once a second, and nothing else.
    const long first = waitRx("#ENABLEREFRESHEDVARS");
    // Starts one past the first hit, which would otherwise be found again.
    const long second = waitRx("#ENABLEREFRESHEDVARS", size_t(first) + 1, 5000);
    ASSERT_GT(second, first);
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(m_rx[second].at - m_rx[first].at);
    // Below the full second, since the times are those of reading the lines.
    EXPECT_GE(gap.count(), 700);
    EXPECT_EQ(textsFrom(size_t(first) + 1).front(), "#ENABLEREFRESHEDVARS");

    // Pairs of channel and value: 0 carries 12.5 for TWS, 1 carries 7.25 for BSP.
    say("#SV,0,12.5,1,7.25,7,3.5,255,9");
    ASSERT_TRUE(spin([&] { return capture()->count() >= 1; }));
    const Captured c = capture()->captured().back();
    EXPECT_FLOAT_EQ(c.number("TWS"), 12.5f);
    EXPECT_FLOAT_EQ(c.number("BSP"), 7.25f);
    EXPECT_EQ(c.types.size(), 2u); // channels 7 and 255 name no variable
    NodeData* out = deploytest::node("qi")->getOutput(0);
    // "Auto" shows as -1 in the node's data, although it was declared to the processor as 255.
    EXPECT_EQ((*out)["TWS"].getAdd()->getDevicePreferedDecimals(), -1);
    EXPECT_EQ((*out)["BSP"].getAdd()->getDevicePreferedDecimals(), 2);
    EXPECT_EQ(dataEntry("QIN", "TWS")["value"].asString(), "12.5");
    EXPECT_EQ(dataEntry("QIN", "BSP")["value"].asString(), "7.25");

    // Refused datagrams change nothing; the next good one is taken.
    std::string lower = framed("#SV,0,18.25");
    for (size_t i = lower.size() - 3; i < lower.size() - 1; ++i)
        lower[i] = char(tolower(lower[i]));
    // Its checksum is 1A, so the lower-case form really differs.
    ASSERT_NE(lower.find_first_of("abcdef", lower.size() - 3), std::string::npos);
    raw(lower);
    // Cut right after the comma, so the checksum and the newline are missing.
    raw(framed("#SV,0,99").substr(0, 9));
    // "#SV,0,99.5" has 10 characters, so substr(11) skips the comma and begins at the checksum
    // digits.
    raw("#SV,0,99.5" + framed("#SV,0,99.5").substr(11)); // checksum without its ','
    // The checksum is right here, so only the contents of the fields can get this sentence
    // refused.
    raw(framed("#SV,x,99.5,0,zz")); // no channel number, no number
    // Another sender than the processor is not heard.
    const std::string other = framed("#SV,0,18.25");
    // The source port of the node's own sentences is where it listens. The sentence is well
    // formed, so the sender is the only ground for ignoring it.
    const sockaddr_in node = testsupport::loopback(uint16_t(m_rx.front().sourcePort));
    sendto(m_socket, other.data(), other.size(), 0, reinterpret_cast<const sockaddr*>(&node), sizeof node);
    ASSERT_TRUE(spin([&] { return logged("QIN: datagrams of 127.0.0.1 ignored, the processor is 127.0.0.73"); }));
    // Counted once the log shows that the foreign datagram was handled, so the next message can
    // only come from the sentence below.
    const size_t before = capture()->count();
    say("#SV,1,1.5");
    ASSERT_TRUE(spin([&] { return capture()->count() > before; }));
    // 18.25 was carried by both the lower-case sentence and the foreign one, so this covers the
    // two.
    for (const Captured& m : capture()->captured())
        EXPECT_NE(m.number("TWS"), 18.25f);
    EXPECT_EQ(capture()->count(), before + 1);
    EXPECT_FLOAT_EQ(capture()->captured().back().number("BSP"), 1.5f);
    EXPECT_TRUE(logged("Invalid RPSQ sentence received : #SV,0,99"));
    EXPECT_TRUE(logged("Invalid RQSP Checksum : "));

    // The processor refuses something: its sentence is the reason.
    say("#ERROR,<TWS> unknown");
    std::string shown = framed("#ERROR,<TWS> unknown");
    // The reason keeps the checksum but not the newline, and has spaces in place of '<' and '>',
    // at positions 7 and 11.
    shown.pop_back();
    shown[7] = shown[11] = ' ';
    EXPECT_TRUE(stateIs("qi", NodeBase::ERROR, "Error from Quenta processor: " + shown));
}

TEST_F(QuentaTest, LostLinkShowsAndTheNextConnectionNegotiatesAgain)
{
    startProcessor();
    ASSERT_TRUE(start(inTopology()));
    expectInNegotiation(0);

    command("DOWN");
    ASSERT_TRUE(stateIs("qi", NodeBase::ERROR, "Connection with Quenta is lost"));
    EXPECT_TRUE(logged("Quenta disconnection noticed"));
    // Taken after the loss was seen, so that sentences of the first negotiation cannot satisfy the
    // second check.
    const size_t mark = m_rx.size();
    command("UP");
    expectInNegotiation(mark);
}

TEST_F(QuentaTest, ReconnectionWithinThePauseDeclaresEveryChannelAgain)
{
    startProcessor();
    ASSERT_TRUE(start(inTopology()));
    expectInNegotiation(0);
    // Lost and back at once, while the thread rests in its negotiated state.
    const int accepts = m_accepts;
    // Both marks are taken before the command: command() already collects lines while it waits,
    // and these may include the new connection and its first sentences.
    const size_t mark = m_rx.size();
    command("DROP");
    ASSERT_TRUE(spin([&] { return m_accepts > accepts; }, 10000, [&] { collect(); }));
    expectInNegotiation(mark);
}

TEST_F(QuentaTest, OutSendsValuesOnceNegotiatedAndRefusesWhatDoesNotFit)
{
    startProcessor();
    // "talune" is the key in the incoming message, "quenta" the name declared to the processor;
    // channels run from 0 for F to 5 for W.
    const std::string topology =
        "[" + config() +
        R"(,{"id":"src","type":"tube","name":"src","wires":[[{"node":"qo","targetPort":0}]]},
            {"id":"qo","type":"quenta out","name":"QOUT","quentaconfig":"cfg","variables":[
              {"quenta":"F","dec":"1","talune":"f"},{"quenta":"I","dec":"1","talune":"i"},
              {"quenta":"P","dec":"3","talune":"p"},{"quenta":"A","dec":"Auto","talune":"a"},
              {"quenta":"S","dec":"2","talune":"s"},{"quenta":"W","dec":"250","talune":"w"}]}])";
    // Muted before the start, the peer leaves #CLEARREMOTEVARS unanswered and holds the node in
    // mid-negotiation; the answer is given by hand further down.
    command("MUTE");
    ASSERT_TRUE(start(topology));
    ASSERT_GE(waitRx("#CLEARREMOTEVARS"), 0);
    // Not negotiated yet: nothing is sent.
    deploytest::sendValues("src", {{"f", NodeDataValue(99.0f)}});
    command("TALK");
    say("#REMOTEVARSCLEAR");
    // Any datagram of the processor shows the node OPERATIONAL: the
    // negotiation is complete once the last channel is declared.
    ASSERT_GE(waitRx("#SETREMOTEVAR,5,W"), 0);
    auto* qo = dynamic_cast<NodeQuenta*>(deploytest::node("qo"));
    ASSERT_TRUE(spin([&] { return qo->getVars().initDone.load(); }));

    deploytest::sendValues("src", {{"f", NodeDataValue(2.5f)},
                                   {"i", NodeDataValue(int32_t(7))},
                                   {"p", NodeDataValue(1.23456f)},
                                   {"a", NodeDataValue(4.5f)},
                                   {"s", NodeDataValue("text")}});
    // Found first because the other values are searched from its index on.
    const long f = waitRx("#RV,0,2.5");
    ASSERT_GE(f, 0) << "first #RV";
    char autoText[300];
    // The decimals for "Auto" are a setting read at run time, so the expected text is built from
    // it. The others are fixed: 7 with one decimal is "7.0", 1.23456 with three is "1.235", and a
    // text is sent as "nan".
    snprintf(autoText, sizeof autoText, "#RV,3,%.*f", int(Decimals::getDefaultDecDisplay()), 4.5);
    for (const std::string& t : std::vector<std::string>{"#RV,1,7.0", "#RV,2,1.235", "#RV,4,nan", autoText})
        EXPECT_GE(waitRx(t, size_t(f)), 0) << t;
    // The 99 sent too early would have arrived as "#RV,0,99.0".
    for (const Rx& r : m_rx)
        EXPECT_NE(r.text.compare(0, 7, "#RV,0,9"), 0) << "sent before the negotiation: " << r.text;
    EXPECT_TRUE(logged(".s is not scalar"));

    // 250 decimals of 3.4e38 do not fit a sentence: refused whole.
    deploytest::sendValues("src", {{"w", NodeDataValue(3.4e38f)}});
    // 3.4e38 has 39 digits before the point, so with the point and 250 decimals the value alone
    // takes 290 characters, past the limit of 252.
    ASSERT_TRUE(stateIs("qo", NodeBase::ERROR));
    EXPECT_EQ(deploytest::node("qo")->getStateReason().compare(0, 26, "Error sending data #RV,5,3"), 0);
    // Not even a shortened sentence for channel 5 may have gone out.
    for (const Rx& r : m_rx)
        EXPECT_EQ(r.text.find("#RV,5"), std::string::npos);
}

TEST_F(QuentaTest, DeclarationTooLongForASentenceIsRefused)
{
    startProcessor();
    // The name goes twice into the declaration: 420 characters.
    ASSERT_TRUE(start(inTopology(R"([{"quenta":")" + std::string(200, 'N') + R"(","dec":"1"}])")));
    // The opening sentence still goes out; the refusal comes at the declaration that follows it.
    ASSERT_GE(waitRx("#CLEARREFRESHEDVARS"), 0);
    EXPECT_TRUE(stateIs("qi", NodeBase::ERROR, "Failed to send #SETREFRESHEDVAR sentence to Quenta processor"));
    for (const Rx& r : m_rx)
        EXPECT_EQ(r.text.find("#SETREFRESHEDVAR"), std::string::npos);
}

TEST_F(QuentaTest, ConfigurationTable)
{
    // c2 repeats the address and port of c1, and noip has no address. "a" names a configuration
    // that does not exist, and "d" names a node of another type.
    const std::string topology = R"([
        {"id":"c1","type":"quenta-config","name":"C1","ip":"127.0.0.73","port":"4100"},
        {"id":"c2","type":"quenta-config","name":"C2","ip":"127.0.0.73","port":"4100"},
        {"id":"noip","type":"quenta-config","name":"C3","port":"4101"},
        {"id":"a","type":"quenta in","name":"A","quentaconfig":"none","wires":[[{"node":"cap","targetPort":0}]]},
        {"id":"b","type":"quenta in","name":"B","quentaconfig":"noip"},
        {"id":"c","type":"quenta out","name":"C","quentaconfig":"c2"},
        {"id":"d","type":"quenta out","name":"D","quentaconfig":"cap"},
        {"id":"cap","type":"capture","name":"cap"}])";
    ASSERT_TRUE(start(topology));
    // c1 alone gets into the table: c2 finds its address and port taken, and noip has no address
    // to enter.
    EXPECT_EQ(NodeQuentaConfig::registeredCount(), 1);
    auto reason = [](const char* id) { return deploytest::node(id)->getStateReason(); };
    EXPECT_EQ(reason("c2"), "Conflicting quenta config detected");
    EXPECT_EQ(reason("a"), "Failed to get quenta config");
    EXPECT_EQ(reason("d"), "Failed to get quenta config");
    // A node whose configuration exists but was not registered gives this reason, for noip as well
    // as for c2.
    EXPECT_EQ(reason("b"), "Conflicting quenta config detected");
    EXPECT_EQ(reason("c"), "Conflicting quenta config detected");
    EXPECT_TRUE(logged("Failed to get quenta config none"));
    for (const char* id : {"a", "b", "c", "d"}) {
        auto* q = dynamic_cast<NodeQuenta*>(deploytest::node(id));
        // Without a registered configuration a node gets no communication thread.
        EXPECT_EQ(q->getQuentaThread(), nullptr) << id;
    }
    NodeBase::cycleTick(); // the application's cycle thread, by hand
    EXPECT_EQ(deploytest::node("c1")->getState(), NodeBase::OPERATIONAL);
    // The same tick leaves the unregistered configuration in its STARTED state.
    EXPECT_EQ(deploytest::node("noip")->getState(), NodeBase::STARTED);
    finish();
    // An entry left behind would conflict with a later configuration for the same address and
    // port.
    EXPECT_EQ(NodeQuentaConfig::registeredCount(), 0);
}
