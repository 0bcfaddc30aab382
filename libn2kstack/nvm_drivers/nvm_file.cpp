/*
 * Stores each stack instance's page as a fixed slice of one shared file. The probe opens that
 * file, creating it if needed, and must succeed before reads or writes can; opening a device only
 * records its page number. Reads and writes check their range, then seek and transfer under one
 * mutex, because all devices share a single file position. Closing a device leaves the file open
 * for the others, and nvm_file_forget is what closes it.
 */
#include "libn2kstack/nvm_drivers/nvm_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

const char kDefaultRoot[] = "/opt/kalvo/corvane";
const char kRelativePath[] = "/conf/n2k_nvm.bin";

// One open file for all instances; each access (seek and transfer) is one unit.
std::mutex g_mutex;
FILE* g_file = nullptr;

int nvm_file_probe()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // A repeated probe keeps the file already open, even if the environment now gives another
    // path.
    if (g_file)
        return 0;
    char path[4096];
    if (!nvm_file_path(path, sizeof(path))) {
        fprintf(stderr, "ERROR, n2kstack: NVM file path too long\n");
        return -1;
    }
    // This mode updates in place without truncating, so stored pages survive a restart.
    FILE* f = fopen(path, "rb+");
    if (!f) {
        FILE* created = fopen(path, "wb+");
        if (created) {
            char pattern[NVM_FILE_SIZE];
            for (size_t i = 0; i < sizeof(pattern); ++i)
                pattern[i] = static_cast<char>('a' + i % 26);
            size_t written = fwrite(pattern, 1, sizeof(pattern), created);
            if (fclose(created) != 0 || written != sizeof(pattern))
                fprintf(stderr, "ERROR, n2kstack: cannot fill NVM file %s\n", path);
            f = fopen(path, "rb+");
        }
    }
    if (!f) {
        fprintf(stderr, "ERROR, n2kstack: cannot open NVM file %s\n", path);
        return -1;
    }
    g_file = f;
    return 0;
}

int nvm_file_open(nvm_dev_t* dev, uint8_t page)
{
    if (!dev)
        return -1;
    dev->page = page;
    dev->priv = nullptr;
    return 0;
}

int nvm_file_close(nvm_dev_t*) { return 0; }

bool inPage(uint16_t address, uint32_t count)
{
    // A range may end exactly at the page size: address 300 with count 4 passes, count 5 is
    // refused.
    return static_cast<uint32_t>(address) + count <= NVM_FILE_PAGE_SIZE;
}

int nvm_file_read(nvm_dev_t* dev, uint16_t address, void* data, uint32_t count)
{
    if (!dev || !data || dev->page >= NVM_FILE_PAGES || !inPage(address, count))
        return -1;
    std::lock_guard<std::mutex> lock(g_mutex);
    // Page 2, address 10 becomes file offset 2 * 304 + 10 = 618.
    if (!g_file || fseek(g_file, static_cast<long>(dev->page) * NVM_FILE_PAGE_SIZE + address, SEEK_SET) != 0)
        return -1;
    return fread(data, 1, count, g_file) == count ? static_cast<int>(count) : -1;
}

int nvm_file_write(nvm_dev_t* dev, uint16_t address, const void* data, uint32_t count)
{
    if (!dev || !data || dev->page >= NVM_FILE_PAGES || !inPage(address, count))
        return -1;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_file || fseek(g_file, static_cast<long>(dev->page) * NVM_FILE_PAGE_SIZE + address, SEEK_SET) != 0)
        return -1;
    // The flush moves the bytes out of the stdio buffer before success is reported.
    if (fwrite(data, 1, count, g_file) != count || fflush(g_file) != 0)
        return -1;
    return static_cast<int>(count);
}

int nvm_file_size(nvm_dev_t*) { return NVM_FILE_PAGE_SIZE; }

} // namespace

extern "C" bool nvm_file_path(char* path, size_t size)
{
    const char* root = getenv("CORVANE_ROOT");
    if (!root || !*root)
        root = kDefaultRoot;
    int n = snprintf(path, size, "%s%s", root, kRelativePath);
    // snprintf returns the length it needed, so a result equal to size means the path was cut.
    return n > 0 && static_cast<size_t>(n) < size;
}

extern "C" void nvm_file_forget(void)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_file)
        fclose(g_file);
    g_file = nullptr;
}

extern "C" const nvm_driver_t nvm_file_driver = {"nvm_file",     nvm_file_open,  nvm_file_close, nullptr,
                                                 nvm_file_read,  nvm_file_write, nvm_file_probe, nvm_file_size};
