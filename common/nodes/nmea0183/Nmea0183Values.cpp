/*
 * Turns a decoded NMEA 0183 record into named node values with their units, angle wraps and
 * display decimals. A caller gets a sentence's definition from find and passes it with the record
 * to fill, which walks the field table first and then runs the special function, if there is one.
 * Rows locate members by byte offset, so the record must be the struct its definition was written
 * for. Names built from sentence content (PCBT, PENON, PRDM, XDR) draw on one shared budget kept
 * by admitStreamNames. PENON and PRDM also keep pointers to their values, which ties a
 * Nmea0183Values to one NodeData.
 */
#include "nodes/nmea0183/Nmea0183Values.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/NodeDataValue.h"
#include "nodes/NodeDataValueAdd.h"
#include "utils/math/MathUtils.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace U = PhysicalUnit;

namespace {

// Tells applyField how to read the bytes at a row's offset and which setter to call. The kind must
// match the member's C type: a row holds just an offset, so the compiler accepts F on an int
// member and field<double> would then read the wrong bytes.
enum class Kind : uint8_t {
    F,    // Float from a double
    P,    // Double from a double: latitudes and longitudes
    I,    // Integer from an int
    S,    // String from a char array
    SP,   // String from a char*, only when set
    B,    // Boolean from a bool
    T,    // time text of a char array
    D,    // date text of a char array
};
// Angle wrap applied on the way out: W180 goes through modulo180 (positionModulo180 for
// positions), W360 through modulo360, and None keeps the number as decoded.
enum class Conv : uint8_t { None, W180, W360 };
// Makes the setters leave the value's unit alone. They compare with it before casting to U::UNIT,
// so it must stay different from the units used in the tables.
constexpr int NO_UNIT = -1;
// Leaves the display decimals alone; setDecimals treats a negative count this way.
constexpr int NO_DEC = -1;

} // namespace

// One table row: which member of a record becomes which named value, and how. It sits outside the
// unnamed namespace because Nmea0183PrefixDef, which comes from a header, refers to rows by this
// type, and an unnamed namespace would make it a different one.
struct Nmea0183FieldDef {
    const char* name;
    Kind kind;
    // Bytes from the start of the record, nested members included, so data.subgp1.roll needs no
    // second base pointer.
    size_t offset;
    size_t size; // of a char array field
    Conv conv;
    // A U::UNIT kept as an int so that NO_UNIT fits beside the real units; it is cast back where
    // it is used.
    int unit;
    int dec;
};

namespace {

// Builds a row from a member name, so that offset and size follow the struct when its layout
// changes. The null pointer is not read, since sizeof does not evaluate its operand. The unit is
// taken as written: rows that use FLD directly spell out U::BOOLEAN, while F_ puts the U:: in
// front itself.
#define FLD(rec, nm, kind, field, conv, unit, dec) \
    Nmea0183FieldDef { nm, Kind::kind, offsetof(rec, field), sizeof(((rec*)nullptr)->field), Conv::conv, unit, dec }
// Float with wrap, unit and decimals; integer, text, time and date shorthands.
#define F_(rec, nm, field, conv, unit, dec) FLD(rec, nm, F, field, conv, U::unit, dec)
// A separate shorthand because F_ writes U:: before its unit, and NO_UNIT is not a member of
// PhysicalUnit.
#define FN(rec, nm, field) FLD(rec, nm, F, field, None, NO_UNIT, NO_DEC)
// The member must be 32 bits wide, because applyField reads it as int32_t.
#define I_(rec, nm, field) FLD(rec, nm, I, field, None, NO_UNIT, NO_DEC)
// Needs a real char array member: with a pointer, sizeof would give the pointer's size and the
// pointer's own bytes would be taken for text.
#define S_(rec, nm, field) FLD(rec, nm, S, field, None, NO_UNIT, NO_DEC)
// For members that are a const char*. The size recorded in the row is that of the pointer and is
// not used; the text must be zero-terminated.
#define SP(rec, nm, field) FLD(rec, nm, SP, field, None, NO_UNIT, NO_DEC)
// The member is a char array of raw digits, which nmea0183TimeText turns into hh:mm:ss.sss.
#define T_(rec, nm, field) FLD(rec, nm, T, field, None, U::TIME, NO_DEC)
#define D_(rec, nm, field) FLD(rec, nm, D, field, None, U::DATE, NO_DEC)
// Positions keep double precision: shown with 7 decimals (1 cm), which a
// float cannot hold (0.15 m off at 52 degrees, 1 m near 180).
#define POS(rec, nm, field, conv) FLD(rec, nm, P, field, conv, U::ANGULAR_DEGREES_180, 7)
// Serves longitudes as well as latitudes; the tables use the same wrap for both.
#define LAT(rec, nm, field) POS(rec, nm, field, W180)

// Conversion factors, single precision as the devices' documentation gives them.
constexpr float KMH_TO_KN = 0.5399568f;
// The factors to knots serve mwv, those to metres per second serve osd and ttm. For example, 10
// m/s is 10 * 1.9438444 = 19.44 kn.
constexpr float MS_TO_KN = 1.9438444f;
constexpr float MPH_TO_KN = 0.8689762f;
constexpr float KMH_TO_MS = 0.2777778f;
constexpr float MPH_TO_MS = 0.44704f;
constexpr float KN_TO_MS = 0.5144445f;

template <typename T>
const T& field(const nmea_s* rec, size_t offset)
{
    // Offsets count bytes, so the address is computed on a char pointer before the cast to T. T
    // must be the member's real type, which the row's kind guarantees only if the row was written
    // correctly.
    return *reinterpret_cast<const T*>(reinterpret_cast<const char*>(rec) + offset);
}

// Sets how many decimals the value asks to be shown with. It changes the display only, not the
// number stored.
void setDecimals(NodeDataValue& v, int dec)
{
    // NO_DEC ends here, so a value without a stated precision keeps the one it has.
    if (dec < 0)
        return;
    NodeDataValueAdd* add = v.getAdd();
    // The comparison keeps the notification to real changes. Without it, a sentence arriving ten
    // times a second would announce the same decimals ten times a second.
    if (add && add->getDevicePreferedDecimals() != dec) {
        // The count is stored in 8 bits; the tables use 2, 3 and 7.
        add->setDevicePreferedDecimals(int8_t(dec));
        add->notifyVarChanged(); // browsers redraw the value with its decimals
    }
}

float convert(double d, Conv conv)
{
    // Narrowed before the wrap, so the result has float precision. Positions must not come this
    // way and use setPosition instead.
    float f = float(d);
    switch (conv) {
    case Conv::W180:
        return MathUtils::modulo180(f);
    case Conv::W360:
        return MathUtils::modulo360(f);
    case Conv::None:
        break;
    }
    return f;
}

// Common path for measurements. The unit and decimals are set before the value, so whatever reacts
// to the assignment finds them already in place. With NO_UNIT and NO_DEC, just the number is
// written.
void setFloat(NodeDataValue& v, double d, Conv conv, int unit, int dec)
{
    if (unit != NO_UNIT)
        v.setUnit(U::UNIT(unit));
    setDecimals(v, dec);
    v = convert(d, conv);
}

// The double counterpart of setFloat. It sets the unit without testing for NO_UNIT, so a position
// row must carry a real one, as POS does.
void setPosition(NodeDataValue& v, double d, Conv conv, int unit, int dec)
{
    v.setUnit(U::UNIT(unit));
    setDecimals(v, dec);
    // W180 is the one wrap handled here; any other Conv sends the number through as decoded, W360
    // included.
    v.setDouble(conv == Conv::W180 ? MathUtils::positionModulo180(d) : d);
}

// Looks the value up by name, then uses the overload above. The special functions call this one;
// penon and prdm call the other with the pointers they have kept.
void setFloat(NodeData& out, const char* name, double d, Conv conv, int unit, int dec = NO_DEC)
{
    setFloat(out[name], d, conv, unit, dec);
}

// Writes a whole number as an integer, without wrap or decimals. The unit is optional: prdm passes
// percent and Celsius, penon passes none.
void setInt(NodeDataValue& v, int32_t i, int unit = NO_UNIT)
{
    if (unit != NO_UNIT)
        v.setUnit(U::UNIT(unit));
    v = i;
}

// The text of a char array, never past its end.
std::string arrayText(const char* s, size_t size) { return std::string(s, strnlen(s, size)); }

// Writes one member of the record to its named value. It reads the member with the type its kind
// stands for, so a new Kind needs a case here as well as a shorthand macro.
void applyField(const nmea_s* rec, const Nmea0183FieldDef& fd, NodeData& out)
{
    switch (fd.kind) {
    case Kind::F:
        setFloat(out, fd.name, field<double>(rec, fd.offset), fd.conv, fd.unit, fd.dec);
        break;
    case Kind::P:
        setPosition(out[fd.name], field<double>(rec, fd.offset), fd.conv, fd.unit, fd.dec);
        break;
    case Kind::I:
        setInt(out[fd.name], field<int32_t>(rec, fd.offset), fd.unit);
        break;
    case Kind::S:
        // field<char> gives the first character of the array, and its address is the array's
        // start. The row's size bounds the text, so a full array without a terminator is read
        // correctly.
        out[fd.name] = arrayText(&field<char>(rec, fd.offset), fd.size);
        break;
    case Kind::SP: {
        const char* p = field<const char*>(rec, fd.offset);
        // With a null pointer the name is not even looked up: an existing value keeps its last
        // text, and one not yet seen is not created by this row. VDM payloads are handled
        // differently, see vdmMsg.
        if (p)
            out[fd.name] = std::string(p);
        break;
    }
    case Kind::B: {
        NodeDataValue& v = out[fd.name];
        if (fd.unit != NO_UNIT)
            v.setUnit(U::UNIT(fd.unit));
        v = field<bool>(rec, fd.offset);
        break;
    }
    case Kind::T:
    case Kind::D: {
        NodeDataValue& v = out[fd.name];
        v.setUnit(U::UNIT(fd.unit));
        // Both kinds hold raw digits in a char array, and the converters stop at a zero or at the
        // size. An incomplete field therefore gives a shortened text rather than characters from
        // the next member.
        const char* s = &field<char>(rec, fd.offset);
        v = fd.kind == Kind::T ? nmea0183TimeText(s, fd.size) : nmea0183DateText(s, fd.size);
        break;
    }
    }
}

// ---- plain tables, in the order of the values' creation ----

const Nmea0183FieldDef BWC[] = {
    T_(nmea_bwc_s, "BWC_Time", time),
    LAT(nmea_bwc_s, "BWC_Latitude", latitude),
    LAT(nmea_bwc_s, "BWC_Longitude", longitude),
    F_(nmea_bwc_s, "BWC_BearingTrue", bearingTrue, W360, ANGULAR_TRUE_DEGREES, NO_DEC),
    F_(nmea_bwc_s, "BWC_BearingMag", bearingMag, W360, ANGULAR_MAGNETIC_DEGREES, NO_DEC),
    F_(nmea_bwc_s, "BWC_Distance", distance, None, NAUTICAL_MILES, NO_DEC),
    S_(nmea_bwc_s, "BWC_Mode", mode),
    SP(nmea_bwc_s, "BWC_WaypointID", waypointId),
};
// Fathoms go out as a bare number with no unit set, while feet and metres carry theirs. The three
// come from separate members and none is computed from another.
const Nmea0183FieldDef DBT[] = {
    F_(nmea_dbt_s, "DBT_Depth_feet", depthFeet, None, FEET, NO_DEC),
    F_(nmea_dbt_s, "DBT_Depth_meters", depthMeters, None, METERS, NO_DEC),
    FN(nmea_dbt_s, "DBT_Depth_fathoms", depthFathoms),
};
// The offset is passed on as its own value and is not added to the depth here.
const Nmea0183FieldDef DPT[] = {
    F_(nmea_dpt_s, "DPT_Depth", depth, None, METERS, NO_DEC),
    F_(nmea_dpt_s, "DPT_Offset", offset, None, METERS, NO_DEC),
    FN(nmea_dpt_s, "DPT_Range", range),
};
const Nmea0183FieldDef GGA[] = {
    T_(nmea_gpgga_s, "GGA_Time", time),
    LAT(nmea_gpgga_s, "GGA_Latitude", latitude),
    LAT(nmea_gpgga_s, "GGA_Longitude", longitude),
    I_(nmea_gpgga_s, "GGA_Quality", quality),
    I_(nmea_gpgga_s, "GGA_Satellites", n_satellites),
    FN(nmea_gpgga_s, "GGA_HorizontalDilution", horizontal_dilution),
    F_(nmea_gpgga_s, "GGA_Altitude", altitude, None, METERS, NO_DEC),
    F_(nmea_gpgga_s, "GGA_GeoidalSeparation", geoidal, None, METERS, NO_DEC),
    F_(nmea_gpgga_s, "GGA_Age", age, None, SECONDS, NO_DEC),
};
const Nmea0183FieldDef GLL[] = {
    T_(nmea_gpgll_s, "GLL_Time", time),
    LAT(nmea_gpgll_s, "GLL_Latitude", latitude),
    LAT(nmea_gpgll_s, "GLL_Longitude", longitude),
    S_(nmea_gpgll_s, "GLL_Mode", mode),
    S_(nmea_gpgll_s, "GLL_Status", status),
};
// Deviation and variation are missing from the rows because their sign depends on a second member;
// hdg adds them after this table.
const Nmea0183FieldDef HDG[] = {
    F_(nmea_hdg_s, "HDG_Heading", heading, W360, ANGULAR_MAGNETIC_DEGREES, NO_DEC),
};
const Nmea0183FieldDef HDM[] = {
    F_(nmea_hchdm_s, "HDM_Heading", heading, W360, ANGULAR_MAGNETIC_DEGREES, NO_DEC),
};
const Nmea0183FieldDef HDT[] = {
    F_(nmea_hehdt_s, "HDT_Heading", heading, W360, ANGULAR_DEGREES_360, NO_DEC),
};
// Three decimals throughout, except for the positions, which get 7 from POS. The member headind is
// spelled this way in the struct.
const Nmea0183FieldDef INDYN[] = {
    LAT(nmea_indyn_s, "INDYN_LATITUDE", latitude),
    LAT(nmea_indyn_s, "INDYN_LONGITUDE", longitude),
    F_(nmea_indyn_s, "INDYN_ALTITUDE", altitude, None, METERS, 3),
    F_(nmea_indyn_s, "INDYN_HEADING", headind, W360, ANGULAR_DEGREES_360, 3),
    F_(nmea_indyn_s, "INDYN_ROLL", roll, W180, ANGULAR_DEGREES_180, 3),
    F_(nmea_indyn_s, "INDYN_PITCH", pitch, W180, ANGULAR_DEGREES_180, 3),
    F_(nmea_indyn_s, "INDYN_YAWRATE", yawrate, None, ANGULAR_DEGREES_PER_SECOND, 3),
    F_(nmea_indyn_s, "INDYN_ROLLRATE", rollrate, None, ANGULAR_DEGREES_PER_SECOND, 3),
    F_(nmea_indyn_s, "INDYN_PITCHRATE", pitchrate, None, ANGULAR_DEGREES_PER_SECOND, 3),
    F_(nmea_indyn_s, "INDYN_XV1SPEED", xv1speed, None, METERS_PER_SECOND, 3),
};
const Nmea0183FieldDef KALVO[] = {
    F_(nmea_kalvo_s, "KALVO_ALTITUDE", altitude, None, MILLIMETERS, NO_DEC),
    F_(nmea_kalvo_s, "KALVO_SIGNAL_STRENGTH", signalStrength, None, PERCENT, NO_DEC),
    F_(nmea_kalvo_s, "KALVO_TIMESTAMP", timestamp, None, SECONDS, NO_DEC),
};
// These names carry no sentence prefix, unlike those of most tables, so other sentences writing to
// the same NodeData must keep clear of them.
const Nmea0183FieldDef LWY[] = {
    FLD(nmea_lwy_s, "Valid", B, valid, None, U::BOOLEAN, NO_DEC),
    F_(nmea_lwy_s, "LeewayAngle", leeway, W180, ANGULAR_DEGREES_180, NO_DEC),
};
const Nmea0183FieldDef MOB[] = {
    I_(nmea_mob_s, "MOB_EmitterID", emitterId),
    S_(nmea_mob_s, "MOB_Status", status),
    T_(nmea_mob_s, "MOB_ActivationTime", activationTime),
    I_(nmea_mob_s, "MOB_PositionSource", positionSource),
    D_(nmea_mob_s, "MOB_PositionDate", positionDate),
    T_(nmea_mob_s, "MOB_PositionTime", positionTime),
    LAT(nmea_mob_s, "MOB_Latitude", latitude),
    LAT(nmea_mob_s, "MOB_Longitude", longitude),
    F_(nmea_mob_s, "MOB_COG_T", courseTrue, W360, ANGULAR_TRUE_DEGREES, NO_DEC),
    F_(nmea_mob_s, "MOB_SOG", speed, None, NAUTICAL_KNOTS, NO_DEC),
    I_(nmea_mob_s, "MOB_VesselMMSI", vesselMmsi),
    I_(nmea_mob_s, "MOB_BatteryStatus", batteryStatus),
};
// The vessel's speed is left to osd, since its conversion depends on a unit letter in the record.
// Heading and course are passed on without a wrap.
const Nmea0183FieldDef OSD[] = {
    F_(nmea_osd_s, "OSD_Heading", heading, None, ANGULAR_DEGREES_360, NO_DEC),
    S_(nmea_osd_s, "OSD_HeadingStatus", heading_status),
    F_(nmea_osd_s, "OSD_VesselCourse", vessel_course, None, ANGULAR_DEGREES_360, NO_DEC),
    S_(nmea_osd_s, "OSD_CourseReference", course_reference),
    S_(nmea_osd_s, "OSD_SpeedReference", speed_reference),
    FN(nmea_osd_s, "OSD_VesselSet", vessel_set),
    FN(nmea_osd_s, "OSD_VesselDrift", vessel_drift),
};
// Directions from 0 to 360 use W360, signed angles such as roll or TWA use W180, and foil and
// rudder settings are passed on unwrapped.
const Nmea0183FieldDef PGOEX[] = {
    LAT(nmea_pgoex_s, "PGOEX_LATITUDE", latitude),
    LAT(nmea_pgoex_s, "PGOEX_LONGITUDE", longitude),
    F_(nmea_pgoex_s, "PGOEX_ALTITUDE", altitude, None, METERS, 3),
    F_(nmea_pgoex_s, "PGOEX_ALTITUDE_PORT", altitudePort, None, METERS, 3),
    F_(nmea_pgoex_s, "PGOEX_ALTITUDE_STBD", altitudeStbd, None, METERS, 3),
    F_(nmea_pgoex_s, "PGOEX_HEADING", heading, W360, ANGULAR_DEGREES_360, 3),
    F_(nmea_pgoex_s, "PGOEX_ROLL", roll, W180, ANGULAR_DEGREES_180, 3),
    F_(nmea_pgoex_s, "PGOEX_PITCH", pitch, W180, ANGULAR_DEGREES_180, 3),
    F_(nmea_pgoex_s, "PGOEX_COG", cog, W360, ANGULAR_DEGREES_360, 3),
    F_(nmea_pgoex_s, "PGOEX_SOG", sog, None, METERS_PER_SECOND, 3),
    F_(nmea_pgoex_s, "PGOEX_VERTICAL_VEL", verticalVel, None, METERS_PER_SECOND, 3),
    F_(nmea_pgoex_s, "PGOEX_ROT_XV1", rotXV1, None, ANGULAR_DEGREES_PER_SECOND, 3),
    F_(nmea_pgoex_s, "PGOEX_ROT_XV2", rotXV2, None, ANGULAR_DEGREES_PER_SECOND, 3),
    F_(nmea_pgoex_s, "PGOEX_ROT_XV3", rotXV3, None, ANGULAR_DEGREES_PER_SECOND, 3),
    F_(nmea_pgoex_s, "PGOEX_ACC_XV1", accXV1, None, METERS_PER_SQUARE_SECOND, 3),
    F_(nmea_pgoex_s, "PGOEX_ACC_XV2", accXV2, None, METERS_PER_SQUARE_SECOND, 3),
    F_(nmea_pgoex_s, "PGOEX_ACC_XV3", accXV3, None, METERS_PER_SQUARE_SECOND, 3),
    F_(nmea_pgoex_s, "PGOEX_TWD", twd, W360, ANGULAR_DEGREES_360, 3),
    F_(nmea_pgoex_s, "PGOEX_TWA", twa, W180, ANGULAR_DEGREES_180, 3),
    F_(nmea_pgoex_s, "PGOEX_TWS", tws, None, METERS_PER_SECOND, 3),
    F_(nmea_pgoex_s, "PGOEX_AWA", awa, W180, ANGULAR_DEGREES_180, 3),
    F_(nmea_pgoex_s, "PGOEX_AWS", aws, None, METERS_PER_SECOND, 3),
    F_(nmea_pgoex_s, "PGOEX_LEEWARD_FOIL_EXT", leeExt, None, METERS, 3),
    F_(nmea_pgoex_s, "PGOEX_LEEWARD_FOIL_RAKE", leeRake, None, ANGULAR_DEGREES, 3),
    F_(nmea_pgoex_s, "PGOEX_LEEWARD_RUDDER_FLAP", leeRFlap, None, ANGULAR_DEGREES, 3),
    F_(nmea_pgoex_s, "PGOEX_CENTER_FOIL_EXT", cenExt, None, METERS, 3),
    F_(nmea_pgoex_s, "PGOEX_CENTER_FOIL_TAB", cenTab, None, ANGULAR_DEGREES, 3),
    F_(nmea_pgoex_s, "PGOEX_CENTER_FOIL_FLAP", cenFlap, None, ANGULAR_DEGREES, 3),
    F_(nmea_pgoex_s, "PGOEX_CENTER_RUDDER_FLAP", cenRFlap, None, ANGULAR_DEGREES, 3),
    F_(nmea_pgoex_s, "PGOEX_RUDDER", rudder, None, ANGULAR_DEGREES, 3),
};
const Nmea0183FieldDef PHLIN[] = {
    F_(nmea_phlin_s, "PHLIN_SURGE", surge, None, METERS, NO_DEC),
    F_(nmea_phlin_s, "PHLIN_SWAY", sway, None, METERS, NO_DEC),
    F_(nmea_phlin_s, "PHLIN_HEAVE", heave, None, METERS, NO_DEC),
};
const Nmea0183FieldDef PHSPD[] = {
    F_(nmea_phspd_s, "PHSPD_SURGE_SPD", surge_speed, None, METERS_PER_SECOND, NO_DEC),
    F_(nmea_phspd_s, "PHSPD_SWAY_SPD", sway_speed, None, METERS_PER_SECOND, NO_DEC),
    F_(nmea_phspd_s, "PHSPD_HEAVE_SPD", heave_speed, None, METERS_PER_SECOND, NO_DEC),
};
// Shorthand for float members of the first sub-record. Time and positions need the T and P kinds,
// so their rows name data.subgp1 in full.
#define PX1(nm, fld, conv, unit, dec) F_(nmea_pixse_s, nm, data.subgp1.fld, conv, unit, dec)
// The three PIXSE tables are not listed in PREFIXES: pixse picks one of them by the subgp text,
// because a record carries one of the sub-records at a time.
const Nmea0183FieldDef PIXSE1[] = {
    T_(nmea_pixse_s, "PIXSE_Time", data.subgp1.time),
    POS(nmea_pixse_s, "PIXSE_Latitude", data.subgp1.latitude, W180),
    POS(nmea_pixse_s, "PIXSE_Longitude", data.subgp1.longitude, W180),
    PX1("PIXSE_RangeToBottom", range_to_bottom, None, METERS, 3),
    PX1("PIXSE_Altitude", altitude, None, METERS, 3),
    PX1("PIXSE_EastSpeed", east_speed, None, METERS_PER_SECOND, 3),
    PX1("PIXSE_NorthSpeed", north_speed, None, METERS_PER_SECOND, 3),
    PX1("PIXSE_VerticalSpeed", vertical_speed, None, METERS_PER_SECOND, 3),
    PX1("PIXSE_SpeedThWater", speed_through_water, None, METERS_PER_SECOND, 3),
    PX1("PIXSE_HeadingTrue", heading_true, W360, ANGULAR_TRUE_DEGREES, 3),
    PX1("PIXSE_Roll", roll, W180, ANGULAR_DEGREES_180, 3),
    PX1("PIXSE_Pitch", pitch, W180, ANGULAR_DEGREES_180, 3),
    PX1("PIXSE_LongVelocity", xv1_long_velocity, None, METERS_PER_SECOND, 3),
    PX1("PIXSE_TransVelocity", xv2_trans_velocity, None, METERS_PER_SECOND, 3),
};
// Standard deviations are sizes, not directions, so they get no wrap, even those in degrees.
#define PX2(nm, fld, unit) F_(nmea_pixse_s, nm, data.subgp2.fld, None, unit, 2)
const Nmea0183FieldDef PIXSE2[] = {
    PX2("PIXSE_LatitudeStdDev", lat_std_dev, METERS),
    PX2("PIXSE_LongitudeStdDev", long_std_dev, METERS),
    PX2("PIXSE_RangeToBottomStdDev", r_to_b_std_dev, METERS),
    PX2("PIXSE_DepthStdDev", depth_std_dev, METERS),
    PX2("PIXSE_EastSpeedStdDev", e_speed_std_dev, METERS_PER_SECOND),
    PX2("PIXSE_NorthSpeedStdDev", n_speed_std_dev, METERS_PER_SECOND),
    PX2("PIXSE_VerticalSpeedStdDev", v_speed_std_dev, METERS_PER_SECOND),
    PX2("PIXSE_SpeedThWaterStdDev", s_th_w_std_dev, METERS_PER_SECOND),
    PX2("PIXSE_HeadingStdDev", heading_std_dev, ANGULAR_DEGREES),
    PX2("PIXSE_RollStdDev", roll_std_dev, ANGULAR_DEGREES),
    PX2("PIXSE_PitchStdDev", pitch_std_dev, ANGULAR_DEGREES),
    PX2("PIXSE_LongVelStdDev", xv1_long_vel_std_dev, METERS_PER_SECOND),
    PX2("PIXSE_TransVelStdDev", xv2_trans_vel_std_dev, METERS_PER_SECOND),
};
// Rates and accelerations: no wrap, and a fixed 3 decimals.
#define PX3(nm, fld, unit) F_(nmea_pixse_s, nm, data.subgp3.fld, None, unit, 3)
const Nmea0183FieldDef PIXSE3[] = {
    PX3("PIXSE_YawRate", heading_rate, ANGULAR_DEGREES_PER_SECOND),
    PX3("PIXSE_RollRate", roll_rate, ANGULAR_DEGREES_PER_SECOND),
    PX3("PIXSE_PitchRate", pitch_rate, ANGULAR_DEGREES_PER_SECOND),
    PX3("PIXSE_LongitudinalAcc", xv1_long_acc, METERS_PER_SQUARE_SECOND),
    PX3("PIXSE_TransverseAcc", xv2_trans_acc, METERS_PER_SQUARE_SECOND),
    PX3("PIXSE_VerticalAcc", xv3_vert_acc, METERS_PER_SQUARE_SECOND),
};
const Nmea0183FieldDef PRDC[] = {
    I_(nmea_prdc_s, "PRDC_CTRLMODE", ctrlMode),
    F_(nmea_prdc_s, "PRDC_RKRUD_PT_TGT", rkRudPtT, W180, ANGULAR_DEGREES_180, NO_DEC),
    F_(nmea_prdc_s, "PRDC_RKRUD_MHT_TGT", rkRudMhT, W180, ANGULAR_DEGREES_180, NO_DEC),
    F_(nmea_prdc_s, "PRDC_DAGBD_TGT", rkDagbdT, W180, ANGULAR_DEGREES_180, NO_DEC),
    F_(nmea_prdc_s, "PRDC_RKRUD_ST_TGT", rkRudStT, W180, ANGULAR_DEGREES_180, NO_DEC),
    I_(nmea_prdc_s, "PRDC_GAIN", gain),
    I_(nmea_prdc_s, "PRDC_OVERSHOT", overshot),
    F_(nmea_prdc_s, "PRDC_HEEL_TGT", heelTarg, W180, ANGULAR_DEGREES_180, NO_DEC),
    F_(nmea_prdc_s, "PRDC_TRIM_TGT", trimTarg, W180, ANGULAR_DEGREES_180, NO_DEC),
};
const Nmea0183FieldDef PRDID[] = {
    F_(nmea_prdid_s, "PRDID_Heading", heading, W360, ANGULAR_DEGREES_360, NO_DEC),
    F_(nmea_prdid_s, "PRDID_Trim", trim, W180, ANGULAR_DEGREES_180, NO_DEC),
    F_(nmea_prdid_s, "PRDID_Heel", heel, W180, ANGULAR_DEGREES_180, NO_DEC),
};
const Nmea0183FieldDef PSBGB[] = {
    T_(nmea_psbgb_s, "PSBGB_Time", time),
    I_(nmea_psbgb_s, "PSBGB_UTCStatus", utcStatus),
    F_(nmea_psbgb_s, "PSBGB_Roll", roll, W180, ANGULAR_DEGREES_180, NO_DEC),
    F_(nmea_psbgb_s, "PSBGB_Pitch", pitch, W180, ANGULAR_DEGREES_180, NO_DEC),
    F_(nmea_psbgb_s, "PSBGB_Heading", heading, W360, ANGULAR_DEGREES_360, NO_DEC),
    F_(nmea_psbgb_s, "PSBGB_Roll_Std_Dev", rollStd, None, ANGULAR_DEGREES, NO_DEC),
    F_(nmea_psbgb_s, "PSBGB_Pitch_Std_Dev", pitchStd, None, ANGULAR_DEGREES, NO_DEC),
    F_(nmea_psbgb_s, "PSBGB_Heading_Std_Dev", headingStd, None, ANGULAR_DEGREES, NO_DEC),
    I_(nmea_psbgb_s, "PSBGB_Roll_Pitch_Status", rollPitchStatus),
    I_(nmea_psbgb_s, "PSBGB_Heading_Status", headingStatus),
    F_(nmea_psbgb_s, "PSBGB_Heave", heave, None, METERS, NO_DEC),
    F_(nmea_psbgb_s, "PSBGB_Heave_Std_Dev", heaveStd, None, METERS, NO_DEC),
    I_(nmea_psbgb_s, "PSBGB_Heave_Status", heaveStatus),
    F_(nmea_psbgb_s, "PSBGB_Roll_Rate", rollRate, None, ANGULAR_DEGREES_PER_SECOND, NO_DEC),
    F_(nmea_psbgb_s, "PSBGB_Pitch_Rate", pitchRate, None, ANGULAR_DEGREES_PER_SECOND, NO_DEC),
    F_(nmea_psbgb_s, "PSBGB_Yaw_Rate", yawRate, None, ANGULAR_DEGREES_PER_SECOND, NO_DEC),
    F_(nmea_psbgb_s, "PSBGB_Speed_X", velocityX, None, METERS_PER_SECOND, NO_DEC),
    F_(nmea_psbgb_s, "PSBGB_Speed_Y", velocityY, None, METERS_PER_SECOND, NO_DEC),
    F_(nmea_psbgb_s, "PSBGB_Speed_Z", velocityZ, None, METERS_PER_SECOND, NO_DEC),
    F_(nmea_psbgb_s, "PSBGB_Speed_Std_Dev", velocityStd, None, METERS_PER_SECOND, NO_DEC),
    I_(nmea_psbgb_s, "PSBGB_Speed_Status", velocityStatus),
};
const Nmea0183FieldDef PSBGI[] = {
    F_(nmea_psbgi_s, "PSBGI_Seconds", secondsSinceMidnight, None, SECONDS, NO_DEC),
    F_(nmea_psbgi_s, "PSBGI_Gyro_X", gyroX, None, ANGULAR_DEGREES_PER_SECOND, NO_DEC),
    F_(nmea_psbgi_s, "PSBGI_Gyro_Y", gyroY, None, ANGULAR_DEGREES_PER_SECOND, NO_DEC),
    F_(nmea_psbgi_s, "PSBGI_Gyro_Z", gyroZ, None, ANGULAR_DEGREES_PER_SECOND, NO_DEC),
    F_(nmea_psbgi_s, "PSBGI_Accel_X", accelX, None, METERS_PER_SQUARE_SECOND, NO_DEC),
    F_(nmea_psbgi_s, "PSBGI_Accel_Y", accelY, None, METERS_PER_SQUARE_SECOND, NO_DEC),
    F_(nmea_psbgi_s, "PSBGI_Accel_Z", accelZ, None, METERS_PER_SQUARE_SECOND, NO_DEC),
};
// Angles stay in radians and must keep Conv None: the wraps work in degrees, so 3.5 rad would not
// be folded at pi.
const Nmea0183FieldDef PSXN[] = {
    FLD(nmea_psxn_s, "PSXN_ERR", B, error, None, U::BOOLEAN, NO_DEC),
    F_(nmea_psxn_s, "PSXN_ROLL", roll, None, RADIANS, NO_DEC),
    F_(nmea_psxn_s, "PSXN_PITCH", pitch, None, RADIANS, NO_DEC),
    F_(nmea_psxn_s, "PSXN_HEADING", heading, None, RADIANS, NO_DEC),
    F_(nmea_psxn_s, "PSXN_ROLL_SPD", roll_speed, None, RADIANS_PER_SECOND, NO_DEC),
    F_(nmea_psxn_s, "PSXN_PITCH_SPD", pitch_speed, None, RADIANS_PER_SECOND, NO_DEC),
    F_(nmea_psxn_s, "PSXN_HEADING_SPD", heading_speed, None, RADIANS_PER_SECOND, NO_DEC),
};
const Nmea0183FieldDef PTXT[] = {
    SP(nmea_ptxt_s, "PTXT_TEXTE", msg),
};
const Nmea0183FieldDef RMB[] = {
    S_(nmea_rmb_s, "RMB_DataStatus", dataStatus),
    F_(nmea_rmb_s, "RMB_CrossTrackError", crossTrackErr, None, NAUTICAL_MILES, NO_DEC),
    S_(nmea_rmb_s, "RMB_DirectionToSteer", dirToSteer),
    LAT(nmea_rmb_s, "RMB_DestWptLatitude", destWpLat),
    LAT(nmea_rmb_s, "RMB_DestWptLongitude", destWpLong),
    F_(nmea_rmb_s, "RMB_RangeToDestination", rangeToDest, None, NAUTICAL_MILES, NO_DEC),
    F_(nmea_rmb_s, "RMB_BearingToDest", bearingToDest, W360, ANGULAR_TRUE_DEGREES, NO_DEC),
    F_(nmea_rmb_s, "RMB_DestClosingVelocity", destClosingVel, None, NAUTICAL_KNOTS, NO_DEC),
    S_(nmea_rmb_s, "RMB_ArrivalStatus", arrivalStatus),
    S_(nmea_rmb_s, "RMB_Mode", mode),
    SP(nmea_rmb_s, "RMB_OriginWaypoint", origWaypointId),
    SP(nmea_rmb_s, "RMB_DestinationWaypoint", destWaypointId),
};
const Nmea0183FieldDef RMC[] = {
    S_(nmea_gprmc_s, "RMC_Status", status),
    LAT(nmea_gprmc_s, "RMC_Latitude", latitude),
    LAT(nmea_gprmc_s, "RMC_Longitude", longitude),
    F_(nmea_gprmc_s, "RMC_SOG", speed, None, NAUTICAL_KNOTS, NO_DEC),
    F_(nmea_gprmc_s, "RMC_COG_T", courseTrue, W360, ANGULAR_TRUE_DEGREES, NO_DEC),
    F_(nmea_gprmc_s, "RMC_COG_M", courseMag, W360, ANGULAR_MAGNETIC_DEGREES, NO_DEC),
    F_(nmea_gprmc_s, "RMC_Variation", variation, W180, ANGULAR_DEGREES_180, NO_DEC),
    S_(nmea_gprmc_s, "RMC_Mode", mode),
    T_(nmea_gprmc_s, "RMC_Time", utctime),
    D_(nmea_gprmc_s, "RMC_Date", date),
};
const Nmea0183FieldDef TLB[] = {
    I_(nmea_tlb_s, "TLB_TargetNumber", target_number),
    S_(nmea_tlb_s, "TLB_TargetLabel", target_label),
};
// Target positions are stored as doubles but with Conv None, so they go out exactly as decoded,
// unlike the vessel positions that use LAT.
const Nmea0183FieldDef TLL[] = {
    I_(nmea_tll_s, "TLL_TargetNumber", target_number),
    POS(nmea_tll_s, "TLL_TargetLatitude", target_latitude, None),
    POS(nmea_tll_s, "TLL_TargetLongitude", target_longitude, None),
    S_(nmea_tll_s, "TLL_TargetName", target_name),
    T_(nmea_tll_s, "TLL_Time", time),
    S_(nmea_tll_s, "TLL_TargetStatus", target_status),
    S_(nmea_tll_s, "TLL_ReferenceTarget", target_reference),
};
// Distance, speed, DCPA and TCPA are absent here because they need scaling by the record's units;
// ttm writes them afterwards.
const Nmea0183FieldDef TTM[] = {
    I_(nmea_ttm_s, "TTM_TargetNumber", target_number),
    F_(nmea_ttm_s, "TTM_TargetBearing", target_bearing, None, ANGULAR_DEGREES_360, NO_DEC),
    S_(nmea_ttm_s, "TTM_TargetBearingType", bearing_type),
    F_(nmea_ttm_s, "TTM_TargetCourse", target_course, None, ANGULAR_DEGREES_360, NO_DEC),
    S_(nmea_ttm_s, "TTM_TargetCourseType", course_type),
    S_(nmea_ttm_s, "TTM_TargetName", target_name),
    S_(nmea_ttm_s, "TTM_TargetStatus", target_status),
    S_(nmea_ttm_s, "TTM_ReferenceTarget", target_reference),
    T_(nmea_ttm_s, "TTM_Time", time),
    S_(nmea_ttm_s, "TTM_AcquisitionType", acquisition_type),
};
const Nmea0183FieldDef VBW[] = {
    F_(nmea_vbw_s, "VBW_Long_Water_spd", longWaterSpeed, None, NAUTICAL_KNOTS, NO_DEC),
    F_(nmea_vbw_s, "VBW_Trans_Water_spd", transWaterSpeed, None, NAUTICAL_KNOTS, NO_DEC),
    S_(nmea_vbw_s, "VBW_Status_Water_spd", statusWaterSpeed),
    F_(nmea_vbw_s, "VBW_Long_Ground_spd", longGroundSpeed, None, NAUTICAL_KNOTS, NO_DEC),
    F_(nmea_vbw_s, "VBW_Trans_Ground_spd", transGroundSpeed, None, NAUTICAL_KNOTS, NO_DEC),
    S_(nmea_vbw_s, "VBW_Status_Ground_spd", statusGroundSpeed),
    F_(nmea_vbw_s, "VBW_Stern_Trans_Water_spd", sternTransWaterSpeed, None, NAUTICAL_KNOTS, NO_DEC),
    S_(nmea_vbw_s, "VBW_Status_Stern_Water_spd", statusSternWaterSpeed),
    F_(nmea_vbw_s, "VBW_Stern_Trans_Ground_spd", sternTransGroundSpeed, None, NAUTICAL_KNOTS, NO_DEC),
    S_(nmea_vbw_s, "VBW_Status_Stern_Ground_spd", statusSternGroundSpeed),
};
// The payload itself is not a row: vdm stores it as opaque data after these counters have been
// written.
const Nmea0183FieldDef VDM[] = {
    I_(nmea_vdm_s, "VDM_SentencesTotalNb", n_sentences),
    I_(nmea_vdm_s, "VDM_SentenceNb", i_sentence),
    I_(nmea_vdm_s, "VDM_MsgId", msg_id),
    S_(nmea_vdm_s, "VDM_AISChannel", ais_channel),
    I_(nmea_vdm_s, "VDM_NbFillBits", nb_fill_bits),
};
const Nmea0183FieldDef VDO[] = {
    I_(nmea_vdo_s, "VDO_SentencesTotalNb", n_sentences),
    I_(nmea_vdo_s, "VDO_SentenceNb", i_sentence),
    I_(nmea_vdo_s, "VDO_MsgId", msg_id),
    S_(nmea_vdo_s, "VDO_AISChannel", ais_channel),
    I_(nmea_vdo_s, "VDO_NbFillBits", nb_fill_bits),
};
// As with LWY, the names have no sentence prefix and must stay unique across the tables that share
// a NodeData.
const Nmea0183FieldDef VDR[] = {
    F_(nmea_vdr_s, "TideSet", dir_deg, W360, ANGULAR_TRUE_DEGREES, NO_DEC),
    F_(nmea_vdr_s, "TideSetMag", dir_mag, W360, ANGULAR_MAGNETIC_DEGREES, NO_DEC),
    F_(nmea_vdr_s, "TideRate", speed, None, NAUTICAL_KNOTS, NO_DEC),
};
// Both speeds are passed on as the sentence gives them. Neither is derived from the other, so they
// can differ by the sender's rounding.
const Nmea0183FieldDef VHW[] = {
    F_(nmea_vhw_s, "VHW_Heading_True", headingTrue, W360, ANGULAR_TRUE_DEGREES, NO_DEC),
    F_(nmea_vhw_s, "VHW_Heading_Mag", headingMag, W360, ANGULAR_MAGNETIC_DEGREES, NO_DEC),
    F_(nmea_vhw_s, "VHW_Speed_kn", speedKn, None, NAUTICAL_KNOTS, NO_DEC),
    F_(nmea_vhw_s, "VHW_Speed_kmh", speedKmh, None, KILOMETERS_PER_HOUR, NO_DEC),
};
const Nmea0183FieldDef VLW[] = {
    F_(nmea_vlw_s, "VLW_Total_Water_dist", totalWaterDistance, None, NAUTICAL_MILES, NO_DEC),
    F_(nmea_vlw_s, "VLW_Water_dist", waterDistance, None, NAUTICAL_MILES, NO_DEC),
    F_(nmea_vlw_s, "VLW_Total_Ground_dist", totalGroundDistance, None, NAUTICAL_MILES, NO_DEC),
    F_(nmea_vlw_s, "VLW_Ground_dist", groundDistance, None, NAUTICAL_MILES, NO_DEC),
};
const Nmea0183FieldDef VMNLA[] = {
    F_(nmea_vmnla_s, "VMNLA_Leeway", leeway, W180, ANGULAR_DEGREES_180, NO_DEC),
    S_(nmea_vmnla_s, "VMNLA_Status", status),
};
const Nmea0183FieldDef VTG[] = {
    F_(nmea_gpvtg_s, "VTG_Course_true", courseTrue, W360, ANGULAR_TRUE_DEGREES, NO_DEC),
    F_(nmea_gpvtg_s, "VTG_Course_mag", courseMagnetic, W360, ANGULAR_MAGNETIC_DEGREES, NO_DEC),
    F_(nmea_gpvtg_s, "VTG_Speed_kn", speedKnots, None, NAUTICAL_KNOTS, NO_DEC),
    F_(nmea_gpvtg_s, "VTG_Speed_kmh", speedKmh, None, KILOMETERS_PER_HOUR, NO_DEC),
    S_(nmea_gpvtg_s, "VTG_Mode", mode),
};
const Nmea0183FieldDef XTE[] = {
    S_(nmea_xte_s, "XTE_Status1", status1),
    S_(nmea_xte_s, "XTE_Status2", status2),
    F_(nmea_xte_s, "XTE_MagnitudeCrossTrackErr", magCrossTrackErr, None, NAUTICAL_MILES, NO_DEC),
    S_(nmea_xte_s, "XTE_DirectionToSteer", dirToSteer),
    S_(nmea_xte_s, "XTE_Mode", mode),
};
// The date and local time are spread over several members and are put together by zda.
const Nmea0183FieldDef ZDA[] = {
    T_(nmea_gpzda_s, "ZDA_Time", time),
};
// The time to go is a duration but goes through the same text conversion as a clock time: 013000
// becomes 01:30:00.000.
const Nmea0183FieldDef ZTG[] = {
    T_(nmea_ztg_s, "ZTG_Time", time),
    T_(nmea_ztg_s, "ZTG_TimeToGo", timeToGo),
    SP(nmea_ztg_s, "ZTG_DestinationWaypoint", destWaypointId),
};

// ---- values that need more than a field ----

template <typename R>
const R& as(const nmea_s* rec)
{
    // Valid only if rec points at an R. Nothing is checked here: the match rests on PREFIXES
    // pairing an id with the function written for its struct.
    return *reinterpret_cast<const R*>(rec);
}

// Adds the two signed angles that the HDG rows leave out. The record holds a magnitude and a
// direction flag: with var_direction set, 3.1 goes out as 3.1, and with it clear as -3.1.
bool hdg(Nmea0183Values&, const nmea_s* rec, NodeData& out)
{
    const nmea_hdg_s& r = as<nmea_hdg_s>(rec);
    setFloat(out, "HDG_Deviation", r.dev_direction ? r.deviation : -r.deviation, Conv::None, U::ANGULAR_DEGREES);
    setFloat(out, "HDG_Variation", r.var_direction ? r.variation : -r.variation, Conv::None, U::ANGULAR_DEGREES);
    return true;
}

// One sentence feeds one of two pairs of values. The reference letter R selects the apparent wind
// names and anything else the true wind names, so the other pair keeps its last values.
bool mwv(Nmea0183Values&, const nmea_s* rec, NodeData& out)
{
    const nmea_iimwv_s& r = as<nmea_iimwv_s>(rec);
    bool apparent = r.reference[0] == 'R';
    double speed = r.speed;
    switch (r.speed_unit[0]) {
    case 'K': speed *= KMH_TO_KN; break;
    case 'M': speed *= MS_TO_KN; break;
    case 'S': speed *= MPH_TO_KN; break;
    // Any other letter, N and an empty field included, leaves the number as it is, and it goes out
    // labelled as knots.
    default: break;
    }
    setFloat(out, apparent ? "MWV_AWA" : "MWV_TWA", r.angle, Conv::W180, U::ANGULAR_DEGREES_180);
    setFloat(out, apparent ? "MWV_AWS" : "MWV_TWS", speed, Conv::None, U::NAUTICAL_KNOTS);
    return true;
}

// Completes the OSD table with the speed in metres per second. A speed of 10 with unit N becomes
// 10 * 0.5144445 = 5.14; a letter without a case here is taken as already in metres per second.
bool osd(Nmea0183Values&, const nmea_s* rec, NodeData& out)
{
    const nmea_osd_s& r = as<nmea_osd_s>(rec);
    double speed = r.vessel_speed;
    switch (r.speed_unit[0]) {
    case 'K': speed *= KMH_TO_MS; break;
    case 'S': speed *= MPH_TO_MS; break;
    case 'N': speed *= KN_TO_MS; break;
    default: break;
    }
    setFloat(out, "OSD_VesselSpeed", speed, Conv::None, U::METERS_PER_SECOND);
    return true;
}

// Writes three values whose names end in the record's instance, so instance 4 gives PCBT_ID_4,
// PCBT_CCB_4 and PCBT_ACB_4. The names are admitted one by one, so near the limit some of the
// three can exist without the others.
bool pcbt(Nmea0183Values& self, const nmea_s* rec, NodeData& out)
{
    const nmea_pcbt_s& r = as<nmea_pcbt_s>(rec);
    static const char* const FORMATS[] = {"PCBT_ID_%d", "PCBT_CCB_%d", "PCBT_ACB_%d"};
    const int32_t values[] = {r.productId, r.commCBIT, r.appCBIT};
    for (size_t i = 0; i < 3; ++i) {
        char name[16]; // names are cut to 15 characters
        snprintf(name, sizeof(name), FORMATS[i], r.instance);
        // Only a new name costs budget. Names already made keep being updated after the budget has
        // run out.
        if (!self.m_madeNames.count(name)) {
            if (!self.admitStreamNames(1))
                continue;
            self.m_madeNames.insert(name);
        }
        out[name] = values[i];
    }
    return true;
}

// Keeps six values per sensor id. The first sentence of an id makes the names and stores pointers
// to the values, and later ones write through those pointers without building any text. This
// requires the values in out to stay at their addresses, and later calls to pass the same
// NodeData.
bool penon(Nmea0183Values& self, const nmea_s* rec, NodeData& out)
{
    const nmea_penon_s& r = as<nmea_penon_s>(rec);
    std::string id = arrayText(r.id, sizeof(r.id));
    auto it = self.m_penon.find(id);
    if (it == self.m_penon.end()) {
        // The six names are admitted as a block or not at all, so an id has a complete set or
        // none. A refused id is not stored; it is looked up and refused again with its next
        // sentence, which still counts as handled.
        if (!self.admitStreamNames(Nmea0183Values::PENON_VALUES))
            return true;
        static const char* const SUFFIXES[] = {"_DATA", "_BATVOLTS", "_TEMP", "_TEMPC1", "_TEMPC2", "_RAWDATA"};
        Nmea0183Values::PenonEntry e;
        for (size_t i = 0; i < Nmea0183Values::PENON_VALUES; ++i) {
            // The prefix takes 6 characters and the longest suffix, _BATVOLTS, takes 9, so an id
            // of up to 14 characters keeps its six names whole: 6 + 14 + 9 = 29.
            char name[30]; // names are cut to 29 characters
            snprintf(name, sizeof(name), "PENON_%s%s", id.c_str(), SUFFIXES[i]);
            e.v[i] = &out[name];
        }
        it = self.m_penon.emplace(id, e).first;
    }
    // The indexes below follow the order of SUFFIXES, so the two must be changed together.
    NodeDataValue* const* v = it->second.v;
    setInt(*v[0], r.tempCorrectedData);
    setFloat(*v[1], r.batVolts, Conv::None, U::VOLTS, NO_DEC);
    setFloat(*v[2], r.temp, Conv::None, U::CELSIUS, NO_DEC);
    setInt(*v[3], r.tempCoeff1);
    setInt(*v[4], r.tempCoeff2);
    setInt(*v[5], r.rawData);
    return true;
}

// The nmea0183 flag tells which of two layouts was decoded, and each has its own value names. In
// the first, rollSpeed holds the rate of turn per minute: 120 becomes 120 / 60 = 2 degrees per
// second. In the second, the three rates are already per second.
bool phrot(Nmea0183Values&, const nmea_s* rec, NodeData& out)
{
    const nmea_phrot_s& r = as<nmea_phrot_s>(rec);
    if (r.nmea0183) {
        setFloat(out, "PHROT_RateOfTurn", r.rollSpeed / 60, Conv::None, U::ANGULAR_DEGREES_PER_SECOND);
        out["PHROT_Status"] = arrayText(r.status, sizeof(r.status));
    } else {
        setFloat(out, "PHROT_ROLL_SPD", r.rollSpeed, Conv::None, U::ANGULAR_DEGREES_PER_SECOND);
        setFloat(out, "PHROT_PITCH_SPD", r.pitchSpeed, Conv::None, U::ANGULAR_DEGREES_PER_SECOND);
        setFloat(out, "PHROT_HEADING_SPD", r.headingSpeed, Conv::None, U::ANGULAR_DEGREES_PER_SECOND);
    }
    return true;
}

// Gives the magnitudes a sign: port down makes roll negative, bow up makes pitch positive. With
// roll_port_down set, a roll of 5 goes out as -5.
bool phtro(Nmea0183Values&, const nmea_s* rec, NodeData& out)
{
    const nmea_phtro_s& r = as<nmea_phtro_s>(rec);
    setFloat(out, "PHTRO_ROLL", r.roll_port_down ? -r.roll : r.roll, Conv::W180, U::ANGULAR_DEGREES_180);
    setFloat(out, "PHTRO_PITCH", r.pitch_bow_up ? r.pitch : -r.pitch, Conv::W180, U::ANGULAR_DEGREES_180);
    return true;
}

// With n equal to 0 the pointer is not touched, which lets entries made with ONLY carry a null
// table.
void applyFields(const nmea_s* rec, const Nmea0183FieldDef* fields, size_t n, NodeData& out)
{
    for (size_t i = 0; i < n; ++i)
        applyField(rec, fields[i], out);
}

// Chooses the table by sub-record name, compared in full. Rows of the other tables must not be
// applied, since their offsets would read members that this record did not fill.
bool pixse(Nmea0183Values&, const nmea_s* rec, NodeData& out)
{
    const nmea_pixse_s& r = as<nmea_pixse_s>(rec);
    std::string subgp = arrayText(r.subgp, sizeof(r.subgp));
    if (subgp == "SUBGP1") {
        applyFields(rec, PIXSE1, sizeof(PIXSE1) / sizeof(PIXSE1[0]), out);
        const nmea_pixse_subgp1_s& g = r.data.subgp1;
        // Two status words of at most 8 characters are joined by a space, so the text is at most
        // 17 characters long. The sizes are written by hand and must follow the struct.
        out["PIXSE_InsAlgoStatus"] = arrayText(g.ins_algo_status_1, 8) + " " + arrayText(g.ins_algo_status_2, 8);
    } else if (subgp == "SUBGP2") {
        applyFields(rec, PIXSE2, sizeof(PIXSE2) / sizeof(PIXSE2[0]), out);
    } else if (subgp == "SUBGP3") {
        applyFields(rec, PIXSE3, sizeof(PIXSE3) / sizeof(PIXSE3[0]), out);
    } else {
        // The one place where a special function reports failure: fill passes this on for a
        // sub-record that has no table, and nothing has been written.
        return false;
    }
    return true;
}

// Same scheme as penon, with an array slot per instance instead of a map: the first sentence makes
// the names, later ones write through the stored pointers. The same NodeData must therefore be
// passed in later calls.
bool prdm(Nmea0183Values& self, const nmea_s* rec, NodeData& out)
{
    const nmea_prdm_s& r = as<nmea_prdm_s>(rec);
    // Keeps the low 8 bits, so the index stays within 0 to 255. An instance of 257 shares the slot
    // and the names of instance 1.
    unsigned inst = unsigned(r.instance) & 0xFFu;
    std::unique_ptr<Nmea0183Values::PrdmEntry>& e = self.m_prdm[inst];
    // The slot stays empty when the names are refused, so the pointers are never used before they
    // are filled. FORMATS, PRDM_VALUES and the numbered writes below must keep the same count and
    // order.
    if (!e) {
        if (!self.admitStreamNames(Nmea0183Values::PRDM_VALUES))
            return true;
        static const char* const FORMATS[] = {"PRDM_SET%u", "PRDM_FBA%u", "PRDM_FBV%u", "PRDM_PWM%u",
                                              "PRDM_T%u",   "PRDM_V%u",   "PRDM_C%u",   "PRDM_MPWR%u"};
        e.reset(new Nmea0183Values::PrdmEntry);
        for (size_t i = 0; i < Nmea0183Values::PRDM_VALUES; ++i) {
            char name[16];
            snprintf(name, sizeof(name), FORMATS[i], inst);
            e->v[i] = &out[name];
        }
    }
    NodeDataValue* const* v = e->v;
    setFloat(*v[0], r.targetAngle, Conv::W180, U::ANGULAR_DEGREES_180, NO_DEC);
    setFloat(*v[1], r.feedbackAngle, Conv::W180, U::ANGULAR_DEGREES_180, NO_DEC);
    setFloat(*v[2], r.feedbackVolt, Conv::None, U::VOLTS, NO_DEC);
    setInt(*v[3], r.pwm, U::PERCENT);
    setInt(*v[4], r.intTemperature, U::CELSIUS);
    setFloat(*v[5], r.voltage, Conv::None, U::VOLTS, NO_DEC);
    setFloat(*v[6], r.current, Conv::None, U::AMPERES, NO_DEC);
    setFloat(*v[7], r.meanPower, Conv::None, U::WATT, NO_DEC);
    return true;
}

bool ttm(Nmea0183Values&, const nmea_s* rec, NodeData& out)
{
    const nmea_ttm_s& r = as<nmea_ttm_s>(rec);
    float dist = 1.0f;
    float speed = 1.0f;
    switch (r.units[0]) {
    case 'K': dist = 1000.0f; speed = KMH_TO_MS; break;
    case 'S': dist = 1609.344f; speed = MPH_TO_MS; break;
    case 'N': dist = 1852.0f; speed = KN_TO_MS; break;
    // An unknown or empty letter keeps both factors at 1, so the numbers go out unchanged under
    // the labels metres and metres per second.
    default: break;
    }
    setFloat(out, "TTM_TargetDistance", r.target_distance * dist, Conv::None, U::METERS);
    setFloat(out, "TTM_TargetSpeed", r.target_speed * speed, Conv::None, U::METERS_PER_SECOND);
    setFloat(out, "TTM_DCPA", r.dcpa * dist, Conv::None, U::METERS);
    // Time is independent of the unit letter: it comes in minutes, so 1.5 becomes 90 s. A negative
    // TCPA keeps its sign.
    setFloat(out, "TTM_TCPA", r.tcpa * 60, Conv::None, U::SECONDS);
    return true;
}

// Shared by VDM and VDO, whose payloads differ only in the value's name. The length is capped at
// 65535 because setOpaque is given 16 bits: without the cap, 65536 characters would be cast to a
// length of 0.
bool vdmMsg(const char* name, const nmea_vdm_s& r, NodeData& out)
{
    // An empty payload field is an empty payload: the previous sentence's
    // must not go out again under this one's numbers.
    const size_t len = r.msg ? std::min(strlen(r.msg), size_t(UINT16_MAX)) : 0;
    out[name].setOpaque(r.msg ? r.msg : "", uint16_t(len));
    return true;
}
bool vdm(Nmea0183Values&, const nmea_s* rec, NodeData& out) { return vdmMsg("VDM_Msg", as<nmea_vdm_s>(rec), out); }
bool vdo(Nmea0183Values&, const nmea_s* rec, NodeData& out) { return vdmMsg("VDO_Msg", as<nmea_vdo_s>(rec), out); }

// The record holds an unsigned angle and a side. Starboard stays positive and the other side
// becomes negative, so 40 degrees off port goes out as -40.
bool vwr(Nmea0183Values&, const nmea_s* rec, NodeData& out)
{
    const nmea_iivwr_s& r = as<nmea_iivwr_s>(rec);
    setFloat(out, "VWR_AWA", r.starboard ? r.angle : -r.angle, Conv::W180, U::ANGULAR_DEGREES_180);
    setFloat(out, "VWR_AWS", r.speed_kts, Conv::None, U::NAUTICAL_KNOTS);
    return true;
}

// Translates the decoder's unit into the node's. The table relies on the enum's order, so a
// transducer unit added in the middle of the enum needs its entry at the same place here.
U::UNIT xdrUnit(NMEA_XDR_TRANSDUCER_UNIT unit)
{
    // Indexed by the transducer unit, UNIT_UNDEF first.
    static const U::UNIT TABLE[] = {
        U::UNSET,      U::CELSIUS,           U::ANGULAR_DEGREES, U::METERS, U::HERTZ,
        U::NEWTON,     U::BAR,               U::PASCAL,          U::LITERS_PER_SECOND,
        U::RPM,        U::PERCENT,           U::CUBIC_METERS,    U::AMPERES,
        U::VOLTS,      U::PERCENT, // PPT, the value divided by 10
    };
    // Going through unsigned turns a negative number into a very large one, so a single comparison
    // covers both ends. The 15 entries accept 0 to 14, and anything else gives UNSET.
    unsigned i = unsigned(unit);
    return i < sizeof(TABLE) / sizeof(TABLE[0]) ? TABLE[i] : U::UNSET;
}

// Makes one value per transducer, named after its id. Two transducers with the same id in a
// sentence write to the same value, and the later one wins.
bool xdr(Nmea0183Values& self, const nmea_s* rec, NodeData& out)
{
    const nmea_iixdr_s& r = as<nmea_iixdr_s>(rec);
    // The count comes from the record, so it is capped at the array's length before it is used as
    // a loop bound.
    size_t n = std::min<size_t>(r.nbTransducers, NMEA_XDR_MAX_TRANSDUCERS);
    for (size_t i = 0; i < n; ++i) {
        const NMEA_XDR_TRANSDUCER& t = r.transducers[i];
        std::string name = "XDR_" + arrayText(t.id, sizeof(t.id));
        // Leaves 66 characters for the id after XDR_. Ids that differ only beyond that point share
        // one value. The cut comes before the lookup, so m_madeNames holds the names as they are
        // used in out.
        if (name.size() > 70)
            name.resize(70);
        if (!self.m_madeNames.count(name)) {
            // A refusal skips just this transducer: those further on may already have their names
            // and must still be updated.
            if (!self.admitStreamNames(1))
                continue;
            self.m_madeNames.insert(name);
        }
        // Parts per thousand are shown as percent, matching the last entry of xdrUnit: 35 becomes
        // 3.5.
        double value = t.unit == PPT ? t.value / 10 : t.value;
        setFloat(out, name.c_str(), value, Conv::None, xdrUnit(t.unit));
    }
    return true;
}

// Joins the separate members to the same form as nmea0183DateText, but with the year's four digits
// taken from the sentence: 2031, 07 and 05 give 2031-07-05. An empty member leaves its place empty
// and the separators remain.
bool zda(Nmea0183Values&, const nmea_s* rec, NodeData& out)
{
    const nmea_gpzda_s& r = as<nmea_gpzda_s>(rec);
    NodeDataValue& date = out["ZDA_Date"];
    date.setUnit(U::DATE);
    date = arrayText(r.year, 4) + "-" + arrayText(r.month, 2) + "-" + arrayText(r.day, 2);
    out["ZDA_LocalTime"] = arrayText(r.localHours, 2) + ":" + arrayText(r.localMinutes, 2);
    return true;
}

// The row count comes from sizeof, so fields must be the table array itself; a pointer would give
// a wrong count.
#define TABLE(id, fields, special) Nmea0183PrefixDef{id, fields, sizeof(fields) / sizeof(fields[0]), special}
// For sentences whose names, units or layout depend on the content, so that the special function
// does the whole work.
#define ONLY(id, special) Nmea0183PrefixDef{id, nullptr, 0, special}

// Must stay sorted by id in strcmp order, because find does a binary search; an entry out of place
// could hide itself and others. The array's size is NB_PREFIXES, so that constant must grow with
// the list.
const std::array<Nmea0183PrefixDef, Nmea0183Values::NB_PREFIXES> PREFIXES = {{
    TABLE("BWC", BWC, nullptr),
    TABLE("DBT", DBT, nullptr),
    TABLE("DPT", DPT, nullptr),
    TABLE("GGA", GGA, nullptr),
    TABLE("GLL", GLL, nullptr),
    TABLE("HDG", HDG, hdg),
    TABLE("HDM", HDM, nullptr),
    TABLE("HDT", HDT, nullptr),
    TABLE("INDYN", INDYN, nullptr),
    TABLE("KALVO", KALVO, nullptr),
    TABLE("LWY", LWY, nullptr),
    TABLE("MOB", MOB, nullptr),
    ONLY("MWV", mwv),
    TABLE("OSD", OSD, osd),
    ONLY("PCBT", pcbt),
    ONLY("PENON", penon),
    TABLE("PGOEX", PGOEX, nullptr),
    TABLE("PHLIN", PHLIN, nullptr),
    ONLY("PHROT", phrot),
    TABLE("PHSPD", PHSPD, nullptr),
    ONLY("PHTRO", phtro),
    ONLY("PIXSE", pixse),
    TABLE("PRDC", PRDC, nullptr),
    TABLE("PRDID", PRDID, nullptr),
    ONLY("PRDM", prdm),
    TABLE("PSBGB", PSBGB, nullptr),
    TABLE("PSBGI", PSBGI, nullptr),
    TABLE("PSXN", PSXN, nullptr),
    TABLE("PTXT", PTXT, nullptr),
    TABLE("RMB", RMB, nullptr),
    TABLE("RMC", RMC, nullptr),
    TABLE("TLB", TLB, nullptr),
    TABLE("TLL", TLL, nullptr),
    TABLE("TTM", TTM, ttm),
    TABLE("VBW", VBW, nullptr),
    TABLE("VDM", VDM, vdm),
    TABLE("VDO", VDO, vdo),
    TABLE("VDR", VDR, nullptr),
    TABLE("VHW", VHW, nullptr),
    TABLE("VLW", VLW, nullptr),
    TABLE("VMNLA", VMNLA, nullptr),
    TABLE("VTG", VTG, nullptr),
    ONLY("VWR", vwr),
    ONLY("XDR", xdr),
    TABLE("XTE", XTE, nullptr),
    TABLE("ZDA", ZDA, zda),
    TABLE("ZTG", ZTG, nullptr),
}};

} // namespace

// Expands raw hhmmss.sss digits into a fixed 12-character text: 123519.5 gives 12:35:19.500. The
// digits are copied, not checked for range, and fraction digits beyond the third are dropped.
std::string nmea0183TimeText(const char* f, size_t size)
{
    char text[13] = "  :  :  .000";
    // Where each of the six digits goes between the colons. It is also the length to keep when
    // digits run out: 1235 stops at the fifth digit, place 6, and returns 12:35: with its trailing
    // colon. An empty field gives an empty text.
    static const int PLACE[6] = {0, 1, 3, 4, 6, 7};
    for (size_t i = 0; i < 6; ++i) {
        if (i >= size || f[i] == '\0')
            return std::string(text, size_t(PLACE[i]));
        text[PLACE[i]] = f[i];
    }
    // The fraction digits after the decimal point, as far as they go.
    for (size_t i = 7; i < 10 && i < size && f[6] != '\0' && f[i] != '\0'; ++i)
        text[i + 2] = f[i];
    return std::string(text, 12);
}

// Reorders ddmmyy into year-month-day: 050731 gives 2031-07-05. The century is fixed at 20, so the
// two year digits cover 2000 to 2099.
std::string nmea0183DateText(const char* f, size_t size)
{
    std::string text = "20";
    // Positions in the source, year digits first and then the month; -1 stands for a dash. The
    // day, at positions 0 and 1, follows in LAST.
    static const int ORDER[6] = {4, 5, -1, 2, 3, -1};
    static const int LAST[2] = {0, 1};
    for (int i : ORDER) {
        if (i < 0) {
            text += '-';
            continue;
        }
        // A position beyond the array or holding a zero ends the text with what has been built so
        // far.
        if (size_t(i) >= size || f[i] == '\0')
            return text;
        text += f[i];
    }
    for (int i : LAST) {
        if (size_t(i) >= size || f[i] == '\0')
            return text;
        text += f[i];
    }
    return text;
}

Nmea0183Values::Nmea0183Values() = default;
Nmea0183Values::~Nmea0183Values() = default;

const std::array<Nmea0183PrefixDef, Nmea0183Values::NB_PREFIXES>& Nmea0183Values::prefixes() { return PREFIXES; }

// Returns the definition for an exact id, or null. The binary search yields the first entry not
// below the id, which need not be equal: HDX lands on INDYN, hence the second comparison. id must
// be a zero-terminated string.
const Nmea0183PrefixDef* Nmea0183Values::find(const char* id)
{
    auto it = std::lower_bound(PREFIXES.begin(), PREFIXES.end(), id,
                               [](const Nmea0183PrefixDef& d, const char* key) { return strcmp(d.id, key) < 0; });
    return it != PREFIXES.end() && strcmp(it->id, id) == 0 ? &*it : nullptr;
}

// Reserves n names as a block before the caller creates them. A refusal takes nothing from the
// budget, so with room for three, a request for eight fails and a later one for a single name
// still passes. Nothing here gives names back, so callers must ask once per new name.
bool Nmea0183Values::admitStreamNames(size_t n)
{
    if (m_streamNames + n > MAX_STREAM_NAMES) {
        m_full = true;
        return false;
    }
    m_streamNames += n;
    return true;
}

// Returns true on the first call after a refusal and false from then on, so the caller can report
// the full budget once instead of with each sentence.
bool Nmea0183Values::takeStreamNamesFull()
{
    if (!m_full || m_fullReported)
        return false;
    m_fullReported = true;
    return true;
}

// Writes the record's values to out. The table comes first, so the special function can add to its
// values or replace them. rec must not be null and must be the struct belonging to def. A false
// result comes from the special function; a definition with a table alone gives true.
bool Nmea0183Values::fill(const Nmea0183PrefixDef& def, const nmea_s* rec, NodeData& out)
{
    applyFields(rec, def.fields, def.nbFields, out);
    return def.special ? def.special(*this, rec, out) : true;
}
