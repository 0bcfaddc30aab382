/*
 * Keeps the table of NVM drivers, finds one by exact name, and makes the file driver the active
 * one, which is null until nvm_driver_init has run.
 */
#include "libn2kstack/nvm_driver.h"

#include <cstring>

#include "libn2kstack/nvm_drivers/nvm_file.h"

namespace {
const nvm_driver_t* const kNvmDrivers[] = {&nvm_file_driver};
}

extern "C" {

const nvm_driver_t* nvm_driver = nullptr;

const nvm_driver_t* nvm_driver_find(const char* name)
{
    if (!name)
        return nullptr;
    for (const nvm_driver_t* d : kNvmDrivers)
        if (strcmp(d->name, name) == 0)
            return d;
    return nullptr;
}

int nvm_driver_init(void)
{
    nvm_driver = &nvm_file_driver;
    // A driver without a probe counts as ready.
    return nvm_driver->probe ? nvm_driver->probe() : 0;
}

} // extern "C"
