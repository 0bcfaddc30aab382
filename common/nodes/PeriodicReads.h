#pragma once
// The periodic reads of a client's items on their way through its request
// queue. At most one read per item waits at a time, and one asked before the
// connection it would be made on is dropped: reads keep the item's period
// whatever the connection did, never a burst of the periods that passed
// while the peer was out of reach or slow. The node's timer asks, the client
// thread counts its connections and takes the reads from the queue.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

class PeriodicReads
{
public:
    explicit PeriodicReads(size_t items)
        : m_waiting(new std::atomic<bool>[items]())
        , m_askedUnder(new std::atomic<uint16_t>[items]())
    {
    }

    // The period of `item` has come: true when its read is to be queued now,
    // false while the last one still waits.
    bool ask(size_t item)
    {
        if (m_waiting[item].exchange(true))
            return false;
        m_askedUnder[item] = m_connection.load();
        return true;
    }
    // The queue refused the read that ask() let through.
    void refused(size_t item) { m_waiting[item] = false; }
    // A connection is made: the reads asked before it are no longer due.
    void connected() { m_connection.fetch_add(1); }
    // The read of `item` is taken from the queue: whether it is still to be
    // made. The item may ask again from now on.
    bool take(size_t item)
    {
        const bool due = m_askedUnder[item].load() == m_connection.load();
        m_waiting[item] = false;
        return due;
    }

private:
    // Per item: its read waits in the queue, asked under that connection.
    std::unique_ptr<std::atomic<bool>[]> m_waiting;
    std::unique_ptr<std::atomic<uint16_t>[]> m_askedUnder;
    // Counts the connections made: names the one a read was asked under.
    std::atomic<uint16_t> m_connection{0};
};
