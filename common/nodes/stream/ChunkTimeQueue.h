#pragma once
// The queue of chunk times kept in step with a stream decoder's buffered
// bytes: one entry per chunk, oldest first, each with the count of that
// chunk's bytes still held. Bytes that came without a time get an entry too
// (`known` false), so a later chunk's time never lands on older bytes.
//
// `Elt` is the decoder's entry type: a `timespec ts`, a `uint32_t nbBytes`
// and a `bool known`.

#include "application_logger/ApplicationLogger.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace ChunkTimeQueue {

// Entries kept at most: one more chunk with a time folds the queue.
constexpr size_t MAX_ENTRIES = 1024;

// Appends the entry of a chunk of `elt.nbBytes` (> 0) bytes just stored.
// Untimed bytes join an untimed entry at the back. A queue already full logs
// "<tag> tsQueue abnormally full, clean queue" and folds into one untimed
// entry for the bytes held, so the new chunk's time still lands on the new
// chunk's bytes and nothing older is dated with it.
template <typename Elt>
void append(std::deque<Elt>& queue, const Elt& elt, const std::string& tag)
{
    if (!elt.known && !queue.empty() && !queue.back().known) {
        queue.back().nbBytes += elt.nbBytes;
        return;
    }
    if (queue.size() >= MAX_ENTRIES) {
        Log << tag << " tsQueue abnormally full, clean queue" << std::endl;
        uint32_t held = 0;
        for (const Elt& e : queue)
            held += e.nbBytes;
        queue.clear();
        if (held) {
            Elt untimed;
            untimed.nbBytes = held;
            queue.push_back(untimed);
        }
    }
    queue.push_back(elt);
}

// Takes `n` bytes' worth of entries off the front: every entry whose bytes
// all lie among them goes, the one in which they end keeps the rest.
template <typename Elt>
void consume(std::deque<Elt>& queue, size_t n)
{
    while (n > 0 && !queue.empty()) {
        Elt& front = queue.front();
        if (n < front.nbBytes) {
            front.nbBytes -= uint32_t(n);
            return;
        }
        n -= front.nbBytes;
        queue.pop_front();
    }
}

} // namespace ChunkTimeQueue
