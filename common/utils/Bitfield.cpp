/*
 * Keeps change bits in two forms: an array of atomic words that setters mark without a lock, and a
 * plain byte array for one owner to query, combine and print. Taking the marks moves them from the
 * first form to the second, word by word rather than as one snapshot. Both place bit i by the same
 * arithmetic.
 */
#include "utils/Bitfield.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

ChangeMarks::ChangeMarks(uint32_t nb)
    : m_nb(nb), m_nbWords(nb / 32 + 1), m_words(new std::atomic<uint32_t>[nb / 32 + 1])
{
    // new[] may leave the atomics uninitialised, so each word is zeroed here.
    for (uint32_t w = 0; w < m_nbWords; ++w)
        m_words[w].store(0, std::memory_order_relaxed);
}

void ChangeMarks::set(uint32_t i)
{
    if (i < m_nb)
        m_words[i / 32].fetch_or(1u << (i % 32), std::memory_order_release);
}

void ChangeMarks::takeAndReset(Bitfield& out)
{
    out = Bitfield(m_nb);
    for (uint32_t w = 0; w < m_nbWords; ++w) {
        // Idle words cost only a read; a mark missed here stays for the next take.
        if (m_words[w].load(std::memory_order_relaxed) == 0)
            continue;
        // Reading and clearing in one step loses no concurrent mark; acquire pairs with the
        // release in set().
        uint32_t bits = m_words[w].exchange(0, std::memory_order_acquire);
        while (bits) {
            const uint32_t b = uint32_t(__builtin_ctz(bits));
            out.set(w * 32 + b);
            // Drops the lowest set bit: 1100 becomes 1000.
            bits &= bits - 1;
        }
    }
}

// Storage is always whole 4-byte words, which first() relies on: 32 bits take 8 bytes.
Bitfield::Bitfield(uint32_t nb) : m_pField((size_t(nb) / 32 + 1) * 4, 0), m_nb(nb) {}

void Bitfield::set(uint32_t i)
{
    if (i < m_nb)
        m_pField[i / 8] = uint8_t(m_pField[i / 8] | (1u << (i % 8)));
}

void Bitfield::clear(uint32_t i)
{
    if (i < m_nb)
        m_pField[i / 8] = uint8_t(m_pField[i / 8] & ~(1u << (i % 8)));
}

void Bitfield::toggle(uint32_t i)
{
    if (i < m_nb)
        m_pField[i / 8] = uint8_t(m_pField[i / 8] ^ (1u << (i % 8)));
}

bool Bitfield::get(uint32_t i) const
{
    return i < m_nb && (m_pField[i / 8] >> (i % 8) & 1);
}

void Bitfield::reset()
{
    std::fill(m_pField.begin(), m_pField.end(), 0);
}

uint32_t Bitfield::first() const
{
    for (size_t w = 0; w < m_pField.size(); w += 4) {
        // Little-endian word: byte w holds bits 0..7 of it whatever the host order.
        uint32_t word = uint32_t(m_pField[w]) | uint32_t(m_pField[w + 1]) << 8 | uint32_t(m_pField[w + 2]) << 16 |
                        uint32_t(m_pField[w + 3]) << 24;
        // Bit 37 is bit 5 of the word at byte 4: 32 + 5 + 1 = 38.
        if (word)
            return uint32_t(w * 8) + uint32_t(__builtin_ctz(word)) + 1;
    }
    return 0;
}

Bitfield& Bitfield::operator&=(const Bitfield& other)
{
    // Compares bytes, not bit counts: fields of 33 and 40 bits both hold 8 and combine.
    if (!m_pField.empty() && m_pField.size() == other.m_pField.size())
        for (size_t i = 0; i < m_pField.size(); ++i)
            m_pField[i] &= other.m_pField[i];
    return *this;
}

Bitfield& Bitfield::operator|=(const Bitfield& other)
{
    if (!m_pField.empty() && m_pField.size() == other.m_pField.size())
        for (size_t i = 0; i < m_pField.size(); ++i)
            m_pField[i] |= other.m_pField[i];
    return *this;
}

std::stringstream& operator<<(std::stringstream& s, const Bitfield& b)
{
    const uint8_t* bytes = b.data();
    for (size_t i = 0; i < b.sizeInBytes(); ++i) {
        if (i % 4 == 0) {
            char head[24];
            snprintf(head, sizeof head, "%d:\t", int(i));
            s << head << ":";
        }
        char bits[10];
        for (int k = 0; k < 8; ++k)
            bits[k] = (bytes[i] >> k & 1) ? '1' : '0';
        bits[8] = ' ';
        bits[9] = 0;
        s << bits;
        if (i % 4 == 3)
            s << "\n";
    }
    return s;
}

std::ostream& operator<<(std::ostream& s, const Bitfield& b)
{
    std::stringstream text;
    // The stringstream type selects the overload above; a plain ostream would recurse.
    text << b;
    return s << text.str();
}
