#pragma once
// The values of each supported NMEA 0183 sentence id: names, record fields,
// types, units, display decimals and conversions, and the per-node state the
// fill functions keep (PRDM and PENON handles, the names taken from the
// stream).
//
// Names made from stream content (XDR transducer ids, PENON sensor ids, PCBT
// and PRDM instances) are counted per node: past MAX_STREAM_NAMES a new one
// is ignored and the owner is told once, so a noisy or hostile source cannot
// fill the process-wide value registry.

#include "nmea0183_parser/nmea_records.h"

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

class NodeData;
class NodeDataValue;
class Nmea0183Values;

struct Nmea0183FieldDef;

struct Nmea0183PrefixDef {
    const char* id;
    // Plain fields, in the order their values are made.
    const Nmea0183FieldDef* fields;
    size_t nbFields;
    // Values that need more than a field; false: nothing is to be sent.
    bool (*special)(Nmea0183Values& self, const nmea_s* rec, NodeData& out);
};

class Nmea0183Values
{
public:
    static constexpr size_t NB_PREFIXES = 47;
    static constexpr size_t MAX_STREAM_NAMES = 512;
    static constexpr size_t PRDM_VALUES = 8;
    static constexpr size_t PENON_VALUES = 6;

    Nmea0183Values();
    ~Nmea0183Values();
    Nmea0183Values(const Nmea0183Values&) = delete;
    Nmea0183Values& operator=(const Nmea0183Values&) = delete;

    // The supported ids, sorted byte-wise.
    static const std::array<Nmea0183PrefixDef, NB_PREFIXES>& prefixes();
    // The entry of `id`, or null.
    static const Nmea0183PrefixDef* find(const char* id);

    // Sets the values of `rec` (an accepted record of def's id) in `out`;
    // false when the record carries nothing to send.
    bool fill(const Nmea0183PrefixDef& def, const nmea_s* rec, NodeData& out);

    // True once when a stream-made name was first refused.
    bool takeStreamNamesFull();
    size_t streamNames() const { return m_streamNames; }

    // Used by the fill functions.
    bool admitStreamNames(size_t n);
    struct PrdmEntry {
        NodeDataValue* v[PRDM_VALUES];
    };
    struct PenonEntry {
        NodeDataValue* v[PENON_VALUES];
    };
    std::array<std::unique_ptr<PrdmEntry>, 256> m_prdm;
    std::unordered_map<std::string, PenonEntry> m_penon;
    std::unordered_set<std::string> m_madeNames;

private:
    size_t m_streamNames = 0;
    bool m_full = false;
    bool m_fullReported = false;
};

// Time text hh:mm:ss.fff of a time field hhmmss[.fff]; cut at a NUL among
// the first six characters.
std::string nmea0183TimeText(const char* field, size_t size);
// Date text 20yy-mm-dd of a date field ddmmyy; cut at its first NUL.
std::string nmea0183DateText(const char* field, size_t size);
