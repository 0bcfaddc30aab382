#pragma once
// The text messages of the on-board assistant application: the sails set
// ("@Mainsail;", "@Sails;" and "SAILSUP=" forms) and the test phases
// ("PHASESTART=", "PHASESTOP=", "PHASECANCEL=", "PHASECOMMENT="). A message
// changes some fields of the sail plan or of the phase record and leaves the
// others as they were; a field whose tag is missing stays unchanged. Pure
// text work, no engine, nothing thrown.

#include <cstddef>
#include <string>

namespace OBAMessage {

// Longest text an engine String value keeps.
constexpr size_t MAX_TEXT_LEN = 31;

struct Sails {
    std::string main, mainReefs, headSail, staySail, spinnaker;
    // "hh:mm:ss.000"; hasTime once a message carried a time.
    std::string time;
    bool hasTime = false;
};

struct Phase {
    std::string subject, startDate, status, comment;
};

enum class Kind { None, Sails, Phase };

// Applies `text` (a message cut at its first zero byte) to the records and
// tells which one it changed: None for text without a known key and for a
// "PHASESTART=" without "_".
Kind apply(const std::string& text, Sails& sails, Phase& phase);

} // namespace OBAMessage
