#pragma once
// Text form of a SocketCAN frame.

#include <linux/can.h>

// "ID#DATA": the identifier in upper-case hex (8 digits for extended or error
// frames, else 3), "#", then "R" and the length digit for a remote frame, or
// min(maxdlen, can_dlc) data bytes as two hex digits each with `sep` between
// two bytes (no separator when sep is 0). `buf` holds at least 33 bytes with
// a blank separator and maxdlen 8. Returns the text length.
int sprint_canframe(char* buf, const can_frame* cf, char sep, int maxdlen);
