/*
 * Emulates CAN channels with in-process queues, kept by name in one registry. An opened device
 * points into its channel: reads take from toRead, which memcan_push fills, and writes append to
 * written, which memcan_pop_written drains. One mutex guards all channels, and one condition
 * variable wakes waiting readers. Channels outlive their devices, so frames may be pushed before
 * an open and collected after a close.
 */
#include "libn2kstack/can_drivers/can_memory.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace {

constexpr size_t kMaxWritten = 65536;

struct Channel {
    std::deque<klvRawCanMsg> toRead;
    std::deque<klvRawCanMsg> written;
};

struct Registry {
    std::mutex mutex;
    std::condition_variable cv;
    // Devices hold bare Channel pointers, which stay valid because inserting into a std::map moves
    // no existing element. Erasing a channel would leave its devices dangling.
    std::map<std::string, Channel> channels;
};

Registry& registry()
{
    static Registry* r = new Registry; // lives for the process: stack threads may still use it at exit
    return *r;
}

int mem_open(can_dev_t* dev, const char* port, uint8_t)
{
    if (!dev || !port || !*port)
        return -1;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // emplace keeps an existing channel, so frames already queued under this name are not lost.
    auto it = r.channels.emplace(port, Channel()).first;
    dev->priv = &it->second;
    return 0;
}

int mem_close(can_dev_t* dev)
{
    if (dev)
        dev->priv = nullptr;
    return 0;
}

int mem_read(can_dev_t* dev, klvRawCanMsg* frame)
{
    if (!dev || !dev->priv || !frame)
        return -1;
    Registry& r = registry();
    auto* ch = static_cast<Channel*>(dev->priv);
    std::unique_lock<std::mutex> lock(r.mutex);
    // Waits at most 10 ms. The predicate looks at this channel's queue because a push to any other
    // channel also wakes the reader.
    if (ch->toRead.empty() && !r.cv.wait_for(lock, std::chrono::milliseconds(10), [ch] { return !ch->toRead.empty(); }))
        return -1;
    *frame = ch->toRead.front();
    ch->toRead.pop_front();
    if (frame->dlc > 8)
        frame->dlc = 8;
    return 0;
}

int mem_write(can_dev_t* dev, klvRawCanMsg* frame)
{
    if (!dev || !dev->priv || !frame)
        return -1;
    Registry& r = registry();
    auto* ch = static_cast<Channel*>(dev->priv);
    std::lock_guard<std::mutex> lock(r.mutex);
    // At the limit the oldest frame makes room, so the latest 65536 remain.
    if (ch->written.size() >= kMaxWritten)
        ch->written.pop_front();
    ch->written.push_back(*frame);
    return 0;
}

int mem_set_configuration(can_dev_t*, uint32_t) { return 0; }

} // namespace

extern "C" const can_driver_t memory_driver = {"mem", mem_open, mem_close, mem_read, mem_write, mem_set_configuration};

extern "C" void memcan_push(const char* name, const klvRawCanMsg* frame)
{
    if (!name || !frame)
        return;
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.channels[name].toRead.push_back(*frame);
    }
    r.cv.notify_all();
}

extern "C" bool memcan_pop_written(const char* name, klvRawCanMsg* frame)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.channels.find(name ? name : "");
    if (it == r.channels.end() || it->second.written.empty())
        return false;
    // A null frame discards the oldest written frame and still returns true.
    if (frame)
        *frame = it->second.written.front();
    it->second.written.pop_front();
    return true;
}

extern "C" size_t memcan_pending(const char* name)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.channels.find(name ? name : "");
    return it == r.channels.end() ? 0 : it->second.toRead.size();
}
