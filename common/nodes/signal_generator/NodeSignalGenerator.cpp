/*
 * Turns the node's settings into one period of a waveform and emits it sample by sample from a
 * timer. The constructor checks the settings and derives the sample count and spacing; connect()
 * creates the timer only if that succeeded, and onStart() and onStop() run and halt it. Each tick
 * enters through timerCallback() and reaches periodicTask(), which computes, sends and counts one
 * sample, then moves m_cpt on. m_spp stays 0 until the settings have been accepted.
 */
#include "nodes/signal_generator/NodeSignalGenerator.h"

#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeRevision.h"
#include "nodes/NodeSettings.h"
#include "nodes/TopologyFile.h"

#include <cmath>
#include <cstdlib>

CORVANE_NODE_KIND(NodeSignalGenerator, "signal_generator");

namespace {

struct ShapeName {
    const char* text;
    NodeSignalGenerator::SignalShape shape;
    // Used as the output name when "dataname" is empty; it differs from the text only for white
    // noise, which loses its space.
    const char* defaultName;
};

const ShapeName SHAPES[] = {
    {"Sinus", NodeSignalGenerator::SINUS, "Sinus"},
    {"Square", NodeSignalGenerator::SQUARE, "Square"},
    {"Triangle", NodeSignalGenerator::TRIANGLE, "Triangle"},
    {"Sawtooth", NodeSignalGenerator::SAWTOOTH, "Sawtooth"},
    {"Constant", NodeSignalGenerator::CONSTANT, "Constant"},
    {"White noise", NodeSignalGenerator::WHITE_NOISE, "WhiteNoise"},
};

constexpr float PI_F = 3.1415927f;

} // namespace

NodeSignalGenerator::NodeSignalGenerator(const Json::Value& object) : ThreadedNode(object)
{
    if (!NodeRevision::matches(object, 1)) {
        setState(ERROR, NodeRevision::MISMATCH, true);
        return;
    }
    const std::string shape = TopologyFile::member(object, "shape");
    const ShapeName* found = nullptr;
    for (const ShapeName& s : SHAPES)
        if (shape == s.text)
            found = &s;
    if (!found) {
        setState(ERROR, "Unknown shape '" + shape + "'", true);
        return;
    }
    m_shape = found->shape;

    const std::string period = TopologyFile::member(object, "periodms");
    long long ms = 0;
    std::string notWhole;
    // Samples are spaced period / min(period, 100): no sample count for a
    // period of 0, and the timer's periods end at 30 s.
    const uint64_t maxMs = uint64_t(ThreadTimer::MAX_PERIOD_US) * MAX_SAMPLES_PER_PERIOD / 1000;
    if (!NodeSettings::integer(object, "periodms", ms, notWhole) || ms < 1 || uint64_t(ms) > maxMs) {
        setState(ERROR, "Invalid periodms '" + period + "': expected 1 to " + std::to_string(maxMs) + " ms", true);
        return;
    }
    m_signalPeriodMs = uint32_t(ms);
    std::string error;
    if (!NodeSettings::lenientNumber(object, "amplitude", m_amplitude, error) ||
        !NodeSettings::lenientNumber(object, "offset", m_offset, error)) {
        setState(ERROR, error, true);
        return;
    }
    m_outdataname = TopologyFile::member(object, "dataname");
    if (m_outdataname.empty())
        m_outdataname = found->defaultName;

    m_spp = uint8_t(std::min<uint32_t>(m_signalPeriodMs, MAX_SAMPLES_PER_PERIOD));
    // The division leaves no remainder: 40 ms gives 40 samples 1000 us apart, 250 ms gives 100
    // samples 2500 us apart.
    m_samplePeriodUs = uint32_t(uint64_t(m_signalPeriodMs) * 1000 / m_spp);
    m_cpt = 0;
}

NodeSignalGenerator::~NodeSignalGenerator() = default;

bool NodeSignalGenerator::connect()
{
    // A constructor that returned early left m_spp at 0, and then there is no valid sample period
    // to create a timer with.
    if (m_spp != 0 && !disabled() && getState() != ERROR) {
        m_timer.create("Timer-" + getName(), m_samplePeriodUs, &NodeSignalGenerator::timerCallback, this);
    }
    return Node::connect();
}

void NodeSignalGenerator::onStart()
{
    Node::onStart();
    m_timer.start();
}

void NodeSignalGenerator::onStop()
{
    Node::onStop();
    m_timer.stop();
}

void NodeSignalGenerator::timerCallback(void* node)
{
    if (node)
        static_cast<NodeSignalGenerator*>(node)->periodicTask();
}

float NodeSignalGenerator::sample(SignalShape shape, uint8_t c, uint8_t s, float a, float o)
{
    const float cf = float(c), sf = float(s);
    switch (shape) {
    case SINUS:
        return o + a * std::sin(2 * cf * PI_F / sf);
    case SQUARE:
        // s / 2 is a whole-number division: with s = 5, steps 0 and 1 are high and steps 2 to 4
        // are low.
        return c < s / 2 ? o + a : o;
    case TRIANGLE:
        return c < s / 2 ? o + a * 2 * cf / sf : o + a * (2 - 2 * cf / sf);
    case SAWTOOTH:
        // The last step stays one step short of the top: with s = 100 and a = 10 it is o + 9.9,
        // then step 0 falls back to o.
        return o + a * cf / sf;
    case CONSTANT:
        return o;
    case WHITE_NOISE:
        // Spreads rand() over o - a to o + a: with a = 3 and o = 1, from -2 to 4.
        return o + (float(rand()) / float(RAND_MAX) - 0.5f) * 2 * a;
    }
    return o;
}

void NodeSignalGenerator::periodicTask()
{
    // Only this thread writes and sends output 0.
    NodeData& out = m_nodeData[0];
    out[m_outdataname] = sample(m_shape, m_cpt, m_spp, m_amplitude, m_offset);
    // The state first: whoever sees the sample sees the node working.
    if (!m_once) {
        m_once = true;
        setState(OPERATIONAL, "", false);
    }
    send(&out, 0);
    // Counted after send() returns, so a reader of samplesSent() does not count a sample still
    // being sent.
    m_sent.fetch_add(1, std::memory_order_acq_rel);
    if (++m_cpt >= m_spp)
        m_cpt = 0;
}
