/*
 * Samples one analog channel on its own thread: it writes the converter's offset and scale as
 * text, then reads the raw value at a fixed period, turns it into volts and hands it to the owning
 * node. The constructor sets the range pins and copies settings that the node has already checked.
 * exec does the setup and enters the loop, which ends on a stop or on a failed sleep or read. The
 * loop keeps its descriptor open in m_fd, while getParameter opens the file for each call.
 */
#include "nodes/analog/ThreadAnalog.h"

#include "Application.h"
#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/NodeSettings.h"
#include "nodes/ThreadedNode.h"
#include "nodes/TopologyFile.h"
#include "utils/Utils.h"
#include "utils/gpio/Gpio.h"
#include "utils/system/DevicePath.h"

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

ThreadAnalog::ThreadAnalog(ThreadedNode* owner, const std::string& name, const Json::Value& object)
    : Companion(owner), Thread(name, true, PRIORITY)
{
    m_jsonRoot = TopologyFile::at(TopologyFile::at(object, "gpios"), Json::ArrayIndex(0));
    if (m_jsonRoot.isObject()) {
        // The front end's range pins; a pin that cannot be set is left as is.
        for (const std::string& pin : m_jsonRoot.getMemberNames()) {
            unsigned number = 0;
            if (!Gpio::pin_number(pin, number))
                continue;
            Gpio::gpio_handle g;
            if (Gpio::gpio_open(&g, number, Gpio::GPIO_DIR_OUT) == 0) {
                // The member's value is the level: 0, or text that is no number, drives the pin
                // low, any other number high.
                const long level = strtol(TopologyFile::member(m_jsonRoot, pin.c_str()).c_str(), nullptr, 10);
                Gpio::gpio_write(&g, level != 0);
            }
            Gpio::gpio_close(&g);
        }
    }
    m_name = TopologyFile::member(object, "port");
    // The node refused the numbers that these cannot hold.
    std::string error;
    long long whole = 0;
    NodeSettings::integer(object, "smarcport", 0, UINT16_MAX, 0, whole, error);
    m_smarcport = unsigned(whole);
    m_range = TopologyFile::member(object, "range");
    NodeSettings::lenientNumber(object, "scale", m_scale, error);
    NodeSettings::integer(object, "offset", INT32_MIN, INT32_MAX, 0, whole, error);
    m_offset = int(whole);
    NodeSettings::number(object, "Varray", 0.0f, m_vArray, error);
    NodeSettings::integer(object, "filter", 0, UINT16_MAX, 0, whole, error);
    m_outFreq = uint16_t(whole);
    const Json::Value& addts = TopologyFile::at(object, "addts");
    // Only a JSON true turns the timestamp on; the text "true" leaves it off.
    m_addTs = addts.isBool() && addts.asBool();
}

ThreadAnalog::~ThreadAnalog()
{
    // NodeAnalog stops and joins the thread before it destroys this object, so the loop no longer
    // uses the descriptor.
    if (m_fd >= 0)
        close(m_fd);
}

bool ThreadAnalog::running() const { return !Application::theEnd() && !isStopped(); }

std::string ThreadAnalog::channelPath(const char* format, unsigned short channel) const
{
    char path[PATH_MAX_LEN + 1];
    snprintf(path, sizeof path, format, int(channel));
    return DevicePath::get(path);
}

float ThreadAnalog::voltage(long raw, int offset, float vArray)
{
    // The cast keeps the low 16 bits, so the sample lies in 0 to 65535 and a raw -1 counts as
    // 65535. With offset 0 and vArray 10, a raw 32768 gives 32768 * 10 / 65536 = 5 V.
    const uint16_t sample = uint16_t(raw);
    return float(offset + int(sample)) * vArray / 65536.0f;
}

int ThreadAnalog::writeText(const std::string& path, const std::string& text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        Log << "ThreadAnalog: failed to open " << path << ", Err: " << strerror(errno) << std::endl;
        return -1;
    }
    if (write(fd, text.c_str(), text.size()) != ssize_t(text.size())) {
        Log << "ThreadAnalog: failed to write " << text << ", Err: " << strerror(errno) << std::endl;
        close(fd);
        return -1;
    }
    return close(fd) < 0 ? -1 : 0;
}

int ThreadAnalog::setScale(const char* path, unsigned short channel, double value)
{
    char text[64];
    // Fixed notation with nine decimals, never an exponent: 0.0001 is written as 0.000100000.
    snprintf(text, sizeof text, "%.9f", value);
    return writeText(channelPath(path, channel), text);
}

int ThreadAnalog::setOffset(const char* path, unsigned short channel, int value)
{
    return writeText(channelPath(path, channel), std::to_string(value));
}

// Opens the value file only if the descriptor is still negative, and leaves it open in *fd for the
// sampling loop. The value read here is discarded.
int ThreadAnalog::dummyPoll(int* fd, unsigned short channel)
{
    if (*fd < 0) {
        const std::string path = channelPath(m_pathValue, channel);
        *fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (*fd < 0) {
            Log << "ThreadAnalog: failed to open " << path << ", Err: " << strerror(errno) << std::endl;
            return -1;
        }
    }
    char buf[12];
    const ssize_t n = read(*fd, buf, 11);
    lseek(*fd, 0, SEEK_END);
    return n < 0 ? -1 : 0;
}

int ThreadAnalog::getSample(unsigned short channel)
{
    char text[24];
    if (getParameter(m_pathValue, channel, text, sizeof text) < 0)
        return -1;
    return int(strtol(text, nullptr, 10));
}

int ThreadAnalog::getParameter(const char* path, unsigned short channel, char* text, size_t size)
{
    const int fd = open(channelPath(path, channel).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // One byte is kept back for the terminator. The result tells a failed open (-1) from a failed
    // read (-2).
    const ssize_t n = read(fd, text, size - 1);
    close(fd);
    if (n < 0)
        return -2;
    text[n] = 0;
    return 0;
}

int ThreadAnalog::getSpiMaxFrequency(const char* path, unsigned* frequency)
{
    const int fd = open(DevicePath::get(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Log << "ThreadAnalog: Failed to open spi-max-frequency, Err: " << strerror(errno) << std::endl;
        return -1;
    }
    unsigned char b[4];
    const ssize_t n = read(fd, b, 4);
    close(fd);
    // A short read leaves *frequency untouched. The four bytes are joined most significant first:
    // 00 0F 42 40 gives 1000000.
    if (n != 4)
        return -2;
    *frequency = unsigned(b[0]) << 24 | unsigned(b[1]) << 16 | unsigned(b[2]) << 8 | unsigned(b[3]);
    return 0;
}

void ThreadAnalog::exec()
{
    const unsigned short channel = (unsigned short)m_smarcport;
    // The driver may refuse an offset until the scale is set: the first
    // refusal is retried once after the scale.
    if (setOffset(pathOffset, channel, m_offset) < 0) {
        if (setScale(pathScale, channel, m_scale) < 0) {
            Log << "Failed to set scale of Ain-" << channel << std::endl;
            setState(NodeBase::ERROR, "Failed to init ADC", false);
            return;
        }
        if (setOffset(pathOffset, channel, m_offset) < 0) {
            Log << "Failed to set offset of Ain-" << channel << std::endl;
            setState(NodeBase::ERROR, "Failed to init ADC", false);
            return;
        }
    }
    // When the first offset was accepted this is the only scale write; after a retry it writes the
    // same scale again.
    if (setScale(pathScale, channel, m_scale) < 0) {
        Log << "Failed to set scale of Ain-" << channel << std::endl;
        setState(NodeBase::ERROR, "Failed to init ADC", false);
        return;
    }
    setState(NodeBase::OPERATIONAL, "", false);
    sampleReadAnalogLoop();
}

void ThreadAnalog::sampleReadAnalogLoop()
{
    NodeData* data = getData();
    if (!data || !m_pOwner || m_outFreq == 0)
        return;
    // Whole milliseconds, rounded down: 300 samples per second give a period of 3 ms. The check
    // above keeps 0 out of the division.
    const unsigned periodMs = 1000u / m_outFreq;
    (*data)[m_name].setUnit(PhysicalUnit::VOLTS);
    const unsigned short channel = (unsigned short)m_smarcport;
    dummyPoll(&m_fd, channel);

    timespec wake;
    Utils::now_monotonic(&wake);
    Utils::addUsec(&wake, uint64_t(periodMs) * 1000);
    while (running()) {
        const int r = Utils::monotonicSleepUntil(&wake);
        // An interrupted sleep resumes toward the same deadline, which has not moved yet, once the
        // stop condition has been checked again.
        if (r == EINTR)
            continue;
        if (r != 0) {
            Log << "ThreadAnalog: system time error: " << strerror(r) << std::endl;
            return;
        }
        if (!running())
            return;
        // The next deadline follows the previous one, not the read: no drift.
        Utils::addUsec(&wake, uint64_t(periodMs) * 1000);
        char text[21];
        ssize_t n = -1;
        // Going back to the start lets the open descriptor deliver the value afresh each period;
        // otherwise the read would continue behind the previous one.
        if (m_fd >= 0 && lseek(m_fd, 0, SEEK_SET) == 0)
            n = read(m_fd, text, 20);
        if (n < 0) {
            if (m_fd >= 0)
                close(m_fd);
            // The reset keeps the destructor from closing the descriptor a second time.
            m_fd = -1;
            return;
        }
        text[n] = 0;
        timespec now;
        // Taken after the read, on the same monotonic clock as the deadlines.
        Utils::now_monotonic(&now);
        (*data)[m_name] = voltage(strtol(text, nullptr, 10), m_offset, m_vArray);
        if (m_addTs)
            (*data)["KLV_TS"] = now;
        m_pOwner->onCompanionSend(data);
    }
}
