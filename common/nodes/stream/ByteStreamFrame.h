#pragma once
// The frame shared by the decoders of byte streams: an instrument's output
// arrives as opaque chunks, each dated by the port node that read it; the
// decoder cuts frames (or sentences) out of the stream, checks them, decodes
// the good ones and dates each result with the arrival time of the chunk that
// held the frame's first byte.
//
// What differs between protocols is given by a Protocol: the log tag, the
// buffer's capacity, the frame rule (where a frame may start and how long it
// is), the check and the decoder. Everything else is here: the input buffer
// (a CircularBuffer<char> whose own lock is held only around each store, copy
// and drop), the queue of chunk times kept in step with the buffered bytes,
// and the walk that hands every complete frame over in one pass.
//
// A pass works on a copy of the buffered bytes. At each position the frame
// rule says one of:
//   - needMore(): the bytes may open a frame that is not complete yet; the
//     pass ends and they wait for the next chunk;
//   - skip(n): no frame starts here; n bytes (1 by default) are dropped and
//     the walk goes on. Right after a frame this is a bad head (reported with
//     Protocol::badHeadReason when set); elsewhere it is the search for sync
//     and is silent;
//   - endPass(): stop here without consuming (protocols that resynchronise
//     only at the next chunk);
//   - frame(length): a frame of that many bytes (at least 1) starts here;
//     once all of it is buffered it is checked: a good frame goes to the
//     decoder, a bad one is reported (WARNING with the check's reason) and
//     costs its first byte only (or the whole frame, Protocol::badFrameCost),
//     so a false start inside data never throws good frames away.
// Every byte that leaves the buffer leaves the time queue by the same walk,
// whether it belonged to a frame, a bad frame or noise.
//
// One thread drives a frame (the node's input thread, under the node mutex).

#include "nodes/DataValue.h"
#include "nodes/stream/ChunkTimeQueue.h"
#include "utils/CircularBuffer.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class Node;
class NodeData;
class NodeDataValue;

class ByteStreamFrame
{
public:
    // Queue entries are bounded: one more timed chunk than this folds the
    // queue into one untimed entry (with a log line).
    static constexpr size_t TS_QUEUE_MAX = ChunkTimeQueue::MAX_ENTRIES;

    // The arrival time of a chunk and how many of its bytes are still held.
    // Handed to a decoder, it dates the frame: hasTime() is false for a frame
    // whose first byte came without a time.
    struct TimeStampElt {
        timespec ts{0, 0};
        uint32_t nbBytes = 0;
        bool known = false;
        bool hasTime() const { return known && nbBytes != 0; }
    };

    // The verdict of a frame rule at one position.
    struct Cut {
        enum Kind : uint8_t { NeedMore, Skip, EndPass, Frame };
        Kind kind;
        size_t length;
        static Cut needMore() { return {NeedMore, 0}; }
        static Cut skip(size_t n = 1) { return {Skip, n}; }
        static Cut endPass() { return {EndPass, 0}; }
        static Cut frame(size_t length) { return {Frame, length}; }
    };

    enum class BadFrameCost : uint8_t { FirstByte, WholeFrame };

    struct Protocol {
        // Opens the overflow and queue log lines ("<tag> input buffer overflow").
        std::string tag;
        // Input buffer capacity in bytes.
        size_t capacity = 102400;
        // Judges the `avail` (at least 1) bytes from a position on.
        std::function<Cut(const uint8_t* bytes, size_t avail)> cut;
        // True for a good frame; otherwise `reason` is the WARNING text. Unset:
        // every frame is good.
        std::function<bool(const uint8_t* frame, size_t length, std::string& reason)> check;
        // Decodes one good frame (cut to `maxFrame` bytes when that is not 0);
        // true when the frame was recognised.
        std::function<bool(const uint8_t* frame, size_t length, const TimeStampElt& time)> decode;
        // Receives the WARNING reasons of bad heads and bad frames.
        std::function<void(const std::string& reason)> warn;
        std::string badHeadReason;
        BadFrameCost badFrameCost = BadFrameCost::FirstByte;
        size_t maxFrame = 0;
    };

    // What one pass did.
    struct Pass {
        unsigned handed = 0;        // frames given to the decoder
        bool lastRecognised = false; // the decoder recognised the last of them
        size_t consumed = 0;        // bytes that left the buffer
    };

    explicit ByteStreamFrame(Protocol protocol);
    ~ByteStreamFrame();
    ByteStreamFrame(const ByteStreamFrame&) = delete;
    ByteStreamFrame& operator=(const ByteStreamFrame&) = delete;

    // Stores one chunk (timed when `ts` is not null) and runs a pass. A chunk
    // larger than the free space empties the buffer and the queue, is dropped
    // ("<tag> input buffer overflow") and nothing is decoded.
    Pass input(const char* bytes, size_t len, const timespec* ts);

    // The values of one input message a decoder reads, found by type: the
    // payload (the opaque chunk, or a CAN frame) and the time-stamp value;
    // the last of each type wins.
    struct Chunk {
        const NodeDataValue* payload = nullptr;
        bool timed = false;
        timespec ts{0, 0};
        const timespec* time() const { return timed ? &ts : nullptr; }
    };
    static Chunk pick(const NodeData& message, DataValue::DataType payloadType = DataValue::Opaque);

    // The input step of a decoder node: the message's opaque value is the
    // chunk and its time-stamp value the chunk's time, both found by type
    // (the last of each wins). Without opaque value the node goes to ERROR
    // "No opaque variable on input"; after a pass whose last frame handed
    // over was recognised, to OPERATIONAL.
    void onMessage(Node& node, const NodeData& message);
    // input(), then OPERATIONAL for `node` when the pass's last frame handed
    // over was recognised.
    Pass feed(Node& node, const char* bytes, size_t len, const timespec* ts);

    // Writes "KLV_TS" into `out` when the frame has a time.
    static void stamp(NodeData& out, const TimeStampElt& time);

    size_t buffered();
    const std::deque<TimeStampElt>& timeQueue() const { return m_tsQueue; }
    const Protocol& protocol() const { return m_protocol; }

    static constexpr const char* NO_OPAQUE = "No opaque variable on input";

private:
    bool store(const char* bytes, size_t len, const timespec* ts);
    Pass walk();
    // Takes n bytes' worth of entries off the queue's front.
    void consume(size_t n);
    void clear();

    Protocol m_protocol;
    std::unique_ptr<CircularBuffer<char>> m_pInputBuffer;
    std::deque<TimeStampElt> m_tsQueue;
    std::vector<uint8_t> m_work;
};
