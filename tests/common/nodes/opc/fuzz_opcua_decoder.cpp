// libFuzzer target for the OPC UA binary decoder (built with clang only).
// Run: fuzz_opcua_decoder -max_total_time=60
#include "OpcFuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    opcfuzz::decodeAll(data, size);
    return 0;
}
