/*
 * Turns the values of a message into eight-byte CAN frames, and raw datagrams into frames of the
 * same kind. A field's key comes from the layout tables, read fetches it as a float, a range check
 * or an offset and slope make it a code, and put16 or put32 write that code high byte first. Each
 * function builds its frames afresh and keeps no state between calls. Row arguments index the
 * tables unchecked, so callers must stay within the layout's rows.
 */
#include "nodes/tavix/TavixEncoding.h"

#include "nodes/NodeData.h"
#include "nodes/NodeDataValue.h"

#include <cmath>
#include <cstring>

namespace TavixEncoding {

namespace {

can_frame emptyFrame(canid_t id)
{
    can_frame f;
    memset(&f, 0, sizeof f);
    f.can_id = id;
    f.can_dlc = 8;
    return f;
}

void put16(can_frame& f, size_t at, uint16_t v)
{
    f.data[at] = uint8_t(v >> 8);
    f.data[at + 1] = uint8_t(v);
}

void put32(can_frame& f, size_t at, uint32_t v)
{
    put16(f, at, uint16_t(v >> 16));
    put16(f, at + 2, uint16_t(v));
}

} // namespace

uint32_t truncated(float v)
{
    // The negated test also sends NaN to 0. Both bounds are checked before the cast because
    // converting a float outside the uint32_t range is undefined.
    if (!(v > 0.0f))
        return 0;
    if (v >= 4294967296.0f)
        return 0xFFFFFFFFu;
    return uint32_t(v);
}

bool read(const NodeData& message, const std::string& key, float& v, const NotScalar& notScalar)
{
    // An empty key marks an unused cell and is not looked up. On false, v may be untouched or NaN,
    // so callers use it only after true.
    if (key.empty() || !message.has(key))
        return false;
    const NodeDataValue& value = message.get(key);
    if (value.type() == DataValue::Float)
        v = value.asFloat();
    else if (value.type() == DataValue::Integer)
        v = float(value.asInteger());
    else {
        if (notScalar)
            notScalar(value.getName());
        return false;
    }
    return !std::isnan(v);
}

uint16_t strainCode(float v)
{
    if (!(v >= -THRESHOLD_STRAIN && v <= THRESHOLD_STRAIN))
        return ERROR_2S_COMP;
    // Adding 5000 makes the code unsigned: -4000 gives 1000 * 6.5535 = 6553.5, sent as 6553.
    return uint16_t(truncated((v + THRESHOLD_STRAIN) * STRAIGTH_MULT));
}

uint16_t temperatureCode(float v)
{
    if (!(v >= -THRESHOLD_TEMP && v <= THRESHOLD_TEMP))
        return ERROR_2S_COMP;
    // 25 gives 125 * 327.675 = 40959.375, sent as 40959.
    return uint16_t(truncated((v + THRESHOLD_TEMP) * TEMP_MULT));
}

can_frame interrogatorFrame(const char* const (&keys)[TavixTables::COLUMNS], size_t row, const NodeData& message,
                            const NotScalar& notScalar)
{
    can_frame f = emptyFrame(canid_t(INTERROGATOR_FIRST_ID + row));
    bool ended = false;
    for (size_t j = 0; j < TavixTables::INTERROGATOR_SLOTS; ++j) {
        const char* key = keys[j];
        // The first empty key ends the row: later slots are not looked up, even if they hold a
        // key.
        ended = ended || *key == '\0';
        float v = NAN;
        uint16_t code = ERROR_2S_COMP; // an empty slot never reads as a strain
        if (!ended && read(message, key, v, notScalar))
            code = TavixTables::isTemperature(key) ? temperatureCode(v) : strainCode(v);
        put16(f, 2 * j, code);
    }
    return f;
}

can_frame dvlFrame(size_t row, bool starboard, const NodeData& message, const NotScalar& notScalar)
{
    using TavixTables::DvlKind;
    can_frame f = emptyFrame(canid_t((starboard ? DVL_STARBOARD_FIRST_ID : DVL_PORT_FIRST_ID) + row));
    auto key = [&](size_t c) -> std::string {
        return starboard ? TavixTables::keys_dvlS()[row][c] : std::string(TavixTables::keys_dvlP[row][c]);
    };
    // The key's value, as read (`scaled` false) or through its offset and
    // slope, truncated; false when it has none.
    auto code = [&](size_t c, bool scaled, uint32_t& out) {
        float v;
        if (!read(message, key(c), v, notScalar))
            return false;
        // With offset 0 and slope 0.5, 40.25 gives 80.5, sent as 80. Unused cells have slope 0,
        // but read has already failed on their empty key.
        if (scaled)
            v = (v - TavixTables::offset_dvl[row][c]) / TavixTables::slope_dvl[row][c];
        out = truncated(v);
        return true;
    };
    uint32_t c32 = 0;
    switch (TavixTables::kind_dvl[row]) {
    case DvlKind::Fields16:
        for (size_t c = 0; c < 4; ++c)
            put16(f, 2 * c, code(c, true, c32) ? uint16_t(c32) : ERROR_UNSIGNED_16);
        break;
    case DvlKind::CellConfiguration: {
        const uint32_t cells = code(0, false, c32) ? c32 : ERROR_UNSIGNED_16;
        const uint32_t system = code(1, false, c32) ? c32 : 0xFF;
        const uint32_t beams = code(2, false, c32) ? c32 : 0x0F;
        // Cells take the top 10 bits, system 2 and beams 4: 5, 2 and 4 give 320 + 32 + 4 = 0x0164.
        // With all three missing the masks leave 0xFFFF.
        put16(f, 0, uint16_t((cells & 0x3FF) << 6 | (system & 0x3) << 4 | (beams & 0xF)));
        for (size_t c = 3; c < 6; ++c)
            put16(f, 2 * (c - 2), code(c, true, c32) ? uint16_t(c32) : ERROR_UNSIGNED_16);
        break;
    }
    case DvlKind::Status: {
        float v;
        // The shift by 127 makes a signed value fit an unsigned byte: -3 is sent as 124.
        f.data[0] = read(message, key(0), v, notScalar) ? uint8_t(truncated(v + 127.0f)) : ERROR_UNSIGNED_8;
        put16(f, 1, code(1, false, c32) ? uint16_t(c32) : ERROR_UNSIGNED_16);
        const uint32_t status = code(2, false, c32) ? c32 : ERROR_UNSIGNED_32;
        f.data[3] = uint8_t(status >> 24);
        f.data[4] = uint8_t(status >> 16);
        f.data[5] = uint8_t(status >> 8);
        f.data[6] = uint8_t(status);
        f.data[7] = 0xFF;
        break;
    }
    case DvlKind::Fields32:
        for (size_t c = 0; c < 2; ++c)
            put32(f, 4 * c, code(c, true, c32) ? c32 : ERROR_UNSIGNED_32);
        break;
    case DvlKind::Fields8:
        for (size_t c = 0; c < 8; ++c)
            f.data[c] = code(c, true, c32) ? uint8_t(c32) : ERROR_UNSIGNED_8;
        break;
    }
    return f;
}

std::vector<can_frame> datagramFrames(const uint8_t* bytes, size_t n, canid_t firstId)
{
    std::vector<can_frame> frames;
    const size_t groups = n / 4;
    // 14 bytes make 3 groups and so 2 frames: the second ends in four padding bytes, and the last
    // 2 bytes are dropped.
    for (size_t g = 0; g < groups; g += 2) {
        can_frame f = emptyFrame(canid_t(firstId + (frames.size() & 0xFF)));
        memcpy(f.data, bytes + 4 * g, 4);
        if (g + 1 < groups)
            memcpy(f.data + 4, bytes + 4 * g + 4, 4);
        else
            memset(f.data + 4, 0xFF, 4);
        frames.push_back(f);
    }
    return frames;
}

} // namespace TavixEncoding
