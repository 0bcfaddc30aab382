#pragma once
// The sampling thread of an "analogue" node: sets the converter front end's
// range pins, writes the channel's scale and offset to the industrial I/O
// driver, then reads the channel's raw value "filter" times a second on
// absolute monotonic deadlines and sends it in volts.

#include "nodes/Companion.h"
#include "utils/system/Thread.h"

#include <cstdint>
#include <json/value.h>
#include <string>

class ThreadAnalog : public Companion, public Thread
{
public:
    static constexpr int PRIORITY = 7;
    static constexpr size_t PATH_MAX_LEN = 100;

    // `object` is the node's JSON; its settings are read here (the node
    // checked them before).
    ThreadAnalog(ThreadedNode* owner, const std::string& name, const Json::Value& object);
    ~ThreadAnalog() override;

    // 0 on success, -1 on failure (logged).
    int setScale(const char* path, unsigned short channel, double value);
    int setOffset(const char* path, unsigned short channel, int value);
    int dummyPoll(int* fd, unsigned short channel);
    // Readers kept for diagnostics.
    int getSample(unsigned short channel);
    int getParameter(const char* path, unsigned short channel, char* text, size_t size);
    int getSpiMaxFrequency(const char* path, unsigned* frequency);

    // The voltage of a raw sample: (offset + raw) x vArray / 65536 in single
    // precision, raw kept in 16 bits unsigned.
    static float voltage(long raw, int offset, float vArray);

protected:
    void exec() override;

private:
    void sampleReadAnalogLoop();
    bool running() const;
    std::string channelPath(const char* format, unsigned short channel) const;
    int writeText(const std::string& path, const std::string& text);

    Json::Value m_jsonRoot;
    std::string m_name;
    unsigned m_smarcport = 0;
    std::string m_range;
    double m_scale = 0;
    int m_offset = 0;
    float m_vArray = 0;
    uint16_t m_outFreq = 0;
    bool m_addTs = false;
    int m_fd = -1;
    const char* pathScale = "/sys/bus/iio/devices/iio:device2/in_voltage%d_scale";
    const char* pathOffset = "/sys/bus/iio/devices/iio:device2/in_voltage%d_offset";
    const char* m_pathValue = "/sys/bus/iio/devices/iio:device2/in_voltage%d_raw";
    [[maybe_unused]] const char* pathSpiMaxFreq = "/sys/bus/iio/devices/iio:device2/of_node/spi-max-frequency";
};
