/* Timer driver: a thread that calls the callback on an absolute monotonic grid. */
#ifndef TIMER_LINUX_H
#define TIMER_LINUX_H

#include <pthread.h>
#include <semaphore.h>
#include <stdbool.h>

#include "libn2kstack/timer_driver.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct timer_linux_dev {
    timer_dev_t* timer_dev;
    pthread_t thread;
    sem_t startSem;
    volatile bool stop;
    volatile bool end;
} timer_linux_dev_t;

extern const timer_driver_t timer_linux_driver;

#ifdef __cplusplus
}
#endif

#endif
