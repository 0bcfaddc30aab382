#pragma once
// Edits shared by the seeded mutation tests of text inputs (sentences,
// formulas). Every draw comes from the test's own generator, so one seed gives
// the same inputs on every run; each test adds the edits of its own language.

#include <cstddef>
#include <random>
#include <string>

namespace testsupport {

class TextMutation
{
public:
    explicit TextMutation(std::mt19937& rng) : m_rng(rng) {}

    // A number in [0, n); 0 when n is 0.
    size_t pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(m_rng); }

    // One byte replaced by any byte, binary included.
    void anyByte(std::string& s)
    {
        if (!s.empty())
            s[pick(s.size())] = static_cast<char>(pick(256));
    }
    // The text cut at some point.
    void cut(std::string& s) { s.resize(pick(s.size() + 1)); }
    // A range removed from the middle.
    void removeRange(std::string& s)
    {
        if (s.empty())
            return;
        size_t at = pick(s.size());
        s.erase(at, pick(s.size() - at + 1));
    }

private:
    std::mt19937& m_rng;
};

} // namespace testsupport
