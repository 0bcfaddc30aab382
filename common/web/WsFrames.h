#pragma once
// The websocket frames (RFC 6455) that pass through the web front, read as
// their bytes pass and never kept: the client's are checked against what the
// protocol and the unit allow, before a frame that fails reaches the server
// (which reads a whole frame into memory before it looks at it); the
// server's are followed to know where each ends.

#include <cstddef>
#include <cstdint>
#include <string>

namespace WsFrames {

// The head of a frame, read a byte at a time.
class Head
{
public:
    void take(uint8_t byte) { m_bytes[m_have++] = byte; }
    void clear() { m_have = 0; }
    size_t have() const { return m_have; }
    // Once two bytes are in: how many the head has, and from which byte on
    // the payload length is known.
    size_t lengthEnd() const;
    size_t size() const { return lengthEnd() + (masked() ? 4 : 0); }
    bool whole() const { return m_have >= 2 && m_have == size(); }

    bool fin() const { return (m_bytes[0] & 0x80) != 0; }
    uint8_t reserved() const { return m_bytes[0] & 0x70; }
    uint8_t opcode() const { return m_bytes[0] & 0x0f; }
    bool masked() const { return (m_bytes[1] & 0x80) != 0; }
    // Once lengthEnd() bytes are in.
    uint64_t length() const;
    // Once whole, of a masked frame.
    uint8_t maskByte(uint64_t at) const { return m_bytes[lengthEnd() + (at & 3)]; }

private:
    uint8_t m_bytes[14] = {};
    size_t m_have = 0;
};

// Whether bytes are UTF-8 (RFC 3629: shortest forms only, no surrogates,
// nothing beyond U+10FFFF), a byte at a time.
class Utf8
{
public:
    // False from the first byte that no UTF-8 text can hold there.
    bool take(uint8_t byte);
    // No character is left unfinished.
    bool whole() const { return m_need == 0; }
    void clear() { *this = Utf8(); }

private:
    uint8_t m_need = 0; // continuation bytes still to come
    uint8_t m_low = 0x80;
    uint8_t m_high = 0xbf; // the range of the next one
};

// Why a client's frame fails the connection: the status of the close frame
// that says so, and its reason.
struct Fault {
    uint16_t status = 0; // 0: none
    std::string reason;
};

// The close frame a server sends with `fault`.
std::string closeFrame(const Fault& fault);

// The client's frames, checked as they arrive: masked, no reserved bit or
// opcode, lengths in their shortest form, control frames whole and of at
// most 125 bytes, fragments only
// inside a message, a message of at most `maxMessage` bytes (judged from
// the announced lengths, before the payload comes), text messages and close
// reasons in UTF-8. Nothing after a close frame goes on.
class ClientFrames
{
public:
    explicit ClientFrames(uint64_t maxMessage) : m_maxMessage(maxMessage) {}

    // Reads `n` more bytes; returns how many of them go on to the server:
    // all, or those before the first byte that fails the connection (then
    // `fault` says why), or those up to the end of a close frame.
    size_t read(const uint8_t* data, size_t n, Fault& fault);
    // Between the head of a frame and the end of its payload: the server
    // then waits for the payload, and hears nothing else of the client
    // until it has come.
    bool inPayload() const { return m_inPayload; }

private:
    // Checks of a head as its bytes come; false with `fault` set.
    bool headByte(Fault& fault);
    // Checks `n` bytes of the payload, from m_at on; returns how many pass.
    size_t checkPayload(const uint8_t* data, size_t n, Fault& fault);
    // The frame has ended; false with `fault` set when that fails it.
    bool endFrame(Fault& fault);

    const uint64_t m_maxMessage;
    Head m_head;
    uint64_t m_left = 0;    // payload bytes of the frame still to come
    uint64_t m_at = 0;      // payload bytes of the frame read
    bool m_inPayload = false;
    bool m_inMessage = false; // a message's first frame passed, not its last
    bool m_textMessage = false;
    uint64_t m_messageBytes = 0; // of the message, in frames that passed
    Utf8 m_text;  // of the text message
    Utf8 m_reason; // of a close frame's reason
    bool m_closed = false;
};

// The server's frames: where each ends.
class ServerFrames
{
public:
    // Reads up to `n` bytes; with `stopAtEnd`, no further than the end of
    // the frame in progress. Returns the bytes read.
    size_t read(const uint8_t* data, size_t n, bool stopAtEnd);
    // Between two frames.
    bool atEnd() const { return m_head.have() == 0 && m_left == 0; }
    // The frames read to their end.
    uint64_t ended() const { return m_ended; }
    // A close frame has begun.
    bool closing() const { return m_closing; }

private:
    Head m_head;
    uint64_t m_left = 0;
    uint64_t m_ended = 0;
    bool m_closing = false;
};

} // namespace WsFrames
