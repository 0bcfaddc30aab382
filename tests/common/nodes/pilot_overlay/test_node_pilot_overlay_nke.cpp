// The "pilot_overlay_nke" node deployed with a real "serial out" node on a
// socat pseudo-terminal pair: a simulated NKE pilot reads the sentences at
// the other end and reports its state through a test sender, as the SailNet
// input would. python3-nmea2 checks the sentences' checksums.
#include "../CaptureDeployTest.h"
#include "TopologyText.h"
#include "SimNkePilot.h"

#include "nodes/UcDataValue.h"
#include "nodes/pilot_overlay/NodePilotOvlNke.h"
#include "tests/common/support/JsonText.h"
#include "tests/common/support/PythonOracle.h"

#include <cstdlib>
#include <functional>

using namespace deploytest;
using nodetest::Captured;
using nodetest::capturedOn;
using testsupport::waitFor;

namespace {

constexpr int WAIT_MS = 20000;
constexpr uint8_t FRAMES = 0, STATUS = 1;
const char* const STOP = "$PNKEB,,05,00,*57";
const char* const HEADING_MODE = "$PNKEB,,05,08,02*5D";
const char* const MINUS_ONE = "$PNKEB,,05,02,*55";

using pilottest::wire;

std::string tube(const std::string& id, int port) { return pilottest::tube(id, "nke", port); }

std::string topology(const std::string& device)
{
    return "[" + tube("ctl", 0) + tube("sailnet", 1) + tube("bad", 1) + tube("fb", 2) + tube("mode", 9) +
           R"({"id":"p","type":"serial-port","name":"pilotport","serialport":"COM1","device":")" + device +
           R"(","baudrate":"4800","databits":"8","stopbits":"1","parity":"None","flowcontrol":"None"},
              {"id":"so","type":"serial out","name":"so","port":"p"},
              {"id":"nke","type":"pilot_overlay_nke","name":"nke","revision":"31","offset":"Offset",
               "engageOverlay":"EngageOverlay","offsetMaxVariation":"10","userTargetMaxVariation":"20",
               "wires":[[)" +
           wire("so", 0) + "," + wire("cap", 0) + "],[" + wire("cap", 1) + "],[" + wire("cap", 2) +
           R"(]]},{"id":"cap","type":"capture","name":"cap"}])";
}

std::string frameText(const Captured& c)
{
    auto it = c.bytes.find("Frame");
    return it == c.bytes.end() ? std::string() : it->second;
}

// The sentences the node sent, without CR LF.
std::vector<std::string> sentFrames()
{
    std::vector<std::string> out;
    for (const Captured& c : capturedOn(FRAMES)) {
        std::string f = frameText(c);
        if (f.size() >= 2 && f.compare(f.size() - 2, 2, "\r\n") == 0)
            f.resize(f.size() - 2);
        out.push_back(f);
    }
    return out;
}

size_t countOf(const std::vector<std::string>& v, const std::string& s)
{
    return size_t(std::count(v.begin(), v.end(), s));
}

// python3-nmea2's verdict on each sentence: "ok" or the checksum error.
std::vector<std::string> nmea2Verdicts(const std::vector<std::string>& sentences)
{
    std::vector<std::string> verdicts;
    for (const auto& words :
         testsupport::pythonOracle(CORVANE_SOURCE_DIR "/tests/common/nodes/pilot_overlay/nmea_checksum.py", sentences))
        verdicts.push_back(words.empty() ? std::string() : words[0]);
    return verdicts;
}

class NkeOverlay : public nodetest::CaptureDeployTest
{
protected:
    void SetUp() override
    {
        CaptureDeployTest::SetUp();
        setenv("HARDWARE_TYPE", "REAL", 1);
        unsetenv("HARDWARE_REV");
        ASSERT_TRUE(start(topology(m_pty.deviceA()))) << log();
    }

    static bool waitStatus(const std::function<bool(const Captured&)>& pred)
    {
        return waitFor([&] {
            std::vector<Captured> c = capturedOn(STATUS);
            return !c.empty() && pred(c.back());
        }, WAIT_MS);
    }
    static std::string text(const Captured& c, const std::string& name)
    {
        auto it = c.texts.find(name);
        return it == c.texts.end() ? std::string() : it->second;
    }
    // Waits for `n` more status messages (one a second at least).
    static bool statusesPass(size_t n)
    {
        const size_t from = capturedOn(STATUS).size();
        return waitFor([&] { return capturedOn(STATUS).size() >= from + n; }, WAIT_MS);
    }
    static UcDataValue* modeDashboard() { return node("nke")->findUcDataValue("PilotModeNKE"); }

    // Pilot engaged in heading mode at 100, overlay engaged with `offset`.
    void engage(float offset)
    {
        ASSERT_TRUE(waitStatus([](const Captured& c) {
            return c.number("PilotEngaged") == 1 && text(c, "Mode") == "Heading" && c.number("UserTarget") == 100;
        }));
        sendValues("ctl", {{"Offset", NodeDataValue(offset)}, {"EngageOverlay", NodeDataValue(true)}});
        ASSERT_TRUE(waitStatus([](const Captured& c) { return c.number("OverlayEngaged") == 1; }));
    }

    SocatPty m_pty;
};

} // namespace

// Offset -2 from 100: two one-degree commands, the second only once the
// pilot showed the first; the pilot ends at 98 and nothing more is sent.
TEST_F(NkeOverlay, OffsetBringsThePilotToTheCorrectedTargetOneConfirmedCommandAtATime)
{
    SimNkePilot pilot(m_pty, "sailnet", SimNkePilot::State());
    ASSERT_TRUE(pilot.opened());
    engage(-2.0f);
    ASSERT_TRUE(waitFor([&] { return pilot.state().setPoint == 98; }, WAIT_MS));
    ASSERT_TRUE(waitStatus([](const Captured& c) {
        return c.number("CorrectedTarget") == 98 && c.number("FeedbackTarget") == 98 && c.number("UserTarget") == 100;
    }));
    ASSERT_TRUE(statusesPass(2));

    std::vector<SimNkePilot::Received> got = pilot.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].sentence, MINUS_ONE);
    EXPECT_EQ(got[0].reportedSetPoint, 100);
    EXPECT_EQ(got[1].sentence, MINUS_ONE);
    EXPECT_EQ(got[1].reportedSetPoint, 99); // sent after the first showed
    EXPECT_EQ(pilot.bytes(), std::string(MINUS_ONE) + "\r\n" + MINUS_ONE + "\r\n");
    EXPECT_EQ(nmea2Verdicts({MINUS_ONE}), std::vector<std::string>{"ok"});
    EXPECT_EQ(node("nke")->getState(), NodeBase::OPERATIONAL);
}

// A mode request: the stop and heading-mode sentences, exactly, on the line;
// the pilot takes the mode and nothing more is sent.
TEST_F(NkeOverlay, ModeRequestWritesStopThenModeSentencesToTheSerialLine)
{
    SimNkePilot::State stopped;
    stopped.engaged = false;
    stopped.mode = 0;
    SimNkePilot pilot(m_pty, "sailnet", stopped);
    ASSERT_TRUE(pilot.opened());
    ASSERT_TRUE(waitStatus([](const Captured& c) { return text(c, "Mode") == "Stop"; }));

    sendValues("mode", {{"mode", NodeDataValue(int32_t(2))}});
    ASSERT_TRUE(waitStatus([](const Captured& c) { return text(c, "Mode") == "Heading"; }));
    ASSERT_TRUE(statusesPass(2));
    EXPECT_EQ(pilot.bytes(), std::string(STOP) + "\r\n" + HEADING_MODE + "\r\n");
    EXPECT_EQ(nmea2Verdicts({STOP, HEADING_MODE}), (std::vector<std::string>{"ok", "ok"}));
    EXPECT_EQ(modeDashboard()->asInteger(), 2); // follows the pilot's report
}

// A mode the pilot refuses: one attempt per 250 ms, twelve attempts, then
// the dashboard shows the pilot's mode again with a WARNING.
TEST_F(NkeOverlay, RefusedModeGetsABoundedNumberOfAttempts)
{
    SimNkePilot::State refusing;
    refusing.engaged = false;
    refusing.mode = 0;
    refusing.acceptsModes = false;
    SimNkePilot pilot(m_pty, "sailnet", refusing);
    ASSERT_TRUE(pilot.opened());
    ASSERT_TRUE(waitStatus([](const Captured& c) { return text(c, "Mode") == "Stop"; }));

    ASSERT_TRUE(modeDashboard()->setVal(2));
    ASSERT_TRUE(waitFor([] { return modeDashboard()->asInteger() == 0; }, WAIT_MS));
    EXPECT_EQ(node("nke")->getState(), NodeBase::WARNING);
    EXPECT_EQ(node("nke")->getStateReason(), "Pilot refused mode 2");
    ASSERT_TRUE(statusesPass(2));

    std::vector<std::string> frames = sentFrames();
    EXPECT_EQ(frames.size(), 24u);
    EXPECT_EQ(countOf(frames, STOP), 12u);
    EXPECT_EQ(countOf(frames, HEADING_MODE), 12u);
    // One attempt per 250 ms, not one per 20 ms tick. The node times an
    // attempt before its stop frame and the pause after it: a loaded machine
    // may delay one mode frame by a good part of a period, which shortens
    // its gap (never the whole span by more).
    constexpr uint64_t FRAME_LATE_US = 125000;
    std::vector<uint64_t> stamps;
    for (const Captured& c : capturedOn(FRAMES))
        if (frameText(c) == std::string(HEADING_MODE) + "\r\n")
            stamps.push_back(c.stampUs());
    ASSERT_EQ(stamps.size(), 12u);
    for (size_t k = 1; k < stamps.size(); ++k)
        EXPECT_GE(stamps[k] - stamps[k - 1], 250000u - FRAME_LATE_US) << k;
    EXPECT_GE(stamps.back() - stamps.front(), 11 * 250000u - FRAME_LATE_US);
    EXPECT_TRUE(waitFor([&] { return pilot.bytes().size() == 12 * (19 + 21); }, WAIT_MS));
}

// Truncated feedback sentences and SailNet numbers outside a byte change
// nothing; a whole 10-degree command of another remote disengages.
TEST_F(NkeOverlay, ShortSentencesAndOutOfRangeSailNetNumbersAreSkipped)
{
    SimNkePilot pilot(m_pty, "sailnet", SimNkePilot::State());
    ASSERT_TRUE(pilot.opened());
    engage(0.0f);
    const size_t from = capturedOn(STATUS).size();
    for (const char* s : {"$PNKEB,,05", "$PNKEB,,05,", "$PNKEB,,05,4"})
        sendValues("fb", {{"frame", NodeDataValue(s, uint16_t(strlen(s)))}});
    for (float v : {-1.0f, 256.0f, 1e10f, -1e10f})
        sendValues("bad", {{"StatusPilHR", NodeDataValue(v)}});
    for (float v : {259.0f, -253.0f})
        sendValues("bad", {{"ModePilHR", NodeDataValue(v)}});
    const char* port10 = "$PNKEB,,05,4,*63";
    sendValues("fb", {{"frame", NodeDataValue(port10, uint16_t(strlen(port10)))}});
    ASSERT_TRUE(waitStatus([](const Captured& c) { return c.number("OverlayEngaged") == 0; }));

    std::vector<std::string> events;
    std::vector<Captured> statuses = capturedOn(STATUS);
    for (size_t k = from; k < statuses.size(); ++k) {
        const Captured& c = statuses[k];
        EXPECT_EQ(text(c, "Mode"), "Heading");
        if (text(c, "OverlayDisengageEvent") != "None")
            events.push_back(text(c, "OverlayDisengageEvent"));
    }
    EXPECT_EQ(events, std::vector<std::string>{"Port10"});
    EXPECT_TRUE(pilot.received().empty());
}

// Non-opaque feedback and a non-integer mode request are refused.
TEST_F(NkeOverlay, WrongTypesOnFeedbackAndModeInputs)
{
    sendValues("fb", {{"frame", NodeDataValue("$PNKEB,,05,4,*63")}});
    ASSERT_TRUE(waitFor([this] { return logged("nke = Only opaque bytes are allowed as feedback input"); }, WAIT_MS))
        << log();
    sendValues("mode", {{"mode", NodeDataValue(2.0f)}});
    ASSERT_TRUE(waitFor([this] { return logged("nke = Only integer are allowed as mode input"); }, WAIT_MS)) << log();
    EXPECT_TRUE(capturedOn(FRAMES).empty());
}

// Sentences of every command, with and without a parameter, are valid NMEA.
TEST(NkeSentences, EveryCommandHasAValidChecksum)
{
    std::vector<std::string> sentences;
    for (char cmd : {'0', '1', '2', '3', '4', '5', '6', '7'})
        sentences.push_back(NodePilotOvlNke::nkeFrame(cmd, '\0'));
    for (char mode : {'0', '2', '3', '4', '5', '7'})
        sentences.push_back(NodePilotOvlNke::nkeFrame('8', mode));
    std::vector<std::string> bare;
    for (size_t k = 0; k < sentences.size(); ++k) {
        const std::string& s = sentences[k];
        EXPECT_EQ(s.size(), k < 8 ? 19u : 21u) << s;
        ASSERT_EQ(s.substr(s.size() - 2), "\r\n");
        bare.push_back(s.substr(0, s.size() - 2));
    }
    EXPECT_EQ(bare[2], MINUS_ONE);
    EXPECT_EQ(nmea2Verdicts(bare), std::vector<std::string>(bare.size(), "ok"));
}

// Settings: the revision, both value names and both limits are required.
TEST(NkeSettings, MissingOrInvalidSettingsArePermanentErrors)
{
    const std::string good = R"("offset":"Offset","engageOverlay":"Engage","offsetMaxVariation":"10",)"
                             R"("userTargetMaxVariation":"20")";
    std::vector<std::pair<std::string, std::string>> settings = pilottest::missingSettings();
    settings.insert(settings.begin(), {R"({"revision":"21",)" + good + "}", "Node revision mismatch, please replace this box"});
    for (const auto& s : settings) {
        SCOPED_TRACE(s.first);
        NodePilotOvlNke n(testsupport::parseJson(s.first));
        EXPECT_EQ(n.getState(), NodeBase::ERROR);
        EXPECT_TRUE(n.isStatePermanent());
        EXPECT_EQ(n.getStateReason(), s.second);
    }
    NodePilotOvlNke ok(testsupport::parseJson(R"({"revision":"39",)" + good + "}"));
    EXPECT_NE(ok.getState(), NodeBase::ERROR);
}
