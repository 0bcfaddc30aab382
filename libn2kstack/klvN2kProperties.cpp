// Network-management responders.
#include "libn2kstack/klvN2kStack.h"

void IsoRequestResponder(klvN2KHandle, klvNmea2KMsg*) {}
void NmeaComplexRCAResponder(klvN2KHandle, klvNmea2KMsg*) {}
bool ComplexAddressClaimRequestForMe(klvN2KHandle, const klvNmea2KMsg*) { return false; }
void NVMReadRequestResponder(klvN2KHandle) {}
void NVMWriteRequestResponder(klvN2KHandle) {}
