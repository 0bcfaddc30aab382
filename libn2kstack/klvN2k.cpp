// Profile to NAME, the poll step and its dispatch of received messages.
#include <time.h>

#include <algorithm>
#include <cstring>

#include "libn2kstack/klvN2kStack.h"
#include "libn2kstack/nvm_driver.h"

extern "C" nmea2000_status klvInitN2k(const nmea2000_profile* profile, const char* canPort, nmea2000_handle* pHandle)
{
    if (!profile)
        return N2K_ERR_BAD_ARG;
    klvNmeaStatus rc = klvInitNmea2K();
    if (rc != N2K_OK)
        return rc;
    // Packs the profile into the 64-bit NAME, masking fields so that an oversized value cannot
    // spill into its neighbour. With idNumber 1 and manCode 2046 the low 32 bits are 0xFFC00001.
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
    // Least significant byte first, so that example starts 01 00 C0 FF. WonAddressClaim and the
    // NAME field checks rely on this order.
    for (int i = 0; i < 8; ++i)
        name.klvADNameChunks[i] = static_cast<uint8_t>(v >> (8 * i));
    return klvOpenNmea2K(canPort, profile->preferredAddress, &name, pHandle);
}

// One poll step: handles at most one received message, so it has to be called repeatedly. Any
// status other than N2K_OK from fetching the message is returned before dispatch.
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
        // Must come before the NVM responders and callbacks: they are handed the instance's
        // buffers, not the message itself.
        ReceivePGN(handle, msg, pgn);
        n2kMessageDef* def = findMsgDef(handle, pgn);
        if (def && def->state && def->pRxSignals) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            // A request shorter than its 8 bytes would act on stale buffer bytes.
            const bool fullRequest = msg->lengthUsed >= 8;
            if (pgn == PGN_NVM_READ_REQUEST && fullRequest)
                NVMReadRequestResponder(handle);
            else if (pgn == PGN_NVM_WRITE_REQUEST && fullRequest)
                NVMWriteRequestResponder(handle);
            // Callbacks get the shorter of the defined and received lengths: 5 bytes received for
            // an 8-byte definition are reported as 5.
            const size_t len = std::min<size_t>(def->msgLength, msg->lengthUsed);
            // Held while the callbacks run, so the list cannot change under the loop, and a slow
            // callback delays whoever else needs this mutex.
            pthread_mutex_lock(&def->state->rcvCallBackMutex);
            for (rcvCallBackNode* n = def->state->rcvCallBackHead; n; n = n->next)
                n->rcvCallBack(n->rcvCallBackArg, msg->sourceAddr, def->pgn, def->pRxSignals, len, now);
            pthread_mutex_unlock(&def->state->rcvCallBackMutex);
        }
    }
    // Every dispatched message ends here, so responders must not free it themselves.
    return klvFreeNmea2KRxMsgObject(handle, &msg);
}

// ---- NVM protocol: 32-bit words of the instance's page, read and written by other nodes ----

namespace {

// Maker's manufacturer code carried by NVM requests and replies, and the value
// of a write request to word 255 that asks for the memory to be erased.
constexpr uint16_t kNvmManufacturerCode = 2046;
constexpr uint8_t kMarineIndustryGroup = 4;
constexpr uint32_t kNvmEraseGuard = 0x5AA5C33Cu;
// Words 0 to 75 at 4 bytes each span 304 bytes; the last one starts at offset 300.
constexpr uint8_t kNvmLastWord = 75;
constexpr uint8_t kNvmAllWords = 255;

bool nvmRequestAccepted(const nmea2KStack& s, const uint8_t* req)
{
    // Little-endian: manufacturer code in bits 0-10, two reserved bits that are not checked,
    // industry group in bits 13-15. Bytes FE 87 give 0x87FE, which is code 2046 and group 4.
    const uint16_t head = static_cast<uint16_t>(req[0] | (req[1] << 8));
    if ((head & 0x7FF) != kNvmManufacturerCode || (head >> 13) != kMarineIndustryGroup || !s.nvm_dev || !nvm_driver)
        return false;
    // Only requests for this instance: another unit's memory is not ours to change.
    return req[2] == s.sa || req[2] == N2K_ADDR_GLOBAL;
}

void sendNvmReply(klvN2KHandle handle, uint32_t pgn, uint8_t* reply, uint8_t address, const uint8_t word[4])
{
    n2kMessageDef* def = findMsgDef(handle, pgn);
    if (!reply || !def)
        return;
    // Keeps the two reserved bits already in the reply buffer and rewrites the rest of the header.
    const uint16_t reserved = static_cast<uint16_t>((reply[0] | (reply[1] << 8)) & 0x1800);
    const uint16_t head = static_cast<uint16_t>(reserved | kNvmManufacturerCode | (kMarineIndustryGroup << 13));
    reply[0] = static_cast<uint8_t>(head);
    reply[1] = static_cast<uint8_t>(head >> 8);
    reply[2] = stacks[handle].productCode;
    reply[3] = address;
    memcpy(reply + 4, word, 4);
    TransmitPGN(handle, pgn, 8, 6, N2K_ADDR_GLOBAL, def);
}

} // namespace

// Answers a single word at once. Words 76 to 254, a refused request or a short read get no reply.
void NVMReadRequestResponder(klvN2KHandle handle)
{
    nmea2KStack* s = n2kOpenStack(handle);
    if (!s || !s->pNvmReadRequest || !nvmRequestAccepted(*s, s->pNvmReadRequest))
        return;
    const uint8_t address = s->pNvmReadRequest[3];
    if (address == kNvmAllWords) {
        // Address 255 only marks a whole-page read as started from word 0; a repeated request does
        // not restart one already running.
        if (!s->allNvmReadInProgress) {
            s->allNvmReadCurrentAddress = 0;
            s->allNvmReadInProgress = true;
        }
        return;
    }
    if (address > kNvmLastWord)
        return;
    uint8_t word[4];
    if (nvm_driver->read(s->nvm_dev, static_cast<uint16_t>(4 * address), word, 4) != 4)
        return;
    sendNvmReply(handle, PGN_NVM_READ_REPLY, s->pNvmReadReply, address, word);
}

// Passes the same acceptance test as a read, then stores one word or, at address 255, erases the
// memory.
void NVMWriteRequestResponder(klvN2KHandle handle)
{
    nmea2KStack* s = n2kOpenStack(handle);
    if (!s || !s->pNvmWriteRequest || !nvmRequestAccepted(*s, s->pNvmWriteRequest))
        return;
    const uint8_t* req = s->pNvmWriteRequest;
    const uint8_t address = req[3];
    // Compared with the erase guard only; bytes 3C C3 A5 5A give 0x5AA5C33C. An ordinary write
    // passes the request bytes on unchanged.
    const uint32_t value = req[4] | (req[5] << 8) | (req[6] << 16) | (uint32_t(req[7]) << 24);
    if (address == kNvmAllWords) {
        if (value == kNvmEraseGuard) {
            if (nvm_driver->raz)
                nvm_driver->raz(s->nvm_dev);
            s->allNvmReadInProgress = true;
        }
        return;
    }
    if (address > kNvmLastWord)
        return;
    if (nvm_driver->write(s->nvm_dev, static_cast<uint16_t>(4 * address), req + 4, 4) != 4)
        return;
    // Reached only after all four bytes were written. The reply echoes the request's bytes, not a
    // read-back.
    sendNvmReply(handle, PGN_NVM_WRITE_REPLY, s->pNvmWriteReply, address, req + 4);
}
