#include "nodes/nmea0183/Nmea0183Framer.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/stream/ChunkTimeQueue.h"

#include <algorithm>
#include <cstring>

Nmea0183Framer::Nmea0183Framer(const std::string& logName) : m_logName(logName), m_buf(INPUT_BUFFER_SIZE)
{
    m_sentence[0] = '\0';
}

void Nmea0183Framer::clear()
{
    m_len = 0;
    m_scanFrom = 0;
    m_tsQueue.clear();
}

void Nmea0183Framer::queueTime(const TimeStampElt& elt) { ChunkTimeQueue::append(m_tsQueue, elt, m_logName); }

bool Nmea0183Framer::push(const char* bytes, size_t len, const timespec* ts)
{
    if (len > m_buf.size() - m_len) {
        Log << m_logName << " input buffer overflow" << std::endl;
        // The held bytes and their times go together: a time left behind
        // would date the next sentences with the wrong chunk.
        clear();
        return false;
    }
    if (len == 0)
        return true;
    memcpy(m_buf.data() + m_len, bytes, len);
    m_len += len;
    TimeStampElt elt;
    elt.nbBytes = uint32_t(len);
    if (ts) {
        elt.ts = *ts;
        elt.known = true;
    }
    queueTime(elt);
    return true;
}

void Nmea0183Framer::charge(size_t n) { ChunkTimeQueue::consume(m_tsQueue, n); }

void Nmea0183Framer::consume(size_t n)
{
    n = std::min(n, m_len);
    if (n == 0)
        return;
    charge(n);
    memmove(m_buf.data(), m_buf.data() + n, m_len - n);
    m_len -= n;
    m_scanFrom = m_scanFrom > n ? m_scanFrom - n : 0;
}

static const char* findCrLf(const char* from, const char* end)
{
    while (from < end) {
        const char* cr = static_cast<const char*>(memchr(from, '\r', size_t(end - from)));
        if (!cr || cr + 1 >= end)
            return nullptr;
        if (cr[1] == '\n')
            return cr;
        from = cr + 1;
    }
    return nullptr;
}

void Nmea0183Framer::decode(const SentenceFn& fn)
{
    // Leading bytes before any sentence start are noise.
    size_t skip = 0;
    while (skip < m_len && m_buf[skip] != '$' && m_buf[skip] != '!')
        ++skip;
    consume(skip);
    if (m_len == 0)
        return;

    const char* data = m_buf.data();
    const char* end = data + m_len;
    size_t pos = 0;
    while (pos < m_len) {
        const char* cur = data + pos;
        const char* crlf = findCrLf(data + std::max(pos, m_scanFrom), end);
        if (!crlf) {
            // A CR as the last byte may meet its LF in the next chunk.
            m_scanFrom = m_len - 1;
            break;
        }
        // A new start before the line end cuts the piece there.
        // (A piece may begin with the line end itself: nothing to search then.)
        size_t span = crlf > cur ? size_t(crlf - cur) - 1 : 0;
        const char* next = span ? static_cast<const char*>(memchr(cur + 1, '$', span)) : nullptr;
        if (!next && span)
            next = static_cast<const char*>(memchr(cur + 1, '!', span));
        size_t pieceLen = next ? size_t(next - cur) : size_t(crlf + 2 - cur);
        size_t copyLen = std::min(pieceLen, MAX_SENTENCE_LEN);
        memcpy(m_sentence, cur, copyLen);
        size_t sentenceLen = copyLen;
        if (next) {
            m_sentence[sentenceLen++] = '\r';
            m_sentence[sentenceLen++] = '\n';
        }
        m_sentence[sentenceLen] = '\0';

        TimeStampElt ts;
        if (!m_tsQueue.empty())
            ts = m_tsQueue.front();
        charge(pieceLen);
        pos += pieceLen;
        fn(m_sentence, int(sentenceLen), ts);
    }
    // The queue was charged piece by piece; only the bytes go now.
    memmove(m_buf.data(), m_buf.data() + pos, m_len - pos);
    m_len -= pos;
    m_scanFrom = m_len == 0 ? 0 : (m_scanFrom > pos ? m_scanFrom - pos : 0);
}
