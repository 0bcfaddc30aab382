/* NVM driver over one file, n2k_nvm.bin: 32 pages of 304 bytes, page n for the
 * stack instance n. The file lives in "$CORVANE_ROOT/conf" (by default
 * /opt/kalvo/corvane/conf); a missing file is created filled with 'a'..'z'. */
#ifndef NVM_FILE_H
#define NVM_FILE_H

#include <stddef.h>

#include "libn2kstack/nvm_driver.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NVM_FILE_PAGE_SIZE 304
#define NVM_FILE_PAGES 32
#define NVM_FILE_SIZE (NVM_FILE_PAGE_SIZE * NVM_FILE_PAGES)

extern const nvm_driver_t nvm_file_driver;

/* The path of the NVM file as the environment gives it; false when it does not fit. */
bool nvm_file_path(char* path, size_t size);

/* Closes the file; the next probe opens it again where the environment then
 * says (used when the stack is reset between test cases). */
void nvm_file_forget(void);

#ifdef __cplusplus
}
#endif

#endif
