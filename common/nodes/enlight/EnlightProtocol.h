#pragma once
// The wire format of an Enlight sensing server (TCP port 1853): requests
// are text lines; every reply starts with a 6-byte little-endian header
// {int32 size of the body, uint8 type, uint8 status}. A streamed record's
// body is a double time stamp and one float per streamed sensor; a command
// reply's body is text. The sensor properties reply is a tab-separated
// table whose "Measurement Type" column gives each sensor's unit.

#include "physical_unit_c.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Enlight {

constexpr uint16_t PORT = 1853;
constexpr size_t HEADER_SIZE = 6;
constexpr size_t MAX_RESPONSE_LEN = 8192;
constexpr size_t STAMP_SIZE = 8;

enum ResponseType : uint8_t { CommandResponse = 0, StreamingData = 1, ArchiveData = 2, Event = 3 };

enum ResponseStatus : uint8_t {
    Success = 0,
    UnexpectedFailure = 1,
    ProcessingError = 2,
    AccessDenied = 3,
    InvalidCommand = 4,
    InvalidNumberOfArguments = 5,
    InvalidArguments = 6,
};

struct ResponseHeader {
    int32_t size = 0;
    uint8_t type = 0;
    uint8_t status = 0;
};

ResponseHeader parseHeader(const uint8_t (&bytes)[HEADER_SIZE]);
// The enumerator's name; "Unknown" for other values.
const char* statusName(uint8_t status);

// The unit of a "Measurement Type" text; UNSET for any other.
PhysicalUnit::UNIT unitOf(const std::string& measurementType);

// The sensors and units of a properties table; false (nothing in `out`)
// when the header has no "Measurement Type" column after the first.
bool parseUnits(const std::string& table, std::vector<std::pair<std::string, PhysicalUnit::UNIT>>& out);

// The names of a sensor list, at blanks, empty pieces dropped.
std::vector<std::string> splitNames(const std::string& text);

// Whether a streamed body of `size` bytes carries exactly `sensors` floats.
bool streamSizeMatches(int32_t size, size_t sensors);

} // namespace Enlight
