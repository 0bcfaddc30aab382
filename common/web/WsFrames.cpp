/*
 * Walks websocket frames in both directions as small state machines that can stop and resume at
 * any byte of a buffer. For the client, read() passes head bytes to headByte() and payload runs to
 * checkPayload(), and endFrame() then updates the message state by which later fragments are
 * judged. The returned count holds back a refused byte and all after it, and the Fault that goes
 * with it can be turned into bytes by closeFrame(). A fault does not rewind the state, so reading
 * must not resume on that object. For the server only lengths are followed.
 */
#include "web/WsFrames.h"

#include <algorithm>

namespace WsFrames {

namespace {

enum Opcode : uint8_t { CONTINUATION = 0x0, TEXT = 0x1, BINARY = 0x2, CLOSE = 0x8, PING = 0x9, PONG = 0xa };

constexpr uint8_t FIRST_CONTROL = 0x8;
// The payload of a control frame (RFC 6455 section 5.5).
constexpr uint64_t MAX_CONTROL_PAYLOAD = 125;

// The close frame's status codes (RFC 6455 section 7.4.1).
constexpr uint16_t PROTOCOL_ERROR = 1002;
constexpr uint16_t NOT_UTF8 = 1007;
constexpr uint16_t TOO_BIG = 1009;

bool isControl(uint8_t opcode) { return opcode >= FIRST_CONTROL; }

bool fail(Fault& fault, uint16_t status, std::string reason)
{
    fault.status = status;
    fault.reason = std::move(reason);
    return false;
}

} // namespace

size_t Head::lengthEnd() const
{
    // The low seven bits are the length itself up to 125; 126 announces two more length bytes and
    // 127 eight, so the length ends after byte 2, 4 or 10.
    const uint8_t l = m_bytes[1] & 0x7f;
    return l == 126 ? 4 : l == 127 ? 10 : 2;
}

uint64_t Head::length() const
{
    const size_t end = lengthEnd();
    if (end == 2)
        return m_bytes[1] & 0x7f;
    uint64_t n = 0;
    for (size_t i = 2; i < end; ++i)
        n = (n << 8) | m_bytes[i];
    return n;
}

bool Utf8::take(uint8_t byte)
{
    if (m_need) {
        if (byte < m_low || byte > m_high)
            return false;
        // Only the byte right after the lead can have a narrowed range; later ones take all of
        // 0x80 to 0xbf. For 0xe2 0x82 0xac m_need goes 2, 1, 0, while 0xed 0xa0 fails at its
        // second byte because m_high is 0x9f.
        m_low = 0x80;
        m_high = 0xbf;
        --m_need;
        return true;
    }
    if (byte < 0x80)
        return true;
    // A continuation byte without a lead, or a two-byte lead of a character
    // that fits in one.
    if (byte < 0xc2)
        return false;
    if (byte < 0xe0) {
        m_need = 1;
        return true;
    }
    if (byte < 0xf0) {
        m_need = 2;
        if (byte == 0xe0)
            m_low = 0xa0; // shorter forms
        else if (byte == 0xed)
            m_high = 0x9f; // surrogates
        return true;
    }
    if (byte < 0xf5) {
        m_need = 3;
        if (byte == 0xf0)
            m_low = 0x90; // shorter forms
        else if (byte == 0xf4)
            m_high = 0x8f; // beyond U+10FFFF
        return true;
    }
    return false;
}

std::string closeFrame(const Fault& fault)
{
    // The status takes two of the 125 bytes, leaving 123 for the reason, so the length always fits
    // the seven-bit form written below.
    const std::string reason = fault.reason.substr(0, MAX_CONTROL_PAYLOAD - 2);
    std::string frame;
    frame += char(0x80 | CLOSE);
    frame += char(2 + reason.size());
    frame += char(fault.status >> 8);
    frame += char(fault.status & 0xff);
    return frame + reason;
}

size_t ClientFrames::read(const uint8_t* data, size_t n, Fault& fault)
{
    size_t i = 0;
    while (i < n) {
        if (m_closed)
            return i;
        if (!m_inPayload) {
            m_head.take(data[i]);
            if (!headByte(fault))
                return i;
            ++i;
            if (!m_head.whole())
                continue;
            m_inPayload = true;
            m_left = m_head.length();
            m_at = 0;
        } else {
            // The run ends with the frame or with the buffer, whichever comes first: with 10 bytes
            // left and 4 in hand it takes 4, and the next call goes on from m_at.
            const size_t take = size_t(std::min<uint64_t>(m_left, n - i));
            const size_t good = checkPayload(data + i, take, fault);
            if (good < take)
                return i + good;
            i += take;
            m_left -= take;
            m_at += take;
        }
        // The byte that ended the frame is the one that fails it.
        if (m_left == 0 && !endFrame(fault))
            return i - 1;
    }
    return n;
}

bool ClientFrames::headByte(Fault& fault)
{
    const size_t have = m_head.have();
    const uint8_t opcode = m_head.opcode();
    if (have == 1) {
        // No extension is agreed on: no reserved bit has a meaning.
        if (m_head.reserved())
            return fail(fault, PROTOCOL_ERROR, "reserved bits set");
        if (opcode != CONTINUATION && opcode != TEXT && opcode != BINARY && opcode != CLOSE && opcode != PING &&
            opcode != PONG)
            return fail(fault, PROTOCOL_ERROR, "reserved opcode");
        if (isControl(opcode) && !m_head.fin())
            return fail(fault, PROTOCOL_ERROR, "fragmented control frame");
        if (opcode == CONTINUATION && !m_inMessage)
            return fail(fault, PROTOCOL_ERROR, "continuation frame without a message");
        if ((opcode == TEXT || opcode == BINARY) && m_inMessage)
            return fail(fault, PROTOCOL_ERROR, "message begun inside another");
        return true;
    }
    if (have == 2 && !m_head.masked())
        return fail(fault, PROTOCOL_ERROR, "unmasked frame");
    if (have == m_head.lengthEnd()) {
        const uint64_t length = m_head.length();
        if (length >> 63)
            return fail(fault, PROTOCOL_ERROR, "frame length beyond 63 bits");
        // A length has one form only, the shortest that holds it: 126 and
        // more take the 16-bit form, 65536 and more the 64-bit one. Checked
        // before the control frames' bound, so that a short ping in a
        // longer form is refused for what is wrong with it.
        if (have > 2 && length < (have == 4 ? 126u : 65536u))
            return fail(fault, PROTOCOL_ERROR, "length not in its shortest form");
        if (isControl(opcode) && length > MAX_CONTROL_PAYLOAD)
            return fail(fault, PROTOCOL_ERROR, "control frame over 125 bytes");
        // Refused from the announced length, before its payload is read.
        const uint64_t before = opcode == CONTINUATION ? m_messageBytes : 0;
        // Frames that passed never bring m_messageBytes over m_maxMessage, so the subtraction
        // cannot wrap, whereas adding a huge announced length could. With a limit of 1000 and 600
        // bytes passed, a fragment of 400 is let through and one of 401 refused.
        if (!isControl(opcode) && length > m_maxMessage - before)
            return fail(fault, TOO_BIG, "message over " + std::to_string(m_maxMessage) + " bytes");
    }
    if (m_head.whole()) {
        // A continuation resets none of this, so the byte count and a character split between two
        // fragments carry over; control frames in between leave them alone too.
        if (opcode == TEXT || opcode == BINARY) {
            m_textMessage = opcode == TEXT;
            m_messageBytes = 0;
            m_text.clear();
        } else if (opcode == CLOSE) {
            m_reason.clear();
        }
    }
    return true;
}

size_t ClientFrames::checkPayload(const uint8_t* data, size_t n, Fault& fault)
{
    const uint8_t opcode = m_head.opcode();
    const bool text = opcode == TEXT || (opcode == CONTINUATION && m_textMessage);
    // A close frame's reason follows its two-byte status.
    const bool reason = opcode == CLOSE;
    if (!text && !reason)
        return n;
    Utf8& utf8 = text ? m_text : m_reason;
    for (size_t k = 0; k < n; ++k) {
        // The mask key repeats every four bytes from the start of the payload, so the position in
        // the frame counts, not the one in this run.
        const uint64_t at = m_at + k;
        if (reason && at < 2)
            continue;
        if (!utf8.take(data[k] ^ m_head.maskByte(at))) {
            fail(fault, NOT_UTF8, text ? "text not UTF-8" : "close reason not UTF-8");
            return k;
        }
    }
    return n;
}

bool ClientFrames::endFrame(Fault& fault)
{
    const uint8_t opcode = m_head.opcode();
    m_inPayload = false;
    if (opcode == CLOSE) {
        if (!m_reason.whole())
            return fail(fault, NOT_UTF8, "close reason not UTF-8");
        m_closed = true;
    } else if (!isControl(opcode)) {
        // A fragment may stop inside a character; only the last one must leave none open.
        if (m_head.fin() && m_textMessage && !m_text.whole())
            return fail(fault, NOT_UTF8, "text not UTF-8");
        m_messageBytes += m_head.length();
        m_inMessage = !m_head.fin();
    }
    // Cleared last, since the opcode, the final bit and the length are still read from it above.
    m_head.clear();
    return true;
}

size_t ServerFrames::read(const uint8_t* data, size_t n, bool stopAtEnd)
{
    size_t i = 0;
    while (i < n) {
        // A whole head stays in place while its payload passes, which makes whole() the switch
        // between the two states.
        if (!m_head.whole()) {
            m_head.take(data[i++]);
            // Going on here keeps an m_left of 0 from the previous frame from being taken for the
            // end of this one.
            if (!m_head.whole())
                continue;
            m_left = m_head.length();
            m_closing = m_closing || m_head.opcode() == CLOSE;
        } else {
            const size_t take = size_t(std::min<uint64_t>(m_left, n - i));
            i += take;
            m_left -= take;
        }
        if (m_left == 0) {
            m_head.clear();
            ++m_ended;
            if (stopAtEnd)
                return i;
        }
    }
    return n;
}

} // namespace WsFrames
