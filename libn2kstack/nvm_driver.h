/* Non-volatile memory driver table: one page per stack instance. */
#ifndef NVM_DRIVER_H
#define NVM_DRIVER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nvm_dev {
    uint8_t page;
    void* priv;
} nvm_dev_t;

typedef struct nvm_driver {
    const char* name;
    int (*open)(nvm_dev_t* dev, uint8_t page);
    int (*close)(nvm_dev_t* dev);
    int (*raz)(nvm_dev_t* dev); /* erase, optional */
    /* Addresses count from the start of the device's page. The file driver returns the byte count
       on success, so success here is not 0 as it is for open. */
    int (*read)(nvm_dev_t* dev, uint16_t address, void* data, uint32_t count);
    int (*write)(nvm_dev_t* dev, uint16_t address, const void* data, uint32_t count);
    /* Takes no device, since it prepares storage shared by the pages. */
    int (*probe)(void);
    int (*size)(nvm_dev_t* dev);
} nvm_driver_t;

extern const nvm_driver_t* nvm_driver;

int nvm_driver_init(void);
const nvm_driver_t* nvm_driver_find(const char* name);

#ifdef __cplusplus
}
#endif

#endif
