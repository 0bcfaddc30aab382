#pragma once
// Text form of a SocketCAN frame.

#include <linux/can.h>

// "ID#DATA": the identifier in upper-case hex (8 digits for extended or error
// frames, else 3), "#", then "R" and the length digit for a remote frame, or
// min(maxdlen, can_dlc) data bytes as two hex digits each with `sep` between
// two bytes (no separator when sep is 0). `buf` holds at least 33 bytes with
// a blank separator and maxdlen 8. Returns the text length.
int sprint_canframe(char* buf, const can_frame* cf, char sep, int maxdlen);

// The frame a text of that form stands for. The identifier is read as
// strtoul reads base 16 (leading blanks, optional 0x); above 0x7FF, or written
// with 8 digits, it is an extended frame unless the error flag (bit 29) is
// set. Then each time one separator character is skipped and a hex number is
// read, of which the low byte is the next data byte; reading stops after 8
// bytes or where no hex digit follows a separator. "R" right after the first
// separator makes a remote frame, its digit (1 to 8) the length. A null text,
// or an identifier above 0x3FFFFFFF, gives the empty frame (id 0, no data).
can_frame canFrameFromString(const char* text);
