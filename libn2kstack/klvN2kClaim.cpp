// Address claim of one instance: a state machine stepped once per poll and on
// claim-related events, with NAME arbitration and the address search.
#include <pthread.h>

#include <cstring>

#include "libn2kstack/klvN2kStack.h"

namespace {

// An undisturbed claim runs START, WAIT_DELAY, SEND_CLAIM, CONTENTION, OWNED. LOST picks another
// address, ANSWER defends or repeats an owned one, and the CANNOT states announce that no address
// was left.
enum AcState : uint8_t {
    AC_START = 0,
    AC_WAIT_DELAY = 1,
    AC_SEND_CLAIM = 2,
    AC_CONTENTION = 3,
    AC_LOST = 4,
    AC_OWNED = 5,
    AC_CANNOT_WAIT = 6,
    AC_CANNOT_SEND = 7,
    AC_CANNOT_IDLE = 8,
    AC_ANSWER = 9
};

// Start value of acTimer after a claim is sent; the address is owned once the timer reaches zero
// with no rival claim.
constexpr uint8_t kContentionTicks = 26;

// Next address of the search after a lost arbitration. The search steps by
// handle + 1 so that instances of one unit spread out; it ends with 254 when it
// comes back to, or passes, the address it started from after wrapping (a step
// larger than 1 may jump over the start address itself).
uint8_t nextAddress(nmea2KStack& s)
{
    // Address 10 on handle 1 tries 12 next.
    const int raw = s.sa + s.handle + 1;
    const bool wrapsNow = raw > N2K_ADDR_MAX_CLAIMABLE;
    int next = raw & 0xFF;
    if (next > N2K_ADDR_MAX_CLAIMABLE)
        next = 0;
    // Uses acWrapped from earlier steps, which is why the flag is updated afterwards. Starting
    // from 5 on handle 1, the wrapped search tries 0, 2 and 4; then 6 passes 5 and the search
    // ends.
    const bool cameRound = next == s.saStart || (s.acWrapped && (raw >= s.saStart || wrapsNow));
    if (wrapsNow)
        s.acWrapped = true;
    return cameRound ? N2K_ADDR_NULL : static_cast<uint8_t>(next);
}

} // namespace

int TransmitAddressClaim(klvN2KHandle handle)
{
    nmea2KStack* s = n2kOpenStack(handle);
    if (!s)
        return N2K_ERR_NOT_OPEN;
    klvRawCanMsg frame;
    memset(&frame, 0, sizeof(frame));
    // The low byte is the current address, so the same frame sent with address 254 announces that
    // none could be claimed.
    frame.msgID = 0x18EEFF00u + s->sa;
    frame.dlc = 8;
    memcpy(frame.data, s->name.klvADNameChunks, 8);
    return n2kWriteFrame(s, &frame);
}

// The numerically lower NAME wins. Comparison starts at byte 7, the most significant, and the
// first differing byte decides.
bool WonAddressClaim(klvN2KHandle handle, const klvRawCanMsg* msg)
{
    if (handle >= N2K_MAX_STACKS || !msg)
        return false;
    const uint8_t* ours = stacks[handle].name.klvADNameChunks;
    for (int i = 7; i >= 0; --i)
        if (ours[i] != msg->data[i])
            return ours[i] < msg->data[i];
    return false; // identical NAMEs lose
}

// Steps the instance's own generator and scales 8 bits of it to 0..14: r = 128 gives 7, r = 255
// gives 14.
uint8_t RandomDelay(klvN2KHandle handle)
{
    if (handle >= N2K_MAX_STACKS)
        return 0;
    nmea2KStack& s = stacks[handle];
    s.acSeed = s.acSeed * 1103515245u + 12345u;
    const uint32_t r = (s.acSeed >> 16) & 0xFF;
    return static_cast<uint8_t>((r * 15) / 256);
}

// Needs exactly 9 bytes: our complete NAME, then a new address below 252.
bool CommandedAddressForMe(klvN2KHandle handle, const klvNmea2KMsg* message)
{
    if (handle >= N2K_MAX_STACKS || !message || !message->data)
        return false;
    return n2kMessagePgn(message) == PGN_COMMANDED_ADDRESS && message->lengthUsed == 9 &&
           memcmp(message->data, stacks[handle].name.klvADNameChunks, 8) == 0 && message->data[8] < 252;
}

// Advances the state machine by one state per call, under acMutex. N2K_ADDR_GLOBAL as cmndAddress
// means no command. The timer is only loaded and tested here, not counted down.
void PerformAddressClaim(klvN2KHandle handle, const klvRawCanMsg* claimMsg, uint8_t cmndAddress, bool request)
{
    nmea2KStack* s = n2kOpenStack(handle);
    if (!s)
        return;
    pthread_mutex_lock(&s->acMutex);
    // A command overrides whatever state the claim is in, and the switch below sends the new claim
    // in the same call. A later search starts from the commanded address.
    if (cmndAddress != N2K_ADDR_GLOBAL) {
        s->sa = cmndAddress;
        s->saStart = cmndAddress;
        s->acWrapped = false;
        s->acState = AC_SEND_CLAIM;
        s->curState |= N2K_STATE_CLAIMING;
    }
    switch (s->acState) {
    case AC_START:
        s->acTimer = RandomDelay(handle);
        s->acState = AC_WAIT_DELAY;
        break;
    case AC_WAIT_DELAY:
        if (s->acTimer == 0)
            s->acState = AC_SEND_CLAIM;
        break;
    case AC_SEND_CLAIM:
        if (TransmitAddressClaim(handle) == N2K_OK) {
            s->acTimer = kContentionTicks;
            s->acState = AC_CONTENTION;
        } else {
            // A failed write goes back to a random delay and then retries the same address.
            s->acTimer = RandomDelay(handle);
            s->acState = AC_WAIT_DELAY;
        }
        break;
    case AC_CONTENTION:
        if (claimMsg) {
            // Winning sends our claim again, which restarts the full contention time; losing
            // leaves the address to the next step.
            s->acState = WonAddressClaim(handle, claimMsg) ? AC_SEND_CLAIM : AC_LOST;
        } else if (s->acTimer == 0) {
            s->curState &= static_cast<uint8_t>(~N2K_STATE_CLAIMING);
            // The address just won becomes the start point for any later search.
            s->saStart = s->sa;
            s->acWrapped = false;
            s->acState = AC_OWNED;
        }
        break;
    case AC_LOST: {
        const uint8_t next = nextAddress(*s);
        s->sa = next;
        if (next == N2K_ADDR_NULL) {
            // The search is exhausted: the claiming bit is cleared although no address is held,
            // and the announcement waits a random delay.
            s->acTimer = RandomDelay(handle);
            s->curState &= static_cast<uint8_t>(~N2K_STATE_CLAIMING);
            s->acState = AC_CANNOT_WAIT;
        } else {
            s->acState = AC_SEND_CLAIM;
        }
        break;
    }
    case AC_OWNED:
        if (claimMsg) {
            // A weaker rival is answered without setting the claiming bit; a stronger or identical
            // NAME takes the address away.
            if (WonAddressClaim(handle, claimMsg)) {
                s->acState = AC_ANSWER;
            } else {
                s->curState |= N2K_STATE_CLAIMING;
                s->acState = AC_LOST;
            }
        } else if (request) {
            s->acState = AC_ANSWER;
        }
        break;
    case AC_CANNOT_WAIT:
        if (s->acTimer == 0)
            s->acState = AC_CANNOT_SEND;
        break;
    case AC_CANNOT_SEND:
        if (TransmitAddressClaim(handle) == N2K_OK) {
            s->acState = AC_CANNOT_IDLE;
        } else {
            s->acTimer = RandomDelay(handle);
            s->acState = AC_CANNOT_WAIT;
        }
        break;
    case AC_CANNOT_IDLE:
        // Apart from a commanded address, a request is the only way out of this state.
        if (request)
            s->acState = AC_CANNOT_WAIT;
        break;
    case AC_ANSWER:
        if (TransmitAddressClaim(handle) == N2K_OK) {
            s->acState = AC_OWNED;
        } else {
            // If the answer cannot be sent, ownership is given up and the same address is claimed
            // again from the delay onward.
            s->curState |= N2K_STATE_CLAIMING;
            s->acTimer = RandomDelay(handle);
            s->acState = AC_WAIT_DELAY;
        }
        break;
    default:
        s->acState = AC_START;
        break;
    }
    pthread_mutex_unlock(&s->acMutex);
}

extern "C" void klvChangeUniqueInstance(klvN2KHandle handle, uint8_t NewEcuInstance)
{
    if (handle >= N2K_MAX_STACKS)
        return;
    uint8_t& b = stacks[handle].name.klvADNameChunks[4];
    // Bits 32-34 of the NAME are the low three bits of byte 4; the upper five hold another field
    // and are kept. No claim is sent from here.
    b = static_cast<uint8_t>((b & ~0x07) | (NewEcuInstance & 0x07));
}
