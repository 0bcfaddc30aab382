#pragma once
// A message queue carrying fixed-size records from any number of producer
// threads to one consumer thread of this process. The system name is the
// normalised name followed by "-" and the process id, so a restarted working
// process never meets its predecessor's queue; a name too long for the
// system's limit ends in a digest of the whole name instead of being cut, so
// two names never share a queue by their common start.
//
// The queue lives inside the process (the board's POSIX message queues are
// not available at the needed sizes everywhere this runs); it keeps their
// semantics: capacity and message size fixed at creation, highest priority
// served first and, within one priority, oldest first, blocking or
// non-blocking sides, one name shared by every Queue object that opens it.
//
// A reader that can take its messages late may set a gather window: a message
// sent `lazy` then wakes it only when it lands in an empty queue, and the
// reader waits out the window from that first message before it takes any,
// so that a stream of lazy messages costs one or two wake-ups per window
// instead of one per message. Any message sent not lazy, a queue a quarter
// full and the end of the window each end the wait at once.

#include <cstddef>
#include <ctime>
#include <string>

class Queue
{
public:
    static constexpr size_t NAME_MAX_LEN = 63;

    Queue(const std::string& name, long queueSize, long msgSize, bool readNonBlock, bool writeNonBlock);
    ~Queue();
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // One message of `size` bytes (at most the message size). A non-blocking
    // writer returns false at once on a full queue, without a log line.
    bool send(const void* msg, size_t size, unsigned prio, bool lazy = false);
    // The oldest message of the highest priority into `msg` (`size` at least
    // the message size). A non-blocking reader returns false on an empty queue.
    bool recv(void* msg, size_t size);
    // As recv, but waits (whether the reader blocks or not) until a message
    // comes, `deadline` (CLOCK_MONOTONIC) passes or wake() is called: false
    // on the time-out or the wake-up, without a log line. No gather window.
    bool recvUntil(void* msg, size_t size, const struct timespec& deadline);
    // Ends the current (or the next) recvUntil wait without a message.
    void wake();
    // Messages held divided by the capacity, 0.0 to 1.0.
    float usage() const;
    // The gather window of the reader (0, the default: none).
    void setGatherWindowMs(unsigned ms);

    // "/" in front when missing, every further "/" replaced by "-".
    static std::string formatName(const std::string& name);
    // The system name of `name`: formatName, "-" and the process id, at most
    // NAME_MAX_LEN characters.
    static std::string systemName(const std::string& name);
    // The system name, e.g. "/PEON_QUEUE-812".
    const char* getName() const { return m_Qname; }

    struct Descriptor;

private:
    Descriptor* m_readQ = nullptr;
    Descriptor* m_writeQ = nullptr;
    char m_Qname[NAME_MAX_LEN + 1];
    [[maybe_unused]] bool m_readNonBlock;
    bool m_writeNonBlock;
};
