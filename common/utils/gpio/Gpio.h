#pragma once
// sysfs GPIO lines and PWM channels ("/sys/class/gpio", "/sys/class/pwm",
// through DevicePath so tests use a temporary tree). Every operation returns
// 0 or a negative gpio_error_code; the handle's errmsg then says what failed,
// followed by ": <system error text> [errno N]" when a system call did.
//
// Edge waits (gpio_poll) use the kernel's edge notification on sysfs; on a
// plain file (a test tree) a change of the file's content counts as an edge.

#include <cstddef>
#include <string>

namespace Gpio {

// Fixed underlying types: a caller may pass any number, which the functions
// refuse with GPIO_ERROR_ARG.
enum gpio_direction : unsigned {
    GPIO_DIR_IN = 0,
    GPIO_DIR_OUT = 1,
    GPIO_DIR_OUT_LOW = 2,
    GPIO_DIR_OUT_HIGH = 3,
    GPIO_DIR_PRESERVE = 4,
};

enum gpio_edge : unsigned {
    GPIO_EDGE_NONE = 0,
    GPIO_EDGE_RISING = 1,
    GPIO_EDGE_FALLING = 2,
    GPIO_EDGE_BOTH = 3,
};

enum gpio_error_code {
    GPIO_ERROR_ARG = -1,
    GPIO_ERROR_EXPORT = -2,
    GPIO_ERROR_OPEN = -3,
    GPIO_ERROR_IO = -4,
    GPIO_ERROR_CLOSE = -5,
    GPIO_ERROR_SET_DIRECTION = -6,
    GPIO_ERROR_GET_DIRECTION = -7,
    GPIO_ERROR_SET_EDGE = -8,
    GPIO_ERROR_GET_EDGE = -9,
    PWM_ERROR_EXPORT = -10,
    PWM_ERROR_OPEN = -11,
    PWM_ERROR_SET_PERIOD = -12,
    PWM_ERROR_GET_PERIOD = -13,
    PWM_ERROR_SET_DUTYCYCLE = -14,
    PWM_ERROR_GET_DUTYCYCLE = -15,
    PWM_ERROR_SET_ENABLE = -16,
    PWM_ERROR_GET_ENABLE = -17,
};

struct gpio_handle {
    unsigned pin = 0;
    int fd = -1;
    struct {
        int c_errno = 0;
        char errmsg[96] = {};
    } error;
    int lastValue = -1; // last value read ('0'/'1'), -1 before the first read
    // Off sysfs: the level the emulated edge wait last saw ('0'/'1'), so a
    // change it let pass (not the configured edge) is not seen again.
    int polledValue = -1;
};
using gpio_t = gpio_handle;

int gpio_open(gpio_t* gpio, unsigned pin, gpio_direction direction);
int gpio_close(gpio_t* gpio);
int gpio_read(gpio_t* gpio, bool* value);
int gpio_write(gpio_t* gpio, bool value);
// 1 on an edge (or an error condition), 0 on time-out; timeoutMs -1: no limit.
int gpio_poll(gpio_t* gpio, int timeoutMs);
int gpio_set_direction(gpio_t* gpio, gpio_direction direction);
int gpio_get_direction(gpio_t* gpio, gpio_direction* direction);
int gpio_supports_interrupts(gpio_t* gpio, bool* supported);
int gpio_set_edge(gpio_t* gpio, gpio_edge edge);
int gpio_get_edge(gpio_t* gpio, gpio_edge* edge);
// "GPIO %d (fd=%d, direction=%s, edge=%s)", "?" for what cannot be read.
int gpio_tostring(gpio_t* gpio, char* str, size_t len);

// The pin a settings member name gives ("gpios": {"<pin>": level}): decimal
// digits alone, at most 4294967295; false for anything else.
bool pin_number(const std::string& name, unsigned& pin);

int pwm_open(gpio_t* pwm, unsigned channel);
// Period 1/frequency; the output is inverted, so duty_cycle holds the
// inactive time. frequency must be above 0 and dutyPercent within 0..100.
int pwm_set_pwm(gpio_t* pwm, float frequency, float dutyPercent, bool enable);
// Period 10 ms, fully active when `on`, inactive otherwise.
int pwm_set_pwm(gpio_t* pwm, bool on, bool enable);
int pwm_get_pwm(gpio_t* pwm, unsigned long* period, unsigned long* duty, int* enable);

} // namespace Gpio
