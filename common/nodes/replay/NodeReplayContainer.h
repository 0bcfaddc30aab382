#pragma once
// "replay": plays a CSV file back as node values. The first line names the
// columns; every later line becomes one message on each output that the line
// gives a value to. Output i takes column j as a float ("d"), an integer
// ("i") or a string ("s") after the type keys of "outputDicos"[i]; any other
// key leaves the column out.
//
// Pace: with "frequency" above 0 a "Timer-" thread reads one line per period
// and sends it one period later; otherwise a "Consumer-" thread reads the
// time stamp in the leading columns and keeps the lines as far apart as their
// stamps, divided by the dashboard's "Replay_speed" (0 pauses). "loop" starts
// again at the first data line; releasing the "Restart" button does so too,
// also after the end of the record.
//
// Threads: the line reading and the sends run under the node mutex on the
// timer or consumer thread; the tick thread only sets the restart request and
// the speed (atomics) and wakes the consumer's sleep.

#include "nodes/Node.h"
#include "nodes/OwnedConsumer.h"
#include "nodes/OwnedTimer.h"
#include "utils/system/InterruptibleSleeper.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <json/value.h>
#include <string>
#include <vector>

class BooleanUcDataValue;
class ScalarUcDataValue;

class NodeReplayContainer : public Node
{
public:
    // Timer periods: at least 1 ms (a faster file is read at 1 kHz), at most
    // the timer's 30 s.
    static constexpr uint32_t MIN_PERIOD_US = 1000;
    // Longest sleep while paused before the speed is looked at again.
    static constexpr uint32_t PAUSE_CHECK_MS = 500;

    typedef std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> TimePoint;

    explicit NodeReplayContainer(const Json::Value& object);
    ~NodeReplayContainer() override;

    bool connect() override;
    void onStart() override;
    void onStop() override;
    void onCycleTick() override;
    void onInput(const NodeData*, uint8_t, uint8_t) override {}

    // Timer period for a frequency (Hz): 1000000 / f µs within
    // [MIN_PERIOD_US, 30 s]; 0 for a frequency that is not above 0.
    static uint32_t periodUsFor(double frequency);

    bool usesTimestamps() const { return m_useTimestamps; }
    bool hasTimer() const { return m_timer.exists(); }
    bool hasConsumer() const { return m_consumer.exists(); }
    uint32_t periodUs() const { return m_periodUs; }
    const std::vector<std::string>& headers() const { return m_headers; }
    float replaySpeed() const { return m_replaySpeed.load(std::memory_order_acquire); }
    // The button as the last tick saw it.
    bool restartButtonHeld() const { return m_isRestartButtonPushed.load(std::memory_order_acquire); }
    // The replay ended (end of record, or nothing playable) and waits for a
    // restart.
    bool stopped() const { return m_isStopRequested.load(std::memory_order_acquire); }
    // Lines sent since the start (on at least one output).
    uint64_t linesSent() const { return m_linesSent.load(std::memory_order_acquire); }

private:
    static void timerCallback(void* node);
    // Frequency mode, on the timer thread.
    void update();
    // Time-stamp mode, on the consumer thread.
    void sendAllUsingTimestamps();
    // With the node mutex held; releases it while sleeping. False when the
    // line must not be sent (stop or restart while waiting).
    bool waitUntilNextTimestamp();
    bool processLine();
    bool readLine();
    void rewind();
    bool parseTimestamp();
    void fillOutputData();
    void sendRefreshedData();
    // A stop or a restart cuts a wait short.
    bool waitAborted() const;
    // Sleeps (node mutex released) until the engine runs; false on stop.
    bool waitForRunningEngine();

    // ---- Settings ----
    std::string m_filePath = "replay.csv";
    char m_separatorType = ',';
    bool m_loop = false;
    double m_frequency = 0;
    uint32_t m_periodUs = 0;
    bool m_useTimestamps = false;
    std::vector<std::string> m_timestampKey;
    std::string m_timestampFormat;
    std::string m_headersTypeKey = "s,i,d,d,x";
    std::string m_initMsg;
    bool m_configured = false;

    // ---- File and current line ----
    std::ifstream m_stream;
    std::vector<std::string> m_headers;
    std::vector<std::string> m_data;
    std::vector<std::vector<std::string>> m_headersKey;
    std::vector<bool> m_isRefreshed;
    // A line of the current pass was played; a pass without one ends a loop.
    bool m_playedInPass = false;
    // Time-stamp mode: two lines of the current pass were stamps apart.
    bool m_passHadGap = false;

    // ---- Pace (consumer thread, node mutex) ----
    uint64_t m_prevTime = 0; // monotonic µs at which the previous line was due
    TimePoint m_prevTimestamp{};
    TimePoint m_nextTimestamp{};
    // No line sent since the start or the last rewind: the next is due at once.
    bool m_isReplayRestarted = true;

    // ---- Shared with the tick thread ----
    bool m_lineReadOk = false;
    std::atomic<bool> m_isStopRequested{false};
    std::atomic<bool> m_isRestartRequested{false};
    std::atomic<bool> m_isRestartButtonPushed{false};
    std::atomic<bool> m_stopping{false};
    std::atomic<float> m_replaySpeed{1.0f};
    std::atomic<uint64_t> m_linesSent{0};

    BooleanUcDataValue* m_ucDataRestart = nullptr;
    ScalarUcDataValue* m_ucDataReplaySpeed = nullptr;

    OwnedTimer m_timer;
    OwnedConsumer m_consumer;
    InterruptibleSleeper m_sleeper;
};
