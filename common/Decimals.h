#pragma once
// The process-wide default number of displayed decimals, used wherever a
// value has no display decimals of its own; kept in the configuration section
// "DefaultDecimals" {"display": n}.

#include <atomic>
#include <cstdint>

class Decimals
{
public:
    // Makes the instance and reads "DefaultDecimals" (once).
    static void create();
    static void destroy();
    static Decimals* instance() { return m_pInstance; }

    // Read without lock by every thread that formats a value.
    static uint8_t getDefaultDecDisplay() { return m_display.load(std::memory_order_relaxed); }
    // False when unchanged; otherwise stores it, writes the configuration
    // file at once and gives true.
    static bool setDefaultDecDisplay(uint8_t display);
    // Writes the default into "DefaultDecimals" and saves the configuration.
    static void flushConf();

    static constexpr const char* SECTION = "DefaultDecimals";
    static constexpr const char* DISPLAY_FILED = "display";

private:
    Decimals() = default;
    static Decimals* m_pInstance;
    static std::atomic<uint8_t> m_display;
};
