#pragma once
// Client of an optical interrogator over TCP: identity, scan speeds, channel
// count and hardware text; peak streaming with a rate divider; raw spectra.
//
// Line protocol (requests and replies end with "\n"; a reply is "OK" with
// its payload after one blank, or "ERR <number> <message>"):
//   SERIAL            OK <serial number>
//   VERSION           OK <firmware>\t<FPGA version>
//   SPEEDS            OK <speed> <speed> ...
//   SPEED             OK <speed>
//   CHANNELS          OK <count>
//   HARDWARE          OK <text, fields separated by "#">
//   ACTIVE <p> <p>..  OK
//   STREAM <divider>  OK, then one line per peak set on this connection:
//                     PEAKS <port>=<nm>,<nm>;<port>=...
//                     (a peak "nan" or "inf" the instrument could not measure
//                     is left out of its set)
//   STOP              OK (after the last PEAKS line)
//   SPECTRUM <port>   OK <start nm> <increment nm> <sample> <sample> ...
// Raw spectra are asked on a second connection of their own, so that they
// can be read while the first one waits for the next peak set.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class HyperionException
{
public:
    HyperionException(int number, std::string message) : m_number(number), m_message(std::move(message)) {}
    int number() const { return m_number; }
    const std::string& message() const { return m_message; }
    // "<number>:  <message>"
    std::string msg() const { return std::to_string(m_number) + ":  " + m_message; }

private:
    int m_number;
    std::string m_message;
};

// The peaks of one scan, by optical port.
class hACQPeaks
{
public:
    // The port's peak wavelengths (nm) in reported order; none for a port
    // the set does not hold.
    std::vector<double> get_channel(unsigned port) const;
    std::map<unsigned, std::vector<double>> ports;
};

struct hACQSpectrumHeader {
    double startWavelength = 0; // nm
    double wavelengthIncrement = 0; // nm
};

struct hACQSpectrum {
    hACQSpectrumHeader header;
    std::vector<uint16_t> data;
};

class Hyperion
{
public:
    static constexpr int ERR_CONNECTION = 1; // refused, closed or unreachable
    static constexpr int ERR_PROTOCOL = 2; // a reply this client cannot read
    static constexpr int ERR_TIMEOUT = 3;
    static constexpr int ERR_CANCELLED = 4;
    // Longest reply line taken.
    static constexpr size_t MAX_LINE = 4u << 20;
    // Peak sets kept when they come before the reply to a request.
    static constexpr size_t MAX_HELD_SETS = 64;
    static constexpr const char* LIBRARY_VERSION = "corvane-link 1.0";

    // Connects to `address` (dotted IPv4) and `port`; `timeoutMs` bounds the
    // connection and each wait for a reply, and the wait for a peak set
    // until streaming starts. A set `cancel`
    // flag ends any wait at once with ERR_CANCELLED; a set `pause` flag ends
    // only the wait for the next peak set.
    Hyperion(const std::string& address, uint16_t port, int timeoutMs, const std::atomic<bool>* cancel = nullptr,
             const std::atomic<bool>* pause = nullptr);
    ~Hyperion();
    Hyperion(const Hyperion&) = delete;
    Hyperion& operator=(const Hyperion&) = delete;

    std::string get_serial_number();
    void get_version(std::string& fw, std::string& fpga, std::string& library);
    std::vector<int> get_available_laser_scan_speeds();
    int get_laser_scan_speed();
    // From then on a peak set is awaited for the time-out plus three
    // intervals of the stream (divider / the scan speed last read).
    void enable_peak_streaming(uint16_t divider, void* comm);
    int get_dut_channel_count();
    std::string get_hardware_information();
    void set_active_channels(const std::vector<unsigned>& ports);
    // The next streamed peak set: first those that came while a request
    // waited for its reply, then the next one to arrive.
    hACQPeaks stream_peaks();
    // From any thread, also while stream_peaks waits.
    hACQSpectrum get_raw_spectrum(unsigned port);
    void disable_peak_streaming();
    // The peak set of a "PEAKS" line's payload; ERR_PROTOCOL when malformed.
    static hACQPeaks parsePeaks(const std::string& payload);
    // Ends a raw-spectrum read now and refuses later ones; from any thread.
    void abortSpectrum() { m_spectrum.aborted.store(true); }

private:
    struct Connection {
        int fd = -1;
        std::string pending; // bytes read past the last line
        std::deque<std::string> heldSets; // PEAKS lines read before a reply
        std::atomic<bool> aborted{false};
    };
    void open(Connection& c);
    void close(Connection& c);
    void writeLine(Connection& c, const std::string& line);
    // `pausable`: the pause flag also ends the wait; `timeoutMs` 0: the
    // link's time-out.
    std::string readLine(Connection& c, bool pausable = false, int timeoutMs = 0);
    // Sends `request` and returns the payload of its "OK" reply; PEAKS lines
    // that come before it are held for stream_peaks.
    std::string ask(Connection& c, const std::string& request);

    std::string m_address;
    uint16_t m_port;
    int m_timeoutMs;
    // Under m_mainMutex: the scan speed last read (0: none) and the wait for
    // a peak set.
    int m_scanSpeed = 0;
    int m_streamTimeoutMs;
    const std::atomic<bool>* m_cancel;
    const std::atomic<bool>* m_pause;
    std::mutex m_mainMutex;
    Connection m_main;
    std::mutex m_spectrumMutex;
    Connection m_spectrum; // opened at the first raw spectrum
};
