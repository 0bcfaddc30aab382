#pragma once
// A temporary sysfs tree for GPIO and PWM, installed as the device root.

#include "TestSupport.h"
#include "utils/system/DevicePath.h"

#include <cstdlib>
#include <string>

namespace testsupport {

class FakeSysfs
{
public:
    FakeSysfs()
    {
        setenv(DevicePath::ROOT_ENV, m_dir.path().c_str(), 1);
        m_dir.write("sys/class/gpio/export", "");
        m_dir.write("sys/class/pwm/pwmchip0/export", "");
        m_dir.write("dev/ttyprintk", ""); // the kernel log, read back by kernelLog()
    }
    ~FakeSysfs() { unsetenv(DevicePath::ROOT_ENV); }

    // An exported GPIO with its attributes.
    void addGpio(unsigned pin, const std::string& value = "0")
    {
        std::string base = gpioDir(pin);
        m_dir.write(base + "/value", value);
        m_dir.write(base + "/direction", "in\n");
        m_dir.write(base + "/edge", "none\n");
    }
    void addPwm(unsigned channel)
    {
        std::string base = "sys/class/pwm/pwmchip0/pwm" + std::to_string(channel);
        for (const char* attr : {"period", "duty_cycle", "enable"})
            m_dir.write(base + "/" + attr, "0\n");
    }
    static std::string gpioDir(unsigned pin) { return "sys/class/gpio/gpio" + std::to_string(pin); }

    // An attribute's content up to its first zero byte or line feed.
    std::string gpio(unsigned pin, const std::string& attr = "value") const { return text(gpioDir(pin) + "/" + attr); }
    std::string pwm(unsigned channel, const std::string& attr) const
    {
        return text("sys/class/pwm/pwmchip0/pwm" + std::to_string(channel) + "/" + attr);
    }
    // Sets an input line as the hardware would.
    void setGpio(unsigned pin, const std::string& value) { m_dir.write(gpioDir(pin) + "/value", value); }

    std::string kernelLog() const { return m_dir.read("dev/ttyprintk"); }
    TempDir& dir() { return m_dir; }

private:
    std::string text(const std::string& rel) const
    {
        std::string s = m_dir.read(rel);
        return s.substr(0, s.find_first_of(std::string("\n\0", 2)));
    }
    TempDir m_dir;
};

} // namespace testsupport
