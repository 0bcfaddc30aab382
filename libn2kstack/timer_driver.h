/* Timer driver table: calls a callback every period from a context of its own.
 * CORVANE_N2K_TIMER names the driver ("timer_linux" by default, "timer_manual"
 * for tests that step the tick themselves). */
#ifndef TIMER_DRIVER_H
#define TIMER_DRIVER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*timer_callback_t)(void);

typedef struct timer_dev {
    timer_callback_t callback;
    uint32_t periodMS;
    void* priv;
} timer_dev_t;

typedef struct timer_driver {
    const char* name;
    int (*open)(timer_dev_t* dev, uint32_t periodMS);
    int (*close)(timer_dev_t* dev);
    int (*start)(timer_dev_t* dev);
    int (*stop)(timer_dev_t* dev);
    int (*set_callback)(timer_dev_t* dev, timer_callback_t cb);
} timer_driver_t;

extern const timer_driver_t* timer_driver;

int timer_driver_init(void);
const timer_driver_t* timer_driver_find(const char* name);

#ifdef __cplusplus
}
#endif

#endif
