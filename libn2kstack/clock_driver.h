/* Clock driver table: a microsecond count that wraps at 32 bits.
 * CORVANE_N2K_CLOCK names the driver ("linuxclock" by default, "manualclock"). */
#ifndef CLOCK_DRIVER_H
#define CLOCK_DRIVER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct clock_dev {
    void* priv;
} clock_dev_t;

typedef struct clock_driver {
    const char* name;
    uint32_t (*read)(clock_dev_t* dev);
    int (*probe)(void); /* optional */
} clock_driver_t;

extern const clock_driver_t* clock_driver;

int clock_driver_init(void);
const clock_driver_t* clock_driver_find(const char* name);

#ifdef __cplusplus
}
#endif

#endif
