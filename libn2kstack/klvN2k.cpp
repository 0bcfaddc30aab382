// Profile to NAME, the poll step and its dispatch of received messages.
#include <time.h>

#include <algorithm>

#include "libn2kstack/klvN2kStack.h"

extern "C" nmea2000_status klvInitN2k(const nmea2000_profile* profile, const char* canPort, nmea2000_handle* pHandle)
{
    if (!profile)
        return N2K_ERR_BAD_ARG;
    klvNmeaStatus rc = klvInitNmea2K();
    if (rc != N2K_OK)
        return rc;
    uint64_t v = (static_cast<uint64_t>(profile->idNumber) & 0x1FFFFF) |
                 (static_cast<uint64_t>(profile->manCode & 0x7FF) << 21) |
                 (static_cast<uint64_t>(profile->ecuInst & 0x07) << 32) |
                 (static_cast<uint64_t>(profile->funcInst & 0x1F) << 35) |
                 (static_cast<uint64_t>(profile->function) << 40) |
                 (static_cast<uint64_t>(profile->devClass & 0x7F) << 49) |
                 (static_cast<uint64_t>(profile->dcInst & 0x0F) << 56) |
                 (static_cast<uint64_t>(profile->indGroup & 0x07) << 60) |
                 (static_cast<uint64_t>(profile->sca ? 1 : 0) << 63);
    klvNmea2KName name;
    for (int i = 0; i < 8; ++i)
        name.klvADNameChunks[i] = static_cast<uint8_t>(v >> (8 * i));
    return klvOpenNmea2K(canPort, profile->preferredAddress, &name, pHandle);
}

extern "C" nmea2000_status klvPoolN2k(klvN2KHandle handle)
{
    if (!libInitialized)
        return N2K_ERR_NOT_INITIALISED;
    if (!n2kOpenStack(handle))
        return N2K_ERR_NOT_OPEN;
    klvProcessNmea2KMessages(handle);
    klvNmea2KMsg* msg = nullptr;
    klvNmeaStatus rc = klvGetNextNmea2KMessage(handle, &msg);
    if (rc != N2K_OK)
        return rc;
    const uint32_t pgn = n2kMessagePgn(msg);
    if (pgn == PGN_ISO_REQUEST) {
        IsoRequestResponder(handle, msg);
    } else if (pgn == PGN_GROUP_FUNCTION) {
        NmeaComplexRCAResponder(handle, msg);
    } else {
        ReceivePGN(handle, msg, pgn);
        n2kMessageDef* def = findMsgDef(handle, pgn);
        if (def && def->state && def->pRxSignals) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (pgn == PGN_NVM_READ_REQUEST)
                NVMReadRequestResponder(handle);
            else if (pgn == PGN_NVM_WRITE_REQUEST)
                NVMWriteRequestResponder(handle);
            const size_t len = std::min<size_t>(def->msgLength, msg->lengthUsed);
            pthread_mutex_lock(&def->state->rcvCallBackMutex);
            for (rcvCallBackNode* n = def->state->rcvCallBackHead; n; n = n->next)
                n->rcvCallBack(n->rcvCallBackArg, msg->sourceAddr, def->pgn, def->pRxSignals, len, now);
            pthread_mutex_unlock(&def->state->rcvCallBackMutex);
        }
    }
    return klvFreeNmea2KRxMsgObject(handle, &msg);
}
