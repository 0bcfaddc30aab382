#pragma once
// Cuts NMEA 0183 sentences out of a byte stream that arrives in chunks, and
// dates each sentence with the time of the chunk that held its first byte.
//
// The bytes wait in a buffer of INPUT_BUFFER_SIZE bytes; the chunk times wait
// in a queue that stays in step with it: the oldest entry's nbBytes are the
// oldest bytes of the buffer, and so on. Every byte removed from the buffer
// (sentence, leading noise, overflow) is charged to the queue at once, so a
// time never drifts away from its bytes.
//
// The search for the line end resumes where the previous one stopped, so a
// long input without line ends costs each byte once, not once per chunk.
// One thread at a time (the owner's input thread).

#include "nodes/stream/ChunkTimeQueue.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <string>
#include <vector>

struct TimeStampElt {
    timespec ts{0, 0};
    // Bytes of that chunk still held; 0 for a piece without a known time.
    uint32_t nbBytes = 0;
    // False for bytes that came without a time.
    bool known = false;
};

class Nmea0183Framer
{
public:
    static constexpr size_t INPUT_BUFFER_SIZE = 102400;
    // Longest piece handed over; longer ones are cut (and consumed whole).
    static constexpr size_t MAX_SENTENCE_LEN = 328;
    // Time entries kept at most.
    static constexpr size_t TS_QUEUE_MAX = ChunkTimeQueue::MAX_ENTRIES;
    // The sentence buffer: a cut piece, an appended CR LF and the NUL.
    static constexpr size_t SENTENCE_BUF_SIZE = MAX_SENTENCE_LEN + 3;

    // sentence is NUL-terminated, len excludes the NUL.
    typedef std::function<void(char* sentence, int len, const TimeStampElt& ts)> SentenceFn;

    explicit Nmea0183Framer(const std::string& logName);

    // Takes a chunk, with its time when ts is not null. A chunk that does not
    // fit is dropped together with every byte and time held ("<name> input
    // buffer overflow"); false then.
    bool push(const char* bytes, size_t len, const timespec* ts);
    // Hands every complete sentence to fn, oldest first; bytes after the last
    // line end stay for the next chunk.
    void decode(const SentenceFn& fn);

    size_t buffered() const { return m_len; }
    size_t timeEntries() const { return m_tsQueue.size(); }
    const std::deque<TimeStampElt>& timeQueue() const { return m_tsQueue; }

private:
    // Removes n bytes' worth of time entries, reducing one covered in part.
    void charge(size_t n);
    void consume(size_t n);
    void clear();
    void queueTime(const TimeStampElt& elt);

    std::string m_logName;
    std::vector<char> m_buf;
    size_t m_len = 0;
    // No line end starts before this index of the buffer.
    size_t m_scanFrom = 0;
    // Covers every held byte: chunks without a time get an unknown entry.
    std::deque<TimeStampElt> m_tsQueue;
    char m_sentence[SENTENCE_BUF_SIZE];
};
