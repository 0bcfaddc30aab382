#pragma once
// Fixed-size set of bits used as a change map (which groups, values or
// subscriptions changed since the last publication). Not thread-safe: its
// owners guard it with their own mutexes.

#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <sstream>
#include <vector>

class Bitfield
{
public:
    // nb usable bits in (nb / 32 + 1) 32-bit words, all clear.
    explicit Bitfield(uint32_t nb);
    Bitfield(const Bitfield& other) = default;
    Bitfield& operator=(const Bitfield& other) = default;
    ~Bitfield() = default;

    // Indexes at or beyond the bit count are ignored (get gives false).
    void set(uint32_t i);
    void clear(uint32_t i);
    void toggle(uint32_t i);
    bool get(uint32_t i) const;
    void reset();
    // One plus the index of the lowest set bit; 0 when none is set.
    uint32_t first() const;

    // Byte-wise AND / OR with a field of the same non-zero size; a field of
    // another size leaves this one unchanged.
    Bitfield& operator&=(const Bitfield& other);
    Bitfield& operator|=(const Bitfield& other);

    uint32_t bits() const { return m_nb; }
    size_t sizeInBytes() const { return m_pField.size(); }
    const uint8_t* data() const { return m_pField.data(); }

private:
    std::vector<uint8_t> m_pField; // bit i is bit (i % 8) of byte i / 8
    uint32_t m_nb;
};

// Per 4-byte word "<byte index>:\t:" then each byte's bits, least significant
// first, and a blank; a newline after every fourth byte.
std::stringstream& operator<<(std::stringstream& s, const Bitfield& b);
std::ostream& operator<<(std::ostream& s, const Bitfield& b);

// Change marks that any thread sets without a lock, which one publisher takes
// and clears as a Bitfield. A mark set while it is taken lands in that take or
// the next, never in neither; a taker that sees a mark also sees what its
// setter wrote before setting it.
class ChangeMarks
{
public:
    explicit ChangeMarks(uint32_t nb);
    ChangeMarks(const ChangeMarks&) = delete;
    ChangeMarks& operator=(const ChangeMarks&) = delete;

    // Indexes at or beyond the bit count are ignored.
    void set(uint32_t i);
    // `out` becomes a field of this size holding the marks, which are cleared.
    void takeAndReset(Bitfield& out);

private:
    uint32_t m_nb;
    uint32_t m_nbWords;
    std::unique_ptr<std::atomic<uint32_t>[]> m_words;
};
