// The three entry points the main program starts with.
#include "libn2kstack/klvN2kStack.h"

extern "C" nmea2000_status nmea2000_init(nmea2000_handle* pHandle, const char* canPort,
                                         const nmea2000_profile* profile)
{
    return klvInitN2k(profile, canPort, pHandle);
}

extern "C" nmea2000_status nmea2000_pool(nmea2000_handle handle)
{
    return klvPoolN2k(handle);
}

extern "C" klvNad nmea2000_getSA(nmea2000_handle handle)
{
    return klvGetNad(handle);
}
