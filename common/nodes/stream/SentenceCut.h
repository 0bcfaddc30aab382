#pragma once
// The frame rule of NMEA 0183 sentence streams for ByteStreamFrame: a
// sentence opens with its start byte and ends with "\r\n" (included); any
// other byte ahead of a start is dropped, and a sentence without its end yet
// waits for the next chunk. The parser host is handed at most the first
// MAX_TEXT characters of a sentence, as a terminated text.

#include "nodes/stream/ByteStreamFrame.h"

#include <algorithm>
#include <cstring>

namespace SentenceCut {

constexpr size_t MAX_TEXT = 328;

inline ByteStreamFrame::Cut cut(const uint8_t* bytes, size_t avail, uint8_t start = '$')
{
    using Cut = ByteStreamFrame::Cut;
    if (bytes[0] != start)
        return Cut::skip();
    const void* lf = avail > 1 ? memchr(bytes + 1, '\n', avail - 1) : nullptr;
    while (lf) {
        const size_t at = size_t(static_cast<const uint8_t*>(lf) - bytes);
        if (bytes[at - 1] == '\r')
            return Cut::frame(at + 1);
        lf = at + 1 < avail ? memchr(bytes + at + 1, '\n', avail - at - 1) : nullptr;
    }
    return Cut::needMore();
}

// The text handed to the parser: `text` holds MAX_TEXT + 1 characters.
inline size_t text(const uint8_t* sentence, size_t length, char* text)
{
    const size_t n = std::min(length, MAX_TEXT);
    memcpy(text, sentence, n);
    text[n] = '\0';
    return n;
}

} // namespace SentenceCut
