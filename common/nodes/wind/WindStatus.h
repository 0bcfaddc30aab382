#pragma once
// The input and state bookkeeping that the wind correction stages share.
//
// Each value a stage reads has a warning bit (received as NaN) and an error
// bit (absent, infinite or not a number); each timed input has a warning
// bit. The text of the last condition met is the reason. After every message
// the state is ERROR while any error bit is set, else WARNING while any
// warning bit is set, else OPERATIONAL; a state already in force is not set
// again, so its reason is not refreshed. Between the warnings and
// OPERATIONAL comes the wait for values that start unknown: WARNING, its
// reason naming the first value not received yet (kept up to date, and
// replaced by a warning's own text).

#include "nodes/Node.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class WindStatus
{
public:
    // One value read from a message.
    struct Value {
        uint16_t warnBit;
        const char* nanText;
        uint16_t errBit;
        const char* noDataText;
        // Reason while the value has never been received (values that start
        // unknown), null for values with a usable start.
        const char* pendingText;
    };
    // The warning bit of an input that the engine reported timed out.
    struct Timeout {
        uint8_t input;
        uint16_t bit;
        const char* text;
    };

    WindStatus();

    // Every bit, the reason and the timeout flags cleared; values waited for
    // are those named by `expect` afterwards.
    void reset();
    // `value` starts unknown: no OPERATIONAL state before a first usable
    // reading of it (the outputs follow the formulas meanwhile).
    void expect(const Value& value);

    // The engine's cycle thread: an input timed out (output timeouts ignored).
    void onTimeout(bool input, uint16_t index);
    // Timed out and no message on it since.
    bool timedOut(uint8_t input) const { return m_timedOut[input].load(std::memory_order_acquire); }

    // Start of a message on `input`: its own timeout flag cleared, then each
    // timed input's flag folded into its warning bit.
    template <size_t N>
    void begin(uint8_t input, const Timeout (&timeouts)[N])
    {
        begin(input, timeouts, N);
    }
    void begin(uint8_t input, const Timeout* timeouts, size_t count);

    // Reads `name` from `msg` into `dst`: an Integer, Float or Double is
    // usable (a NaN is stored and warned about); an infinity, anything else,
    // or nothing, sets the error bit and leaves `dst` as it was. True when
    // usable.
    bool read(const NodeData* msg, const std::string& name, float& dst, const Value& value);
    // A condition outside the readings: its error bit and text.
    void fail(uint16_t errBit, const char* text);

    uint16_t warnings() const { return m_warning; }
    uint16_t errors() const { return m_error; }

    // The state rule, applied to `node` after a message.
    void apply(Node& node);

private:
    std::atomic<bool> m_timedOut[Node::MAX_PORTS];
    uint16_t m_warning = 0;
    uint16_t m_error = 0;
    std::vector<const Value*> m_pending;
    std::string m_reason;
    // The awaited value's text that the node's WARNING shows, null otherwise.
    const char* m_awaitedShown = nullptr;
};
