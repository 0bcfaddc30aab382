/*
 * Runs two cooperating threads on one interrogator connection. The acquisition loop opens the
 * connection, waits for peak sets, passes them through the configuration and sends the result to
 * the owning node under that node's mutex. The spectrum loop reads raw spectra through the same
 * Hyperion object and hands them to a publishing callback. It holds a plain pointer to that
 * object, so it has to be joined before the connection is deleted. It also copies the channels'
 * physical ports when constructed, so connect() must assign those first. Flags end both loops, and
 * stopSleep() cuts their pauses short.
 */
#include "nodes/hyperion/thread_hyperion.h"

#include "Application.h"
#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/ThreadedNode.h"
#include "utils/system/MutexAttr.h"

#include <csignal>
#include <exception>
#include <sstream>

namespace {

constexpr size_t STACK_SIZE = 1u << 20;

} // namespace

// ---- ThreadSpectrum ----

ThreadSpectrum::ThreadSpectrum(const std::string& name, Hyperion* hyperion, HyperionConfig* config,
                               const std::string& ownerID)
    : Thread(name, true, 1, STACK_SIZE)
    , m_ownerID(ownerID)
    , m_pHyperion(hyperion)
    , m_pHyperionConfig(config)
{
    // A snapshot: "num" is copied from physicalPort now, so the ports must already be assigned,
    // and later changes to the configuration do not show in it.
    m_fbgs = getFBGsFromConf();
    // The result is kept because a mutex that failed to initialise may be neither locked nor
    // destroyed; every later use tests m_mutexOk first.
    m_mutexOk = MutexAttr::pthread_mutex_robust_init(&m_handlerMutex) == 0;
    if (!m_mutexOk)
        Application::notifyConstructorError(std::string("ThreadSpectrum") + ":" +
                                            "ThreadSpectrum: failed to initialize m_handlerMutex" + "\n");
}

ThreadSpectrum::~ThreadSpectrum()
{
    if (m_mutexOk)
        pthread_mutex_destroy(&m_handlerMutex);
}

void ThreadSpectrum::setSpectrumPublishHandler(SpectrumPublishHandler handler)
{
    if (!m_mutexOk)
        return;
    // exec() calls the handler while holding this same mutex, so when another thread gets past
    // this point the previous handler is no longer running in the loop.
    MutexLock lock(m_handlerMutex);
    m_spectrumPublishHandler = handler;
}

void ThreadSpectrum::interrupt()
{
    // The flag is set before the sleeper is woken, so that the loop finds it when it checks again.
    // Nothing clears it: an interrupted thread is finished for good.
    m_interrupted.store(true);
    m_sleeper.stopSleep();
}

void ThreadSpectrum::stop()
{
    Thread::stop();
    m_sleeper.stopSleep();
}

void ThreadSpectrum::exec()
{
    while (!Application::theEnd() && !m_interrupted.load() && !isStopped()) {
        // The pause comes first, so the first spectra are read one period after the start, and the
        // "continue" below cannot turn into a busy loop.
        m_sleeper.sleepMs(PERIOD_MS);
        // Checked again because the sleep may have been cut short by a stop. Without a usable
        // mutex the thread ends here, before any lock is taken.
        if (Application::theEnd() || m_interrupted.load() || isStopped() || !m_mutexOk)
            break;
        bool wanted;
        {
            // Held only for the test: the instrument reads below can be slow, and a caller
            // installing a handler should not have to wait for them.
            MutexLock lock(m_handlerMutex);
            wanted = m_spectrumPublishHandler != nullptr;
        }
        if (!m_pHyperion || !wanted)
            continue;
        const Json::Value spectra = getSpectrums();
        MutexLock lock(m_handlerMutex);
        // Tested a second time because the handler may have been removed while the spectra were
        // being read. The lock stays held through the call.
        if (m_spectrumPublishHandler)
            m_spectrumPublishHandler(spectra, m_ownerID);
    }
}

Json::Value ThreadSpectrum::getFBGsFromConf() const
{
    Json::Value all(Json::arrayValue);
    for (const std::unique_ptr<HyperionConfig::Channel>& channel : m_pHyperionConfig->m_channels) {
        Json::Value element(Json::objectValue);
        element["num"] = Json::UInt(channel->physicalPort);
        // A channel without sensors still gets an element, with an empty list, so elements keep
        // the channels' positions in the configuration.
        Json::Value fbgs(Json::arrayValue);
        for (const std::unique_ptr<HyperionConfig::FBG>& fbg : channel->fbgs) {
            Json::Value f(Json::objectValue);
            f["name"] = fbg->name;
            f["ref"] = fbg->reference;
            f["min"] = fbg->waveLenMin;
            f["max"] = fbg->waveLenMax;
            fbgs.append(f);
        }
        element["fbgs"] = fbgs;
        all.append(element);
    }
    return all;
}

Json::Value ThreadSpectrum::getSpectrums()
{
    Json::Value spectra(Json::arrayValue);
    for (const std::unique_ptr<HyperionConfig::Channel>& channel : m_pHyperionConfig->m_channels) {
        // Skipped before the instrument is asked, so channels without sensors cost no read.
        if (channel->fbgs.empty())
            continue;
        const unsigned port = channel->physicalPort;
        Json::Value element(Json::objectValue);
        element["num"] = Json::UInt(port);
        element["spectrumInfo"] = getChannelSpectrum(port);
        // The sensors listed at the port's position; a port outside the
        // list reads null and never grows it.
        const Json::Value& fbgs = m_fbgs;
        element["fbgs"] = port >= 1 && port <= fbgs.size() ? fbgs[Json::ArrayIndex(port - 1)]["fbgs"] : Json::Value();
        spectra.append(element);
    }
    return spectra;
}

Json::Value ThreadSpectrum::getChannelSpectrum(unsigned port)
{
    if (!m_pHyperion)
        return Json::Value();
    hACQSpectrum spectrum;
    try {
        spectrum = m_pHyperion->get_raw_spectrum(port);
    } catch (const HyperionException& e) {
        Log << "get_raw_spectrum failed:" << e.msg() << std::endl;
        // Only this channel's "spectrumInfo" becomes null; getSpectrums() goes on with the
        // remaining channels.
        return Json::Value();
    }
    const size_t n = spectrum.data.size();
    if (n == 0) {
        Log << "empty spectrum" << std::endl;
        return Json::Value();
    }
    return cutSpectrum(spectrum);
}

Json::Value ThreadSpectrum::cutSpectrum(const hACQSpectrum& spectrum)
{
    const size_t n = spectrum.data.size();
    // Also keeps the divider at 1 or more: with fewer samples the division would give 0 and the
    // loop below would never advance.
    if (n < MIN_POINTS)
        return Json::Value();
    // Integer division: 799 samples give a divider of 1 and keep all 799, 800 give 2 and keep 400,
    // and 20001 give 50 and keep 401.
    const size_t divider = n / MIN_POINTS;
    Json::Value info(Json::objectValue);
    Json::Value data(Json::arrayValue);
    for (size_t i = 0; i < n; i += divider)
        data.append(Json::UInt(spectrum.data[i]));
    info["data"] = data;
    info["start"] = spectrum.header.startWavelength;
    // The spacing grows with the divider, so that point k of the cut data still lies at start + k
    // * incr.
    info["incr"] = double(divider) * spectrum.header.wavelengthIncrement;
    return info;
}

// ---- ThreadHyperion ----

ThreadHyperion::ThreadHyperion(const std::string& name, ThreadedNode* owner, HyperionConfig* config, bool enabled)
    : Companion(owner)
    , Thread(name, true, 7, STACK_SIZE)
    , m_pHyperionConfig(config)
    , m_enabled(enabled)
    , m_disabled(!enabled)
{
    // A write to a connection the interrogator closed must not end the
    // process.
    signal(SIGPIPE, SIG_IGN);
    m_mutexOk = MutexAttr::pthread_mutex_robust_init(&m_spectrumMutex) == 0;
    if (!m_mutexOk)
        Application::notifyConstructorError("ThreadHyperion:ThreadHyperion: failed to initialize the spectrum mutex\n");
}

ThreadHyperion::~ThreadHyperion()
{
    // Has to come before the mutex is destroyed, since stopping the spectrum thread locks it.
    disconnect();
    if (m_mutexOk)
        pthread_mutex_destroy(&m_spectrumMutex);
}

void ThreadHyperion::setSpectrumPublishHandler(SpectrumPublishHandler handler)
{
    if (!m_mutexOk)
        return;
    // The lock order is m_spectrumMutex first, then the spectrum thread's own handler mutex, which
    // the nested call takes.
    MutexLock lock(m_spectrumMutex);
    m_handler = handler;
    if (m_pThreadSpectrum)
        m_pThreadSpectrum->setSpectrumPublishHandler(handler);
}

void ThreadHyperion::stop()
{
    // Three kinds of waiting have to end: those inside the client, which was given the address of
    // m_cancel, the loops testing ending(), and the retry pause. m_cancel is not reset here, so
    // the stop is final.
    m_cancel.store(true);
    Thread::stop();
    m_sleeper.stopSleep();
}

bool ThreadHyperion::ending() const
{
    return Application::theEnd() || isStopped();
}

ThreadHyperion::HyperionModel ThreadHyperion::getModel(const std::string& hardware)
{
    std::vector<std::string> fields;
    size_t start = 0;
    while (start <= hardware.size()) {
        size_t end = hardware.find('#', start);
        if (end == std::string::npos)
            end = hardware.size();
        // Empty fields are dropped before counting: "A#SI255#B" and "#A##SI255" both have SI255 as
        // their second field. An empty string yields no field and ends as UNKNOWN.
        if (end > start)
            fields.push_back(hardware.substr(start, end - start));
        start = end + 1;
    }
    const std::string model = fields.size() > 1 ? fields[1] : "";
    Log << "Hyperion: HW model = " << model << std::endl;
    if (model == "SI255")
        return SI255;
    if (model == "SI155")
        return SI155;
    return UNKNOWN;
}

void ThreadHyperion::setPhysicalPort(HyperionConfig::Channel* channel, HyperionModel model, int count)
{
    const int lc = channel->logicalChannel;
    const int lp = channel->logicalPort;
    switch (model) {
    case SI155:
        channel->physicalPort = uint8_t(lp);
        break;
    case SI255:
        // With 4 channels the logical port is the physical one. Otherwise each group of four
        // logical ports shares a physical port: with 8 channels, logical channel 2 maps ports 1-4
        // to 3 and 5-8 to 4; in the remaining case it maps ports 1-4 to 5 and 13-16 to 8.
        if (count == 4)
            channel->physicalPort = uint8_t(lp);
        else if (count == 8)
            channel->physicalPort = uint8_t((lp - 1) / 4 + 2 * lc - 1);
        else
            channel->physicalPort = uint8_t((lp - 1) / 4 + 4 * lc - 3);
        break;
    case UNKNOWN:
        break;
    }
}

void ThreadHyperion::sendDefault()
{
    NodeData* data = getData();
    pthread_mutex_t* mutex = getMutex();
    if (!data || !mutex)
        return;
    // Held from filling the data until it is sent, so that no other user of the node's mutex
    // changes the message in between.
    MutexLock lock(*mutex);
    m_pHyperionConfig->outputDefault(data);
    m_pOwner->onCompanionSend(data);
}

bool ThreadHyperion::connect()
{
    const std::string& address = m_pHyperionConfig->m_ipAddress;
    if (!m_mute)
        Log << "Hyperion: attempting connection at " << address << std::endl;
    try {
        // The client gets the addresses of both flags, letting stop() and enable() act on its
        // waits from other threads. It must therefore not outlive this object.
        m_pHyperion = new Hyperion(address, PORT, TIMEOUT_MS, &m_cancel, &m_disabled);

        Log << "Hyperion: serial number is " << m_pHyperion->get_serial_number() << std::endl;
        std::string fw, fpga, library;
        m_pHyperion->get_version(fw, fpga, library);
        Log << "Hyperion: fwVersion " << fw << std::endl;
        Log << "Hyperion: fPGAVersion " << fpga << std::endl;
        Log << "Hyperion: hLibraryVersion " << library << std::endl;
        std::ostringstream speeds;
        for (int s : m_pHyperion->get_available_laser_scan_speeds())
            speeds << s << " ";
        Log << "Hyperion: Available scan speeds [ " << speeds.str() << "]" << std::endl;
        m_currentScanSpeed = m_pHyperion->get_laser_scan_speed();
        Log << "Hyperion: Current scan speed = " << m_currentScanSpeed << std::endl;
        // Thrown into the handler below, so that this case takes the same clean-up path as a
        // failed connection.
        if (m_currentScanSpeed == 0)
            throw HyperionException(0, "ScanSpeed is null");

        m_pHyperion->enable_peak_streaming(m_pHyperionConfig->m_frequencyDivider, nullptr);
        Log << "Hyperion: Output frequency divider = " << m_pHyperionConfig->m_frequencyDivider << std::endl;
        const int count = m_pHyperion->get_dut_channel_count();
        Log << "Hyperion: dut channels count is " << count << std::endl;
        Log << "Hyperion: config file has " << m_pHyperionConfig->m_nbChannels << " channels" << std::endl;

        const std::string hardware = m_pHyperion->get_hardware_information();
        const HyperionModel model = getModel(hardware);
        // Without a known model no port can be told: the peak sets could not
        // be matched with the channels.
        if (model == UNKNOWN)
            throw HyperionException(0, "Unsupported interrogator model in hardware information \"" + hardware + "\"");
        Log << "Hyperion: Active channels in configuration are :" << std::endl;
        std::vector<unsigned> ports;
        for (const std::unique_ptr<HyperionConfig::Channel>& channel : m_pHyperionConfig->m_channels) {
            // The ports are needed three times: for set_active_channels() below, for looking up
            // each peak set in exec(), and for the spectrum thread's snapshot.
            setPhysicalPort(channel.get(), model, count);
            Log << "Channel " << int(channel->logicalChannel) << ", Port " << int(channel->logicalPort)
                << " -> physicalPort " << int(channel->physicalPort) << std::endl;
            ports.push_back(channel->physicalPort);
        }
        m_pHyperion->set_active_channels(ports);
    } catch (const HyperionException& e) {
        setState(NodeBase::ERROR, "Failed to establish connection or to init interrogator", false);
        if (!m_mute)
            Log << "Hyperion : Exception = " << e.msg() << std::endl;
        m_mute = true;
        sendDefault();
        // Null when the constructor itself threw, because the assignment never took place.
        if (m_pHyperion) {
            try {
                // Guarded separately, because an exception escaping from here would skip the
                // delete and leave the old pointer set.
                m_pHyperion->disable_peak_streaming();
            } catch (const HyperionException&) {
                // The connection is being released anyway.
            }
            delete m_pHyperion;
            m_pHyperion = nullptr;
        }
        return false;
    }
    // Only a connection that is ready to stream counts: the mute and the
    // state change with it, so a refusing instrument neither floods the log
    // nor flips the state every attempt.
    m_mute = false;
    setState(NodeBase::OPERATIONAL, "", false);

    if (m_mutexOk) {
        MutexLock lock(m_spectrumMutex);
        if (!m_pThreadSpectrum) {
            Log << "Hyperion: : launch thread spectrum" << std::endl;
            m_pThreadSpectrum = new ThreadSpectrum("Spectrum-" + getName(), m_pHyperion, m_pHyperionConfig,
                                                   m_pOwner ? std::string(m_pOwner->getID()) : std::string());
            // Installed before the start. It may be null, in which case the thread just keeps
            // pausing until a handler arrives.
            m_pThreadSpectrum->setSpectrumPublishHandler(m_handler);
            m_pThreadSpectrum->start();
        }
    }
    return true;
}

void ThreadHyperion::stopSpectrumThread()
{
    if (!m_mutexOk)
        return;
    // Held until the thread is joined and deleted, so that setSpectrumPublishHandler() cannot
    // reach an object that is going away. A handler must not call back into that method, or the
    // join would wait for it forever.
    MutexLock lock(m_spectrumMutex);
    if (!m_pThreadSpectrum)
        return;
    m_pThreadSpectrum->interrupt();
    m_pThreadSpectrum->stop();
    m_pThreadSpectrum->join();
    delete m_pThreadSpectrum;
    m_pThreadSpectrum = nullptr;
}

bool ThreadHyperion::disconnect()
{
    // The spectrum thread reads through the connection: it ends first.
    if (m_pHyperion)
        m_pHyperion->abortSpectrum();
    stopSpectrumThread();
    if (m_pHyperion) {
        try {
            m_pHyperion->disable_peak_streaming();
        } catch (const HyperionException& e) {
            Log << "HyperionException while exiting:" << e.msg() << std::endl;
        }
        delete m_pHyperion;
        // Cleared so that a repeated call does nothing; exec() and the destructor both rely on
        // this.
        m_pHyperion = nullptr;
    }
    return true;
}

void ThreadHyperion::exec()
{
    while (!ending()) {
        if (!isEnabled()) {
            setState(NodeBase::WARNING, "Disabled", false);
            // The connection was already released when acquisition was switched off, so this only
            // polls for it to be switched on again.
            m_sleeper.sleepMs(RETRY_MS);
            continue;
        }
        if (!connect()) {
            // connect() has already set the error state, sent the default values and released the
            // client, so only the pause remains.
            m_sleeper.sleepMs(RETRY_MS);
            continue;
        }
        Log << "HYPERION " << getName() << " connected" << std::endl;
        try {
            while (!ending() && isEnabled()) {
                // Waits without holding the node's mutex, which is locked only once a peak set is
                // there.
                const hACQPeaks peaks = m_pHyperion->stream_peaks();
                NodeData* data = getData();
                pthread_mutex_t* mutex = getMutex();
                if (!data || !mutex)
                    continue;
                MutexLock lock(*mutex);
                // Every channel's sensors are filled in before the transducers are evaluated, so
                // that the formulas work on values from one and the same peak set.
                for (const std::unique_ptr<HyperionConfig::Channel>& channel : m_pHyperionConfig->m_channels)
                    m_pHyperionConfig->setChannelFBGsValues(channel.get(), peaks.get_channel(channel->physicalPort));
                m_pHyperionConfig->evaluateTranducers();
                m_pHyperionConfig->transducersToNodeData(data);
                m_pOwner->onCompanionSend(data);
            }
        } catch (const HyperionException& e) {
            // A wait cut short by the node's stop or by switching off is no
            // lost connection.
            if (!ending() && isEnabled()) {
                Log << "HyperionException while in main loop: " << e.msg() << std::endl;
                setState(NodeBase::ERROR, "Connection lost", false);
                sendDefault();
            }
        }
        Log << "Hyperion " << getName() << " main loop exit" << std::endl;
        // Also reached when acquisition was merely switched off: the instrument is released, and
        // switching on again goes through a full connect().
        disconnect();
    }
    disconnect();
}
