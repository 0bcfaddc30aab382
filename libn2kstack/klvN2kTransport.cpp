// Transport protocol (BAM and connection mode).
#include "libn2kstack/klvN2kStack.h"

void ProcessTPRtsReception(nmea2KStack*, const klvRawCanMsg*) {}
void ProcessTPCtsReception(nmea2KStack*, const klvRawCanMsg*) {}
void ProcessTPEomAckReception(nmea2KStack*, const klvRawCanMsg*) {}
void ProcessTPConnAbortReception(nmea2KStack*, const klvRawCanMsg*) {}
void ProcessTPBamReception(nmea2KStack*, const klvRawCanMsg*) {}
void ConnectionTPDataReceived(nmea2KStack*, const klvRawCanMsg*) {}
void BamTPDataReceived(nmea2KStack*, const klvRawCanMsg*) {}
void TransmitNextBroadcastTP(nmea2KStack*) {}
void ClearIncompleteBroadcastTP(nmea2KStack*) {}
void PerformTPConnectionUpdate(nmea2KStack*) {}
void ClearIncompleteTxConnectionTP(nmea2KStack*) {}
void ClearIncompleteRxConnectionTP(nmea2KStack*) {}
void n2kTpTimerTick(nmea2KStack*) {}

extern "C" klvNmeaStatus klvSendNmea2KTransport(klvN2KHandle handle, klvNmea2KMsg** msg, klvNad, klvNmeaStatus*)
{
    if (!msg || !*msg || handle >= N2K_MAX_STACKS)
        return N2K_ERR_BAD_ARG;
    n2kFreeBuffer(&stacks[handle], reinterpret_cast<internalMsgType*>(*msg));
    *msg = nullptr;
    return N2K_ERR_BAD_ARG;
}
