#pragma once
// "signal_generator": a test signal (sine, square, triangle, sawtooth,
// constant or white noise) of "periodms", "amplitude" and "offset", sampled
// min(period, 100) times per period by a "Timer-" thread and sent as one
// Float on output 0.

#include "nodes/OwnedTimer.h"
#include "nodes/ThreadedNode.h"

#include <atomic>
#include <cstdint>
#include <json/value.h>
#include <string>


class NodeSignalGenerator : public ThreadedNode
{
public:
    enum SignalShape : uint8_t { SINUS = 0, SQUARE = 1, TRIANGLE = 2, SAWTOOTH = 3, CONSTANT = 4, WHITE_NOISE = 5 };
    static constexpr uint8_t MAX_SAMPLES_PER_PERIOD = 100;

    explicit NodeSignalGenerator(const Json::Value& object);
    ~NodeSignalGenerator() override;

    bool connect() override;
    void onStart() override;
    void onStop() override;
    static void timerCallback(void* node);

    // Sample c of s, as the timer writes it (white noise aside).
    static float sample(SignalShape shape, uint8_t c, uint8_t s, float amplitude, float offset);

    SignalShape getShape() const { return m_shape; }
    uint8_t samplesPerPeriod() const { return m_spp; }
    uint32_t samplePeriodUs() const { return m_samplePeriodUs; }
    const std::string& outputName() const { return m_outdataname; }
    bool hasTimer() const { return m_timer.exists(); }
    uint64_t samplesSent() const { return m_sent.load(std::memory_order_acquire); }

private:
    void periodicTask();

    SignalShape m_shape = SINUS;
    uint32_t m_signalPeriodMs = 0;
    uint32_t m_samplePeriodUs = 0;
    float m_amplitude = 0;
    float m_offset = 0;
    std::string m_outdataname;
    bool m_once = false;
    uint8_t m_cpt = 0;
    uint8_t m_spp = 0;
    OwnedTimer m_timer;
    std::atomic<uint64_t> m_sent{0};
};
