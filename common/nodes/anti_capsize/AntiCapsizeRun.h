#pragma once
// One evaluation of the anti-capsize function, apart from the node that
// feeds it: which TWA range and tack are in use, what inputs are missing,
// the status on the safety scale, and which actuators the thresholds of the
// range in use switch on. The range and the tack found are kept from one run
// to the next, so that a TWA that stops arriving keeps the last ones.

#include <cstdint>
#include <string>
#include <vector>

namespace AntiCapsize {

enum Status : int8_t { OFF = 0, RUNNING = 1, NO_TWA = 3, INPUT_ERROR = 7 };
enum ErrorBit : uint8_t { MONITORED_MISSING = 1, NO_RANGE = 2, NO_TACK = 4 };
enum Tack : uint8_t { NO_TACK_YET = 0, PORT = 1, STARBOARD = 2 };
enum Comparison : uint8_t { AT_OR_ABOVE = 0, AT_OR_BELOW = 1 };

const char* colour(int status);

struct Threshold {
    float value;          // the current threshold (not a number: never passed)
    uint8_t portActuator; // 1 .. actuators
    uint8_t stbdActuator;
};

// What one run reads. `limits` are the current limits 0 .. n (n ranges);
// `thresholds` has one list per range.
struct Inputs {
    float monitored = 0;
    float twa = 0;
    int rangeSelector = 0; // 0: automatic
    int tackSelector = 0;  // 0: automatic
    bool on = false;
    std::vector<int> limits;
    std::vector<std::vector<Threshold>> thresholds;
};

struct Settings {
    uint8_t comparisonSign = AT_OR_ABOVE;
    bool absoluteValue = false;
    uint8_t actuators = 1;
};

enum class NodeVerdict { Operational, Warning, Error };

struct Result {
    uint8_t errorStatus = 0;
    int8_t status = OFF;
    NodeVerdict verdict = NodeVerdict::Operational;
    std::string reason;
    std::vector<bool> actuators;    // index k - 1 for actuator k
    std::vector<int8_t> rangeStatus; // index i - 1 for range i: 0, 1 or 3
};

class Run
{
public:
    explicit Run(const Settings& settings) : m_settings(settings) {}

    Result evaluate(const Inputs& in);

    uint8_t rangeId() const { return m_rangeId; }
    uint8_t tackId() const { return m_tackId; }

private:
    Settings m_settings;
    uint8_t m_rangeId = 0;
    uint8_t m_tackId = NO_TACK_YET;
};

} // namespace AntiCapsize
