/*
 * Turns a parsed NMEA record into a list of named values, and that list into one line of JSON. A
 * table maps each sentence prefix to the members of its struct, given by type and offset, and one
 * generic reader fetches them from the record's memory. The prefix chooses the layout, except that
 * XDR repeats a layout for each transducer and PIXSE chooses a second time by its group text. The
 * table is built once and shared by the field reader and the list of known prefixes, so a new
 * ordinary sentence needs just a new row.
 */
#include "record_fields.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

namespace nmea_test {
namespace {

// Describes one struct member well enough to read it from raw memory. The type decides how the
// bytes are read, and size matters just for Text, where it bounds the search for the end of the
// string.
struct FieldDesc {
    const char* name;
    FieldType type;
    size_t offset;
    size_t size;
    bool fullWidth; // Text that may fill its array without a NUL
};

// The member's text becomes its name, so a nested member is called "data.subgp1.time" until
// readLayout shortens it. The type argument is not checked against the member: calling a float
// Double would compile and read the wrong bytes. The null pointer is not dereferenced, since
// sizeof does not evaluate its operand.
#define F(T, m, type) FieldDesc{ #m, FieldType::type, offsetof(T, m), sizeof(((T*)nullptr)->m), false }
// For a text array that may be filled to its last byte. It is reported as terminated even without
// a NUL, so a full array does not look like an error.
#define FULL_WIDTH(T, m) FieldDesc{ #m, FieldType::Text, offsetof(T, m), sizeof(((T*)nullptr)->m), true }

// Keys are record prefixes, or "PIXSE/" and a group name for the parts of PIXSE. XDR has no row
// because its number of fields depends on the record. The order inside a row is the order in which
// fields are reported, and a member left out of its row is not reported at all.
const std::map<std::string, std::vector<FieldDesc>>& layouts()
{
    // Built on the first call and kept for the life of the program, so handing out a reference is
    // fine and later calls cost nothing. The map sorts its keys, which gives knownIds a stable
    // order.
    static const std::map<std::string, std::vector<FieldDesc>> table = {
        { "PGOEX",
          { F(nmea_pgoex_s, latitude, Double),   F(nmea_pgoex_s, longitude, Double),
            F(nmea_pgoex_s, altitude, Double),   F(nmea_pgoex_s, altitudePort, Double),
            F(nmea_pgoex_s, altitudeStbd, Double), F(nmea_pgoex_s, heading, Double),
            F(nmea_pgoex_s, roll, Double),       F(nmea_pgoex_s, pitch, Double),
            F(nmea_pgoex_s, cog, Double),        F(nmea_pgoex_s, sog, Double),
            F(nmea_pgoex_s, verticalVel, Double), F(nmea_pgoex_s, rotXV1, Double),
            F(nmea_pgoex_s, rotXV2, Double),     F(nmea_pgoex_s, rotXV3, Double),
            F(nmea_pgoex_s, accXV1, Double),     F(nmea_pgoex_s, accXV2, Double),
            F(nmea_pgoex_s, accXV3, Double),     F(nmea_pgoex_s, twd, Double),
            F(nmea_pgoex_s, twa, Double),        F(nmea_pgoex_s, tws, Double),
            F(nmea_pgoex_s, awa, Double),        F(nmea_pgoex_s, aws, Double),
            F(nmea_pgoex_s, leeExt, Double),     F(nmea_pgoex_s, leeRake, Double),
            F(nmea_pgoex_s, leeRFlap, Double),   F(nmea_pgoex_s, cenExt, Double),
            F(nmea_pgoex_s, cenTab, Double),     F(nmea_pgoex_s, cenFlap, Double),
            F(nmea_pgoex_s, cenRFlap, Double),   F(nmea_pgoex_s, rudder, Double) } },
        { "PSBGB",
          { F(nmea_psbgb_s, version, Int8),      F(nmea_psbgb_s, time, Text),
            F(nmea_psbgb_s, utcStatus, Int),     F(nmea_psbgb_s, roll, Double),
            F(nmea_psbgb_s, pitch, Double),      F(nmea_psbgb_s, heading, Double),
            F(nmea_psbgb_s, rollStd, Double),    F(nmea_psbgb_s, pitchStd, Double),
            F(nmea_psbgb_s, headingStd, Double), F(nmea_psbgb_s, rollPitchStatus, Int),
            F(nmea_psbgb_s, headingStatus, Int), F(nmea_psbgb_s, heave, Double),
            F(nmea_psbgb_s, heaveStd, Double),   F(nmea_psbgb_s, heaveStatus, Int),
            F(nmea_psbgb_s, rollRate, Double),   F(nmea_psbgb_s, pitchRate, Double),
            F(nmea_psbgb_s, yawRate, Double),    F(nmea_psbgb_s, velocityX, Double),
            F(nmea_psbgb_s, velocityY, Double),  F(nmea_psbgb_s, velocityZ, Double),
            F(nmea_psbgb_s, velocityStd, Double), F(nmea_psbgb_s, velocityStatus, Int) } },
        { "GGA",
          { F(nmea_gpgga_s, time, Text), F(nmea_gpgga_s, latitude, Double), F(nmea_gpgga_s, longitude, Double),
            F(nmea_gpgga_s, quality, Int), F(nmea_gpgga_s, n_satellites, Int),
            F(nmea_gpgga_s, horizontal_dilution, Double), F(nmea_gpgga_s, altitude, Double),
            F(nmea_gpgga_s, altitude_unit, Char), F(nmea_gpgga_s, geoidal, Double),
            F(nmea_gpgga_s, geoidal_unit, Char), F(nmea_gpgga_s, age, Double), F(nmea_gpgga_s, id, Int) } },
        { "RMC",
          { F(nmea_gprmc_s, status, Text), F(nmea_gprmc_s, longitude, Double), F(nmea_gprmc_s, latitude, Double),
            F(nmea_gprmc_s, speed, Double), F(nmea_gprmc_s, courseTrue, Double),
            F(nmea_gprmc_s, courseMag, Double), F(nmea_gprmc_s, variation, Double), F(nmea_gprmc_s, mode, Text),
            F(nmea_gprmc_s, navStatus, Text), F(nmea_gprmc_s, utctime, Text), F(nmea_gprmc_s, date, Text) } },
        { "RMB",
          { F(nmea_rmb_s, dataStatus, Text), F(nmea_rmb_s, crossTrackErr, Double), F(nmea_rmb_s, dirToSteer, Text),
            F(nmea_rmb_s, origWaypointId, Pointer), F(nmea_rmb_s, destWaypointId, Pointer),
            F(nmea_rmb_s, destWpLat, Double), F(nmea_rmb_s, destWpLong, Double), F(nmea_rmb_s, rangeToDest, Double),
            F(nmea_rmb_s, bearingToDest, Double), F(nmea_rmb_s, destClosingVel, Double),
            F(nmea_rmb_s, arrivalStatus, Text), F(nmea_rmb_s, mode, Text) } },
        { "MOB",
          { F(nmea_mob_s, emitterId, Int), F(nmea_mob_s, status, Text), F(nmea_mob_s, activationTime, Text),
            F(nmea_mob_s, positionSource, Int), F(nmea_mob_s, positionDate, Text), F(nmea_mob_s, positionTime, Text),
            F(nmea_mob_s, latitude, Double), F(nmea_mob_s, longitude, Double), F(nmea_mob_s, courseTrue, Double),
            F(nmea_mob_s, speed, Double), F(nmea_mob_s, vesselMmsi, Int), F(nmea_mob_s, batteryStatus, Int) } },
        { "INDYN",
          { F(nmea_indyn_s, latitude, Double), F(nmea_indyn_s, longitude, Double), F(nmea_indyn_s, altitude, Double),
            F(nmea_indyn_s, headind, Double), F(nmea_indyn_s, roll, Double), F(nmea_indyn_s, pitch, Double),
            F(nmea_indyn_s, yawrate, Double), F(nmea_indyn_s, rollrate, Double), F(nmea_indyn_s, pitchrate, Double),
            F(nmea_indyn_s, xv1speed, Double) } },
        { "PRDM",
          { F(nmea_prdm_s, instance, Int), F(nmea_prdm_s, targetAngle, Double), F(nmea_prdm_s, feedbackAngle, Double),
            F(nmea_prdm_s, feedbackVolt, Double), F(nmea_prdm_s, pwm, Int), F(nmea_prdm_s, intTemperature, Int),
            F(nmea_prdm_s, voltage, Double), F(nmea_prdm_s, current, Double), F(nmea_prdm_s, meanPower, Double) } },
        { "PRDC",
          { F(nmea_prdc_s, ctrlMode, Int), F(nmea_prdc_s, rkRudPtT, Double), F(nmea_prdc_s, rkRudMhT, Double),
            F(nmea_prdc_s, rkDagbdT, Double), F(nmea_prdc_s, rkRudStT, Double), F(nmea_prdc_s, gain, Int),
            F(nmea_prdc_s, overshot, Int), F(nmea_prdc_s, heelTarg, Double), F(nmea_prdc_s, trimTarg, Double) } },
        { "VBW",
          { F(nmea_vbw_s, longWaterSpeed, Double), F(nmea_vbw_s, transWaterSpeed, Double),
            F(nmea_vbw_s, statusWaterSpeed, Text), F(nmea_vbw_s, longGroundSpeed, Double),
            F(nmea_vbw_s, transGroundSpeed, Double), F(nmea_vbw_s, statusGroundSpeed, Text),
            F(nmea_vbw_s, sternTransWaterSpeed, Double), F(nmea_vbw_s, statusSternWaterSpeed, Text),
            F(nmea_vbw_s, sternTransGroundSpeed, Double), F(nmea_vbw_s, statusSternGroundSpeed, Text) } },
        { "TTM",
          { F(nmea_ttm_s, target_number, Int), F(nmea_ttm_s, target_distance, Double),
            F(nmea_ttm_s, target_bearing, Double), F(nmea_ttm_s, bearing_type, Text),
            F(nmea_ttm_s, target_speed, Double), F(nmea_ttm_s, target_course, Double),
            F(nmea_ttm_s, course_type, Text), F(nmea_ttm_s, dcpa, Double), F(nmea_ttm_s, tcpa, Double),
            F(nmea_ttm_s, units, Text), F(nmea_ttm_s, target_name, Text), F(nmea_ttm_s, target_status, Text),
            F(nmea_ttm_s, target_reference, Text), F(nmea_ttm_s, time, Text), F(nmea_ttm_s, acquisition_type, Text) } },
        { "PSBGI",
          { F(nmea_psbgi_s, secondsSinceMidnight, Double), F(nmea_psbgi_s, gyroX, Double),
            F(nmea_psbgi_s, gyroY, Double), F(nmea_psbgi_s, gyroZ, Double), F(nmea_psbgi_s, accelX, Double),
            F(nmea_psbgi_s, accelY, Double), F(nmea_psbgi_s, accelZ, Double) } },
        { "PSXN",
          { F(nmea_psxn_s, error, Bool), F(nmea_psxn_s, pitch, Double), F(nmea_psxn_s, roll, Double),
            F(nmea_psxn_s, heading, Double), F(nmea_psxn_s, pitch_speed, Double), F(nmea_psxn_s, roll_speed, Double),
            F(nmea_psxn_s, heading_speed, Double) } },
        { "TLL",
          { F(nmea_tll_s, target_number, Int), F(nmea_tll_s, target_latitude, Double),
            F(nmea_tll_s, target_longitude, Double), F(nmea_tll_s, target_name, Text), F(nmea_tll_s, time, Text),
            F(nmea_tll_s, target_status, Text), F(nmea_tll_s, target_reference, Text) } },
        { "GLL",
          { F(nmea_gpgll_s, latitude, Double), F(nmea_gpgll_s, longitude, Double), F(nmea_gpgll_s, time, Text),
            F(nmea_gpgll_s, status, Text), F(nmea_gpgll_s, mode, Text) } },
        { "PENON",
          { F(nmea_penon_s, sentenceid, Int), FULL_WIDTH(nmea_penon_s, id), F(nmea_penon_s, tempCorrectedData, Int),
            F(nmea_penon_s, batVolts, Double), F(nmea_penon_s, temp, Double), F(nmea_penon_s, tempCoeff1, Int),
            F(nmea_penon_s, tempCoeff2, Int), F(nmea_penon_s, rawData, Int) } },
        { "VWR",
          { F(nmea_iivwr_s, angle, Double), F(nmea_iivwr_s, starboard, Bool), F(nmea_iivwr_s, speed_kts, Double),
            F(nmea_iivwr_s, speed_ms, Double), F(nmea_iivwr_s, speed_kph, Double) } },
        { "HDG",
          { F(nmea_hdg_s, heading, Double), F(nmea_hdg_s, deviation, Double), F(nmea_hdg_s, dev_direction, Bool),
            F(nmea_hdg_s, variation, Double), F(nmea_hdg_s, var_direction, Bool) } },
        { "VLW",
          { F(nmea_vlw_s, totalWaterDistance, Double), F(nmea_vlw_s, waterDistance, Double),
            F(nmea_vlw_s, totalGroundDistance, Double), F(nmea_vlw_s, groundDistance, Double) } },
        { "MWV",
          { F(nmea_iimwv_s, angle, Double), F(nmea_iimwv_s, reference, Text), F(nmea_iimwv_s, speed, Double),
            F(nmea_iimwv_s, speed_unit, Text), F(nmea_iimwv_s, data_valid, Bool) } },
        { "PHTRO",
          { F(nmea_phtro_s, pitch, Double), F(nmea_phtro_s, pitch_bow_up, Bool), F(nmea_phtro_s, roll, Double),
            F(nmea_phtro_s, roll_port_down, Bool) } },
        { "PHROT",
          { F(nmea_phrot_s, rollSpeed, Double), F(nmea_phrot_s, nmea0183, Bool), F(nmea_phrot_s, status, Text),
            F(nmea_phrot_s, pitchSpeed, Double), F(nmea_phrot_s, headingSpeed, Double) } },
        { "ZDA",
          { F(nmea_gpzda_s, time, Text), F(nmea_gpzda_s, day, Text), F(nmea_gpzda_s, month, Text),
            F(nmea_gpzda_s, year, Text), F(nmea_gpzda_s, localHours, Text), F(nmea_gpzda_s, localMinutes, Text) } },
        { "VDR", { F(nmea_vdr_s, dir_deg, Double), F(nmea_vdr_s, dir_mag, Double), F(nmea_vdr_s, speed, Double) } },
        { "VDM",
          { F(nmea_vdm_s, n_sentences, Int), F(nmea_vdm_s, i_sentence, Int), F(nmea_vdm_s, msg_id, Int),
            F(nmea_vdm_s, ais_channel, Text), F(nmea_vdm_s, msg, Pointer), F(nmea_vdm_s, nb_fill_bits, Int) } },
        { "XTE",
          { F(nmea_xte_s, status1, Text), F(nmea_xte_s, status2, Text), F(nmea_xte_s, magCrossTrackErr, Double),
            F(nmea_xte_s, dirToSteer, Text), F(nmea_xte_s, mode, Text) } },
        { "PCBT",
          { F(nmea_pcbt_s, instance, Int), F(nmea_pcbt_s, productId, Int), F(nmea_pcbt_s, commCBIT, Int),
            F(nmea_pcbt_s, appCBIT, Int) } },
        { "LWY", { F(nmea_lwy_s, valid, Bool), F(nmea_lwy_s, leeway, Double) } },
        { "VMNLA", { F(nmea_vmnla_s, leeway, Double), F(nmea_vmnla_s, status, Text) } },
        { "ZTG",
          { F(nmea_ztg_s, time, Text), F(nmea_ztg_s, timeToGo, Text), F(nmea_ztg_s, destWaypointId, Pointer) } },
        { "HDT", { F(nmea_hehdt_s, heading, Double) } },
        { "TLB", { F(nmea_tlb_s, target_number, Int), F(nmea_tlb_s, target_label, Text) } },
        { "PTXT", { F(nmea_ptxt_s, msg, Pointer) } },
        { "BWC",
          { F(nmea_bwc_s, time, Text), F(nmea_bwc_s, latitude, Double), F(nmea_bwc_s, longitude, Double),
            F(nmea_bwc_s, bearingTrue, Double), F(nmea_bwc_s, bearingMag, Double), F(nmea_bwc_s, distance, Double),
            F(nmea_bwc_s, waypointId, Pointer), F(nmea_bwc_s, mode, Text) } },
        { "DBT",
          { F(nmea_dbt_s, depthFeet, Double), F(nmea_dbt_s, depthMeters, Double),
            F(nmea_dbt_s, depthFathoms, Double) } },
        { "DPT", { F(nmea_dpt_s, depth, Double), F(nmea_dpt_s, offset, Double), F(nmea_dpt_s, range, Double) } },
        { "HDM", { F(nmea_hchdm_s, heading, Double) } },
        { "OSD",
          { F(nmea_osd_s, heading, Double), F(nmea_osd_s, heading_status, Text), F(nmea_osd_s, vessel_course, Double),
            F(nmea_osd_s, course_reference, Text), F(nmea_osd_s, vessel_speed, Double),
            F(nmea_osd_s, speed_reference, Text), F(nmea_osd_s, vessel_set, Double),
            F(nmea_osd_s, vessel_drift, Double), F(nmea_osd_s, speed_unit, Text) } },
        { "PHLIN", { F(nmea_phlin_s, surge, Double), F(nmea_phlin_s, sway, Double), F(nmea_phlin_s, heave, Double) } },
        { "PHSPD",
          { F(nmea_phspd_s, surge_speed, Double), F(nmea_phspd_s, sway_speed, Double),
            F(nmea_phspd_s, heave_speed, Double) } },
        { "KALVO",
          { F(nmea_kalvo_s, altitude, Double), F(nmea_kalvo_s, signalStrength, Double),
            F(nmea_kalvo_s, timestamp, Double) } },
        { "PRDID", { F(nmea_prdid_s, trim, Double), F(nmea_prdid_s, heel, Double), F(nmea_prdid_s, heading, Double) } },
        { "VDO",
          { F(nmea_vdo_s, n_sentences, Int), F(nmea_vdo_s, i_sentence, Int), F(nmea_vdo_s, msg_id, Int),
            F(nmea_vdo_s, ais_channel, Text), F(nmea_vdo_s, msg, Pointer), F(nmea_vdo_s, nb_fill_bits, Int) } },
        { "VTG",
          { F(nmea_gpvtg_s, courseTrue, Double), F(nmea_gpvtg_s, courseMagnetic, Double),
            F(nmea_gpvtg_s, speedKnots, Double), F(nmea_gpvtg_s, speedKmh, Double), F(nmea_gpvtg_s, mode, Text) } },
        { "VHW",
          { F(nmea_vhw_s, headingTrue, Double), F(nmea_vhw_s, headingMag, Double), F(nmea_vhw_s, speedKn, Double),
            F(nmea_vhw_s, speedKmh, Double) } },
        // Groups of PIXSE, chosen by its subgp text.
        { "PIXSE/SUBGP1",
          { F(nmea_pixse_s, data.subgp1.time, Text), F(nmea_pixse_s, data.subgp1.latitude, Double),
            F(nmea_pixse_s, data.subgp1.longitude, Double), F(nmea_pixse_s, data.subgp1.range_to_bottom, Double),
            F(nmea_pixse_s, data.subgp1.altitude, Double), F(nmea_pixse_s, data.subgp1.east_speed, Double),
            F(nmea_pixse_s, data.subgp1.north_speed, Double), F(nmea_pixse_s, data.subgp1.vertical_speed, Double),
            F(nmea_pixse_s, data.subgp1.speed_through_water, Double),
            F(nmea_pixse_s, data.subgp1.heading_true, Double), F(nmea_pixse_s, data.subgp1.roll, Double),
            F(nmea_pixse_s, data.subgp1.pitch, Double), F(nmea_pixse_s, data.subgp1.xv1_long_velocity, Double),
            F(nmea_pixse_s, data.subgp1.xv2_trans_velocity, Double),
            F(nmea_pixse_s, data.subgp1.ins_algo_status_1, Text),
            F(nmea_pixse_s, data.subgp1.ins_algo_status_2, Text) } },
        { "PIXSE/SUBGP2",
          { F(nmea_pixse_s, data.subgp2.lat_std_dev, Double), F(nmea_pixse_s, data.subgp2.long_std_dev, Double),
            F(nmea_pixse_s, data.subgp2.r_to_b_std_dev, Double), F(nmea_pixse_s, data.subgp2.depth_std_dev, Double),
            F(nmea_pixse_s, data.subgp2.e_speed_std_dev, Double),
            F(nmea_pixse_s, data.subgp2.n_speed_std_dev, Double),
            F(nmea_pixse_s, data.subgp2.v_speed_std_dev, Double), F(nmea_pixse_s, data.subgp2.s_th_w_std_dev, Double),
            F(nmea_pixse_s, data.subgp2.heading_std_dev, Double), F(nmea_pixse_s, data.subgp2.roll_std_dev, Double),
            F(nmea_pixse_s, data.subgp2.pitch_std_dev, Double),
            F(nmea_pixse_s, data.subgp2.xv1_long_vel_std_dev, Double),
            F(nmea_pixse_s, data.subgp2.xv2_trans_vel_std_dev, Double) } },
        { "PIXSE/SUBGP3",
          { F(nmea_pixse_s, data.subgp3.heading_rate, Double), F(nmea_pixse_s, data.subgp3.roll_rate, Double),
            F(nmea_pixse_s, data.subgp3.pitch_rate, Double), F(nmea_pixse_s, data.subgp3.xv1_long_acc, Double),
            F(nmea_pixse_s, data.subgp3.xv2_trans_acc, Double), F(nmea_pixse_s, data.subgp3.xv3_vert_acc, Double) } },
    };
    return table;
}

#undef F
#undef FULL_WIDTH

// Reads one member at its offset from the given address. That address must be the start of the
// struct the offset was taken from: the whole record for ordinary rows, a single transducer for
// XDR. Numbers of each kind go into one number field and strings into text, and the type is
// carried along so that the caller knows which to use.
FieldValue readField(const void* record, const FieldDesc& desc, const std::string& name)
{
    const char* base = static_cast<const char*>(record) + desc.offset;
    FieldValue value;
    value.name = name;
    value.type = desc.type;
    switch (desc.type) {
    case FieldType::Double: {
        double d;
        // Copying the bytes avoids reading a char pointer through another type, which would break
        // the aliasing rules. The other cases with more than one byte do the same.
        std::memcpy(&d, base, sizeof(d));
        value.number = d;
        break;
    }
    // Copies as many bytes as an int has, whatever size the descriptor gives, so a narrower member
    // needs its own type such as Int8. An int of 32 bits fits a double exactly, so no digits are
    // lost.
    case FieldType::Int: {
        int i;
        std::memcpy(&i, base, sizeof(i));
        value.number = i;
        break;
    }
    // The sign is stated because plain char may be signed or not, depending on the platform. The
    // byte 0xFF reads as -1 here and as 255 in the UInt8 case.
    case FieldType::Int8:
        value.number = static_cast<signed char>(*base);
        break;
    case FieldType::UInt8:
        value.number = static_cast<unsigned char>(*base);
        break;
    case FieldType::Bool: {
        bool b;
        std::memcpy(&b, base, sizeof(b));
        value.number = b ? 1 : 0;
        break;
    }
    case FieldType::Char:
        // A NUL means no character was set and gives an empty text; without the test the result
        // would be a string of length one holding a NUL.
        value.text = *base != '\0' ? std::string(1, *base) : std::string();
        break;
    case FieldType::Text:
        // Bounded by the field: an unterminated text shows as its full width.
        value.text = std::string(base, strnlen(base, desc.size));
        // Tells a properly ended string from one that fills its array. Four bytes "ABCD" without a
        // NUL give the text "ABCD" and false here, or true when the descriptor is marked full
        // width.
        value.terminated = desc.fullWidth || std::memchr(base, '\0', desc.size) != nullptr;
        break;
    // The member points to a string outside the struct, which must end in a NUL and still be
    // allocated when this runs. Null is noted separately, because the text is empty both for a
    // null pointer and for an empty string.
    case FieldType::Pointer: {
        const char* p;
        std::memcpy(&p, base, sizeof(p));
        value.isNull = p == nullptr;
        value.text = p != nullptr ? p : "";
        break;
    }
    }
    return value;
}

// Appends to the list without clearing it, so XDR can call it once for each transducer after
// adding the count.
void readLayout(const void* record, const std::vector<FieldDesc>& layout, const std::string& prefix,
                std::vector<FieldValue>& fields)
{
    for (const FieldDesc& desc : layout) {
        std::string name = desc.name;
        // Keeps what follows the last dot: "data.subgp1.time" has it at index 11 and becomes
        // "time". The caller's prefix is added after this cut, so the dot in "transducers[0]."
        // survives.
        size_t dot = name.rfind('.');
        if (dot != std::string::npos) {
            name = name.substr(dot + 1);
        }
        fields.push_back(readField(record, desc, prefix + name));
    }
}

void appendJsonString(std::string& out, const std::string& text)
{
    out += '"';
    // Unsigned matters here: where char is signed, 0xE9 would be negative and would no longer
    // compare or print as the value 233.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char buffer[8];
            std::snprintf(buffer, sizeof(buffer), "\\u%04x", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

} // namespace

// Lists the record's fields in layout order and returns false, with an empty list, when the prefix
// has no layout. The record must not be null. The casts and offsets below rely on the prefix
// naming the real struct type and on nmea_s lying at the start of that struct.
bool recordFields(const nmea_s* record, std::vector<FieldValue>& fields)
{
    // Lets a caller reuse one vector for many records without old fields remaining, also when the
    // prefix turns out to be unknown.
    fields.clear();
    // A null prefix becomes an empty string, which matches no row, so it ends in the false return
    // below.
    const std::string prefix = record->prefix != nullptr ? record->prefix : "";
    const auto& table = layouts();
    if (prefix == "XDR") {
        const auto* xdr = reinterpret_cast<const nmea_iixdr_s*>(record);
        FieldValue count;
        count.name = "nbTransducers";
        count.type = FieldType::UInt8;
        // The count is reported as the record states it, before the loop applies its limit, so a
        // value above the maximum stays visible.
        count.number = xdr->nbTransducers;
        fields.push_back(count);
        // These offsets count from the start of one transducer, not of the record, so the layout
        // must be read with a transducer's address as its base. Type and unit are read as int and
        // must have that size.
        const std::vector<FieldDesc> transducer = {
            { "type", FieldType::Int, offsetof(NMEA_XDR_TRANSDUCER, type), sizeof(int), false },
            { "value", FieldType::Double, offsetof(NMEA_XDR_TRANSDUCER, value), sizeof(double), false },
            { "unit", FieldType::Int, offsetof(NMEA_XDR_TRANSDUCER, unit), sizeof(int), false },
            { "id", FieldType::Text, offsetof(NMEA_XDR_TRANSDUCER, id), sizeof(xdr->transducers[0].id), false },
        };
        // Stops at the smaller of the stated count and the maximum, so a count that is too large
        // does not lead past the array.
        for (int i = 0; i < xdr->nbTransducers && i < NMEA_XDR_MAX_TRANSDUCERS; ++i) {
            // The index goes into the prefix, giving names such as "transducers[0].value", so
            // fields of different transducers stay distinct.
            readLayout(&xdr->transducers[i], transducer, "transducers[" + std::to_string(i) + "].", fields);
        }
        return true;
    }
    if (prefix == "PIXSE") {
        const auto* pixse = reinterpret_cast<const nmea_pixse_s*>(record);
        FieldValue subgp;
        subgp.name = "subgp";
        subgp.type = FieldType::Text;
        // Bounded by the array, so group text that lacks a NUL is still read within its own bytes.
        subgp.text = std::string(pixse->subgp, strnlen(pixse->subgp, sizeof(pixse->subgp)));
        subgp.terminated = std::memchr(pixse->subgp, '\0', sizeof(pixse->subgp)) != nullptr;
        fields.push_back(subgp);
        // The group text completes the key: "SUBGP2" looks up "PIXSE/SUBGP2". The match is exact,
        // including case.
        auto group = table.find("PIXSE/" + subgp.text);
        // An unknown group leaves subgp as the single field, and the result is still true. A
        // caller has to look at the fields to notice it.
        if (group != table.end()) {
            readLayout(record, group->second, "", fields);
        }
        return true;
    }
    auto layout = table.find(prefix);
    // XDR and PIXSE have returned by now, so a miss here means that the prefix has no layout.
    if (layout == table.end()) {
        return false;
    }
    readLayout(record, layout->second, "", fields);
    return true;
}

// Gives one object on one line, for example {"prefix":"HDT","errors":0,"fields":{"heading":12.5}}.
// Fields keep the order of recordFields. The terminated flag is not written, so a test that cares
// about it has to use recordFields directly.
std::string recordToJson(const nmea_s* record)
{
    std::vector<FieldValue> fields;
    // The result is not needed: an unknown prefix leaves the list empty, and the output then has
    // "fields":{} beside the prefix and the error count.
    recordFields(record, fields);
    std::string out = "{\"prefix\":";
    appendJsonString(out, record->prefix != nullptr ? record->prefix : "");
    out += ",\"errors\":" + std::to_string(record->errors) + ",\"fields\":{";
    bool first = true;
    for (const FieldValue& f : fields) {
        // The comma goes in front of each field after the first, so none trails at the end and an
        // empty list needs no special case.
        if (!first) {
            out += ',';
        }
        first = false;
        appendJsonString(out, f.name);
        out += ':';
        switch (f.type) {
        case FieldType::Double:
            // JSON has no NaN, and printing it as a number would make the line unreadable to a
            // strict parser.
            if (std::isnan(f.number)) {
                out += "null";
            } else {
                char buffer[40];
                // Seventeen significant digits are enough to get the same double back when the
                // text is read again, so records can be compared exactly. The price is that 0.1
                // shows as 0.10000000000000001. The longest such number takes 24 characters, well
                // within the buffer.
                std::snprintf(buffer, sizeof(buffer), "%.17g", f.number);
                out += buffer;
            }
            break;
        case FieldType::Bool:
            out += f.number != 0 ? "true" : "false";
            break;
        case FieldType::Int:
        case FieldType::Int8:
        case FieldType::UInt8:
            // The value is held as a double, and to_string on a double would print 5 as 5.000000.
            // Going through an integer type gives plain 5.
            out += std::to_string(static_cast<long long>(f.number));
            break;
        case FieldType::Pointer:
            // Keeps an absent string apart from an empty one: the first is written as null, the
            // second as a pair of quotes.
            if (f.isNull) {
                out += "null";
                break;
            }
            appendJsonString(out, f.text);
            break;
        case FieldType::Char:
        case FieldType::Text:
            appendJsonString(out, f.text);
            break;
        }
    }
    out += "}}";
    return out;
}

// Lists the prefixes recordFields can handle: the two special cases first, then the table's keys
// in sorted order, starting with BWC. A row added to the table appears here without further
// change, but a sentence handled by its own branch has to be named by hand.
std::vector<std::string> knownIds()
{
    std::vector<std::string> ids = { "XDR", "PIXSE" };
    for (const auto& entry : layouts()) {
        // A slash marks a PIXSE group such as "PIXSE/SUBGP1", which is a key for lookup and not a
        // record prefix. PIXSE itself is already in the list.
        if (entry.first.find('/') == std::string::npos) {
            ids.push_back(entry.first);
        }
    }
    return ids;
}

} // namespace nmea_test
