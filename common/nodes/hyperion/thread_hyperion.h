#pragma once
// The acquisition threads of a "hyperion" node.
//
// ThreadHyperion connects to the interrogator, streams its peak sets, hands
// each to the configuration (peak assignment, transducer formulas) and sends
// the transducer values on the node's output 0, one message per peak set.
// It reconnects after failures (every 500 ms) and stays away from the
// instrument while acquisition is switched off.
//
// ThreadSpectrum, made at a successful connection and ended before the
// connection is released, reads the raw spectrum of every channel that has
// sensors twice a second while a publishing function is installed, cuts it
// to 400..799 points and hands the JSON description to that function.

#include "nodes/Companion.h"
#include "nodes/hyperion/hyperion_config.h"
#include "nodes/hyperion/hyperion_link.h"
#include "utils/system/InterruptibleSleeper.h"
#include "utils/system/Thread.h"
#include "web/SpectrumSource.h"

#include <atomic>
#include <cstdint>
#include <json/value.h>
#include <pthread.h>
#include <string>

class ThreadSpectrum : public Thread
{
public:
    using SpectrumPublishHandler = SpectrumSource::SpectrumPublishHandler;
    static constexpr uint32_t PERIOD_MS = 500;
    // Spectra are cut to at least this many points.
    static constexpr size_t MIN_POINTS = 400;

    ThreadSpectrum(const std::string& name, Hyperion* hyperion, HyperionConfig* config, const std::string& ownerID);
    ~ThreadSpectrum() override;

    // Null stops publishing; from any thread.
    void setSpectrumPublishHandler(SpectrumPublishHandler handler);
    void interrupt();
    void stop() override;

    // One element per channel with sensors: {"num", "spectrumInfo", "fbgs"}.
    Json::Value getSpectrums();
    // {"data", "start", "incr"} of `port`'s raw spectrum, or null (failed
    // read, under MIN_POINTS samples).
    Json::Value getChannelSpectrum(unsigned port);
    // {"data", "start", "incr"}: every (n / MIN_POINTS)-th sample; null
    // under MIN_POINTS samples.
    static Json::Value cutSpectrum(const hACQSpectrum& spectrum);
    // [{"num": physical port, "fbgs": [{"name", "ref", "min", "max"}...]}]
    // per channel in configuration order.
    Json::Value getFBGsFromConf() const;

protected:
    void exec() override;

private:
    std::string m_ownerID;
    Hyperion* m_pHyperion;
    HyperionConfig* m_pHyperionConfig;
    SpectrumPublishHandler m_spectrumPublishHandler = nullptr;
    pthread_mutex_t m_handlerMutex;
    bool m_mutexOk = false;
    Json::Value m_fbgs;
    std::atomic<bool> m_interrupted{false};
    InterruptibleSleeper m_sleeper;
};

class ThreadHyperion : public Companion, public Thread
{
public:
    using SpectrumPublishHandler = SpectrumSource::SpectrumPublishHandler;
    enum HyperionModel { SI155 = 0, SI255 = 1, UNKNOWN = 2 };

    static constexpr uint16_t PORT = 51971;
    static constexpr int TIMEOUT_MS = 10000;
    static constexpr uint32_t RETRY_MS = 500;

    ThreadHyperion(const std::string& name, ThreadedNode* owner, HyperionConfig* config, bool enabled);
    ~ThreadHyperion() override;

    // Kept, and handed to every spectrum thread made from now on; from any
    // thread.
    void setSpectrumPublishHandler(SpectrumPublishHandler handler);
    bool isEnabled() const { return m_enabled.load(); }
    // Switching off also ends a wait for the next peak set.
    void enable(bool on)
    {
        m_enabled.store(on);
        m_disabled.store(!on);
    }
    // Also ends a wait for the interrogator.
    void stop() override;

    // The model named by the second "#"-separated field of `hardware`.
    static HyperionModel getModel(const std::string& hardware);
    // The optical port of `channel` on a `model` with `count` channels (a
    // model of UNKNOWN leaves it alone).
    static void setPhysicalPort(HyperionConfig::Channel* channel, HyperionModel model, int count);

    bool connect();
    bool disconnect();

protected:
    void exec() override;

private:
    void sendDefault();
    void stopSpectrumThread();
    bool ending() const;

    HyperionConfig* m_pHyperionConfig;
    bool m_mute = false;
    std::atomic<bool> m_enabled;
    std::atomic<bool> m_disabled; // !m_enabled, as the client's pause flag
    std::atomic<bool> m_cancel{false};
    // Guards m_pThreadSpectrum and m_handler: a web server thread installs
    // the handler while this thread makes or ends the spectrum thread.
    pthread_mutex_t m_spectrumMutex;
    bool m_mutexOk = false;
    ThreadSpectrum* m_pThreadSpectrum = nullptr;
    SpectrumPublishHandler m_handler = nullptr;
    int m_currentScanSpeed = 0;
    Hyperion* m_pHyperion = nullptr;
    InterruptibleSleeper m_sleeper;
};
